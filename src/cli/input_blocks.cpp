/*
 * Reads an input file, pipe or standard input in blocks and hands out pointers to windows of
 * windowSize bytes. open() records whether the input can seek and how large it is. start() places
 * the first block; slowWindow() slides the block forward, either shifting the kept bytes or
 * skipping ahead, and fill() tops it up. windowSize zero bytes always follow the loaded data, so a
 * window near the end stays readable. loadWhole() can instead pull a stream into memory up to a
 * limit, after which readAt() and start() work from that copy; a read error is kept in failure and
 * ends the input where it happened.
 */
#include "cli/input_blocks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>

namespace morvanto::cli {
namespace {

// A window that starts past the loaded bytes is served from here: windowSize zero bytes.
const std::uint8_t zeroWindow[InputBlocks::windowSize] = {};

}  // namespace

// A block smaller than a window is raised to windowSize; the extra windowSize bytes hold the zero
// padding.
InputBlocks::InputBlocks(std::size_t blockSize_)
    : blockSize(blockSize_ < windowSize ? windowSize : blockSize_),
      buffer(new std::uint8_t[blockSize + windowSize]) {}  // fill() zeroes the padding after what it loads

InputBlocks::~InputBlocks() {
    if (fd >= 0) ::close(fd);
}

bool InputBlocks::open(const std::string& path) {
    int descriptor;
    if (path == "-") {
        // Standard input is duplicated, so the destructor's close leaves descriptor 0 open.
        descriptor = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    } else {
        do {
            descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (descriptor < 0 && errno == EINTR);
    }
    if (descriptor < 0) {
        failure = errno;
        return false;
    }

    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || S_ISDIR(info.st_mode)) {
        // A directory opens but is refused with EISDIR; info starts zeroed, so a failed fstat
        // reports its own errno.
        failure = S_ISDIR(info.st_mode) ? EISDIR : errno;
        ::close(descriptor);
        return false;
    }
    fd = descriptor;
    fileIdentity = {info.st_dev, info.st_ino};
    // A regular file takes its size from fstat and a block device from a seek to its end; pipes,
    // terminals and other devices are streams of unknown size.
    if (S_ISREG(info.st_mode)) {
        fileSize = static_cast<std::uint64_t>(info.st_size);
    } else if (S_ISBLK(info.st_mode)) {
        const off_t last = ::lseek(fd, 0, SEEK_END);
        fileSize = last > 0 ? static_cast<std::uint64_t>(last) : 0;
    } else {
        stream = true;
    }
    return true;
}

void InputBlocks::markEnd(std::uint64_t position) {
    atEnd = true;
    end = position;
}

void InputBlocks::markFailure(std::uint64_t position, int error) {
    markEnd(position);
    failure = error;
}

void InputBlocks::fill() {
    // read may return fewer bytes, so it is repeated; EINTR retries, and a zero read marks the end
    // at the absolute position blockStart + loaded.
    while (!atEnd && loaded < blockSize) {
        const ssize_t n = ::read(fd, buffer.get() + loaded, blockSize - loaded);
        if (n > 0) {
            loaded += static_cast<std::size_t>(n);
        } else if (n == 0) {
            markEnd(blockStart + loaded);
        } else if (errno != EINTR) {
            // The bytes read so far stay usable; a window that needs more fails.
            markFailure(blockStart + loaded, errno);
        }
    }
    // The window of the last bytes reaches into this zero padding.
    std::memset(buffer.get() + loaded, 0, windowSize);
}

void InputBlocks::moveTo(std::uint64_t position) {
    // position must not lie before blockStart, because the offset is unsigned. Example: with 4096
    // bytes loaded at 0, moving to 1000 keeps bytes 1000 to 4095 as the new block's first 3096.
    const std::uint64_t offset = position - blockStart;
    if (offset < loaded) {
        const std::size_t keep = loaded - static_cast<std::size_t>(offset);
        std::memmove(buffer.get(), buffer.get() + offset, keep);
        loaded = keep;
        blockStart = position;
        return;
    }
    // Everything loaded is dropped; skip whatever lies between.
    std::uint64_t skip = offset - loaded;
    const std::uint64_t reached = blockStart + loaded;
    blockStart = position;
    loaded = 0;
    if (atEnd || skip == 0) return;
    if (!stream) {
        if (::lseek(fd, static_cast<off_t>(position), SEEK_SET) < 0) markFailure(reached, errno);
        return;
    }
    std::uint64_t dropped = 0;
    while (skip > 0) {
        const std::size_t chunk = skip < blockSize ? static_cast<std::size_t>(skip) : blockSize;
        const ssize_t n = ::read(fd, buffer.get(), chunk);
        if (n > 0) {
            skip -= static_cast<std::uint64_t>(n);
            dropped += static_cast<std::uint64_t>(n);
        } else if (n == 0) {
            markEnd(reached + dropped);
            return;
        } else if (errno != EINTR) {
            markFailure(reached + dropped, errno);
            return;
        }
    }
}

bool InputBlocks::loadWhole(std::uint64_t limit) {
    if (memory) return true;
    // For a seekable input nothing is read: only the size is checked, and later reads go through
    // readAt.
    if (!stream) {
        tooLarge_ = fileSize > limit;
        return !tooLarge_;
    }
    // Grown by doubling up to the limit and one byte: an endless stream
    // costs no more memory than the largest image.
    std::size_t capacity = std::size_t{1} << 20;
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[capacity]);
    std::size_t count = 0;
    while (true) {
        if (count == capacity) {
            // With a 256 MiB limit the capacity runs 1, 2, … 256 MiB, then 256 MiB + 1; filling
            // that last byte makes count exceed the limit, and the stream is refused.
            if (count > limit) {
                tooLarge_ = true;
                return false;
            }
            const std::size_t grown = static_cast<std::size_t>(std::min<std::uint64_t>(2 * std::uint64_t{capacity}, limit + 1));
            std::unique_ptr<std::uint8_t[]> larger(new std::uint8_t[grown]);
            std::memcpy(larger.get(), bytes.get(), count);
            bytes = std::move(larger);
            capacity = grown;
        }
        const ssize_t n = ::read(fd, bytes.get() + count, capacity - count);
        if (n > 0) {
            count += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            failure = errno;
            return false;
        }
    }
    if (count > limit) {
        tooLarge_ = true;
        return false;
    }
    // The bytes become the one block, with the zero padding behind them.
    buffer.reset(new std::uint8_t[count + windowSize]);
    std::memcpy(buffer.get(), bytes.get(), count);
    std::memset(buffer.get() + count, 0, windowSize);
    // From here on the input behaves as a seekable input held in memory.
    blockSize = count < windowSize ? windowSize : count;
    stream = false;
    memory = true;
    fileSize = count;
    return true;
}

