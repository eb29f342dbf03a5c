// The footer checksum after a rebuild: --fix-checksum writes the ROM with
// its checksum corrected (to -o, over the input only with --in-place), and
// --verify says whether the checksum of nasm's output matches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_runner.h"

namespace {

using namespace morvanto::test;

// Path of a prebuilt test ROM under the directory fixed at build time.
std::string rom(const std::string& name) { return std::string(MORVANTO_TEST_ROM_DIR) + "/" + name + ".ws"; }

// Sums every byte except the last two, wrapping at 16 bits. For an image shorter than three bytes,
// the loop does not run and the result is 0.
std::uint16_t sumOf(const Bytes& image) {
    std::uint16_t sum = 0;
    for (std::size_t k = 0; k + 2 < image.size(); ++k) sum = static_cast<std::uint16_t>(sum + static_cast<std::uint8_t>(image[k]));
    return sum;
}

// The stored checksum is the little-endian word in the last two bytes; the caller must ensure the
// image holds at least two bytes.
std::uint16_t storedSum(const Bytes& image) {
    const std::size_t at = image.size() - 2;
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(image[at]) | (static_cast<std::uint8_t>(image[at + 1]) << 8));
}

TEST(FixChecksum, WritesTheCorrectedRomToOutputOrOverTheInputWhenAsked) {
    // A failed read gives an empty image, which the size assertion below then reports.
    const Bytes bad = readFile(rom("badsum")).value_or("");
    ASSERT_GE(bad.size(), 16u);
    // The fixture must really carry a wrong checksum, or the fix proves nothing.
    ASSERT_NE(storedSum(bad), sumOf(bad));
    ScratchDir dir;
    writeFile(dir / "game.ws", bad);

    ProcessResult r = runMorvanto(dir.path(), {"game.ws", "--fix-checksum", "-o", "fixed.ws"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes fixed = readFile(dir / "fixed.ws").value_or("");
    ASSERT_EQ(fixed.size(), bad.size());
    // Only the two checksum bytes may differ from the input.
    EXPECT_EQ(fixed.substr(0, fixed.size() - 2), bad.substr(0, bad.size() - 2));
    // Equal to the sum of the bad image, because the sum leaves out the two bytes that change.
    EXPECT_EQ(storedSum(fixed), sumOf(bad));
    EXPECT_NE(r.err.find(": corrected in \"fixed.ws\"."), std::string::npos) << r.err;
    // Without --in-place, the input file must stay as it was.
    EXPECT_EQ(readFile(dir / "game.ws").value_or(""), bad) << "the input changed";
    // The corrected ROM passes --info; correcting it again leaves it as it is.
    r = runMorvanto(dir.path(), {"fixed.ws", "--info"});
    EXPECT_NE(r.out.find(": ok\n"), std::string::npos) << r.out;
    // Fixing an already correct ROM reports a match and writes identical bytes.
    r = runMorvanto(dir.path(), {"fixed.ws", "--fix-checksum", "-o", "again.ws"});
    EXPECT_NE(r.err.find(": it matched;"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(dir / "again.ws").value_or(""), fixed);

    // Fixing in place must give exactly the bytes that -o gave.
    r = runMorvanto(dir.path(), {"game.ws", "--fix-checksum", "--in-place"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / "game.ws").value_or(""), fixed);
}

TEST(FixChecksum, NeverWritesOverTheInputUnasked) {
    ScratchDir dir;
    const Bytes bad = readFile(rom("badsum")).value_or("");
    writeFile(dir / "game.ws", bad);
    writeFile(dir / "tiny.ws", "0123456789");
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"game.ws", "--fix-checksum"}, "--fix-checksum writes the corrected ROM to the -o file"},
        {{"game.ws", "--fix-checksum", "-o", "game.ws"}, "it is the input file"},
        {{"game.ws", "--fix-checksum", "-o", "./game.ws"}, "it is the input file"},
        {{"game.ws", "--fix-checksum", "--in-place", "-o", "x.ws"}, "--in-place writes over the input"},
        {{"game.ws", "--in-place", "-o", "x.ws"}, "--in-place goes with --fix-checksum"},
        {{"game.ws", "--fix-checksum", "--nasm", "-o", "x.asm"}, "Option 'fix-checksum' writes the ROM"},
        {{"game.ws", "--fix-checksum", "--info", "-o", "x.ws"}, "leave out the listing's options"},
        {{"tiny.ws", "--fix-checksum", "--in-place"}, "too short for a WonderSwan ROM footer"},
    };
    // Each case must fail with status 1 and name its reason.
    for (const auto& c : cases) {
        const ProcessResult r = runMorvanto(dir.path(), c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Nothing may be written over the inputs, and x.ws must not be created.
    EXPECT_EQ(readFile(dir / "game.ws").value_or(""), bad);
    EXPECT_EQ(readFile(dir / "tiny.ws").value_or(""), "0123456789");
    EXPECT_FALSE(fs::exists(dir / "x.ws"));
}

// The traced source names the option beside the rebuild command, and
// --verify says whether the rebuilt ROM's checksum matches.
TEST(FixChecksum, TracedSourceNamesItAndVerifyReportsTheChecksum) {
    // Missing nasm counts as a failure, not a skip, so the test cannot pass without running.
    if (std::system("command -v nasm >/dev/null 2>&1") != 0) GTEST_FAIL() << "needs nasm on PATH";
    // The ports ROM's stored checksum matches its contents; badsum's does not.
    for (const char* name : {"ports", "badsum"}) {
        ScratchDir dir;
        ProcessResult r = runMorvanto(dir.path(), {rom(name), "--nasm", "--trace", "--verify", "-o", "t.asm"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string match = std::string(name) == "ports" ? ": it matches." : ": it does not match";
        EXPECT_NE(r.err.find("Checksum of nasm's output: stored 0x"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(match), std::string::npos) << r.err;
        const Bytes source = readFile(dir / "t.asm").value_or("");
        // The traced source must carry both the rebuild command and the checksum hint, as
        // consecutive comment lines.
        EXPECT_NE(source.find("; rebuild with: nasm -f bin -o ROM SOURCE\n; after an edit, correct the footer's "
                              "checksum with: morvanto ROM --fix-checksum --in-place\n"),
                  std::string::npos);
        // The plain source of the whole image says it too.
        r = runMorvanto(dir.path(), {rom(name), "--nasm", "--verify", "-o", "p.asm"});
        EXPECT_NE(r.err.find(match), std::string::npos) << r.err;
    }
}

}  // namespace
