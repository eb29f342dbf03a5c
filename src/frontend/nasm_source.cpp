/*
 * Builds a NASM source from a disassembly, one line at a time, in a fixed buffer; each
 * line-writing method first makes room with ensure(lineRoom). open checks and prepares the output,
 * writes a header whose cpu line holds a four-character placeholder, and resets the counters.
 * instruction, data, dataLine, label, line and rawLine then append lines, and close settles the
 * cpu level and releases the file. A regular file gets the buffer written as it fills and its cpu
 * field patched in place; standard output and other files get everything gathered in held and
 * written once in close. lineNumber follows the 1-based line being written, so that with
 * recordLines set, lines maps file offsets to source lines for lineOf.
 */
#include "frontend/nasm_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>


namespace morvanto::frontend {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";
constexpr std::size_t commentColumn = 44;
constexpr std::size_t lineRoom = 2048;  // more than any one line
constexpr std::size_t indent = 4;
constexpr char cpuComment[] = "    ; the lowest level that covers every instruction\n";

// Loops over partial writes and retries on EINTR; a write of 0 bytes or any other error gives
// false.
bool writeAll(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n == 0 || errno != EINTR) return false;
    }
    return true;
}

}  // namespace

NasmSource::NasmSource() : buffer(new char[capacity]) {}

// Closes an output still open; close's result is lost here.
NasmSource::~NasmSource() {
    if (fd >= 0) close();
}

bool NasmSource::open(const std::string& path, const FileIdentity& input, const NasmSourceSettings& s) {
    // Opened without truncation first: truncating the input under another
    // name would destroy the ROM.
    const bool standardOutput = path == "-";
    int descriptor;
    if (standardOutput) {
        // A duplicate with close-on-exec, so closing fd later leaves standard output itself open.
        descriptor = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    } else {
        do {
            descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        } while (descriptor < 0 && errno == EINTR);
    }
    if (descriptor < 0) {
        failureReason = std::strerror(errno);
        return false;
    }
    struct stat info {};
    // Only a regular file or block device with the input's device and inode is refused. A pipe or
    // terminal on standard output is never the input, and only a regular file that is not standard
    // output is emptied.
    if (::fstat(descriptor, &info) != 0) {
        failureReason = std::strerror(errno);
    } else if ((S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) && info.st_dev == input.device &&
               info.st_ino == input.inode) {
        failureReason = "the output is the input file";
    } else if (!standardOutput && S_ISREG(info.st_mode) && ::ftruncate(descriptor, 0) != 0) {
        failureReason = std::strerror(errno);
    }
    if (!failureReason.empty()) {
        ::close(descriptor);
        return false;
    }
    fd = descriptor;
    // The cpu line is rewritten in place in a file of our own; anything else
    // gets the whole source at the end.
    regularFile = S_ISREG(info.st_mode) && !standardOutput;
    settings = s;
    formatter = nasm::Formatter(s.cpu);
    used = 0;
    held.clear();
    lineNumber = 1;

    ensure(lineRoom);
    put("; ");
    put(s.title.c_str());
    endLine();
    put("; rebuild with: nasm -f bin -o ROM SOURCE");
    endLine();
    put("bits 16");
    endLine();
    // Offset of the cpu line in the whole output. In a regular file held is empty, so this is the
    // file position that close patches.
    cpuLineAt = held.size() + used;
    put("cpu ");
    // Both choices are four characters, the width of the field close overwrites.
    put(s.cpu == CpuMode::V30MZ ? "186 " : "8086");
    put(cpuComment, sizeof cpuComment - 1);
    // cpuComment ends in its own newline and does not go through endLine, so the line count is
    // advanced here.
    ++lineNumber;
    cpuLevel = s.cpu == CpuMode::V30MZ ? nasm::CpuLevel::I186 : nasm::CpuLevel::I8086;
    if (s.sections) return true;
    put("org ");
    // Digits are made lowest first and padded to at least four; for example, org 0x100 makes
    // "0010", which is printed backwards as 0x0100.
    char number[24];
    int n = 0;
    std::uint64_t v = s.org;
    do {
        number[n++] = hexDigits[v & 15];
        v >>= 4;
    } while (v != 0);
    while (n < 4) number[n++] = '0';
    put("0x");
    while (n > 0) put(&number[--n], 1);
    endLine();
    // The second endLine leaves a blank line after the header.
    endLine();
    return true;
}

// Flushes rather than grows: a line must fit in the empty buffer, which each writer assumes by
// asking for lineRoom before it writes.
void NasmSource::ensure(std::size_t room) {
    if (capacity - used >= room) return;
    flush();
}