bool InputBlocks::readAt(std::uint64_t position, std::uint8_t* out, std::size_t count) const {
    // position > fileSize is tested first, so fileSize - position cannot wrap; a stream that was
    // not loaded whole cannot be read at random.
    if (stream || position > fileSize || count > fileSize - position) return false;
    if (count == 0) return true;  // (an empty input has no buffer to copy from)
    if (memory) {
        std::memcpy(out, buffer.get() + position, count);
        return true;
    }
    std::size_t done = 0;
    while (done < count) {
        // pread leaves the descriptor's offset alone, so block reading is not disturbed; a zero
        // read, meaning the file is shorter than expected, fails the call.
        const ssize_t n = ::pread(fd, out + done, count - done, static_cast<off_t>(position + done));
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n == 0 || errno != EINTR) return false;
    }
    return true;
}

void InputBlocks::start(std::uint64_t position) {
    // A loaded input is already one block at its end, so no window reads again.
    if (memory) {
        blockStart = 0;
        loaded = static_cast<std::size_t>(fileSize);
        atEnd = true;
        end = fileSize;
        return;
    }
    blockStart = 0;
    loaded = 0;
    atEnd = false;
    end = 0;
    // A block device was left at its end by open(), so seekable inputs are rewound before moving
    // forward.
    if (!stream && ::lseek(fd, 0, SEEK_SET) < 0) markFailure(0, errno);
    moveTo(position);
    fill();
}

const std::uint8_t* InputBlocks::slowWindow(std::uint64_t position) {
    // Once the end is reached the block stays put, so position must still lie at or after
    // blockStart.
    if (!atEnd) {
        moveTo(position);
        fill();
    }
    const std::uint64_t offset = position - blockStart;
    // After a failed read, no window that reaches past the bytes read.
    if (failure != 0) return nullptr;
    // With the end reached, the zero padding after the loaded bytes covers
    // a window that starts inside them; one further out holds only zeros.
    if (offset > loaded) return zeroWindow;
    return buffer.get() + offset;
}

}  // namespace morvanto::cli
