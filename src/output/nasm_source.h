// The NASM source file: a header (bits, cpu, org), then one line per
// instruction or run of data, so that `nasm -f bin` rebuilds the bytes.
// Instructions NASM would encode otherwise are written as `db` with the
// instruction in a comment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "formatters/nasm_formatter.h"
#include "output/hex_text.h"
#include "output/line_run.h"
#include "output/listing_writer.h"
#include "morvanto/decoder.h"

namespace morvanto::output {

struct NasmSourceSettings {
    CpuMode cpu = CpuMode::X86;
    std::uint64_t org = 0;           // NASM address of the first byte
    bool sections = false;           // no org: the source sets its addresses with sections
    bool offsetComments = true;      // "; 01a2" after each line
    int offsetDigits = 4;
    std::string title;               // the first comment line
    std::string afterRebuild;        // a comment line after the rebuild command (if not empty)
    bool recordLines = false;        // remember each line's first byte (for verification)
};

// Whether an instruction decoded from `count` bytes of the range is cut off
// by the range's end or has no length: its bytes go into the source as data.
inline bool cutOff(const Instruction& insn, std::size_t count) {
    return insn.status == DecodeStatus::Truncated || insn.length == 0 || insn.length > count;
}

class NasmSource {
public:
    NasmSource();
    ~NasmSource();
    NasmSource(const NasmSource&) = delete;
    NasmSource& operator=(const NasmSource&) = delete;

    // Creates or truncates the file (refused for the input file itself) and
    // writes the header.
    bool open(const std::string& path, const FileIdentity& input, const NasmSourceSettings& settings);

    // Branch targets and far pointers by name (traced sources).
    void setSymbolResolver(SymbolResolver resolver, void* context) { formatter.setSymbolResolver(resolver, context); }

    // One decoded instruction at `offset` (from the start of the source),
    // whose bytes are bytes[0, insn.length), or the bytes[0, count) of an
    // instruction cut off by the end of the range (status Truncated).
    void instruction(std::uint64_t offset, const Instruction& insn, const std::uint8_t* bytes, std::size_t count) {
        instruction(offset, settings.org + offset, insn, bytes, count);
    }
    // The same where NASM's `$` at the instruction is `address` (sections
    // with their own vstart), with `note` after the offset in its comment.
    void instruction(std::uint64_t offset, std::uint64_t address, const Instruction& insn, const std::uint8_t* bytes,
                     std::size_t count, const char* note = nullptr, std::size_t noteLength = 0);
    // Decodes and writes the instructions of a run of the range in memory,
    // as instruction() writes them, decode and lines in one function:
    // `available` bytes from data[0] on, `left` bytes of the range from there
    // (at least one). Each instruction is decoded from the `window` bytes
    // from its start (fewer where the range ends): the first from data as
    // given, the others as long as their windows are all in memory. Returns
    // the bytes taken.
    std::size_t decodeRun(const Decoder& decoder, std::uint64_t codeBase, std::uint32_t eip, std::uint64_t offset,
                          const std::uint8_t* data, std::size_t available, std::uint64_t left, std::size_t window);
    // Bytes written as data, up to 16 per line, with an optional comment.
    void data(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count, const char* comment = nullptr);
    // "name:" on a line of its own.
    void label(const char* name);
    // A line of source for the bytes from `offset` on: indented, with the
    // offset comment and then `comment` (if not empty) after it.
    void line(std::uint64_t offset, const char* text, std::size_t length, const char* comment = nullptr,
              std::size_t commentLength = 0);
    // A line written as it is (labels, sections, comment lines); at most
    // 1024 characters are kept.
    void rawLine(const char* text, std::size_t length);

    // The cpu line comes first but is known last. A named file gets it
    // written over at the end; standard output and pipes hold the source
    // until its level is settled: by the level reaching the highest the CPU
    // mode allows (at once for the V30MZ), or by settleLevel() with the
    // level of the whole source found beforehand (levelOf over every
    // instruction, or a level pass). Until then, or without that, the source
    // is held whole.
    bool waitsForLevel() const { return !levelSettled; }
    // The level instruction() would need for this instruction (I8086 when
    // written as data).
    nasm::CpuLevel levelOf(std::uint64_t offset, const Instruction& insn, const std::uint8_t* bytes,
                           std::size_t count) const;
    // The level of the whole source, found beforehand: the cpu line is
    // written and what is held goes out; the rest streams.
    void settleLevel(nasm::CpuLevel level);
    // The level found by a pass over the source that writes nothing: between
    // beginLevelPass() and endLevelPass() the calls above only find the level
    // of each instruction (nothing is written, counted or defined), and
    // endLevelPass() settles the level of them all. For a writer that cannot
    // say the level of its instructions beforehand (the traced source).
    void beginLevelPass();
    void endLevelPass();

