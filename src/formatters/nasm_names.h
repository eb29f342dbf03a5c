// Label names in NASM source: the name NASM reads as the same label.
#pragma once

#include <string>
#include <string_view>

namespace morvanto::nasm {

// Generated and most other names stay as they are (mnemonics too: "loop:"
// and "jmp loop" read as labels). Names NASM reads as registers, size and
// other keywords, prefixes, directives or macros (its own and the source's),
// or as its reserved __ names, get NASM's `$` escape ($ax, $byte, $lock);
// names starting with '.', which NASM would take for local labels, get the
// `..@` prefix of its non-local special labels. The label-file rule refuses
// names starting with '$' or '..', so no escaped name equals another name.
std::string labelName(std::string_view name);

}  // namespace morvanto::nasm
