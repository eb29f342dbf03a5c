// libFuzzer target for the trace of small ROMs with a label file, the way
// the front end runs it (the WonderSwan mapping, bank switching included):
// no crash and no sanitizer report; every label has one name and no two
// labels share one; callers lie in the result; and the label file the run
// saves (--save-labels) reads back to a trace that saves the same file.
//
// Input layout: byte 0 bit 0: V30MZ instruction set; bytes 1-2: the length
// L of the label file (little endian, cut to what follows); L bytes of
// label file; the rest is the ROM image (entered at its footer's reset jump
// when it has one, else at its first byte).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/label_file.h"
#include "analysis/saved_labels.h"
#include "analysis/trace.h"
#include "cli/mapping_view.h"
#include "wonderswan/mapping.h"

using namespace morvanto;

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "trace_fuzzer: %s\n%s\n", what, detail.c_str());
    std::abort();
}

struct Run {
    analysis::TraceResult result;
    std::string saved;
    std::optional<std::string> error;
};

void traceOnce(const std::vector<std::uint8_t>& rom, const cli::MappingView& view, CpuMode cpu,
               const std::vector<analysis::LabelEntry>& entries, Run& run) {
    analysis::TraceInput input;
    input.rom = rom.data();
    input.romSize = rom.size();
    input.mapping = &view;
    input.cpu = cpu;
    input.labelEntries = &entries;
    const std::size_t size = rom.size();
    if (size >= 16 && rom[size - 16] == 0xEA)
        input.entries.push_back({static_cast<std::uint16_t>(rom[size - 13] | (rom[size - 12] << 8)),
                                 static_cast<std::uint16_t>(rom[size - 15] | (rom[size - 14] << 8))});
    else
        input.entries.push_back(view.cpuAddress(0));
    run.error = analysis::trace(input, run.result);
    if (run.error) return;
    std::ostringstream out;
    analysis::writeSavedLabels(out, run.result, entries);
    run.saved = out.str();
}

void check(const analysis::TraceResult& result, std::size_t romSize) {
    std::set<std::string_view> names;
    for (const analysis::Label& label : result.labels) {
        if (label.name.empty()) fail("a label without a name");
        if (!names.insert(label.name).second) fail("two labels of one name", label.name);
        if (label.inRom && label.fileOffset >= romSize) fail("a label past the image");
        if (!label.callers.empty() && (label.callers.data() < result.callers.data() ||
                                       label.callers.data() + label.callers.size() >
                                           result.callers.data() + result.callers.size()))
            fail("callers outside the result");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const CpuMode cpu = (data[0] & 1) ? CpuMode::V30MZ : CpuMode::X86;
    const std::size_t length = std::min<std::size_t>(data[1] | (data[2] << 8), size - 3);
    const std::string_view labels(reinterpret_cast<const char*>(data + 3), length);
    const std::vector<std::uint8_t> rom(data + 3 + length, data + size);
    if (rom.empty()) return 0;

    std::vector<analysis::LabelEntry> entries;
    if (analysis::parseLabelText("fuzz.lbl", labels, entries)) return 0;
    const wonderswan::RomMapping mapping(rom.size());
    const cli::MappingView view(mapping);
    Run first;
    traceOnce(rom, view, cpu, entries, first);
    if (first.error) return 0;  // a range outside the ROM, overlapping ranges
    check(first.result, rom.size());

    std::vector<analysis::LabelEntry> saved;
    if (auto error = analysis::parseLabelText("saved.lbl", first.saved, saved))
        fail("the saved label file does not read back", *error + "\n" + first.saved);
    Run second;
    traceOnce(rom, view, cpu, saved, second);
    if (second.error) fail("the saved label file does not trace", *second.error + "\n" + first.saved);
    check(second.result, rom.size());
    if (second.saved != first.saved)
        fail("saving what was saved gives another file", first.saved + "\n---\n" + second.saved);
    if (second.result.labels.size() != first.result.labels.size()) fail("another number of labels");
    if (first.result.flags != second.result.flags) fail("another trace after reading the saved labels");
    for (std::size_t k = 0; k < first.result.labels.size(); ++k)
        if (first.result.labels[k].name != second.result.labels[k].name)
            fail("another name after reading the saved labels", first.result.labels[k].name);
    return 0;
}
