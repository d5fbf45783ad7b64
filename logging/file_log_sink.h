#pragma once
// Writes log lines into daily files in the log folder: a new file with the
// first line after 03:00 local time, named after the moment it is opened
// ("quillmux_2022-03-03_14-05-09.log"). Before each new file the oldest of
// this program's own log files are deleted while the folder holds more than
// the size limit. A file that reaches a quarter of the limit is replaced
// before 03:00, so a flood of lines can never fill the disk. Runs on the logger thread only; its own failures go to
// standard error or into the log file itself, never through the logger.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "logging/log_sink.h"
#include "platform/clock.h"

namespace QuillLogger {

class FileLogSink final : public LogSink {
public:
    static constexpr int kMaxPrunePasses = 100;
    // The folder limit holds this many full files.
    static constexpr int64_t kFilesWithinLimit = 4;

    // Opens nothing yet: the first line opens the first file. `clock` is for
    // tests (nullptr: the process wall clock); `errors` receives the failure
    // notes that cannot go into a log file.
    FileLogSink(std::string folder, std::string prefix, int64_t sizeLimitMb = 200,
                const platform::WallClock* clock = nullptr, std::FILE* errors = stderr);
    ~FileLogSink() override;
    FileLogSink(const FileLogSink&) = delete;
    FileLogSink& operator=(const FileLogSink&) = delete;

    void write(const char* line, int length) override;
    void takeEntry(const LogEntry&) override {}
    bool wantsFormatted() const override { return true; }
    void flush() override;

    // Called with a one-line text (no newline) when writing the log file
    // fails (a full disk), once until a write succeeds again. Set before
    // the first line; runs on the logger thread and must not log.
    void setWriteFailureNotice(std::function<void(const std::string&)> notice)
    {
        writeFailureNotice_ = std::move(notice);
    }

    // The file written now (empty before the first line or after a failed open).
    std::string currentPath() const;
    // When the next file starts, in 100 ns since 1970 UTC.
    int64_t nextRotation() const { return nextRotation_; }

    // The first 03:00 local time strictly after `now` (100 ns since 1970).
    static int64_t nextChangeAfter(int64_t now);

    // Whether `name` is one of this sink's files ("<prefix>_*.log").
    bool isOwnLogFile(const std::string& name) const;

private:
    int64_t now() const;
    void rotate();
    void prune();
    void noteInFile(const std::string& text);
    // A write or flush of the open file failed with `error` (errno).
    void writeFailed(int error);
    // A flush succeeded: a failure before it is over.
    void writeSucceeded();

    const std::string folder_;
    const std::string prefix_;
    const int64_t sizeLimitBytes_;
    const platform::WallClock* clock_;
    std::FILE* errors_;
    int64_t nextRotation_ = 0;
    int64_t bytesInFile_ = 0;
    int64_t lastEarlyRotationSecond_ = INT64_MIN;
    mutable std::mutex mutex_; // held while the file is swapped
    std::string path_;
    std::FILE* file_ = nullptr;
    std::function<void(const std::string&)> writeFailureNotice_;
    bool writeFailing_ = false; // logger thread only
};

} // namespace QuillLogger
