// Where the program's console messages go, and the lines it adds on
// standard error: the system's reason after a failure, and warnings.
#pragma once

#include <cstdint>
#include <string>

namespace morvanto::cli {

// True when the listing named by `outputPath` is the program's standard
// output: "-", or a path that names the same pipe, file or terminal as
// standard output (such as /dev/stdout). A character device that is not a
// terminal (/dev/null) does not count: nothing can be mixed into it.
bool listingIsStandardOutput(const std::string& outputPath);

// Sends the banner, progress, failure and summary messages to standard
// error instead of standard output, so standard output carries the listing
// alone. Set before the first message.
void sendMessagesToStandardError(bool toStandardError);
bool messagesGoToStandardError();

// Leaves out the banner, progress and summary lines (inform), not failures.
void setQuiet(bool quiet);
bool quiet();

// A banner, progress or summary line: as say(), unless quiet.
void inform(const std::string& line);

// "1 label", "2 labels": a count and its noun (plural with an s).
std::string counted(std::uint64_t count, const std::string& noun);

// One message line, flushed, on standard output (or standard error, see above).
void say(const std::string& line);

// The line on standard error that follows a failure message: the path as
// given and why it failed, as in
//   morvanto: "game.ws": No such file or directory
void explain(const std::string& path, const std::string& reason);
void explainError(const std::string& path, int error);  // strerror text of errno value

// A warning on standard error: "morvanto: warning: " and the text.
void warn(const std::string& text);

}  // namespace morvanto::cli
