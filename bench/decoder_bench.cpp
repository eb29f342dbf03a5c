// Throughput of Disassembler::disassemble16 over whole buffers of code, in
// both syntaxes (random and bios also in V30MZ mode: .../v30mz): nanoseconds
// per instruction and instructions per second;
// of the structured decoder alone (decode/..., the record without text); and,
// when Debian's libzydis-dev is installed, of Zydis in 16-bit real mode in the
// same run as an in-process peer (zydis-decode/...: instruction and operands;
// zydis-format/...: the same and Intel text).
//
// Inputs:
//   random   1 MiB of pseudo-random bytes (fixed seed)
//   bios     a real 16-bit VGA BIOS image (Debian package seabios), repeated to
//            1 MiB; the file can be named with MORVANTO_BENCH_BIOS. Without it
//            the sample ROM (examples/, built into the build tree) is used.
//   vector   1 MiB of SSE, SSSE3/SSE4, AES, 3DNow!, VEX and XOP encodings with
//            varied ModRM forms, built here
//
// Each iteration walks one whole buffer the way the front end does: a window
// of at most 256 bytes at the current offset, a 256-character text buffer.
//
// For profilers and instruction counters (perf stat, valgrind --tool=callgrind)
// a fixed amount of work: `morvanto_bench --walk INPUT SYNTAX PASSES`, e.g.
// `--walk bios att 4`, walks that buffer PASSES times and prints the count;
// SYNTAX `decode` walks it with the structured decoder alone, `zydis` and
// `zydis-format` with Zydis (decode; decode and Intel text).
// `morvanto_bench --dump INPUT SYNTAX` prints every text with its length, to
// check that an optimisation leaves the output byte for byte as it was.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "morvanto/decoder.h"
#include "morvanto/disassembler.h"
#if defined(MORVANTO_BENCH_ZYDIS)
#include <Zydis/Zydis.h>
#endif

