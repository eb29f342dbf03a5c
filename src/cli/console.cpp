/*
 * Routes the program's messages to standard output or standard error, and adds the failure and
 * warning lines on standard error. Two file-level switches, set once by the caller, steer say()
 * and inform().
 */
#include "cli/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

namespace morvanto::cli {
namespace {

// Read by say() on every call, so it should be set before the first message.
bool toError = false;
bool quietRun = false;

}  // namespace

bool listingIsStandardOutput(const std::string& outputPath) {
    if (outputPath == "-") return true;
    struct stat listing {}, out {};
    // A path that cannot be examined, or a failing fstat, never counts as standard output.
    if (::stat(outputPath.c_str(), &listing) != 0 || ::fstat(STDOUT_FILENO, &out) != 0) return false;
    if (listing.st_dev != out.st_dev || listing.st_ino != out.st_ino) return false;
    // A matching character device counts only when it is a terminal.
    return !S_ISCHR(out.st_mode) || ::isatty(STDOUT_FILENO) == 1;
}

void sendMessagesToStandardError(bool toStandardError) { toError = toStandardError; }

bool messagesGoToStandardError() { return toError; }

void setQuiet(bool quiet) { quietRun = quiet; }

bool quiet() { return quietRun; }

void inform(const std::string& line) {
    if (!quietRun) say(line);
}

std::string counted(std::uint64_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

void say(const std::string& line) { (toError ? std::cerr : std::cout) << line << std::endl; }

void explain(const std::string& path, const std::string& reason) {
    std::cerr << "morvanto: \"" << path << "\": " << reason << std::endl;
}

void explainError(const std::string& path, int error) { explain(path, std::strerror(error)); }

void warn(const std::string& text) { std::cerr << "morvanto: warning: " << text << std::endl; }

}  // namespace morvanto::cli
