/*
 * Collects the run's inputs (the ROM and each --labels file) and its outputs (-o, --save-labels),
 * then asks findOutputClash for the first output that names an input or another output, and
 * reports it before any file is opened.
 */
#include "cli/run_files.h"

#include <iostream>
#include <string>
#include <vector>

#include "cli/console.h"
#include "output/output_file.h"

namespace morvanto::cli {

using output::RunFile;
using output::findOutputClash;

bool checkRunFiles(const RunParameters& p) {
    std::vector<RunFile> inputs = {{p.inputPath, "the input file"}};
    for (const std::string& path : p.labelFiles) inputs.push_back({path, "a label file read by this run (--labels)"});

    std::vector<RunFile> outputs;
    const bool report = p.wonderswan.info;
    // With the info report, -o is an output only when it was given; every other kind of run writes
    // to it.
    if (!report || p.wonderswan.outputGiven)
        outputs.push_back({p.outputPath, report ? "the report (-o)" : p.nasm ? "the NASM source (-o)" : "the listing (-o)"});
    // Outputs before this index are -o, so the clash index tells which message to give.
    const std::size_t firstOther = outputs.size();
    if (!p.saveLabelsPath.empty()) outputs.push_back({p.saveLabelsPath, "the label file of --save-labels"});

    std::string reason;
    const int clash = findOutputClash(inputs, outputs, reason);
    if (clash < 0) return true;
    const std::string& path = outputs[static_cast<std::size_t>(clash)].path;
    if (static_cast<std::size_t>(clash) < firstOther) {
        say("Failed to open output file \"" + path + "\".");
        explain(path, reason);
    } else {
        explain(path, "cannot write the label file (--save-labels): " + reason);
    }
    return false;
}

}  // namespace morvanto::cli
