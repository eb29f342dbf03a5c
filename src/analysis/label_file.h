// Label files: names for addresses and kinds for address ranges, written by
// hand or by --save-labels, read with --labels.
//
// One entry per line; blanks separate the words; ';' starts a comment that
// runs to the end of the line (kept with the entry); a line whose first
// non-blank character is '#' is a comment line; empty lines are ignored.
//
//   SEG:OFF name [kind]            a name for an address
//   SEG:OFF kind [name]            an address of a kind (code: a trace entry)
//   SEG:OFF..SEG:OFF kind [name]   a range (both ends included) of a kind
//
// SEG and OFF are 1 to 4 hex digits each. A name is letters, digits and
// _ . ? @ $, not starting with a digit, and not a kind word. Kinds:
//   code    trace from here (a range: every byte of it is code)
//   bytes   db lines                   words   dw lines
//   ptr16   near pointers into the segment of the range, followed by the trace
//   ptr32   far pointers (offset, then segment), followed by the trace
//   text    db lines with quoted strings
//   fill    times lines
// A data kind at a single address covers one element (1, 2 or 4 bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/address.h"

namespace morvanto::analysis {

enum class RangeKind : std::uint8_t { None, Code, Bytes, Words, Ptr16, Ptr32, Text, Fill };

// The word of a kind ("code", "ptr16" ...); "" for None.
const char* kindName(RangeKind kind);
// Bytes per element of a kind: 2 for words and ptr16, 4 for ptr32, else 1.
unsigned kindElementSize(RangeKind kind);

struct LabelEntry {
    CpuAddress start;
    CpuAddress end;            // equal to start for a single address
    bool isRange = false;      // written with ".."
    RangeKind kind = RangeKind::None;
    std::string name;          // may be empty for an address or range with a kind
    std::string comment;       // text after ';', blanks trimmed
    std::string file;          // where it was read, for messages
    int line = 0;
};

// Reads the text of one label file and appends its entries to `entries`.
// Returns an error "FILE:LINE: what is wrong" for the first bad line, or
// nothing. Names are checked against the entries already there: the same
// name for two addresses, or two names for one address, is an error.
std::optional<std::string> parseLabelText(const std::string& file, const std::string& text,
                                          std::vector<LabelEntry>& entries);

// Reads a label file from disk (the error names the file when it cannot be read).
std::optional<std::string> readLabelFile(const std::string& path, std::vector<LabelEntry>& entries);

// "F000:0123"
std::string formatAddress(CpuAddress address);

// One line of a label file for an entry, without the line break.
std::string formatLabelEntry(const LabelEntry& entry);

}  // namespace morvanto::analysis
