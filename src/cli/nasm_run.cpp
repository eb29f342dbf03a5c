// The --nasm run: the range as NASM source, and with --verify the source
// assembled by NASM and compared with the range.
#include "cli/nasm_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "formatters/nasm_formatter.h"
#include "cli/console.h"
#include "cli/input_blocks.h"
#include "output/listing_writer.h"
#include "output/nasm_source.h"
#include "cli/rom_info.h"
#include "cli/run.h"
#include "cli/traced_run.h"
#include "output/traced_nasm.h"
#include "cli/wonderswan_listing.h"
#include "morvanto/decoder.h"

extern char** environ;

namespace morvanto::cli {

using output::ListingWriter;
using output::NasmSourceSettings;
using output::NasmSource;
using output::FileIdentity;
namespace {

// An error of the run, on standard error.
void complain(const std::string& line) { std::cerr << "morvanto: " << line << std::endl; }

// What the run found or did, on standard error; left out with --quiet.
void note(const std::string& line) {
    if (!quiet()) std::cerr << line << std::endl;
}

constexpr const char* layoutComment[] = {
    "; One section per 64 KiB bank of the ROM, each after the one before; vstart= is",
    "; the offset the CPU sees at its first byte, so a label is its offset in its",
    "; segment. A bank keeps its size and the footer its place: the fill_until",
    "; line in front of each counts its filler itself, so code and data before it",
    "; can grow and shrink, and NASM stops with the bank's name when one outgrows",
    "; its room.",
};

std::string hexNumber(std::uint64_t value, int digits) {
    static const char hex[] = "0123456789abcdef";
    std::string s;
    do {
        s.insert(s.begin(), hex[value & 15]);
        value >>= 4;
    } while (value != 0);
    while (static_cast<int>(s.size()) < digits) s.insert(s.begin(), '0');
    return "0x" + s;
}

// The executable `name` in one of the directories of PATH, or "".
std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return "";
    std::string dirs(path);
    std::size_t from = 0;
    while (from <= dirs.size()) {
        std::size_t to = dirs.find(':', from);
        if (to == std::string::npos) to = dirs.size();
        // An empty entry is the current directory. (Built by appending: GCC's
        // -Wrestrict misreads assignments of literals in sanitizer builds.)
        std::string candidate;
        if (to == from) candidate.push_back('.');
        else candidate.append(dirs, from, to - from);
        candidate.push_back('/');
        candidate.append(name);
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        from = to + 1;
    }
    return "";
}

bool readWholeFile(const std::string& path, std::vector<std::uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::string sourceLine(const std::string& path, std::uint64_t number) {
    std::ifstream in(path);
    std::string line;
    for (std::uint64_t k = 1; k <= number && std::getline(in, line); ++k) {
        if (k == number) return line;
    }
    return "";
}

// Whether the footer's checksum of a whole image matches its bytes.
void reportChecksum(const std::vector<std::uint8_t>& image) {
    if (image.size() < wonderswan::footerSize) return;
    const std::size_t at = image.size() - 2;
    const auto stored = static_cast<std::uint16_t>(image[at] | (image[at + 1] << 8));
    const std::uint16_t sum = wonderswan::checksum(image.data(), image.size());
    note("Checksum of nasm's output: stored " + hexNumber(stored, 4) + ", computed " + hexNumber(sum, 4) +
             (stored == sum ? ": it matches." : ": it does not match (--fix-checksum corrects it)."));
}

// Assembles `source` with nasm and compares the result with `expected`;
// with `wholeImage`, also says whether the checksum of nasm's output matches.
int verify(const std::string& source, const std::vector<std::uint8_t>& expected, const NasmSource& written,
           int offsetDigits, bool wholeImage) {
    const std::string nasmPath = findOnPath("nasm");
    if (nasmPath.empty()) {
        complain("Cannot verify: nasm was not found on PATH (Debian package nasm).");
        return 1;
    }
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        complain("Cannot verify: \"" + source + "\" is not a regular file that nasm could read.");
        return 1;
    }
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/morvanto-verify-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int tmp = ::mkstemp(name.data());
    if (tmp < 0) {
        complain("Cannot verify: no temporary file for nasm's output (" + std::string(std::strerror(errno)) + ").");
        return 1;
    }
    ::close(tmp);
    const std::string binary(name.data());

    // A name that starts with '-' would be read by nasm as an option.
    const std::string sourceArgument = source.rfind("-", 0) == 0 ? "./" + source : source;
    std::vector<std::string> args = {"nasm", "-f", "bin", "-o", binary, sourceArgument};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    note("Verifying: nasm assembles \"" + source + "\" (" + counted(static_cast<std::uint64_t>(info.st_size), "byte") +
         ") and morvanto compares its output with the " + counted(expected.size(), "byte") + " of the range...");
    pid_t pid = 0;
    int status = 0;
    const int spawned = ::posix_spawn(&pid, nasmPath.c_str(), nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) {
        ::unlink(binary.c_str());
        complain("Cannot verify: nasm could not be started (" + std::string(std::strerror(spawned)) + ").");
        return 1;
    }
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::unlink(binary.c_str());
        complain("Verification failed: nasm could not assemble \"" + source + "\" (its messages are above).");
        return 1;
    }
    std::vector<std::uint8_t> produced;
    const bool read = readWholeFile(binary, produced);
    ::unlink(binary.c_str());
    if (!read) {
        complain("Cannot verify: nasm's output could not be read.");
        return 1;
    }
    if (wholeImage) reportChecksum(produced);