namespace {

constexpr std::size_t kBufferSize = 1u << 20;
constexpr std::size_t kWindowSize = 256;

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> repeatTo(const std::vector<std::uint8_t>& unit, std::size_t size) {
    std::vector<std::uint8_t> out;
    if (unit.empty()) return out;
    out.reserve(size);
    while (out.size() < size) {
        const std::size_t n = std::min(unit.size(), size - out.size());
        out.insert(out.end(), unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
}

std::vector<std::uint8_t> randomBytes() {
    std::mt19937 rng(0x5eed1234u);
    std::vector<std::uint8_t> out(kBufferSize);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng() >> 24);
    return out;
}

// A real 16-bit image: a VGA BIOS from Debian's seabios package, else the
// sample ROM. Returns the buffer and what it was made from.
std::vector<std::uint8_t> biosBytes(std::string& source) {
    std::vector<std::filesystem::path> candidates;
    if (const char* env = std::getenv("MORVANTO_BENCH_BIOS")) candidates.emplace_back(env);
    candidates.emplace_back("/usr/share/seabios/vgabios-stdvga.bin");
    candidates.emplace_back("/usr/share/seabios/vgabios.bin");
    candidates.emplace_back(MORVANTO_SAMPLE_ROM);
    for (const auto& path : candidates) {
        const auto bytes = readFile(path);
        if (!bytes.empty()) {
            source = path.string();
            return repeatTo(bytes, kBufferSize);
        }
    }
    source = "none";
    return {};
}

// SSE, SSSE3/SSE4.1, AES, 3DNow!, VEX (AVX/AVX2/FMA/BMI) and XOP encodings,
// each followed by a ModRM byte (register, memory, memory with displacement)
// and its immediate bytes.
std::vector<std::uint8_t> vectorBytes() {
    struct Form {
        std::vector<std::uint8_t> head;  // prefixes and opcode bytes up to the ModRM byte
        int immediates;                   // immediate bytes after ModRM/displacement
        int suffix3DNow;                  // 1: a 3DNow! suffix byte follows
    };
    const std::vector<Form> forms = {
        {{0x0F, 0x10}, 0, 0},             // movups
        {{0x0F, 0x28}, 0, 0},             // movaps
        {{0x0F, 0x58}, 0, 0},             // addps
        {{0x66, 0x0F, 0x59}, 0, 0},       // mulpd
        {{0xF3, 0x0F, 0x58}, 0, 0},       // addss
        {{0xF2, 0x0F, 0x5E}, 0, 0},       // divsd
        {{0x0F, 0xC6}, 1, 0},             // shufps
        {{0x66, 0x0F, 0x6F}, 0, 0},       // movdqa
        {{0xF3, 0x0F, 0x6F}, 0, 0},       // movdqu
        {{0x0F, 0x6F}, 0, 0},             // movq mm
        {{0x66, 0x0F, 0xEF}, 0, 0},       // pxor
        {{0x66, 0x0F, 0xFE}, 0, 0},       // paddd
        {{0x66, 0x0F, 0x70}, 1, 0},       // pshufd
        {{0x0F, 0xFC}, 0, 0},             // paddb mm
        {{0x66, 0x0F, 0x38, 0x00}, 0, 0}, // pshufb
        {{0x66, 0x0F, 0x38, 0x17}, 0, 0}, // ptest
        {{0x66, 0x0F, 0x38, 0xDC}, 0, 0}, // aesenc
        {{0x66, 0x0F, 0x3A, 0x0F}, 1, 0}, // palignr
        {{0x66, 0x0F, 0x3A, 0x20}, 1, 0}, // pinsrb
        {{0x0F, 0x0F}, 0, 1},             // 3DNow!
        {{0xC5, 0xF8, 0x58}, 0, 0},       // vaddps xmm
        {{0xC5, 0xFC, 0x59}, 0, 0},       // vmulps ymm
        {{0xC5, 0xF9, 0xEF}, 0, 0},       // vpxor
        {{0xC5, 0xFD, 0x6F}, 0, 0},       // vmovdqa ymm
        {{0xC5, 0xF8, 0xC6}, 1, 0},       // vshufps
        {{0xC4, 0xE2, 0x79, 0x18}, 0, 0}, // vbroadcastss
        {{0xC4, 0xE2, 0x7D, 0x00}, 0, 0}, // vpshufb ymm
        {{0xC4, 0xE2, 0xF9, 0x98}, 0, 0}, // vfmadd132pd
        {{0xC4, 0xE3, 0x7D, 0x18}, 1, 0}, // vinsertf128
        {{0xC4, 0xE3, 0x79, 0x4A}, 1, 0}, // vblendvps
        {{0xC4, 0xE2, 0x78, 0xF2}, 0, 0}, // andn
        {{0x8F, 0xE9, 0x78, 0x81}, 0, 0}, // vfrczps
        {{0x8F, 0xE8, 0x78, 0xA2}, 1, 0}, // vpcmov
    };
    static constexpr std::uint8_t suffixes[] = {0x0D, 0x1D, 0x90, 0x94, 0x9E, 0xA6, 0xB4, 0xBF};
    std::mt19937 rng(0x00c0ffeeu);
    std::vector<std::uint8_t> out;
    out.reserve(kBufferSize + 32);
    while (out.size() < kBufferSize) {
        const Form& f = forms[rng() % forms.size()];
        out.insert(out.end(), f.head.begin(), f.head.end());
        const unsigned reg = rng() % 8;
        const unsigned rm = rng() % 8;
        unsigned mod = rng() % 4;
        if (mod == 0 && rm == 6) mod = 3;  // keep the forms without a 16-bit direct address
        out.push_back(static_cast<std::uint8_t>(mod << 6 | reg << 3 | rm));
        for (unsigned i = 0; i < mod && mod != 3; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
        if (f.suffix3DNow) out.push_back(suffixes[rng() % std::size(suffixes)]);
        for (int i = 0; i < f.immediates; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
    }
    out.resize(kBufferSize);
    return out;
}

// Decodes the whole buffer once into records; returns the number of
// instructions. Flattened as the listing's decodeText is: the decoder is
// counted inlined into its loop, whatever the compiler would choose for one
// call site.
[[gnu::flatten]] std::size_t walkDecode(const std::vector<std::uint8_t>& code) {
    const morvanto::Decoder decoder;
    std::size_t count = 0;
    std::uint32_t ip = 0;
    for (std::size_t offset = 0; offset < code.size();) {
        morvanto::Instruction insn;
        decoder.decode(0, ip, code.data() + offset, std::min(kWindowSize, code.size() - offset), insn);
        benchmark::DoNotOptimize(insn);
        if (insn.length == 0) break;
        offset += insn.length;
        ip += insn.length;
        ++count;
    }
    return count;
}

// Decodes the whole buffer once; returns the number of instructions.
std::size_t walk(morvanto::Disassembler& d, const std::vector<std::uint8_t>& code, char* text) {
    std::size_t offset = 0;
    std::size_t count = 0;
    std::uint32_t ip = 0;
    const std::size_t size = code.size();
    while (offset < size) {
        const std::size_t window = std::min(kWindowSize, size - offset);
        const std::int32_t n = d.disassemble16(0, ip, code.data() + offset, window, text, 256);
        benchmark::DoNotOptimize(text);
        if (n <= 0) break;
        offset += static_cast<std::size_t>(n);
        ip += static_cast<std::uint32_t>(n);
        ++count;
    }
    return count;
}

void setCounters(benchmark::State& state, const std::vector<std::uint8_t>& code, std::size_t instructions) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * code.size()));
    using C = benchmark::Counter;
    state.counters["insn/s"] = C(static_cast<double>(instructions), C::kIsRate);
    state.counters["s/insn"] = C(static_cast<double>(instructions), C::kIsRate | C::kInvert);
    state.counters["bytes/insn"] =
        C(static_cast<double>(state.iterations() * code.size()) / static_cast<double>(instructions ? instructions : 1));
}

void runWalk(benchmark::State& state, const std::vector<std::uint8_t>* code, bool att, morvanto::CpuMode cpu) {
    if (code->empty()) {
        state.SkipWithError("no input");
        return;
    }
    morvanto::Disassembler d;
    if (att) d.setSyntaxAtt();
    d.setCpuMode(cpu);
    char text[256];
    std::size_t instructions = 0;
    for (auto _ : state) {
        instructions += walk(d, *code, text);
        benchmark::ClobberMemory();
    }
    setCounters(state, *code, instructions);
}

// The structured decoder alone: one record per instruction, no text.
void runDecode(benchmark::State& state, const std::vector<std::uint8_t>* code) {
    std::size_t instructions = 0;
    for (auto _ : state) {
        instructions += walkDecode(*code);
        benchmark::ClobberMemory();
    }
    setCounters(state, *code, instructions);
}

#if defined(MORVANTO_BENCH_ZYDIS)
// Zydis in 16-bit real mode: decode (instruction and operands) and, with
// `format`, Intel text into a 256-character buffer.
std::size_t walkZydis(const std::vector<std::uint8_t>& code, bool format) {
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_REAL_16, ZYDIS_STACK_WIDTH_16);
    ZydisFormatter formatter;
    ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);
    char text[256];
    std::size_t instructions = 0;
    std::uint32_t ip = 0;
    for (std::size_t offset = 0; offset < code.size();) {
        ZydisDecodedInstruction insn;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        std::size_t length = 1;  // an undecodable byte is skipped, as a listing would
        if (ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code.data() + offset,
                                                std::min(kWindowSize, code.size() - offset), &insn, operands))) {
            length = insn.length;
            if (format) {
                ZydisFormatterFormatInstruction(&formatter, &insn, operands, insn.operand_count_visible, text,
                                                sizeof text, ip, nullptr);
                benchmark::DoNotOptimize(text);
            }
        }
        benchmark::DoNotOptimize(insn);
        offset += length;
        ip += static_cast<std::uint32_t>(length);
        ++instructions;
    }
    return instructions;
}

