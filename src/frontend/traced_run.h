// The traced run (--trace): read the ROM and the label files, trace the
// code, write the traced listing and the label file of the run.
#pragma once

#include "frontend/command_line.h"

namespace morvanto::frontend {

// Returns the exit status. A bad label file is reported on standard error
// as FILE:LINE and ends the run with status 1 before any file is written.
int runTracedListing(const RunParameters& parameters);

}  // namespace morvanto::frontend
