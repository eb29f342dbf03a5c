// The WonderSwan options of the command line: the ROM footer report, CPU
// addresses (offset column, start address, bank registers) and annotations.
#pragma once

#include <cstdint>
#include <string>

#include "output/listing_writer.h"
#include "wonderswan/mapping.h"

namespace cxxopts {
class Options;
class ParseResult;
}  // namespace cxxopts

namespace morvanto::cli {

using output::OffsetColumn;

struct WonderSwanOptions {
    bool info = false;        // --info: print the footer and end
    bool json = false;        // --json: the report as one JSON object
    OffsetColumn offsets = OffsetColumn::Range;
    bool atGiven = false;     // --at SEG:OFF
    wonderswan::CpuAddress at;
    bool entry = false;       // --entry: start at the footer's reset jump target
    wonderswan::BankRegisters banks;
    bool annotate = false;    // --annotate
    bool fixChecksum = false; // --fix-checksum: the ROM with its checksum corrected
    bool inPlace = false;     // --in-place: over the input file
    // The command-line options that --at and --entry replace or limit.
    bool startGiven = false;
    bool lengthGiven = false;
    bool baseGiven = false;
    bool eipGiven = false;
    bool outputGiven = false;

    bool startsAtCpuAddress() const { return atGiven || entry; }
};

// Declares --info, --json, --offsets, --at, --bank-regs, --entry, --annotate,
// --fix-checksum and --in-place.
void declareWonderSwanOptions(cxxopts::Options& options);

// Reads them back; an empty string on success, else the message for a value
// or a combination that does not work.
std::string readWonderSwanOptions(const cxxopts::ParseResult& result, WonderSwanOptions& out);

}  // namespace morvanto::cli
