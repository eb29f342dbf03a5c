// --fix-checksum: the ROM with its footer checksum corrected, written to the
// -o file, or over the input itself with --in-place.
#pragma once

#include "cli/command_line.h"

namespace morvanto::cli {

// Reads the image, writes it with the sum of its bytes stored in its last
// two bytes and says on standard error what the checksum was; returns the
// exit status.
int fixChecksum(const RunParameters& parameters);

}  // namespace morvanto::cli
