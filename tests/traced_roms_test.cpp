// ROMs written in assembly (tests/roms/traced/*.asm), built with nasm at
// test time and traced as a user would: the traced listing must show every
// instruction the program reaches as code and nothing else, a label at every
// branch target, the suspect paths the source expects, and the label files it
// saves must read back to the same listing.
//
// What the source says, from nasm's listing: an instruction line is code
// (data kept as `db ... ; code` is code too, for encodings nasm cannot
// write); db, dw, dd, times and align lines are data; a label on a code line
// is a branch target; a `; suspect` comment names the instruction at which a
// path must be marked suspect, one that says `path ends` an instruction at
// which the listing must say why a path ends there (an indirect transfer
// whose target the trace did not find, a transfer out of the ROM). Where the
// CPU modes differ (the V30MZ runs undefined encodings and goes on),
// `v30mz-only` marks an instruction that is code in the V30MZ's mode and
// data in the x86's, `x86-suspect` one at which a path is suspect in the
// x86's mode only. Each ROM has a label file of the same name.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "program_runner.h"

namespace {

using namespace morvanto::test;

struct SourceFacts {
    std::vector<bool> code;                         // per ROM byte: part of an instruction
    std::set<std::uint32_t> starts;                 // instruction starts
    std::map<std::uint32_t, std::string> targets;   // labels on code lines, by file offset
    std::map<std::string, std::uint32_t> labels;    // every label
    std::set<std::uint32_t> suspects;               // instructions that end a suspect path
    std::set<std::uint32_t> pathEnds;               // instructions where a path ends, with a reason
    std::map<std::uint32_t, std::uint32_t> v30mzOnly;  // instruction starts (and lengths) listed only in V30MZ mode
    std::set<std::uint32_t> x86Suspects;            // suspect path ends in x86 mode only

    // What the listing of a CPU mode must show.
    SourceFacts forCpu(const std::string& cpu) const {
        SourceFacts facts = *this;
        if (cpu == "x86") {
            for (const auto& [at, length] : v30mzOnly) {
                for (std::uint32_t k = 0; k < length; ++k) facts.code.at(at + k) = false;
                facts.starts.erase(at);
                facts.targets.erase(at);
            }
            facts.suspects.insert(x86Suspects.begin(), x86Suspects.end());
        }
        return facts;
    }
};

std::uint32_t hexValue(const std::string& text) { return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16)); }

// "section NAME start=0x... ...": where the section lies in the file (nasm
// lists offsets from the start of their section).
bool sectionStart(const std::string& source, std::uint32_t& start) {
    std::istringstream words(source);
    std::string word;
    if (!(words >> word) || word != "section") return false;
    start = 0;
    while (words >> word)
        if (word.rfind("start=", 0) == 0) start = hexValue(word.substr(6));
    return true;
}

// Bytes of a listing's hex field: pairs of digits, relocations in brackets.
std::uint32_t byteCount(const std::string& field) {
    std::uint32_t digits = 0;
    for (char c : field) {
        if (c == '<') break;  // <rep N>: data only
        if (std::isxdigit(static_cast<unsigned char>(c))) ++digits;
    }
    return digits / 2;
}

SourceFacts readNasmListing(const std::string& text, std::size_t romSize) {
    SourceFacts facts;
    facts.code.assign(romSize, false);
    std::uint32_t start = 0;
    std::vector<std::string> pending;  // labels waiting for the next byte
    std::istringstream lines(text);
    std::string line;
    bool lastWasCode = false;
    while (std::getline(lines, line)) {
        if (line.size() < 16) continue;
        const std::string source = line.size() > 40 ? line.substr(40) : "";
        const std::string comment = source.find(';') != std::string::npos ? source.substr(source.find(';')) : "";
        std::string body = source.substr(0, source.find(';'));
        if (sectionStart(body, start)) continue;
        std::istringstream words(body);
        std::string first;
        words >> first;
        if (!first.empty() && first.back() == ':' && first.find(':') == first.size() - 1) {
            pending.push_back(first.substr(0, first.size() - 1));
            first.clear();
            words >> first;
        }
        const std::string offsetText = line.substr(7, 8);
        if (offsetText.find_first_not_of("0123456789ABCDEF") != std::string::npos) continue;
        const std::uint32_t file = start + hexValue(offsetText);
        const std::uint32_t count = byteCount(line.substr(16, 24));
        if (source.empty() && lastWasCode) {  // more bytes of the instruction above
            for (std::uint32_t k = 0; k < count; ++k) facts.code.at(file + k) = true;
            continue;
        }
        const bool data = (first == "db" || first == "dw" || first == "dd" || first == "times" || first == "align") &&
                          comment.find("; code") == std::string::npos;
        const bool code = !data && !first.empty();
        for (const std::string& name : pending) {
            facts.labels[name] = file;
            if (code) facts.targets[file] = name;
        }
        pending.clear();
        lastWasCode = code;
        if (comment.find("; suspect") != std::string::npos) facts.suspects.insert(file);
        if (comment.find("path ends") != std::string::npos) facts.pathEnds.insert(file);
        if (comment.find("x86-suspect") != std::string::npos) facts.x86Suspects.insert(file);
        if (!code) continue;
        facts.starts.insert(file);
        for (std::uint32_t k = 0; k < count; ++k) facts.code.at(file + k) = true;
        if (comment.find("v30mz-only") != std::string::npos) facts.v30mzOnly[file] = count;
    }
    return facts;
}

