#include "output/listing_writer.h"
#include "output/hex_text.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace morvanto::output {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

constexpr std::size_t textColumnWidth = 40;
constexpr char blanks[textColumnWidth] = {
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// Writes `size` characters whole; 0, or the error that stopped it.
int writeAll(int fd, const char* text, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, text + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return EIO;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

// The thread that writes the listing's full buffers, in the order they were
// handed over, and hands them back empty. After a failed write it writes
// nothing more but keeps taking and giving back buffers, so the run goes on
// to its next look at failed() without waiting.
class ListingWriter::Writer {
public:
    struct Piece {
        std::unique_ptr<char[]> data;
        std::size_t capacity = 0;
        std::size_t used = 0;
    };

    Writer(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {}
    ~Writer() { stop(false); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Starts the thread; false when the system cannot start one. The
    // signals the output files clean up after are blocked in it, so that
    // they reach the thread that holds them back while it renames a file;
    // SIGPIPE stays open: a write into a closed pipe raises it there, as it
    // did when the run wrote its listing itself.
    bool start() {
        sigset_t held;
        sigset_t old;
        ::sigemptyset(&held);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&held, signal);
        ::pthread_sigmask(SIG_BLOCK, &held, &old);
        bool started = true;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            started = false;
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return started;
    }

    // Queues `full` for writing and returns an empty buffer of at least
    // `size` characters: a new one while fewer than bufferCount exist, else
    // the next one written.
    Piece exchange(Piece full, std::size_t size) {
        std::unique_lock<std::mutex> lock(mutex_);
        queue_.push_back(std::move(full));
        work_.notify_one();
        Piece empty;
        if (spare_.empty() && made_ < bufferCount) {
            ++made_;
        } else {
            done_.wait(lock, [this] { return !spare_.empty(); });
            empty = std::move(spare_.back());
            spare_.pop_back();
        }
        lock.unlock();
        const std::size_t wanted = std::max(size, capacity_);
        if (empty.capacity < wanted) {
            empty.data.reset(new char[wanted]);
            empty.capacity = wanted;
        }
        empty.used = 0;
        return empty;
    }

    // Waits until every buffer handed over is written (or skipped after a
    // failure).
    void drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return queue_.empty() && !busy_; });
    }

    // Ends the thread: after the queued writes when `finish`, else after the
    // one under way, the rest thrown away.
    void stop(bool finish) {
        if (!thread_.joinable()) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            if (!finish) abandon_ = true;
        }
        work_.notify_one();
        thread_.join();
    }

    bool failed() const { return failed_.load(std::memory_order_acquire); }
    int error() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            work_.wait(lock, [this] { return !queue_.empty() || stopping_; });
            if (queue_.empty()) break;
            Piece piece = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            const bool skip = error_ != 0 || abandon_;
            lock.unlock();
            const int error = skip ? 0 : writeAll(fd_, piece.data.get(), piece.used);
            lock.lock();
            if (error != 0 && error_ == 0) {
                error_ = error;
                failed_.store(true, std::memory_order_release);
            }
            piece.used = 0;
            spare_.push_back(std::move(piece));
            busy_ = false;
            done_.notify_all();
        }
    }

    const int fd_;
    const std::size_t capacity_;  // of a new buffer
    std::mutex mutex_;
    std::condition_variable work_;  // to the thread: a buffer queued, or stop
    std::condition_variable done_;  // from the thread: a buffer written
    std::deque<Piece> queue_;       // full, in the order of the listing
    std::vector<Piece> spare_;      // written, to be filled again
    std::size_t made_ = 1;          // buffers there are (the first is the listing's own)
    bool busy_ = false;             // a buffer is being written
    bool stopping_ = false;
    bool abandon_ = false;
    int error_ = 0;  // the first failed write's
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

char* formatLine(char* out, const LineFormat& format, std::uint32_t offset,
                 const char* text, std::size_t textLength,
                 const std::uint8_t* bytes, std::size_t byteCount) {
    if (format.lineNumbers) {
        if (format.column == OffsetColumn::Cpu) {
            std::memcpy(out, &hexPairs[std::size_t{static_cast<std::uint8_t>(format.segment >> 8)}], 2);
            std::memcpy(out + 2, &hexPairs[std::size_t{static_cast<std::uint8_t>(format.segment)}], 2);
            out[4] = ':';
            out += 5;
        }
        // Two digits at a time from the right; an odd count starts with one.
        int digits = (std::bit_width(offset) + 3) / 4;
        if (digits < format.offsetDigits) digits = format.offsetDigits;
        if (digits < 1) digits = 1;
        int k = digits;
        for (; k >= 2; k -= 2) {
            std::memcpy(out + k - 2, &hexPairs[std::size_t{offset & 0xFF}], 2);
            offset >>= 8;
        }
        if (k == 1) out[0] = hexDigits[offset & 15];
        out += digits;
        *out++ = ' ';
    }
    std::memcpy(out, text, textLength);
    out += textLength;
    if (format.hexBytes) {
        if (textLength < textColumnWidth) {
            // A fixed-size run of blanks (the line has room for it), of
            // which the bytes column keeps the first 40 - textLength.
            std::memcpy(out, blanks, sizeof blanks);
            out += textColumnWidth - textLength;
        }
        for (std::size_t k = 0; k < byteCount; ++k) {
            out[0] = ' ';
            std::memcpy(out + 1, &hexPairs[std::size_t{bytes[k]}], 2);
            out += 3;
        }
    }
    *out++ = '\n';
    return out;
}

