// Daily log files: naming, the change at 03:00 local time, appending, and
// pruning of this program's own old files (sparse files make gigabytes cheap).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logging/file_log_sink.h"
#include "support/platform/read_file.h"
#include "support/platform/scoped_time_zone.h"
#include "support/platform/temp_dir.h"

using QuillLogger::FileLogSink;
using testing_support::ScopedTimeZone;
using testing_support::TempDir;
using testing_support::unix100nsUtc;

namespace {

constexpr int64_t kSecond = 10'000'000;
constexpr int64_t kDay = 86'400 * kSecond;
constexpr int64_t kGiB = int64_t{1} << 30;

void write(FileLogSink& sink, const std::string& line)
{
    sink.write(line.c_str(), static_cast<int>(line.size()));
}

// A sparse file of `size` bytes whose modification time is `mtime` (seconds).
void makeFile(const std::string& path, int64_t size, int64_t mtime)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, size), 0);
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

using testing_support::readAll;

struct FileSinkFixture : ::testing::Test {
    ScopedTimeZone utc{"UTC"};
    TempDir dir;
    std::string folder = dir.file("Quillmux_Decoder.log");
    platform::ManualWallClock clock;
    std::FILE* errors = std::tmpfile();
    ~FileSinkFixture() override { std::fclose(errors); }
};

} // namespace

TEST_F(FileSinkFixture, FirstLineNamesTheFileAndTheNextChangeIsAt0300)
{
    clock.set(unix100nsUtc(2022, 3, 3, 2, 59, 58));
    FileLogSink sink(folder, "quillmux", 4096, &clock, errors);
    EXPECT_EQ(sink.currentPath(), "");
    write(sink, "a\n");
    const std::string first = folder + "/quillmux_2022-03-03_02-59-58.log";
    EXPECT_EQ(sink.currentPath(), first);
    EXPECT_EQ(sink.nextRotation(), unix100nsUtc(2022, 3, 3, 3, 0, 0));

    clock.set(unix100nsUtc(2022, 3, 3, 3, 0, 0));
    write(sink, "b\n"); // 03:00:00 itself is not after the change yet
    clock.set(unix100nsUtc(2022, 3, 3, 3, 0, 1));
    write(sink, "c\n");
    const std::string second = folder + "/quillmux_2022-03-03_03-00-01.log";
    EXPECT_EQ(sink.currentPath(), second);
    EXPECT_EQ(sink.nextRotation(), unix100nsUtc(2022, 3, 4, 3, 0, 0));
    sink.flush();
    EXPECT_EQ(TempDir::read(first), "a\nb\nRotating log...\n");
    EXPECT_EQ(TempDir::read(second), "c\n");
    EXPECT_EQ(readAll(errors), "");
}

TEST_F(FileSinkFixture, StartingAtExactly0300ChangesTheNextDay)
{
    clock.set(unix100nsUtc(2022, 3, 3, 3, 0, 0));
    FileLogSink sink(folder, "quillmux", 4096, &clock, errors);
    write(sink, "x\n");
    EXPECT_EQ(sink.nextRotation(), unix100nsUtc(2022, 3, 4, 3, 0, 0));
}

TEST(FileLogSinkChange, StaysAt0300LocalAcrossDaylightSavingChanges)
{
    ScopedTimeZone amsterdam("Europe/Amsterdam");
    // Spring: 03:00 on the day the clocks go forward is 01:00 UTC (23 h later).
    EXPECT_EQ(FileLogSink::nextChangeAfter(unix100nsUtc(2024, 3, 30, 2, 0, 0)), unix100nsUtc(2024, 3, 31, 1, 0, 0));
    // Autumn: 03:00 on the day the clocks go back is 02:00 UTC (25 h later).
    EXPECT_EQ(FileLogSink::nextChangeAfter(unix100nsUtc(2024, 10, 26, 1, 0, 0)), unix100nsUtc(2024, 10, 27, 2, 0, 0));
    // Before 03:00 local the change is the same day.
    EXPECT_EQ(FileLogSink::nextChangeAfter(unix100nsUtc(2024, 6, 1, 0, 59, 59)), unix100nsUtc(2024, 6, 1, 1, 0, 0));
}

TEST_F(FileSinkFixture, TwoFilesInOneSecondShareTheNameAndAppend)
{
    clock.set(unix100nsUtc(2022, 3, 3, 12, 0, 0));
    {
        FileLogSink sink(folder, "quillmux", 4096, &clock, errors);
        write(sink, "first run\n");
    }
    FileLogSink sink(folder, "quillmux", 4096, &clock, errors);
    write(sink, "second run\n");
    sink.flush();
    EXPECT_EQ(TempDir::read(folder + "/quillmux_2022-03-03_12-00-00.log"), "first run\nsecond run\n");
}

