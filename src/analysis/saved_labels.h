// The label file of a run (--save-labels): the entries of the label files
// read, as they were given, the tables the trace found (as ranges, with how
// it found them in the comment), then every label the trace generated, by
// address. Read back with --labels, it gives the same trace and the same
// names; rename a generated label in it and the listing follows.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "analysis/label_file.h"
#include "analysis/trace.h"

namespace morvanto::analysis {

// Written line by line: a large ROM has hundreds of thousands of labels.
void writeSavedLabels(std::ostream& out, const TraceResult& trace, const std::vector<LabelEntry>& entries);

}  // namespace morvanto::analysis