// What a traced listing (--offsets file) shows.
struct ListingFacts {
    std::vector<bool> code;
    std::set<std::uint32_t> starts;
    std::map<std::uint32_t, std::string> labels;   // label lines, at the file offset they name
    std::set<std::uint32_t> suspectEnds;           // where the listing says a suspect path ends
    std::set<std::uint32_t> pathEnds;              // code lines saying "path ends: why"
    std::string problem;                           // a line that could not be read
};

ListingFacts readTracedListing(const std::string& text, std::size_t romSize) {
    ListingFacts facts;
    facts.code.assign(romSize, false);
    std::vector<std::pair<std::uint32_t, bool>> lines;  // address, code
    std::vector<std::string> pending;
    std::vector<std::pair<std::string, std::uint32_t>> inside;  // "name equ $+N"
    std::istringstream in(text);
    std::string line;
    // "suspect path from NAME ends here: ..." or "suspect path: ...", on the
    // line where the path ends or on a comment line before it.
    const auto endsSuspectPath = [](const std::string& line) {
        return line.find(" ends here: ") != std::string::npos || line.find("suspect path: ") != std::string::npos;
    };
    bool endPending = false;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == ';') {
            endPending = endPending || endsSuspectPath(line);
            continue;
        }
        std::istringstream words(line);
        std::string first, second, third;
        words >> first >> second >> third;
        if (first.back() == ':' && (second.empty() || second == ";")) {
            pending.push_back(first.substr(0, first.size() - 1));
            continue;
        }
        if (second == "equ" && third.rfind("$+", 0) == 0) {
            inside.emplace_back(first, static_cast<std::uint32_t>(std::stoul(third.substr(2))));
            continue;
        }
        if (first.find_first_not_of("0123456789abcdef") != std::string::npos) {
            facts.problem = line;
            return facts;
        }
        const std::uint32_t address = hexValue(first);
        if (endPending || endsSuspectPath(line)) facts.suspectEnds.insert(address);
        if (line.find("; path ends: ") != std::string::npos) facts.pathEnds.insert(address);
        endPending = false;
        const bool code = second != "db" && second != "dw" && second != "times";
        for (const std::string& name : pending) facts.labels[address] = name;
        for (const auto& [name, offset] : inside) facts.labels[address + offset] = name;
        pending.clear();
        inside.clear();
        lines.emplace_back(address, code);
    }
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (!lines[k].second) continue;
        const std::uint32_t end = k + 1 < lines.size() ? lines[k + 1].first : static_cast<std::uint32_t>(romSize);
        facts.starts.insert(lines[k].first);
        for (std::uint32_t at = lines[k].first; at < end && at < romSize; ++at) facts.code[at] = true;
    }
    return facts;
}

std::string hex(std::uint32_t value) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

// Runs of blanks as one: a longer name moves the byte column.
std::string squeezed(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ' ' || out.empty() || out.back() != ' ') out += c;
    return out;
}

class TracedRom : public ::testing::TestWithParam<const char*> {};