    // Writes everything out, sets the cpu line and puts the file in place;
    // false if anything failed (nothing is put in place then).
    bool close();
    // Throws away what was written (an old file of that name stays).
    void discard();
    // Why open() or close() failed.
    const std::string& reason() const { return out.reason(); }

    // What was written.
    std::uint64_t instructionCount() const { return instructions; }
    std::uint64_t dataInstructionCount() const { return dataInstructions; }
    std::uint64_t fallbackCount(nasm::Fallback cause) const { return fallbacks[static_cast<std::size_t>(cause)]; }
    nasm::CpuLevel level() const { return cpuLevel; }
    // The 1-based source line that holds byte `offset` (recordLines only; 0 if unknown).
    std::uint64_t lineOf(std::uint64_t offset) const;

private:
    // Writes the line at room.at (which has lineRoom characters of room) and
    // moves it past the line. `cut`: the instruction is cut off by the end
    // of the range or has no length (count < insn.length, Truncated or
    // length 0), written as data. `comments` and `record` are
    // settings.offsetComments and settings.recordLines, `counting` is
    // !levelPass: given by the caller, which may hold them in registers over
    // a run of lines.
    void writeInstruction(LineRoom& room, std::uint64_t offset, std::uint64_t address, const Instruction& insn,
                          const std::uint8_t* bytes, std::size_t count, bool cut, const char* note, std::size_t noteLength,
                          bool comments, bool record, bool counting);
    void dataInstruction(std::uint64_t offset, const Instruction& insn, const std::uint8_t* bytes, std::size_t count,
                         nasm::Fallback fallback);
    // `oneLine`: the comment is known to hold no line break (an
    // instruction's Intel text).
    void dataLine(std::uint64_t offset, const std::uint8_t* bytes, std::size_t count, const char* comment,
                  std::size_t commentLength, bool oneLine = false);
    // "; " and the offset in the column's digits (or more where it is
    // larger). Lines mostly follow each other within 256 bytes: the digits
    // above the last two are kept from the line before, the last two come
    // from a table, and one eight-byte store writes them all.
    // Written at o; returns its end.
    char* offsetComment(char* o, std::uint64_t offset) {
        if (offset < pairedLimit) {
            if ((offset >> 8) != offsetHigh) {
                offsetHigh = offset >> 8;
                offsetHead = pairedHead(offsetHigh);
            }
            const std::uint64_t text = offsetHead | (std::uint64_t{hexPairs[offset & 0xFF]} << pairShift);
            std::memcpy(o, &text, 8);
            return o + offsetWidth;
        }
        return otherOffsetComment(o, offset);
    }
    char* otherOffsetComment(char* o, std::uint64_t offset);
    std::uint64_t pairedHead(std::uint64_t high) const;
    bool writeCpuField();
    void ensure(std::size_t room);
    void put(const char* s, std::size_t n);
    void put(const char* s);
    void padTo(std::size_t column);
    void endLine();

    nasm::Formatter formatter;
    NasmSourceSettings settings;
    ListingWriter out;         // the file, refused for the input, written in large pieces
    char* at = nullptr;        // where the next character goes (room from out.reserve)
    std::uint64_t cpuLineAt = 0;  // file position of the cpu line
    std::uint64_t offsetLimit = 0;  // offsets below it have exactly settings.offsetDigits digits
    // offsetComment()'s eight-byte path: offsets below pairedLimit (0 when
    // the column has fewer than 3 or more than 6 digits), the text in front
    // of the last two digits of offsets whose high part is offsetHigh.
    std::uint64_t pairedLimit = 0;
    std::uint64_t offsetHigh = ~std::uint64_t{0};
    std::uint64_t offsetHead = 0;
    int pairShift = 0;    // where the last two digits go, in bits
    std::size_t offsetWidth = 0;  // "; " and the digits
    char* lineStart = nullptr;
    std::uint64_t lineNumber = 1;  // of the line being written

    std::uint64_t instructions = 0;
    std::uint64_t dataInstructions = 0;
    std::array<std::uint64_t, static_cast<std::size_t>(nasm::Fallback::Count)> fallbacks{};
    nasm::CpuLevel cpuLevel = nasm::CpuLevel::I8086;
    nasm::CpuLevel topLevel = nasm::CpuLevel::Nehalem;  // the highest the CPU mode allows
    bool levelSettled = false;  // nothing is held for the cpu line (a named file, or its level is known)
    bool levelPass = false;     // between beginLevelPass() and endLevelPass()
    nasm::CpuLevel passLevel = nasm::CpuLevel::I8086;  // found by the pass
    std::array<bool, 8> macroDefined{};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lines;  // (first byte offset, line number)
};

}  // namespace morvanto::output
