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
// SEG and OFF are 1 to 4 hex digits each. A name follows the rule below
// (labelNameProblem) and is not a kind word. Kinds:
//   code    trace from here (a range: every byte of it is code)
//   bytes   db lines                   words   dw lines
//   ptr16   near pointers into the segment of the range, followed by the trace
//   ptr32   far pointers (offset, then segment), followed by the trace
//   text    db lines with quoted strings
//   fill    times lines
//   notcode never code: a path of the trace that reaches these bytes ends
//           there, a guess that reaches them is dropped (they are listed
//           as if nothing declared them)
// A data kind at a single address covers one element (1, 2 or 4 bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/address.h"

namespace morvanto::analysis {

enum class RangeKind : std::uint8_t { None, Code, Bytes, Words, Ptr16, Ptr32, Text, Fill, NotCode };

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

// The rule for label names, one for every output: the listing, the saved
// label file and the NASM source (which escapes the words NASM reads
// otherwise, such as registers and directives, with its `$`). Refused:
// characters other than letters, digits and _ . ? @ $, a leading digit, more
// than maxLabelNameLength characters, a leading '$' (NASM's escape: '$ax' and
// 'ax' would be one name), a leading '..' (NASM's special labels; names
// starting with one '.' become NASM's `..@` labels), 'section.' (NASM's names
// of its sections), and the trace's own names of other places: sub_, loc_ or
// data_ with SEG_OFF (upper-case hex) is the generated name of that address
// and may name only it, and such a name followed by '_' names places no
// address of a label file reaches (a bank the program switches to).
constexpr std::size_t maxLabelNameLength = 128;
// Nothing for an acceptable name of `address`, else why not, in parentheses.
std::optional<std::string> labelNameProblem(std::string_view name, CpuAddress address);
// The SEG:OFF of a name of the trace's form (sub_/loc_/data_ SEG_OFF), and
// whether more follows it; nothing for other names.
std::optional<CpuAddress> generatedNameAddress(std::string_view name, bool& suffixed);

// Label files are read up to this size (a saved label file of a dense 16 MiB
// ROM stays below it).
constexpr std::size_t labelFileLimit = std::size_t{256} << 20;

// Reads the text of one label file and appends its entries to `entries`.
// Returns an error "FILE:LINE: what is wrong" for the first bad line, or
// nothing. Names are checked against the entries already there: the same
// name for two addresses, or two names for one address, is an error.
// A UTF-8 byte order mark at the start is skipped; lines end with LF or CR LF.
std::optional<std::string> parseLabelText(const std::string& file, std::string_view text,
                                          std::vector<LabelEntry>& entries);

// Reads a label file from disk, "-" from standard input (the error names the
// file when it cannot be read, with the system's reason).
std::optional<std::string> readLabelFile(const std::string& path, std::vector<LabelEntry>& entries);
// Reads the label files of a run in their order: a file given twice is read
// once; "-" is refused when the ROM image comes from standard input.
std::optional<std::string> readLabelFiles(const std::vector<std::string>& paths, bool inputIsStandardInput,
                                          std::vector<LabelEntry>& entries);

// "F000:0123"
std::string formatAddress(CpuAddress address);

// One line of a label file for an entry, without the line break.
std::string formatLabelEntry(const LabelEntry& entry);

}  // namespace morvanto::analysis
