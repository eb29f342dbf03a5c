// make_rom: turns an annotated hex listing into a ROM image.
//
//   make_rom <listing.txt> <image.ws>
//
// The listing is read line by line:
//   # text                  a comment line (so is an empty line)
//   fill FF                 the byte that fills gaps (default FF)
//   size 10000              the size of the image in bytes (hex); required
//   0012: BE 80 00  ; text  bytes at an offset (hex); ';' starts a comment
//   FFFE: checksum          the 16-bit sum of all bytes in front of it,
//                           low byte first (must be the last two bytes)
// Offsets must increase: a line may leave a gap (filled with the fill byte)
// but never overlaps what was written before. The image is filled up to its
// size, so a line that reaches past the size is an error.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& where, const std::string& why) {
    std::cerr << "make_rom: " << where << ": " << why << '\n';
    std::exit(1);
}

bool parseHexNumber(const std::string& text, std::uint64_t& value) {
    if (text.empty() || text.size() > 8) return false;
    value = 0;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_rom <listing.txt> <image.ws>\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) fail(argv[1], "cannot open");

    std::vector<std::uint8_t> image;
    std::uint64_t size = 0;
    std::uint8_t fillByte = 0xFF;
    bool haveSize = false;
    bool checksumWritten = false;

    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = std::string(argv[1]) + ":" + std::to_string(number);
        const std::size_t comment = line.find(';');
        std::istringstream words(line.substr(0, comment));
        std::string first;
        if (!(words >> first) || first[0] == '#') continue;

        if (first == "fill" || first == "size") {
            std::string argument, extra;
            std::uint64_t value = 0;
            if (!(words >> argument) || !parseHexNumber(argument, value) || (words >> extra))
                fail(where, first + " needs one hex number");
            if (first == "fill") {
                if (value > 0xFF) fail(where, "the fill byte must fit in one byte");
                fillByte = static_cast<std::uint8_t>(value);
            } else {
                if (haveSize || !image.empty()) fail(where, "size must come once, before the bytes");
                if (value == 0 || value > 0x1000000) fail(where, "unreasonable size");
                size = value;
                haveSize = true;
            }
            continue;
        }

        if (first.back() != ':') fail(where, "expected \"OFFSET:\", \"fill\" or \"size\"");
        std::uint64_t offset = 0;
        if (!parseHexNumber(first.substr(0, first.size() - 1), offset)) fail(where, "bad offset");
        if (!haveSize) fail(where, "size must come before the bytes");
        if (checksumWritten) fail(where, "nothing may follow the checksum");
        if (offset < image.size()) fail(where, "offset overlaps the bytes before it");
        image.resize(offset, fillByte);

        std::string word;
        bool any = false;
        while (words >> word) {
            any = true;
            if (word == "checksum") {
                if (offset + 2 != size || image.size() != offset)
                    fail(where, "checksum must be alone in the last two bytes");
                std::uint16_t sum = 0;
                for (std::uint8_t b : image) sum = static_cast<std::uint16_t>(sum + b);
                image.push_back(static_cast<std::uint8_t>(sum & 0xFF));
                image.push_back(static_cast<std::uint8_t>(sum >> 8));
                checksumWritten = true;
                continue;
            }
            std::uint64_t value = 0;
            if (word.size() != 2 || !parseHexNumber(word, value)) fail(where, "bad byte \"" + word + "\"");
            image.push_back(static_cast<std::uint8_t>(value));
        }
        if (!any) fail(where, "no bytes after the offset");
        if (image.size() > size) fail(where, "bytes reach past the image size");
    }
    if (!haveSize) fail(argv[1], "no size given");
    image.resize(size, fillByte);

    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) fail(argv[2], "cannot write");
    return 0;
}
