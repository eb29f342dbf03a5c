/*
 * Corrects the checksum stored in the last two bytes of a WonderSwan ROM image and writes the
 * image back out. fixChecksum first refuses in-place with standard input, and any output that is
 * the input file. It then reads the whole image and stores wonderswan::checksum little-endian over
 * its last two bytes. Finally it writes through one of three paths: standard output, a direct
 * write to an existing non-regular file, or replaceFile, which writes a temporary file beside the
 * target and renames it over. Write failures come back as errno values and are reported through
 * say and explainError; the result is the exit status, 1 on any failure.
 */
#include "cli/checksum_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/run.h"
#include "cli/rom_info.h"
#include "wonderswan/footer.h"

namespace morvanto::cli {
namespace {

// Always four lowercase digits after 0x; for example, 2623 gives 0x0a3f.
std::string hex4(std::uint16_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string s = "0x";
    for (int shift = 12; shift >= 0; shift -= 4) s += digits[(value >> shift) & 15];
    return s;
}

bool sameFile(const std::string& a, const std::string& b) {
    // Device and inode are compared, so two spellings of one path match; if either stat fails, for
    // example because the output does not exist yet, the files count as different.
    struct stat first {}, second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Writes the whole image to `fd`: 0 or the errno value of the failure.
int writeAll(int fd, const std::vector<std::uint8_t>& image) {
    // Short writes resume where they stopped and EINTR is retried; a write returning 0 reports EIO
    // instead of looping forever.
    std::size_t done = 0;
    while (done < image.size()) {
        const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Writes `image` to a new file beside `path` and renames it over `path`:
// the old file stays whole until the new one is complete. `mode` is the
// new file's permission bits. 0 or the errno value of the failure.
int replaceFile(const std::string& path, const std::vector<std::uint8_t>& image, mode_t mode) {
    // mkstemp needs a writable NUL-terminated buffer ending in six X characters; placing it beside
    // path keeps the rename within one filesystem.
    std::string pattern = path + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return errno;
    const std::string temporary(name.data());
    int error = writeAll(fd, image);
    // mkstemp creates the file with owner-only permissions, hence the fchmod, and fsync makes the
    // new bytes durable before they take the old name.
    if (error == 0 && ::fchmod(fd, mode) != 0) error = errno;
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    // Any failure removes the temporary file, leaving path as it was.
    if (error != 0) ::unlink(temporary.c_str());
    return error;
}

// A file that is not a regular one (a pipe, /dev/stdout) is written where it stands.
int writeInPlace(const std::string& path, const std::vector<std::uint8_t>& image) {
    // Without O_CREAT the file must already exist, which holds because this is only reached after
    // stat found it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) return errno;
    int error = writeAll(fd, image);
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

}  // namespace

int fixChecksum(const RunParameters& p) {
    const bool inPlace = p.wonderswan.inPlace;
    const std::string& target = inPlace ? p.inputPath : p.outputPath;
    // In-place with "-" has no file to write the result back to.
    if (inPlace && p.inputPath == "-") {
        std::cerr << "morvanto: Option 'in-place' needs an input file, not standard input" << std::endl;
        return 1;
    }
    // Without in-place, writing over the input is refused even when it is reached through another
    // name.
    if (!inPlace && sameFile(p.inputPath, p.outputPath)) {
        say("Failed to open output file \"" + p.outputPath + "\".");
        explain(p.outputPath, "it is the input file (option 'in-place' writes over it)");
        return 1;
    }
    std::vector<std::uint8_t> image;
    if (!readWholeRom(p, image)) return 1;
    if (image.size() < wonderswan::footerSize) {
        explain(p.inputPath, std::to_string(image.size()) +
                                 " bytes: too short for a WonderSwan ROM footer (the last 16 bytes)");
        return 1;
    }
    const std::size_t at = image.size() - 2;
    // The value is little-endian: final bytes 0x34 0x12 read as 0x1234.
    const std::uint16_t stored = static_cast<std::uint16_t>(image[at] | (image[at + 1] << 8));
    // The sum is taken from the image as read, before its last two bytes are overwritten.
    const std::uint16_t sum = wonderswan::checksum(image.data(), image.size());
    image[at] = static_cast<std::uint8_t>(sum & 0xFF);
    image[at + 1] = static_cast<std::uint8_t>(sum >> 8);

    struct stat info {};
    int failure = 0;
    if (target == "-") {
        // fwrite leaves no errno to report, so a short write or a failed flush becomes EIO.
        failure = std::fwrite(image.data(), 1, image.size(), stdout) == image.size() && std::fflush(stdout) == 0 ? 0 : EIO;
    } else if (::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        failure = writeInPlace(target, image);
    } else {
        // A new file gets the input's permissions when it has them, else the usual ones.
        mode_t mode = 0644;
        struct stat input {};
        // In-place takes the mode of the file being replaced; masking with 07777 keeps the
        // permission, setuid, setgid and sticky bits and drops the file type.
        if (::stat(inPlace ? target.c_str() : p.inputPath.c_str(), &input) == 0 && S_ISREG(input.st_mode))
            mode = input.st_mode & 07777;
        failure = replaceFile(target, image, mode);
    }
    if (failure != 0) {
        say("Failed to write output file \"" + target + "\".");
        explainError(target, failure);
        return 1;
    }
    if (!quiet())
        std::cerr << "Checksum of \"" << p.inputPath << "\": stored " << hex4(stored) << ", computed " << hex4(sum)
              << (stored == sum ? ": it matched; \"" : ": corrected in \"") << target << "\"." << std::endl;
    return 0;
}

}  // namespace morvanto::cli