    const std::size_t common = std::min(produced.size(), expected.size());
    std::size_t at = 0;
    while (at < common && produced[at] == expected[at]) ++at;
    if (at == common && produced.size() == expected.size()) {
        note("Verified: nasm rebuilds the " + counted(expected.size(), "byte") + " exactly.");
        return 0;
    }
    std::string message = "Verification failed at offset " + hexNumber(at, offsetDigits) + ": ";
    if (at < common) {
        message += "expected " + hexNumber(expected[at], 2) + ", nasm produced " + hexNumber(produced[at], 2);
    } else if (at < expected.size()) {
        message += "nasm's output ends there (" + std::to_string(produced.size()) + " of " +
                   counted(expected.size(), "byte") + ")";
    } else {
        message += "nasm produced " + counted(produced.size(), "byte") + ", " +
                   std::to_string(expected.size()) + " expected";
    }
    const std::uint64_t line = written.lineOf(at < expected.size() ? at : expected.size() - 1);
    if (line != 0) message += "; line " + std::to_string(line) + ": " + sourceLine(source, line);
    complain(message);
    return 1;
}

// The summary: instructions written, their share as NASM instructions and
// the causes of the rest.
void report(const NasmSource& source, const RunParameters& p) {
    const std::uint64_t total = source.instructionCount();
    const std::uint64_t data = source.dataInstructionCount();
    reportWritten(total, p);
    if (total > 0) {
        const std::uint64_t permille = (total - data) * 1000 / total;
        std::string line = "NASM source: " + std::to_string(total - data) + " of " + counted(total, "instruction") +
                           " as instructions (" + std::to_string(permille / 10) + "." +
                           std::to_string(permille % 10) + " %), cpu " + nasm::cpuLevelName(source.level());
        note(line);
        for (std::size_t k = 1; k < static_cast<std::size_t>(nasm::Fallback::Count); ++k) {
            const auto cause = static_cast<nasm::Fallback>(k);
            if (source.fallbackCount(cause) != 0)
                note("  as data: " + std::to_string(source.fallbackCount(cause)) + " " +
                     nasm::fallbackName(cause));
        }
    }
}

// --nasm --trace: the traced ROM (or the range of it) as NASM source.
int runTracedNasm(const RunParameters& p) {
    TracedRom traced;
    if (!openInputFile(p.inputPath, traced.input) || !loadTrace(p, traced)) return 1;
    const std::vector<std::uint8_t>& rom = traced.rom;
    const Range range = computeRange(p, rom.size(), false);
    if (!checkRangeInImage(p, range, rom.size())) return 1;
    output::DocumentOptions options;
    options.cpu = p.cpu;
    options.first = static_cast<std::uint32_t>(std::min<std::uint64_t>(range.start, rom.size()));
    options.end = range.end < range.start ? static_cast<std::uint32_t>(rom.size())
                                          : static_cast<std::uint32_t>(std::min<std::uint64_t>(range.end, rom.size()));
    options.end = std::max(options.end, options.first);
    options.padding = traced.mapping->padding();
    options.footer = documentFooter(rom, traced.mapping->banks());
    // The symbols add the labels they need to the trace before the document reads it.
    const analysis::SymbolResult symbols =
        analysis::findSymbols(rom.data(), rom.size(), p.cpu, *traced.view, traced.result);
    options.symbols = &symbols;
    output::Document document(rom.data(), rom.size(), traced.result, *traced.view, options);

    NasmSourceSettings settings;
    settings.cpu = p.cpu;
    settings.sections = true;
    settings.offsetComments = !p.noLines;
    settings.offsetDigits = options.end - options.first <= 0x10000 ? 4 : 6;
    settings.recordLines = p.verify;
    settings.title = "NASM source of \"" + p.inputPath + "\" (traced, from offset " + hexNumber(options.first, 6) +
                     "), written by morvanto";
    if (!options.footer.empty() && options.first == 0 && options.end == rom.size())
        settings.afterRebuild = "after an edit, correct the footer's checksum with: morvanto ROM --fix-checksum --in-place";
    NasmSource source;
    const auto write = [&] {
        // Standard output or a pipe: a pass that writes nothing finds the
        // cpu level first, and the source streams.
        if (source.waitsForLevel()) {
            source.beginLevelPass();
            output::writeTracedNasm(source, document);
            source.endLevelPass();
        }
        for (const char* line : layoutComment) source.rawLine(line, std::strlen(line));
        output::writeTracedNasm(source, document);
    };
    if (!writeTracedOutput(
            p, traced, [&] { return openOutput(source, p, traced.input.identity(), settings); }, write,
            [&] { return closeOutput(source, p); }))
        return 1;
    report(source, p);
    reportSymbols(symbols);
    if (!p.verify) return 0;
    const std::vector<std::uint8_t> expected(rom.begin() + options.first, rom.begin() + options.end);
    return verify(p.outputPath, expected, source, settings.offsetDigits,
                  options.first == 0 && options.end == rom.size());
}

}  // namespace

