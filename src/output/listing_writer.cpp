/*
 * Implements the listing's line layout and the ListingWriter's buffered output. Lines are
 * formatted straight into one buffer, and makeRoom writes the buffer to the descriptor when a line
 * would not fit, or grows it instead while holding. The listing's position is flushedBytes plus
 * used, which lets overwrite and erase reach text already written. open must come first; close
 * flushes, then commits the OutputFile or discards it after any failure.
 */
#include "output/listing_writer.h"
#include "output/hex_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

namespace morvanto::output {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

constexpr std::size_t textColumnWidth = 40;
// formatLine copies all 40 blanks at once and keeps only what the column needs, so it relies on
// the 40 characters of slack in maxLineSize.
constexpr char blanks[textColumnWidth] = {
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

}  // namespace

char* formatLine(char* out, const LineFormat& format, std::uint32_t offset,
                 const char* text, std::size_t textLength,
                 const std::uint8_t* bytes, std::size_t byteCount) {
    if (format.lineNumbers) {
        if (format.column == OffsetColumn::Cpu) {
            // The segment is written as four hex digits, high byte first, read two characters at a
            // time from hexPairs.
            std::memcpy(out, &hexPairs[std::size_t{static_cast<std::uint8_t>(format.segment >> 8)}], 2);
            std::memcpy(out + 2, &hexPairs[std::size_t{static_cast<std::uint8_t>(format.segment)}], 2);
            out[4] = ':';
            out += 5;
        }
        // Two digits at a time from the right; an odd count starts with one.
        int digits = (std::bit_width(offset) + 3) / 4;
        // The digit count is the offset's hex digits, raised to offsetDigits and to at least 1,
        // because offset 0 has bit_width 0. For example, 0x1234a has bit_width 17, which gives 5
        // digits.
        if (digits < format.offsetDigits) digits = format.offsetDigits;
        if (digits < 1) digits = 1;
        int k = digits;
        // Pairs are filled from the right. For 0x1234a, k=5 writes "4a" at out+3, k=3 writes "23"
        // at out+1, and the leftover k=1 writes '1' at out[0].
        for (; k >= 2; k -= 2) {
            std::memcpy(out + k - 2, &hexPairs[std::size_t{offset & 0xFF}], 2);
            offset >>= 8;
        }
        if (k == 1) out[0] = hexDigits[offset & 15];
        out += digits;
        *out++ = ' ';
    }
    std::memcpy(out, text, textLength);
    out += textLength;
    if (format.hexBytes) {
        // Text of 40 or more characters gets no padding, so the byte column follows it directly.
        if (textLength < textColumnWidth) {
            // A fixed-size run of blanks (the line has room for it), of
            // which the bytes column keeps the first 40 - textLength.
            std::memcpy(out, blanks, sizeof blanks);
            out += textColumnWidth - textLength;
        }
        for (std::size_t k = 0; k < byteCount; ++k) {
            out[0] = ' ';
            std::memcpy(out + 1, &hexPairs[std::size_t{bytes[k]}], 2);
            out += 3;
        }
    }
    *out++ = '\n';
    return out;
}

char* formatCommentedLine(char* out, const LineFormat& format, std::uint32_t offset,
                          const char* text, std::size_t textLength,
                          const std::uint8_t* bytes, std::size_t byteCount,
                          const char* comment, std::size_t commentLength, std::size_t* commentPart) {
    char* const lineStart = out;
    // The -1 steps back over formatLine's '\n' so the comment goes before the line end.
    out = formatLine(out, format, offset, text, textLength, bytes, byteCount) - 1;  // before the line end
    // The comment column counts from the end of the offset column.
    std::size_t prefix = 0;
    if (format.lineNumbers) {
        // This repeats formatLine's width rule and must stay in step with it: the digits, one
        // blank, and five more for "ssss:".
        int digits = (std::bit_width(offset) + 3) / 4;
        if (digits < format.offsetDigits) digits = format.offsetDigits;
        if (digits < 1) digits = 1;
        prefix = static_cast<std::size_t>(digits) + 1 + (format.column == OffsetColumn::Cpu ? 5 : 0);
    }
    const std::size_t column = prefix + (format.hexBytes ? commentColumn : 42);
    std::size_t used = static_cast<std::size_t>(out - lineStart);
    // At least two blanks always separate the comment. With no offset column and the byte column
    // on, the target column is 63: a 50-character line gets 13 blanks, while a 62-character line
    // gets only 2.
    std::size_t pad = used + 2 <= column ? column - used : 2;
    std::memset(out, ' ', pad);
    out += pad;
    *out++ = ';';
    *out++ = ' ';
    std::memcpy(out, comment, commentLength);
    out += commentLength;
    // The length counted here excludes the '\n'.
    if (commentPart != nullptr) *commentPart = pad + 2 + commentLength;
    *out++ = '\n';
    return out;
}

ListingWriter::ListingWriter(std::size_t capacity_)
    : capacity(capacity_), buffer(new char[capacity_]) {}

ListingWriter::~ListingWriter() { discard(); }

bool ListingWriter::open(const std::string& path, const FileIdentity& input) {
    failure = false;
    failureReason.clear();
    struct stat info {};
    // A path that does not exist yet fails stat and passes this check. "-" is never compared.
    if (path != "-" && ::stat(path.c_str(), &info) == 0 && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) &&
        info.st_dev == input.device && info.st_ino == input.inode) {
        failure = true;
        failureReason = "the output is the input file";
        return false;
    }
    if (!file.open(path)) {
        failure = true;
        failureReason = file.reason();
        return false;
    }
    fd = file.descriptor();
    rewritable_ = file.seekable();
    used = 0;
    flushedBytes = 0;
    return true;
}

