// Every decoder vector of tests/vectors, in both syntaxes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "morvanto/disassembler.h"
#include "vector_file.h"

namespace morvanto::test {
namespace {

// What disassemble16 printed and the length it returned.
struct Decoded {
    std::string text;
    int length;
};

// Decodes from a window holding the bytes followed by zeros, as the front end does.
Decoded decode(bool att, const DecoderVector& v, std::size_t windowSize) {
    Disassembler d;
    if (att) d.setSyntaxAtt();
    d.setCpuMode(v.cpu);
    // The buffer is at least as long as the vector's bytes, so the copy fits even for a small
    // window. The decoder is still told only windowSize bytes.
    std::vector<std::uint8_t> window(std::max<std::size_t>(windowSize, v.bytes.size()), 0);
    std::memcpy(window.data(), v.bytes.data(), v.bytes.size());
    char text[256];
    const int n = d.disassemble16(v.base, v.eip, window.data(), windowSize, text, sizeof text);
    return {text, n};
}

class DecoderVectors : public ::testing::TestWithParam<DecoderVector> {};

TEST_P(DecoderVectors, DecodesExactly) {
    const DecoderVector& v = GetParam();
    // A negative expected length would leave the vector without a valid expectation.
    ASSERT_GE(v.length, 0) << v.file << ":" << v.line << ": " << v.intel;

    for (bool att : {false, true}) {
        const Decoded full = decode(att, v, 256);
        EXPECT_EQ(full.text, att ? v.att : v.intel) << v.file << ":" << v.line;
        EXPECT_EQ(full.length, v.length) << v.file << ":" << v.line;
        // A window that ends right after the instruction gives the same result.
        if (full.length > 0 && static_cast<std::size_t>(full.length) <= v.bytes.size()) {
            const Decoded exact = decode(att, v, static_cast<std::size_t>(full.length));
            EXPECT_EQ(exact.text, full.text) << v.file << ":" << v.line << " (exact window)";
            EXPECT_EQ(exact.length, full.length) << v.file << ":" << v.line << " (exact window)";
        }
    }
}

std::string vectorName(const ::testing::TestParamInfo<DecoderVector>& info) {
    std::string name = info.param.file.substr(0, info.param.file.find('.'));
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name + "_line" + std::to_string(info.param.line);
}

// Loads the vectors while tests are being registered, giving one test per vector.
INSTANTIATE_TEST_SUITE_P(Vectors, DecoderVectors,
                         ::testing::ValuesIn(loadVectors(MORVANTO_VECTOR_DIR)), vectorName);

}  // namespace
}  // namespace morvanto::test
