// NASM source of a traced ROM: code as NASM instructions with branch
// targets and far pointers as labels, data as db / dw / times, pointer
// tables as `dw label`, and the WonderSwan footer as its fields, so that
// `nasm -f bin` rebuilds the bytes and still does after a label is renamed.
//
// Layout: one section per 64 KiB bank of the ROM,
//
//   section bank_0F start=0x0f0000 vstart=0x0000
//
// start= is where the bank's bytes lie in the output (the file offset from
// the start of the range), vstart= the offset the CPU sees at that byte in
// a 64 KiB-aligned segment. Every label's value is then its offset in its
// segment, whichever bank it lies in, and NASM computes relative branches,
// `dw label` and `jmp 0xf000:label` as the ROM has them. Where a reference
// needs another value than the label's (a segment not aligned to 64 KiB, a
// branch that wraps around the end of its segment) the source writes
// `label+0x...`, which stays right when the label is renamed.
#pragma once

#include <cstddef>

#include "output/nasm_source.h"
#include "output/document.h"

namespace morvanto::output {


// Writes the document through `source` (opened with settings.sections);
// returns the number of instructions written.
std::size_t writeTracedNasm(NasmSource& source, Document& document);

}  // namespace morvanto::output
