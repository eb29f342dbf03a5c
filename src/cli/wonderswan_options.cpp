/*
 * Declares the WonderSwan group of command-line options and reads a parse result back into a
 * WonderSwanOptions. readWonderSwanOptions first copies the flags and notes which options of other
 * groups were given, then parses the values of --offsets, --bank-regs and --at, and last rejects
 * combinations that do not work. The first problem found is returned as the message, so a later
 * check never runs once an earlier one fails.
 */
#include "cli/wonderswan_options.h"

#include "cli/option_library.h"

namespace morvanto::cli {

using output::OffsetColumn;

void declareWonderSwanOptions(cxxopts::Options& options) {
    options.add_options("WonderSwan")
        ("info", "Print the ROM footer (header) and end", cxxopts::value<bool>()->default_value("false"), "")
        ("json", "With --info: one JSON object; with --trace: the traced ROM as JSON", cxxopts::value<bool>()->default_value("false"), "")
        ("offsets", "Offset column: range, file or cpu (SEG:OFF)",
         cxxopts::value<std::string>()->default_value("range"), "WHAT")
        ("at", "Start the listing at a CPU address (hex SEG:OFF)", cxxopts::value<std::string>(), "SEG:OFF")
        ("bank-regs", "Bank registers wherever CPU addresses are worked out (power-on: all FF)",
         cxxopts::value<std::string>(), "C0=..,C2=..,C3=..")
        ("entry", "Start the listing at the footer's reset jump target",
         cxxopts::value<bool>()->default_value("false"), "")
        ("annotate", "Comment port accesses, interrupts and the footer",
         cxxopts::value<bool>()->default_value("false"), "")
        ("fix-checksum", "Write the ROM with its footer checksum corrected to the -o file",
         cxxopts::value<bool>()->default_value("false"), "")
        ("in-place", "With --fix-checksum: write over the input file instead",
         cxxopts::value<bool>()->default_value("false"), "");
}

std::string readWonderSwanOptions(const cxxopts::ParseResult& result, WonderSwanOptions& out) {
    out.info = result["info"].as<bool>();
    out.json = result["json"].as<bool>();
    out.entry = result["entry"].as<bool>();
    out.annotate = result["annotate"].as<bool>();
    out.fixChecksum = result["fix-checksum"].as<bool>();
    out.inPlace = result["in-place"].as<bool>();
    // -s and -b both count as choosing the start, so the --at/--entry and --fix-checksum checks
    // below reject either one.
    out.startGiven = result.count("start") > 0 || result.count("bank") > 0;
    out.lengthGiven = result.count("length") > 0;
    out.baseGiven = result.count("base") > 0;
    out.eipGiven = result.count("eip") > 0;
    out.outputGiven = result.count("output") > 0;

    const std::string offsets = result["offsets"].as<std::string>();
    // The match is exact: "Range" or "CPU" gets the error message.
    if (offsets == "range") out.offsets = OffsetColumn::Range;
    else if (offsets == "file") out.offsets = OffsetColumn::File;
    else if (offsets == "cpu") out.offsets = OffsetColumn::Cpu;
    else return "--offsets: \"" + offsets + "\" is not range, file or cpu";

    // out.banks keeps its default when the option is absent; parseBankRegisters signals success
    // with an empty string.
    if (result.count("bank-regs") > 0) {
        const std::string error = wonderswan::parseBankRegisters(result["bank-regs"].as<std::string>(), out.banks);
        if (!error.empty()) return "--bank-regs: " + error;
    }
    if (result.count("at") > 0) {
        const std::string text = result["at"].as<std::string>();
        // atGiven is set only after the address parses, so startsAtCpuAddress stays false on a bad
        // --at.
        const auto address = wonderswan::parseCpuAddress(text);
        if (!address) return "--at: \"" + text + "\" is not a CPU address SEG:OFF (hex, e.g. 9000:311C)";
        out.at = *address;
        out.atGiven = true;
    }

    // A traced run is --trace, --labels or --save-labels, so --json goes with any of the three.
    const bool traced = result["trace"].as<bool>() || result.count("labels") > 0 || result.count("save-labels") > 0;
    if (out.json && !out.info && !traced) return "--json goes with --info or --trace";
    if (out.inPlace && !out.fixChecksum) return "--in-place goes with --fix-checksum";
    // The corrected ROM needs exactly one destination: the -o file or the input with --in-place,
    // never both or neither.
    if (out.fixChecksum) {
        if (out.inPlace && out.outputGiven) return "--in-place writes over the input: leave out -o";
        if (!out.inPlace && !out.outputGiven)
            return "--fix-checksum writes the corrected ROM to the -o file (or over the input with --in-place)";
        if (out.info || out.annotate || out.startsAtCpuAddress() || out.startGiven || out.lengthGiven)
            return "--fix-checksum writes the whole ROM: leave out the listing's options";
    }
    // Both given is reported before the per-option checks, so "--entry -s 0" gives "--entry
    // chooses the start: leave out -s and -b".
    if (out.atGiven && out.entry) return "--at and --entry both choose the start: give one of them";
    if (out.startsAtCpuAddress()) {
        const char* option = out.atGiven ? "--at" : "--entry";
        if (out.startGiven) return std::string(option) + " chooses the start: leave out -s and -b";
        if (out.baseGiven || out.eipGiven) return std::string(option) + " sets --base and --eip: leave them out";
    }
    // An empty string means every value and combination was accepted.
    return {};
}

}  // namespace morvanto::cli
