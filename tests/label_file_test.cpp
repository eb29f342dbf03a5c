// Label files: the parser's errors, the accepted forms and the round trip
// through the writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/label_file.h"

namespace {

using morvanto::analysis::formatLabelEntry;
using morvanto::analysis::LabelEntry;
using morvanto::analysis::parseLabelText;
using morvanto::analysis::RangeKind;

using namespace std::string_literals;

// Holds one label text and the exact error it must produce; the message is compared whole, so it
// includes the file name and line prefix.
struct ErrorCase {
    std::string text;
    const char* message;  // the whole error
};

TEST(LabelFile, BadLinesAreNamedWithFileLineAndReason) {
    const ErrorCase cases[] = {
        {"F000:0000 start\nF000 start2\n",
         "t.lbl:2: bad address 'F000' (expected SEG:OFF, 1 to 4 hex digits each)"},
        {"F0000:0000 a\n", "t.lbl:1: bad address 'F0000:0000' (expected SEG:OFF, 1 to 4 hex digits each)"},
        {"F000:00G0 a\n", "t.lbl:1: bad address 'F000:00G0' (expected SEG:OFF, 1 to 4 hex digits each)"},
        {":0000 a\n", "t.lbl:1: bad address ':0000' (expected SEG:OFF, 1 to 4 hex digits each)"},
        {"F000:0000\n", "t.lbl:1: an address needs a name or a kind"},
        {"F000:0000 1abc\n", "t.lbl:1: bad name '1abc' (letters, digits and _ . ? @ $, not starting with a digit)"},
        {"F000:0000 a-b\n", "t.lbl:1: bad name 'a-b' (letters, digits and _ . ? @ $, not starting with a digit)"},
        {"F000:0000 na\xC3\xAFve\n",
         "t.lbl:1: bad name 'na\\xc3\\xafve' (letters, digits and _ . ? @ $, not starting with a digit)"},
        {"F000:0000 a b\n", "t.lbl:1: a second name 'b'"},
        {"F000:0000 code bytes\n", "t.lbl:1: a second kind 'bytes'"},
        {"F000:0000..F000:000F\n", "t.lbl:1: a range needs a kind (one of code, bytes, words, ptr16, ptr32, text, fill, notcode)"},
        {"F000:0000..F000:000F table\n",
         "t.lbl:1: unknown kind 'table' (one of code, bytes, words, ptr16, ptr32, text, fill, notcode)"},
        {"F000:0000..F000:000F 9x\n",
         "t.lbl:1: unknown kind '9x' (one of code, bytes, words, ptr16, ptr32, text, fill, notcode)"},
        {"F000:0010..F000:000F bytes\n", "t.lbl:1: the range ends before it starts: F000:0010..F000:000F"},
        {"F000:0000..F001:0000 bytes\n", "t.lbl:1: a range stays within one segment: F000:0000..F001:0000"},
        {"F000:0000..F000:0002 words\n",
         "t.lbl:1: a words range holds a whole number of 2-byte elements, not 3 bytes"},
        {"F000:0000..F000:0005 ptr32\n",
         "t.lbl:1: a ptr32 range holds a whole number of 4-byte elements, not 6 bytes"},
        {"F000:0000..F000:XYZ0 bytes\n",
         "t.lbl:1: bad end address 'F000:XYZ0' (expected SEG:OFF, 1 to 4 hex digits each)"},
        {"F000:FFFE ptr32\n", "t.lbl:1: the element at F000:FFFE runs past the end of the segment"},
        {"F000:0000 a\nF000:0010 a\n", "t.lbl:2: the name 'a' is already given to F000:0000 (t.lbl:1)"},
        {"F000:0000 a\nF000:0000 b\n", "t.lbl:2: F000:0000 is already named 'a' (t.lbl:1)"},
        {"# fine\n\n   ; fine too\nF000:0000 a\0 b\n"s, "t.lbl:4: a NUL byte in the line"},
    };
    // Each case parses into a fresh vector, so names from earlier cases cannot cause
    // duplicate-name errors here.
    for (const ErrorCase& c : cases) {
        std::vector<LabelEntry> entries;
        const auto error = parseLabelText("t.lbl", c.text, entries);
        // ASSERT ends the whole test at the first text that wrongly parses, printing that text.
        ASSERT_TRUE(error.has_value()) << c.text;
        EXPECT_EQ(*error, c.message) << c.text;
    }
}

// The one rule for names, as the parser applies it: refused with the
// reason, or accepted (and written by the NASM source in a form it reads as
// that name, see the traced NASM tests).
TEST(LabelFile, NamesFollowOneRule) {
    // One character over the 128 that the second case accepts; the message shows a shortened name
    // followed by "..." and the length.
    const std::string tooLong(129, 'n');
    struct NameCase {
        std::string line;
        const char* error;  // nullptr: accepted
    };
    // Names in the trace's own form are refused only when they name another place: loc_F000_0000
    // at F000:0060 fails, while sub_F000_0060 at its own address and lower-case loc_f000_0000
    // pass.
    const NameCase cases[] = {
        {"F000:0060 show_sum", nullptr},
        {"F000:0060 " + std::string(128, 'n'), nullptr},
        {"F000:0060 " + tooLong, "t.lbl:1: bad name 'nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn...' (129 characters: at most 128)"},
        {"F000:0060 $", "t.lbl:1: bad name '$' (a leading '$' is NASM's escape: '$abc' and 'abc' are one name)"},
        {"F000:0060 $$", "t.lbl:1: bad name '$$' (a leading '$' is NASM's escape: '$abc' and 'abc' are one name)"},
        {"F000:0060 $1", "t.lbl:1: bad name '$1' (a leading '$' is NASM's escape: '$abc' and 'abc' are one name)"},
        {"F000:0060 $abc", "t.lbl:1: bad name '$abc' (a leading '$' is NASM's escape: '$abc' and 'abc' are one name)"},
        {"F000:0060 ..@x", "t.lbl:1: bad name '..@x' (NASM reads names starting with '..' as its own special labels)"},
        {"F000:0060 ..start", "t.lbl:1: bad name '..start' (NASM reads names starting with '..' as its own special labels)"},
        {"F000:0060 section.bank_00.start",
         "t.lbl:1: bad name 'section.bank_00.start' (NASM names the start of its sections section.NAME.start)"},
        {"F000:0060 loc_F000_0000",
         "t.lbl:1: bad name 'loc_F000_0000' (the trace's name for F000:0000; choose another name for F000:0060)"},
        {"F000:0060 sub_F000_0060", nullptr},  // a saved label file names places so
        {"F000:0060 data_F000_0060 words", nullptr},
        {"F000:0060 loc_f000_0000", nullptr},  // lower-case hex is no name of the trace
        {"F000:0060 loc_F000_0060x", nullptr},
        {"2000:0100 sub_2000_0100_bank01",
         "t.lbl:1: bad name 'sub_2000_0100_bank01' (the form the trace gives places that no SEG:OFF of the label "
         "file reaches; choose another name)"},
        {"F000:0060 1abc", "t.lbl:1: bad name '1abc' (letters, digits and _ . ? @ $, not starting with a digit)"},
        {"F000:0060 a$b", nullptr},
        {"F000:0060 ?", nullptr},
        {"F000:0060 .local", nullptr},
        {"F000:0060 lock", nullptr},
        {"F000:0060 a32o32", nullptr},
        {"F000:0060 incbin", nullptr},
        // Comments: no byte ends them early in any output.
        {"F000:0060 a ; abc\rdb 0x90", "t.lbl:1: a carriage return inside the line (lines end with LF or CR LF, not CR alone)"},
        {"F000:0060 a ; abc\x1a db 0x90", "t.lbl:1: a control character (\\x1a) in the line"},
        {"F000:0060 a ; tab\tand UTF-8 \xC3\xA9 are fine", nullptr},
    };
    for (const NameCase& c : cases) {
        std::vector<LabelEntry> entries;
        // The cases are bare lines, so the newline is added here; the comment-byte cases show that
        // a CR or control byte is refused even after ';'.
        const auto error = parseLabelText("t.lbl", c.line + "\n", entries);
        if (c.error == nullptr) {
            // value_or prints the unexpected message when an accepted line is refused.
            EXPECT_FALSE(error.has_value()) << c.line << ": " << error.value_or("");
        } else {
            ASSERT_TRUE(error.has_value()) << c.line;
            EXPECT_EQ(*error, c.error);
        }
    }
}

// Lines that an editor or another system wrote: what they mean, or a message
// that says what is wrong.
TEST(LabelFile, ForeignLineEndsAndMarks) {
    std::vector<LabelEntry> entries;
    // A leading UTF-8 byte order mark and CR LF line ends are accepted, and the CR does not end up
    // in the names.
    ASSERT_FALSE(parseLabelText("t.lbl", "\xEF\xBB\xBF" "F000:0000 start\r\nF000:0010 next\r\n", entries).has_value());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "start");
    EXPECT_EQ(entries[1].name, "next");
    // The blanks-around-'..' message always shows the same example range, whatever addresses the
    // line used.
    const ErrorCase cases[] = {
        {"F000:0000 start\rF000:0010 next\r",
         "t.lbl:1: a carriage return inside the line (lines end with LF or CR LF, not CR alone)"},
        {"F000:0060  ..  F000:0070 bytes\n",
         "t.lbl:1: a range is written without blanks around '..' (F000:0010..F000:001F)"},
        {"F000:0060.. F000:0070 bytes\n",
         "t.lbl:1: a range is written without blanks around '..' (F000:0010..F000:001F)"},
        {"F000:0060 ..F000:0070 bytes\n",
         "t.lbl:1: a range is written without blanks around '..' (F000:0010..F000:001F)"},
    };
    for (const ErrorCase& c : cases) {
        // A separate vector, so the two entries parsed above cannot affect these cases.
        std::vector<LabelEntry> more;
        const auto error = parseLabelText("t.lbl", c.text, more);
        ASSERT_TRUE(error.has_value()) << c.text;
        EXPECT_EQ(*error, c.message) << c.text;
    }
}

