// Output files that are written whole or not at all, and the check that no
// output of a run lands on one of its inputs or on another of its outputs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace morvanto::output {

// Identity of an open file, to recognise the same file under another name.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};


// One file the run writes. A named file is written into a temporary file
// in the same directory (the directory of the link's target when the name
// is a symbolic link) and renamed over the name by commit(): until then
// the old file stays as it was, and a failure, discard(), the destructor
// or SIGINT, SIGTERM, SIGHUP or SIGPIPE remove the temporary file. "-" is
// standard output, and a name that is a device or a pipe (or standard
// output under another name, such as /dev/stdout) is written directly.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // discards what was not committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False with reason(); nothing is created then.
    bool open(const std::string& path);
    int descriptor() const { return fd; }
    bool isOpen() const { return fd >= 0; }
    // Written into a temporary regular file: what was written can be
    // written over (pwrite).
    bool seekable() const { return !temporary.empty(); }

    // Closes the file and renames it over its name; false with reason()
    // when the close or the rename fails (the temporary file is removed).
    bool commit();
    // Closes the file and removes the temporary file.
    void discard();

    // Why open or commit failed: the system's text, or a sentence.
    const std::string& reason() const { return failureReason; }

private:
    bool fail(int error);

    int fd = -1;
    int slot = -1;          // in the list the signal handler cleans up
    std::string target;     // the file the temporary file replaces
    std::string temporary;  // empty when written directly
    std::string failureReason;
};

// Where a file lies, to tell the same file under two names: device and
// inode of an existing file, or (for one not yet there) those of its
// directory and its name. Symbolic links are followed.
struct FileKey {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;  // a file not yet there: its name in that directory
    bool regular = false;
    bool characterDevice = false;

    bool sameAs(const FileKey& other) const {
        return exists == other.exists && device == other.device && inode == other.inode && name == other.name;
    }
};

// The key of `path`; "-" is standard input (`asInput`) or standard output.
// False when neither the file nor its directory can be found.
bool fileKeyOf(const std::string& path, bool asInput, FileKey& key);

// One file of the run, with how the messages name it.
struct RunFile {
    std::string path;
    std::string role;  // "the input file", "a label file read by this run (--labels)", "the listing (-o)" ...
};

// The first output that is an input or another output (the same file by
// device and inode, also through links), as the reason for refusing it:
// returns the index of that output and sets `reason` ("the output is the
// input file", "the output is also the listing (-o)"), or -1 when all of
// them are apart. Character devices such as /dev/null hold nothing to lose
// and are never a clash.
int findOutputClash(const std::vector<RunFile>& inputs, const std::vector<RunFile>& outputs, std::string& reason);

// Removes every temporary output file that is still open; for the paths
// the program leaves through without running the destructors.
void discardAllOutputs();

}  // namespace morvanto::output
