// The --nasm run: the range written as NASM source that rebuilds it.
#pragma once

#include "cli/command_line.h"

namespace morvanto::cli {

// Opens the files, writes the range as NASM source and, with --verify,
// assembles it with nasm and compares. Returns the exit status.
int runNasm(const RunParameters& parameters);

}  // namespace morvanto::cli
