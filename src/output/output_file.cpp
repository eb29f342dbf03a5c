#include "output/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace morvanto::output {
namespace {

// The temporary files open at the moment, for the signal handler: fixed
// storage, as a handler may only use what is already there.
constexpr int slotCount = 16;
constexpr std::size_t slotSize = PATH_MAX;
char slotPath[slotCount][slotSize];
volatile sig_atomic_t slotUsed[slotCount];

constexpr int cleanedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void removeTemporariesAndDie(int signal) {
    for (int k = 0; k < slotCount; ++k)
        if (slotUsed[k]) ::unlink(slotPath[k]);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);  // delivered, as the default action, once the handler returns
}

void installHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int signal : cleanedSignals) {
        struct sigaction old {};
        if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;  // nohup keeps working
        struct sigaction action {};
        action.sa_handler = removeTemporariesAndDie;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
    // A file size limit (ulimit -f) fails the write instead of killing the
    // program, so the temporary file is removed and the failure explained.
    ::signal(SIGXFSZ, SIG_IGN);
}

// Blocks the cleaned signals while a temporary file is created or renamed
// and the list changes with it.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        ::sigemptyset(&set);
        for (int signal : cleanedSignals) ::sigaddset(&set, signal);
        ::sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &old, nullptr); }

private:
    sigset_t old;
};

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a path names once the symbolic links of its last part are
// followed (also a link that leads nowhere yet: the file it would create).
std::string followLinks(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return at;
        char text[PATH_MAX];
        const ssize_t n = ::readlink(at.c_str(), text, sizeof text - 1);
        if (n <= 0) return at;
        const std::string link(text, static_cast<std::size_t>(n));
        at = link[0] == '/' ? link : directoryOf(at) + "/" + link;
    }
    return at;
}

bool isStandardOutput(const struct stat& file) {
    struct stat out {};
    return ::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == file.st_dev && out.st_ino == file.st_ino;
}

}  // namespace

OutputFile::~OutputFile() { discard(); }

bool OutputFile::fail(int error) {
    failureReason = std::strerror(error);
    return false;
}

bool OutputFile::open(const std::string& path) {
    discard();
    failureReason.clear();
    installHandlers();
    if (path == "-") {
        fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        return fd >= 0 || fail(errno);
    }

    if (path.empty()) return fail(ENOENT);
    struct stat info {};
    const bool exists = ::stat(path.c_str(), &info) == 0;
    // A name the system refuses (too long, a file used as a directory, a
    // loop of links) is refused now, not at the rename.
    if (!exists && errno != ENOENT) return fail(errno);
    if (exists && S_ISDIR(info.st_mode)) return fail(EISDIR);
    if (exists && (!S_ISREG(info.st_mode) || isStandardOutput(info))) {
        // A device, a pipe, or standard output under another name: written
        // where it stands, as nothing can be put in its place.
        do {
            fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        return fd >= 0 || fail(errno);
    }
    // A file that may not be written stays so, although its directory
    // would let a new file take its name.
    if (exists && ::access(path.c_str(), W_OK) != 0) return fail(errno);

    target = followLinks(path);
    std::string name = nameOf(target);
    if (name.size() > 200) name.resize(200);  // the temporary name stays within NAME_MAX
    const std::string pattern = directoryOf(target) + "/.morvanto-" + name + "-XXXXXX";
    if (pattern.size() >= slotSize) return fail(ENAMETOOLONG);

    SignalsHeld held;
    int free = 0;
    while (free < slotCount && slotUsed[free]) ++free;
    if (free == slotCount) return fail(EMFILE);
    char* buffer = slotPath[free];
    std::memcpy(buffer, pattern.c_str(), pattern.size() + 1);
    const int descriptor = ::mkostemp(buffer, O_CLOEXEC);
    if (descriptor < 0) return fail(errno);
    slotUsed[free] = 1;
    slot = free;
    fd = descriptor;
    temporary = buffer;
    // The new file gets the old one's permissions (and owner, where that
    // can be given), or those a newly created file would get.
    if (exists) {
        ::fchmod(fd, info.st_mode & 07777);
        if (::geteuid() == 0 && ::fchown(fd, info.st_uid, info.st_gid) != 0) {
        }
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
    }
    return true;
}

bool OutputFile::commit() {
    if (fd < 0) return failureReason.empty();
    int error = 0;
    if (::close(fd) != 0 && errno != EINTR) error = errno;
    fd = -1;
    if (temporary.empty()) return error == 0 || fail(error);
    SignalsHeld held;
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) ::unlink(temporary.c_str());
    slotUsed[slot] = 0;
    slot = -1;
    temporary.clear();
    return error == 0 || fail(error);
}

void OutputFile::discard() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (temporary.empty()) return;
    SignalsHeld held;
    ::unlink(temporary.c_str());
    slotUsed[slot] = 0;
    slot = -1;
    temporary.clear();
}

void discardAllOutputs() {
    SignalsHeld held;
    for (int k = 0; k < slotCount; ++k) {
        if (!slotUsed[k]) continue;
        ::unlink(slotPath[k]);
        slotUsed[k] = 0;
    }
}

bool fileKeyOf(const std::string& path, bool asInput, FileKey& key) {
    key = FileKey{};
    struct stat info {};
    if (path == "-") {
        if (::fstat(asInput ? STDIN_FILENO : STDOUT_FILENO, &info) != 0) return false;
    } else if (::stat(path.c_str(), &info) != 0) {
        // Not there yet: its directory and its name.
        const std::string target = followLinks(path);
        if (::stat(directoryOf(target).c_str(), &info) != 0) return false;
        key.device = info.st_dev;
        key.inode = info.st_ino;
        key.name = nameOf(target);
        return true;
    }
    key.exists = true;
    key.device = info.st_dev;
    key.inode = info.st_ino;
    key.regular = S_ISREG(info.st_mode);
    key.characterDevice = S_ISCHR(info.st_mode);
    return true;
}

int findOutputClash(const std::vector<RunFile>& inputs, const std::vector<RunFile>& outputs, std::string& reason) {
    std::vector<FileKey> inputKeys(inputs.size());
    std::vector<bool> inputKnown(inputs.size());
    for (std::size_t k = 0; k < inputs.size(); ++k) inputKnown[k] = fileKeyOf(inputs[k].path, true, inputKeys[k]);
    std::vector<FileKey> outputKeys(outputs.size());
    std::vector<bool> outputKnown(outputs.size());
    for (std::size_t k = 0; k < outputs.size(); ++k)
        outputKnown[k] = fileKeyOf(outputs[k].path, false, outputKeys[k]);

    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const FileKey& out = outputKeys[k];
        if (!outputKnown[k] || out.characterDevice) continue;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (inputKnown[i] && inputKeys[i].exists && out.sameAs(inputKeys[i])) {
                reason = "the output is " + inputs[i].role;
                return static_cast<int>(k);
            }
        }
        for (std::size_t j = 0; j < k; ++j) {
            if (outputKnown[j] && out.sameAs(outputKeys[j])) {
                reason = "the output is also " + outputs[j].role;
                return static_cast<int>(k);
            }
        }
    }
    return -1;
}

}  // namespace morvanto::output
