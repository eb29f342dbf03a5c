#include "analysis/saved_labels.h"

namespace morvanto::analysis {

std::string formatSavedLabels(const TraceResult& trace, const std::vector<LabelEntry>& entries) {
    std::string text =
        "# morvanto label file: SEG:OFF name [kind] | SEG:OFF..SEG:OFF kind [name], '; comment'\n"
        "# kinds: code bytes words ptr16 ptr32 text fill\n";
    if (!entries.empty()) text += "\n# from the label files read\n";
    for (const LabelEntry& entry : entries) text += formatLabelEntry(entry) + '\n';
    // Always there, so that saving what was read gives the same file.
    text += "\n# found by the trace\n";
    for (const Label& label : trace.labels) {
        if (label.user) continue;
        LabelEntry entry;
        entry.start = entry.end = label.address;
        entry.name = label.name;
        text += formatLabelEntry(entry) + '\n';
    }
    return text;
}

}  // namespace morvanto::analysis
