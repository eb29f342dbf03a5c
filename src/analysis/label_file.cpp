/*
 * Reads label files into LabelEntry records and writes records back as lines in the form the
 * parser reads. readLabelFiles takes paths in order, skips repeats and hands each file to
 * readLabelFile, which reads it through readBounded and parses it with parseLabelText. Every file
 * appends to the one caller-owned vector, and parseLabelText seeds its duplicate checks from what
 * is already there, so names must be unique across all files read. A line is a SEG:OFF address or
 * an inclusive SEG:OFF..SEG:OFF range, then a kind word and/or a name, with a trailing ';'
 * comment; lines starting with '#' are skipped. Names are checked against NASM's rules and against
 * the trace's own generated names.
 */
#include "analysis/label_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <unordered_map>

#include <sys/stat.h>

namespace morvanto::analysis {
namespace {

// Pairs a kind word with its RangeKind; the one table serves both kindOf (word to kind) and
// kindName (kind to word).
struct KindWord {
    const char* word;
    RangeKind kind;
};
constexpr KindWord kindWords[] = {
    {"code", RangeKind::Code},   {"bytes", RangeKind::Bytes}, {"words", RangeKind::Words},
    {"ptr16", RangeKind::Ptr16}, {"ptr32", RangeKind::Ptr32}, {"text", RangeKind::Text},
    {"fill", RangeKind::Fill},   {"notcode", RangeKind::NotCode},
};
// Written out by hand for messages, so it must list the same words as kindWords.
constexpr const char* kindList = "code, bytes, words, ptr16, ptr32, text, fill, notcode";

// Exact, case-sensitive match; any other word gives None, which parseLabelText then treats as a
// name.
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
bool parseHex16(std::string_view text, std::uint16_t& value) {
    // At most four digits, so the value always fits 16 bits: "F000" gives 0xF000, while "10000" is
    // rejected rather than wrapped to 0.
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

// Splits at the first colon: "F000:10:2" fails because the offset part then holds a colon.
bool parseAddress(std::string_view text, CpuAddress& address) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    return parseHex16(text.substr(0, colon), address.segment) &&
           parseHex16(text.substr(colon + 1), address.offset);
}

bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == '?' ||
           c == '@' || c == '$';
}

bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// Only upper-case digits, the form generated names use: "loc_f000_0010" is not taken as generated.
bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

constexpr const char* nameCharacters = "letters, digits and _ . ? @ $, not starting with a digit";

// Only space and tab separate words; other control characters were already rejected by badByte.
bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// A word as it appears in a message: control characters and bytes above
// 0x7E shown as \xNN, long words cut.
std::string shown(std::string_view word) {
    // Keeps at most 40 characters: a 50-byte word shows its first 40 and then "...", all in single
    // quotes.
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
    // RangeKind::None is not in the table, so it gives the empty word.
    return "";
}

// Bytes per element: 2 for words and ptr16, 4 for ptr32, 1 for every other kind, None included.
unsigned kindElementSize(RangeKind kind) {
    switch (kind) {
    case RangeKind::Words:
    case RangeKind::Ptr16: return 2;
    case RangeKind::Ptr32: return 4;
    default: return 1;
    }
}

std::string formatAddress(CpuAddress address) {
    // Ten bytes hold "SSSS:OOOO" and its NUL.
    char text[10];
    std::snprintf(text, sizeof text, "%04X:%04X", address.segment, address.offset);
    return text;
}

std::string formatLabelEntry(const LabelEntry& entry) {
    std::string line = formatAddress(entry.start);
    if (entry.isRange) line += ".." + formatAddress(entry.end);
    // Ranges and nameless entries put the kind first, as the parser demands for ranges; a named
    // single address writes its name first and any kind after it.
    if (entry.isRange || entry.name.empty()) {
        line += ' ';
        line += kindName(entry.kind);
        if (!entry.name.empty()) line += ' ' + entry.name;
    } else {
        line += ' ' + entry.name;
        if (entry.kind != RangeKind::None) line += std::string(" ") + kindName(entry.kind);
    }
    if (!entry.comment.empty()) {
        // A comment is padded to start after column 40.
        if (line.size() < 40) line.resize(40, ' ');
        line += " ; " + entry.comment;
    }
    return line;
}

// Recognises sub_, loc_ or data_ followed by SSSS_OOOO in upper-case hex: "loc_F000_0010" gives
// F000:0010 with suffixed false, "sub_F000_0010_2" the same address with suffixed true, and
// "loc_F000_0010x" nothing.
std::optional<CpuAddress> generatedNameAddress(std::string_view name, bool& suffixed) {
    std::size_t prefix = 0;
    for (const std::string_view p : {"sub_", "loc_", "data_"})
        if (name.substr(0, p.size()) == p) prefix = p.size();
    // prefix + 9 spans four digits, '_' and four digits; the '_' sits at prefix + 4.
    if (prefix == 0 || name.size() < prefix + 9 || name[prefix + 4] != '_') return std::nullopt;
    CpuAddress address;
    unsigned value[2] = {0, 0};
    for (int part = 0; part < 2; ++part)
        for (std::size_t k = 0; k < 4; ++k) {
            // Part 0 reads the digits at prefix..prefix+3, part 1 those at prefix+5..prefix+8.
            const char c = name[prefix + 5 * part + k];
            if (!isUpperHex(c)) return std::nullopt;
            value[part] = value[part] * 16 + static_cast<unsigned>(hexDigit(c));
        }
    const std::size_t end = prefix + 9;
    if (end < name.size() && name[end] != '_') return std::nullopt;
    suffixed = end < name.size();
    address.segment = static_cast<std::uint16_t>(value[0]);
    address.offset = static_cast<std::uint16_t>(value[1]);
    return address;
}

// Returns the reason in parentheses, ready to append to a message, or nothing when the name is
// acceptable. The character checks come first, so the later checks can index the name freely.
std::optional<std::string> labelNameProblem(std::string_view name, CpuAddress address) {
    if (name.empty() || !isNameStart(name[0])) return std::string("(") + nameCharacters + ")";
    for (const char c : name)
        if (!isNameChar(c)) return std::string("(") + nameCharacters + ")";
    if (name.size() > maxLabelNameLength) {
        char text[64];
        std::snprintf(text, sizeof text, "(%zu characters: at most %zu)", name.size(), maxLabelNameLength);
        return std::string(text);
    }
    // isNameStart admits '$', so this rule has to reject it separately.
    if (name[0] == '$') return "(a leading '$' is NASM's escape: '$abc' and 'abc' are one name)";
    if (name.substr(0, 2) == "..") return "(NASM reads names starting with '..' as its own special labels)";
    if (name.substr(0, 8) == "section.") return "(NASM names the start of its sections section.NAME.start)";
    bool suffixed = false;
    // A name in the generated form is accepted only when it has no suffix and names exactly its
    // own address.
    if (const auto named = generatedNameAddress(name, suffixed)) {
        if (suffixed)
            return "(the form the trace gives places that no SEG:OFF of the label file reaches; choose another name)";
        if (!(*named == address))
            return "(the trace's name for " + formatAddress(*named) + "; choose another name for " +
                   formatAddress(address) + ")";
    }
    return std::nullopt;
}

namespace {

// Why a line holds a byte no line of a label file may hold, or nothing.
std::optional<std::string> badByte(std::string_view line) {
    for (const char ch : line) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7F) continue;
        if (c == '\t') continue;
        if (c == 0) return std::string("a NUL byte in the line");
        // A single trailing CR was already stripped by the caller, so any CR seen here stands
        // inside the line.
        if (c == '\r')
            return std::string("a carriage return inside the line (lines end with LF or CR LF, not CR alone)");
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        return std::string("a control character (") + hex + ") in the line";
    }
    return std::nullopt;
}

}  // namespace

