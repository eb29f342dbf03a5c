// Slips a user makes on the command line, and what they must not cost:
// every case gives its status and its message, and the files it names are
// compared before and after (unchanged, or absent when they did not exist).
#include <gtest/gtest.h>

#include "program_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace morvanto::test {
namespace {

// A 64 KiB ROM: a call to a subroutine, a loop, data, and a footer whose
// reset jump leads to F000:0000 and whose size code says 64 KiB is no size
// (128 KiB is the smallest).
Bytes smallRom() {
    Bytes rom(0x10000, '\xFF');
    rom.replace(0, 8, "\xFA\xE8\x03\x00\xEB\xFB\xF4\x90", 8);  // cli; call 7; jmp 0; hlt; nop
    rom.replace(7, 3, "\xB0\x01\xC3", 3);                        // mov al, 1; ret
    rom.replace(0xFFF0, 5, "\xEA\x00\x00\x00\xF0", 5);
    return rom;
}

// FNV-1a of the whole file: what "unchanged" compares.
std::uint64_t checksum(const Bytes& bytes) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3u;
    return h;
}

std::optional<std::uint64_t> checksumOf(const fs::path& path) {
    std::optional<Bytes> bytes = readFile(path);
    if (!bytes) return std::nullopt;
    return checksum(*bytes);
}

// The temporary files of unfinished outputs.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.path().filename().string().rfind(".morvanto-", 0) == 0) names.push_back(entry.path().string());
    return names;
}

// rom.ws, a hand-written label file, an old listing, a symbolic and a hard
// link to the ROM, and a directory.
void standardFiles(const fs::path& dir) {
    writeFile(dir / "rom.ws", smallRom());
    writeFile(dir / "mine.lbl", "; my names\nF000:0007 set_one\n");
    writeFile(dir / "old.lst", "an old listing\n");
    fs::create_symlink("rom.ws", dir / "link.ws");
    fs::create_symlink("mine.lbl", dir / "link.lbl");
    fs::create_hard_link(dir / "rom.ws", dir / "hard.ws");
    fs::create_directory(dir / "sub");
}

const std::vector<std::string> standardNames = {"rom.ws", "mine.lbl", "old.lst", "link.ws", "link.lbl", "hard.ws"};

struct SafetyCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;                  // a line standard error must hold ("" when it must be empty)
    std::vector<std::string> absent;  // files that must not exist afterwards
    std::string out = {};             // a line standard output must hold, when not empty
};

void PrintTo(const SafetyCase& c, std::ostream* os) { *os << c.name; }

bool hasLine(const std::string& text, const std::string& line) {
    return text == line || text.rfind(line + "\n", 0) == 0 || text.find("\n" + line + "\n") != std::string::npos;
}

