/*
 * Builds the traced listing as one HTML page, written in three pieces. The first is a header, a
 * legend and one canvas per strip, with the map's colours and regions embedded as data. The second
 * is the listing lines, which writeTracedListing feeds through the PageLines observer into
 * plain-text script blocks. The third is the closing script, which indexes those blocks and draws
 * the map. The C++ and the script share a line format, "FILE<tab>ID<tab>HTML", in which control
 * characters \1 to \4 mark links and space runs. They also share an id scheme: "l." and "l#" name
 * labels, and "o" names a file offset.
 */
#include "output/html.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

namespace morvanto::output {
namespace {

// A strip covers 0x10000 bytes at 4 bytes per pixel, which is 16384 pixels. The script's strip
// arithmetic (p / 16384) and the 512-pixel canvas width in writeHtml must agree with this value.
constexpr std::uint32_t stripBytes = 0x10000;  // one strip of the map: 512 x 32 pixels of 4 bytes

// The colours of the map's kinds, in MapKind order.
constexpr std::array<const char*, mapKindCount> kindColours = {
    "#d4d4d4",  // not reached
    "#2e7d32",  // code
    "#1565c0",  // data
    "#f9a825",  // text
    "#8d6e63",  // fill
    "#8e24aa",  // pointer table
    "#d32f2f",  // suspect
};

// HTML-escapes text for both element content and attribute values. Because < is escaped, no text
// can close the surrounding script block. Because every control character except tab becomes a
// space, the bytes \1 to \4 and the newline stay free for the line format's markers and
// separators.
void appendEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            // Control characters would end up in the page's text as they are.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') out += ' ';
            else out += c;
        }
    }
}

// Escapes the text, and writes each run of 4 to 94 spaces (the columns of
// the listing) as "\4" and the character 32 + its length.
void appendSpaced(std::string& out, std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        // Each pass escapes and copies the text up to the next run of four spaces. When no such
        // run remains, run becomes the text's end, so the rest is copied and the loop ends.
        std::size_t run = text.find("    ", at);
        if (run == std::string_view::npos) run = text.size();
        appendEscaped(out, text.substr(at, run - at));
        at = run;
        // At most 94 spaces go into one marker, so the length character 32 + 94 = 126 stays
        // printable ASCII. A run of 100 spaces becomes \4 and character 126, and the next pass
        // writes \4 and character 38 for the remaining six. A remainder of one to three spaces is
        // copied as plain spaces.
        std::size_t end = at;
        while (end < text.size() && text[end] == ' ' && end - at < 94) ++end;
        if (end > at) {
            out += '\4';
            out += static_cast<char>(32 + (end - at));
            at = end;
        }
    }
}

// Lowercase hexadecimal with no prefix or padding, which is the form the script reads back with
// parseInt(…, 16) for offsets and region fields.
std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// The characters a label name may hold to get the readable "l.NAME" id. PageLines::find also uses
// them as word boundaries when it matches reference tokens.
bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '@' || c == '$' || c == '?' || c == ':';
}

// The place a label's line is found at: "l.NAME", or "l#N" (N its index
// among the trace's labels) for a name with other characters.
std::string labelId(const Label& label, const analysis::TraceResult& trace) {
    const bool plain = std::all_of(label.name.begin(), label.name.end(), [](char c) { return isNameCharacter(c); });
    if (plain && !label.name.empty()) return "l." + label.name;
    // The index comes from the label's distance from the start of trace.labels, so label must be
    // an element of that vector. Every id starts with "l", so none starts with "o", the prefix the
    // script reserves for file offsets.
    return "l#" + std::to_string(&label - trace.labels.data());
}

// Writes the lines into the page's text block: "FILE<tab>ID<tab>HTML", the
// comment and label lines with the file offset of the line after them, so
// that the offsets never go down.
class PageLines final : public LineObserver {
public:
    PageLines(ListingWriter& out, const analysis::TraceResult& trace) : out_(out), trace_(trace) {}

