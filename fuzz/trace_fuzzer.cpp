// libFuzzer target for the trace of small ROMs with a label file, the way
// the front end runs it (the WonderSwan mapping, bank switching included):
// no crash and no sanitizer report; every label has one name and no two
// labels share one; callers lie in the result; the label file the run
// saves (--save-labels) reads back to a trace that saves the same file;
// the traced listing and the traced NASM source are written (the listing in
// the syntax, columns and address column the input picks), and every label
// of the NASM source is defined on one line only. Whether NASM builds the
// image from the source is checked outside the fuzzer, on a sample of its
// corpus (tools/property-check --corpus).
//
// Input layout: byte 0: bit 0 the V30MZ instruction set, bit 1 annotations
// and footer fields, bit 2 AT&T syntax, bit 3 no offset or byte columns,
// bits 4-5 the listing's address column; bytes 1-2: the length L of the
// label file (little endian, cut to what follows); L bytes of label file;
// the rest is the ROM image (entered at its footer's reset jump when it has
// one, else at its first byte).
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
#include "analysis/symbols.h"
#include "analysis/trace.h"
#include "cli/mapping_view.h"
#include "output/document.h"
#include "output/listing_writer.h"
#include "output/nasm_source.h"
#include "output/traced_listing.h"
#include "output/traced_nasm.h"
#include "wonderswan/footer.h"
#include "wonderswan/mapping.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <unistd.h>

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
        std::size_t inRuns = 0;
        for (std::size_t r = 0; r < label.callers.runCount(); ++r) {
            const analysis::CallerList::Run run = label.callers.run(r);
            inRuns += run.size();
            if (!run.empty() && (run.data() < result.callers.data() ||
                                 run.data() + run.size() > result.callers.data() + result.callers.size()))
                fail("callers outside the result");
            for (std::size_t c = 1; c < run.size(); ++c)
                if (!analysis::callerBefore(run[c - 1], run[c])) fail("callers out of order or twice", label.name);
        }
        std::size_t listed = 0;
        std::optional<analysis::CpuAddress> last;
        for (const analysis::CpuAddress caller : label.callers) {
            if (last && !analysis::callerBefore(*last, caller)) fail("merged callers out of order or twice", label.name);
            last = caller;
            ++listed;
        }
        if (listed != label.callers.size() || listed > inRuns) fail("a wrong count of callers", label.name);
    }
}

// A directory of this process for the written outputs (the writers write
// files: a temporary file renamed over the name).
const std::string& outputDirectory() {
    static const std::string directory = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/trace_fuzzer-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) fail("no directory for the outputs");
        return pattern;
    }();
    return directory;
}

std::string readBack(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(path.c_str());
    return text;
}

// The footer's fields as the front end hands them to the document (their
// meanings do not matter here, only where they lie).
std::vector<output::FooterFieldInfo> footerFields(std::size_t romSize) {
    if (romSize < wonderswan::footerSize) return {};
    std::vector<output::FooterFieldInfo> fields = {{wonderswan::FooterResetJump, 5, "reset entry"}};
    for (std::uint32_t at = wonderswan::FooterMaintenance; at < wonderswan::FooterChecksum; ++at)
        fields.push_back({at, 1, "field"});
    fields.push_back({wonderswan::FooterChecksum, 2, "checksum"});
    return fields;
}

// Every name defined in the NASM source ("name:" at the start of a line,
// "name equ ..."), each once.
void checkDefinitions(const std::string& source) {
    std::set<std::string_view> defined;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < source.size();) {
        std::size_t end = source.find('\n', at);
        if (end == std::string::npos) fail("the NASM source does not end with a line end");
        const std::string_view line(source.data() + at, end - at);
        at = end + 1;
        ++lines;
        if (line.empty() || line[0] == ' ' || line[0] == ';' || line[0] == '%' || line.starts_with("section ") ||
            line.starts_with("bits ") || line.starts_with("cpu ") || line.starts_with("org "))
            continue;
        std::string_view name;
        std::string_view head = line.substr(0, line.find(';'));  // "name:  ; comment"
        while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
        if (!head.empty() && head.back() == ':' && head.find(' ') == std::string_view::npos)
            name = head.substr(0, head.size() - 1);
        else if (const std::size_t equ = line.find(" equ "); equ != std::string_view::npos)
            name = line.substr(0, equ);
        else
            fail("a line of the NASM source that is no label, directive or comment", std::string(line));
        if (name.empty() || name.find_first_of(" \t;") != std::string_view::npos)
            fail("a malformed label line in the NASM source", std::string(line));
        if (!defined.insert(name).second) fail("a label defined twice in the NASM source", std::string(name));
    }
    if (lines == 0) fail("an empty NASM source");
}

// The traced listing (in the form `options` picks) and the traced NASM
// source of `result` (which gains the labels of the operand symbols).
void writeOutputs(const std::vector<std::uint8_t>& rom, const cli::MappingView& view,
                  const wonderswan::RomMapping& mapping, CpuMode cpu, std::uint8_t options,
                  analysis::TraceResult& result) {
    output::DocumentOptions documentOptions;
    documentOptions.cpu = cpu;
    documentOptions.first = 0;
    documentOptions.end = static_cast<std::uint32_t>(rom.size());
    documentOptions.padding = mapping.padding();
    documentOptions.annotate = (options & 2) != 0;
    documentOptions.footer = footerFields(rom.size());
    {
        output::Document document(rom.data(), rom.size(), result, view, documentOptions);
        output::TracedListingOptions listingOptions;
        listingOptions.att = (options & 4) != 0;
        listingOptions.format.lineNumbers = listingOptions.format.hexBytes = (options & 8) == 0;
        listingOptions.format.offsetDigits = rom.size() <= 0x10000 ? 4 : 6;
        listingOptions.column = static_cast<output::AddressColumn>((options >> 4) % 3);
        listingOptions.footerFields = (options & 2) != 0;
        output::ListingWriter listing;
        const std::string path = outputDirectory() + "/traced.lst";
        if (!listing.open(path, output::FileIdentity{})) fail("cannot write the listing", listing.reason());
        output::writeTracedListing(listing, document, listingOptions);
        if (!listing.close()) fail("cannot write the listing", listing.reason());
        if (readBack(path).empty()) fail("an empty traced listing");
    }
    const analysis::SymbolResult symbols = analysis::findSymbols(rom.data(), rom.size(), cpu, view, result);
    documentOptions.symbols = &symbols;
    output::Document document(rom.data(), rom.size(), result, view, documentOptions);
    output::NasmSourceSettings settings;
    settings.cpu = cpu;
    settings.sections = true;
    settings.offsetComments = (options & 8) == 0;
    settings.offsetDigits = rom.size() <= 0x10000 ? 4 : 6;
    settings.title = "fuzzed";
    output::NasmSource source;
    const std::string path = outputDirectory() + "/traced.asm";
    if (!source.open(path, output::FileIdentity{}, settings)) fail("cannot write the NASM source", source.reason());
    output::writeTracedNasm(source, document);
    if (!source.close()) fail("cannot write the NASM source", source.reason());
    checkDefinitions(readBack(path));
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
    writeOutputs(rom, view, mapping, cpu, data[0], first.result);
    return 0;
}
