// The disassembly run: from the open ROM to the finished listing.
#pragma once

#include <cstdint>

#include "cli/command_line.h"
#include "cli/input_blocks.h"

namespace morvanto::cli {

using output::ListingWriter;
using output::FileIdentity;

class ListingWriter;

// The byte range of one run, in file offsets modulo 2^32.
struct Range {
    std::uint32_t start = 0;
    std::uint32_t end = 0;     // exclusive; meaningful when endKnown
    bool endKnown = true;      // false: a stream without length and bank
};

// Works out the range from the start, length and bank options and the size
// of the input (used when neither a length nor a bank is given).
Range computeRange(const RunParameters& parameters, std::uint64_t inputSize, bool inputIsStream);

// Opens the input; reports a failure (status 1) and returns false.
bool openInputFile(const std::string& path, InputBlocks& input);

// Opens the listing and says what the run does; reports a failure (status
// 1) and returns false.
bool openListing(ListingWriter& listing, const RunParameters& parameters, const FileIdentity& input);

// Opens the input and, with --at or --entry, sets the range, --base and
// --eip from the CPU address. Reports a failure (status 1) and returns false.
bool openInput(RunParameters& parameters, InputBlocks& input);

// Opens the files, disassembles the range into the listing and reports on
// standard output. Returns the exit status.
int runDisassembly(const RunParameters& parameters);

}  // namespace morvanto::cli
