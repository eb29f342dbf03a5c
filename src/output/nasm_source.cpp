#include "output/nasm_source.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "formatters/text_formatter.h"
#include "output/hex_text.h"

namespace morvanto::output {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";
constexpr std::size_t sourceCommentColumn = 44;
constexpr std::size_t lineRoom = 2048;  // more than any one line
constexpr std::size_t indent = 4;
constexpr std::size_t maxText = 256;  // an instruction's NASM text, at most
constexpr char padding[48] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                               ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                               ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
constexpr char cpuComment[] = "    ; the lowest level that covers every instruction\n";

// The line breaks in text[0, n): most texts have none, which memchr finds
// faster than a count.
// "0x", two digits (left 0 here) and ", " as one eight-byte word.
constexpr std::uint64_t dataByteHead = std::uint64_t{'0'} | (std::uint64_t{'x'} << 8) | (std::uint64_t{','} << 32) |
                                       (std::uint64_t{' '} << 40);

// Whether text[0, n) may hold a line break: a byte below 0x0e, looked for
// eight at a time.
bool mayHoldLineBreak(const char* text, std::size_t n) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        std::uint64_t w;
        std::memcpy(&w, text + k, 8);
        if (((w - ones * 0x0e) & ~w & (ones * 0x80)) != 0) return true;
    }
    for (; k < n; ++k)
        if (static_cast<unsigned char>(text[k]) < 0x0e) return true;
    return false;
}

std::uint64_t lineBreaks(const char* text, std::size_t n) {
    if (n == 0 || std::memchr(text, '\n', n) == nullptr) return 0;
    return static_cast<std::uint64_t>(std::count(text, text + n, '\n'));
}

}  // namespace

NasmSource::NasmSource() = default;

NasmSource::~NasmSource() { out.discard(); }

bool NasmSource::open(const std::string& path, const FileIdentity& input, const NasmSourceSettings& s) {
    // The listing writer's checks: never over the input, created or truncated.
    if (!out.open(path, input)) return false;
    settings = s;
    // Offsets below this fill the column's digits exactly.
    offsetLimit = s.offsetDigits >= 1 && s.offsetDigits <= 8 ? std::uint64_t{1} << (4 * s.offsetDigits) : 0;
    pairedLimit = s.offsetDigits >= 3 && s.offsetDigits <= 6 ? offsetLimit : 0;
    offsetHigh = ~std::uint64_t{0};
    pairShift = 8 * s.offsetDigits;
    offsetWidth = 2 + static_cast<std::size_t>(s.offsetDigits);
    cpuLevel = s.cpu == CpuMode::V30MZ ? nasm::CpuLevel::I186 : nasm::CpuLevel::I8086;
    // The V30MZ's source is at 186 from the start: nothing above it is written.
    topLevel = s.cpu == CpuMode::V30MZ ? nasm::CpuLevel::I186 : nasm::CpuLevel::Nehalem;
    // The cpu line is written over at the end: in a file of our own where
    // it stands; anything else is held until the level is settled.
    levelSettled = out.rewritable() || cpuLevel == topLevel;
    if (!levelSettled) out.holdUntilClose();
    formatter = nasm::Formatter(s.cpu);
    lineNumber = 1;

    ensure(lineRoom);
    put("; ");
    put(s.title.c_str());
    endLine();
    put("; rebuild with: nasm -f bin -o ROM SOURCE");
    endLine();
    if (!s.afterRebuild.empty()) {
        put("; ");
        put(s.afterRebuild.c_str(), std::min<std::size_t>(s.afterRebuild.size(), lineRoom / 2));
        endLine();
    }
    put("bits 16");
    endLine();
    cpuLineAt = out.size();
    put("cpu ");
    put(s.cpu == CpuMode::V30MZ ? "186 " : "8086");
    put(cpuComment, sizeof cpuComment - 1);
    ++lineNumber;
    if (s.sections) {
        out.commit(at);
        return true;
    }
    put("org ");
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
    endLine();
    return true;
}

void NasmSource::ensure(std::size_t room) { at = out.reserve(room); }

void NasmSource::put(const char* s, std::size_t n) {
    std::memcpy(at, s, n);
    at += n;
}

void NasmSource::put(const char* s) { put(s, std::strlen(s)); }

void NasmSource::padTo(std::size_t column) {
    const std::size_t width = static_cast<std::size_t>(at - lineStart);
    if (width + 1 < column) {
        // Up to 48 blanks as one fixed-size copy, of which the line keeps
        // what it needs (every line has room for it).
        if (column - width <= sizeof padding) std::memcpy(at, padding, sizeof padding);
        else std::memset(at, ' ', column - width);
        at += column - width;
    } else {
        *at++ = ' ';
    }
}

