// The traced ROM as one HTML page, complete in itself (no server, network,
// external script or font): a map of the ROM, one strip of pixels per 64 KiB
// of the range coloured by what the bytes are (code, data, text, fill,
// pointer tables, suspect code, bytes no path reached), with the legend and
// the share of each kind, above the traced listing, in which every label is
// a place to go to and every name of one (branch targets, table entries, data
// read through cs, callers, suspect paths) a link to it. A click on the map
// goes to that byte's line.
//
// The lines are kept in the page as text and only those in view are made
// into elements, so a 4 MiB image opens and scrolls like a small one. The
// page's script offers window.morvanto (lines, anchors, go(id), regions) to
// whoever drives the browser (the tests).
#pragma once

#include <string>

#include "output/listing_writer.h"
#include "output/document.h"
#include "output/traced_listing.h"

namespace morvanto::output {

struct HtmlOptions {
    std::string title;     // the input's name
    bool att = false;      // the listing's syntax
};

// Writes the page; returns the number of instructions listed.
std::size_t writeHtml(ListingWriter& out, Document& document, const HtmlOptions& options);

}  // namespace morvanto::output