std::vector<SafetyCase> safetyCases() {
    const std::string inputClash = " the output is the input file";
    return {
        // Never an output over an input, also through links.
        {"SaveLabelsOverTheRom", {"rom.ws", "--trace", "--save-labels", "rom.ws", "-o", "out.lst"}, 1,
         "morvanto: \"rom.ws\": cannot write the label file (--save-labels):" + inputClash, {"out.lst"}},
        {"SaveLabelsOverTheRomThroughASymlink", {"rom.ws", "--save-labels", "link.ws", "-o", "out.lst"}, 1,
         "morvanto: \"link.ws\": cannot write the label file (--save-labels):" + inputClash, {"out.lst"}},
        {"SaveLabelsOverTheRomThroughAHardLink", {"rom.ws", "--save-labels", "hard.ws", "-o", "out.lst"}, 1,
         "morvanto: \"hard.ws\": cannot write the label file (--save-labels):" + inputClash, {"out.lst"}},
        {"SaveLabelsOverTheRomReadFromStandardInput", {"-", "--save-labels", "rom.ws", "-o", "out.lst"}, 1,
         "morvanto: \"rom.ws\": cannot write the label file (--save-labels):" + inputClash, {"out.lst"}},
        {"ListingOverTheRomThroughASymlink", {"rom.ws", "-o", "link.ws"}, 1,
         "morvanto: \"link.ws\":" + inputClash, {"output.txt"}, "Failed to open output file \"link.ws\"."},
        {"NasmSourceOverTheRom", {"rom.ws", "--nasm", "-o", "hard.ws"}, 1, "morvanto: \"hard.ws\":" + inputClash,
         {"output.asm"}, "Failed to open output file \"hard.ws\"."},
        {"InfoReportOverTheRom", {"rom.ws", "--info", "-o", "link.ws"}, 1, "morvanto: \"link.ws\":" + inputClash, {},
         "Failed to open output file \"link.ws\"."},
        {"ListingOverItsLabelFile", {"rom.ws", "--labels", "mine.lbl", "-o", "mine.lbl"}, 1,
         "morvanto: \"mine.lbl\": the output is a label file read by this run (--labels)", {"output.txt"},
         "Failed to open output file \"mine.lbl\"."},
        {"SaveLabelsOverTheLabelFileThroughALink",
         {"rom.ws", "--labels", "mine.lbl", "--save-labels", "link.lbl", "-o", "out.lst"}, 1,
         "morvanto: \"link.lbl\": cannot write the label file (--save-labels): the output is a label file read by "
         "this run (--labels)",
         {"out.lst"}},
        // Nor two outputs in one file, whether it exists or not yet.
        {"SaveLabelsOverTheNewListing", {"rom.ws", "--save-labels", "t.lbl", "-o", "t.lbl"}, 1,
         "morvanto: \"t.lbl\": cannot write the label file (--save-labels): the output is also the listing (-o)",
         {"t.lbl"}},
        {"SaveLabelsOverTheNewListingUnderAnotherName", {"rom.ws", "--save-labels", "sub/../t.lst", "-o", "./t.lst"},
         1,
         "morvanto: \"sub/../t.lst\": cannot write the label file (--save-labels): the output is also the listing "
         "(-o)",
         {"t.lst"}},
        {"SaveLabelsOverTheOldListing", {"rom.ws", "--save-labels", "old.lst", "-o", "old.lst"}, 1,
         "morvanto: \"old.lst\": cannot write the label file (--save-labels): the output is also the listing (-o)",
         {"output.txt"}},
        {"SaveLabelsOverTheNasmSource", {"rom.ws", "--nasm", "--save-labels", "out.asm", "-o", "out.asm"}, 1,
         "morvanto: \"out.asm\": cannot write the label file (--save-labels): the output is also the NASM source "
         "(-o)",
         {"out.asm"}},
        // A device holds nothing to lose.
        {"BothOutputsIntoDevNull", {"rom.ws", "--save-labels", "/dev/null", "-o", "/dev/null"}, 0, "Traced 5 instructions",
         {"output.txt"}},

        // A failure leaves the old files as they were.
        {"LabelFileIntoADirectory", {"rom.ws", "--save-labels", "sub", "-o", "old.lst"}, 1,
         "morvanto: \"sub\": cannot write the label file (--save-labels): Is a directory", {}},
        {"LabelFileIntoAFullDevice", {"rom.ws", "--save-labels", "/dev/full", "-o", "old.lst"}, 1,
         "morvanto: \"/dev/full\": cannot write the label file (--save-labels): No space left on device", {}},
        {"NasmSourceIntoAFullDevice", {"rom.ws", "--nasm", "-o", "/dev/full"}, 1,
         "morvanto: \"/dev/full\": No space left on device", {"output.asm"},
         "Failed to write output file \"/dev/full\"."},
        {"InfoReportIntoAFullDevice", {"rom.ws", "--info", "-o", "/dev/full"}, 1,
         "morvanto: \"/dev/full\": No space left on device", {}, "Failed to write output file \"/dev/full\"."},
        // The file size limit of the runner (64 MiB, as ulimit -f) ends the
        // write: the old listing stays.
        {"ListingPastTheFileSizeLimit", {"/dev/zero", "-l", "8000000", "-o", "old.lst"}, 1,
         "morvanto: \"old.lst\": File too large", {}, "Failed to write output file \"old.lst\"."},
        {"NewListingPastTheFileSizeLimit", {"/dev/zero", "-l", "8000000", "-o", "new.lst"}, 1,
         "morvanto: \"new.lst\": File too large", {"new.lst"}, "Failed to write output file \"new.lst\"."},
        {"MissingLabelFile", {"rom.ws", "--labels", "nosuch.lbl", "-o", "old.lst"}, 1,
         "morvanto: nosuch.lbl: cannot open the label file: No such file or directory", {}},
        {"LabelFileAndRomFromStandardInput", {"-", "--labels", "-", "-o", "old.lst"}, 1,
         "morvanto: --labels -: standard input holds the ROM image already", {}},

        // A range far past the end of the input is a typo: refused before
        // any output is opened, naming the options and the sizes.
        {"LengthTypoOverAnOldListing", {"rom.ws", "-l", "-1", "-o", "old.lst"}, 1,
         "morvanto: --length -1: 4294901759 bytes (0xfffeffff) of the range 0x0-0xfffffffe lie past the end of "
         "\"rom.ws\" (65536 bytes): more than 64 KiB past the end is most likely a mistyped length, start or bank",
         {}},
        {"LengthTypoIntoANewFile", {"rom.ws", "-l", "-1", "-o", "o.out"}, 1, "morvanto: --length -1: ", {"o.out"}},
        {"LengthTypoOnStandardInput", {"-", "-l", "-1", "-o", "o.out"}, 1,
         "morvanto: --length -1: 4294901759 bytes (0xfffeffff) of the range 0x0-0xfffffffe lie past the end of "
         "\"-\" (65536 bytes)",
         {"o.out"}},
        {"BankAndLengthFarPastTheEnd", {"rom.ws", "-b", "1", "-l", "20000", "-o", "new.lst"}, 1,
         "morvanto: --bank 1 --length 20000: 131072 bytes (0x20000) of the range 0x10000-0x2ffff", {"new.lst"}},
        {"StartAndLengthFarPastTheEndTraced", {"rom.ws", "--trace", "-s", "20000", "-l", "10001", "-o", "new.lst"}, 1,
         "morvanto: --start 20000 --length 10001: 65537 bytes (0x10001) of the range 0x20000-0x30000",
         {"new.lst"}},
        {"FarPastTheEndNasm", {"rom.ws", "--nasm", "-s", "8000", "-l", "20000", "-o", "new.asm"}, 1,
         "morvanto: --start 8000 --length 20000: 98304 bytes (0x18000) of the range 0x8000-0x27fff",
         {"new.asm"}},
        // One bank past the end is the listing's own behaviour: a warning.
        {"OneBankPastTheEnd", {"rom.ws", "-b", "1", "-o", "new.lst"}, 0,
         "morvanto: warning: 65536 bytes (0x10000) of the range 0x10000-0x1ffff lie past the end of \"rom.ws\" "
         "(0x10000 bytes) and read as zero", {}, "Disassembled 32768 instructions to \"new.lst\"."},
        {"PastEndAsked", {"rom.ws", "-s", "f000", "-l", "20000", "--past-end", "-o", "new.lst"}, 0,
         "a range that far past the end is most likely a mistyped length, start or bank", {}},
        // The traced outputs show the image only: a range past its end is cut, with a warning.
        {"TracedRangePastTheEnd", {"rom.ws", "--trace", "-s", "fff0", "-l", "100", "-o", "new.lst"}, 0,
         "morvanto: warning: 240 bytes (0xf0) of the range 0xfff0-0x100ef lie past the end of \"rom.ws\" (0x10000 "
         "bytes): the output ends with the image", {}},
        {"TracedRangeStartsPastTheEnd", {"rom.ws", "--trace", "-s", "10000", "-o", "new.lst"}, 0,
         "morvanto: warning: --start 10000: the range starts at 0x10000, past the end of \"rom.ws\" (0x10000 bytes): "
         "nothing of the image is listed", {}},

        // The runs that read the whole ROM read no more than the console maps.
        {"TraceOfAnEndlessInput", {"/dev/zero", "--trace", "-o", "new.lst"}, 1,
         "morvanto: \"/dev/zero\": more than 268435456 bytes (256 MiB), the largest image the WonderSwan maps: "
         "--trace reads the whole ROM into memory",
         {"new.lst"}},
        {"InfoOfAnEndlessInput", {"/dev/zero", "--info", "-o", "new.txt"}, 1,
         "morvanto: \"/dev/zero\": more than 268435456 bytes (256 MiB), the largest image the WonderSwan maps: "
         "--info reads the whole ROM into memory",
         {"new.txt"}},
        {"NasmOfAnEndlessInput", {"/dev/zero", "--nasm", "-o", "new.asm"}, 1, "--nasm reads the whole ROM into memory",
         {"new.asm"}},
        {"EntryOfAnEndlessInput", {"/dev/zero", "--entry", "-o", "new.lst"}, 1,
         "--entry reads the whole ROM into memory", {"new.lst"}},
        // The footer's fields need the whole image: --annotate reads it
        // whole too, a pipe as a file.
        {"AnnotateOfAnEndlessInput", {"/dev/zero", "--annotate", "-o", "new.lst"}, 1,
         "morvanto: \"/dev/zero\": more than 268435456 bytes (256 MiB), the largest image the WonderSwan maps: "
         "--annotate reads the whole ROM into memory",
         {"new.lst"}},
        // Standard input works for every option that reads the whole ROM.
        {"EntryFromStandardInput", {"-", "--entry", "-o", "new.lst"}, 0, "", {}, "Disassembling \"-\"..."},
        {"AtFromStandardInput", {"-", "--at", "F000:0007", "-l", "3", "-o", "new.lst"}, 0, "", {},
         "Disassembled 1 instructions to \"new.lst\"."},  // the listing's own summary, as it always was
        {"InfoFromStandardInput", {"-", "--info", "-o", "new.txt"}, 0,
         "disagrees with the size of \"-\" (65536 bytes)", {}},
        {"NasmFromStandardInput", {"-", "--nasm", "-s", "fff0", "-o", "new.asm"}, 0, "NASM source: ", {}},

        // Every failure says what and why; options a mode cannot use are refused.
        {"BaseNotANumber", {"rom.ws", "--base", "abc", "-o", "new.lst"}, 1,
         "Argument 'abc' failed to parse\nmorvanto: --base abc: not a 32-bit number (decimal, or hexadecimal after "
         "0x)",
         {"new.lst"}},
        {"InfoWithTrace", {"rom.ws", "--info", "--trace"}, 1,
         "morvanto: Option 'trace' does not apply to the footer report (option 'info'): leave it out", {}},
        {"InfoWithNasm", {"rom.ws", "--info", "--nasm", "-o", "new.asm"}, 1,
         "morvanto: Option 'nasm' does not apply to the footer report (option 'info')", {"new.asm"}},
        {"InfoWithAt", {"rom.ws", "--info", "--at", "F000:0000"}, 1,
         "morvanto: Option 'at' does not apply to the footer report (option 'info')", {}},
        {"InfoWithAnnotate", {"rom.ws", "--info", "--annotate"}, 1,
         "morvanto: Option 'annotate' does not apply to the footer report (option 'info')", {}},
        {"InfoWithAtt", {"rom.ws", "--info", "--att"}, 1,
         "morvanto: Option 'att' does not apply to the footer report (option 'info')", {}},
        {"NasmWithOffsets", {"rom.ws", "--nasm", "--offsets", "file", "-o", "new.asm"}, 1,
         "morvanto: Option 'offsets' does not apply to NASM source (option 'nasm')", {"new.asm"}},
        {"NasmWithNoHex", {"rom.ws", "--nasm", "--no-hex", "-o", "new.asm"}, 1,
         "morvanto: Option 'no-hex' does not apply to NASM source (option 'nasm')", {"new.asm"}},
        {"BankIgnoresStartWithANote", {"rom.ws", "-b", "0", "-s", "10", "-l", "10", "-o", "new.lst"}, 0,
         "morvanto: note: -b 0 chooses the start: -s 10 is not used", {},
         "Disassembled 9 instructions to \"new.lst\"."},
        {"OffsetsUnknown", {"rom.ws", "--offsets", "line", "-o", "new.lst"}, 1,
         "morvanto: --offsets: \"line\" is not range, file or cpu", {"new.lst"}},
        {"InPlaceFromStandardInput", {"-", "--fix-checksum", "--in-place"}, 1,
         "morvanto: Option 'in-place' needs an input file, not standard input", {}},
    };
}

