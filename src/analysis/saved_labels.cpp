#include "analysis/saved_labels.h"

#include <algorithm>
#include <unordered_set>

namespace morvanto::analysis {

void writeSavedLabels(std::ostream& text, const TraceResult& trace, const std::vector<LabelEntry>& entries) {
    text <<
        "# morvanto label file: SEG:OFF name [kind] | SEG:OFF..SEG:OFF kind [name], '; comment'\n"
        "# kinds: code bytes words ptr16 ptr32 text fill notcode\n"
        "\n# ranges and kinds\n";
    // Entries with a kind, as the label files gave them; the names they
    // carry are not written again below.
    std::unordered_set<std::string> written;
    for (const LabelEntry& entry : entries) {
        if (entry.kind == RangeKind::None) continue;
        text << formatLabelEntry(entry) << '\n';
        if (!entry.name.empty()) written.insert(entry.name);
    }
    // The tables the trace found, as ranges of their kind (read back, they
    // are declared tables: the same listing), with how they were found.
    for (const DeclaredRange& range : trace.ranges) {
        if (!range.found) continue;
        LabelEntry entry;
        entry.start = entry.end = range.start;
        entry.end.offset = static_cast<std::uint16_t>(range.start.offset + (range.last - range.first));
        const bool read = std::any_of(entries.begin(), entries.end(), [&](const LabelEntry& e) {
            return e.isRange && e.kind == range.kind && e.start == entry.start && e.end == entry.end;
        });
        if (read) continue;  // written above
        entry.isRange = true;
        entry.kind = range.kind;
        entry.comment = range.how;
        text << formatLabelEntry(entry) << '\n';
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
            const bool copied = label.name.size() > 5 && label.name.compare(label.name.size() - 5, 5, "_copy") == 0;
            text << "# " << formatAddress(label.address) << ' ' << label.name
                 << (copied ? "  (ROM code where its copy in RAM runs)\n" : "  (reached through a switched bank)\n");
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
