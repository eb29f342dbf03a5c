// Forward reading of the ROM image in large blocks, handing out 256-byte
// windows that are views into the current block.
#pragma once

#include "output/output_file.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace morvanto::cli {

using output::FileIdentity;

class InputBlocks {
public:
    static constexpr std::size_t windowSize = 256;
    static constexpr std::size_t defaultBlockSize = std::size_t{1} << 20;

    explicit InputBlocks(std::size_t blockSize = defaultBlockSize);
    ~InputBlocks();
    InputBlocks(const InputBlocks&) = delete;
    InputBlocks& operator=(const InputBlocks&) = delete;

    // Opens the input for reading; "-" is standard input. Fails for a path
    // that cannot be opened and for a directory (error() tells why). A
    // regular file or block device is read with positioning; anything else
    // (a pipe, a character device) as a stream.
    bool open(const std::string& path);

    bool isStream() const { return stream; }
    // Size of a positionable input in bytes (0 for a stream).
    std::uint64_t size() const { return fileSize; }
    FileIdentity identity() const { return fileIdentity; }

    // For the runs that need the whole ROM: a positionable input is checked
    // against `limit`; a stream is read into memory, at most `limit` + 1
    // bytes, and is positionable from then on (size() its length). False
    // when the input is larger than `limit` (tooLarge()) or a read failed
    // (error()).
    bool loadWhole(std::uint64_t limit);
    bool tooLarge() const { return tooLarge_; }
    // Frees the buffer once the whole input is copied out (a traced run):
    // size() and identity() stay, nothing more is read.
    void dropBuffer() {
        buffer.reset();
        blockStart = 0;
        loaded = 0;
    }

    // Copies `count` bytes at `position` of a positionable input (without
    // moving the block reader); false when they cannot all be read.
    bool readAt(std::uint64_t position, std::uint8_t* out, std::size_t count) const;

    // Starts reading at `position` (a stream is read forward and dropped up
    // to it) and loads the first block.
    void start(std::uint64_t position);

    // The windowSize bytes of the input from `position` on; bytes past the
    // end of the input are zero. Positions must not go backwards. The view
    // stays valid until the next call. Null once a read has failed and the
    // window needs bytes that could not be read.
    const std::uint8_t* window(std::uint64_t position) {
        const std::uint64_t offset = position - blockStart;
        if (offset + windowSize <= loaded) return buffer.get() + offset;
        return slowWindow(position);
    }

    // The bytes of the input in memory from `position` on, for a reader
    // that takes many windows in a row: the window at position + k is
    // `window` + k while k + windowSize is at most this. Zero when `window`
    // (the one window() gave for `position`) is not a view into the loaded
    // block.
    std::size_t loadedFrom(std::uint64_t position, const std::uint8_t* window) const {
        const std::uint64_t offset = position - blockStart;
        if (position < blockStart || offset >= loaded || window != buffer.get() + offset) return 0;
        return loaded - static_cast<std::size_t>(offset);
    }

    // Whether the end of the input has been met, and where it is then. A
    // failed read is no end: the window that needs its bytes is null.
    bool endReached() const { return atEnd && failure == 0; }
    std::uint64_t endPosition() const { return end; }

    // The errno value of the failed open or read, 0 when none failed.
    int error() const { return failure; }

private:
    const std::uint8_t* slowWindow(std::uint64_t position);
    void moveTo(std::uint64_t position);  // drops everything before position
    void fill();
    void markEnd(std::uint64_t position);
    void markFailure(std::uint64_t position, int error);

    int fd = -1;
    bool stream = false;
    bool memory = false;  // a stream read whole into the buffer
    bool tooLarge_ = false;
    std::uint64_t fileSize = 0;
    FileIdentity fileIdentity;

    std::size_t blockSize;
    std::unique_ptr<std::uint8_t[]> buffer;  // blockSize + windowSize bytes
    std::uint64_t blockStart = 0;            // input position of buffer[0]
    std::size_t loaded = 0;                  // bytes of input in the buffer
    bool atEnd = false;
    std::uint64_t end = 0;
    int failure = 0;
};

}  // namespace morvanto::cli
