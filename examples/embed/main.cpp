// Disassembles a few bytes of 16-bit WonderSwan code with the morvanto decoder
// library and prints one line per instruction: address, bytes, text.
// Usage: morvanto_embed [--att]
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <morvanto/disassembler.h>

int main(int argc, char** argv) {
    static const std::uint8_t code[] = {
        0xb8, 0x34, 0x12,        // load a constant
        0x26, 0x8b, 0x46, 0xfe,  // load a word below bp, es override
        0x74, 0x02,              // conditional branch forward
        0xcd, 0x10,              // software interrupt
        0xc3,                    // return
    };

    morvanto::Disassembler disassembler;  // Intel syntax
    if (argc > 1 && std::strcmp(argv[1], "--att") == 0) disassembler.setSyntaxAtt();

    const std::uint64_t codeBase = 0x20000;  // the segment 2000h
    std::uint64_t ip = 0x0100;
    char text[256];
    std::printf("morvanto %s\n", MORVANTO_VERSION_STRING);
    for (std::size_t offset = 0; offset < sizeof code;) {
        const std::int32_t length = disassembler.disassemble16(
            codeBase, ip, code + offset, sizeof code - offset, text, sizeof text);
        if (length <= 0) return 1;
        std::printf("%04x ", static_cast<unsigned>(ip));
        for (std::int32_t i = 0; i < 5; ++i) {
            if (i < length) std::printf(" %02x", code[offset + i]);
            else std::printf("   ");
        }
        std::printf("  %s\n", text);
        offset += static_cast<std::size_t>(length);
        ip += static_cast<std::uint64_t>(length);
    }
    return 0;
}
