// The plain listing's line, written in place in the listing's buffer: the
// offset column, the instruction text straight from the formatter, the byte
// column. Each part is a fixed number of stores (the annotated listing and
// the footer keep formatLine).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "formatters/text_formatter.h"
#include "output/hex_text.h"
#include "output/listing_writer.h"

namespace morvanto::output {

// The instruction text is written with this capacity, as into the 256
// characters the general path formats into.
constexpr std::size_t plainTextCapacity = 256;

// Room a line may take: segment, eight offset digits and their blank (and
// the few characters past them the eight-character stores reach), the
// formatter's room for the whole text, the padding run of 40 blanks, four
// characters per byte of a whole window and the line end.
constexpr std::size_t plainLineRoom(std::size_t windowSize) {
    return 5 + 8 + 8 + formatRoom + 40 + 4 * windowSize + 1;
}

// " xx" for every byte value, in four characters (one store each).
struct PlainByteTexts {
    char text[256][4];
    constexpr PlainByteTexts() : text{} {
        constexpr char digits[] = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            text[i][0] = ' ';
            text[i][1] = digits[i >> 4];
            text[i][2] = digits[i & 15];
            text[i][3] = ' ';
        }
    }
};
inline constexpr PlainByteTexts plainByteTexts{};

class PlainLine {
public:
    // False for a format this writer does not cover (more than 8 offset
    // digits); formatLine writes those.
    static bool covers(const LineFormat& format) { return format.offsetDigits <= 8; }

    explicit PlainLine(const LineFormat& format)
        : lineNumbers_(format.lineNumbers),
          hexBytes_(format.hexBytes),
          segment_(format.column == OffsetColumn::Cpu),
          minDigits_(format.offsetDigits < 1 ? 1 : format.offsetDigits) {
        if (segment_) {
            const std::uint64_t digits = hexText(format.segment) >> 32;  // the last four
            std::memcpy(segmentText_, &digits, 4);
            segmentText_[4] = ':';
        }
    }

    // The offset column and its blank; returns where the text goes. The
    // digits above the last two, and so the column's width, change only
    // every 256 offsets: they are kept from the line before, and a line
    // writes them with one store and its last two digits with another.
    char* offsetColumn(char* out, std::uint32_t offset) {
        if (!lineNumbers_) return out;
        if (segment_) {
            std::memcpy(out, segmentText_, 8);
            out += 5;
        }
        if ((offset >> 8) != upper_) {
            int digits = (std::bit_width(offset) + 3) / 4;
            if (digits < minDigits_) digits = minDigits_;
            // The last `digits` of the eight, moved to the front.
            upperText_ = hexTextDigits(offset, digits);
            digits_ = digits;
            // Below 256 a one-digit minimum lets the width change with the
            // last two digits: nothing is kept there.
            upper_ = digits >= 2 && (offset >= 256 || minDigits_ >= 2) ? offset >> 8 : noUpper;
            std::memcpy(out, &upperText_, 8);
        } else {
            std::memcpy(out, &upperText_, 8);
            std::memcpy(out + digits_ - 2, &hexPairs[offset & 0xFF], 2);
        }
        out += digits_;
        *out++ = ' ';
        return out;
    }

    // The byte column (the text padded to 40 characters first) and the line
    // end, after the text that ends at `out`. `bytes` holds at least four
    // bytes (a window): the texts of the first four are written whatever the
    // count, without a branch, and those past the count written over.
    char* byteColumn(char* out, std::size_t textLength, const std::uint8_t* bytes, std::size_t count) const {
        if (hexBytes_) {
            if (textLength < 40) {
                // Five eight-byte stores of blanks (a copy of 40 may become
                // a string instruction, slow to start).
                constexpr std::uint64_t eightBlanks = 0x2020202020202020ull;
                for (int k = 0; k < 5; ++k) std::memcpy(out + 8 * k, &eightBlanks, 8);
                out += 40 - textLength;
            }
            std::memcpy(out, plainByteTexts.text[bytes[0]], 4);
            std::memcpy(out + 3, plainByteTexts.text[bytes[1]], 4);
            std::memcpy(out + 6, plainByteTexts.text[bytes[2]], 4);
            std::memcpy(out + 9, plainByteTexts.text[bytes[3]], 4);
            for (std::size_t k = 4; k < count; ++k) std::memcpy(out + 3 * k, plainByteTexts.text[bytes[k]], 4);
            out += 3 * count;
        }
        *out++ = '\n';
        return out;
    }

private:
    bool lineNumbers_;
    bool hexBytes_;
    bool segment_;
    int minDigits_;
    char segmentText_[8] = {};
    // The offset column of the last line whose digits were made: its
    // offset >> 8 (noUpper: none to keep), its digits and their count.
    static constexpr std::uint32_t noUpper = 0xFFFFFFFF;
    std::uint32_t upper_ = noUpper;
    std::uint64_t upperText_ = 0;
    int digits_ = 0;
};

}  // namespace morvanto::output