    // Called by writeTracedListing for each listing line. References are linked in the order
    // given, each at the first whole-word occurrence of its token at or after the end of the
    // previous link. A reference with no such occurrence is left as plain text.
    void line(const std::string& text, std::uint32_t file, bool aboutBytes, const Label* defines,
              const std::vector<LineReference>& references) override {
        std::string html;
        html.reserve(text.size() + 32);
        // The ID field stays empty for lines that define no label, and the script adds a line to
        // its anchors map only when this field is non-empty.
        if (defines) html += labelId(*defines, trace_);
        html += '\t';
        std::size_t position = 0;
        for (const LineReference& reference : references) {
            std::size_t at = find(text, reference.token, position);
            if (at == std::string::npos) at = find(text, reference.token, 0);
            if (at == std::string::npos || at < position) continue;
            appendSpaced(html, std::string_view(text).substr(position, at - position));
            // A link is written "\1ID\2TOKEN\3", or "\1NAME\3" when it leads
            // to the label NAME; the page makes the <a> of it when the line
            // is shown (escaped text holds no control characters).
            const std::string id = reference.label ? labelId(*reference.label, trace_) : "o" + hex(reference.file);
            html += '\1';
            // The short form is used only when the id is exactly "l." followed by the token. For
            // example, token "start" with label start gives \1start\3, which the script expands to
            // a link to #l.start. An offset link always keeps the long form, \1o1a0\2TOKEN\3.
            if (id.size() != reference.token.size() + 2 || id.compare(2, std::string::npos, reference.token) != 0 ||
                id.compare(0, 2, "l.") != 0) {
                html += id;
                html += '\2';
            }
            // The token is escaped like the rest of the text, so it cannot hold \2 or \3 and end
            // the marker early.
            appendEscaped(html, reference.token);
            html += '\3';
            position = at + reference.token.size();
        }
        appendSpaced(html, std::string_view(text).substr(position));
        html += '\n';
        pending_.push_back(std::move(html));
        // Label and comment lines wait in pending_ until the next line about bytes. They then get
        // that line's file offset, so the offsets written never decrease, and a jump to an offset
        // lands on the label before its instruction.
        if (aboutBytes) flush(file);
    }
    // Writes every queued line, in order, with the same offset. The block-size check runs before
    // each line, so a line never spans two blocks; the script needs this because it indexes each
    // line by its block and its start within that block.
    void flush(std::uint32_t file) {
        const std::string offset = hex(file) + '\t';
        for (const std::string& line : pending_) {
            // A new text block every 64 KiB or so: the browser takes many
            // small blocks far faster than one of tens of megabytes.
            if (blockBytes_ >= blockSize) {
                out_.writeText(nextBlock.data(), nextBlock.size());
                blockBytes_ = 0;
            }
            out_.writeText(offset.data(), offset.size());
            out_.writeText(line.data(), line.size());
            blockBytes_ += offset.size() + line.size();
        }
        pending_.clear();
        // Remembered so that finish can give trailing lines the last offset written.
        last_ = file;
    }
    // Lines that no byte line followed are written with the last offset seen, or with 0 if no line
    // was flushed before.
    void finish() { flush(last_); }

private:
    // Whole-word search: a match counts only if the characters on both sides are not name
    // characters, so token "ax" is not found inside "eax". An empty token returns npos rather than
    // matching at every position.
    static std::size_t find(const std::string& text, const std::string& token, std::size_t from) {
        if (token.empty()) return std::string::npos;
        for (std::size_t at = text.find(token, from); at != std::string::npos; at = text.find(token, at + 1)) {
            const bool before = at == 0 || !isNameCharacter(text[at - 1]);
            const std::size_t end = at + token.size();
            const bool after = end == text.size() || !isNameCharacter(text[end]);
            if (before && after) return at;
        }
        return std::string::npos;
    }

    ListingWriter& out_;
    const analysis::TraceResult& trace_;
    // The threshold compares against bytes already written to the current block, so a block can
    // run past 64 KiB by up to one line.
    static constexpr std::size_t blockSize = 0x10000;
    // Closes the current plain-text block and opens the next one with the same class. The script
    // collects these blocks in document order with querySelectorAll('script.lines').
    static constexpr std::string_view nextBlock = "</script>\n<script type=\"text/plain\" class=\"lines\">";

    // Lines that are still waiting for the file offset of the next line about bytes.
    std::vector<std::string> pending_;
    std::uint32_t last_ = 0;
    // Bytes written to the current block since it was opened.
    std::size_t blockBytes_ = 0;
};

