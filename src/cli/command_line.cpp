/*
 * Builds and checks the program's command line in two passes around the cxxopts option library.
 * declareOptions, followed by declareWonderSwanOptions, fills one cxxopts::Options object.
 * declaredOptions reads those declarations back so that checkArguments can walk argv first. That
 * walk rewrites a few flag values and line-broken values into forms the library reads, and it
 * records the first argument the library would miss or report differently. parseCommandLine parses
 * the checked arguments, lets a library error win over the recorded rejection, then fills
 * RunParameters and refuses combinations that leave no single output. Library errors come back
 * with ASCII quotes and, for an unreadable value, a note naming its option.
 */
#include "cli/command_line.h"

#include "cli/option_library.h"

#include <cstring>
#include <sstream>

namespace morvanto::cli {
namespace {

// Only the ASCII ranges count, so a letter outside ASCII is never an option character, whatever
// the locale.
bool isAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Builds the library's message shape so that the check's messages read like the library's own:
// quoted("Option", "x", " does not exist") gives "Option 'x' does not exist".
std::string quoted(const char* what, const std::string& name, const char* tail) {
    return std::string(what) + " '" + name + "'" + tail;
}

std::string notDeclared(const std::string& name) { return quoted("Option", name, " does not exist"); }

// Returns the first option whose short name is exactly this character; options with an empty short
// name never match.
const DeclaredOption* findShort(const std::vector<DeclaredOption>& declared, char letter) {
    for (const DeclaredOption& option : declared)
        if (option.shortName.size() == 1 && option.shortName[0] == letter) return &option;
    return nullptr;
}

// Searches every long name of every option and returns the first owner, or null when the name is
// not declared.
const DeclaredOption* findLong(const std::vector<DeclaredOption>& declared, const std::string& name) {
    for (const DeclaredOption& option : declared)
        for (const std::string& longName : option.longNames)
            if (longName == name) return &option;
    return nullptr;
}

// The library's unsigned 32-bit parser misses some overflows: 8589934591 and
// 0x1ffffffff read as 0xffffffff. A decimal or 0x number of base or eip that
// does not fit in 32 bits is unreadable; anything else the library judges.
bool overflowsUnsigned32(const DeclaredOption& option, const std::string& value) {
    // Only the two 32-bit options, recognised by their first long name, are checked; any other
    // option returns false at once.
    if (option.longNames.empty() || (option.longNames[0] != "base" && option.longNames[0] != "eip")) return false;
    // Only a lowercase "0x" with at least one character after it selects base 16; "0x" alone is
    // read as decimal and stops at the x.
    const bool hex = value.size() > 2 && value[0] == '0' && value[1] == 'x';
    std::uint64_t number = 0;
    for (std::size_t k = hex ? 2 : 0; k < value.size(); ++k) {
        const char c = value[k];
        int digit;
        // A character that is no digit of the chosen base ends the check with false, leaving the
        // text to the library's parser.
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        // The 64-bit sum is tested after every digit, so it stops as soon as it passes 0xFFFFFFFF
        // and cannot wrap: 4294967296 trips on its last digit, 0x100000000 on its ninth hex digit.
        number = number * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
        if (number > 0xFFFFFFFFu) return true;
    }
    return false;
}

}  // namespace

// Every option but labels gets a default, so each later as<T>() finds a value, while count() still
// reports only what the command line gave; the labels read is therefore guarded by count.
void declareOptions(cxxopts::Options& options) {
    options.add_options()
        ("i,input", "Input file", cxxopts::value<std::string>()->default_value(""), "")
        ("o,output", "Output file", cxxopts::value<std::string>()->default_value("output.txt"), "")
        ("s,start", "Start offset (hex)", cxxopts::value<std::string>()->default_value("0"), "")
        ("l,length", "Length to read (hex)", cxxopts::value<std::string>()->default_value("0"), "")
        ("b,bank", "Bank to read (hex)", cxxopts::value<std::string>()->default_value("0"), "")
        ("base", "Disassembler base address", cxxopts::value<std::uint32_t>()->default_value("0"), "")
        ("eip", "Disassembler EIP register", cxxopts::value<std::uint32_t>()->default_value("0"), "")
        ("att", "Use AT&T syntax", cxxopts::value<bool>()->default_value("false"), "")
        ("no-lines", "Don't print line numbers", cxxopts::value<bool>()->default_value("false"), "")
        ("no-hex", "Don't print hex values", cxxopts::value<bool>()->default_value("false"), "")
        ("cpu", "Instruction set: x86 or v30mz (the WonderSwan's CPU; the default with --trace)",
         cxxopts::value<std::string>()->default_value("x86"), "")
        ("nasm", "Write NASM source that rebuilds the range", cxxopts::value<bool>()->default_value("false"), "")
        ("verify", "With --nasm: assemble the source with nasm and compare", cxxopts::value<bool>()->default_value("false"), "")
        ("trace", "Trace the code from the entry points; the rest is data", cxxopts::value<bool>()->default_value("false"), "")
        ("labels", "Read a label file (repeatable; implies --trace)", cxxopts::value<std::vector<std::string>>(), "FILE")
        ("save-labels", "Write every label of the trace to FILE (implies --trace)", cxxopts::value<std::string>()->default_value(""), "FILE")
        ("past-end", "List a range that lies more than 64 KiB past the end of the input (zeros there) instead of refusing it as a typo",
         cxxopts::value<bool>()->default_value("false"), "")
        ("html", "With --trace: the traced ROM as one HTML page with a map of it", cxxopts::value<bool>()->default_value("false"), "")
        ("quiet", "No banner, progress or summary: only warnings and errors", cxxopts::value<bool>()->default_value("false"), "")
        ("version", "Print the version and end", cxxopts::value<bool>()->default_value("false"), "")
        ("h,help", "Print usage", cxxopts::value<bool>()->default_value("false"), "");
    // The first positional argument is stored as the input option, so the input can be given bare
    // or with -i.
    options.positional_help("Input file");
    options.show_positional_help();  // -i, --input is listed with the other options
    options.parse_positional({"input"});
}

// Walks every group the library holds, so options declared on the same object by other functions
// are included as long as they were declared before this call.
std::vector<DeclaredOption> declaredOptions(const cxxopts::Options& options) {
    std::vector<DeclaredOption> declared;
    for (const std::string& group : options.groups()) {
        for (const cxxopts::HelpOptionDetails& details : options.group_help(group).options) {
            // Options with an implicit value (the flags) never take the next argument.
            declared.push_back({details.s, details.l, !details.has_implicit});
        }
    }
    return declared;
}

ArgumentCheck checkArguments(int argc, const char* const* argv,
                             const std::vector<DeclaredOption>& declared) {
    ArgumentCheck check;
    // The program name goes first so that the result is a complete argument vector for the
    // library.
    if (argc > 0) check.arguments.emplace_back(argv[0]);
    // Returns a copy of check with the message set; arguments then holds only what was accepted
    // before the bad argument.
    auto reject = [&](std::string message) {
        check.rejection = std::move(message);
        return check;
    };

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The "--" itself is kept, so the library also treats what follows as positional.
        if (arg == "--") {
            // Everything after "--" is positional.
            for (; i < argc; ++i) check.arguments.emplace_back(argv[i]);
            break;
        }
        // Anything that does not start with '-', and a lone "-" (standard input), passes through
        // unchanged.
        if (arg.size() < 2 || arg[0] != '-') {
            check.arguments.push_back(arg);  // positional, "-" included
            continue;
        }

        if (arg[1] == '-') {
            // Long option: --name or --name=value; the name is a letter or
            // digit followed by at least one letter, digit, '-' or '_'.
            std::size_t end = 2;
            // The argument has at least three characters here, because "--" was handled above, so
            // arg[2] exists.
            if (!isAsciiAlnum(arg[end]))
                return reject(quoted("Argument", arg, " starts with a - but has incorrect syntax"));
            ++end;
            while (end < arg.size() && (isAsciiAlnum(arg[end]) || arg[end] == '-' || arg[end] == '_'))
                ++end;
            // end < 4 refuses one-character names such as "--a"; any character other than '='
            // after the name, as in "--in.put", is bad syntax too.
            if (end < 4 || (end < arg.size() && arg[end] != '='))
                return reject(quoted("Argument", arg, " starts with a - but has incorrect syntax"));
            const std::string name = arg.substr(2, end - 2);
            const DeclaredOption* option = findLong(declared, name);
            if (option == nullptr) return reject(notDeclared(name));

            // For "--name=value", the value is checked here, and the argument is rewritten only
            // where the library would misread it.
            if (end < arg.size()) {
                const std::string value = arg.substr(end + 1);
                // Example: --base=0x1ffffffff is refused here in the library's wording instead of
                // being read as 0xffffffff.
                if (overflowsUnsigned32(*option, value)) return reject(quoted("Argument", value, " failed to parse"));
                // The one-letter spellings of a flag value are expanded: --att=T becomes
                // --att=true and --att=f becomes --att=false.
                if (!option->takesValue && value.size() == 1 && (value == "t" || value == "T")) {
                    check.arguments.push_back("--" + name + "=true");  // what the library reads as true
                } else if (!option->takesValue && value.size() == 1 && (value == "f" || value == "F")) {
                    check.arguments.push_back("--" + name + "=false");
                } else if (value.find_first_of("\r\n") == std::string::npos) {
                    check.arguments.push_back(arg);
                } else if (option->takesValue) {
                    // A value holding a line break is split into two arguments, so "--output=a\nb"
                    // becomes "--output" followed by "a\nb".
                    check.arguments.push_back("--" + name);
                    check.arguments.push_back(value);
                } else {
                    // No flag value holds a line break.
                    return reject(quoted("Argument", value, " failed to parse"));
                }
                continue;
            }
            // The separate form "--base VALUE" gets the same overflow check as "--base=VALUE".
            if (option->takesValue && i + 1 < argc && overflowsUnsigned32(*option, argv[i + 1]))
                return reject(quoted("Argument", argv[i + 1], " failed to parse"));
            check.arguments.push_back(arg);
            // The next argument is copied as this option's value without being checked as an
            // option, whatever it starts with; the scan resumes after it.
            if (option->takesValue && i + 1 < argc) check.arguments.emplace_back(argv[++i]);
            continue;
        }

        // A group of short options: letters and digits only.
        for (std::size_t k = 1; k < arg.size(); ++k)
            if (!isAsciiAlnum(arg[k]))
                return reject(quoted("Argument", arg, " starts with a - but has incorrect syntax"));
        // valueFollows marks a group that ends in a value-taking letter: "-hs" takes the next
        // argument as the value of s, while "-sh" is refused because s is not last.
        bool valueFollows = false;
        for (std::size_t k = 1; k < arg.size(); ++k) {
            const DeclaredOption* option = findShort(declared, arg[k]);
            // Each letter is looked up on its own, so in "-hz" an undeclared z is reported as
            // "Option 'z' does not exist".
            if (option == nullptr) return reject(notDeclared(std::string(1, arg[k])));
            if (!option->takesValue) continue;
            if (k + 1 != arg.size())
                return reject(quoted("Option", std::string(1, arg[k]), " requires an argument"));
            valueFollows = true;
        }
        check.arguments.push_back(arg);
        if (valueFollows && i + 1 < argc) check.arguments.emplace_back(argv[++i]);
    }
    return check;
}

