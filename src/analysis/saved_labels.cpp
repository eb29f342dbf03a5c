#include "analysis/saved_labels.h"

#include <unordered_set>

namespace morvanto::analysis {

void writeSavedLabels(std::ostream& text, const TraceResult& trace, const std::vector<LabelEntry>& entries) {
    text <<
        "# morvanto label file: SEG:OFF name [kind] | SEG:OFF..SEG:OFF kind [name], '; comment'\n"
        "# kinds: code bytes words ptr16 ptr32 text fill\n"
        "\n# ranges and kinds\n";
    // Entries with a kind, as the label files gave them; the names they
    // carry are not written again below.
    std::unordered_set<std::string> written;
    for (const LabelEntry& entry : entries) {
        if (entry.kind == RangeKind::None) continue;
        text << formatLabelEntry(entry) << '\n';
        if (!entry.name.empty()) written.insert(entry.name);
    }
    // Every other label, by address: so that saving again what was read
    // gives the same file.
    text << "\n# labels\n";
    for (const Label& label : trace.labels) {
        if (label.user && written.count(label.name) > 0) continue;
        bool suffixed = false;
        if (!label.user && generatedNameAddress(label.name, suffixed) && suffixed) {
            // No SEG:OFF of a label file leads there (it reads addresses with
            // the run's bank registers): named again by the next trace.
            text << "# " << formatAddress(label.address) << ' ' << label.name
                 << "  (reached through a switched bank)\n";
            continue;
        }
        LabelEntry entry;
        entry.start = entry.end = label.address;
        entry.name = label.name;
        entry.comment = label.comment;
        text << formatLabelEntry(entry) << '\n';
    }
}

}  // namespace morvanto::analysis
