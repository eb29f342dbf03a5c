// Window and text-buffer bounds of disassemble16.
//
// Windows and text buffers are placed flush against an inaccessible page
// (after them, and in a second run before them), so a read or write outside
// them faults; text buffers also carry canary bytes on both sides.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "morvanto/disassembler.h"

namespace morvanto::test {
namespace {

// Three pages: inaccessible, usable, inaccessible.
class GuardedPage {
public:
    GuardedPage() {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        base_ = static_cast<char*>(p);
        mprotect(base_, page_, PROT_NONE);
        mprotect(base_ + 2 * page_, page_, PROT_NONE);
    }
    ~GuardedPage() {
        if (base_ != nullptr) munmap(base_, 3 * page_);
    }
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    bool ok() const { return base_ != nullptr; }
    // A block of n bytes ending at the last usable byte, or starting at the first.
    char* atEnd(std::size_t n) const { return base_ + 2 * page_ - n; }
    char* atStart() const { return base_ + page_; }

private:
    std::size_t page_ = 0;
    char* base_ = nullptr;
};

enum class Place { PageEnd, PageStart };

struct Decoded {
    std::int32_t length;
    std::string text;
};

// Decodes `bytes` from a window of exactly their size and into a text buffer of
// `capacity` characters, both against a guard page; checks the canaries
// around the text buffer and that the text is NUL-terminated inside it.
Decoded decodeGuarded(bool att, const std::vector<std::uint8_t>& bytes, std::size_t capacity, Place place) {
    constexpr std::size_t canary = 16;
    static const GuardedPage windowPage;
    static const GuardedPage textPage;
    if (!windowPage.ok() || !textPage.ok()) {
        ADD_FAILURE() << "mmap failed";
        return {-1, ""};
    }
    auto* window = reinterpret_cast<std::uint8_t*>(
        place == Place::PageEnd ? windowPage.atEnd(bytes.size()) : windowPage.atStart());
    if (!bytes.empty()) std::memcpy(window, bytes.data(), bytes.size());

    // Text buffer: canary, buffer, canary (the outer canary flush with the guard page).
    const std::size_t block = capacity + 2 * canary;
    char* outer = place == Place::PageEnd ? textPage.atEnd(block) : textPage.atStart();
    std::memset(outer, 0x5A, block);
    char* text = outer + canary;

    Disassembler d;
    if (att) d.setSyntaxAtt();
    const std::int32_t n = d.disassemble16(0, 0, window, bytes.size(), text, capacity);

    for (std::size_t i = 0; i < canary; ++i) {
        EXPECT_EQ(outer[i], 0x5A) << "canary before the text overwritten at " << i;
        EXPECT_EQ(text[capacity + i], 0x5A) << "canary after the text overwritten at " << i;
    }
    if (capacity == 0) return {n, ""};
    const void* nul = std::memchr(text, '\0', capacity);
    EXPECT_NE(nul, nullptr) << "text not NUL-terminated inside the buffer";
    return {n, nul == nullptr ? std::string() : std::string(text)};
}

std::vector<std::uint8_t> repeat(std::uint8_t byte, std::size_t n, std::vector<std::uint8_t> tail = {}) {
    std::vector<std::uint8_t> v(n, byte);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

std::string repeat(const std::string& word, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += word;
    return s;
}

// A window that holds nothing but prefix bytes, of every length from 1 to 256:
// the scan reaches the end of the window, and the whole window is one
// incomplete instruction. The same run followed by an opcode decodes normally,
// each prefix adding its word (cut at the 256-character buffer).
struct PrefixRun {
    std::uint8_t prefix;
    const char* word;  // written once per prefix byte
    std::uint8_t opcode;
    const char* intel;  // text of the opcode after the run (both syntaxes when att is null)
    const char* att;
};

const PrefixRun prefixRuns[] = {
    {0xF0, "lock ", 0x90, "nop ", nullptr},
    {0x66, "", 0x90, "nop ", nullptr},
    {0x26, "", 0x90, "nop ", nullptr},
    {0x2E, "", 0x90, "nop ", nullptr},
    {0x67, "", 0x90, "nop ", nullptr},
    {0xF2, "", 0x90, "nop ", nullptr},
    {0xF3, "", 0x90, "pause ", nullptr},
    {0x65, "", 0x90, "nop ", nullptr},
    {0xF3, "rep ", 0xA4, "movsb byte ptr es:[di], byte ptr ds:[si]", "movsb %ds:(%si), %es:(%di)"},
    {0xF2, "repne ", 0xAA, "stosb byte ptr es:[di], al", "stosb %al, %es:(%di)"},
};

void PrintTo(const PrefixRun& r, std::ostream* os) { *os << "prefix " << std::hex << int(r.prefix); }

class PrefixRunTest : public ::testing::TestWithParam<PrefixRun> {};

TEST_P(PrefixRunTest, EveryRunLengthStaysInsideWindowAndText) {
    const PrefixRun& run = GetParam();
    for (bool att : {false, true}) {
        const std::string tail = att && run.att != nullptr ? run.att : run.intel;
        for (std::size_t n = 1; n <= 256; ++n) {
            for (Place place : {Place::PageEnd, Place::PageStart}) {
                SCOPED_TRACE(::testing::Message() << "prefix " << std::hex << int(run.prefix) << std::dec
                                                  << " x" << n << (att ? " att" : " intel")
                                                  << (place == Place::PageEnd ? " page end" : " page start"));
                const Decoded bare = decodeGuarded(att, repeat(run.prefix, n), 256, place);
                EXPECT_EQ(bare.text, "(truncated) ");
                EXPECT_EQ(bare.length, static_cast<std::int32_t>(n));

                if (n == 256) continue;  // the front end's window holds 256 bytes
                const Decoded full = decodeGuarded(att, repeat(run.prefix, n, {run.opcode}), 256, place);
                EXPECT_EQ(full.text, (repeat(run.word, n) + tail).substr(0, 255));
                EXPECT_EQ(full.length, static_cast<std::int32_t>(n + 1));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(WindowBounds, PrefixRunTest, ::testing::ValuesIn(prefixRuns));

// Complete instructions of many shapes; every window that ends inside one is
// one incomplete instruction taking the whole window, and the window that
// holds it exactly decodes it in full.
struct Encoding {
    const char* name;
    std::vector<std::uint8_t> bytes;
};

const Encoding encodings[] = {
    {"sib_disp32_imm32", {0x67, 0x66, 0x81, 0x84, 0x8D, 0x78, 0x56, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12}},
    {"disp16_imm16", {0x26, 0x81, 0x86, 0x34, 0x12, 0x78, 0x56}},
    {"direct_address_imm8", {0xF6, 0x06, 0x34, 0x12, 0xFF}},
    {"far_call", {0x9A, 0x34, 0x12, 0x00, 0xF0}},
    {"far_jump_32", {0x66, 0xEA, 0x78, 0x56, 0x34, 0x12, 0x00, 0xF0}},
    {"enter", {0xC8, 0x10, 0x00, 0x01}},
    {"moffs", {0x67, 0xA1, 0x78, 0x56, 0x34, 0x12}},
    {"jcc_near_hint", {0x3E, 0x0F, 0x84, 0x00, 0x80}},
    {"three_byte_0f3a", {0x66, 0x67, 0x0F, 0x3A, 0x0F, 0x84, 0x8D, 0x78, 0x56, 0x34, 0x12, 0x08}},
    {"3dnow_suffix", {0x0F, 0x0F, 0x86, 0x34, 0x12, 0x9E}},
    {"extrq_two_immediates", {0x66, 0x0F, 0x78, 0xC1, 0x01, 0x02}},
    {"vex3_imm", {0x67, 0xC4, 0xE3, 0x79, 0x0F, 0x84, 0x8D, 0x78, 0x56, 0x34, 0x12, 0x08}},
    {"vex2", {0xC5, 0xF8, 0x77}},
    {"vex_bad_map", {0xC4, 0xE4, 0x78, 0x00, 0xC0}},
    {"xop_imm", {0x67, 0x8F, 0xE8, 0x78, 0xA2, 0x84, 0x8D, 0x78, 0x56, 0x34, 0x12, 0x20}},
    {"xop_bad_map", {0x8F, 0xEB, 0x78, 0x00, 0xC0}},
    {"x87_memory", {0x67, 0xDD, 0x05, 0x78, 0x56, 0x34, 0x12}},
};

void PrintTo(const Encoding& e, std::ostream* os) { *os << e.name; }

class TruncatedEncodingTest : public ::testing::TestWithParam<Encoding> {};

TEST_P(TruncatedEncodingTest, EveryCutIsOneIncompleteInstruction) {
    const Encoding& e = GetParam();
    for (bool att : {false, true}) {
        for (Place place : {Place::PageEnd, Place::PageStart}) {
            const Decoded whole = decodeGuarded(att, e.bytes, 256, place);
            EXPECT_EQ(whole.length, static_cast<std::int32_t>(e.bytes.size())) << whole.text;
            EXPECT_NE(whole.text.rfind("(truncated) ", 0), 0u) << whole.text;
            for (std::size_t k = 1; k < e.bytes.size(); ++k) {
                const std::vector<std::uint8_t> cut(e.bytes.begin(), e.bytes.begin() + k);
                const Decoded d = decodeGuarded(att, cut, 256, place);
                EXPECT_EQ(d.text, "(truncated) ") << "first " << k << " bytes";
                EXPECT_EQ(d.length, static_cast<std::int32_t>(k)) << "first " << k << " bytes";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(WindowBounds, TruncatedEncodingTest, ::testing::ValuesIn(encodings),
                         [](const ::testing::TestParamInfo<Encoding>& info) { return info.param.name; });

// Texts longer than small buffers are cut at the capacity, always terminated,
// with the length unchanged.
struct LongText {
    const char* name;
    std::vector<std::uint8_t> bytes;
};

const LongText longTexts[] = {
    {"lock_run", repeat(0xF0, 80, {0x01, 0x07})},
    {"sib_memory", {0x67, 0x66, 0x81, 0x84, 0x8D, 0x78, 0x56, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12}},
    {"rep_string", {0xF3, 0xF2, 0xF3, 0x26, 0xA5}},
    {"bad_vex", {0x66, 0xC4, 0xE4, 0x78, 0x00, 0xC0}},
    {"truncated", {0x66, 0x81}},
    {"nop", {0x90}},
};

void PrintTo(const LongText& t, std::ostream* os) { *os << t.name; }

class TextCapacityTest : public ::testing::TestWithParam<LongText> {};

TEST_P(TextCapacityTest, TextIsCutAtEveryCapacity) {
    const LongText& t = GetParam();
    for (bool att : {false, true}) {
        for (Place place : {Place::PageEnd, Place::PageStart}) {
            const Decoded reference = decodeGuarded(att, t.bytes, 2048, place);
            ASSERT_GT(reference.length, 0);
            for (std::size_t capacity : {std::size_t{1}, std::size_t{2}, std::size_t{10}, std::size_t{255},
                                         std::size_t{256}}) {
                SCOPED_TRACE(::testing::Message() << "capacity " << capacity << (att ? " att" : " intel"));
                const Decoded d = decodeGuarded(att, t.bytes, capacity, place);
                EXPECT_EQ(d.text, reference.text.substr(0, capacity - 1));
                EXPECT_EQ(d.length, reference.length);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(WindowBounds, TextCapacityTest, ::testing::ValuesIn(longTexts),
                         [](const ::testing::TestParamInfo<LongText>& info) { return info.param.name; });

// Empty window or empty buffer: nothing decoded, nothing written outside.
TEST(WindowBoundsEdges, EmptyWindowOrBufferDecodesNothing) {
    for (bool att : {false, true}) {
        for (Place place : {Place::PageEnd, Place::PageStart}) {
            const Decoded emptyWindow = decodeGuarded(att, {}, 16, place);
            EXPECT_EQ(emptyWindow.length, 0);
            EXPECT_EQ(emptyWindow.text, "");
            const Decoded emptyText = decodeGuarded(att, {0x90}, 0, place);
            EXPECT_EQ(emptyText.length, 0);
        }
    }
}

// A window of one byte of every value consumes exactly that byte.
TEST(WindowBoundsEdges, OneByteWindowOfEveryValue) {
    for (bool att : {false, true}) {
        for (int b = 0; b < 256; ++b) {
            const Decoded d = decodeGuarded(att, {static_cast<std::uint8_t>(b)}, 256, Place::PageEnd);
            EXPECT_EQ(d.length, 1) << "byte " << b;
            EXPECT_FALSE(d.text.empty()) << "byte " << b;
        }
    }
}

}  // namespace
}  // namespace morvanto::test
