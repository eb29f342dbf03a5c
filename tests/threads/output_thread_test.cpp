// The listing writer hands its full buffers to a thread of its own, which
// writes them while the next ones fill. Its buffers here are small, so that
// a few hundred kilobytes go through the thread in many pieces: the file
// holds the text in its order, text written over after it went out lands
// where it belongs, and a write that fails in the thread fails the output
// as one written in place would (the old file stays, no temporary file is
// left). Part of the ThreadSanitizer build (-DMORVANTO_TSAN=ON).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "output/listing_writer.h"

namespace morvanto::test {
namespace {

namespace fs = std::filesystem;
using output::FileIdentity;
using output::LineFormat;
using output::ListingWriter;

// A closed pipe fails the write (EPIPE) instead of ending the test program.
const bool pipeSignalIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

constexpr std::size_t smallBuffer = 4096;

class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "morvanto-writer-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    // The temporary files of outputs not put in place.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path_))
            if (entry.path().filename().string().rfind(".morvanto-", 0) == 0) names.push_back(entry.path().string());
        return names;
    }

private:
    fs::path path_;
};

std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "(missing)";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Writes `count` listing lines of varied length through every way of
// writing, and keeps what the file must hold in `expected`.
void writeLines(ListingWriter& out, std::string& expected, int count, int seed = 0) {
    LineFormat format;
    format.offsetDigits = 6;
    for (int k = 0; k < count; ++k) {
        const int n = k + seed;
        const std::string text = "insn" + std::string(static_cast<std::size_t>(n % 61), static_cast<char>('a' + n % 26));
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 0x90, 0xCC};
        const std::size_t byteCount = static_cast<std::size_t>(1 + n % 4);
        char line[256];
        const std::size_t length = static_cast<std::size_t>(
            output::formatLine(line, format, static_cast<std::uint32_t>(n), text.data(), text.size(), bytes,
                               byteCount) -
            line);
        switch (n % 3) {
        case 0:
            out.writeLine(format, static_cast<std::uint32_t>(n), text.data(), text.size(), bytes, byteCount);
            break;
        case 1:
            out.writeText(line, length);
            break;
        default: {
            char* at = out.reserve(length);
            std::memcpy(at, line, length);
            out.commit(at + length);
        }
        }
        expected.append(line, length);
    }
}

TEST(ListingWriterThread, WritesEveryBufferInOrder) {
    Scratch dir;
    const std::string path = dir / "new.lst";
    ListingWriter out(smallBuffer);
    ASSERT_TRUE(out.open(path, FileIdentity{}));
    std::string expected;
    writeLines(out, expected, 6000);
    // A piece longer than a buffer, and one taken back while still buffered.
    const std::string longer(3 * smallBuffer + 17, 'x');
    out.writeText(longer.data(), longer.size());
    expected += longer;
    const std::uint64_t mark = out.size();
    out.writeText("taken back\n", 11);
    EXPECT_TRUE(out.erase(mark, 11));
    writeLines(out, expected, 3000, 6000);
    EXPECT_FALSE(out.failed());
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_FALSE(fs::exists(path)) << "in place before close()";

    EXPECT_TRUE(out.close()) << out.reason();
    EXPECT_EQ(contentsOf(path), expected);
    EXPECT_EQ(dir.leftovers(), std::vector<std::string>{});
}

