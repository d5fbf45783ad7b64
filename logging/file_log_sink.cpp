#include "logging/file_log_sink.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace QuillLogger {

namespace {

constexpr int64_t kUnitsPerSecond = 10'000'000;

int64_t floorSeconds(int64_t unix100ns)
{
    int64_t seconds = unix100ns / kUnitsPerSecond;
    if (unix100ns % kUnitsPerSecond < 0)
        --seconds;
    return seconds;
}

} // namespace

FileLogSink::FileLogSink(std::string folder, std::string prefix, int64_t sizeLimitMb,
                         const platform::WallClock* clock, std::FILE* errors)
    : folder_(std::move(folder)),
      prefix_(std::move(prefix)),
      sizeLimitBytes_(sizeLimitMb * 1'048'576),
      clock_(clock),
      errors_(errors)
{
}

FileLogSink::~FileLogSink()
{
    std::lock_guard lock(mutex_);
    if (file_ != nullptr)
        std::fclose(file_);
    file_ = nullptr;
}

int64_t FileLogSink::now() const
{
    return clock_ != nullptr ? clock_->nowUnix100ns() : platform::wallNowUnix100ns();
}

int64_t FileLogSink::nextChangeAfter(int64_t now)
{
    const time_t seconds = static_cast<time_t>(floorSeconds(now));
    tm local{};
    localtime_r(&seconds, &local);
    local.tm_hour = 3;
    local.tm_min = 0;
    local.tm_sec = 0;
    // Let the library decide whether daylight-saving time applies at 03:00:
    // on the days the clocks change it differs from the state right now.
    local.tm_isdst = -1;
    tm today = local;
    int64_t change = static_cast<int64_t>(mktime(&today)) * kUnitsPerSecond;
    if (now >= change) {
        // 03:00 tomorrow, by the calendar rather than by adding 24 hours, so
        // the change stays at 03:00 across daylight-saving switches.
        tm tomorrow = local;
        tomorrow.tm_mday += 1;
        tomorrow.tm_isdst = -1;
        change = static_cast<int64_t>(mktime(&tomorrow)) * kUnitsPerSecond;
    }
    return change;
}

void FileLogSink::write(const char* line, int length)
{
    const int64_t t = now();
    if (nextRotation_ < t) {
        rotate();
        nextRotation_ = nextChangeAfter(t);
    } else if (sizeLimitBytes_ >= 0 && bytesInFile_ + length > sizeLimitBytes_ / kFilesWithinLimit
               && floorSeconds(t) != lastEarlyRotationSecond_) {
        // A flood must not wait for 03:00: a new file is started as soon as
        // this one holds its share of the limit, and the pruning before it
        // keeps the folder within the limit. (Two files opened within one
        // second share a name, so at most one such change per second.)
        lastEarlyRotationSecond_ = floorSeconds(t);
        rotate();
    }
    if (file_ != nullptr && length > 0) {
        errno = 0;
        const size_t written = std::fwrite(line, 1, static_cast<size_t>(length), file_);
        bytesInFile_ += length;
        if (written != static_cast<size_t>(length) || std::ferror(file_))
            writeFailed(errno);
    }
}

void FileLogSink::flush()
{
    std::lock_guard lock(mutex_);
    if (file_ == nullptr)
        return;
    errno = 0;
    if (std::fflush(file_) != 0)
        writeFailed(errno);
    else
        writeSucceeded();
}

void FileLogSink::writeFailed(int error)
{
    std::clearerr(file_); // so a later success can be seen
    if (writeFailing_)
        return;
    writeFailing_ = true;
    if (writeFailureNotice_)
        writeFailureNotice_(fmt::format("The log cannot be written: {}: {}", path_,
                                        std::strerror(error != 0 ? error : EIO)));
}

void FileLogSink::writeSucceeded()
{
    if (!writeFailing_)
        return;
    writeFailing_ = false;
    noteInFile("ERROR: Log lines were lost while the log file could not be written\n");
}

std::string FileLogSink::currentPath() const
{
    std::lock_guard lock(mutex_);
    return file_ != nullptr ? path_ : std::string();
}

bool FileLogSink::isOwnLogFile(const std::string& name) const
{
    const std::string head = prefix_ + "_";
    static constexpr std::string_view tail = ".log";
    return name.size() > head.size() + tail.size() && name.compare(0, head.size(), head) == 0
        && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

void FileLogSink::noteInFile(const std::string& text)
{
    if (file_ == nullptr)
        return;
    std::fputs(text.c_str(), file_);
    std::fflush(file_);
}

void FileLogSink::rotate()
{
    if (::mkdir(folder_.c_str(), 0755) != 0 && errno != EEXIST)
        std::fprintf(errors_, "Failed to create folder for log files: %s\n", folder_.c_str());

    prune();

    std::lock_guard lock(mutex_);
    if (file_ != nullptr) {
        std::fputs("Rotating log...\n", file_);
        std::fflush(file_);
        std::fclose(file_);
        file_ = nullptr;
    }
    const auto local = platform::toLocalTime(floorSeconds(now()) * kUnitsPerSecond);
    path_ = fmt::format("{}/{}_{:d}-{:02d}-{:02d}_{:02d}-{:02d}-{:02d}.log", folder_, prefix_, local.year,
                        local.month, local.day, local.hour, local.minute, local.second);
    // Appending: two changes within one second reopen the same file.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        file_ = ::fdopen(fd, "ab");
    bytesInFile_ = 0;
    struct stat opened {};
    if (file_ != nullptr && ::fstat(fd, &opened) == 0)
        bytesInFile_ = static_cast<int64_t>(opened.st_size);
    if (file_ == nullptr) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        std::fprintf(errors_, "Failed to open file %s: %d / %s\n", path_.c_str(), error, std::strerror(error));
    }
}

void FileLogSink::prune()
{
    if (sizeLimitBytes_ < 0)
        return;
    for (int pass = 0; pass < kMaxPrunePasses; ++pass) {
        DIR* listing = ::opendir(folder_.c_str());
        if (listing == nullptr) {
            noteInFile("ERROR: Failed to remove old log files");
            return;
        }
        // Only this program's own log files count and can go: the folder
        // is derived from a path text and may hold anything else.
        int64_t total = 0;
        int64_t oldestTime = floorSeconds(now()); // a file from now or the future is never chosen
        int64_t oldestSize = 0;
        std::string oldestName;
        while (const dirent* item = ::readdir(listing)) {
            const std::string name = item->d_name;
            if (!isOwnLogFile(name))
                continue;
            struct stat info {};
            if (::lstat((folder_ + "/" + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                continue;
            total += static_cast<int64_t>(info.st_size);
            if (static_cast<int64_t>(info.st_mtime) < oldestTime) {
                oldestTime = static_cast<int64_t>(info.st_mtime);
                oldestName = name;
                oldestSize = static_cast<int64_t>(info.st_size);
            }
        }
        ::closedir(listing);
        if (total <= sizeLimitBytes_)
            return;
        if (oldestName.empty())
            return; // only files from now or later: nothing may go
        if (::unlink((folder_ + "/" + oldestName).c_str()) != 0) {
            noteInFile(std::string("ERROR: Failed to remove old log file: ") + std::strerror(errno));
            return;
        }
        if (total - oldestSize < sizeLimitBytes_)
            return;
    }
}

} // namespace QuillLogger
