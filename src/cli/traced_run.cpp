/*
 * Loads a ROM whole into memory, reads the label files and traces the code from the footer's reset
 * jump and --at, then writes the listing, the HTML page or the JSON from that trace. loadTrace
 * fills a TracedRom, and every later step reads from it. runTracedListing builds the document from
 * that trace and hands its open, write and close steps to writeTracedOutput, which sets their
 * order against the --save-labels file.
 */
#include "cli/traced_run.h"

#include <sstream>
#include <streambuf>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "analysis/label_file.h"
#include "analysis/saved_labels.h"
#include "analysis/symbols.h"
#include "analysis/trace.h"
#include "cli/console.h"
#include "cli/input_blocks.h"
#include "output/listing_writer.h"
#include "cli/mapping_view.h"
#include "cli/rom_info.h"
#include "cli/run.h"
#include "output/document.h"
#include "output/html.h"
#include "output/json.h"
#include "output/traced_listing.h"
#include "wonderswan/footer.h"
#include "wonderswan/image_limit.h"
#include "wonderswan/names.h"
#include "wonderswan/mapping.h"

namespace morvanto::cli {

using output::OffsetColumn;
using output::ListingWriter;
using output::FileIdentity;
namespace {

// The whole input through the block reader (files, pipes, devices alike),
// at most the largest image the console maps and one byte.
bool readWhole(InputBlocks& input, std::vector<std::uint8_t>& bytes, bool& tooLarge) {
    // Reads from offset 0 a window at a time: each full window adds windowSize bytes, and the
    // first short window, cut at endPosition, ends the input.
    input.start(0);
    for (std::uint64_t position = 0;; position += InputBlocks::windowSize) {
        // Stops once the bytes already read exceed the largest image, before fetching another
        // window, so at most one window past that size is ever held.
        if (position > wonderswan::largestImage) {
            tooLarge = true;
            return false;
        }
        const std::uint8_t* window = input.window(position);
        // A null window is a read failure; tooLarge stays false, so the caller reports it as a
        // read error.
        if (window == nullptr) return false;
        std::uint64_t take = InputBlocks::windowSize;
        if (input.endReached()) {
            const std::uint64_t end = input.endPosition();
            // An end at or before this position leaves no input bytes in the window.
            take = end > position ? std::min<std::uint64_t>(take, end - position) : 0;
        }
        bytes.insert(bytes.end(), window, window + take);
        if (take < InputBlocks::windowSize) {
            // At the end the input is too large only if its bytes exceed the limit; exactly
            // largestImage bytes pass.
            tooLarge = bytes.size() > wonderswan::largestImage;
            return !tooLarge;
        }
    }
}

}  // namespace

bool loadTrace(const RunParameters& p, TracedRom& traced) {
    // The file is read whole: the trace jumps around in it.
    InputBlocks& input = traced.input;
    std::vector<std::uint8_t>& rom = traced.rom;
    // loadWholeInput refuses an oversized input and brings a stream into memory; the size it
    // leaves is used here only to reserve.
    if (!loadWholeInput(p, input)) return false;
    rom.reserve(input.size());
    bool tooLarge = false;
    // tooLarge tells the two failures apart: the size limit names the largest image, anything else
    // reports the reader's error.
    if (!readWhole(input, rom, tooLarge)) {
        if (tooLarge) {
            explain(p.inputPath, "more than " + std::to_string(wonderswan::largestImage) + " bytes (" +
                                     wonderswan::largestImageName +
                                     "), the largest image the WonderSwan maps: --trace reads the whole ROM into memory");
        } else {
            say("Failed to read input file \"" + p.inputPath + "\".");
            explainError(p.inputPath, input.error());
        }
        return false;
    }
    // Freeing the reader's buffer keeps the ROM from being held twice.
    input.dropBuffer();  // the ROM is in `rom` now
    std::vector<analysis::LabelEntry>& entries = traced.entries;
    // A bad label file ends the run here, before the trace and before any file is opened; the flag
    // passed says whether the ROM comes from standard input.
    if (auto error = analysis::readLabelFiles(p.labelFiles, p.inputPath == "-", entries)) {
        std::cerr << "morvanto: " << *error << std::endl;
        return false;
    }

    // The view is built over the mapping, so the mapping is made first; both live in `traced`
    // beside the ROM they describe.
    traced.mapping = std::make_unique<wonderswan::RomMapping>(rom.size(), p.wonderswan.banks);
    traced.view = std::make_unique<MappingView>(*traced.mapping);
    analysis::TraceInput traceInput;
    traceInput.rom = rom.data();
    traceInput.romSize = rom.size();
    traceInput.mapping = traced.view.get();
    traceInput.cpu = p.cpu;
    traceInput.labelEntries = &entries;
    // Handlers stored into the vector table are named after the interrupt
    // where the code wrote the base of the hardware vectors.
    static const analysis::InterruptNaming interrupts{wonderswan::intVectorPort, wonderswan::hardwareInterruptCount,
                                                      &wonderswan::hardwareInterruptShortName};
    // The trace input holds only pointers: rom, entries and the interrupt naming must stay alive
    // through the call to trace.
    traceInput.interrupts = &interrupts;
    wonderswan::Footer footer;
    // The reset far jump is the trace's own entry point; without it, only the label files and --at
    // start paths.
    if (wonderswan::Footer::fromImage(rom, footer) && footer.resetIsFarJump()) {
        traceInput.entries.push_back({footer.resetSegment, footer.resetOffset});
    } else {
        warn("the footer holds no reset jump: the trace starts from the label files only");
    }

    // --at (and --entry, the reset target again) starts a path as well.
    if (p.wonderswan.atGiven) traceInput.entries.push_back({p.wonderswan.at.segment, p.wonderswan.at.offset});

    // An error of the trace itself is reported as one line and ends the run before any output.
    if (auto error = analysis::trace(traceInput, traced.result)) {
        std::cerr << "morvanto: " << *error << std::endl;
        return false;
    }
    return true;
}

bool openTraceLabels(const RunParameters& p, ListingWriter& file, const FileIdentity& input) {
    // Without --save-labels nothing is opened, and the write and commit steps do nothing either.
    if (p.saveLabelsPath.empty() || file.open(p.saveLabelsPath, input)) return true;
    explain(p.saveLabelsPath, "cannot write the label file (--save-labels): " + file.reason());
    return false;
}

bool writeTraceLabels(const RunParameters& p, const TracedRom& traced, ListingWriter& file) {
    if (p.saveLabelsPath.empty()) return true;
    // Straight into the file's buffer, a piece at a time: the text of a
    // dense ROM's labels is megabytes, better not held twice more.
    class Pieces : public std::streambuf {
    public:
        // Text goes into a 16 KiB array; when it is full, overflow passes it on through sync and
        // then stores the character that did not fit.
        explicit Pieces(ListingWriter& to) : to_(to) { setp(piece_, piece_ + sizeof piece_); }
        int_type overflow(int_type c) override {
            sync();
            if (c != traits_type::eof()) {
                *pptr() = traits_type::to_char_type(c);
                pbump(1);
            }
            return traits_type::not_eof(c);
        }
        // Hands the pending bytes to the writer and starts the array over; flushing the ostream
        // calls this for the last partial piece.
        int sync() override {
            to_.writeText(pbase(), static_cast<std::size_t>(pptr() - pbase()));
            setp(piece_, piece_ + sizeof piece_);
            return 0;
        }

    private:
        ListingWriter& to_;
        char piece_[1 << 14];
    } pieces(file);
    std::ostream text(&pieces);
    analysis::writeSavedLabels(text, traced.result, traced.entries);
    text.flush();
    // If the flush fails, the label file is discarded and the reason reported.
    if (file.flush()) return true;
    file.discard();
    explain(p.saveLabelsPath, "cannot write the label file (--save-labels): " + file.reason());
    return false;
}

bool commitTraceLabels(const RunParameters& p, ListingWriter& file) {
    // close puts the label file in place; writeTracedOutput calls this only after the main output
    // has been closed.
    if (p.saveLabelsPath.empty() || file.close()) return true;
    explain(p.saveLabelsPath, "cannot write the label file (--save-labels): " + file.reason());
    return false;
}

std::vector<output::FooterFieldInfo> documentFooter(const std::vector<std::uint8_t>& rom,
                                                   const wonderswan::BankRegisters& banks) {
    std::vector<output::FooterFieldInfo> fields;
    // An image shorter than the footer yields no fields rather than a report on too few bytes.
    if (rom.size() < wonderswan::footerSize) return fields;
    for (const FooterField& field : footerFields(makeFooterReport(rom, banks)))
        fields.push_back({field.offset, field.size, field.meaning});
    return fields;
}

void reportTrace(const TracedRom& traced) {
    const analysis::TraceResult& result = traced.result;
    if (quiet()) return;
    // The bytes with a code bit, counted eight at a time.
    std::size_t codeBytes = 0;
    const std::vector<std::uint8_t>& flags = result.flags;
    // A byte with either code bit counts once: (word | word >> 1) & ones leaves bit 0 of a byte
    // set when its bit 0 or bit 1 was set, and multiplying by ones sums the eight bytes into the
    // top byte, e.g. bytes 01 02 00 00 00 00 00 00 give 2. The static_assert ties this to a mask
    // of the two low bits.
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    static_assert(analysis::CodeMask == 3);
    std::size_t k = 0;
    for (; flags.size() - k >= 8; k += 8) {
        std::uint64_t word;
        std::memcpy(&word, flags.data() + k, 8);
        codeBytes += (((word | (word >> 1)) & ones) * ones) >> 56;
    }
    // The last 0 to 7 bytes are counted one at a time.
    for (; k < flags.size(); ++k) codeBytes += (flags[k] & analysis::CodeMask) != 0;
    // The data bytes are the image size less the code bytes.
    std::cerr << "Traced " << counted(result.instructionCount, "instruction") << " ("
              << counted(codeBytes, "byte") << " of code, " << traced.rom.size() - codeBytes << " of data), "
              << counted(result.labels.size(), "label") << ", " << counted(result.suspects.size(), "suspect path") << "."
              << std::endl;
}

void reportSymbols(const analysis::SymbolResult& symbols) {
    if (quiet()) return;
    std::cerr << "Symbols: " << counted(symbols.symbols.size(), "operand") << " written as labels ("
              << counted(symbols.labelsAdded, "data label") << " and " << counted(symbols.ramNames, "RAM name")
              << " added); " << symbols.mayBeAddress.size() << " kept as a number: may be an address." << std::endl;
}

bool writeTracedOutput(const RunParameters& p, const TracedRom& traced, const std::function<bool()>& open,
                       const std::function<void()>& write, const std::function<bool()>& close) {
    ListingWriter labels;
    // The label file is opened before the main output, so if either fails to open, nothing has
    // been written.
    if (!openTraceLabels(p, labels, traced.input.identity()) || !open()) return false;
    write();
    // The labels are written before the output is closed and committed after it; the trace report
    // follows only when every step succeeds.
    if (!writeTraceLabels(p, traced, labels) || !close() || !commitTraceLabels(p, labels)) return false;
    reportTrace(traced);
    return true;
}

int runTracedListing(const RunParameters& p, TracedRom& traced) {
    if (!loadTrace(p, traced)) return 1;
    const InputBlocks& input = traced.input;
    const std::vector<std::uint8_t>& rom = traced.rom;
    const analysis::RomMapping& view = *traced.view;

    // The ROM is in memory with a known size, so the range is computed as that of a file, never of
    // a stream.
    const Range range = computeRange(p, rom.size(), false);
    if (!checkRangeInImage(p, range, rom.size())) return 1;

    output::DocumentOptions documentOptions;
    documentOptions.first = range.start;
    // An end below the start (the range wrapped modulo 2^32) makes the document run to the image's
    // end.
    documentOptions.end = range.end < range.start ? static_cast<std::uint32_t>(rom.size()) : range.end;
    documentOptions.cpu = p.cpu;
    documentOptions.annotate = p.wonderswan.annotate;
    documentOptions.padding = traced.mapping->padding();
    documentOptions.footer = documentFooter(rom, p.wonderswan.banks);
    // The listing writes the addresses in operands as labels, as the NASM
    // source does (the symbols add the labels they need before the document
    // reads the trace); the page and the JSON keep the numbers.
    std::optional<analysis::SymbolResult> symbols;
    // Symbols are found only for the plain listing; the optional keeps them alive while the
    // document holds a pointer to them.
    if (!p.html && !p.wonderswan.json) {
        symbols = analysis::findSymbols(rom.data(), rom.size(), p.cpu, view, traced.result);
        documentOptions.symbols = &*symbols;
    }
    output::Document document(rom.data(), rom.size(), traced.result, view, std::move(documentOptions));

    output::TracedListingOptions options;
    options.format.lineNumbers = !p.noLines;
    options.format.hexBytes = !p.noHex;
    // Offsets take four digits when the document spans at most 0x10000 bytes (e.g. first 0, end
    // 0x10000), else six.
    options.format.offsetDigits = document.options().end - document.first() <= 0x10000 ? 4 : 6;
    options.att = p.attSyntax;
    // Translates the offset column option into the traced listing's own column setting.
    switch (p.wonderswan.offsets) {
    case OffsetColumn::Range: options.column = output::AddressColumn::Range; break;
    case OffsetColumn::File: options.column = output::AddressColumn::File; break;
    case OffsetColumn::Cpu: options.column = output::AddressColumn::Cpu; break;
    }
    // With annotate, the footer as its fields, as the annotated listing shows it.
    options.footerFields = p.wonderswan.annotate;
    ListingWriter listing;
    std::size_t count = 0;
    // The lambda picks the format when it runs and keeps the instruction count for the final
    // report.
    const auto write = [&] {
        if (p.html) {
            output::HtmlOptions html;
            html.title = p.inputPath;
            html.att = p.attSyntax;
            count = output::writeHtml(listing, document, html);
        } else if (p.wonderswan.json) {
            count = output::writeJson(listing, document, output::JsonOptions{p.inputPath});
        } else {
            count = output::writeTracedListing(listing, document, options);
        }
    };
    // A failure in opening, writing the labels, closing or committing has already been reported,
    // so the run just ends with status 1.
    if (!writeTracedOutput(
            p, traced, [&] { return openOutput(listing, p, input.identity()); }, write,
            [&] { return closeOutput(listing, p); }))
        return 1;
    reportWritten(count, p);
    // The symbol line appears only when symbols were found, which is only for the plain listing.
    if (symbols) reportSymbols(*symbols);
    return 0;
}

}  // namespace morvanto::cli
