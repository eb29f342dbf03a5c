/*
 * Shows a single self-overwriting progress line on standard error: the bytes done, the share of
 * the total when one is known, and the rate. The first update shows only after one second, and
 * later ones at most every 250 ms. Each line starts with a carriage return, so it overwrites the
 * last one. The destructor blanks whatever is still shown.
 */
#include "cli/progress.h"

#include "cli/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace morvanto::cli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto firstShow = std::chrono::seconds(1);
constexpr auto refresh = std::chrono::milliseconds(250);

// Loops over partial writes and retries on EINTR; any other failure, or a zero return, gives up
// silently.
void writeAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else return;  // a broken terminal only loses the progress line
    }
}

// Bytes in binary units with one decimal: "512 B", "1.5 KiB", "37.2 MiB".
std::string amount(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB"};
    int unit = 0;
    // Stops at GiB, so 3 TiB shows as "3072.0 GiB".
    while (bytes >= 1024.0 && unit < 3) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    if (unit == 0) std::snprintf(text, sizeof text, "%.0f %s", bytes, units[unit]);
    else std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    return text;
}

}  // namespace

ProgressLine::ProgressLine(bool enabled_, std::uint64_t total_)
    : enabled(enabled_), total(total_), started(Clock::now()), nextShow(started + firstShow) {}

ProgressLine::~ProgressLine() { erase(); }

// Off with --quiet or when standard error is not a terminal; also off when the listing goes to a
// terminal on standard output, where both would share the screen.
bool ProgressLine::wanted(bool listingToStandardOutput) {
    if (quiet() || ::isatty(STDERR_FILENO) != 1) return false;
    return !(listingToStandardOutput && ::isatty(STDOUT_FILENO) == 1);
}

void ProgressLine::update(std::uint64_t bytesDone) {
    if (!enabled) return;
    const Clock::time_point now = Clock::now();
    if (now < nextShow) return;
    nextShow = now + refresh;
    const double seconds = std::chrono::duration<double>(now - started).count();
    std::string text = "morvanto: " + amount(static_cast<double>(bytesDone));
    if (total != 0) {
        char share[16];
        std::snprintf(share, sizeof share, " (%.0f%%)",
                      100.0 * static_cast<double>(bytesDone) / static_cast<double>(total));
        text += " of " + amount(static_cast<double>(total)) + share;
    }
    // The first show waits a second, so seconds is at least 1 here and the rate never divides by
    // zero.
    text += ", " + amount(static_cast<double>(bytesDone) / seconds) + "/s";
    show(text);
}

void ProgressLine::show(const std::string& text) {
    // Back to the start of the line; blanks cover what a longer line left.
    std::string line(1, '\r');
    line += text;
    // After a 30-character line, a 25-character text gets 5 blanks, and shownLength stays 30
    // because the leading '\r' is not counted.
    if (text.size() < shownLength) line.append(shownLength - text.size(), ' ');
    shownLength = line.size() - 1;
    writeAll(line);
}

void ProgressLine::erase() {
    if (shownLength == 0) return;
    // Carriage return, shownLength blanks, then carriage return again, which leaves the cursor at
    // the start of an empty line.
    std::string blank(shownLength + 2, ' ');
    blank.front() = blank.back() = '\r';
    writeAll(blank);
    shownLength = 0;
}

}  // namespace morvanto::cli
