// The morvanto program as a user runs it: command lines against the built
// executable in a scratch directory, checking exit status, console output,
// which files exist and the exact bytes of the listing.
#include <gtest/gtest.h>

#include "program_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace morvanto::test {
namespace {

// ------------------------------------------------------ expected texts --

// The first lines of the usage text; the option list below them is the
// option library's layout.
const std::string usageHead =
    "WonderSwan disassembler\n"
    "Usage:\n"
    "  morvanto [OPTION...] Input file\n"
    "\n";


// Each byte becomes a blank and then two lowercase hex digits, high nibble first. For example, b8
// 34 12 gives " b8 34 12", and an empty input gives "".
std::string hexBytes(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// One listing line: offset column, text padded to 40, byte groups.
std::string line(unsigned offset, int width, const std::string& text, const Bytes& bytes) {
    // Prints the offset as zero-padded hex of the given width, followed by a blank. With width 4,
    // offset 3 gives "0003 ".
    char column[16];
    std::snprintf(column, sizeof column, "%0*x ", width, offset);
    std::string padded = text;
    // Text shorter than 40 characters is padded with blanks; "nop " gets 36. Longer text is kept
    // whole, so its bytes follow it directly, as Text40CharsNoPadding expects.
    if (padded.size() < 40) padded.resize(40, ' ');
    return column + padded + hexBytes(bytes) + "\n";
}

// `count` one-byte nops from `first` on.
std::string nopLines(unsigned first, unsigned count, int width) {
    std::string s;
    // Each nop is one byte, so the lines run at offsets first, first+1, and so on up to
    // first+count-1.
    for (unsigned k = 0; k < count; ++k) s += line(first + k, width, "nop ", "\x90");
    return s;
}

Bytes nops(std::size_t n) { return Bytes(n, '\x90'); }

// A file of `size` zero bytes with `code` at `at`.
Bytes image(std::size_t size, std::size_t at, const Bytes& code) {
    // Starts from `size` zero bytes and overwrites code.size() of them at `at`. The size stays
    // `size` as long as the code fits.
    Bytes bytes(size, '\0');
    bytes.replace(at, code.size(), code);
    return bytes;
}

// Opcode b8 is mov ax with a little-endian 16-bit immediate, so 34 12 reads as 0x1234.
const Bytes movAx1234 = "\xb8\x34\x12";
const std::string movAx1234Line =  // the worked example: 26 blanks after the 14-character text
    "0000 mov ax, 0x1234                           b8 34 12\n";
// Two zero bytes decode to this text, so every zero-filled stretch of a range lists as pairs of
// these lines.
const std::string addLine0 = "add byte ptr ds:[bx+si], al";

// ------------------------------------------------------------ the table --

struct InputFile {
    // A path relative to the scratch directory. It may name a subdirectory, which is created
    // first.
    std::string name;
    Bytes bytes;
};

// One command-line run and everything checked about it: the files made before it, its exit status,
// its console output and the files it must or must not leave.
struct FrontEndCase {
    std::string name;
    std::vector<InputFile> files;        // created before the run ("" bytes: an empty file)
    std::vector<std::string> args;
    int status;
    std::string out;                     // exact, or (usage) banner + usageHead as a prefix
    std::string err;
    std::vector<InputFile> expectFiles;  // files that must exist with exactly these bytes
    std::vector<std::string> absent;     // files that must not exist
    // When this is set, `out` is not compared exactly. The test checks the banner and usage head
    // as a prefix, plus three option lines.
    bool usage = false;
};

// Lets gtest print a failing case by its name rather than as raw bytes.
std::ostream& operator<<(std::ostream& os, const FrontEndCase& c) { return os << c.name; }

std::vector<FrontEndCase> frontEndCases() {
    // Five bytes, yet the expected listing has two lines and omits the last nop. The counts
    // throughout the table show that an instruction is listed only if it starts before the last
    // byte of the range: two nops give one line, and 0x10000 nops give 0xFFFF lines.
    const InputFile rom{"rom.ws", movAx1234 + "\x90\x90"};
    const std::string romListing = movAx1234Line + line(3, 4, "nop ", "\x90");
    // eb fe jumps to its own address, so the target printed in parentheses is the sum of base and
    // eip.
    const InputFile branch{"jmp.ws", "\xeb\xfe\x90"};  // jmp to itself, then a spare byte
    const InputFile at2000{"at2000.ws", image(0x3000, 0x2000, movAx1234)};
    const InputFile at1f{"at1f.ws", image(0x40, 0x1f, movAx1234)};
    // Sixty-four KiB of zeros followed by 64 KiB of nops. Bank 1 lists only the nops, with offsets
    // counted from the start of the range.
    const InputFile bank{"bank.ws", Bytes(0x10000, '\0') + nops(0x10000)};
    // Bank 2 starts at 0x20000, where the mov sits. With -l 100 (0x100 bytes), instructions start
    // from 0 up to 0xFE: the mov plus 0xFC nops, which makes 253 lines.
    const InputFile bank2{"bank2.ws", image(0x20300, 0x20000, movAx1234 + nops(0x300))};
    const InputFile rom64k{"rom64k.ws", nops(0x10000)};
    // One byte over 64 KiB, which is enough to push the offset column from 4 digits to 6 in
    // Width6At10001.
    const InputFile long10001{"long.ws", nops(0x10001)};
    // Decodes as a4 (movsb), f3 a4 (rep movsb), 26 a4 (movsb with es as the source segment), then
    // two nops. Only the first nop is listed, which gives four lines.
    const InputFile strings{"strings.ws", "\xa4\xf3\xa4\x26\xa4\x90\x90"};
    // Decoded differently by the console's V30MZ: 0F, 63 and 66 are one-byte
    // instructions there, and 8C reg 4 names es again.
    const InputFile v30{"v30.ws", Bytes("\x0f\x90\x90\x90\x63\x66\xb8\x34\x12\x8c\xe0\x90\x90", 13)};
    // Thirteen bytes listed at offsets 0 to 6, 9 and 0xb; the final nop at 0xc starts on the last
    // byte and is not listed. Under x86, by contrast, 0f 90 opens a 5-byte seto, and the 66 widens
    // the mov so it swallows 8c e0.
    const std::string v30Listing = line(0, 4, "(undefined) ", "\x0f") + nopLines(1, 3, 4) +
                                   line(4, 4, "(undefined) ", "\x63") + line(5, 4, "(undefined) ", "\x66") +
                                   line(6, 4, "mov ax, 0x1234", movAx1234) + line(9, 4, "mov ax, es", "\x8c\xe0") +
                                   line(0xb, 4, "nop ", "\x90");

    // A usage row exits with status 0, prints nothing to stderr and leaves no output.txt behind.
    auto usageCase = [](std::string name, std::vector<InputFile> files, std::vector<std::string> args) {
        FrontEndCase c{std::move(name), std::move(files), std::move(args), 0, "", "", {}, {"output.txt"}};
        c.usage = true;
        return c;
    };
    // The message; after the library's own, a line of ours may name the option.
    auto rejected = [](std::string name, std::vector<std::string> args, std::string message,
                       std::string ours = "") {
        // Exits with 1 and prints only the banner on stdout. The library's message goes to stderr,
        // optionally followed by a "morvanto: " line; rom.ws must be left unchanged and output.txt
        // must not appear.
        return FrontEndCase{std::move(name), {{"rom.ws", "\x90\x90"}}, std::move(args), 1, banner,
                            message + "\n" + (ours.empty() ? "" : "morvanto: " + ours + "\n"),
                            {{"rom.ws", "\x90\x90"}}, {"output.txt"}};
    };
    // Appended to the option exactly as it was written, so "--base=" yields "--base=: not a 32-bit
    // number ...".
    const std::string notANumber = ": not a 32-bit number (decimal, or hexadecimal after 0x)";
    const std::string flagValues = ": a flag takes no value, or true/false (t, T, True, 1 / f, F, False, 0)";
    // Expects a clean run: status 0, empty stderr, console text from runOutput for the first
    // file's name and the instruction count, and output.txt holding exactly `expected`. With no
    // files the input name is "".
    auto listing = [](std::string name, std::vector<InputFile> files, std::vector<std::string> args,
                      unsigned count, std::string expected) {
        const std::string input = files.empty() ? "" : files.front().name;
        return FrontEndCase{std::move(name), std::move(files), std::move(args), 0, runOutput(input, count),
                            "", {{"output.txt", std::move(expected)}}, {}};
    };

    // Rows are grouped by what they exercise. The rows written out as FrontEndCase also expect a
    // warning, note or reason on stderr, or a file other than output.txt.
    return {
        // Usage text instead of a run.
        usageCase("NoArguments", {}, {}),
        usageCase("HelpWithValidInput", {rom}, {"-h", "rom.ws"}),
        usageCase("HelpFalseStillHelps", {rom}, {"--help=false", "rom.ws"}),
        usageCase("EmptyInputValue", {rom}, {"-i", ""}),
        usageCase("EmptyInputAfterDashDash", {rom}, {"--att", "--"}),

        // Command lines the option parser rejects: one row per kind of message.
        rejected("UnknownShortOption", {"-x"}, "Option 'x' does not exist"),
        rejected("UnknownLetterInGroup", {"-hx", "rom.ws"}, "Option 'x' does not exist"),
        rejected("UnknownLongOption", {"rom.ws", "--nolines"}, "Option 'nolines' does not exist"),
        rejected("UnknownLongOptionWithValue", {"--colour=red", "rom.ws"}, "Option 'colour' does not exist"),
        rejected("InputMissingItsArgument", {"-i"}, "Option 'i' is missing an argument"),
        rejected("LongOptionMissingItsArgument", {"rom.ws", "--eip"}, "Option 'eip' is missing an argument"),
        rejected("ValueOptionInsideGroup", {"-ib", "x"}, "Option 'i' requires an argument"),
        rejected("ValueOptionBeforeFlagInGroup", {"rom.ws", "-sh"}, "Option 's' requires an argument"),
        rejected("ShortGroupWithEquals", {"-s=5", "rom.ws"},
                 "Argument '-s=5' starts with a - but has incorrect syntax"),
        rejected("DotInLongName", {"rom.ws", "--no.hex"},
                 "Argument '--no.hex' starts with a - but has incorrect syntax"),
        rejected("OneLetterLongName", {"--h"}, "Argument '--h' starts with a - but has incorrect syntax"),
        rejected("ThreeDashes", {"---help"}, "Argument '---help' starts with a - but has incorrect syntax"),
        rejected("LongNameThenJunk", {"--no-hex+", "rom.ws"},
                 "Argument '--no-hex+' starts with a - but has incorrect syntax"),
        rejected("EipNotANumber", {"rom.ws", "--eip", "zz"}, "Argument 'zz' failed to parse", "--eip zz" + notANumber),
        rejected("BaseNegative", {"rom.ws", "--base", "-1"}, "Argument '-1' failed to parse", "--base -1" + notANumber),
        rejected("BaseUppercaseX", {"rom.ws", "--base=0X10"}, "Argument '0X10' failed to parse",
                 "--base=0X10" + notANumber),
        rejected("BaseEmpty", {"rom.ws", "--base="}, "Argument '' failed to parse", "--base=" + notANumber),
        rejected("FlagValueUnreadable", {"rom.ws", "--att=yes"}, "Argument 'yes' failed to parse",
                 "--att=yes" + flagValues),
        rejected("FlagValueWithLineBreak", {"rom.ws", "--att=true\n"}, "Argument 'true\n' failed to parse",
                 "--att=true\n" + flagValues),
        rejected("CpuUnknown", {"rom.ws", "--cpu", "z80"}, "morvanto: Option 'cpu' takes x86 or v30mz, not 'z80'"),
        // The first error on the command line wins.
        rejected("EarlierValueErrorFirst", {"--eip", "zz", "-s=5"}, "Argument 'zz' failed to parse",
                 "--eip zz" + notANumber),
        rejected("EarlierSyntaxErrorFirst", {"-s=5", "--eip", "zz"},
                 "Argument '-s=5' starts with a - but has incorrect syntax"),
        rejected("EarlierUnknownFirst", {"--bogus", "-ib"}, "Option 'bogus' does not exist"),

        // Ways of naming the input and the options.
        listing("PositionalInput", {rom}, {"rom.ws"}, 2, romListing),
        listing("InputOption", {rom}, {"-i", "rom.ws"}, 2, romListing),
        listing("InputOptionWins", {rom}, {"other.ws", "-i", "rom.ws"}, 2, romListing),
        usageCase("InputInGroupAtEnd", {rom}, {"-hi", "rom.ws"}),  // h a flag, i takes rom.ws; help wins
        listing("ValueLooksLikeOption", {rom}, {"rom.ws", "-o", "--x", "-o", "output.txt"}, 2, romListing),
        listing("DashDashEndsOptions", {{"-x.ws", movAx1234 + "\x90\x90"}}, {"--", "-x.ws"}, 2, romListing),
        listing("FlagTakesNoValue", {rom}, {"--no-hex", "rom.ws"}, 2, "0000 mov ax, 0x1234\n0003 nop \n"),
        listing("FlagTrueValue", {rom}, {"rom.ws", "--no-hex=True"}, 2, "0000 mov ax, 0x1234\n0003 nop \n"),
        listing("FlagFalseValue", {rom}, {"rom.ws", "--no-hex=0"}, 2, romListing),
        listing("FlagOneLetterTrue", {rom}, {"rom.ws", "--no-hex=t"}, 2, "0000 mov ax, 0x1234\n0003 nop \n"),
        listing("FlagOneLetterFalse", {rom}, {"rom.ws", "--no-hex=F"}, 2, romListing),
        listing("OptionsAfterInput", {rom}, {"rom.ws", "--att", "--no-lines"}, 2,
                "movw $0x1234, %ax                        b8 34 12\nnop                                      90\n"),

        // Base and instruction pointer: the branch target shows both.
        listing("BaseHex", {branch}, {"jmp.ws", "--base", "0x10"}, 1,
                line(0, 4, "jmp .+0xfffe (0x00000010)", "\xeb\xfe")),
        listing("BaseDecimal", {branch}, {"jmp.ws", "--base=16"}, 1,
                line(0, 4, "jmp .+0xfffe (0x00000010)", "\xeb\xfe")),
        listing("EipHexZero", {branch}, {"jmp.ws", "--eip", "0x0"}, 1,
                line(0, 4, "jmp .+0xfffe (0x00000000)", "\xeb\xfe")),
        listing("EipAndBase", {branch}, {"jmp.ws", "--eip", "0x100", "--base", "0x10000"}, 1,
                line(0, 4, "jmp .+0xfffe (0x00010100)", "\xeb\xfe")),
        listing("EipIndependentOfStart", {{"jmp.ws", "\x90\x90\xeb\xfe\x90"}}, {"jmp.ws", "-s", "2", "--eip", "7"}, 1,
                line(0, 4, "jmp .+0xfffe (0x00000007)", "\xeb\xfe")),

        // Start texts are hexadecimal, read like a stream extraction.
        listing("StartWithPrefix", {at2000}, {"at2000.ws", "-s", "0x2000", "-l", "4"}, 1, movAx1234Line),
        listing("StartPlain", {at2000}, {"at2000.ws", "-s", "2000", "-l", "4"}, 1, movAx1234Line),
        listing("StartWithSuffix", {at2000}, {"at2000.ws", "-s", "2000h", "-l", "4"}, 1, movAx1234Line),
        listing("StartUppercase", {at2000}, {"at2000.ws", "--start=0X2000", "-l", "4"}, 1, movAx1234Line),
        listing("StartLeadingBlank", {at2000}, {"at2000.ws", "-s", " 2000", "-l", "4"}, 1, movAx1234Line),
        listing("StartHexDigitsUpper", {at1f}, {"at1f.ws", "-s", "1F", "-l", "4"}, 1, movAx1234Line),
        listing("StartHexDigitsLower", {at1f}, {"at1f.ws", "-s", "0x1f", "-l", "4"}, 1, movAx1234Line),
        listing("StartEmpty", {at2000}, {"at2000.ws", "-s", "", "-l", "3"}, 1, line(0, 4, addLine0, Bytes(2, '\0'))),
        listing("StartUnreadable", {at2000}, {"at2000.ws", "-s", "xyz", "-l", "3"}, 1,
                line(0, 4, addLine0, Bytes(2, '\0'))),
        // Too big for 32 bits: the largest offset, so the range (start + 2) wraps and is empty.
        listing("StartOverflowSaturates", {at2000}, {"at2000.ws", "-s", "100002000", "-l", "2"}, 0, ""),
        listing("LengthNegative", {at2000}, {"at2000.ws", "-s", "2000", "-l", "-fffffffc"}, 1, movAx1234Line),

        // Range rules.
        listing("EmptyFile", {{"empty.ws", ""}}, {"empty.ws"}, 0, ""),
        listing("OneByteFile", {{"one.ws", "\x90"}}, {"one.ws"}, 0, ""),
        listing("TwoByteFile", {{"two.ws", "\x90\x90"}}, {"two.ws"}, 1, line(0, 4, "nop ", "\x90")),
        listing("LastInstructionRunsPastEnd", {{"tail.ws", "\x90\xb8\x34"}}, {"tail.ws"}, 2,
                line(0, 4, "nop ", "\x90") + line(1, 4, "mov ax, 0x0034", Bytes("\xb8\x34\x00", 3))),
        FrontEndCase{"RangePastEndOfFile", {{"two.ws", "\x90\x90"}}, {"two.ws", "-s", "10", "-l", "4"}, 0,
                     runOutput("two.ws", 2),
                     warning("4 bytes (0x4) of the range 0x10-0x13 lie past the end of \"two.ws\" (0x2 bytes) and "
                             "read as zero"),
                     {{"output.txt", line(0, 4, addLine0, Bytes(2, '\0')) + line(2, 4, addLine0, Bytes(2, '\0'))}},
                     {}},
        listing("Bank1Of128K", {bank}, {"bank.ws", "-b", "1"}, 0xFFFF, nopLines(0, 0xFFFF, 4)),
        listing("Bank2Length100", {bank2}, {"bank2.ws", "-b", "2", "-l", "100"}, 253,
                movAx1234Line + nopLines(3, 0xFF - 3, 4)),
        // The listing's rule, with a note that -s goes unused.
        FrontEndCase{"BankIgnoresStart", {bank2}, {"bank2.ws", "-s", "5", "-b", "2", "-l", "4"}, 0,
                     runOutput("bank2.ws", 1), "morvanto: note: -b 2 chooses the start: -s 5 is not used\n",
                     {{"output.txt", movAx1234Line}}, {}},
        listing("Start8000ToEnd", {rom64k}, {"rom64k.ws", "-s", "8000"}, 0x7FFF, nopLines(0, 0x7FFF, 4)),
        listing("Width4At10000", {long10001}, {"long.ws", "-l", "10000"}, 0xFFFF, nopLines(0, 0xFFFF, 4)),
        listing("Width6At10001", {long10001}, {"long.ws", "-l", "10001"}, 0x10000, nopLines(0, 0x10000, 6)),
        listing("BankAtTopIsEmpty", {rom}, {"rom.ws", "-b", "ffff"}, 0, ""),
        listing("RangeWrappingIsEmpty", {rom}, {"rom.ws", "-s", "fffffff0", "-l", "20"}, 0, ""),
        FrontEndCase{"RangeUpToTopOfOffsets", {rom}, {"rom.ws", "-s", "fffffffa", "-l", "5"}, 0,
                     runOutput("rom.ws", 2),
                     warning("5 bytes (0x5) of the range 0xfffffffa-0xfffffffe lie past the end of \"rom.ws\" (0x5 "
                             "bytes) and read as zero"),
                     {{"output.txt", line(0, 4, addLine0, Bytes(2, '\0')) + line(2, 4, addLine0, Bytes(2, '\0'))}},
                     {}},

        // Line layout.
        listing("Text40CharsNoPadding", {strings}, {"strings.ws"}, 4,
                "0000 movsb byte ptr es:[di], byte ptr ds:[si] a4\n"
                "0001 rep movsb byte ptr es:[di], byte ptr ds:[si] f3 a4\n"
                "0003 movsb byte ptr es:[di], byte ptr es:[si] 26 a4\n"
                "0005 nop                                      90\n"),
        listing("NoLines", {rom}, {"rom.ws", "--no-lines"}, 2,
                "mov ax, 0x1234                           b8 34 12\nnop                                      90\n"),
        listing("NoHex", {strings}, {"strings.ws", "--no-hex"}, 4,
                "0000 movsb byte ptr es:[di], byte ptr ds:[si]\n"
                "0001 rep movsb byte ptr es:[di], byte ptr ds:[si]\n"
                "0003 movsb byte ptr es:[di], byte ptr es:[si]\n"
                "0005 nop \n"),
        listing("NoLinesNoHex", {rom}, {"rom.ws", "--no-lines", "--no-hex"}, 2, "mov ax, 0x1234\nnop \n"),
        listing("AttSyntax", {rom}, {"rom.ws", "--att"}, 2,
                "0000 movw $0x1234, %ax                        b8 34 12\n0003 nop                                      90\n"),

        // The instruction set: x86 by default, the console's V30MZ on request.
        listing("CpuDefaultX86", {v30}, {"v30.ws"}, 3,
                line(0, 4, "seto byte ptr ds:[bx+si+0x6390]", Bytes("\x0f\x90\x90\x90\x63", 5)) +
                    line(5, 4, "mov eax, 0xe08c1234", "\x66\xb8\x34\x12\x8c\xe0") + line(0xb, 4, "nop ", "\x90")),
        listing("CpuV30mz", {v30}, {"v30.ws", "--cpu", "v30mz"}, 9, v30Listing),
        listing("CpuV30mzUpperCaseWithRange", {v30}, {"v30.ws", "--cpu=V30MZ", "-s", "6", "-l", "5", "--att"}, 2,
                line(0, 4, "movw $0x1234, %ax", movAx1234) + line(3, 4, "movw %es, %ax", "\x8c\xe0")),

        // Files that cannot be used.
        FrontEndCase{"MissingInput", {}, {"missing.ws"}, 1, banner + "Failed to open input file \"missing.ws\".\n",
                     reason("missing.ws", "No such file or directory"), {}, {"output.txt"}},
        FrontEndCase{"DirectoryInput", {{"dir/x", ""}}, {"dir"}, 1, banner + "Failed to open input file \"dir\".\n",
                     reason("dir", "Is a directory"), {}, {"output.txt"}},
        FrontEndCase{"OutputIsInput", {rom}, {"rom.ws", "-o", "rom.ws"}, 1,
                     banner + "Failed to open output file \"rom.ws\".\n", reason("rom.ws", "the output is the input file"),
                     {rom}, {"output.txt"}},
        FrontEndCase{"OutputIsInputOtherName", {rom, {"sub/keep", ""}}, {"rom.ws", "-o", "./sub/../rom.ws"}, 1,
                     banner + "Failed to open output file \"./sub/../rom.ws\".\n",
                     reason("./sub/../rom.ws", "the output is the input file"), {rom}, {"output.txt"}},
        FrontEndCase{"OutputInMissingDirectory", {rom}, {"rom.ws", "-o", "nowhere/out.txt"}, 1,
                     banner + "Failed to open output file \"nowhere/out.txt\".\n",
                     reason("nowhere/out.txt", "No such file or directory"), {rom}, {"output.txt"}},
        FrontEndCase{"OutputIsDirectory", {rom, {"sub/keep", ""}}, {"rom.ws", "-o", "sub"}, 1,
                     banner + "Failed to open output file \"sub\".\n", reason("sub", "Is a directory"), {rom},
                     {"output.txt"}},
        FrontEndCase{"OutputNamed", {rom}, {"rom.ws", "--output", "listing.txt"}, 0,
                     runOutput("rom.ws", 2, "listing.txt"), "", {{"listing.txt", romListing}}, {"output.txt"}},
        // A line break in an "=" value is beyond the library's pattern for long options.
        FrontEndCase{"OutputNameWithLineBreak", {rom}, {"rom.ws", "--output=list\n.txt"}, 0,
                     runOutput("rom.ws", 2, "list\n.txt"), "", {{"list\n.txt", romListing}}, {"output.txt"}},
        FrontEndCase{"OutputTruncated", {rom, {"output.txt", std::string(5000, 'x')}}, {"rom.ws"}, 0,
                     runOutput("rom.ws", 2), "", {{"output.txt", romListing}}, {}},
    };
}

class FrontEnd : public ::testing::TestWithParam<FrontEndCase> {};

// Each case runs in a fresh scratch directory, so files left by one case cannot affect another.
TEST_P(FrontEnd, BehavesAsSpecifiedForTheCommandLine) {
    const FrontEndCase& c = GetParam();
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    for (const InputFile& f : c.files) {
        // Creating parent directories lets names such as "dir/x" and "sub/keep" work. This is also
        // how DirectoryInput and OutputIsDirectory get their directory.
        fs::create_directories((dir / f.name).parent_path());
        writeFile(dir / f.name, f.bytes);
    }

    const ProcessResult r = runMorvanto(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.usage) {
        // rfind at position 0 matches only at the start of the output, so this is a prefix test.
        EXPECT_EQ(r.out.rfind(banner + usageHead, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("  -h, --help"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("--no-hex"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  -i, --input arg"), std::string::npos) << r.out;
    } else {
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, c.err);
    for (const InputFile& f : c.expectFiles) {
        Bytes actual;
        ASSERT_TRUE(readFile(dir / f.name, actual)) << f.name << " was not written";
        // When either side is over 4096 bytes, only the first differing position is reported.
        if (actual.size() > 4096 || f.bytes.size() > 4096) {
            // Large listings: report where they part, not megabytes of text.
            const auto diff = std::mismatch(actual.begin(), actual.end(), f.bytes.begin(), f.bytes.end());
            // Both iterators at their ends means the same length and the same bytes. If one
            // listing is a prefix of the other, the reported byte is the shorter one's length.
            EXPECT_TRUE(diff.first == actual.end() && diff.second == f.bytes.end())
                << f.name << " differs at byte " << (diff.first - actual.begin()) << " of " << actual.size()
                << " (expected " << f.bytes.size() << ")";
        } else {
            EXPECT_EQ(actual, f.bytes) << f.name;
        }
    }
    // Checks, for example, that a rejected or usage run created no output.txt.
    for (const std::string& name : c.absent) EXPECT_FALSE(fs::exists(dir / name)) << name << " exists";
}

// gtest takes each row's name as the test name, so names must stay unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FrontEnd, ::testing::ValuesIn(frontEndCases()),
                         [](const ::testing::TestParamInfo<FrontEndCase>& info) { return info.param.name; });

// ------------------------------------------------ cases with own set-up --

// A named pipe is read forward as a stream: without a length the range runs
// to the end of what was written, and the listing equals that of a file
// with the same bytes (offset width included: 4 up to 0x10000 bytes, else 6).
TEST(FrontEndStreams, FifoInputListsLikeAFile) {
    ::signal(SIGPIPE, SIG_IGN);  // the reader may stop before the writer is done
    // The sizes cover a small file, the two sizes on either side of the 4-to-6-digit width switch,
    // and a file spanning several 64 KiB banks.
    for (std::size_t size : {std::size_t{0x30}, std::size_t{0x10000}, std::size_t{0x10001}, std::size_t{0x28000}}) {
        ScratchDir dir;
        ASSERT_FALSE(dir.path().empty());
        Bytes bytes(size, '\0');
        // A fixed seed gives the same pseudo-random bytes on every run. Each byte takes the top 8
        // bits of the updated 32-bit state.
        std::uint32_t seed = 12345;
        for (char& b : bytes) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<char>(seed >> 24);
        }
        writeFile(dir / "rom.ws", bytes);
        // Three option sets: no options, a start at 0x123, and bank 1 with 0x1000 bytes. The last
        // two make the reader skip or stop before the stream ends.
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{}, std::vector<std::string>{"-s", "123"},
              std::vector<std::string>{"-b", "1", "-l", "1000"}}) {
            std::vector<std::string> fileArgs{"rom.ws", "-o", "file.txt"};
            fileArgs.insert(fileArgs.end(), options.begin(), options.end());
            const ProcessResult fromFile = runMorvanto(dir.path(), fileArgs);
            ASSERT_EQ(fromFile.status, 0);

            // The fifo is made afresh for each run and removed after it, because mkfifo fails on
            // an existing path.
            ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
            std::thread writer([&] {
                // Waits for the reader without blocking for ever if it never comes.
                int fd = -1;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                // Opening a fifo for writing with O_NONBLOCK fails with ENXIO while no reader has
                // it open. Polling every millisecond for up to 30 seconds waits for morvanto
                // without blocking forever in open.
                while ((fd = ::open((dir / "pipe").c_str(), O_WRONLY | O_NONBLOCK)) < 0 &&
                       errno == ENXIO && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // If no reader came, the writer returns, and the join below still completes.
                if (fd < 0) return;
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                // Small pieces, so the reader meets short reads.
                for (std::size_t at = 0; at < bytes.size();) {
                    // Writes at most 4000 bytes at a time, so a large file arrives as many pieces.
                    const std::size_t n = std::min<std::size_t>(4000, bytes.size() - at);
                    const ssize_t w = ::write(fd, bytes.data() + at, n);
                    // With SIGPIPE ignored, writing after the reader has closed returns an error
                    // instead of killing the test process.
                    if (w <= 0) break;  // the reader stopped early (a bank or length)
                    at += static_cast<std::size_t>(w);
                }
                ::close(fd);
            });
            std::vector<std::string> pipeArgs{"pipe", "-o", "pipe.txt"};
            pipeArgs.insert(pipeArgs.end(), options.begin(), options.end());
            const ProcessResult fromPipe = runMorvanto(dir.path(), pipeArgs);
            // The join comes after the run has ended, so a writer still blocked at that point
            // would hang the test. Stopping on a failed write prevents that.
            writer.join();
            fs::remove(dir / "pipe");

            const std::string what = "size " + std::to_string(size) + " options " + std::to_string(options.size());
            EXPECT_EQ(fromPipe.status, 0) << what;
            Bytes fileListing, pipeListing;
            ASSERT_TRUE(readFile(dir / "file.txt", fileListing));
            ASSERT_TRUE(readFile(dir / "pipe.txt", pipeListing));
            EXPECT_TRUE(fileListing == pipeListing) << what;
            // The summaries agree (only the file names differ).
            const auto count = [](const std::string& out) { return out.substr(out.find("Disassembled ")); };
            std::string expected = count(fromFile.out);
            // Swaps in the pipe run's listing name so the two summaries can be compared.
            expected.replace(expected.find("file.txt"), 8, "pipe.txt");
            EXPECT_EQ(count(fromPipe.out), expected) << what;
        }
    }
}

// A range that reaches the top of the 32-bit offset space ends there. A
// sparse file a little over 4 GiB puts a three-byte instruction across the
// 2^32 boundary, so the offset would wrap to a small value and the run would
// start again from the beginning of the file.
TEST(FrontEndRanges, RangeEndsAtTopOfOffsetSpace) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path rom = dir / "huge.ws";
    {
        const int fd = ::open(rom.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // The mov bytes occupy 0xFFFFFFFD to 0xFFFFFFFF; the next offset, 0x100000000, no longer
        // fits in 32 bits.
        const off_t at = 0xFFFFFFFDLL;
        // Extending the file past 4 GiB without writing it keeps the file sparse, so the end of
        // the file is not what stops the run.
        const bool ok = ::pwrite(fd, movAx1234.data(), 3, at) == 3 && ::ftruncate(fd, 0x100000010LL) == 0;
        ::close(fd);
        if (!ok) GTEST_SKIP() << "no room for a sparse file over 4 GiB here";
    }
    // The range fffffff1 .. ffffffff: six zero pairs, then mov ax across 2^32.
    const ProcessResult r = runMorvanto(dir.path(), {"huge.ws", "-s", "fffffff1", "-l", "e"}, std::chrono::seconds(10));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, runOutput("huge.ws", 7));
    // The size is checked before the file is read, so a runaway listing is never loaded into
    // memory.
    ASSERT_LT(fs::file_size(dir / "output.txt"), 4096u) << "the run went on past the top of the offset space";
    std::string expected;
    // The six zero pairs fall at offsets 0, 2, 4, 6, 8 and 0xa, which puts the mov at 0xc.
    for (unsigned k = 0; k < 6; ++k) expected += line(2 * k, 4, addLine0, Bytes(2, '\0'));
    expected += line(0xc, 4, "mov ax, 0x1234", movAx1234);
    Bytes listing;
    ASSERT_TRUE(readFile(dir / "output.txt", listing));
    EXPECT_EQ(listing, expected);
}

}  // namespace
}  // namespace morvanto::test
