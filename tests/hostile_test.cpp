// Hostile command lines and files through the built morvanto executable:
// paths that cannot be opened or must not be written, devices, pipes, a sparse
// 4 GiB image at the top of the offset space, and option values with garbage,
// huge numbers and signs. Each case checks the exit status, the console
// output, and that nothing was written where it must not be (the ROM and any
// earlier listing keep their bytes). The ordinary command-line and listing
// cases live in frontend_test.cpp.
#include <gtest/gtest.h>

#include "program_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvanto::test {
namespace {

// ------------------------------------------------------------ messages --


std::string inputFailure(const std::string& path) { return banner + "Failed to open input file \"" + path + "\".\n"; }
std::string outputFailure(const std::string& path) {
    return banner + "Failed to open output file \"" + path + "\".\n";
}
// The library's message for a value it cannot read, and ours naming the option.
std::string unreadable(const std::string& value, const std::string& option) {
    return "Argument '" + value + "' failed to parse\nmorvanto: " + option +
           ": not a 32-bit number (decimal, or hexadecimal after 0x)\n";
}

// One listing line: offset (4 digits), text padded to 40, byte groups.
std::string line(unsigned offset, const std::string& text, const Bytes& bytes) {
    char column[16];
    std::snprintf(column, sizeof column, "%04x ", offset);
    std::string s = column + text;
    if (s.size() < 45) s.resize(45, ' ');
    static const char digits[] = "0123456789abcdef";
    for (unsigned char b : bytes) s += {' ', digits[b >> 4], digits[b & 15]};
    return s + "\n";
}

const std::string addZero = "add byte ptr ds:[bx+si], al";
const Bytes zeroPair(2, '\0');
std::string zeroPairs(unsigned count) {
    std::string s;
    for (unsigned k = 0; k < count; ++k) s += line(2 * k, addZero, zeroPair);
    return s;
}

// ------------------------------------------------------------ the cases --

const Bytes romBytes = "\xb8\x34\x12\x90\x90";  // mov ax, 0x1234; nop; nop
const std::string romListing = line(0, "mov ax, 0x1234", "\xb8\x34\x12") + line(3, "nop ", "\x90");
const std::string oldListing = "an earlier listing\n";
const std::string longName = std::string(300, 'n');                         // one component over NAME_MAX
std::string deepPath() {                                                    // over PATH_MAX
    std::string p;
    while (p.size() < 5000) p += "d/";
    return p + "rom.ws";
}

struct HostileCase {
    std::string name;
    std::vector<std::pair<std::string, Bytes>> files;  // created first; a name ending in "/" is a directory
    std::function<bool(const fs::path&)> setUp;        // further set-up; false: cannot be done here (skip)
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::vector<std::pair<std::string, Bytes>> expect;  // files that must hold exactly these bytes afterwards
    std::vector<std::string> absent;                    // files that must not exist afterwards
    std::optional<Bytes> fifo;                          // "pipe" is a FIFO fed these bytes
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// A sparse file of exactly 4 GiB with mov ax, 0x1234 in its last three bytes.
bool sparse4G(const fs::path& dir) {
    const int fd = ::open((dir / "big.ws").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool ok = ::ftruncate(fd, 0x100000000LL) == 0 && ::pwrite(fd, "\xb8\x34\x12", 3, 0xFFFFFFFDLL) == 3;
    ::close(fd);
    return ok;
}

bool linkTo(const fs::path& dir, bool hard) {
    std::error_code e;
    if (hard)
        fs::create_hard_link(dir / "rom.ws", dir / "alias.ws", e);
    else
        fs::create_symlink("rom.ws", dir / "alias.ws", e);
    return !e;
}

std::vector<HostileCase> hostileCases() {
    const std::pair<std::string, Bytes> rom{"rom.ws", romBytes};
    const std::pair<std::string, Bytes> old{"output.txt", oldListing};
    const std::string deep = deepPath();
    // The failure cases share one shape: a message, status 1, ROM and old listing untouched.
    auto inputFails = [&](std::string name, std::vector<std::pair<std::string, Bytes>> files,
                          std::vector<std::string> args, const std::string& path, const std::string& why) {
        files.push_back(old);
        return HostileCase{std::move(name), files, nullptr, std::move(args), 1, inputFailure(path), reason(path, why),
                           files, {}, {}};
    };
    auto outputFails = [&](std::string name, std::vector<std::string> args, const std::string& path,
                           const std::string& why, std::function<bool(const fs::path&)> setUp = nullptr) {
        return HostileCase{std::move(name), {rom}, std::move(setUp), std::move(args), 1, outputFailure(path),
                           reason(path, why), {rom}, {"output.txt"}, {}};
    };
    auto rejected = [&](std::string name, std::vector<std::string> args, std::string err) {
        return HostileCase{std::move(name), {rom, old}, nullptr, std::move(args), 1, banner, std::move(err),
                           {rom, old}, {}, {}};
    };
    auto listing = [&](std::string name, std::vector<std::pair<std::string, Bytes>> files,
                       std::function<bool(const fs::path&)> setUp, std::vector<std::string> args,
                       const std::string& input, unsigned count, std::string expected) {
        return HostileCase{std::move(name), std::move(files), std::move(setUp), std::move(args), 0,
                           runOutput(input, count), "", {{"output.txt", std::move(expected)}}, {}, {}};
    };

    return {
        // Inputs that cannot be opened leave an earlier listing alone.
        inputFails("MissingInputKeepsOldListing", {}, {"missing.ws"}, "missing.ws", "No such file or directory"),
        inputFails("DirectoryInputKeepsOldListing", {{"dir/", ""}}, {"dir"}, "dir", "Is a directory"),
        inputFails("InputBelowARegularFile", {rom}, {"rom.ws/x"}, "rom.ws/x", "Not a directory"),
        inputFails("InputNameTooLong", {}, {longName}, longName, "File name too long"),
        inputFails("InputPathTooLong", {}, {deep}, deep, "File name too long"),
        // "-" is standard input (here /dev/null), "./-" a file of that name.
        listing("DashIsStandardInput", {{"-", romBytes}}, nullptr, {"-"}, "-", 0, ""),
        inputFails("DotSlashDashIsAFileName", {}, {"./-"}, "./-", "No such file or directory"),

        // Outputs that must not be written or cannot be opened.
        outputFails("OutputHardLinkToInput", {"rom.ws", "-o", "alias.ws"}, "alias.ws", "the output is the input file",
                    [](const fs::path& d) { return linkTo(d, true); }),
        outputFails("OutputSymlinkToInput", {"rom.ws", "-o", "alias.ws"}, "alias.ws", "the output is the input file",
                    [](const fs::path& d) { return linkTo(d, false); }),
        outputFails("OutputBelowARegularFile", {"rom.ws", "-o", "rom.ws/out.txt"}, "rom.ws/out.txt",
                    "Not a directory"),
        outputFails("OutputNameTooLong", {"rom.ws", "-o", longName}, longName, "File name too long"),
        outputFails("OutputPathTooLong", {"rom.ws", "-o", deep}, deep, "File name too long"),
        outputFails("OutputEmptyName", {"rom.ws", "-o", ""}, "", "No such file or directory"),
        // A listing that cannot be written is a failure, not a success.
        HostileCase{"OutputDeviceFull", {rom}, nullptr, {"rom.ws", "-o", "/dev/full"}, 1,
                    banner + "Disassembling \"rom.ws\"...\nFailed to write output file \"/dev/full\".\n",
                    reason("/dev/full", "No space left on device"), {rom}, {"output.txt"}, {}},
        // The same device as input and output holds nothing to protect.
        HostileCase{"DevNullInputAndOutput", {}, nullptr, {"/dev/null", "-o", "/dev/null"}, 0,
                    runOutput("/dev/null", 0, "/dev/null"), "", {}, {"output.txt"}, {}},
        // A read error ends the run as a failure: reading this process's
        // memory at address 0 fails with EIO.
        HostileCase{"ReadErrorIsAFailure", {}, nullptr, {"/proc/self/mem", "-l", "100"}, 1,
                    banner + "Disassembling \"/proc/self/mem\"...\nFailed to read input file \"/proc/self/mem\".\n",
                    warning("256 bytes (0x100) of the range 0x0-0xff lie past the end of \"/proc/self/mem\" (0x0 "
                            "bytes) and read as zero") +
                        reason("/proc/self/mem", "Input/output error"),
                    {}, {"output.txt"}, {}},

        // Devices and pipes as input.
        listing("DevNullInput", {}, nullptr, {"/dev/null"}, "/dev/null", 0, ""),
        HostileCase{"EmptyFifo", {}, nullptr, {"pipe"}, 0, runOutput("pipe", 0), "", {{"output.txt", ""}}, {}, Bytes()},
        HostileCase{"FifoBankAtTop", {}, nullptr, {"pipe", "-b", "ffff"}, 0, runOutput("pipe", 0), "",
                    {{"output.txt", ""}}, {}, romBytes},
        HostileCase{"FifoStartPastItsEnd", {}, nullptr, {"pipe", "-s", "100", "-l", "4"}, 0, runOutput("pipe", 2),
                    warning("4 bytes (0x4) of the range 0x100-0x103 lie past the end of \"pipe\" (0x5 bytes) and "
                            "read as zero"),
                    {{"output.txt", zeroPairs(2)}}, {}, romBytes},

        // Short files with a range longer than they are: zeros after the end.
        HostileCase{"OneByteFileWithLength", {{"one.ws", "\x90"}}, nullptr, {"one.ws", "-l", "4"}, 0,
                    runOutput("one.ws", 2),
                    warning("3 bytes (0x3) of the range 0x0-0x3 lie past the end of \"one.ws\" (0x1 bytes) and read "
                            "as zero"),
                    {{"output.txt", line(0, "nop ", "\x90") + line(1, addZero, zeroPair)}}, {}, {}},
        HostileCase{"EmptyFileWithBank", {{"empty.ws", ""}}, nullptr, {"empty.ws", "-b", "0", "-l", "6"}, 0,
                    runOutput("empty.ws", 3),
                    warning("6 bytes (0x6) of the range 0x0-0x5 lie past the end of \"empty.ws\" (0x0 bytes) and "
                            "read as zero"),
                    {{"output.txt", zeroPairs(3)}}, {}, {}},
        // The typo -l -1 asks for 4 GiB of zeros: refused before the listing is opened.
        HostileCase{"LengthTypoIntoAFullDevice", {rom}, nullptr, {"rom.ws", "-l", "-1", "-o", "/dev/full"}, 1, banner,
                    "morvanto: --length -1: 4294967290 bytes (0xfffffffa) of the range 0x0-0xfffffffe lie past the "
                    "end of \"rom.ws\" (5 bytes): more than 64 KiB past the end is most likely a mistyped length, "
                    "start or bank; nothing was written (--past-end lists it, as zeros)\n",
                    {rom}, {"output.txt"}, {}},
        // With --past-end it is listed as the listing always did, until the device is full.
        HostileCase{"LengthTypoPastEndIntoAFullDevice", {rom}, nullptr,
                    {"rom.ws", "-l", "-1", "--past-end", "-o", "/dev/full"}, 1,
                    banner + "Disassembling \"rom.ws\"...\nFailed to write output file \"/dev/full\".\n",
                    warning("4294967290 bytes (0xfffffffa) of the range 0x0-0xfffffffe lie past the end of "
                            "\"rom.ws\" (0x5 bytes) and read as zero; a range that far past the end is most likely "
                            "a mistyped length, start or bank") +
                        reason("/dev/full", "No space left on device"),
                    {rom}, {"output.txt"}, {}},

        // A sparse 4 GiB image: the top bank and starts near 0xFFFFFFFF end
        // at once instead of walking or wrapping.
        listing("Sparse4GBankFFFF", {}, sparse4G, {"big.ws", "--bank", "FFFF"}, "big.ws", 0, ""),
        listing("Sparse4GBankFFFFShort", {}, sparse4G, {"big.ws", "-b", "ffff", "-l", "8"}, "big.ws", 4,
                zeroPairs(4)),
        listing("Sparse4GBankMinusOne", {}, sparse4G, {"big.ws", "-b", "-1"}, "big.ws", 0, ""),
        listing("Sparse4GBankTooWide", {}, sparse4G, {"big.ws", "-b", "1ffff", "-l", "4"}, "big.ws", 2,
                zeroPairs(2)),
        listing("Sparse4GStartAtTop", {}, sparse4G, {"big.ws", "-s", "ffffffff"}, "big.ws", 0, ""),
        listing("Sparse4GStartLastTwo", {}, sparse4G, {"big.ws", "-s", "fffffffe", "-l", "1"}, "big.ws", 0, ""),
        listing("Sparse4GLastInstruction", {}, sparse4G, {"big.ws", "-s", "fffffffd", "-l", "2"}, "big.ws", 1,
                line(0, "mov ax, 0x1234", "\xb8\x34\x12")),
        listing("Sparse4GNegativeStart", {}, sparse4G, {"big.ws", "-s", "-3", "-l", "2"}, "big.ws", 1,
                line(0, "mov ax, 0x1234", "\xb8\x34\x12")),
        listing("Sparse4GStartNearTop", {}, sparse4G, {"big.ws", "-s", "fffffff8", "-l", "7"}, "big.ws", 3,
                zeroPairs(2) + line(4, "add byte ptr ds:[bx+si+0x1234], bh", Bytes("\x00\xb8\x34\x12", 4))),
        listing("Sparse4GStartNearTopToEnd", {}, sparse4G, {"big.ws", "-s", "ffffff00"}, "big.ws", 0, ""),

        // Values of base and eip: only numbers that fit in 32 bits.
        rejected("EipJustOver32Bits", {"rom.ws", "--eip", "4294967296"}, unreadable("4294967296", "--eip 4294967296")),
        rejected("EipDecimalWrapsTo32Bits", {"rom.ws", "--eip", "8589934591"},
                 unreadable("8589934591", "--eip 8589934591")),
        rejected("BaseHexOver32Bits", {"rom.ws", "--base", "0x1ffffffff"},
                 unreadable("0x1ffffffff", "--base 0x1ffffffff")),
        rejected("BaseHex64Bits", {"rom.ws", "--base=0xffffffffffffffff"},
                 unreadable("0xffffffffffffffff", "--base=0xffffffffffffffff")),
        rejected("BaseHexOver64Bits", {"rom.ws", "--base", "0x10000000000000000"},
                 unreadable("0x10000000000000000", "--base 0x10000000000000000")),
        rejected("EipPlusSign", {"rom.ws", "--eip", "+1"}, unreadable("+1", "--eip +1")),
        rejected("EipHexWithoutDigits", {"rom.ws", "--eip", "0x"}, unreadable("0x", "--eip 0x")),
        rejected("EipExponent", {"rom.ws", "--eip", "1e3"}, unreadable("1e3", "--eip 1e3")),
        rejected("EipLeadingBlank", {"rom.ws", "--eip", " 5"}, unreadable(" 5", "--eip  5")),
        rejected("BaseSignAfterPrefix", {"rom.ws", "--base", "0x-1"}, unreadable("0x-1", "--base 0x-1")),
        rejected("BaseOverflowBeforeLaterError", {"--base", "0x100000000", "-x", "rom.ws"},
                 unreadable("0x100000000", "--base 0x100000000")),
        rejected("LaterOverflowAfterEarlierError", {"-x", "--base", "0x100000000", "rom.ws"},
                 "Option 'x' does not exist\n"),
        rejected("VeryLongOptionName", {"rom.ws", "--" + std::string(5000, 'x')},
                 "Option '" + std::string(5000, 'x') + "' does not exist\n"),
        listing("EipLargest", {rom}, nullptr, {"rom.ws", "--eip", "4294967295", "--base", "0xFFFFFFFF"}, "rom.ws", 2,
                romListing),
        listing("BaseLeadingZeros", {rom}, nullptr, {"rom.ws", "--base=0x000000000000000000000001"}, "rom.ws", 2,
                romListing),
        listing("EipManyLeadingZeros", {rom}, nullptr, {"rom.ws", "--eip", std::string(5000, '0') + "7"}, "rom.ws",
                2, romListing),

        // Hexadecimal range texts with signs and very long digit runs.
        listing("StartVeryLongDigits", {rom}, nullptr, {"rom.ws", "-s", std::string(5000, '0') + "3"}, "rom.ws", 1,
                line(0, "nop ", "\x90")),
        listing("StartPlusSign", {rom}, nullptr, {"rom.ws", "-s", "+3"}, "rom.ws", 1, line(0, "nop ", "\x90")),
        listing("LengthMinusZero", {rom}, nullptr, {"rom.ws", "-l", "-0"}, "rom.ws", 2, romListing),
        listing("LengthSignOnly", {rom}, nullptr, {"rom.ws", "-l", "-"}, "rom.ws", 2, romListing),
    };
}

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, AnsweredWithoutHarm) {
    const HostileCase& c = GetParam();
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const fs::path& dir = scratch.path();
    for (const auto& [name, bytes] : c.files) {
        if (!name.empty() && name.back() == '/') {
            fs::create_directories(dir / name);
        } else {
            fs::create_directories((dir / name).parent_path());
            writeFile(dir / name, bytes);
        }
    }
    if (c.setUp && !c.setUp(dir)) GTEST_SKIP() << "set-up not possible here";

    std::thread writer;
    if (c.fifo) {
        ::signal(SIGPIPE, SIG_IGN);  // the reader may not read everything
        ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
        writer = std::thread([&] {
            int fd = -1;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while ((fd = ::open((dir / "pipe").c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (fd < 0) return;
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            if (!c.fifo->empty() && ::write(fd, c.fifo->data(), c.fifo->size()) < 0) {
                // the reader stopped before reading: nothing to do
            }
            ::close(fd);
        });
    }

    const ProcessResult o = runMorvanto(dir, c.args, std::chrono::seconds(30));
    if (writer.joinable()) writer.join();

    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    for (const auto& [name, bytes] : c.expect) {
        if (!name.empty() && name.back() == '/') continue;
        const std::optional<Bytes> actual = readFile(dir / name, 1u << 20);
        ASSERT_TRUE(actual.has_value()) << name << " is missing or larger than 1 MiB";
        EXPECT_TRUE(*actual == bytes) << name << " holds " << actual->size() << " bytes, expected " << bytes.size()
                                      << (actual->size() < 4096 ? ":\n" + *actual : "");
    }
    for (const std::string& name : c.absent) EXPECT_FALSE(fs::exists(dir / name)) << name << " exists";
}

// Every output that fails on a full device ends with status 1 and leaves the
// device node where it was: the unfinished output is removed only when it is
// a regular file (as root, removing /dev/full would delete the device).
TEST(HostileDevice, FailedWritesLeaveTheDeviceInPlace) {
    struct stat before {};
    if (::stat("/dev/full", &before) != 0 || !S_ISCHR(before.st_mode)) GTEST_SKIP() << "no /dev/full here";
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    writeFile(scratch.path() / "rom.ws", Bytes(0x10000, '\0'));
    const std::vector<std::vector<std::string>> commands = {
        {"rom.ws", "-o", "/dev/full"},
        {"rom.ws", "--info", "-o", "/dev/full"},
        {"rom.ws", "--trace", "-o", "/dev/full"},
        {"rom.ws", "--trace", "--save-labels", "/dev/full", "-o", "out.lst"},
        {"rom.ws", "--nasm", "-o", "/dev/full"},
        {"rom.ws", "--nasm", "--trace", "-o", "/dev/full"},
    };
    for (const auto& args : commands) {
        std::string line;
        for (const std::string& a : args) line += " " + a;
        const ProcessResult o = runMorvanto(scratch.path(), args, std::chrono::seconds(30));
        EXPECT_EQ(o.status, 1) << line;
        struct stat after {};
        ASSERT_EQ(::stat("/dev/full", &after), 0) << "/dev/full is gone after" << line;
        EXPECT_TRUE(S_ISCHR(after.st_mode) && after.st_rdev == before.st_rdev) << "/dev/full replaced after" << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Hostile, ::testing::ValuesIn(hostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace morvanto::test