void NasmSource::endLine() {
    // NASM joins the next line to one that ends in a backslash, comments
    // included (an ASCII column or a label's comment can end in one).
    if (at > lineStart && at[-1] == '\\') at[-1] = '.';
    *at++ = '\n';
    ++lineNumber;
    out.commit(at);
}

// The text in front of the last two digits: "; " and the digits above them.
std::uint64_t NasmSource::pairedHead(std::uint64_t high) const {
    return (std::uint64_t{' '} << 8) | ';' |
           (hexTextDigits(static_cast<std::uint32_t>(high), settings.offsetDigits - 2) << 16);
}

char* NasmSource::otherOffsetComment(char* o, std::uint64_t offset) {
    if (offset <= 0xFFFFFFFFu && settings.offsetDigits <= 8) {
        int n = (std::bit_width(offset) + 3) / 4;
        if (n < settings.offsetDigits) n = settings.offsetDigits;
        if (n < 1) n = 1;
        const std::uint64_t text = hexTextDigits(static_cast<std::uint32_t>(offset), n);
        o[0] = ';';
        o[1] = ' ';
        std::memcpy(o + 2, &text, 8);
        return o + 2 + n;
    }
    char digits[20];
    int n = 0;
    do {
        digits[n++] = hexDigits[offset & 15];
        offset >>= 4;
    } while (offset != 0);
    while (n < settings.offsetDigits) digits[n++] = '0';
    *o++ = ';';
    *o++ = ' ';
    while (n > 0) *o++ = digits[--n];
    return o;
}

// An instruction written as data: its bytes, and its Intel text as the
// comment (out of line: the common line stays a small function).
void NasmSource::dataInstruction(std::uint64_t offset, const Instruction& insn,
                                                   const std::uint8_t* bytes, std::size_t count,
                                                   nasm::Fallback fallback) {
    ++dataInstructions;
    // The comment: the instruction's Intel text as a formatter of 256
    // characters writes it (the unchecked writer, cut to 255).
    char text[formatRoom];
    std::size_t length;
    if (fallback == nasm::Fallback::Truncated) {
        static const char cut[] = "instruction cut off by the end of the range";
        std::memcpy(text, cut, sizeof cut);
        length = sizeof cut - 1;
    } else {
        length = std::min<std::size_t>(formatInstructionWide(insn, Syntax::Intel, nullptr, text), 255);
    }
    dataLine(offset, bytes, insn.status == DecodeStatus::Truncated || count < insn.length ? count : insn.length,
             text, length, true);
}

void NasmSource::instruction(std::uint64_t offset, std::uint64_t address, const Instruction& insn,
                             const std::uint8_t* bytes, std::size_t count, const char* note, std::size_t noteLength) {
    LineRoom room{out.reserve(lineRoom), out.roomEnd()};
    const bool cut = cutOff(insn, count);
    writeInstruction(room, offset, address, insn, bytes, count, cut, note, noteLength, settings.offsetComments,
                     settings.recordLines, !levelPass);
    out.commit(room.at);
}