void ListingWriter::fail(int error) {
    // The first failure's reason is kept; later errors do not replace it.
    if (failure) return;  // the first failure is the reason
    failure = true;
    failureReason = std::strerror(error);
}

bool ListingWriter::erase(std::uint64_t start, std::size_t length) {
    // Only buffered bytes can be taken back. With flushedBytes 1000 and used 200, erase(1100, 50)
    // closes the gap, but erase(990, 20) returns false.
    if (start < flushedBytes || start + length > flushedBytes + used) return false;
    const std::size_t at = static_cast<std::size_t>(start - flushedBytes);
    std::memmove(buffer.get() + at, buffer.get() + at + length, used - at - length);
    used -= length;
    return true;
}

bool ListingWriter::flush() {
    // flushedBytes advances before writing, so size() still counts bytes whose write failed.
    flushedBytes += used;
    std::size_t done = 0;
    // Partial writes continue from where they stopped, EINTR retries, and a zero-byte write counts
    // as EIO.
    while (!failure && done < used) {
        const ssize_t n = ::write(fd, buffer.get() + done, used - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            fail(EIO);
        } else if (errno != EINTR) {
            fail(errno);
        }
    }
    used = 0;
    return !failure;
}

bool ListingWriter::close() {
    if (fd < 0) return !failure;
    flush();
    fd = -1;
    // After any failure the OutputFile is discarded, so the old file stays as it was.
    if (failure) {
        file.discard();
        return false;
    }
    if (!file.commit()) {
        failure = true;
        failureReason = file.reason();
    }
    return !failure;
}

void ListingWriter::discard() {
    fd = -1;
    used = 0;
    file.discard();
}

bool ListingWriter::overwrite(std::uint64_t position, const char* text, std::size_t length) {
    // A write over the boundary is split. With flushedBytes 100, position 98 and length 4, two
    // bytes go to the file with pwrite and two into buffer[0..1].
    if (position + length > flushedBytes + used) return false;
    // The part already written out, then the part still buffered.
    if (position < flushedBytes) {
        const std::size_t out = static_cast<std::size_t>(std::min<std::uint64_t>(length, flushedBytes - position));
        // The flushed part needs a rewritable file and no earlier failure.
        if (!rewritable_ || failure) return false;
        const ssize_t n = ::pwrite(fd, text, out, static_cast<off_t>(position));
        if (n != static_cast<ssize_t>(out)) {
            fail(n < 0 ? errno : EIO);
            return false;
        }
        position += out;
        text += out;
        length -= out;
    }
    std::memcpy(buffer.get() + (position - flushedBytes), text, length);
    return true;
}

void ListingWriter::makeRoom(std::size_t lineSize) {
    // While holding, nothing is flushed: the buffer doubles, or grows to used plus lineSize if
    // doubling is too small. Earlier text therefore stays in memory for overwrite.
    if (holding) {
        // Grows, keeping what it holds.
        std::size_t grown = capacity * 2;
        if (grown - used < lineSize) grown = used + lineSize;
        std::unique_ptr<char[]> larger(new char[grown]);
        std::memcpy(larger.get(), buffer.get(), used);
        buffer = std::move(larger);
        capacity = grown;
        return;
    }
    // Here the flush has emptied the buffer (used is 0 even on failure), so replacing a buffer
    // that is too small loses nothing.
    flush();
    if (capacity < lineSize) {
        buffer.reset(new char[lineSize]);
        capacity = lineSize;
    }
}

}  // namespace morvanto::output