int runNasm(const RunParameters& parameters) {
    if (parameters.trace) return runTracedNasm(parameters);
    RunParameters p = parameters;
    InputBlocks input;
    // --at and --entry: the range and org from a CPU address.
    if (!openInput(p, input)) return 1;
    Range range = computeRange(p, input.size(), input.isStream());
    const bool emptyKnown = range.endKnown && range.end <= range.start;
    // The input is whole in memory or a file of a known size by now.
    if (!checkRangeInImage(p, range, input.size())) return 1;

    NasmSourceSettings settings;
    settings.cpu = p.cpu;
    settings.org = p.eip;
    settings.offsetComments = !p.noLines;
    settings.offsetDigits = (range.endKnown && range.end - range.start <= 0x10000) ? 4 : 6;
    settings.recordLines = p.verify;
    settings.title = "NASM source of \"" + p.inputPath + "\" from offset " + hexNumber(range.start, 6) +
                     ", written by morvanto";
    NasmSource source;
    if (!openOutput(source, p, input.identity(), settings)) return 1;

    const Decoder decoder(settings.cpu);
    Instruction insn;
    // Walks the range from its start: `run` takes the instructions of a run
    // of it from `offset` on, its first from `window`, the others while their
    // windows lie in the `available` bytes in memory there (`left` bytes of
    // the range from there on), and gives the bytes it took, or 0 to stop;
    // false when the input could not be read.
    const auto walk = [&](auto&& run) {
        if (emptyKnown) return true;
        std::uint64_t position = range.start;
        std::uint64_t end = range.endKnown ? range.end : ~std::uint64_t{0};
        input.start(position);
        while (position < end) {
            const std::uint8_t* window = input.window(position);
            if (window == nullptr) return false;
            if (input.endReached() && input.endPosition() < end) end = input.endPosition();
            if (position >= end) break;
            const std::size_t taken =
                run(position - range.start, window, input.loadedFrom(position, window), end - position);
            if (taken == 0) break;
            position += taken;
        }
        return true;
    };
    const auto readFailed = [&] {
        // As in the listing: the read failure, and no source presented as done.
        source.discard();
        reportReadFailure(p, input.error());
        return 1;
    };

    // Standard output or a pipe gets the cpu line first: where the input
    // can be read twice, a first pass finds the level (up to the first
    // instruction at the highest), and the source streams.
    if (source.waitsForLevel() && !input.isStream()) {
        nasm::CpuLevel level = nasm::CpuLevel::I8086;
        const bool read = walk([&](std::uint64_t offset, const std::uint8_t* window, std::size_t,
                                   std::uint64_t left) -> std::size_t {
            const std::size_t size =
                left < InputBlocks::windowSize ? static_cast<std::size_t>(left) : InputBlocks::windowSize;
            decoder.decode(p.codeBase, static_cast<std::uint32_t>(p.eip + offset), window, size, insn);
            const std::size_t length = output::cutOff(insn, size) ? size : insn.length;
            level = std::max(level, source.levelOf(offset, insn, window, length));
            return level != nasm::CpuLevel::Nehalem ? length : 0;
        });
        if (!read) return readFailed();
        source.settleLevel(level);
    }

    std::vector<std::uint8_t> copy;  // the range, for the comparison
    // The walk again, each instruction decoded and written by the source, a
    // run of them in memory in one call.
    const bool read = walk([&](std::uint64_t offset, const std::uint8_t* window, std::size_t available,
                               std::uint64_t left) {
        const std::size_t taken = source.decodeRun(decoder, p.codeBase, static_cast<std::uint32_t>(p.eip + offset),
                                                   offset, window, available, left, InputBlocks::windowSize);
        if (p.verify) copy.insert(copy.end(), window, window + taken);
        return taken;
    });
    if (!read) return readFailed();

    if (!closeOutput(source, p)) return 1;
    report(source, p);
    if (p.verify)
        return verify(p.outputPath, copy, source, settings.offsetDigits,
                      range.start == 0 && !input.isStream() && copy.size() == input.size());
    return 0;
}

}  // namespace morvanto::cli
