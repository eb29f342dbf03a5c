// The traced listing: a ROM range written from a trace result, code as
// instructions and everything else as data.
//
//   sub_F000_0060:                 label line before every target ("name:")
//   0060 push ax        50         code lines as in the plain listing, with
//                                  branch targets written as their labels
//   0070 db 0x4d, 0x4f, ...  ; MO  data: up to 8 bytes a line, printable ASCII
//   0100 times 65008 db 0xff       16 or more equal bytes
//
// Comments: the callers of each subroutine before its label, labels inside
// an instruction ("name equ $+2") and the other decode from there, suspect
// paths (before the label where one starts, before the other labels on it,
// where it ends), a label that cuts a word or pointer of a table, and on
// code lines the label of data read through cs and, with annotate, port and
// interrupt names. AT&T listings use GNU as directives (.byte, .word, .fill,
// .set) and '#' comments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "output/listing_writer.h"
#include "output/document.h"

namespace morvanto::output {


enum class AddressColumn : std::uint8_t {
    Range,  // offset from the start of the range
    File,   // file offset
    Cpu,    // SEG:OFF
};

// A name on a line that leads somewhere: to a label, or to the line of the
// byte at a file offset (a caller, the end of a suspect path).
struct LineReference {
    std::string token;            // as written on the line
    const Label* label = nullptr;  // or:
    std::uint32_t file = 0;
};

// Takes the lines instead of the listing file (the HTML page): each with the
// file offset it is about (aboutBytes: a line of code or data; otherwise a
// comment or label line before one), the label it defines (or nullptr) and
// the names on it that lead somewhere.
class LineObserver {
public:
    virtual ~LineObserver() = default;
    virtual void line(const std::string& text, std::uint32_t file, bool aboutBytes, const Label* defines,
                      const std::vector<LineReference>& references) = 0;
};

struct TracedListingOptions {
    LineFormat format;
    AddressColumn column = AddressColumn::Range;
    bool att = false;
    // The footer's fields as lines of their own with their meaning, where no
    // path reaches them and no label falls inside: 1 or 2 bytes as db/dw,
    // the reset jump as an instruction.
    bool footerFields = false;
    LineObserver* observer = nullptr;  // takes the lines instead of the listing file
};

// Appends the text of one data line to `line`: "db 0x01, 0x02 ; .." for up
// to 8 bytes (Intel) or ".byte 0x01, 0x02 # .." (AT&T).
void appendDataBytes(std::string& line, const std::uint8_t* bytes, std::size_t count, bool att);
// "times 300 db 0xff" (Intel) or ".fill 300, 1, 0xff" (AT&T).
void appendRepeat(std::string& line, std::size_t count, std::uint8_t value, bool att);

// Writes the traced listing of the document; returns the number of
// instructions listed.
std::size_t writeTracedListing(ListingWriter& listing, Document& document, const TracedListingOptions& options);

}  // namespace morvanto::output
