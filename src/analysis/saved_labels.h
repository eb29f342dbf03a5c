// The label file of a run (--save-labels): the entries of the label files
// read, as they were given, then every label the trace generated, by
// address. Read back with --labels, it gives the same trace and the same
// names; rename a generated label in it and the listing follows.
#pragma once

#include <string>
#include <vector>

#include "analysis/label_file.h"
#include "analysis/trace.h"

namespace morvanto::analysis {

std::string formatSavedLabels(const TraceResult& trace, const std::vector<LabelEntry>& entries);

}  // namespace morvanto::analysis