TEST(LabelFile, AcceptedFormsAndTheirMeaning) {
    const std::string text =
        "# a comment line\n"
        "\n"
        "   # an indented one\n"
        "f000:0 start            ; reset entry\r\n"
        "F000:0060 code show_sum\n"
        "F000:0070..F000:007F text title ; the title\n"
        "F000:0080 table words\n"
        "0:400 ram_handler\n"
        "F000:0140..F000:0147 ptr16\n";
    std::vector<LabelEntry> entries;
    ASSERT_FALSE(parseLabelText("t.lbl", text, entries).has_value());
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0].start.segment, 0xF000);
    EXPECT_EQ(entries[0].start.offset, 0);
    EXPECT_EQ(entries[0].name, "start");
    EXPECT_EQ(entries[0].comment, "reset entry");
    EXPECT_EQ(entries[0].kind, RangeKind::None);
    // Line numbers are 1-based and count the comment and blank lines before the entry.
    EXPECT_EQ(entries[0].line, 4);
    EXPECT_EQ(entries[1].kind, RangeKind::Code);
    EXPECT_EQ(entries[1].name, "show_sum");
    EXPECT_TRUE(entries[2].isRange);
    EXPECT_EQ(entries[2].kind, RangeKind::Text);
    EXPECT_EQ(entries[2].end.offset, 0x7F);
    EXPECT_EQ(entries[2].comment, "the title");
    // A data kind at one address covers one element.
    EXPECT_EQ(entries[3].kind, RangeKind::Words);
    // "words" at a single address F000:0080 covers one 2-byte element, so the end is 0x80 + 1 =
    // 0x81.
    EXPECT_EQ(entries[3].end.offset, 0x81);
    EXPECT_EQ(entries[4].start.segment, 0);
    EXPECT_EQ(entries[4].start.offset, 0x400);
    // A range with a kind and no name is accepted and leaves the name empty.
    EXPECT_TRUE(entries[5].name.empty());
}