TEST_P(TracedRom, ListsExactlyTheReachableCodeWithLabelsAndRoundTripsItsLabels) {
    const std::string nasm = MORVANTO_NASM;
    ASSERT_FALSE(nasm.empty()) << "NASM was not found when the build was configured (Debian package nasm)";
    const std::string name = GetParam();
    const fs::path sources = fs::path(MORVANTO_SOURCE_DIR) / "tests" / "roms" / "traced";
    ScratchDir dir;
    const std::string command = "\"" + nasm + "\" -w-all -f bin -o \"" + (dir / "rom.ws").string() + "\" -l \"" +
                                (dir / "rom.lst").string() + "\" \"" + (sources / (name + ".asm")).string() + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const Bytes rom = readFile(dir / "rom.ws").value_or("");
    const SourceFacts sourceFacts = readNasmListing(readFile(dir / "rom.lst").value_or(""), rom.size());
    ASSERT_FALSE(sourceFacts.starts.empty());

    for (const char* cpu : {"x86", "v30mz"}) {
        SCOPED_TRACE(cpu);
        const SourceFacts source = sourceFacts.forCpu(cpu);
        const std::string labels = (sources / (name + ".labels")).string();
        const ProcessResult run = runMorvanto(dir.path(), {"rom.ws", "--labels", labels, "--offsets", "file", "--cpu",
                                                           cpu, "--save-labels", "saved.lbl", "-o", "traced.lst"});
        ASSERT_EQ(run.status, 0) << run.err;
        const Bytes listing = readFile(dir / "traced.lst").value_or("");
        const ListingFacts listed = readTracedListing(listing, rom.size());
        ASSERT_EQ(listed.problem, "") << "a line the test cannot read";

        std::set<std::string> names;
        for (const auto& [at, label] : listed.labels)
            EXPECT_TRUE(names.insert(label).second) << "two places named " << label;
        for (std::uint32_t at = 0; at < rom.size(); ++at) {
            if (source.code[at] == listed.code[at]) continue;
            ADD_FAILURE() << "file offset 0x" << hex(at) << (source.code[at] ? " is code, listed as data"
                                                                             : " is data, listed as code");
            break;  // the first difference says enough
        }
        EXPECT_EQ(listed.starts, source.starts) << "instructions listed where the source has none, or missing";
        for (const auto& [at, label] : source.targets)
            EXPECT_TRUE(listed.labels.count(at) > 0) << "no label at " << label << " (file offset 0x" << hex(at) << ")";
        EXPECT_EQ(listed.suspectEnds, source.suspects);
        EXPECT_EQ(listed.pathEnds, source.pathEnds) << "path ends said where the source has none, or missing";
        // The label file's names sit where the source puts them.
        for (const auto& [at, label] : listed.labels) {
            if (source.labels.count(label) > 0) {
                EXPECT_EQ(source.labels.at(label), at) << label;
            }
        }

        // Read back as saved: the same listing; every generated name renamed: only the names change.
        const ProcessResult again = runMorvanto(
            dir.path(), {"rom.ws", "--labels", "saved.lbl", "--offsets", "file", "--cpu", cpu, "-o", "again.lst"});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(readFile(dir / "again.lst").value_or(""), listing);
        std::string saved = readFile(dir / "saved.lbl").value_or("");
        std::string renamedListing = listing;
        // (Places reached only through a switched bank or where a copy in RAM
        // runs them keep their names: no address of a label file leads there.)
        const auto wordAt = [](const std::string& text, std::size_t p, std::size_t n) {
            const auto part = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
            return (p == 0 || !part(text[p - 1])) && (p + n == text.size() || !part(text[p + n]));
        };
        for (const auto& [at, label] : listed.labels) {
            if (label.rfind("sub_", 0) != 0 && label.rfind("loc_", 0) != 0 && label.rfind("data_", 0) != 0) continue;
            if (label.find("_bank") != std::string::npos || label.find("_outside") != std::string::npos ||
                label.find("_copy") != std::string::npos)
                continue;
            const std::string fresh = "renamed_" + hex(at);
            for (std::string* text : {&saved, &renamedListing})
                for (std::size_t p = 0; (p = text->find(label, p)) != std::string::npos;) {
                    if (!wordAt(*text, p, label.size())) {
                        p += label.size();
                        continue;
                    }
                    text->replace(p, label.size(), fresh);
                    p += fresh.size();
                }
        }
        writeFile(dir / "renamed.lbl", saved);
        const ProcessResult renamed = runMorvanto(
            dir.path(), {"rom.ws", "--labels", "renamed.lbl", "--offsets", "file", "--cpu", cpu, "-o", "renamed.lst"});
        ASSERT_EQ(renamed.status, 0) << renamed.err;
        EXPECT_EQ(squeezed(readFile(dir / "renamed.lst").value_or("")), squeezed(renamedListing));
    }
}

INSTANTIATE_TEST_SUITE_P(Assembly, TracedRom, ::testing::Values("far", "edges", "banks", "switched", "start", "values", "tables",
                                                               "ends", "dstables", "ramcopy", "v30mz"));

}  // namespace