// The 16px height of .ln matches H in the script, so line index times 16 is a line's pixel
// position inside the spacer.
constexpr const char* style = R"(<style>
body { margin: 0; font: 14px sans-serif; color: #222; background: #fafafa; }
header { padding: 6px 12px; border-bottom: 1px solid #ccc; }
header h1 { font-size: 16px; margin: 0 0 4px 0; }
#map { padding: 6px 12px; max-height: 30vh; overflow-y: auto; border-bottom: 1px solid #ccc; }
#legend span.kind { display: inline-block; margin-right: 14px; white-space: nowrap; }
#legend i { display: inline-block; width: 12px; height: 12px; margin-right: 4px; vertical-align: -2px; border: 1px solid #888; }
.strip { display: inline-block; margin: 4px 12px 4px 0; vertical-align: top; }
.strip div { font: 11px monospace; color: #555; }
.strip canvas { display: block; width: 512px; height: 32px; cursor: pointer; image-rendering: pixelated; border: 1px solid #999; }
#listing { position: relative; overflow-y: auto; height: calc(70vh - 60px); background: #fff; }
#spacer { position: relative; }
#window { position: absolute; left: 0; right: 0; }
.ln { height: 16px; line-height: 16px; font: 13px/16px monospace; white-space: pre; padding-left: 8px; }
.ln.mark { background: #fff3b0; }
a { color: #0b57d0; text-decoration: none; }
a:hover { text-decoration: underline; }
</style>
)";

// Runs once, after the blocks. It fills typed arrays with each line's block, start and offset, and
// maps each non-empty ID to its line index. It then renders only the lines in view plus 40 on each
// side. lineOfOffset binary-searches for the last line at or below an offset, then steps back to
// the first line with that offset; this relies on the non-decreasing offsets PageLines writes.
constexpr const char* script = R"(<script>
(function () {
  'use strict';
  var timing = {start: performance.now()};
  var H = 16;
  var colours = JSON.parse(document.getElementById('colours').textContent);
  // The lines, "FILE<tab>ID<tab>HTML", in text blocks of about 64 KiB. Each
  // line is indexed by its block and start; its text is cut out only when
  // it is shown, so the page holds no string per line.
  var blocks = Array.prototype.map.call(document.querySelectorAll('script.lines'), function (e) { return e.textContent; });
  var capacity = 1 << 16, n = 0;
  var blockOf = new Uint32Array(capacity), startOf = new Uint32Array(capacity), offsets = new Float64Array(capacity);
  var anchors = new Map();
  function grow() {
    capacity *= 2;
    var b = new Uint32Array(capacity), s = new Uint32Array(capacity), o = new Float64Array(capacity);
    b.set(blockOf); s.set(startOf); o.set(offsets);
    blockOf = b; startOf = s; offsets = o;
  }
  blocks.forEach(function (text, block) {
    var length = text.length, position = 0;
    while (position < length) {
      var next = text.indexOf('\n', position);
      if (next < 0) next = length;
      var f = 0, k = position, c;
      while (k < next && (c = text.charCodeAt(k)) !== 9) { f = f * 16 + (c <= 57 ? c - 48 : (c | 32) - 87); k++; }
      k++;
      if (k < next && text.charCodeAt(k) !== 9) {
        var e = text.indexOf('\t', k);
        anchors.set(text.slice(k, e), n);
      }
      if (n === capacity) grow();
      blockOf[n] = block; startOf[n] = position; offsets[n] = f;
      n++;
      position = next + 1;
    }
  });
  function parts(i) {
    var text = blocks[blockOf[i]], a = text.indexOf('\t', startOf[i]), b = text.indexOf('\t', a + 1),
        e = text.indexOf('\n', b + 1);
    return [text.slice(a + 1, b), text.slice(b + 1, e < 0 ? text.length : e)];
  }
  function expand(t) {
    if (t.indexOf('\x04') >= 0)
      t = t.replace(/\x04([\s\S])/g, function (m, c) { return ' '.repeat(c.charCodeAt(0) - 32); });
    if (t.indexOf('\x01') >= 0)
      t = t.replace(/\x01([^\x02\x03]*)(?:\x02([^\x03]*))?\x03/g, function (m, id, token) {
        return token === undefined ? '<a href="#l.' + id + '">' + id + '</a>' : '<a href="#' + id + '">' + token + '</a>';
      });
    return t;
  }
  function lineText(i) { return expand(parts(i)[1]); }
  function lineId(i) { return parts(i)[0]; }
  timing.lines = performance.now();
  var box = document.getElementById('listing'), spacer = document.getElementById('spacer'),
      win = document.getElementById('window');
  spacer.style.height = (n * H) + 'px';
  var shownFirst = -1, shownLast = -1, mark = -1;
  function render(force) {
    var top = box.scrollTop, first = Math.max(0, Math.floor(top / H) - 40),
        last = Math.min(n, Math.ceil((top + box.clientHeight) / H) + 40);
    if (!force && first === shownFirst && last === shownLast) return;
    shownFirst = first; shownLast = last;
    var html = [];
    for (var i = first; i < last; i++) {
      var p = parts(i);
      html.push('<div class="ln' + (i === mark ? ' mark' : '') + '"' + (p[0] ? ' id="' + p[0] + '"' : '') +
                ' data-line="' + i + '">' + (expand(p[1]) || ' ') + '</div>');
    }
    win.style.top = (first * H) + 'px';
    win.innerHTML = html.join('');
  }
  function lineOfOffset(f) {
    var lo = 0, hi = n - 1, r = -1;
    while (lo <= hi) { var m = (lo + hi) >> 1; if (offsets[m] <= f) { r = m; lo = m + 1; } else hi = m - 1; }
    if (r < 0) return n ? 0 : -1;
    var o = offsets[r];
    while (r > 0 && offsets[r - 1] === o) r--;
    return r;
  }
  function indexOf(id) {
    if (id.charAt(0) === 'o') return lineOfOffset(parseInt(id.slice(1), 16));
    var i = anchors.get(id);
    return i === undefined ? -1 : i;
  }
  function go(id, push) {
    var i = indexOf(id);
    if (i < 0) return false;
    mark = i;
    box.scrollTop = Math.max(0, (i - 3) * H);
    render(true);
    if (push && location.hash !== '#' + id) history.pushState(null, '', '#' + id);
    return true;
  }
  box.addEventListener('scroll', function () { requestAnimationFrame(function () { render(false); }); });
  window.addEventListener('resize', function () { render(true); });
  document.addEventListener('click', function (e) {
    var a = e.target.closest && e.target.closest('a[href^="#"]');
    if (!a) return;
    if (go(a.getAttribute('href').slice(1), true)) e.preventDefault();
  });
  window.addEventListener('popstate', function () { if (location.hash) go(decodeURIComponent(location.hash.slice(1)), false); });

  // The map: one canvas per 64 KiB of the range, a pixel for each 4 bytes,
  // coloured by the kind of its first byte.
  var regions = [];
  document.getElementById('regions').textContent.split(';').forEach(function (t) {
    if (!t) return;
    var p = t.split(',');
    regions.push([parseInt(p[0], 16), parseInt(p[1], 16), +p[2]]);
  });
  var rgb = colours.map(function (c) { return [parseInt(c.slice(1, 3), 16), parseInt(c.slice(3, 5), 16), parseInt(c.slice(5, 7), 16)]; });
  var canvases = document.querySelectorAll('.strip canvas'), images = [];
  canvases.forEach(function (c) { images.push(c.getContext('2d').createImageData(c.width, c.height)); });
  var base = canvases.length ? +canvases[0].dataset.first : 0;
  regions.forEach(function (r) {
    var p = Math.ceil((r[0] - base) / 4), end = Math.ceil((r[0] + r[1] - base) / 4), c = rgb[r[2]];
    for (; p < end; p++) {
      var strip = Math.floor(p / 16384), img = images[strip];
      if (!img) break;
      var k = (p % 16384) * 4;
      if (k >= img.data.length) continue;
      img.data[k] = c[0]; img.data[k + 1] = c[1]; img.data[k + 2] = c[2]; img.data[k + 3] = 255;
    }
  });
  canvases.forEach(function (c, k) {
    c.getContext('2d').putImageData(images[k], 0, 0);
    c.addEventListener('click', function (e) {
      var rect = c.getBoundingClientRect();
      var x = Math.floor((e.clientX - rect.left) * c.width / rect.width),
          y = Math.floor((e.clientY - rect.top) * c.height / rect.height);
      go('o' + (+c.dataset.first + 4 * (y * c.width + x)).toString(16), true);
    });
  });

  timing.map = performance.now();
  window.morvanto = { timing: timing, lines: n, text: lineText, id: lineId, offsets: offsets, anchors: anchors, regions: regions,
                      go: go, indexOf: indexOf, lineOfOffset: lineOfOffset, render: render, ready: true };
  if (location.hash) go(decodeURIComponent(location.hash.slice(1)), false); else render(true);
})();
</script>
)";

}  // namespace

// Returns the instruction count from writeTracedListing. The header is built in one string and
// written before the listing, so the lines the observer writes land inside the lines block left
// open at its end.
std::size_t writeHtml(ListingWriter& out, Document& document, const HtmlOptions& options) {
    std::string page;
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
    appendEscaped(page, options.title);
    page += " (traced)</title>\n";
    page += style;
    page += "</head>\n<body>\n<header><h1>";
    appendEscaped(page, options.title);
    page += "</h1>";
    // first is clamped to end so that end - first cannot wrap when the document's first offset
    // lies past its end. In that case the range is empty, no strip is made, and every share prints
    // 0.0%.
    const std::uint32_t first = std::min(document.first(), document.end());
    const std::uint32_t end = document.end();
    page += "file offsets 0x" + hex(first) + " to 0x" + hex(end) + " (" + std::to_string(end - first) + " bytes)";
    page += "</header>\n<section id=\"map\">\n<div id=\"legend\">";

    // The legend with the share of each kind.
    const std::vector<MapRegion> regions = document.map();
    std::array<std::uint64_t, mapKindCount> bytes{};
    for (const MapRegion& region : regions) bytes[static_cast<std::size_t>(region.kind)] += region.size;
    const std::uint64_t total = end - first;
    for (int k = 0; k < mapKindCount; ++k) {
        char share[32];
        // Each kind's share of the whole range: 0x8000 code bytes in a 0x10000-byte range print
        // 50.0%. An empty range prints 0.0% instead of dividing by zero.
        std::snprintf(share, sizeof share, "%.1f%%", total ? 100.0 * static_cast<double>(bytes[k]) / total : 0.0);
        page += "<span class=\"kind\" data-kind=\"";
        page += std::to_string(k);
        page += "\" data-bytes=\"" + std::to_string(bytes[k]) + "\"><i style=\"background:";
        page += kindColours[k];
        page += "\"></i>";
        page += mapKindName(static_cast<MapKind>(k));
        page += ": " + std::to_string(bytes[k]) + " bytes, " + share + "</span>";
    }
    page += "</div>\n";
    // One strip per 0x10000 bytes, with the last strip covering what remains; the break ends the
    // loop once a strip reaches end.
    for (std::uint32_t strip = first; strip < end; strip += std::min(stripBytes, end - strip)) {
        const std::uint32_t size = std::min(stripBytes, end - strip);
        // Pixels round up, and rows are 512 pixels wide. A last strip of 0x1001 bytes has 1025
        // pixels and a canvas of 512 by 3. The CSS height in px equals the row count, so each
        // canvas pixel is drawn at one CSS pixel.
        const std::uint32_t pixels = (size + 3) / 4;
        page += "<div class=\"strip\"><div>0x" + hex(strip) + "-0x" + hex(strip + size - 1) +
                "</div><canvas width=\"512\" height=\"" + std::to_string((pixels + 511) / 512) + "\" data-first=\"" +
                std::to_string(strip) + "\" style=\"height:" + std::to_string((pixels + 511) / 512) +
                "px\"></canvas></div>\n";
        if (end - strip <= stripBytes) break;
    }
    page += "</section>\n<div id=\"listing\"><div id=\"spacer\"><div id=\"window\"></div></div></div>\n";
    // Written in MapKind order, so the script's lookup by region kind number finds the same colour
    // that kindColours gives the legend.
    page += "<script type=\"application/json\" id=\"colours\">[";
    for (int k = 0; k < mapKindCount; ++k) {
        if (k > 0) page += ',';
        page += '"';
        page += kindColours[k];
        page += '"';
    }
    page += "]</script>\n<script type=\"text/plain\" id=\"regions\">";
    // Each region is written as "first,size,kind;", with the first two fields in hex and the kind
    // as its MapKind number, matching how the script splits and parses them.
    for (const MapRegion& region : regions)
        page += hex(region.first) + ',' + hex(region.size) + ',' + std::to_string(static_cast<int>(region.kind)) + ';';
    page += "</script>\n<script type=\"text/plain\" class=\"lines\">";
    out.writeText(page.data(), page.size());

    // The observer writes through the same out as the page. Its lines therefore follow the header
    // directly, inside the open block.
    PageLines lines(out, document.trace());
    TracedListingOptions listing;
    listing.att = options.att;
    listing.column = AddressColumn::Cpu;
    listing.footerFields = document.options().annotate;
    listing.observer = &lines;
    const std::size_t count = writeTracedListing(out, document, listing);
    // Flushes lines still queued after the last byte line, so they are written before the block is
    // closed below.
    lines.finish();

    // Closes the last lines block. The script comes after it so that every block already exists
    // when the script runs.
    page = "</script>\n";
    page += script;
    page += "</body>\n</html>\n";
    out.writeText(page.data(), page.size());
    return count;
}

}  // namespace morvanto::output
