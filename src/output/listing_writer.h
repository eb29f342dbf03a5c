// The listing file: one line per instruction, collected in a large buffer
// and written out in big pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "output/output_file.h"

namespace morvanto::output {

// What the offset column of the listing counts.
enum class OffsetColumn : std::uint8_t {
    Range,  // from the start of the range (the default)
    File,   // file offset
    Cpu,    // SEG:OFF: segment from the code base, offset from the instruction pointer
};

// How the lines of one listing look.
struct LineFormat {
    bool lineNumbers = true;  // the offset column
    bool hexBytes = true;     // the byte column
    int offsetDigits = 4;     // minimum width of the offset column
    OffsetColumn column = OffsetColumn::Range;
    std::uint16_t segment = 0;  // OffsetColumn::Cpu: written before the offset, "f000:"
};

// Comments (annotations) start at this column after the offset column (or
// two blanks after a longer line): room for the text and 7 bytes.
constexpr std::size_t commentColumn = 40 + 3 * 7 + 2;

// Appends one listing line to `out` and returns the end of what it wrote:
// the offset column (unless left out), the text, the byte column (unless
// left out, the text padded with blanks to 40 characters first) and "\n".
// `out` must have room for maxLineSize(textLength, byteCount) characters.
char* formatLine(char* out, const LineFormat& format, std::uint32_t offset,
                 const char* text, std::size_t textLength,
                 const std::uint8_t* bytes, std::size_t byteCount);

// Includes 40 characters of slack: the padding is written as a fixed run of
// 40 blanks after the text.
constexpr std::size_t maxLineSize(std::size_t textLength, std::size_t byteCount) {
    return 9 + 5 + (textLength < 40 ? 40 : textLength) + 3 * byteCount + 1 + 40;
}

// formatLine followed by a comment: the line padded to the comment column,
// "; " and the comment, before the line end.
char* formatCommentedLine(char* out, const LineFormat& format, std::uint32_t offset,
                          const char* text, std::size_t textLength,
                          const std::uint8_t* bytes, std::size_t byteCount,
                          const char* comment, std::size_t commentLength,
                          std::size_t* commentPart = nullptr);  // receives the length of blanks, "; " and comment

constexpr std::size_t maxCommentedLineSize(std::size_t textLength, std::size_t byteCount, std::size_t commentLength) {
    return maxLineSize(textLength, byteCount) + commentColumn + 4 + commentLength;
}

class ListingWriter {
public:
    static constexpr std::size_t defaultCapacity = std::size_t{1} << 20;

    explicit ListingWriter(std::size_t capacity = defaultCapacity);
    ~ListingWriter();  // a listing not closed is discarded (see OutputFile)
    ListingWriter(const ListingWriter&) = delete;
    ListingWriter& operator=(const ListingWriter&) = delete;

    // Opens the listing as an OutputFile: a named file is written into a
    // temporary file that close() renames over it; "-" is standard output,
    // written where it stands. Refuses (and leaves the file untouched) when
    // the path names the input itself, if that is a regular file or a block
    // device: devices such as /dev/null hold nothing to lose.
    bool open(const std::string& path, const FileIdentity& input);

    void writeLine(const LineFormat& format, std::uint32_t offset, const char* text,
                   std::size_t textLength, const std::uint8_t* bytes, std::size_t byteCount) {
        if (capacity - used < maxLineSize(textLength, byteCount)) makeRoom(maxLineSize(textLength, byteCount));
        used = static_cast<std::size_t>(
            formatLine(buffer.get() + used, format, offset, text, textLength, bytes, byteCount) -
            buffer.get());
    }

    // Returns the length of the comment with the blanks in front of it.
    std::size_t writeCommentedLine(const LineFormat& format, std::uint32_t offset, const char* text,
                                   std::size_t textLength, const std::uint8_t* bytes, std::size_t byteCount,
                                   const char* comment, std::size_t commentLength) {
        const std::size_t size = maxCommentedLineSize(textLength, byteCount, commentLength);
        if (capacity - used < size) makeRoom(size);
        std::size_t commentPart = 0;
        used = static_cast<std::size_t>(formatCommentedLine(buffer.get() + used, format, offset, text, textLength,
                                                            bytes, byteCount, comment, commentLength, &commentPart) -
                                        buffer.get());
        return commentPart;
    }

    // Appends text as it is (whole lines, each ending in "\n").
    void writeText(const char* text, std::size_t length) {
        if (capacity - used < length) makeRoom(length);
        std::memcpy(buffer.get() + used, text, length);
        used += length;
    }
    // Room for `size` more characters: write them from the pointer returned
    // and hand the end of what was written to commit(). The pointer stays
    // valid until the next reserve().
    char* reserve(std::size_t size) {
        if (capacity - used < size) makeRoom(size);
        return buffer.get() + used;
    }
    void commit(const char* end) { used = static_cast<std::size_t>(end - buffer.get()); }
    // The end of the room reserve() returned: a writer of many lines keeps
    // the place it writes at and this end in its own variables, and calls
    // commit() and reserve() again when a line may not fit.
    char* roomEnd() const { return buffer.get() + capacity; }

    // Whether text already written out can be written over: a regular file
    // that was named (not standard output).
    bool rewritable() const { return rewritable_; }
    // Keeps everything in memory until close(), for an output that cannot
    // be written over.
    void holdUntilClose() { holding = true; }
    // Writes out again as the buffer fills (after holdUntilClose).
    void stopHolding() { holding = false; }
    // Writes `length` characters over the text at `position` (less than
    // size()); false when that is out of the buffer and the output is not
    // rewritable, or the write fails.
    bool overwrite(std::uint64_t position, const char* text, std::size_t length);

    // Bytes of listing so far, written out or still buffered.
    std::uint64_t size() const { return flushedBytes + used; }
    // Takes back `length` bytes that start `start` bytes into the listing,
    // closing the gap, if they are all still in the buffer; false otherwise.
    bool erase(std::uint64_t start, std::size_t length);

    // Writes the buffered lines to the file; false once any write failed.
    bool flush();
    // Flushes, closes and puts the file in place; false if anything could
    // not be written (the old file then stays as it was).
    bool close();
    // Closes and throws away what was written (the old file stays).
    void discard();

    bool isOpen() const { return fd >= 0; }
    // Whether a write has failed so far.
    bool failed() const { return failure; }
    // Why open, a write or close failed: the system's text, or a sentence.
    const std::string& reason() const { return failureReason; }

private:
    // Out of line (a flush, or a larger buffer), also in paths that inline
    // everything else.
    [[gnu::noinline]] void makeRoom(std::size_t lineSize);

    void fail(int error);

    OutputFile file;
    int fd = -1;  // file's descriptor while open
    bool rewritable_ = false;
    bool holding = false;
    bool failure = false;
    std::string failureReason;
    std::size_t capacity;
    std::size_t used = 0;
    std::uint64_t flushedBytes = 0;  // handed to the file before buffer[0]
    std::unique_ptr<char[]> buffer;
};

}  // namespace morvanto::output