// instruction(), in line in its callers here.
[[gnu::always_inline]] inline void NasmSource::writeInstruction(LineRoom& room, std::uint64_t offset, std::uint64_t address,
                                                                const Instruction& insn, const std::uint8_t* bytes,
                                                                std::size_t count, const bool cut, const char* note,
                                                                std::size_t noteLength, const bool comments,
                                                                const bool record, const bool counting) {
    if (!counting) {
        if (cut) return;
        char text[maxText];
        const nasm::Result result = formatter.format(insn, bytes, address, text, sizeof text);
        if (result.fallback == nasm::Fallback::None) passLevel = std::max(passLevel, result.level);
        return;
    }
    // The text is written where it stands in the line, after the indent.
    char* o = room.at;
    char* const lineText = o + indent;
    nasm::Result result;
    if (cut) {
        result.fallback = nasm::Fallback::Truncated;
    } else {
        result = formatter.format(insn, bytes, address, lineText, maxText);
    }
    ++instructions;
    ++fallbacks[static_cast<std::size_t>(result.fallback)];
    if (result.fallback != nasm::Fallback::None) {
        // Written by the source's own line writer, which takes the room again.
        out.commit(o);
        dataInstruction(offset, insn, bytes, count, result.fallback);
        room.at = out.reserve(lineRoom);
        room.end = out.roomEnd();
        return;
    }
    if (result.level > cpuLevel) {
        cpuLevel = result.level;
        if (cpuLevel == topLevel && !levelSettled) settleLevel(cpuLevel);
    }
    if (result.macro != 0 && !macroDefined[static_cast<std::size_t>(result.macro)]) {
        // Defined where first used: in front of the line, which moves along.
        macroDefined[static_cast<std::size_t>(result.macro)] = true;
        const char* definition = nasm::wideMacroDefinition(result.macro);
        const std::size_t length = std::strlen(definition);
        std::memmove(lineText + length, lineText, result.length);
        std::memcpy(o, definition, length);
        o += length;
        lineNumber += static_cast<std::uint64_t>(std::count(definition, definition + length, '\n'));
    }
    if (record) lines.emplace_back(offset, lineNumber);
    char* const start = o;
    std::memset(o, ' ', indent);
    o += indent + result.length;
    if (comments || noteLength > 0) {
        // padTo(sourceCommentColumn), the line's width known: up to the
        // column with one copy of blanks (the column is inside them).
        static_assert(sourceCommentColumn <= sizeof padding);
        if (indent + result.length + 1 < sourceCommentColumn) {
            std::memcpy(o, padding, sizeof padding);
            o = start + sourceCommentColumn;
        } else {
            *o++ = ' ';
        }
        if (comments) {
            o = offsetComment(o, offset);
        } else {
            *o++ = ';';
        }
        if (noteLength > 0) {
            *o++ = ' ';
            const std::size_t n = std::min<std::size_t>(noteLength, 256);
            std::memcpy(o, note, n);
            o += n;
        }
    }
    // endLine(): NASM joins the next line to one that ends in a backslash.
    if (o[-1] == '\\') o[-1] = '.';
    *o++ = '\n';
    ++lineNumber;
    room.at = o;
    at = o;
    lineStart = start;
}

// The lines of a run in one function: the decoder, the formatter's straight
// path and the line flattened into the run's loop.
[[gnu::flatten]] std::size_t NasmSource::decodeRun(const Decoder& decoder, std::uint64_t codeBase, std::uint32_t eip,
                                                   std::uint64_t offset, const std::uint8_t* data,
                                                   std::size_t available, std::uint64_t left, std::size_t window) {
    // Held in registers over the run (the lines' stores could reach the fields).
    const bool comments = settings.offsetComments;
    const bool record = settings.recordLines;
    const bool counting = !levelPass;
    const std::uint64_t org = settings.org;
    return writeLineRun(
        out, lineRoom, data, available, window,
        [&](LineRoom& room, const std::uint8_t* bytes) __attribute__((always_inline)) -> std::size_t {
            const std::size_t done = static_cast<std::size_t>(bytes - data);
            const std::uint64_t rest = left - done;
            const std::size_t size = rest < window ? static_cast<std::size_t>(rest) : window;
            Instruction insn;
            decoder.decode(codeBase, eip + static_cast<std::uint32_t>(done), bytes, size, insn);
            // Cut off by the end of the range (or no length): the rest of the range, as data.
            const bool cut = cutOff(insn, size);
            const std::size_t length = cut ? size : insn.length;
            writeInstruction(room, offset + done, org + offset + done, insn, bytes, length, cut, "", 0, comments,
                             record, counting);
            return length;
        },
        [&](const std::uint8_t* next) __attribute__((always_inline)) {
            return static_cast<std::uint64_t>(next - data) < left;
        });
}

void NasmSource::data(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count, const char* comment) {
    if (levelPass) return;
    while (count > 0) {
        const std::size_t n = std::min<std::size_t>(count, 16);
        dataLine(offset, bytes, n, comment, comment ? std::strlen(comment) : 0);
        comment = nullptr;
        offset += n;
        bytes += n;
        count -= n;
    }
}

