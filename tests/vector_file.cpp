/*
 * Reads decoder test vectors from every .txt file of a directory, and formats one vector back into
 * a line. loadVectors sorts the files, walks each line, skips blanks and # comments, and tracks
 * the instruction set named by "cpu" lines. It passes every other line to parseLine, which splits
 * it into six '|' fields and fills a DecoderVector. Format errors and exceptions thrown by the
 * number conversions both become a vector carrying the error, so each bad line still appears in
 * the result in file order.
 */
#include "vector_file.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace morvanto::test {
namespace {

// Strips spaces, tabs and carriage returns at both ends, so files with CRLF line ends parse too;
// an all-blank string gives "".
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Sets error and returns false on a format problem, leaving v partly filled; a number that cannot
// be converted throws instead, and loadVectors catches it.
bool parseLine(const std::string& text, DecoderVector& v, std::string& error) {
    // Split on '|' outside quotes.
    std::vector<std::string> fields;
    std::string cur;
    bool quoted = false;
    for (char c : text) {
        // Each double quote flips the state and stays in the field, so "a|b" remains one field
        // with its quotes, which the text check below then requires.
        if (c == '"') quoted = !quoted;
        if (c == '|' && !quoted) {
            fields.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    fields.push_back(cur);
    if (fields.size() != 6) {
        error = "expected 6 fields";
        return false;
    }
    // The byte field is read as whitespace-separated tokens of exactly two characters in hex; an
    // empty field gives an empty byte list.
    std::istringstream bytes(fields[0]);
    std::string pair;
    while (bytes >> pair) {
        if (pair.size() != 2) {
            error = "bad byte '" + pair + "'";
            return false;
        }
        v.bytes.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
    }
    v.eip = std::stoull(trim(fields[1]), nullptr, 16);
    v.base = std::stoull(trim(fields[2]), nullptr, 16);
    for (int i : {3, 4}) {
        const std::string t = trim(fields[i]);
        // Requiring at least two characters keeps a lone quote from counting as both the opening
        // and the closing one.
        if (t.size() < 2 || t.front() != '"' || t.back() != '"') {
            error = "texts must be quoted";
            return false;
        }
        (i == 3 ? v.intel : v.att) = t.substr(1, t.size() - 2);
    }
    v.length = std::stoi(trim(fields[5]));
    return true;
}

}  // namespace

std::vector<DecoderVector> loadVectors(const std::string& directory) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.path().extension() == ".txt") files.push_back(entry.path());
    // Sorting by path fixes the order of files, which directory_iterator does not guarantee.
    std::sort(files.begin(), files.end());

    std::vector<DecoderVector> vectors;
    for (const auto& path : files) {
        std::ifstream in(path);
        std::string text;
        int line = 0;
        CpuMode cpu = CpuMode::X86;
        while (std::getline(in, text)) {
            // Counted before any line is skipped, so v.line is the real line number in the file,
            // blanks and comments included.
            ++line;
            const std::string t = trim(text);
            if (t.empty() || t[0] == '#') continue;
            DecoderVector v;
            v.file = path.filename().string();
            v.line = line;
            std::string error;
            bool ok = false;
            // rfind from position 0 can only match at the start, so this is a prefix test.
            if (t.rfind("cpu ", 0) == 0) {
                const std::string name = trim(t.substr(4));
                if (name == "x86" || name == "v30mz") {
                    cpu = name == "x86" ? CpuMode::X86 : CpuMode::V30MZ;
                    // A valid cpu line produces no vector; cpu is reset to X86 for each file, so
                    // the choice never carries into the next file.
                    continue;
                }
                error = "unknown cpu '" + name + "'";
            }
            v.cpu = cpu;
            try {
                // error.empty() is checked first, so after a bad cpu line parseLine is never run
                // and the cpu message is kept.
                ok = error.empty() && parseLine(t, v, error);
            } catch (const std::exception& e) {
                error = e.what();
            }
            if (!ok) {
                v.length = -1;
                v.intel = error;
            }
            vectors.push_back(std::move(v));
        }
    }
    return vectors;
}

std::string formatVector(const DecoderVector& v) {
    std::string out;
    char buf[32];
    for (std::size_t i = 0; i < v.bytes.size(); ++i) {
        // Lowercase two-digit hex with single spaces between bytes, the form parseLine reads back.
        std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", v.bytes[i]);
        out += buf;
    }
    // eip and base are written without a 0x prefix, matching the base-16 stoull in parseLine.
    std::snprintf(buf, sizeof buf, " | %llx | %llx | ", static_cast<unsigned long long>(v.eip),
                  static_cast<unsigned long long>(v.base));
    out += buf;
    out += "\"" + v.intel + "\" | \"" + v.att + "\" | " + std::to_string(v.length);
    return out;
}

}  // namespace morvanto::test
