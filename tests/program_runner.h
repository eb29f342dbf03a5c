// Running the built morvanto program in a scratch directory, for the tests
// that check it as a user sees it: exit status, console output and files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef MORVANTO_EXECUTABLE
#error "tests of the program need MORVANTO_EXECUTABLE (the morvanto target)"
#endif

namespace morvanto::test {

namespace fs = std::filesystem;
using Bytes = std::string;  // file contents, byte for byte

// A fresh directory under the system's temporary directory, removed with its contents.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "morvanto-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The whole file, or nothing when it is missing or larger than `limit`.
inline std::optional<Bytes> readFile(const fs::path& path, std::uintmax_t limit = UINTMAX_MAX) {
    std::error_code e;
    const std::uintmax_t size = fs::file_size(path, e);
    if (!e && size > limit) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the whole file into `bytes`; false when it cannot be read.
inline bool readFile(const fs::path& path, Bytes& bytes) {
    std::optional<Bytes> contents = readFile(path);
    if (!contents) return false;
    bytes = std::move(*contents);
    return true;
}

struct ProcessResult {
    int status = -1;  // exit status; -1 when killed, crashed or timed out
    std::string out;
    std::string err;
};

// The program's path and `args` as execv wants them: built before fork, so
// the child only calls execv.
class ProgramArguments {
public:
    explicit ProgramArguments(const std::vector<std::string>& args) : strings_{MORVANTO_EXECUTABLE} {
        strings_.insert(strings_.end(), args.begin(), args.end());
        for (std::string& a : strings_) pointers_.push_back(a.data());
        pointers_.push_back(nullptr);
    }
    const char* path() const { return pointers_[0]; }
    char* const* data() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// Runs morvanto with `args` in `dir`, standard input from `input` (a path
// relative to `dir`, or /dev/null), killing it after `timeout`. Its console output is kept beside `dir`, so the directory
// holds only what the program itself writes. A run that walks far past what a
// case asks for dies at 64 MiB of listing (or at `fileSizeLimit` bytes).
inline ProcessResult runMorvanto(const fs::path& dir, const std::vector<std::string>& args,
                                 std::chrono::seconds timeout = std::chrono::seconds(60),
                                 const fs::path& input = "/dev/null", rlim_t fileSizeLimit = 64 << 20) {
    const fs::path outPath = dir.parent_path() / (dir.filename().string() + ".out");
    const fs::path errPath = dir.parent_path() / (dir.filename().string() + ".err");
    ProgramArguments argv(args);

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open((dir / input).c_str(), O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
        const struct rlimit fileSize {fileSizeLimit, fileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &fileSize);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(argv.path(), argv.data());
        ::_exit(127);
    }
    ProcessResult result;
    if (pid < 0) return result;
    int wstatus = 0;
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!killed && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    result.out = readFile(outPath, 1u << 20).value_or("");
    result.err = readFile(errPath, 1u << 20).value_or("");
    std::error_code ignored;
    fs::remove(outPath, ignored);
    fs::remove(errPath, ignored);
    return result;
}

// The program's console texts.
inline const std::string banner = "morvanto v1.0.0\n";

// The line on standard error that follows a failure message.
inline std::string reason(const std::string& path, const std::string& why) {
    return "morvanto: \"" + path + "\": " + why + "\n";
}

// A warning line on standard error.
inline std::string warning(const std::string& text) { return "morvanto: warning: " + text + "\n"; }

inline std::string runOutput(const std::string& input, unsigned count,
                             const std::string& output = "output.txt") {
    return banner + "Disassembling \"" + input + "\"...\n" + "Disassembled " + std::to_string(count) +
           " instructions to \"" + output + "\".\n";
}

}  // namespace morvanto::test
