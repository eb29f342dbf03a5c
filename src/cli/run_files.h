// The files one run reads and writes, checked before anything is written.
#pragma once

#include "cli/command_line.h"

namespace morvanto::cli {

// Refuses a run whose outputs (-o, --save-labels) name one of its inputs
// (the ROM, a --labels file) or each other: reports it (the listing's
// message for -o, a line on standard error for the others) and returns
// false. Nothing has been opened or written then.
bool checkRunFiles(const RunParameters& parameters);

}  // namespace morvanto::cli
