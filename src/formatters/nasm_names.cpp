#include "formatters/nasm_names.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace morvanto::nasm {
namespace {

// Words NASM reads as registers, size and other keywords or directives in
// an operand or at the start of a line: a label of that name needs the `$`
// escape.
constexpr std::string_view keywords[] = {
    "al", "cl", "dl", "bl", "ah", "ch", "dh", "bh", "ax", "cx", "dx", "bx", "sp", "bp", "si", "di",
    "eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "spl", "bpl", "sil", "dil",
    "es", "cs", "ss", "ds", "fs", "gs", "st", "rip", "eip",
    "byte", "word", "dword", "qword", "tword", "oword", "yword", "zword", "far", "near", "short",
    "strict", "nosplit", "rel", "abs", "seg", "wrt", "to", "times", "equ",
    "bits", "cpu", "org", "section", "segment", "absolute", "extern", "global", "common", "default",
    "use16", "use32", "float", "static", "required", "warning", "map", "sectalign", "dup", "ptr",
    // Prefixes NASM reads before an instruction.
    "lock", "rep", "repe", "repz", "repne", "repnz", "xacquire", "xrelease", "bnd", "nobnd", "wait",
    "o16", "o32", "o64", "a16", "a32", "a64", "asp", "osp",
    // Macros of NASM's own (standard macro package) and of the source.
    "incbin", "align", "alignb", "struc", "endstruc", "istruc", "at", "iend",
    "a32o32", "es_a32o32", "cs_a32o32", "ss_a32o32", "ds_a32o32", "fs_a32o32", "gs_a32o32",
    // The value of uninitialized data.
    "?",
};

bool digitsFrom(std::string_view s, std::size_t from) {
    if (from >= s.size()) return false;
    for (std::size_t k = from; k < s.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
    return true;
}

// Numbered registers: cr0, dr7, tr6, st0, mm3, xmm15, ymm0, zmm31, k7, bnd0, segr6, r8 ... r15d/w/b/l.
bool numberedRegister(std::string_view s) {
    for (std::string_view prefix : {"cr", "dr", "tr", "st", "mm", "xmm", "ymm", "zmm", "k", "bnd", "segr"}) {
        if (s.substr(0, prefix.size()) == prefix && digitsFrom(s, prefix.size())) return true;
    }
    if (s.size() >= 2 && s[0] == 'r' && std::isdigit(static_cast<unsigned char>(s[1]))) {
        std::string_view rest = s.substr(1);
        if (!rest.empty() && (rest.back() == 'b' || rest.back() == 'w' || rest.back() == 'd' || rest.back() == 'l'))
            rest.remove_suffix(1);
        return digitsFrom(rest, 0);
    }
    return false;
}

}  // namespace

std::string labelName(std::string_view name) {
    // Built by appending: GCC's -Wrestrict misreads a literal + string.
    std::string out;
    if (!name.empty() && name[0] == '.') {
        out.append("..@");
    } else {
        std::string lower(name);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool keyword = std::find(std::begin(keywords), std::end(keywords), lower) != std::end(keywords);
        if (keyword || numberedRegister(lower) || lower.rfind("__", 0) == 0) out.push_back('$');
    }
    out.append(name);
    return out;
}

}  // namespace morvanto::nasm