void runZydis(benchmark::State& state, const std::vector<std::uint8_t>* code, bool format) {
    std::size_t instructions = 0;
    for (auto _ : state) {
        instructions += walkZydis(*code, format);
        benchmark::ClobberMemory();
    }
    setCounters(state, *code, instructions);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    static const std::vector<std::uint8_t> random = randomBytes();
    static std::string biosSource;
    static const std::vector<std::uint8_t> bios = biosBytes(biosSource);
    static const std::vector<std::uint8_t> vector = vectorBytes();

    if ((argc == 5 && std::string(argv[1]) == "--walk") || (argc == 4 && std::string(argv[1]) == "--dump")) {
        const std::string input = argv[2];
        const std::vector<std::uint8_t>* code = input == "random" ? &random : input == "bios" ? &bios
                                              : input == "vector" ? &vector : nullptr;
        if (code == nullptr || code->empty()) {
            std::fprintf(stderr, "unknown or missing input: %s\n", argv[2]);
            return 1;
        }
        morvanto::Disassembler d;
        if (std::string(argv[3]) == "att") d.setSyntaxAtt();
        char text[256];
        if (argc == 4) {
            std::uint32_t ip = 0;
            for (std::size_t offset = 0; offset < code->size();) {
                const std::size_t window = std::min(kWindowSize, code->size() - offset);
                const std::int32_t n = d.disassemble16(0, ip, code->data() + offset, window, text, 256);
                std::printf("%d %s\n", n, text);
                if (n <= 0) break;
                offset += static_cast<std::size_t>(n);
                ip += static_cast<std::uint32_t>(n);
            }
            return 0;
        }
        const std::string mode = argv[3];
        std::size_t instructions = 0;
        for (long pass = std::strtol(argv[4], nullptr, 10); pass > 0; --pass) {
            if (mode == "decode") {
                instructions += walkDecode(*code);
#if defined(MORVANTO_BENCH_ZYDIS)
            } else if (mode == "zydis" || mode == "zydis-format") {
                instructions += walkZydis(*code, mode == "zydis-format");
#endif
            } else {
                instructions += walk(d, *code, text);
            }
        }
        std::printf("%zu instructions\n", instructions);
        return 0;
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("bios input", biosSource);

    struct Input {
        const char* name;
        const std::vector<std::uint8_t>* code;
    };
    for (const Input& input : {Input{"random", &random}, Input{"bios", &bios}, Input{"vector", &vector}}) {
        for (const bool att : {false, true}) {
            const std::string name = std::string("disassemble16/") + input.name + (att ? "/att" : "/intel");
            benchmark::RegisterBenchmark(name.c_str(), runWalk, input.code, att, morvanto::CpuMode::X86)
                ->Unit(benchmark::kMillisecond);
            // The same buffer decoded as the WonderSwan's V30MZ (--cpu v30mz).
            if (input.code != &vector)
                benchmark::RegisterBenchmark((name + "/v30mz").c_str(), runWalk, input.code, att,
                                             morvanto::CpuMode::V30MZ)
                    ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark((std::string("decode/") + input.name).c_str(), runDecode, input.code)
            ->Unit(benchmark::kMillisecond);
#if defined(MORVANTO_BENCH_ZYDIS)
        for (const bool format : {false, true}) {
            const std::string name = std::string(format ? "zydis-format/" : "zydis-decode/") + input.name;
            benchmark::RegisterBenchmark(name.c_str(), runZydis, input.code, format)->Unit(benchmark::kMillisecond);
        }
#endif
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
