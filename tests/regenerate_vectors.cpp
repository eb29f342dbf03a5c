// Rewrites the expected texts and lengths of the vector files with what the
// decoder produces now. Run it on purpose (tools/regenerate-vectors) after a
// deliberate change of output, then review the diff before committing.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "morvanto/disassembler.h"
#include "vector_file.h"

using morvanto::test::DecoderVector;

namespace {

// Rewrites the vector files in place with what the decoder gives now. main loads every
// DecoderVector from the directory given as the first argument, or MORVANTO_VECTOR_DIR, and reads
// each file into memory when its first vector is met. It decodes each vector in Intel and AT&T
// syntax and replaces the vector's line when the formatted result differs. flush writes a file
// back when the next file starts, and once more at the end; vectors with a negative length are
// reported and left as they are.
std::string decode(bool att, const DecoderVector& v, int& length) {
    morvanto::Disassembler d;
    if (att) d.setSyntaxAtt();
    d.setCpuMode(v.cpu);
    // A 256-byte zeroed window holding the vector's bytes at its start: the decoder reads zeros
    // past them, and bytes beyond 256 are dropped.
    std::vector<std::uint8_t> window(256, 0);
    std::memcpy(window.data(), v.bytes.data(), std::min<std::size_t>(v.bytes.size(), 256));
    char text[256];
    length = d.disassemble16(v.base, v.eip, window.data(), window.size(), text, sizeof text);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string directory = argc > 1 ? argv[1] : MORVANTO_VECTOR_DIR;
    const auto vectors = morvanto::test::loadVectors(directory);
    int changed = 0;
    std::string currentFile;
    std::vector<std::string> lines;
    auto flush = [&]() {
        if (currentFile.empty()) return;
        std::ofstream out(directory + "/" + currentFile);
        for (const auto& l : lines) out << l << '\n';
    };
    for (const DecoderVector& v : vectors) {
        if (v.file != currentFile) {
            flush();
            currentFile = v.file;
            lines.clear();
            std::ifstream in(directory + "/" + currentFile);
            for (std::string l; std::getline(in, l);) lines.push_back(l);
        }
        if (v.length < 0) {
            std::fprintf(stderr, "%s:%d: %s (left as it is)\n", v.file.c_str(), v.line, v.intel.c_str());
            continue;
        }
        DecoderVector now = v;
        int attLength = 0;
        now.intel = decode(false, v, now.length);
        // The AT&T length is discarded; only the Intel one is stored.
        now.att = decode(true, v, attLength);
        const std::string line = morvanto::test::formatVector(now);
        if (line != morvanto::test::formatVector(v)) {
            // v.line counts from 1.
            lines[v.line - 1] = line;
            ++changed;
        }
    }
    flush();
    std::printf("%d vector(s) rewritten\n", changed);
    return 0;
}