// failed is sticky: once a write fails, later flushes drop their bytes and report false.
bool NasmSource::flush() {
    if (used == 0) return !failed;
    if (regularFile) {
        if (!failed && !writeAll(fd, buffer.get(), used)) failed = true;
    } else {
        held.append(buffer.get(), used);
    }
    used = 0;
    return !failed;
}

// No bounds check: this relies on the room that the caller's ensure reserved.
void NasmSource::put(const char* s, std::size_t n) {
    std::memcpy(buffer.get() + used, s, n);
    used += n;
}

void NasmSource::put(const char* s) { put(s, std::strlen(s)); }

// at is the column within the current line. At column 30 with a target of 44, 14 blanks are added;
// at 43 or beyond, a single blank keeps the comment apart.
void NasmSource::padTo(std::size_t column) {
    const std::size_t at = static_cast<std::size_t>(buffer.get() + used - lineStart);
    if (at + 1 < column) {
        std::memset(buffer.get() + used, ' ', column - at);
        used += column - at;
    } else {
        buffer[used++] = ' ';
    }
}

void NasmSource::endLine() {
    // NASM joins the next line to one that ends in a backslash, comments
    // included (an ASCII column or a label's comment can end in one).
    if (used > 0 && buffer[used - 1] == '\\') buffer[used - 1] = '.';
    buffer[used++] = '\n';
    ++lineNumber;
}

// For example, offset 0x1a3 with offsetDigits 4 gives "; 01a3"; wider offsets keep all their
// digits.
void NasmSource::offsetComment(std::uint64_t offset) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = hexDigits[offset & 15];
        offset >>= 4;
    } while (offset != 0);
    while (n < settings.offsetDigits) digits[n++] = '0';
    buffer[used++] = ';';
    buffer[used++] = ' ';
    while (n > 0) buffer[used++] = digits[--n];
}

void NasmSource::instruction(std::uint64_t offset, std::uint64_t address, const Instruction& insn,
                             const std::uint8_t* bytes, std::size_t count) {
    char text[256];
    nasm::Result result;
    // A range that ends inside the instruction, or a decode of length 0, is listed as bytes
    // instead of formatted.
    if (insn.status == DecodeStatus::Truncated || count < insn.length || insn.length == 0) {
        result.fallback = nasm::Fallback::Truncated;
    } else {
        result = formatter.format(insn, bytes, address, text, sizeof text);
    }
    ++instructions;
    ++fallbacks[static_cast<std::size_t>(result.fallback)];
    if (result.fallback != nasm::Fallback::None) {
        ++dataInstructions;
        std::size_t length;
        if (result.fallback == nasm::Fallback::Truncated) {
            static const char cut[] = "instruction cut off by the end of the range";
            std::memcpy(text, cut, sizeof cut);
            length = sizeof cut - 1;
        } else {
            // A fallback line shows the undecodable instruction's Intel-syntax text as its
            // comment.
            length = intel.format(insn, text, sizeof text);
        }
        // Only the bytes actually present are emitted when the range cut the instruction short.
        dataLine(offset, bytes, insn.status == DecodeStatus::Truncated || count < insn.length ? count : insn.length,
                 text, length);
        return;
    }
    if (result.level > cpuLevel) cpuLevel = result.level;
    ensure(lineRoom);
    if (result.macro != 0 && !macroDefined[static_cast<std::size_t>(result.macro)]) {
        // Defined where first used.
        macroDefined[static_cast<std::size_t>(result.macro)] = true;
        const char* definition = nasm::wideMacroDefinition(result.macro);
        put(definition);
        // The macro's own lines are counted so that later line numbers stay correct.
        lineNumber += static_cast<std::uint64_t>(std::count(definition, definition + std::strlen(definition), '\n'));
    }
    // Entries are pushed in the order lines are written; lineOf depends on their offsets being
    // ascending.
    if (settings.recordLines) lines.emplace_back(offset, lineNumber);
    lineStart = buffer.get() + used;
    std::memset(buffer.get() + used, ' ', indent);
    used += indent;
    put(text, result.length);
    if (settings.offsetComments) {
        padTo(commentColumn);
        offsetComment(offset);
    }
    endLine();
}

void NasmSource::data(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count, const char* comment) {
    while (count > 0) {
        // The comment goes on the first 16-byte line only.
        const std::size_t n = std::min<std::size_t>(count, 16);
        dataLine(offset, bytes, n, comment, comment ? std::strlen(comment) : 0);
        comment = nullptr;
        offset += n;
        bytes += n;
        count -= n;
    }
}

