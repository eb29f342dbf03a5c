#include "analysis/label_file.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_map>

namespace morvanto::analysis {
namespace {

struct KindWord {
    const char* word;
    RangeKind kind;
};
constexpr KindWord kindWords[] = {
    {"code", RangeKind::Code},   {"bytes", RangeKind::Bytes}, {"words", RangeKind::Words},
    {"ptr16", RangeKind::Ptr16}, {"ptr32", RangeKind::Ptr32}, {"text", RangeKind::Text},
    {"fill", RangeKind::Fill},
};
constexpr const char* kindList = "code, bytes, words, ptr16, ptr32, text, fill";

RangeKind kindOf(const std::string& word) {
    for (const KindWord& k : kindWords)
        if (word == k.word) return k.kind;
    return RangeKind::None;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1 to 4 hex digits.
bool parseHex16(const std::string& text, std::uint16_t& value) {
    if (text.empty() || text.size() > 4) return false;
    unsigned v = 0;
    for (char c : text) {
        const int d = hexDigit(c);
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    value = static_cast<std::uint16_t>(v);
    return true;
}

bool parseAddress(const std::string& text, CpuAddress& address) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    return parseHex16(text.substr(0, colon), address.segment) &&
           parseHex16(text.substr(colon + 1), address.offset);
}

bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == '?' ||
           c == '@' || c == '$';
}

bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

bool validName(const std::string& word) {
    if (word.empty() || !isNameStart(word[0])) return false;
    for (char c : word)
        if (!isNameChar(c)) return false;
    return true;
}

std::string trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// A word as it appears in a message: control characters and bytes above
// 0x7E shown as \xNN, long words cut.
std::string shown(const std::string& word) {
    std::string out;
    for (std::size_t i = 0; i < word.size() && i < 40; ++i) {
        const unsigned char c = static_cast<unsigned char>(word[i]);
        if (c < 0x20 || c > 0x7E) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (word.size() > 40) out += "...";
    return "'" + out + "'";
}

}  // namespace

const char* kindName(RangeKind kind) {
    for (const KindWord& k : kindWords)
        if (k.kind == kind) return k.word;
    return "";
}

unsigned kindElementSize(RangeKind kind) {
    switch (kind) {
    case RangeKind::Words:
    case RangeKind::Ptr16: return 2;
    case RangeKind::Ptr32: return 4;
    default: return 1;
    }
}

std::string formatAddress(CpuAddress address) {
    char text[10];
    std::snprintf(text, sizeof text, "%04X:%04X", address.segment, address.offset);
    return text;
}

std::string formatLabelEntry(const LabelEntry& entry) {
    std::string line = formatAddress(entry.start);
    if (entry.isRange) line += ".." + formatAddress(entry.end);
    if (entry.isRange || entry.name.empty()) {
        line += ' ';
        line += kindName(entry.kind);
        if (!entry.name.empty()) line += ' ' + entry.name;
    } else {
        line += ' ' + entry.name;
        if (entry.kind != RangeKind::None) line += std::string(" ") + kindName(entry.kind);
    }
    if (!entry.comment.empty()) {
        if (line.size() < 40) line.resize(40, ' ');
        line += " ; " + entry.comment;
    }
    return line;
}

std::optional<std::string> parseLabelText(const std::string& file, const std::string& text,
                                          std::vector<LabelEntry>& entries) {
    // Names and named addresses seen so far, for the duplicate checks.
    std::unordered_map<std::string, std::size_t> byName;
    std::unordered_map<std::uint32_t, std::size_t> byAddress;  // segment << 16 | offset
    auto key = [](CpuAddress a) { return (std::uint32_t{a.segment} << 16) | a.offset; };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].name.empty()) continue;
        byName.emplace(entries[i].name, i);
        byAddress.emplace(key(entries[i].start), i);
    }

    std::size_t position = 0;
    for (int number = 1; position < text.size(); ++number) {
        std::size_t end = text.find('\n', position);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(position, end - position);
        position = end + 1;
        const std::string where = file + ":" + std::to_string(number) + ": ";
        auto fail = [&](const std::string& why) { return std::optional<std::string>(where + why); };

        if (line.find('\0') != std::string::npos) return fail("a NUL byte in the line");
        const std::string trimmed = trim(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        const std::size_t semicolon = line.find(';');
        const std::string body = line.substr(0, semicolon);
        const std::string comment = semicolon == std::string::npos ? "" : trim(line.substr(semicolon + 1));
        std::istringstream in(body);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        if (words.empty()) continue;  // a comment alone

        LabelEntry entry;
        entry.file = file;
        entry.line = number;
        entry.comment = comment;
        const std::string& first = words[0];
        const std::size_t dots = first.find("..");
        if (dots != std::string::npos) {
            entry.isRange = true;
            if (!parseAddress(first.substr(0, dots), entry.start))
                return fail("bad start address " + shown(first.substr(0, dots)) +
                            " (expected SEG:OFF, 1 to 4 hex digits each)");
            if (!parseAddress(first.substr(dots + 2), entry.end))
                return fail("bad end address " + shown(first.substr(dots + 2)) +
                            " (expected SEG:OFF, 1 to 4 hex digits each)");
            if (entry.end.segment != entry.start.segment)
                return fail("a range stays within one segment: " + formatAddress(entry.start) + ".." +
                            formatAddress(entry.end));
            if (entry.end.offset < entry.start.offset)
                return fail("the range ends before it starts: " + formatAddress(entry.start) + ".." +
                            formatAddress(entry.end));
        } else {
            if (!parseAddress(first, entry.start))
                return fail("bad address " + shown(first) + " (expected SEG:OFF, 1 to 4 hex digits each)");
            entry.end = entry.start;
        }

        // The words after the address: a kind and a name, in either order
        // for a single address; the kind first for a range.
        for (std::size_t w = 1; w < words.size(); ++w) {
            const std::string& word = words[w];
            const RangeKind kind = kindOf(word);
            if (kind != RangeKind::None) {
                if (entry.kind != RangeKind::None) return fail("a second kind " + shown(word));
                entry.kind = kind;
            } else if (validName(word)) {
                if (!entry.name.empty()) return fail("a second name " + shown(word));
                if (entry.isRange && entry.kind == RangeKind::None)
                    return fail("unknown kind " + shown(word) + " (one of " + kindList + ")");
                entry.name = word;
            } else if (entry.isRange && entry.kind == RangeKind::None) {
                return fail("unknown kind " + shown(word) + " (one of " + kindList + ")");
            } else {
                return fail("bad name " + shown(word) +
                            " (letters, digits and _ . ? @ $, not starting with a digit)");
            }
        }
        if (entry.isRange && entry.kind == RangeKind::None)
            return fail(std::string("a range needs a kind (one of ") + kindList + ")");
        if (!entry.isRange && entry.kind == RangeKind::None && entry.name.empty())
            return fail("an address needs a name or a kind");
        if (!entry.isRange) {
            const unsigned size = kindElementSize(entry.kind);
            if (std::uint32_t{entry.start.offset} + size - 1 > 0xFFFF)
                return fail("the element at " + formatAddress(entry.start) + " runs past the end of the segment");
            entry.end.offset = static_cast<std::uint16_t>(entry.start.offset + size - 1);
        } else {
            const unsigned size = kindElementSize(entry.kind);
            const unsigned length = unsigned{entry.end.offset} - entry.start.offset + 1;
            if (length % size != 0)
                return fail(std::string("a ") + kindName(entry.kind) + " range holds a whole number of " +
                            std::to_string(size) + "-byte elements, not " + std::to_string(length) + " bytes");
        }

        if (!entry.name.empty()) {
            const auto sameName = byName.find(entry.name);
            const auto sameAddress = byAddress.find(key(entry.start));
            if (sameName != byName.end() && key(entries[sameName->second].start) != key(entry.start)) {
                const LabelEntry& other = entries[sameName->second];
                return fail("the name " + shown(entry.name) + " is already given to " + formatAddress(other.start) +
                            " (" + other.file + ":" + std::to_string(other.line) + ")");
            }
            if (sameAddress != byAddress.end() && entries[sameAddress->second].name != entry.name) {
                const LabelEntry& other = entries[sameAddress->second];
                return fail(formatAddress(entry.start) + " is already named " + shown(other.name) + " (" +
                            other.file + ":" + std::to_string(other.line) + ")");
            }
            byName.emplace(entry.name, entries.size());
            byAddress.emplace(key(entry.start), entries.size());
        }
        entries.push_back(std::move(entry));
    }
    return std::nullopt;
}

std::optional<std::string> readLabelFile(const std::string& path, std::vector<LabelEntry>& entries) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return path + ": a directory, not a label file";
    std::ifstream in(path, std::ios::binary);
    if (!in) return path + ": cannot open the label file";
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return path + ": cannot read the label file";
    return parseLabelText(path, text, entries);
}

}  // namespace morvanto::analysis