class Safety : public ::testing::TestWithParam<SafetyCase> {};

TEST_P(Safety, RefusedOrDoneWithoutHarm) {
    const SafetyCase& c = GetParam();
    ScratchDir dir;
    standardFiles(dir.path());
    std::vector<std::optional<std::uint64_t>> before;
    for (const std::string& name : standardNames) before.push_back(checksumOf(dir / name));

    const ProcessResult r = runMorvanto(dir.path(), c.args, std::chrono::seconds(60), "rom.ws");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.err.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_TRUE(r.err.find(c.err) != std::string::npos) << r.err;
    }
    if (!c.out.empty()) {
        EXPECT_TRUE(hasLine(r.out, c.out)) << r.out;
    }
    if (c.status != 0) {
        EXPECT_EQ(r.out.find("Disassembled"), std::string::npos) << r.out;
    }

    for (std::size_t k = 0; k < standardNames.size(); ++k)
        EXPECT_EQ(checksumOf(dir / standardNames[k]), before[k]) << standardNames[k] << " changed";
    EXPECT_TRUE(fs::is_symlink(dir / "link.ws"));
    for (const std::string& name : c.absent) EXPECT_FALSE(fs::exists(dir / name)) << name << " exists";
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, Safety, ::testing::ValuesIn(safetyCases()),
                         [](const ::testing::TestParamInfo<SafetyCase>& info) { return info.param.name; });