// Text written over after it was handed out is written after the thread
// wrote it (else the thread's write would put the old text back); the same
// while the writer holds everything and after it lets go.
TEST(ListingWriterThread, TextWrittenOverLandsAfterTheThreadsWrites) {
    Scratch dir;
    for (const bool hold : {false, true}) {
        const std::string path = dir / (hold ? "held.asm" : "new.asm");
        ListingWriter out(smallBuffer);
        ASSERT_TRUE(out.open(path, FileIdentity{}));
        ASSERT_TRUE(out.rewritable());
        std::string expected = "cpu 8086\n";
        out.writeText(expected.data(), expected.size());
        writeLines(out, expected, 2000);
        if (hold) out.holdUntilClose();
        writeLines(out, expected, 2000, 2000);
        // Just handed out (the last buffer), long written, and still buffered.
        for (const std::uint64_t at : {std::uint64_t{4}, out.size() - 9000, out.size() - 10}) {
            ASSERT_TRUE(out.overwrite(at, "386 ", 4)) << at;
            expected.replace(static_cast<std::size_t>(at), 4, "386 ");
        }
        if (hold) out.stopHolding();
        writeLines(out, expected, 2000, 4000);
        // A whole buffer at a time, each written over as soon as it is
        // handed out: the thread has most likely not written it yet.
        for (int k = 0; k < 300; ++k) {
            const std::string piece(smallBuffer, static_cast<char>('A' + k % 26));
            const std::uint64_t at = out.size();
            out.writeText(piece.data(), piece.size());
            out.writeText(piece.data(), piece.size());
            ASSERT_TRUE(out.overwrite(at, "over", 4));
            expected += "over" + piece.substr(4) + piece;
        }
        EXPECT_TRUE(out.close()) << out.reason();
        EXPECT_EQ(contentsOf(path), expected) << (hold ? "held" : "");
    }
    EXPECT_EQ(dir.leftovers(), std::vector<std::string>{});
}

// Raises the soft file size limit again when it goes out of scope.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        const struct rlimit lower {limit, old_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }

private:
    struct rlimit old_ {};
};

// A write the thread finds failing: a full device, a file past the size
// limit (SIGXFSZ is ignored once an output is open), a pipe whose reader
// left. The run sees it at its next look and goes on without waiting, the
// reason is the first failure's, and close() puts nothing in place.
TEST(ListingWriterThread, AFailedWriteInTheThreadFailsTheOutput) {
    Scratch dir;
    struct Case {
        const char* name;
        std::string path;
        int error;
    };
    std::vector<Case> cases = {{"full device", "/dev/full", ENOSPC},
                               {"past the file size limit", dir / "old.lst", EFBIG},
                               {"pipe without a reader", dir / "pipe", EPIPE}};
    struct stat device {};
    if (::stat("/dev/full", &device) != 0 || !S_ISCHR(device.st_mode)) cases.erase(cases.begin());
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    writeFile(dir / "old.lst", "an old listing\n");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pipe's reader takes a little and leaves.
        std::thread reader;
        if (c.error == EPIPE) {
            reader = std::thread([&] {
                const int fd = ::open(c.path.c_str(), O_RDONLY);
                if (fd < 0) return;
                char some[1000];
                (void)!::read(fd, some, sizeof some);
                ::close(fd);
            });
        }
        ListingWriter out(smallBuffer);
        ASSERT_TRUE(out.open(c.path, FileIdentity{}));
        bool seen = false;
        {
            FileSizeLimit limit(c.error == EFBIG ? 64 * 1024 : RLIM_INFINITY);
            std::string expected;
            for (int round = 0; round < 200 && !seen; ++round) {
                writeLines(out, expected, 500, round * 500);
                seen = out.failed();
            }
            // Lines after the failure do not wait for the thread.
            writeLines(out, expected, 5000);
            EXPECT_FALSE(out.close());
        }
        if (reader.joinable()) reader.join();
        EXPECT_TRUE(seen) << "the failure was never seen before close()";
        EXPECT_EQ(out.reason(), std::strerror(c.error));
    }
    EXPECT_EQ(contentsOf(dir / "old.lst"), "an old listing\n");
    EXPECT_EQ(dir.leftovers(), std::vector<std::string>{});
}

// An output thrown away with buffers still on their way: the thread stops
// before the file is closed under it, and nothing is put in place.
TEST(ListingWriterThread, DiscardedWithBuffersOnTheirWay) {
    Scratch dir;
    writeFile(dir / "old.lst", "an old listing\n");
    for (const bool explicitly : {true, false}) {
        for (const char* name : {"old.lst", "new.lst"}) {
            ListingWriter out(smallBuffer);
            ASSERT_TRUE(out.open(dir / name, FileIdentity{}));
            std::string expected;
            writeLines(out, expected, 20000);
            if (explicitly) out.discard();
        }
    }
    EXPECT_EQ(contentsOf(dir / "old.lst"), "an old listing\n");
    EXPECT_FALSE(fs::exists(dir / "new.lst"));
    EXPECT_EQ(dir.leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace morvanto::test
