// V30MZ mode against an independent assembler: every opcode and ModRM form of
// the 80186 set, assembled by NASM (cpu 186) with a listing, decodes in V30MZ
// mode at the same instruction boundaries and with the same mnemonics.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "morvanto/decoder.h"

namespace morvanto::test {
namespace {

// ---- the source: instruction patterns expanded over their ModRM forms ----

// The 24 memory forms of 16-bit addressing (mod 0-2, rm 0-7; mod 0 rm 6 is
// the direct address) and the eight registers of mod 3.
const char* const memoryForms[24] = {
    "[bx+si]", "[bx+di]", "[bp+si]", "[bp+di]", "[si]", "[di]", "[0x1234]", "[bx]",
    "[bx+si+0x12]", "[bx+di-0x12]", "[bp+si+0x7f]", "[bp+di-0x80]",
    "[si+0x01]", "[di+0x44]", "[bp]", "[bx-0x01]",
    "[bx+si+0x1234]", "[bx+di+0xfedc]", "[bp+si+0x0180]", "[bp+di+0x8000]",
    "[si+0x7fff]", "[di+0x0100]", "[bp+0x4321]", "[bx+0xff00]",
};
const char* const reg8[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
const char* const reg16[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};

// Placeholders: {Eb} {Ew} every register and memory form (memory with its
// size keyword), {M} {Mb} {Mw} memory forms only, {Gb} {Gw} the register of
// the reg field (it runs through all eight alongside).
struct Pattern {
    const char* text;
};

const Pattern patterns[] = {
    // ALU rows 00-3D and groups 80, 81, 83: generated below, every operation
    {"add al,0x12"}, {"or ax,0x1234"}, {"adc al,0xff"}, {"sbb ax,0xffff"},
    {"and al,0x0f"}, {"sub ax,0x0100"}, {"xor al,0x80"}, {"cmp ax,0x8000"},
    // segment pushes and pops, BCD adjusts
    {"push es"}, {"pop es"}, {"push cs"}, {"push ss"}, {"pop ss"}, {"push ds"}, {"pop ds"},
    {"daa"}, {"das"}, {"aaa"}, {"aas"},
    // 40-5F, 60-6F
    {"inc {Gw}"}, {"dec {Gw}"}, {"push {Gw}"}, {"pop {Gw}"},
    {"pusha"}, {"popa"}, {"bound {Gw},{M}"},
    {"push strict word 0x1234"}, {"push byte -1"},
    {"imul {Gw},{Ew},strict word 0x1234"}, {"imul {Gw},{Ew},byte 0x12"},
    {"insb"}, {"insw"}, {"outsb"}, {"outsw"},
    // 70-7F
    {"jo $+0x12"}, {"jno $-0x12"}, {"jb $"}, {"jnb $+2"}, {"jz $+0x81"}, {"jnz $-0x7e"},
    {"jbe $"}, {"jnbe $"}, {"js $"}, {"jns $"}, {"jp $"}, {"jnp $"}, {"jl $"}, {"jnl $"},
    {"jle $"}, {"jnle $"},
    // 84-8F
    {"test {Eb},{Gb}"}, {"test {Ew},{Gw}"}, {"xchg {Eb},{Gb}"}, {"xchg {Ew},{Gw}"},
    {"mov {Eb},{Gb}"}, {"mov {Ew},{Gw}"}, {"mov {Gb},{Mb}"}, {"mov {Gw},{Mw}"},
    {"mov {Ew},es"}, {"mov {Ew},cs"}, {"mov {Ew},ss"}, {"mov {Ew},ds"},
    {"lea {Gw},{M}"}, {"mov es,{Ew}"}, {"mov ss,{Ew}"}, {"mov ds,{Ew}"}, {"pop {Mw}"},
    // 90-9F
    {"nop"}, {"xchg ax,{Gw}"}, {"cbw"}, {"cwd"}, {"call 0x1234:0x5678"}, {"wait"},
    {"pushf"}, {"popf"}, {"sahf"}, {"lahf"},
    // A0-AF
    {"mov al,[0x1234]"}, {"mov ax,[es:0xfffe]"}, {"mov [0x0000],al"}, {"mov [ss:0x8000],ax"},
    {"movsb"}, {"movsw"}, {"cmpsb"}, {"cmpsw"}, {"test al,0x12"}, {"test ax,0x1234"},
    {"stosb"}, {"stosw"}, {"lodsb"}, {"lodsw"}, {"scasb"}, {"scasw"},
    {"rep movsb"}, {"rep movsw"}, {"repe cmpsb"}, {"repne cmpsw"}, {"rep stosw"},
    {"rep lodsb"}, {"repne scasb"}, {"repe scasw"}, {"rep insb"}, {"rep outsw"},
    {"cs movsb"}, {"ss lodsw"}, {"es rep stosb"},
    // B0-BF
    {"mov {Gb},0x12"}, {"mov {Gw},0x1234"},
    // C2-CF (the shift groups C0, C1, D0-D3 are generated below)
    {"ret 0x0008"}, {"ret"}, {"les {Gw},{M}"}, {"lds {Gw},{M}"},
    {"mov {Mb},0x12"}, {"mov {Mw},0x1234"}, {"enter 0x0010,0x01"}, {"enter 0,0"}, {"leave"},
    {"retf 0x0004"}, {"retf"}, {"int3"}, {"int 0x21"}, {"into"}, {"iret"},
    // D4-D7
    {"aam"}, {"aam 0x10"}, {"aad"}, {"aad 0x07"}, {"salc"}, {"xlat"},
    // E0-EF
    {"loopne $"}, {"loope $+0x10"}, {"loop $-0x10"}, {"jcxz $"},
    {"in al,0x12"}, {"in ax,0xfe"}, {"out 0x12,al"}, {"out 0xfe,ax"},
    {"call $+0x1000"}, {"jmp near $-0x1000"}, {"jmp 0xf000:0xfff0"}, {"jmp short $"},
    {"in al,dx"}, {"in ax,dx"}, {"out dx,al"}, {"out dx,ax"},
    // F0-FF
    {"lock add {Mw},{Gw}"}, {"lock xchg {Mb},{Gb}"}, {"hlt"}, {"cmc"},
    {"test {Eb},0x12"}, {"not {Eb}"}, {"neg {Eb}"}, {"mul {Eb}"}, {"imul {Eb}"}, {"div {Eb}"},
    {"idiv {Eb}"},
    {"test {Ew},0x1234"}, {"not {Ew}"}, {"neg {Ew}"}, {"mul {Ew}"}, {"imul {Ew}"}, {"div {Ew}"},
    {"idiv {Ew}"},
    {"clc"}, {"stc"}, {"cli"}, {"sti"}, {"cld"}, {"std"},
    {"inc {Eb}"}, {"dec {Eb}"}, {"inc {Mw}"}, {"dec {Mw}"},
    {"call {Ew}"}, {"call far {M}"}, {"jmp {Ew}"}, {"jmp far {M}"}, {"push {Mw}"},
    // segment overrides on ModRM and direct forms
    {"add [es:bx+si],al"}, {"mov ax,[cs:bp+0x12]"}, {"inc word [ss:0x1234]"},
    {"call far [ds:bp]"}, {"lea ax,[es:bx+di]"},
};

// The patterns of the operations that come eight (or seven) to a group: the
// ALU rows and groups 80/81/83, and the shift groups C0/C1/D0-D3 (/6 is
// undefined on the console and NASM has no name for it).
std::vector<std::string> groupPatterns() {
    std::vector<std::string> out;
    for (const char* op : {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"}) {
        for (const char* form : {"{Eb},{Gb}", "{Ew},{Gw}", "{Gb},{Mb}", "{Gw},{Mw}", "{Eb},0x12",
                                 "{Ew},strict word 0x1234", "{Ew},byte -2"})
            out.push_back(std::string(op) + " " + form);
    }
    for (const char* op : {"rol", "ror", "rcl", "rcr", "shl", "shr", "sar"}) {
        for (const char* form : {"{Eb},3", "{Ew},0x0f", "{Eb},1", "{Ew},1", "{Eb},cl", "{Ew},cl"})
            out.push_back(std::string(op) + " " + form);
    }
    return out;
}

// One source line per ModRM form of the pattern: every register and memory
// form for {E..}, the memory forms for {M..}; {G..} follows the form number.
std::vector<std::string> expand(const std::string& pattern) {
    const bool anyE = pattern.find("{E") != std::string::npos;
    const bool anyM = pattern.find("{M") != std::string::npos;
    const bool anyG = pattern.find("{G") != std::string::npos;
    const int forms = anyE ? 32 : anyM ? 24 : anyG ? 8 : 1;
    std::vector<std::string> lines;
    for (int f = 0; f < forms; ++f) {
        const bool reg = f >= 24;
        const int g = f % 8;
        const std::string memory = reg ? "" : memoryForms[f];
        auto replace = [](std::string s, const std::string& from, const std::string& to) {
            for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
            return s;
        };
        std::string line = pattern;
        line = replace(line, "{Eb}", reg ? reg8[f - 24] : "byte " + memory);
        line = replace(line, "{Ew}", reg ? reg16[f - 24] : "word " + memory);
        line = replace(line, "{Mb}", "byte " + memory);
        line = replace(line, "{Mw}", "word " + memory);
        line = replace(line, "{M}", memory);
        // Register pairs: shift the reg field against rm so that both run
        // through every register.
        line = replace(line, "{Gb}", reg8[(g + 3) % 8]);
        line = replace(line, "{Gw}", reg16[(g + 3) % 8]);
        lines.push_back(line);
    }
    return lines;
}

// ---- the listing ----

struct Listed {
    int line = 0;
    std::uint32_t address = 0;
    std::size_t length = 0;
    std::string source;
};

// Lines of a NASM listing: "number address bytes source"; bytes that do not
// fit end in "-" and continue on the next line.
std::vector<Listed> readListing(const std::filesystem::path& path) {
    std::vector<Listed> listed;
    std::ifstream in(path);
    std::string text;
    bool continues = false;
    while (std::getline(in, text)) {
        std::istringstream fields(text);
        Listed l;
        std::string address, bytes;
        if (!(fields >> l.line >> address >> bytes) || address.size() != 8 ||
            address.find_first_not_of("0123456789ABCDEF") != std::string::npos)
            continue;
        const bool dash = !bytes.empty() && bytes.back() == '-';
        if (dash) bytes.pop_back();
        if (bytes.find_first_not_of("0123456789ABCDEF") != std::string::npos) continue;
        std::getline(fields >> std::ws, l.source);
        if (continues) {
            listed.back().length += bytes.size() / 2;
        } else {
            l.address = static_cast<std::uint32_t>(std::stoul(address, nullptr, 16));
            l.length = bytes.size() / 2;
            listed.push_back(l);
        }
        continues = dash;
    }
    return listed;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The mnemonic words of a source line as morvanto writes them: prefixes
// (repe/repz as rep, repnz as repne; a segment prefix writes no word), then
// the mnemonic; NASM's far forms
// of call and jmp are callf and jmpf.
std::vector<std::string> expectedWords(const std::string& source) {
    std::vector<std::string> w = words(source);
    std::vector<std::string> out;
    std::size_t i = 0;
    for (; i < w.size(); ++i) {
        const std::string& p = w[i];
        if (p == "rep" || p == "repe" || p == "repz") out.push_back("rep");
        else if (p == "repne" || p == "repnz") out.push_back("repne");
        else if (p == "lock") out.push_back("lock");
        else if (p != "es" && p != "cs" && p != "ss" && p != "ds") break;  // no word of its own
    }
    std::string mnemonic = i < w.size() ? w[i] : "";
    if (source == "xchg ax,ax") return {"nop"};  // both are byte 90
    const std::string rest = source.substr(source.find(mnemonic) + mnemonic.size());
    const bool farPointer = rest.find(':') != std::string::npos && rest.find('[') == std::string::npos;
    if ((mnemonic == "call" || mnemonic == "jmp") && (rest.find("far") != std::string::npos || farPointer))
        mnemonic += "f";
    out.push_back(mnemonic);
    return out;
}

TEST(V30mzNasm, BoundariesAndMnemonicsMatchNasmListing) {
    const std::string nasm = MORVANTO_NASM;
    ASSERT_FALSE(nasm.empty()) << "NASM was not found when the build was configured (Debian package nasm)";

    // A directory of this process: test runs of other build trees may run at the same time.
    const std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / ("morvanto_v30mz_nasm_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } cleanup{dir};
    {
        std::ofstream source(dir / "set186.asm");
        source << "cpu 186\nbits 16\n";
        std::vector<std::string> all = groupPatterns();
        for (const Pattern& p : patterns) all.emplace_back(p.text);
        for (const std::string& pattern : all)
            for (const std::string& line : expand(pattern)) source << line << "\n";
    }
    const std::string command = "\"" + nasm + "\" -w-all -f bin -o \"" + (dir / "set186.bin").string() +
                                "\" -l \"" + (dir / "set186.lst").string() + "\" \"" +
                                (dir / "set186.asm").string() + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    std::ifstream binFile(dir / "set186.bin", std::ios::binary);
    const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(binFile)),
                                          std::istreambuf_iterator<char>());
    const std::vector<Listed> listed = readListing(dir / "set186.lst");
    ASSERT_GT(listed.size(), 1000u);
    ASSERT_EQ(listed.back().address + listed.back().length, image.size());

    const Decoder decoder(CpuMode::V30MZ);
    const Formatter intel;
    std::uint32_t at = 0;
    for (const Listed& l : listed) {
        ASSERT_EQ(at, l.address) << "line " << l.line << ": " << l.source << " (decoding is out of step)";
        Instruction insn;
        decoder.decode(0, at, image.data() + at, image.size() - at, insn);
        char text[256];
        intel.format(insn, text, sizeof text);
        EXPECT_EQ(insn.status, DecodeStatus::Ok) << "line " << l.line << ": " << l.source << " -> " << text;
        EXPECT_EQ(insn.length, l.length) << "line " << l.line << ": " << l.source << " -> " << text;
        const std::vector<std::string> expected = expectedWords(l.source);
        std::vector<std::string> got = words(text);
        got.resize(std::min(got.size(), expected.size()));
        EXPECT_EQ(got, expected) << "line " << l.line << ": " << l.source << " -> " << text;
        at += static_cast<std::uint32_t>(l.length);  // stay in step with the listing
    }
}

}  // namespace
}  // namespace morvanto::test