// The footer report as JSON on standard output holds JSON alone: the
// banner goes to standard error. --version prints the banner only, --quiet
// leaves out banner and summary, and the trace's summary counts in singular
// where there is one.
TEST(SafetyMessages, StandardOutputHoldsWhatWasAskedFor) {
    ScratchDir dir;
    standardFiles(dir.path());
    ProcessResult r = runMorvanto(dir.path(), {"rom.ws", "--info", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("{\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
    EXPECT_EQ(r.err.rfind("morvanto v1.0.0\n", 0), 0u) << r.err;

    r = runMorvanto(dir.path(), {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "morvanto v1.0.0\n");
    EXPECT_EQ(r.err, "");

    r = runMorvanto(dir.path(), {"rom.ws", "--quiet", "-o", "new.lst"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::exists(dir / "new.lst"));
    r = runMorvanto(dir.path(), {"rom.ws", "--quiet", "--trace", "-o", "new.lst"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Errors stay.
    r = runMorvanto(dir.path(), {"nosuch.ws", "--quiet"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Failed to open input file \"nosuch.ws\".\n");
    EXPECT_EQ(r.err, "morvanto: \"nosuch.ws\": No such file or directory\n");

    // One suspect path, one label: singular.
    writeFile(dir / "one.ws", [] {
        Bytes rom(0x10000, '\xFF');
        rom.replace(0, 2, "\xEB\xFE", 2);  // jmp $
        rom.replace(0xFFF0, 5, "\xEA\x00\x00\x00\xF0", 5);
        return rom;
    }());
    r = runMorvanto(dir.path(), {"one.ws", "--trace", "-o", "one.lst"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Traced 1 instruction (2 bytes of code, 65534 of data), 1 label, 0 suspect paths."),
              std::string::npos)
        << r.err;
}

// The nasm on PATH, or "".
std::string realNasm() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (std::size_t from = 0; from <= dirs.size();) {
        std::size_t to = dirs.find(':', from);
        if (to == std::string::npos) to = dirs.size();
        const fs::path candidate = fs::path(dirs.substr(from, to - from)) / "nasm";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        from = to + 1;
    }
    return "";
}

// Runs morvanto with a stand-in nasm first on PATH: the real one, then one
// byte of its output (at FLIP) turned over.
ProcessResult runWithFlippingNasm(const ScratchDir& dir, const std::string& nasm, unsigned flip,
                                  const std::vector<std::string>& args) {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    writeFile(bin / "nasm", "#!/bin/sh\n\"" + nasm +
                                "\" \"$@\" || exit $?\nout=\nprev=\nfor a in \"$@\"; do [ \"$prev\" = -o ] && "
                                "out=$a; prev=$a; done\n"
                                "python3 -c 'import sys; p=sys.argv[1]; k=int(sys.argv[2]); b=bytearray(open(p,\"rb\")"
                                ".read()); b[k]^=0xff; open(p,\"wb\").write(b)' \"$out\" " +
                                std::to_string(flip) + "\n");
    fs::permissions(bin / "nasm", fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
    ProcessResult r = runMorvanto(dir.path(), args);
    ::setenv("PATH", saved.c_str(), 1);
    return r;
}

// The number of the source line whose offset comment is the last one at or
// before `offset`: the line that holds the byte there.
std::uint64_t lineHolding(const Bytes& source, unsigned offset) {
    std::uint64_t number = 0, best = 0;
    std::size_t from = 0;
    while (from < source.size()) {
        std::size_t to = source.find('\n', from);
        if (to == std::string::npos) to = source.size();
        ++number;
        const std::string line = source.substr(from, to - from);
        const std::size_t mark = line.find("; ");
        if (mark != std::string::npos && line.rfind("    ", 0) == 0 && mark + 6 <= line.size()) {
            const std::string digits = line.substr(mark + 2, 4);
            if (digits.find_first_not_of("0123456789abcdef") == std::string::npos &&
                std::stoul(digits, nullptr, 16) <= offset)
                best = number;
        }
        from = to + 1;
    }
    return best;
}

// --verify names the source line that holds the byte where nasm's output
// differs, in every mode (offsets are those of the range), and says what it
// does while nasm runs.
TEST(SafetyVerify, NamesTheLineOfTheDifferenceInEveryMode) {
    const std::string nasm = realNasm();
    if (nasm.empty()) GTEST_SKIP() << "nasm is not installed";
    ScratchDir dir;
    standardFiles(dir.path());
    const std::vector<std::vector<std::string>> modes = {
        {}, {"--trace"}, {"--trace", "-s", "5", "-l", "40"}, {"--cpu", "v30mz", "-l", "40"}};
    for (const std::vector<std::string>& mode : modes) {
        for (const unsigned flip : {2u, 0x20u}) {
            std::vector<std::string> args = {"rom.ws", "--nasm", "--verify", "-o", "v.asm"};
            args.insert(args.end(), mode.begin(), mode.end());
            std::string name;
            for (const std::string& a : mode) name += a + " ";
            SCOPED_TRACE(name + "flip " + std::to_string(flip));
            ProcessResult r = runWithFlippingNasm(dir, nasm, flip, args);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("Verifying: nasm assembles \"v.asm\""), std::string::npos) << r.err;
            const Bytes source = readFile(dir / "v.asm").value_or("");
            const std::uint64_t expected = lineHolding(source, flip);
            ASSERT_NE(expected, 0u);
            EXPECT_NE(r.err.find("; line " + std::to_string(expected) + ": "), std::string::npos)
                << r.err << "expected line " << expected;
            // Without offset comments the lines are the same.
            if (flip != 0x20u) continue;
            args.push_back("--no-lines");
            r = runWithFlippingNasm(dir, nasm, flip, args);
            EXPECT_NE(r.err.find("; line " + std::to_string(expected) + ": "), std::string::npos)
                << r.err << "expected line " << expected;
        }
    }
}

// A source name that starts with '-' reaches nasm as a file, not an option.
TEST(SafetyVerify, ASourceNameStartingWithADash) {
    if (realNasm().empty()) GTEST_SKIP() << "nasm is not installed";
    ScratchDir dir;
    standardFiles(dir.path());
    for (const std::vector<std::string>& output :
         {std::vector<std::string>{"--output=-Ifoo.asm"}, std::vector<std::string>{"-o", "-x.asm"}}) {
        std::vector<std::string> args = {"rom.ws", "--nasm", "--verify"};
        args.insert(args.end(), output.begin(), output.end());
        const ProcessResult r = runMorvanto(dir.path(), args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Verified: nasm rebuilds the 65536 bytes exactly."), std::string::npos) << r.err;
    }
    EXPECT_TRUE(fs::exists(dir / "-Ifoo.asm"));
    EXPECT_TRUE(fs::exists(dir / "-x.asm"));
}

// CPU offsets are SEG:IP as the CPU counts them: the listing stops where
// the instruction pointer would wrap, with a warning, and never shows an
// offset past FFFF.
TEST(SafetyListing, CpuOffsetsStayInTheirSegment) {
    ScratchDir dir;
    standardFiles(dir.path());
    const ProcessResult r =
        runMorvanto(dir.path(), {"rom.ws", "--at", "F000:FFF0", "-l", "100", "--offsets", "cpu", "-o", "new.lst"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("morvanto: warning: --offsets cpu: the listing stops at the end of segment F000 (F000:FFFF): "
                         "the CPU's instruction pointer wraps to F000:0000 there"),
              std::string::npos)
        << r.err;
    const Bytes listing = readFile(dir / "new.lst").value_or("");
    ASSERT_FALSE(listing.empty());
    std::size_t from = 0;
    while (from < listing.size()) {
        const std::size_t to = listing.find('\n', from);
        const std::string line = listing.substr(from, to - from);
        EXPECT_EQ(line.substr(0, 5), "f000:") << line;
        EXPECT_EQ(line[9], ' ') << line;
        from = to == std::string::npos ? listing.size() : to + 1;
    }
    // Within the segment nothing is cut.
    const ProcessResult whole = runMorvanto(dir.path(), {"rom.ws", "--at", "F000:FF00", "--offsets", "cpu", "-o", "a.lst"});
    EXPECT_EQ(whole.err, "") << whole.err;
}

// Traced outputs: a range that starts inside an instruction shows its bytes
// and the label --at puts there; a label made by a data read inside an
// instruction says so (no jump lands there); a footer without a far jump
// shows its five bytes, not a shorter decode beside them.
TEST(SafetyListing, TracedStartsLabelsAndFooter) {
    ScratchDir dir;
    Bytes rom = smallRom();
    rom.replace(0x20, 7, "\x2E\xA1\x23\x00\xEB\xFE\x90", 7);  // mov ax, cs:[0x0023] (inside itself); jmp $
    rom.replace(0, 3, "\xE9\x1D\x00", 3);                      // jmp 0x20
    writeFile(dir / "rom.ws", rom);
    ProcessResult r = runMorvanto(dir.path(), {"rom.ws", "--trace", "--at", "F000:0021", "-l", "10", "-o", "at.lst"});
    EXPECT_EQ(r.status, 0) << r.err;
    const Bytes at = readFile(dir / "at.lst").value_or("");
    EXPECT_NE(at.find("_F000_0021:\n; the range starts inside an instruction: its last bytes\n0000 db 0xa1, 0x23"),
              std::string::npos)
        << at;
    r = runMorvanto(dir.path(), {"rom.ws", "--trace", "-l", "40", "-o", "data.lst"});
    EXPECT_EQ(r.status, 0) << r.err;
    const Bytes data = readFile(dir / "data.lst").value_or("");
    EXPECT_NE(data.find("data_F000_0023 equ $+3"), std::string::npos) << data;
    EXPECT_NE(data.find("; inside the next line: the code reads data here"), std::string::npos) << data;
    EXPECT_EQ(data.find("a jump lands in the middle"), std::string::npos) << data;

    rom.replace(0xFFF0, 5, "\xB8\x00\x00\x00\xF0", 5);  // mov ax, 0: no far jump
    writeFile(dir / "nojump.ws", rom);
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"-s", "fff0"}, std::vector<std::string>{"--trace", "-s", "fff0"}}) {
        std::vector<std::string> args = {"nojump.ws", "--annotate", "-o", "footer.lst"};
        args.insert(args.end(), mode.begin(), mode.end());
        r = runMorvanto(dir.path(), args);
        EXPECT_EQ(r.status, 0) << r.err;
        const Bytes footer = readFile(dir / "footer.lst").value_or("");
        EXPECT_EQ(footer.rfind("0000 db 0xb8, 0x00, 0x00, 0x00, 0xf0", 0), 0u) << footer;
    }
}

// Runs morvanto on the named pipe "pipe" in `dir`, written with `bytes` by a
// thread of the test.
ProcessResult runOnAPipe(const ScratchDir& dir, const Bytes& bytes, const std::vector<std::string>& args) {
    ::signal(SIGPIPE, SIG_IGN);  // the reader may stop early
    const fs::path pipe = dir / "pipe";
    fs::remove(pipe);
    if (::mkfifo(pipe.c_str(), 0600) != 0) return {};
    std::thread writer([&] {
        int fd = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (fd < 0) return;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    ProcessResult r = runMorvanto(dir.path(), args);
    writer.join();
    return r;
}

// A pipe is read into memory by the options that need the whole ROM, and
// gives what the file gives; a pipe that ends far before the range ends the
// run with nothing written, even after the listing was begun.
TEST(SafetyInput, PipesWorkForEveryWholeRomOption) {
    ScratchDir dir;
    standardFiles(dir.path());
    const Bytes rom = smallRom();
    const std::vector<std::vector<std::string>> modes = {
        {"--entry", "-l", "20"}, {"--at", "F000:0007", "-l", "3"}, {"--trace"}, {"--nasm"}, {"--info"},
        {"--trace", "--nasm"}, {"--entry", "--annotate", "-l", "ffff"}, {"--annotate"}, {"--annotate", "-s", "fff0"},
        {"--trace", "--annotate"}};
    for (const std::vector<std::string>& mode : modes) {
        std::string name;
        for (const std::string& a : mode) name += a + " ";
        SCOPED_TRACE(name);
        std::vector<std::string> fromFile = {"rom.ws", "-o", "file.out"};
        fromFile.insert(fromFile.end(), mode.begin(), mode.end());
        std::vector<std::string> fromPipe = {"pipe", "-o", "pipe.out"};
        fromPipe.insert(fromPipe.end(), mode.begin(), mode.end());
        const ProcessResult f = runMorvanto(dir.path(), fromFile);
        const ProcessResult p = runOnAPipe(dir, rom, fromPipe);
        EXPECT_EQ(f.status, 0) << f.err;
        EXPECT_EQ(p.status, 0) << p.err;
        Bytes fileOut = readFile(dir / "file.out").value_or("<none>");
        Bytes pipeOut = readFile(dir / "pipe.out").value_or("<none>");
        // Only the input's name may differ (the NASM source's title).
        for (std::size_t at; (at = fileOut.find("rom.ws")) != std::string::npos;) fileOut.replace(at, 6, "pipe");
        EXPECT_EQ(pipeOut, fileOut);
        // Annotated, the footer is listed as its fields (the pipe's whole
        // image known, as the file's is).
        if (name.find("--annotate") != std::string::npos && name.find("-l ") == std::string::npos) {
            EXPECT_NE(pipeOut.find("; footer: checksum stored 0x"), std::string::npos) << pipeOut;
        }
    }
    // 2 MiB of a pipe with a range of 16 MiB: the listing was begun before
    // the end was met, and is removed.
    const ProcessResult r = runOnAPipe(dir, Bytes(2 << 20, '\0'), {"pipe", "-l", "1000000", "-o", "new.lst"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("morvanto: --length 1000000: 14680064 bytes (0xe00000) of the range 0x0-0xffffff lie past "
                         "the end of \"pipe\" (2097152 bytes)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "new.lst"));
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// A listing replaced whole: the new file has the old one's permissions, and
// a symbolic link to it stays a link, with the new listing behind it.
TEST(SafetyOutputs, AReplacedListingKeepsItsModeAndItsLink) {
    ScratchDir dir;
    standardFiles(dir.path());
    ::chmod((dir / "old.lst").c_str(), 0640);
    fs::create_symlink("old.lst", dir / "listing-link");
    const ProcessResult r = runMorvanto(dir.path(), {"rom.ws", "-o", "listing-link"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "listing-link"));
    const Bytes listing = readFile(dir / "old.lst").value_or("");
    EXPECT_EQ(listing.rfind("0000 cli ", 0), 0u) << listing.substr(0, 200);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "old.lst").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// Occurrences of `piece` in `text`.
std::size_t countOf(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// A write that fails midway (the file size limit, here 1 MiB), met by the
// thread that writes the output while the run formats the next part: every
// mode that writes through it fails with its message once and status 1,
// and puts nothing in place.
TEST(SafetyOutputs, AWriteFailingMidwayFailsEveryModeOnce) {
    ScratchDir dir;
    standardFiles(dir.path());
    Bytes rom(256 * 1024, '\0');
    std::uint32_t x = 0x2545F491;
    for (char& c : rom) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    writeFile(dir / "noise.ws", rom);
    const std::optional<std::uint64_t> before = checksumOf(dir / "old.lst");
    const std::vector<std::vector<std::string>> modes = {
        {}, {"--cpu", "v30mz", "--att"}, {"--nasm"}, {"--trace"}, {"--trace", "--nasm"}, {"--trace", "--html"}};
    for (const std::vector<std::string>& mode : modes) {
        for (const std::string output : {"old.lst", "new.lst"}) {
            std::vector<std::string> args = {"noise.ws", "-o", output};
            args.insert(args.end(), mode.begin(), mode.end());
            std::string shown;
            for (const std::string& arg : args) shown += " " + arg;
            SCOPED_TRACE(shown);
            const ProcessResult r = runMorvanto(dir.path(), args, std::chrono::seconds(60), "/dev/null", 1 << 20);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(countOf(r.out, "Failed to write output file \"" + output + "\".\n"), 1u) << r.out;
            EXPECT_EQ(countOf(r.err, "morvanto: \"" + output + "\": File too large\n"), 1u) << r.err;
            EXPECT_EQ(countOf(r.out + r.err, "File too large"), 1u) << r.out << r.err;
            EXPECT_EQ(r.out.find("Disassembled"), std::string::npos) << r.out;
            EXPECT_EQ(checksumOf(dir / "old.lst"), before);
            EXPECT_FALSE(fs::exists(dir / "new.lst"));
            EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
        }
    }
}

// SIGINT or SIGTERM in the middle of a long listing: the listing that was
// there stays as it was, a new one is not created, and no temporary file
// is left. The signal is sent once the run has written into its temporary
// file (whenever that is: no time is assumed).
TEST(SafetyOutputs, AnInterruptedRunLeavesNoPartialOutput) {
    for (const int signal : {SIGINT, SIGTERM}) {
        for (const std::string output : {"old.lst", "new.lst"}) {
            SCOPED_TRACE(std::string(signal == SIGINT ? "SIGINT" : "SIGTERM") + " into " + output);
            ScratchDir dir;
            standardFiles(dir.path());
            const std::optional<std::uint64_t> before = checksumOf(dir / "old.lst");

            const pid_t pid = ::fork();
            if (pid == 0) {
                const int null = ::open("/dev/null", O_RDWR);
                if (null < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(126);
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
                ::execl(MORVANTO_EXECUTABLE, MORVANTO_EXECUTABLE, "/dev/zero", "-l", "ffffffff", "-o", output.c_str(),
                        static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ASSERT_GT(pid, 0);
            // Wait until part of the listing is written (or the run ended,
            // which would be a failure below).
            bool writing = false;
            int status = 0;
            bool ended = false;
            for (int k = 0; k < 60000 && !writing && !ended; ++k) {
                for (const std::string& name : leftovers(dir.path())) {
                    std::error_code e;
                    if (fs::file_size(name, e) > 0 && !e) writing = true;
                }
                if (::waitpid(pid, &status, WNOHANG) == pid) ended = true;
                if (!writing && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (!ended) {
                ::kill(pid, signal);
                ::waitpid(pid, &status, 0);
            }
            EXPECT_TRUE(writing);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
            EXPECT_EQ(checksumOf(dir / "old.lst"), before);
            EXPECT_FALSE(fs::exists(dir / "new.lst"));
            EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
        }
    }
}

}  // namespace
}  // namespace morvanto::test