TEST_F(FileSinkFixture, PruningDeletesOnlyOwnLogFilesOldestFirstUnderTheLimit)
{
    std::filesystem::create_directories(folder);
    const int64_t now = 1'700'000'000;
    clock.set(now * kSecond);
    // 5 GiB of old logs, a foreign file that is older and bigger, and a log
    // dated in the future; sizes above 4 GiB in total need 64-bit sums.
    for (int i = 1; i <= 5; ++i)
        makeFile(folder + "/quillmux_old" + std::to_string(i) + ".log", kGiB, now - 100'000 + i);
    makeFile(folder + "/keep.dat", 3 * kGiB, now - 500'000);
    makeFile(folder + "/quillmux_notes.txt", kGiB, now - 400'000);
    makeFile(folder + "/quillmux_future.log", 1, now + 86'400);

    FileLogSink sink(folder, "quillmux", 4096, &clock, errors);
    write(sink, "x\n");
    EXPECT_FALSE(exists(folder + "/quillmux_old1.log"));
    EXPECT_FALSE(exists(folder + "/quillmux_old2.log"));
    for (int i = 3; i <= 5; ++i)
        EXPECT_TRUE(exists(folder + "/quillmux_old" + std::to_string(i) + ".log")) << i;
    EXPECT_TRUE(exists(folder + "/keep.dat"));
    EXPECT_TRUE(exists(folder + "/quillmux_notes.txt"));
    EXPECT_TRUE(exists(folder + "/quillmux_future.log"));
}

TEST_F(FileSinkFixture, PruningStopsAfter100DeletionsAndNeverTakesFutureFiles)
{
    std::filesystem::create_directories(folder);
    const int64_t now = 1'700'000'000;
    clock.set(now * kSecond);
    for (int i = 0; i < 120; ++i)
        makeFile(folder + "/quillmux_" + std::to_string(1000 + i) + ".log", 1, now - 10'000 + i);
    makeFile(folder + "/quillmux_later.log", 1, now + 60);
    FileLogSink sink(folder, "quillmux", 0, &clock, errors); // every byte is too much
    write(sink, "x\n");
    int left = 0;
    for (int i = 0; i < 120; ++i)
        left += exists(folder + "/quillmux_" + std::to_string(1000 + i) + ".log") ? 1 : 0;
    EXPECT_EQ(left, 20);
    EXPECT_TRUE(exists(folder + "/quillmux_1119.log")); // the newest survive
    EXPECT_TRUE(exists(folder + "/quillmux_later.log"));
}

TEST_F(FileSinkFixture, UnusableFolderIsReportedAndLinesAreLostUntilTheNextChange)
{
    const std::string blocker = dir.write("not-a-folder", "");
    const std::string badFolder = blocker + "/logs";
    clock.set(unix100nsUtc(2022, 3, 3, 12, 0, 0));
    FileLogSink sink(badFolder, "quillmux", 4096, &clock, errors);
    write(sink, "lost\n");
    EXPECT_EQ(sink.currentPath(), "");
    const std::string expected = "Failed to create folder for log files: " + badFolder + "\n"
        + "Failed to open file " + badFolder + "/quillmux_2022-03-03_12-00-00.log: 20 / Not a directory\n";
    EXPECT_EQ(readAll(errors), expected);
    clock.set(unix100nsUtc(2022, 3, 3, 13, 0, 0));
    write(sink, "also lost\n"); // no new attempt before 03:00
    EXPECT_EQ(readAll(errors), expected);
}

TEST(FileLogSinkNames, OwnFilesAreRecognisedByPrefixAndExtension)
{
    const FileLogSink sink("/nowhere", "quillmux");
    EXPECT_TRUE(sink.isOwnLogFile("quillmux_2022-03-03_12-00-00.log"));
    EXPECT_FALSE(sink.isOwnLogFile("quillmux_.log.gz"));
    EXPECT_FALSE(sink.isOwnLogFile("quillmux.log"));
    EXPECT_FALSE(sink.isOwnLogFile("other_2022.log"));
    EXPECT_FALSE(sink.isOwnLogFile("quillmux_.log"));
}

namespace {

// Makes deleting inside a folder fail, even for root where the file system
// allows the immutable flag; otherwise by taking away write permission (which
// does not stop root). Undone by the destructor so the folder can be removed.
class UndeletableFolder {
public:
    explicit UndeletableFolder(std::string folder) : folder_(std::move(folder))
    {
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0)
            ::close(fd);
        if (!immutable_ && ::geteuid() != 0)
            readOnly_ = ::chmod(folder_.c_str(), 0555) == 0;
    }
    ~UndeletableFolder()
    {
        if (immutable_) {
            const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0)
                ::close(fd);
        }
        if (readOnly_)
            ::chmod(folder_.c_str(), 0755);
    }
    UndeletableFolder(const UndeletableFolder&) = delete;
    UndeletableFolder& operator=(const UndeletableFolder&) = delete;

    bool active() const { return immutable_ || readOnly_; }

private:
    std::string folder_;
    bool immutable_ = false;
    bool readOnly_ = false;
};

} // namespace

TEST_F(FileSinkFixture, UnreadableFolderLeavesANoteInTheReplacedFile)
{
    clock.set(unix100nsUtc(2022, 3, 3, 12, 0, 0));
    FileLogSink sink(folder, "quillmux", 4096, &clock, errors);
    write(sink, "a\n");
    const std::string first = folder + "/quillmux_2022-03-03_12-00-00.log";
    // Keep a second name for the open file, then put a plain file where the
    // folder was: the listing fails at the next change.
    const std::string kept = dir.file("kept.log");
    ASSERT_EQ(::link(first.c_str(), kept.c_str()), 0);
    std::filesystem::remove_all(folder);
    dir.write("Quillmux_Decoder.log", "");

    clock.set(unix100nsUtc(2022, 3, 4, 3, 0, 1));
    write(sink, "lost\n");
    EXPECT_EQ(TempDir::read(kept), "a\nERROR: Failed to remove old log filesRotating log...\n");
    EXPECT_EQ(readAll(errors),
              "Failed to open file " + folder + "/quillmux_2022-03-04_03-00-01.log: 20 / Not a directory\n");
}

TEST_F(FileSinkFixture, FailedDeleteLeavesANoteInTheReplacedFile)
{
    clock.set(unix100nsUtc(2022, 3, 3, 12, 0, 0));
    FileLogSink sink(folder, "quillmux", 0, &clock, errors); // every byte is over the limit
    write(sink, "a\n");
    const std::string first = folder + "/quillmux_2022-03-03_12-00-00.log";
    makeFile(folder + "/quillmux_old.log", 1, unix100nsUtc(2022, 3, 1, 0, 0, 0) / kSecond);
    int error = 0;
    {
        UndeletableFolder locked(folder);
        if (!locked.active())
            GTEST_SKIP() << "cannot make a folder undeletable here";
        error = ::unlink((folder + "/quillmux_old.log").c_str()) == 0 ? 0 : errno;
        ASSERT_NE(error, 0);
        clock.set(unix100nsUtc(2022, 3, 4, 3, 0, 1));
        write(sink, "lost\n");
    }
    EXPECT_TRUE(exists(folder + "/quillmux_old.log"));
    EXPECT_EQ(TempDir::read(first),
              std::string("a\nERROR: Failed to remove old log file: ") + std::strerror(error) + "Rotating log...\n");
}

// A flood of lines within one day: the file is replaced whenever it holds a
// quarter of the limit, so the folder never grows much beyond the limit
// while the newest lines are kept.
TEST_F(FileSinkFixture, AFloodWithinOneDayStaysWithinTheFolderLimit)
{
    constexpr int64_t kMiB = 1'048'576;
    int64_t second = platform::wallNowUnix100ns() / kSecond;
    clock.set(second * kSecond);
    FileLogSink sink(folder, "quillmux", 1, &clock, errors);
    const std::string line(1023, 'f');
    std::string last;
    for (int s = 0; s < 40; ++s) {
        for (int i = 0; i < 64; ++i) {
            last = fmt::format("{:06d} ", s * 64 + i) + line.substr(7) + "\n";
            write(sink, last);
        }
        sink.flush();
        // The file's time is the time of its last line, as on a real disk.
        const timespec times[2] = {{second, 0}, {second, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, sink.currentPath().c_str(), times, 0), 0);
        clock.set(++second * kSecond);
    }
    int64_t total = 0;
    int files = 0;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        total += static_cast<int64_t>(item.file_size());
        ++files;
    }
    EXPECT_LE(total, kMiB + kMiB / 4);
    EXPECT_GE(files, 3);
    const std::string newest = TempDir::read(sink.currentPath());
    ASSERT_GE(newest.size(), last.size());
    EXPECT_EQ(newest.substr(newest.size() - last.size()), last);
}
