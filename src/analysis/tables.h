// Pointer tables behind indirect jumps and calls: where an indirect
// transfer reads its target, and how many entries the program can reach.
//
// The trace keeps the last instructions of the straight-line path it is
// following (PathHistory). At an indirect jump, call or return, the
// instructions before it are read backwards to express the address of the
// word the CPU fetches as  table + index * scale:
//
//   jmp [cs:bx+table]               the address is the operand itself
//   call far [cs:bx+table]          (ptr32: offset, then segment)
//   mov bx, [cs:bx+table] / jmp bx  the register was loaded from the table
//   cs lodsw / push ax / ret        ax was loaded from cs:[si], then returned to
//   call [cs:0x0faa]                a fixed word: a table of one entry
//
// with the index followed back through shl, add, mov and lea to where it
// is bounded: `cmp bx, N` / `ja` (or `jae`) falling through, `and bx,
// MASK`, a compare of a register the index was copied from or to (`cmp al,
// N / ja` then `mov bl, al`), or `cmp bx, N` / `jb` (or `jbe`) branching to
// the path the dispatch is on (the trace says which branch led there).
// Through ds (`mov bx, [bx+table]`, `[si+table]`, lodsw) the table is read
// where the value tracker knows ds: on the path, or for the whole program
// (every load of ds the trace saw gave it one value; TableUse::throughDs). A table without a bound is still a table when the index
// was scaled to the size of an entry on the way (shl bx, 1; add si, ax
// twice); its entries then run up to the first that is not a plausible code
// address or that runs into another label or code (the trace decides that).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "analysis/address.h"
#include "analysis/label_file.h"
#include "morvanto/decoder.h"

namespace morvanto::analysis {

// The last instructions of the straight-line path being followed.
class PathHistory {
public:
    static constexpr unsigned capacity = 16;
    struct Step {
        std::uint32_t file = 0;
        CpuAddress at;
    };
    void add(std::uint32_t file, CpuAddress at) {
        steps_[next_] = {file, at};
        next_ = (next_ + 1) % capacity;
        if (count_ < capacity) ++count_;
        if (total_ <= capacity) ++total_;
    }
    void clear() { count_ = 0; total_ = 0; }
    unsigned size() const { return count_; }
    // The oldest step is where the path started.
    bool fromStart() const { return total_ == count_; }
    // back(0) is the newest step.
    const Step& back(unsigned k) const { return steps_[(next_ + capacity - 1 - k) % capacity]; }

private:
    std::array<Step, capacity> steps_{};
    unsigned next_ = 0;
    unsigned count_ = 0;
    unsigned total_ = 0;
};

// An indirect transfer that takes its target from a table in the ROM.
struct TableUse {
    CpuAddress table;              // the entry at index 0
    std::uint16_t codeSegment = 0; // of near entries (the segment of the transfer)
    RangeKind kind = RangeKind::Ptr16;  // Ptr16 (near) or Ptr32 (far)
    bool call = false;             // entries are called (subroutines), not jumped to
    bool fixed = false;            // one word at a fixed address, no index
    std::uint32_t count = 0;       // entries the index can reach; 0: no bound was found
    std::string bound;             // how the bound was found: "cmp bx, 0x6 / ja", "and bx, 0x3"
    // Read through ds, which the path did not know at the transfer: the
    // table's segment is the one value the program loads into ds, if any.
    bool throughDs = false;
    std::string segmentHow;        // "read through ds = F000, set on the path"
};

// A bound on a register where a path starts: the path is the taken branch
// of `cmp REG, N` / `jb` (REG < N) or `jbe` (REG <= N).
struct EntryBound {
    std::uint8_t reg = 0;       // 0 ax .. 7 di, or 0 al .. 3 bl when `byte`
    bool byte = false;
    std::uint32_t max = 0;
    std::string how;            // "cmp bx, 0x6 / jb at F000:0123"
};

// What the trace knows at the transfer, beyond the instructions.
struct TableContext {
    const std::uint8_t* rom = nullptr;
    std::size_t romSize = 0;
    const Decoder* decoder = nullptr;
    // DS at the transfer, when a value tracker knows it: [bx+table] without
    // a segment prefix then reads the ROM too.
    std::optional<std::uint16_t> ds;
    // ds unknown on the path: a table read through it is still returned
    // (TableUse::throughDs), for the trace to place once it knows ds.
    bool dsLater = false;
    // The bound on a register where the path starting at a file offset
    // starts, if a branch there gave one.
    const EntryBound* (*entryBound)(const void* owner, std::uint32_t file) = nullptr;
    const void* owner = nullptr;
};

// Looks at the indirect jump, call or return `insn`, the newest step of
// `history` (which holds it). Nothing when its target does not come from a
// table the instructions show.
std::optional<TableUse> findTableUse(const TableContext& context, const PathHistory& history,
                                     const Instruction& insn);

// "F000:0143"-style text of a table's use, and of an entry of it:
// "entry 3 of the table at F000:0762, used at F000:0143".
std::string tableEntryHow(unsigned index, CpuAddress table, CpuAddress use);
// "table used at F000:0143: 8 entries, bound by cmp bx, 0x7 / ja".
std::string tableHow(const TableUse& use, CpuAddress at, std::uint32_t entries);

}  // namespace morvanto::analysis