TEST(LabelFile, SameNameForSameAddressIsNoConflictAcrossFiles) {
    // All three calls add to the same vector, so later files are checked against entries from
    // earlier ones, in call order.
    std::vector<LabelEntry> entries;
    ASSERT_FALSE(parseLabelText("a.lbl", "F000:0000 start\n", entries).has_value());
    // The same name at the same address is no conflict, even though this line adds a kind.
    ASSERT_FALSE(parseLabelText("b.lbl", "F000:0000 start code\n", entries).has_value());
    // The name moves to another address, so this fails, and the message cites the first definition
    // (a.lbl:1).
    const auto error = parseLabelText("c.lbl", "F000:0001 start\n", entries);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "c.lbl:1: the name 'start' is already given to F000:0000 (a.lbl:1)");
}

TEST(LabelFile, WrittenEntriesReadBackTheSame) {
    // Covers a commented label, a kind after a name, named and unnamed ranges, a lone data element
    // and segment 0.
    const std::string text =
        "F000:0000 start ; reset entry\n"
        "F000:0060 show_sum code\n"
        "F000:0070..F000:007F text title\n"
        "F000:0090..F000:0093 bytes\n"
        "F000:00A0 ptr32\n"
        "0000:0400 ram_handler\n";
    std::vector<LabelEntry> first;
    ASSERT_FALSE(parseLabelText("t.lbl", text, first).has_value());
    std::string written;
    // formatLabelEntry gives one line without its newline, so each line is joined with "\n" before
    // it is parsed again.
    for (const LabelEntry& e : first) written += formatLabelEntry(e) + "\n";
    std::vector<LabelEntry> second;
    // The second parse uses another file name, so only the compared fields below must match, not
    // the recorded file or line.
    ASSERT_FALSE(parseLabelText("u.lbl", written, second).has_value()) << written;
    ASSERT_EQ(first.size(), second.size());
    // Start and end are compared as well, so an end that the parser derived, such as the ptr32
    // element's, must survive the writer.
    for (std::size_t k = 0; k < first.size(); ++k) {
        EXPECT_EQ(first[k].start, second[k].start);
        EXPECT_EQ(first[k].end, second[k].end);
        EXPECT_EQ(first[k].kind, second[k].kind);
        EXPECT_EQ(first[k].name, second[k].name);
        EXPECT_EQ(first[k].comment, second[k].comment);
    }
}

}  // namespace