void NasmSource::dataLine(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count, const char* comment,
                          std::size_t commentLength) {
    // An instruction of many prefixes is long: its bytes go in lines of 16.
    while (count > 0) {
        const std::size_t n = std::min<std::size_t>(count, 16);
        ensure(lineRoom);
        if (settings.recordLines) lines.emplace_back(offset, lineNumber);
        lineStart = buffer.get() + used;
        put("    db ");
        for (std::size_t k = 0; k < n; ++k) {
            char* o = buffer.get() + used;
            o[0] = '0';
            o[1] = 'x';
            o[2] = hexDigits[bytes[k] >> 4];
            o[3] = hexDigits[bytes[k] & 15];
            o[4] = ',';
            o[5] = ' ';
            // Each byte writes "0xNN, ", but the last advances only 4, so the line ends without a
            // trailing comma.
            used += k + 1 < n ? 6 : 4;
        }
        if (settings.offsetComments || commentLength > 0) {
            padTo(commentColumn);
            if (settings.offsetComments) offsetComment(offset);
            else put(";", 1);
            if (commentLength > 0) {
                buffer[used++] = ' ';
                // Comments are one line: line breaks would end them.
                const std::size_t m = std::min<std::size_t>(commentLength, 512);
                for (std::size_t k = 0; k < m; ++k) {
                    const char c = comment[k];
                    buffer[used++] = (c == '\n' || c == '\r') ? ' ' : c;
                }
            }
        }
        endLine();
        comment = nullptr;
        commentLength = 0;
        offset += n;
        bytes += n;
        count -= n;
    }
}

void NasmSource::label(const char* name) {
    ensure(lineRoom);
    // The name is cut at 256 characters. Label lines record no offset and set no lineStart,
    // because nothing is padded on them.
    const std::size_t n = std::min<std::size_t>(std::strlen(name), 256);
    put(name, n);
    put(":", 1);
    endLine();
}

void NasmSource::line(std::uint64_t offset, const char* text, std::size_t length, const char* comment,
                      std::size_t commentLength) {
    ensure(lineRoom);
    if (settings.recordLines) lines.emplace_back(offset, lineNumber);
    lineStart = buffer.get() + used;
    std::memset(buffer.get() + used, ' ', indent);
    used += indent;
    // Text and comment are clipped to 1024 and 512 characters, which with the indent and offset
    // comment stay within lineRoom.
    put(text, std::min<std::size_t>(length, lineRoom / 2));
    if (settings.offsetComments || commentLength > 0) {
        padTo(commentColumn);
        if (settings.offsetComments) offsetComment(offset);
        else put(";", 1);
        if (commentLength > 0) {
            buffer[used++] = ' ';
            put(comment, std::min<std::size_t>(commentLength, lineRoom / 4));
        }
    }
    endLine();
}

void NasmSource::rawLine(const char* text, std::size_t length) {
    ensure(lineRoom);
    put(text, std::min<std::size_t>(length, lineRoom / 2));
    endLine();
}

// The pair (offset, all ones) sorts after every entry at that offset. With entries
// (0,5),(3,6),(7,7), lineOf(5) finds (7,7), steps back and returns 6; an offset before the first
// entry gives 0.
std::uint64_t NasmSource::lineOf(std::uint64_t offset) const {
    auto it = std::upper_bound(lines.begin(), lines.end(), std::make_pair(offset, ~std::uint64_t{0}));
    if (it == lines.begin()) return 0;
    return std::prev(it)->second;
}

bool NasmSource::close() {
    if (fd < 0) return !failed;
    flush();
    const char* name = nasm::cpuLevelName(cpuLevel);
    // The level name is padded with blanks to the four-character field; the write at cpuLineAt + 4
    // skips "cpu ".
    char field[4] = {' ', ' ', ' ', ' '};
    std::memcpy(field, name, std::min<std::size_t>(std::strlen(name), 4));
    if (regularFile) {
        if (!failed && ::pwrite(fd, field, 4, static_cast<off_t>(cpuLineAt + 4)) != 4) failed = true;
    } else {
        held.replace(cpuLineAt + 4, 4, field, 4);
        if (!writeAll(fd, held.data(), held.size())) failed = true;
        held.clear();
    }
    // EINTR from close is not counted as a failure.
    if (::close(fd) != 0 && errno != EINTR) failed = true;
    fd = -1;
    return !failed;
}

}  // namespace morvanto::frontend