std::string withAsciiQuotes(const std::string& message) {
    static const std::string left = "\xE2\x80\x98";   // U+2018
    static const std::string right = "\xE2\x80\x99";  // U+2019
    // The library's parse messages read: Option|Argument, blank, left quote,
    // the name or argument, right quote, a fixed tail. The name itself may
    // hold quote characters, so only the outer pair is replaced.
    const std::size_t open = message.find(left);
    const std::size_t close = message.rfind(right);
    // Unless a left quote comes before a right quote without overlapping it, the message is
    // returned untouched.
    if (open == std::string::npos || close == std::string::npos || close < open + left.size())
        return message;
    // Example: a message with the curly pair around x becomes "Option 'x' does not exist"; quote
    // characters inside the name stay as they are.
    return message.substr(0, open) + "'" +
           message.substr(open + left.size(), close - open - left.size()) + "'" +
           message.substr(close + right.size());
}

std::uint32_t parseHex(const std::string& text) {
    std::istringstream in(text);
    std::uint32_t value = 0;
    // On failure the extraction stores 0; on overflow it stores the maximum.
    in >> std::hex >> value;
    return value;
}

namespace {

// What the usage text leaves unsaid, after the library's list of options.
const char* const usageNotes =
    "\n"
    "Notes:\n"
    "  The input file \"-\" is standard input; -o - writes to standard output (the\n"
    "  messages then go to standard error).\n"
    "  -s, -l and -b are hexadecimal (0x optional); --base and --eip decimal, or\n"
    "  hexadecimal after 0x. Without -l the range runs to the end of the input\n"
    "  (-b: to the end of the bank); -b chooses the start, -s is then unused.\n"
    "  --no-lines leaves out the offset column.\n"
    "  A range more than 64 KiB past the end of the input is refused as a typo\n"
    "  unless --past-end is given.\n"
    "  -o defaults to output.txt (listing), output.asm (--nasm), output.html\n"
    "  (--html) or output.json (--trace --json); --info prints to standard output.\n"
    "  --bank-regs applies wherever CPU addresses are worked out: --at, --entry,\n"
    "  --info, --annotate and the traced outputs.\n"
    "  --trace, --info, --nasm, --at, --entry and --annotate read the whole ROM\n"
    "  (at most 256 MiB, the largest image the WonderSwan maps).\n"
    "  Every option and message: man morvanto";

// The option (as written on the command line) whose value the library could
// not read, for the message that names it; empty when none is found.
std::string optionWithValue(int argc, const char* const* argv, const std::string& value) {
    // Scanning stops at "--", and the first argument that matches wins.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") break;
        // Only long options are matched: rfind at position 0 tests for the "--" prefix.
        if (arg.rfind("--", 0) == 0) {
            const std::size_t equals = arg.find('=');
            // The "=" form matches for any long option and is returned whole, for example
            // "--att=yes".
            if (equals != std::string::npos && arg.substr(equals + 1) == value) return arg;
            // The separate form is matched only for --base and --eip, and is returned as, for
            // example, "--base 12x".
            if (equals == std::string::npos && i + 1 < argc && value == argv[i + 1] &&
                (arg == "--base" || arg == "--eip"))
                return arg + " " + value;
        }
    }
    return "";
}