// On error returns "file:line: why"; entries then still holds every line appended before the
// failing one.
std::optional<std::string> parseLabelText(const std::string& file, std::string_view text,
                                          std::vector<LabelEntry>& entries) {
    // Names and named addresses seen so far, for the duplicate checks.
    std::unordered_map<std::string, std::size_t> byName;
    std::unordered_map<std::uint32_t, std::size_t> byAddress;  // segment << 16 | offset
    // Packs SEG:OFF rather than the linear address: 0000:0100 gives 0x00000100 and 0010:0000 gives
    // 0x00100000, so the same linear byte named through two segments never counts as a duplicate.
    auto key = [](CpuAddress a) { return (std::uint32_t{a.segment} << 16) | a.offset; };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].name.empty()) continue;
        // Only named entries take part, and emplace keeps the first index when a key repeats.
        byName.emplace(entries[i].name, i);
        byAddress.emplace(key(entries[i].start), i);
    }

    // A UTF-8 byte order mark, as some editors write one, is no part of the first line.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::size_t position = 0;
    std::vector<std::string_view> words;
    // Every line is numbered, blank and comment lines too, so messages match the file. A final LF
    // starts no extra empty line, because position then equals the size.
    for (int number = 1; position < text.size(); ++number) {
        std::size_t end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(position, end - position);
        position = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto fail = [&](const std::string& why) {
            return std::optional<std::string>(file + ":" + std::to_string(number) + ": " + why);
        };

        // The whole line is checked, comment part included.
        if (auto bad = badByte(line)) return fail(*bad);
        const std::string_view trimmed = trim(line);
        // '#' makes a comment only as the first non-blank character; ';' starts a comment
        // anywhere.
        if (trimmed.empty() || trimmed[0] == '#') continue;
        const std::size_t semicolon = line.find(';');
        const std::string_view body = line.substr(0, semicolon);
        const std::string_view comment = semicolon == std::string_view::npos ? "" : trim(line.substr(semicolon + 1));
        words.clear();
        // The words are views into text and stay valid only while text lives.
        for (std::size_t at = 0; at < body.size();) {
            while (at < body.size() && blank(body[at])) ++at;
            const std::size_t from = at;
            while (at < body.size() && !blank(body[at])) ++at;
            if (at > from) words.push_back(body.substr(from, at - from));
        }
        if (words.empty()) continue;  // a comment alone

        LabelEntry entry;
        entry.file = file;
        entry.line = number;
        entry.comment = comment;
        const std::string_view first = words[0];
        CpuAddress ignored;
        // Rejects "F000:0010.. F000:001F", "F000:0010 .. F000:001F" and "F000:0010 ..F000:001F". A
        // second word such as "..x" that is not an address passes here and is refused later by the
        // name check.
        if ((first.size() >= 2 && first.substr(first.size() - 2) == "..") ||
            (words.size() > 1 && words[1].substr(0, 2) == ".." &&
             (words[1].size() == 2 || parseAddress(words[1].substr(2), ignored))))
            return fail("a range is written without blanks around '..' (F000:0010..F000:001F)");
        const std::size_t dots = first.find("..");
        if (dots != std::string_view::npos) {
            entry.isRange = true;
            if (!parseAddress(first.substr(0, dots), entry.start))
                return fail("bad start address " + shown(first.substr(0, dots)) +
                            " (expected SEG:OFF, 1 to 4 hex digits each)");
            if (!parseAddress(first.substr(dots + 2), entry.end))
                return fail("bad end address " + shown(first.substr(dots + 2)) +
                            " (expected SEG:OFF, 1 to 4 hex digits each)");
            // A range is inclusive and may not cross segments, which keeps the offset subtraction
            // below from wrapping.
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
            const std::string word(words[w]);
            const RangeKind kind = kindOf(word);
            // The kind is checked first, so a kind word can never become a name.
            if (kind != RangeKind::None) {
                if (entry.kind != RangeKind::None) return fail("a second kind " + shown(word));
                entry.kind = kind;
                continue;
            }
            if (entry.isRange && entry.kind == RangeKind::None)
                return fail("unknown kind " + shown(word) + " (one of " + kindList + ")");
            if (!entry.name.empty()) return fail("a second name " + shown(word));
            if (auto problem = labelNameProblem(word, entry.start)) return fail("bad name " + shown(word) + " " + *problem);
            entry.name = word;
        }
        if (entry.isRange && entry.kind == RangeKind::None)
            return fail(std::string("a range needs a kind (one of ") + kindList + ")");
        if (!entry.isRange && entry.kind == RangeKind::None && entry.name.empty())
            return fail("an address needs a name or a kind");
        // A single address grows to cover one element: "F000:0010 ptr32" ends at F000:0013, while
        // "F000:FFFF words" fails because 0xFFFF + 2 - 1 = 0x10000.
        if (!entry.isRange) {
            const unsigned size = kindElementSize(entry.kind);
            if (std::uint32_t{entry.start.offset} + size - 1 > 0xFFFF)
                return fail("the element at " + formatAddress(entry.start) + " runs past the end of the segment");
            entry.end.offset = static_cast<std::uint16_t>(entry.start.offset + size - 1);
        } else {
            const unsigned size = kindElementSize(entry.kind);
            // Inclusive length: F000:0010..F000:001F is 16 bytes, 8 words or 4 ptr32s;
            // F000:0010..F000:0012 as words (3 bytes) fails.
            const unsigned length = unsigned{entry.end.offset} - entry.start.offset + 1;
            if (length % size != 0)
                return fail(std::string("a ") + kindName(entry.kind) + " range holds a whole number of " +
                            std::to_string(size) + "-byte elements, not " + std::to_string(length) + " bytes");
        }

        // Both checks compare keys, so the same name at the same address again is accepted and
        // added as a further entry.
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
            // entries.size() taken before push_back is the index the new entry receives.
            byName.emplace(entry.name, entries.size());
            byAddress.emplace(key(entry.start), entries.size());
        }
        entries.push_back(std::move(entry));
    }
    return std::nullopt;
}

