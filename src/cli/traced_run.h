// The traced run (--trace): read the ROM and the label files, trace the
// code, write the traced listing and the label file of the run.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "analysis/label_file.h"
#include "analysis/symbols.h"
#include "analysis/trace.h"
#include "cli/command_line.h"
#include "cli/input_blocks.h"
#include "output/document.h"
#include "wonderswan/mapping.h"

namespace morvanto::cli {

using output::ListingWriter;
using output::FileIdentity;

// A ROM read whole and traced: what every traced output is written from.
struct TracedRom {
    InputBlocks input;
    std::vector<std::uint8_t> rom;
    std::vector<analysis::LabelEntry> entries;  // of the label files, as read
    std::unique_ptr<wonderswan::RomMapping> mapping;
    std::unique_ptr<analysis::RomMapping> view;  // the trace's view of `mapping`
    analysis::TraceResult result;
};

// Reads the ROM from traced.input, opened by the caller, and the label
// files, and traces the code. Reports an error
// (status 1) and returns false before any file is written.
bool loadTrace(const RunParameters& parameters, TracedRom& traced);

// --save-labels (when given), in three steps so that no output is put in
// place before every output of the run is written: open its file (before
// the run's other output), write the labels into it, put it in place.
// Each returns false after reporting an error.
bool openTraceLabels(const RunParameters& parameters, ListingWriter& file, const FileIdentity& input);
bool writeTraceLabels(const RunParameters& parameters, const TracedRom& traced, ListingWriter& file);
bool commitTraceLabels(const RunParameters& parameters, ListingWriter& file);

// The footer's fields for the document (none for an image shorter than the footer).
std::vector<output::FooterFieldInfo> documentFooter(const std::vector<std::uint8_t>& rom,
                                                   const wonderswan::BankRegisters& banks);

// "Traced N instructions (...)" on standard error.
void reportTrace(const TracedRom& traced);

// The steps every traced output shares once its document is ready: the
// label file of --save-labels opened first, the output opened (`open`),
// written (`write`), the label file written before the output is put in
// place (`close`) and committed after it, so that a failure of either leaves
// both files as they were; then the trace's report. Returns false after
// reporting a failure.
bool writeTracedOutput(const RunParameters& parameters, const TracedRom& traced, const std::function<bool()>& open,
                       const std::function<void()>& write, const std::function<bool()>& close);
// The line about the operands written as labels (standard error).
void reportSymbols(const analysis::SymbolResult& symbols);

// Returns the exit status. A bad label file is reported on standard error
// as FILE:LINE and ends the run with status 1 before any file is written.
// `traced.input` is open.
int runTracedListing(const RunParameters& parameters, TracedRom& traced);

}  // namespace morvanto::cli
