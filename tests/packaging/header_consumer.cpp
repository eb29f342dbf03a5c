// An embedder's translation unit, compiled against the installed headers
// alone: system headers that define register-named macros may come first, the
// header needs nothing newer than C++11, and those macros survive it.
#include <sys/reg.h>

#include <morvanto/disassembler.h>

static_assert(CS >= 0 && SS >= 0 && DS >= 0 && ES >= 0 && FS >= 0 && GS >= 0,
              "the register macros of <sys/reg.h> must still be defined");

int main() {
    morvanto::Disassembler disassembler;
    disassembler.setSyntaxAtt();
    static const std::uint8_t nop[] = {0x90};
    char text[16];
    const std::int32_t length = disassembler.disassemble16(0, 0, nop, sizeof nop, text, sizeof text);
    return length == 1 && !disassembler.isIntelSyntax() && MORVANTO_VERSION_MAJOR >= 1 ? 0 : 1;
}
