// Notification files: written by the notifier's own thread, at most 15
// pending, and a stop that is never missed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "status/file_event_notifier.h"
#include "support/logging/capturing_sink.h"
#include "support/platform/temp_dir.h"

using testing_support::CapturingSink;
using testing_support::TempDir;

namespace {

// Polls about once a millisecond and gives up after 10 seconds, so a failure ends the test instead
// of hanging it. The condition runs on the calling thread and must take any lock it needs itself.
bool waitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whole seconds, or -1 when the file cannot be read by stat, which is below any time the test
// compares with.
int64_t mtimeOf(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_mtime) : -1;
}

} // namespace

TEST(FileEventNotifier, WritesEmptyFilesAndRewritesThem)
{
    TempDir dir;
    QuillLogger::Logger logger;
    FileEventNotifier notifier(logger, dir.path());
    const std::string lost = dir.file("quillmux_receiving_no_stream.notify");
    const std::string back = dir.file("quillmux_receiving_stream_ok.notify");
    EXPECT_EQ(notifier.pathFor(FileEventNotifier::kStreamLost), lost);

    notifier.post(FileEventNotifier::kStreamLost);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(lost); }));
    EXPECT_EQ(std::filesystem::file_size(lost), 0u);
    EXPECT_FALSE(std::filesystem::exists(back));

    // Make the file old and non-empty; the next event cuts it and renews it.
    dir.write("quillmux_receiving_no_stream.notify", "stale");
    // Access and modification time are both set to second 1,000,000, far enough back that a
    // rewrite shows even at a resolution of whole seconds.
    const timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lost.c_str(), old, 0), 0);
    notifier.post(FileEventNotifier::kStreamLost);
    notifier.post(FileEventNotifier::kStreamBack);
    // Events are handled in the order posted, so once the second file exists the first has already
    // been rewritten and needs no wait of its own.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(back); }));
    EXPECT_EQ(std::filesystem::file_size(lost), 0u);
    EXPECT_GT(mtimeOf(lost), 1'000'000);
    notifier.stop();
}

TEST(FileEventNotifier, SixteenthPendingEventIsDroppedWithALogLine)
{
    auto sink = std::make_shared<CapturingSink>(false);
    QuillLogger::Logger logger;
    logger.addSink(sink);
    logger.setEnabled(true);

    // The writer below captures these locals by reference. They are declared before the notifier
    // so that they outlive it.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::vector<std::string> written;
    bool first = true;
    FileEventNotifier notifier(logger, "/folder", [&](const std::string& path) {
        bool hold = false;
        {
            std::lock_guard lock(mutex);
            written.push_back(path);
            // Only the first call sees true. Later calls must not hold, since setting the promise
            // a second time would throw.
            hold = std::exchange(first, false);
        }
        // The wait happens after the lock is released, so the mutex stays free while the writer is
        // held.
        if (hold) {
            entered.set_value();
            released.wait();
        }
        return true;
    });
    notifier.post(FileEventNotifier::kStreamLost);
    // Without this wait the first event might still be pending and take one of the 15 places.
    entered.get_future().wait(); // the thread is busy with the first file
    for (int i = 0; i < 16; ++i)
        notifier.post(i % 2); // 15 fit, the 16th does not
    release.set_value();
    // One held write plus the 15 pending events make 16.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return written.size() == 16;
    }));
    notifier.stop();
    logger.stop();
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(written.size(), 16u);
        // Entry 0 is the held event, so entry i belongs to post i - 1, and the events alternate in
        // the order they were posted.
        for (size_t i = 1; i < written.size(); ++i)
            EXPECT_EQ(written[i], notifier.pathFor(static_cast<int32_t>((i - 1) % 2))) << i;
    }
    const auto entries = sink->entries();
    // The log is read after the logger has stopped; one dropped event gives exactly one line.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, QuillLogger::kError);
    EXPECT_EQ(std::string(entries[0].text), "Notification execution skipped: too many notifications\n");
}

TEST(FileEventNotifier, StopIsNeverMissedAndWritesNothingPending)
{
    QuillLogger::Logger logger;
    // Shared by all 1000 rounds and raised on the notifier's thread, so it is atomic, and a stray
    // write in any round fails the final check.
    std::atomic<int> writes{0};
    // Stop right after start, many times: the thread may be anywhere between
    // its emptiness test and its wait.
    for (int i = 0; i < 1000; ++i) {
        FileEventNotifier notifier(logger, "/folder", [&](const std::string&) {
            ++writes;
            return true;
        });
        if (i % 2 == 0)
            notifier.post(99); // an unknown event writes nothing
        notifier.stop();
    }
    EXPECT_EQ(writes.load(), 0);
}
