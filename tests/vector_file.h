// Decoder test vectors: text files of one case a line,
//
//     bytes | eip | base | "intel text" | "at&t text" | length
//
// bytes in hexadecimal pairs, eip and base in hexadecimal, texts between double
// quotes exactly as the decoder writes them (trailing blanks included). Blank
// lines and lines starting with # are ignored. A line "cpu v30mz" (or "cpu
// x86") sets the instruction set of the lines after it; a file starts with x86.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "morvanto/instruction.h"

namespace morvanto::test {

struct DecoderVector {
    std::string file;
    int line = 0;
    std::vector<std::uint8_t> bytes;
    std::uint64_t eip = 0;
    std::uint64_t base = 0;
    std::string intel;
    std::string att;
    int length = 0;
    CpuMode cpu = CpuMode::X86;
};

// Every vector of every *.txt file in the directory, in file and line order.
// A malformed line is reported as a vector with length -1 and the problem in intel.
std::vector<DecoderVector> loadVectors(const std::string& directory);

// Formats a vector as a line of its file.
std::string formatVector(const DecoderVector& v);

// Shown by GoogleTest for a failing case.
inline void PrintTo(const DecoderVector& v, std::ostream* os) {
    *os << v.file << ":" << v.line << ": " << formatVector(v);
}

}  // namespace morvanto::test