// What a rejected command line's value should have been.
std::string unreadableValueNote(const std::string& option) {
    // rfind at position 0 is a prefix test, so "--base" and "--base=…" both get the number note;
    // every other option gets the flag note.
    if (option.rfind("--base", 0) == 0 || option.rfind("--eip", 0) == 0)
        return option + ": not a 32-bit number (decimal, or hexadecimal after 0x)";
    return option + ": a flag takes no value, or true/false (t, T, True, 1 / f, F, False, 0)";
}

}  // namespace

// Works in this order: declare, scan for --quiet, check, parse, then read and validate. Each
// failure returns at once, so only the first problem is reported, besides any notes.
CommandLineOutcome parseCommandLine(int argc, const char* const* argv) {
    CommandLineOutcome outcome;
    cxxopts::Options options("morvanto", "WonderSwan disassembler");
    declareOptions(options);
    declareWonderSwanOptions(options);
    // Known before parsing, so that even a rejected command line stays quiet.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], "--quiet") == 0) outcome.quiet = true;

    // declaredOptions runs after both declare calls, so the check sees every option the library
    // will parse.
    const ArgumentCheck check = checkArguments(argc, argv, declaredOptions(options));
    // The library takes a null-terminated char* array; the pointers stay valid because check and
    // its strings live until the function returns.
    std::vector<const char*> arguments;
    arguments.reserve(check.arguments.size() + 1);
    for (const std::string& a : check.arguments) arguments.push_back(a.c_str());
    arguments.push_back(nullptr);

    // Messages composed here are marked ours; those from the check or the library are not.
    auto reject = [&](std::string text) {
        outcome.action = CommandLineOutcome::Action::Rejected;
        outcome.text = std::move(text);
        outcome.ours = true;
        return outcome;
    };
    // The library's message for a value it cannot read, and a line naming the option.
    auto rejectUnreadable = [&](const std::string& message) {
        outcome.action = CommandLineOutcome::Action::Rejected;
        outcome.text = message;
        const std::string prefix = "Argument '";
        const std::string suffix = "' failed to parse";
        // Only a message shaped "Argument 'V' failed to parse" gets a note. V is cut out and
        // traced back to its option, so "--base 12x" adds "--base 12x: not a 32-bit number
        // (decimal, or hexadecimal after 0x)".
        if (message.rfind(prefix, 0) == 0 && message.size() >= prefix.size() + suffix.size() &&
            message.compare(message.size() - suffix.size(), suffix.size(), suffix) == 0) {
            const std::string value = message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());
            const std::string option = optionWithValue(argc, argv, value);
            if (!option.empty()) outcome.notes.push_back(unreadableValueNote(option));
        }
        return outcome;
    };

    try {
        // The checked arguments are parsed before the recorded rejection is reported, so an error
        // the library throws for an earlier argument reaches the catch first.
        const cxxopts::ParseResult result =
            options.parse(static_cast<int>(check.arguments.size()), arguments.data());
        if (check.rejection) return rejectUnreadable(*check.rejection);

        RunParameters& p = outcome.parameters;
        p.quiet = result["quiet"].as<bool>();
        outcome.quiet = p.quiet;
        p.inputPath = result["input"].as<std::string>();
        // A command line with no input shows the usage text unless --version is given; --version
        // needs no input, and --help wins over it.
        if (result.count("help") > 0 || (p.inputPath.empty() && result.count("version") == 0)) {
            outcome.action = CommandLineOutcome::Action::Usage;
            outcome.text = options.help() + usageNotes;
            return outcome;
        }
        if (result.count("version") > 0) {
            outcome.action = CommandLineOutcome::Action::Version;
            return outcome;
        }
        p.outputPath = result["output"].as<std::string>();
        p.startText = result["start"].as<std::string>();
        p.lengthText = result["length"].as<std::string>();
        p.bankText = result["bank"].as<std::string>();
        p.bankGiven = result.count("bank") > 0;
        p.codeBase = result["base"].as<std::uint32_t>();
        p.eip = result["eip"].as<std::uint32_t>();
        p.attSyntax = result["att"].as<bool>();
        p.noLines = result["no-lines"].as<bool>();
        p.noHex = result["no-hex"].as<bool>();
        const std::string cpu = result["cpu"].as<std::string>();
        std::string lower = cpu;
        // Lowering covers ASCII only, so "V30MZ" and "X86" are accepted, while the message quotes
        // the text as given.
        for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower == "v30mz") {
            p.cpu = CpuMode::V30MZ;
        } else if (lower != "x86") {
            return reject("Option 'cpu' takes x86 or v30mz, not '" + cpu + "'");
        }
        if (std::string error = readWonderSwanOptions(result, p.wonderswan); !error.empty()) return reject(error);
        if (result.count("labels") > 0) p.labelFiles = result["labels"].as<std::vector<std::string>>();
        p.saveLabelsPath = result["save-labels"].as<std::string>();
        // Writing --labels or --save-labels turns the trace on, even without --trace.
        p.trace = result["trace"].as<bool>() || result.count("labels") > 0 || result.count("save-labels") > 0;
        // A trace follows what the console runs: its CPU unless --cpu says otherwise.
        if (p.trace && result.count("cpu") == 0) p.cpu = CpuMode::V30MZ;
        p.nasm = result["nasm"].as<bool>();
        p.verify = result["verify"].as<bool>();
        p.html = result["html"].as<bool>();
        p.pastEnd = result["past-end"].as<bool>();

        // The footer report uses the input, -o, --json and --bank-regs only.
        if (p.wonderswan.info) {
            static const char* const notForInfo[] = {
                "trace", "labels", "save-labels", "html", "nasm", "verify", "at", "entry", "annotate", "att",
                "offsets", "start", "length", "bank", "base", "eip", "no-lines", "no-hex", "cpu", "past-end"};
            for (const char* name : notForInfo)
                if (result.count(name) > 0)
                    return reject(std::string("Option '") + name +
                                  "' does not apply to the footer report (option 'info'): leave it out");
        }
        if (p.verify && !p.nasm) return reject("Option 'verify' needs option 'nasm'");
        if (p.wonderswan.fixChecksum && (p.nasm || p.trace))
            return reject(std::string("Option 'fix-checksum' writes the ROM, not ") +
                          (p.nasm ? "NASM source (option 'nasm')" : "a traced listing (option 'trace')"));
        if (p.nasm) {
            // The NASM source has no offset column of that kind and no byte column.
            static const char* const notForNasm[] = {"annotate", "att", "offsets", "no-hex"};
            for (const char* name : notForNasm)
                if (result.count(name) > 0 && (std::strcmp(name, "annotate") != 0 || p.wonderswan.annotate))
                    return reject(std::string("Option '") + name + "' does not apply to NASM source (option 'nasm')");
        }
        // json counts only for a traced run that is not the footer report.
        const bool json = p.trace && p.wonderswan.json && !p.wonderswan.info;
        if (p.html && !p.trace) return reject("Option 'html' needs option 'trace'");
        // Worked cases: --html with json set is refused, naming json (json equals html); --html
        // --nasm names nasm; a traced json run with --nasm names nasm as well.
        if ((p.html || json) && (p.nasm || json == p.html))
            return reject(std::string("Option '") + (p.html ? "html" : "json") + "' writes one output: leave out option '" +
                          (p.nasm ? "nasm" : "json") + "'");
        // The default eip of 0 always passes; only a written value above 0xFFFF is refused.
        if (p.wonderswan.offsets == OffsetColumn::Cpu && p.eip > 0xFFFF)
            return reject("Option 'offsets' cpu shows SEG:IP with a 16-bit instruction pointer: --eip " +
                          std::to_string(p.eip) + " is larger than 0xFFFF");
        // The listing's own rule: a bank chooses the start.
        if (p.bankGiven && result.count("start") > 0)
            outcome.notes.push_back("-b " + p.bankText + " chooses the start: -s " + p.startText + " is not used");
        // The default name follows the kind of output only when -o was not written, and the checks
        // above leave at most one of these three lines to apply.
        if (p.nasm && result.count("output") == 0) p.outputPath = "output.asm";
        if (p.html && result.count("output") == 0) p.outputPath = "output.html";
        if (json && result.count("output") == 0) p.outputPath = "output.json";
        outcome.action = CommandLineOutcome::Action::Run;
    } catch (const cxxopts::exceptions::exception& e) {
        // Any library error, from parsing or from reading a value, gets ASCII quotes before the
        // note lookup.
        return rejectUnreadable(withAsciiQuotes(e.what()));
    }
    return outcome;
}

}  // namespace morvanto::cli
