// Command line of the morvanto program: option declarations, the argument
// check that runs before the option library, and the conversion of hex texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvanto/instruction.h"
#include "cli/wonderswan_options.h"

namespace cxxopts {
class Options;
}

namespace morvanto::cli {

// Everything the disassembly run needs from the command line.
struct RunParameters {
    std::string inputPath;
    std::string outputPath;
    std::string startText;
    std::string lengthText;
    std::string bankText;
    bool bankGiven = false;  // the bank option appeared, whatever its value
    std::uint32_t codeBase = 0;
    std::uint32_t eip = 0;
    bool attSyntax = false;
    bool noLines = false;
    bool noHex = false;
    CpuMode cpu = CpuMode::X86;  // --cpu
    WonderSwanOptions wonderswan;
    bool nasm = false;    // NASM source instead of a listing
    bool verify = false;  // assemble the NASM source and compare
    // The traced listing (--trace; --labels and --save-labels imply it).
    bool trace = false;
    std::vector<std::string> labelFiles;
    std::string saveLabelsPath;
    bool html = false;  // with trace: the traced ROM as one HTML page
    // A range more than a bank past the end of the input is listed (its
    // bytes there as zero) instead of refused as a typo.
    bool pastEnd = false;
    bool quiet = false;  // no banner, no progress, no summary
};

// One declared option as the argument check sees it.
struct DeclaredOption {
    std::string shortName;               // one letter, or empty
    std::vector<std::string> longNames;
    bool takesValue = false;             // false for flags
};

// The outcome of checking the argument vector before the library parses it.
struct ArgumentCheck {
    // The arguments the library may parse (program name first): all of them,
    // or those in front of the rejected one. A long option whose "=" value
    // holds a line break is handed over as the option and the value apart,
    // because the library's pattern for "--name=value" stops at line breaks.
    std::vector<std::string> arguments;
    // The message for the first argument that breaks the command-line syntax
    // in a way the library would not report (or would report differently).
    // The library still parses the arguments in front of it first: an error
    // it finds there comes earlier on the command line and wins.
    std::optional<std::string> rejection;
};

// Declares the options and the positional input on `options`.
void declareOptions(cxxopts::Options& options);

// The declared options, read back from the library's declarations.
std::vector<DeclaredOption> declaredOptions(const cxxopts::Options& options);

// Walks the arguments left to right the way the parser consumes them and
// stops at the first one that is not valid option syntax, a letter or long
// name that is not declared, an option taking a value inside a short group
// (not at its end), or an unreadable flag value the library cannot see.
ArgumentCheck checkArguments(int argc, const char* const* argv,
                             const std::vector<DeclaredOption>& declared);

// Rewrites a library message with ASCII apostrophes around the quoted name.
std::string withAsciiQuotes(const std::string& message);

// Reads a hexadecimal number the way a formatted stream extraction in hex
// mode does: leading blanks, optional sign (minus negates modulo 2^32),
// optional 0x/0X, digits up to the first non-digit. Text without a number
// gives 0; a number that does not fit in 32 bits gives 0xFFFFFFFF.
std::uint32_t parseHex(const std::string& text);

// What the program entry does after parsing.
struct CommandLineOutcome {
    enum class Action { Run, Usage, Version, Rejected } action = Action::Usage;
    RunParameters parameters;  // for Run
    std::string text;          // usage text for Usage, message for Rejected
    // For Rejected: the message is the program's own (it gets the program's
    // name in front), not the option library's.
    bool ours = false;
    // Lines for standard error that say what the run leaves aside (each
    // without the program's name).
    std::vector<std::string> notes;
    bool quiet = false;        // --quiet: no banner, no summary
};

// Declares, checks and parses the command line.
CommandLineOutcome parseCommandLine(int argc, const char* const* argv);

}  // namespace morvanto::cli
