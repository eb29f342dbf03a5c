// A run of lines written straight into a listing writer's buffer: one line
// per instruction of a run of the input in memory, with the place it writes
// at and the end of its room in local variables. The plain listing and the
// NASM source each give it their line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "output/listing_writer.h"

namespace morvanto::output {

// Where a run writes: the next character, and the end of the room the
// writer reserved. A line that writes through the writer itself (a line of
// its own kind, out of line) commits `at` first and takes both again after.
struct LineRoom {
    char* at;
    char* end;
};

// Writes lines from data[0] on with `line(room, bytes)`, which writes one
// line at room.at (moving it past the line) for the instruction at `bytes`
// and returns the bytes it took, or 0 to stop without a line. After each
// line the run goes on while `more(next)` holds for the bytes after it: the
// first line is written from `data` as given, each further one only while
// its `window` bytes lie within the `available` bytes in memory from data[0]
// on. Every line has
// `room` characters reserved in front of it (one reservation for the run,
// another only when the buffer's room runs short). Returns the bytes taken.
template <class Line, class More>
[[gnu::always_inline]] inline std::size_t writeLineRun(ListingWriter& out, std::size_t room,
                                                        const std::uint8_t* data, std::size_t available,
                                                        std::size_t window, Line&& line, More&& more) {
    LineRoom r{out.reserve(room), out.roomEnd()};
    const std::uint8_t* bytes = data;
    const std::uint8_t* const end = data + available;
    while (true) {
        if (static_cast<std::size_t>(r.end - r.at) < room) {
            out.commit(r.at);
            r.at = out.reserve(room);
            r.end = out.roomEnd();
        }
        const std::size_t taken = line(r, bytes);
        if (taken == 0) break;
        bytes += taken;
        // (The first line may reach past the bytes in memory, into a window's padding.)
        if (!more(bytes) || end - bytes < static_cast<std::ptrdiff_t>(window)) break;
    }
    out.commit(r.at);
    return static_cast<std::size_t>(bytes - data);
}

}  // namespace morvanto::output