void NasmSource::dataLine(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count, const char* comment,
                          std::size_t commentLength, bool oneLine) {
    // An instruction of many prefixes is long: its bytes go in lines of 16.
    while (count > 0) {
        const std::size_t n = std::min<std::size_t>(count, 16);
        ensure(lineRoom);
        if (settings.recordLines) lines.emplace_back(offset, lineNumber);
        lineStart = at;
        std::memcpy(at, "    db  ", 8);
        at += 7;
        // "0x", the digits, ", ": one eight-byte store a byte (the last
        // without its ", ").
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t text = dataByteHead | (std::uint64_t{hexPairs[bytes[k]]} << 16);
            std::memcpy(at, &text, 8);
            at += 6;
        }
        at -= 2;
        if (settings.offsetComments || commentLength > 0) {
            // padTo(sourceCommentColumn), with one copy of blanks.
            static_assert(sourceCommentColumn <= sizeof padding);
            if (static_cast<std::size_t>(at - lineStart) + 1 < sourceCommentColumn) {
                std::memcpy(at, padding, sizeof padding);
                at = lineStart + sourceCommentColumn;
            } else {
                *at++ = ' ';
            }
            if (settings.offsetComments) at = offsetComment(at, offset);
            else put(";", 1);
            if (commentLength > 0) {
                *at++ = ' ';
                // Comments are one line: line breaks would end them.
                const std::size_t m = std::min<std::size_t>(commentLength, 512);
                std::memcpy(at, comment, m);
                if (!oneLine && mayHoldLineBreak(at, m))
                    std::replace_if(at, at + m, [](char c) { return c == '\n' || c == '\r'; }, ' ');
                at += m;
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
    if (levelPass) return;
    ensure(lineRoom);
    const std::size_t n = std::min<std::size_t>(std::strlen(name), 256);
    put(name, n);
    put(":", 1);
    endLine();
}

void NasmSource::line(std::uint64_t offset, const char* text, std::size_t length, const char* comment,
                      std::size_t commentLength) {
    if (levelPass) return;
    ensure(lineRoom);
    // Lines in front of the text's last one (a label, a blank line) move it down.
    length = std::min<std::size_t>(length, lineRoom / 2);
    commentLength = std::min<std::size_t>(commentLength, lineRoom / 4);
    const std::uint64_t breaks = lineBreaks(text, length);
    if (settings.recordLines) lines.emplace_back(offset, lineNumber + breaks);
    lineNumber += breaks + lineBreaks(comment, commentLength);
    lineStart = at;
    std::memset(at, ' ', indent);
    at += indent;
    put(text, std::min<std::size_t>(length, lineRoom / 2));
    if (settings.offsetComments || commentLength > 0) {
        padTo(sourceCommentColumn);
        if (settings.offsetComments) at = offsetComment(at, offset);
        else put(";", 1);
        if (commentLength > 0) {
            *at++ = ' ';
            put(comment, std::min<std::size_t>(commentLength, lineRoom / 4));
        }
    }
    endLine();
}

void NasmSource::rawLine(const char* text, std::size_t length) {
    if (levelPass) return;
    ensure(lineRoom);
    length = std::min<std::size_t>(length, lineRoom / 2);
    lineNumber += lineBreaks(text, length);
    put(text, std::min<std::size_t>(length, lineRoom / 2));
    endLine();
}

std::uint64_t NasmSource::lineOf(std::uint64_t offset) const {
    auto it = std::upper_bound(lines.begin(), lines.end(), std::make_pair(offset, ~std::uint64_t{0}));
    if (it == lines.begin()) return 0;
    return std::prev(it)->second;
}

nasm::CpuLevel NasmSource::levelOf(std::uint64_t offset, const Instruction& insn, const std::uint8_t* bytes,
                                   std::size_t count) const {
    if (cutOff(insn, count)) return nasm::CpuLevel::I8086;
    char text[256];
    const nasm::Result result = formatter.format(insn, bytes, settings.org + offset, text, sizeof text);
    return result.fallback == nasm::Fallback::None ? result.level : nasm::CpuLevel::I8086;
}

// The cpu line's field: the level's name in four characters.
bool NasmSource::writeCpuField() {
    const char* name = nasm::cpuLevelName(cpuLevel);
    char field[4] = {' ', ' ', ' ', ' '};
    std::memcpy(field, name, std::min<std::size_t>(std::strlen(name), 4));
    return out.overwrite(cpuLineAt + 4, field, 4);
}

void NasmSource::settleLevel(nasm::CpuLevel level) {
    if (levelSettled || !out.isOpen()) return;
    if (level > cpuLevel) cpuLevel = level;
    // Held whole so far: the line is still in the buffer.
    writeCpuField();
    levelSettled = true;
    out.stopHolding();
}

void NasmSource::beginLevelPass() {
    if (levelSettled) return;
    levelPass = true;
    passLevel = cpuLevel;
}

void NasmSource::endLevelPass() {
    if (!levelPass) return;
    levelPass = false;
    settleLevel(passLevel);
}

bool NasmSource::close() {
    if (!out.isOpen()) return !out.failed();
    if ((out.rewritable() || !levelSettled) && !writeCpuField()) {
        out.discard();
        return false;
    }
    return out.close();
}

void NasmSource::discard() { out.discard(); }

}  // namespace morvanto::output