namespace {

// Reads a whole stream up to `labelFileLimit` bytes; stops at the first NUL
// (no label file holds one, and /dev/zero would never end).
std::optional<std::string> readBounded(std::FILE* in, const std::string& path, std::string& text) {
    // 64 KiB chunks live on the stack.
    char buffer[1 << 16];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, in);
        if (n == 0) break;
        const void* nul = std::memchr(buffer, 0, n);
        // The NUL itself is kept so that the parser rejects it through badByte and names its line.
        const std::size_t keep = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer) + 1 : n;
        // The limit is checked before appending, so text never grows past labelFileLimit; the
        // message rounds the limit down to whole MiB.
        if (text.size() + keep > labelFileLimit)
            return path + ": the label file is larger than " + std::to_string(labelFileLimit >> 20) + " MiB";
        text.append(buffer, keep);
        if (nul) return std::nullopt;  // the parser names its line
    }
    // fread returns 0 both at end of file and on error; ferror tells them apart.
    if (std::ferror(in)) return path + ": cannot read the label file: " + std::strerror(errno);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> readLabelFile(const std::string& path, std::vector<LabelEntry>& entries) {
    std::string text;
    // "-" reads standard input, and messages call it "standard input".
    if (path == "-") {
        if (auto error = readBounded(stdin, "standard input", text)) return error;
        return parseLabelText("standard input", text, entries);
    }
    std::error_code error;
    // A failed check (a missing path, say) yields false and falls through to fopen, whose errno
    // message reports it.
    if (std::filesystem::is_directory(path, error)) return path + ": a directory, not a label file";
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) return path + ": cannot open the label file: " + std::strerror(errno);
    auto failure = readBounded(in, path, text);
    // The stream is closed before either outcome is returned.
    std::fclose(in);
    if (failure) return failure;
    return parseLabelText(path, text, entries);
}

// Reads the files in order into one vector and stops at the first error.
std::optional<std::string> readLabelFiles(const std::vector<std::string>& paths, bool inputIsStandardInput,
                                          std::vector<LabelEntry>& entries) {
    // A file given twice is read once: its ranges would overlap themselves.
    std::vector<std::pair<dev_t, ino_t>> seen;
    bool standardInput = false;
    for (const std::string& path : paths) {
        // Standard input is read at most once and is refused when the ROM image came from it.
        if (path == "-") {
            if (inputIsStandardInput) return std::string("--labels -: standard input holds the ROM image already");
            if (standardInput) continue;
            standardInput = true;
        } else {
            struct stat status;
            // Only regular files are recognised by device and inode, which also catches one file
            // reached through two paths or links; paths that stat cannot read go on to
            // readLabelFile for its message.
            if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
                const std::pair<dev_t, ino_t> identity{status.st_dev, status.st_ino};
                if (std::find(seen.begin(), seen.end(), identity) != seen.end()) continue;
                seen.push_back(identity);
            }
        }
        if (auto error = readLabelFile(path, entries)) return error;
    }
    return std::nullopt;
}

}  // namespace morvanto::analysis
