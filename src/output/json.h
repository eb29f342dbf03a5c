// The traced ROM as one JSON object, for scripts: the labels with their
// callers and how the trace found them, the declared and found ranges, every
// listed instruction with its address, bytes, text and the fields of its
// record (operands, flow), the other decodes, the suspect paths, the ends
// of paths and the map of the range by kind. The man page describes each
// field (JSON OUTPUT).
#pragma once

#include <cstddef>
#include <string>

#include "output/listing_writer.h"
#include "output/document.h"

namespace morvanto::output {

struct JsonOptions {
    std::string input;  // the input's name
};

// Writes the object; returns the number of instructions in it.
std::size_t writeJson(ListingWriter& out, Document& document, const JsonOptions& options);

}  // namespace morvanto::output
