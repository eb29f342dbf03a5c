// libFuzzer target for the label-file parser: any text is read without a
// crash or a sanitizer report; text it accepts, written back entry by entry,
// reads again to the same entries, and that writing is a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/label_file.h"

using namespace morvanto::analysis;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "label_file_fuzzer: %s\n", what);
    std::abort();
}

std::string written(const std::vector<LabelEntry>& entries) {
    std::string text;
    for (const LabelEntry& entry : entries) text += formatLabelEntry(entry) + "\n";
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<LabelEntry> first;
    if (parseLabelText("fuzz.lbl", text, first)) return 0;
    const std::string once = written(first);
    std::vector<LabelEntry> second;
    if (auto error = parseLabelText("again.lbl", once, second)) {
        std::fprintf(stderr, "%s\n--- written:\n%s", error->c_str(), once.c_str());
        fail("a written label file does not read back");
    }
    if (second.size() != first.size()) fail("the entries read back are another number");
    for (std::size_t k = 0; k < first.size(); ++k) {
        const LabelEntry& a = first[k];
        const LabelEntry& b = second[k];
        if (!(a.start == b.start) || !(a.end == b.end) || a.isRange != b.isRange || a.kind != b.kind ||
            a.name != b.name || a.comment != b.comment)
            fail("an entry reads back otherwise");
        if (a.name.empty() == false && labelNameProblem(a.name, a.start)) fail("an accepted name breaks the rule");
    }
    if (written(second) != once) fail("writing again gives another text");
    return 0;
}