char* formatCommentedLine(char* out, const LineFormat& format, std::uint32_t offset,
                          const char* text, std::size_t textLength,
                          const std::uint8_t* bytes, std::size_t byteCount,
                          const char* comment, std::size_t commentLength, std::size_t* commentPart) {
    char* const lineStart = out;
    out = formatLine(out, format, offset, text, textLength, bytes, byteCount) - 1;  // before the line end
    // The comment column counts from the end of the offset column.
    std::size_t prefix = 0;
    if (format.lineNumbers) {
        int digits = (std::bit_width(offset) + 3) / 4;
        if (digits < format.offsetDigits) digits = format.offsetDigits;
        if (digits < 1) digits = 1;
        prefix = static_cast<std::size_t>(digits) + 1 + (format.column == OffsetColumn::Cpu ? 5 : 0);
    }
    const std::size_t column = prefix + (format.hexBytes ? commentColumn : 42);
    std::size_t used = static_cast<std::size_t>(out - lineStart);
    std::size_t pad = used + 2 <= column ? column - used : 2;
    std::memset(out, ' ', pad);
    out += pad;
    *out++ = ';';
    *out++ = ' ';
    std::memcpy(out, comment, commentLength);
    out += commentLength;
    if (commentPart != nullptr) *commentPart = pad + 2 + commentLength;
    *out++ = '\n';
    return out;
}

ListingWriter::ListingWriter(std::size_t capacity_)
    : capacity(capacity_), bufferSize(capacity_), buffer(new char[capacity_]) {}

ListingWriter::~ListingWriter() { discard(); }

bool ListingWriter::open(const std::string& path, const FileIdentity& input) {
    stopWriter(false);
    failure = false;
    failureReason.clear();
    struct stat info {};
    if (path != "-" && ::stat(path.c_str(), &info) == 0 && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) &&
        info.st_dev == input.device && info.st_ino == input.inode) {
        failure = true;
        failureReason = "the output is the input file";
        return false;
    }
    if (!file.open(path)) {
        failure = true;
        failureReason = file.reason();
        return false;
    }
    fd = file.descriptor();
    rewritable_ = file.seekable();
    used = 0;
    flushedBytes = 0;
    return true;
}

void ListingWriter::fail(int error) const {
    if (failure) return;  // the first failure is the reason
    failure = true;
    failureReason = std::strerror(error);
}

bool ListingWriter::writerFailed() const { return writer && writer->failed(); }

void ListingWriter::takeWriterFailure() const {
    if (writer && writer->failed()) fail(writer->error());
}

bool ListingWriter::erase(std::uint64_t start, std::size_t length) {
    if (start < flushedBytes || start + length > flushedBytes + used) return false;
    const std::size_t at = static_cast<std::size_t>(start - flushedBytes);
    std::memmove(buffer.get() + at, buffer.get() + at + length, used - at - length);
    used -= length;
    return true;
}

void ListingWriter::writeBuffer() {
    if (failure) return;
    const int error = writeAll(fd, buffer.get(), used);
    if (error != 0) fail(error);
}

void ListingWriter::drain() {
    if (!writer) return;
    writer->drain();
    takeWriterFailure();
}

void ListingWriter::stopWriter(bool finish) {
    if (!writer) return;
    writer->stop(finish);
    takeWriterFailure();
    writer.reset();
}

bool ListingWriter::flush() {
    // What the thread holds goes first; the rest is written here.
    drain();
    flushedBytes += used;
    writeBuffer();
    used = 0;
    return !failure;
}

bool ListingWriter::close() {
    if (fd < 0) return !failure;
    flush();
    stopWriter(true);
    fd = -1;
    if (failure) {
        file.discard();
        return false;
    }
    if (!file.commit()) {
        failure = true;
        failureReason = file.reason();
    }
    return !failure;
}

void ListingWriter::discard() {
    // The thread ends before the file closes under it.
    stopWriter(false);
    fd = -1;
    used = 0;
    file.discard();
}

bool ListingWriter::overwrite(std::uint64_t position, const char* text, std::size_t length) {
    if (position + length > flushedBytes + used) return false;
    // The part already written out, then the part still buffered.
    if (position < flushedBytes) {
        const std::size_t out = static_cast<std::size_t>(std::min<std::uint64_t>(length, flushedBytes - position));
        drain();  // the text to write over is in the file, not on its way
        if (!rewritable_ || failure) return false;
        const ssize_t n = ::pwrite(fd, text, out, static_cast<off_t>(position));
        if (n != static_cast<ssize_t>(out)) {
            fail(n < 0 ? errno : EIO);
            return false;
        }
        position += out;
        text += out;
        length -= out;
    }
    std::memcpy(buffer.get() + (position - flushedBytes), text, length);
    return true;
}

void ListingWriter::makeRoom(std::size_t lineSize) {
    if (holding) {
        // Grows, keeping what it holds.
        std::size_t grown = capacity * 2;
        if (grown - used < lineSize) grown = used + lineSize;
        std::unique_ptr<char[]> larger(new char[grown]);
        std::memcpy(larger.get(), buffer.get(), used);
        buffer = std::move(larger);
        capacity = grown;
        return;
    }
    handOff(lineSize);
}

void ListingWriter::handOff(std::size_t lineSize) {
    flushedBytes += used;
    if (!writer && !failure && fd >= 0) {
        writer = std::make_unique<Writer>(fd, bufferSize);
        if (!writer->start()) writer.reset();
    }
    if (writer && !failure) {
        Writer::Piece empty = writer->exchange({std::move(buffer), capacity, used}, lineSize);
        buffer = std::move(empty.data);
        capacity = empty.capacity;
    } else {
        writeBuffer();
        if (capacity < lineSize) {
            buffer.reset(new char[lineSize]);
            capacity = lineSize;
        }
    }
    used = 0;
}

}  // namespace morvanto::output
