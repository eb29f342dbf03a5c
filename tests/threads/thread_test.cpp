// One Decoder, one Formatter and one Disassembler shared by several threads
// give what a single thread gets. Built on its own so that the ThreadSanitizer
// build needs nothing else (-DMORVANTO_TSAN=ON).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "morvanto/decoder.h"
#include "morvanto/disassembler.h"

namespace morvanto::test {
namespace {

std::vector<std::uint8_t> pseudoRandomBytes(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    std::uint32_t x = 0x12345678;
    for (std::uint8_t& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

const char* nameEvenTargets(void*, const SymbolQuery& q) { return (q.offset & 1) == 0 ? "even" : nullptr; }

// Every instruction of the buffer: Intel and AT&T text through the
// Disassembler, and the record's text with symbol names.
std::string walk(const Decoder& decoder, const Formatter& formatter, const Disassembler& disassembler,
                 const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char text[256];
    for (std::size_t at = 0; at < bytes.size();) {
        Instruction insn;
        decoder.decode(0x10000, at, bytes.data() + at, bytes.size() - at, insn);
        formatter.format(insn, text, sizeof text);
        out += text;
        const std::int32_t n = disassembler.disassemble16(0x10000, at, bytes.data() + at, bytes.size() - at, text,
                                                          sizeof text);
        out += text;
        out += '\n';
        at += static_cast<std::size_t>(n > 0 ? n : 1);
    }
    return out;
}

TEST(Threads, SharedDecoderGivesTheSingleThreadedResult) {
    const std::vector<std::uint8_t> bytes = pseudoRandomBytes(1 << 16);
    const Decoder decoder;
    Formatter formatter(Syntax::Att);
    formatter.setSymbolResolver(nameEvenTargets, nullptr);
    const Disassembler disassembler;
    const std::string expected = walk(decoder, formatter, disassembler, bytes);

    constexpr int threadCount = 4;
    std::vector<std::string> results(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&, t] { results[t] = walk(decoder, formatter, disassembler, bytes); });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < threadCount; ++t) EXPECT_EQ(results[t], expected) << "thread " << t;
}

}  // namespace
}  // namespace morvanto::test
