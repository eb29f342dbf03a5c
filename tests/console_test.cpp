// The program in pipelines and on a terminal: "-" as input and output, which
// stream carries the listing and which the messages, and the progress line
// that a long run shows when standard error is a terminal.
#include <gtest/gtest.h>

#include "program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace morvanto::test {
namespace {

const Bytes romBytes = "\xb8\x34\x12\x90\x90";  // mov ax, 0x1234; nop; nop
const std::string romListing =
    "0000 mov ax, 0x1234                           b8 34 12\n"
    "0003 nop                                      90\n";

// With the listing on standard output, the messages move to standard error
// and standard output holds the listing alone, whether it is named "-" or
// by a path to the same file; "-" as input is standard input.
TEST(ConsolePipes, ListingOnStandardOutputKeepsItClean) {
    struct Case {
        std::vector<std::string> args;
        std::string stdinFile;
        std::string input;
        std::string output;
    };
    for (const Case& c : {Case{{"rom.ws", "-o", "-"}, "/dev/null", "rom.ws", "-"},
                          Case{{"-", "-o", "-"}, "rom.ws", "-", "-"},
                          Case{{"-o", "/dev/stdout", "-"}, "rom.ws", "-", "/dev/stdout"}}) {
        ScratchDir dir;
        ASSERT_FALSE(dir.path().empty());
        writeFile(dir / "rom.ws", romBytes);
        const ProcessResult r = runMorvanto(dir.path(), c.args, std::chrono::seconds(60), c.stdinFile);
        EXPECT_EQ(r.status, 0) << c.output;
        EXPECT_EQ(r.out, romListing) << c.output;
        EXPECT_EQ(r.err, runOutput(c.input, 2, c.output)) << c.output;
        EXPECT_FALSE(fs::exists(dir / "-")) << c.output;
        EXPECT_FALSE(fs::exists(dir / "output.txt")) << c.output;
    }
}

// Standard input redirected from the ROM is still the ROM: the listing may
// not be written over it.
TEST(ConsolePipes, StandardInputIsGuardedLikeANamedInput) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    writeFile(dir / "rom.ws", romBytes);
    const ProcessResult r = runMorvanto(dir.path(), {"-", "-o", "rom.ws"}, std::chrono::seconds(60), "rom.ws");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner + "Failed to open output file \"rom.ws\".\n");
    EXPECT_EQ(r.err, reason("rom.ws", "the output is the input file"));
    EXPECT_EQ(readFile(dir / "rom.ws").value_or(""), romBytes);
}

// Feeds `pipe` in `dir`: 1 MiB, a pause of 1.5 s, then 2 MiB of zeros. The
// run lasts past the progress line's first showing whatever the machine's
// speed, and the bytes after the pause are enough for it to show.
std::thread slowWriter(const fs::path& dir) {
    return std::thread([dir] {
        int fd = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((fd = ::open((dir / "pipe").c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (fd < 0) return;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        const Bytes zeros(1 << 20, '\0');
        for (int piece = 0; piece < 3; ++piece) {
            if (piece == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            if (::write(fd, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size())) break;
        }
        ::close(fd);
    });
}

struct TerminalRun {
    int status = -1;
    std::string terminal;  // everything written to the terminal
};

// Runs morvanto in `dir` with standard error on a pseudo-terminal, standard
// output to `stdout.txt` and standard input from /dev/null.
TerminalRun runOnTerminal(const fs::path& dir, const std::vector<std::string>& args) {
    TerminalRun run;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return run;
    const std::string slave = ::ptsname(master);
    ProgramArguments argv(args);

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int terminal = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (terminal < 0 || in < 0 || out < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(terminal, 2);
        ::close(master);
        ::execv(argv.path(), argv.data());
        ::_exit(127);
    }
    if (pid < 0) {
        ::close(master);
        return run;
    }
    // Drain the terminal while the program runs, so it never blocks on it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int wstatus = 0;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char chunk[4096];
            const ssize_t n = ::read(master, chunk, sizeof chunk);
            if (n > 0) {
                run.terminal.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (exited) break;  // the terminal's far side is closed
        } else if (exited) {
            break;
        }
        if (!exited && ::waitpid(pid, &wstatus, WNOHANG) == pid) exited = true;
    }
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
    } else if (WIFEXITED(wstatus)) {
        run.status = WEXITSTATUS(wstatus);
    }
    ::close(master);
    return run;
}

// A long run shows its progress on a terminal (bytes of the range, share,
// rate), rewriting one line, and erases it before it ends; the messages are
// those of a run without a terminal, which shows nothing.
TEST(ConsoleProgress, ShownOnATerminalOnlyAndErased) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args{"pipe", "-l", "300000", "-o", "/dev/null"};
    const std::string messages = runOutput("pipe", 0x180000, "/dev/null");

    ScratchDir quiet;
    ASSERT_FALSE(quiet.path().empty());
    ASSERT_EQ(::mkfifo((quiet / "pipe").c_str(), 0600), 0);
    std::thread writer = slowWriter(quiet.path());
    const ProcessResult plain = runMorvanto(quiet.path(), args);
    writer.join();
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, messages);
    EXPECT_EQ(plain.err, "");

    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    writer = slowWriter(dir.path());
    const TerminalRun run = runOnTerminal(dir.path(), args);
    writer.join();
    ASSERT_EQ(run.status, 0) << run.terminal;
    EXPECT_EQ(readFile(dir / "stdout.txt").value_or(""), messages);

    const std::string& t = run.terminal;
    const std::size_t first = t.find("\rmorvanto: ");
    ASSERT_NE(first, std::string::npos) << t;
    EXPECT_EQ(t.find('\n'), std::string::npos) << "the progress line is rewritten in place:\n" << t;
    EXPECT_NE(t.find(" of 3.0 MiB (", first), std::string::npos) << t;
    EXPECT_NE(t.find("B/s", first), std::string::npos) << t;
    // Erased: blanks over the last line shown, then back to its start.
    const std::size_t last = t.rfind("\rmorvanto: ");
    const std::size_t shown = t.find('\r', last + 1) - last - 1;
    std::string erased(shown + 2, ' ');
    erased.front() = erased.back() = '\r';
    EXPECT_EQ(t.substr(t.size() - erased.size()), erased) << t;
}

}  // namespace
}  // namespace morvanto::test
