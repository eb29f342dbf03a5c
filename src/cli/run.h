// The disassembly run: from the open ROM to the finished listing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/input_blocks.h"

namespace morvanto::cli {

using output::ListingWriter;
using output::FileIdentity;

// The byte range of one run, in file offsets modulo 2^32.
struct Range {
    std::uint32_t start = 0;
    std::uint32_t end = 0;     // exclusive; meaningful when endKnown
    bool endKnown = true;      // false: a stream without length and bank
};

// Works out the range from the start, length and bank options and the size
// of the input (used when neither a length nor a bank is given).
Range computeRange(const RunParameters& parameters, std::uint64_t inputSize, bool inputIsStream);

// Bytes of a non-empty range that lie past `inputEnd`.
std::uint64_t bytesPastEnd(const Range& range, std::uint64_t inputEnd);

// A range of which more than 64 KiB lies past the end of the input is most
// likely a mistyped length, start or bank: without --past-end it is refused
// (a message on standard error naming the options and the sizes) and this
// returns true. `range` must not be empty.
bool refuseFarPastEnd(const RunParameters& parameters, const Range& range, std::uint64_t inputEnd);

// For the outputs that show the image's bytes only (the traced outputs and
// NASM source): refuses a range far past the end (see refuseFarPastEnd) and
// warns about one that reaches past the end, whose bytes there are left out.
// False when refused.
bool checkRangeInImage(const RunParameters& parameters, const Range& range, std::uint64_t imageSize);

// The options that chose the range, as given: "--start 10 --length -1".
std::string rangeOptionsText(const RunParameters& parameters);

// Opens the input; reports a failure (status 1) and returns false.
bool openInputFile(const std::string& path, InputBlocks& input);

// The run's lines on the console, the same for every output.
void reportReadFailure(const RunParameters& parameters, int error);  // "Failed to read input file" and why
void reportOutputFailure(const char* what, const RunParameters& parameters, const std::string& reason);
void reportWritten(std::uint64_t instructions, const RunParameters& parameters);  // "Disassembled N instructions to"
void reportOpened(const RunParameters& parameters);  // "Disassembling INPUT..."

// Opens the run's output (a ListingWriter, or a NasmSource with its
// settings) and says what the run does; reports a failure (status 1) and
// returns false.
template <typename Output, typename... Settings>
bool openOutput(Output& output, const RunParameters& parameters, const FileIdentity& input,
                const Settings&... settings) {
    if (output.open(parameters.outputPath, input, settings...)) {
        reportOpened(parameters);
        return true;
    }
    reportOutputFailure("open", parameters, output.reason());
    return false;
}

// Closes the run's output and puts it in place; reports a failure (status 1)
// and returns false.
template <typename Output>
bool closeOutput(Output& output, const RunParameters& parameters) {
    if (output.close()) return true;
    reportOutputFailure("write", parameters, output.reason());
    return false;
}

// The option of this run that reads the whole ROM into memory, or nullptr.
const char* wholeRomOption(const RunParameters& parameters);

// For the runs that read the whole ROM (wholeRomOption): a stream is read
// into memory, an input larger than the largest image the console maps is
// refused. Reports a failure (status 1) and returns false.
bool loadWholeInput(const RunParameters& parameters, InputBlocks& input);

// Opens the input and loads it whole (loadWholeInput) into `image`.
// Reports a failure (status 1) and returns false.
bool readWholeRom(const RunParameters& parameters, std::vector<std::uint8_t>& image);

// Opens the input and, with --at or --entry, sets the range, --base and
// --eip from the CPU address. Reports a failure (status 1) and returns false.
bool openInput(RunParameters& parameters, InputBlocks& input);

// Opens the files, disassembles the range into the listing and reports on
// standard output. Returns the exit status.
int runDisassembly(const RunParameters& parameters);

}  // namespace morvanto::cli
