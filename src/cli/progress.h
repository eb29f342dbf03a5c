// The progress line of long runs: bytes done of the range, share and rate,
// on standard error when it is a terminal, rewritten in place a few times a
// second and erased at the end. Short runs (under a second) never show it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace morvanto::cli {

class ProgressLine {
public:
    // `enabled` false makes every call a no-op. `total` is the number of
    // bytes in the range, 0 while it is unknown (a stream read to its end).
    ProgressLine(bool enabled, std::uint64_t total);
    ~ProgressLine();  // erases the line
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Whether standard error is a terminal that is not also where the
    // listing goes (the two would interleave on the screen).
    static bool wanted(bool listingToStandardOutput);

    void setTotal(std::uint64_t bytes) { total = bytes; }
    // Looks at the clock and rewrites the line when it is due. Meant to be
    // called every few thousand instructions, not for each one.
    [[gnu::noinline]] void update(std::uint64_t bytesDone);
    // Removes the line from the terminal (before the summary is printed).
    void erase();

private:
    void show(const std::string& text);

    bool enabled;
    std::uint64_t total;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point nextShow;
    std::size_t shownLength = 0;  // characters of the line on the screen
};

}  // namespace morvanto::cli
