// The channel for repeating lines under several logging threads and a
// housekeeping thread that sums up: kinds come and go, more of them over the
// run than the table holds, so quiet kinds give their slots to new ones
// while the others are logged (this file also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "status/packet_error_channel.h"
#include "support/logging/capturing_sink.h"
#include "support/logging/letter_names.h"

namespace {

using testing_support::letterName;

// The lines a written line stands for: itself and the repeats its note
// counts, or the repeats of a summary.
long linesStoodFor(const std::string& line)
{
    if (const size_t note = line.find(" [and "); note != std::string::npos)
        return 1 + std::strtol(line.c_str() + note + 6, nullptr, 10);
    if (const size_t note = line.rfind(" ["); note != std::string::npos && line.find(" more like it", note) != std::string::npos)
        return std::strtol(line.c_str() + note + 2, nullptr, 10);
    return 1;
}

} // namespace

// Every line logged is written or counted exactly once, under its own kind:
// a slot given to a new kind never sums up the old kind's repeats or names
// its values.
TEST(PacketErrorChannelThreads, KindsThatComeAndGoKeepEveryCountWithTheirKind)
{
    constexpr int kWriters = 3;
    constexpr int kSteps = 30;
    constexpr int kWindow = 12; // kinds in use at once
    constexpr int kSlide = 3;   // new kinds each step
    constexpr int kKinds = kWindow + kSlide * kSteps;
    static_assert(kKinds > 3 * PacketErrorChannel::kTextKindCapacity);
    constexpr int64_t kStepNs = 4'000'000'000;

    QuillLogger::Logger logger;
    auto sink = std::make_shared<testing_support::CapturingSink>(false);
    logger.addSink(sink);
    logger.setEnabled(true);
    std::atomic<int64_t> nowNs{0};
    PacketErrorChannel channel(&logger, nullptr, [&] { return nowNs.load(); });

    std::atomic<int> step{0};
    std::atomic<bool> done{false};
    std::vector<std::atomic<long>> logged(kKinds);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            std::mt19937 random(static_cast<unsigned>(w) + 1u);
            for (int n = 0; !done.load(); ++n) {
                const int kind = kSlide * step.load() + static_cast<int>(random() % kWindow);
                channel.logText(QuillLogger::kWarning, "Web: " + letterName(kind) + " refused " + std::to_string(n));
                logged[static_cast<size_t>(kind)].fetch_add(1);
                if (n % 64 == 0)
                    std::this_thread::yield();
            }
        });
    // Each step the clock moves on and the repeats of ended periods are
    // summed up; the logger thread (which looks every 100 ms) writes a
    // step's few lines before the next, so its queue never drops one.
    for (int s = 1; s < kSteps; ++s) {
        std::this_thread::sleep_for(std::chrono::milliseconds(110));
        nowNs.fetch_add(kStepNs);
        step.store(s);
        channel.writeSummaries();
    }
    done.store(true);
    for (std::thread& writer : writers)
        writer.join();
    for (int i = 0; i < 2; ++i) {
        nowNs.fetch_add(PacketErrorChannel::kPeriodNs);
        channel.writeSummaries();
    }
    logger.stop();

    std::map<std::string, long> written;
    for (const std::string& line : sink->texts()) {
        const size_t end = line.find(" refused ");
        if (line.starts_with("Web: ") && end != std::string::npos)
            written[line.substr(5, end - 5)] += linesStoodFor(line);
        else
            ADD_FAILURE() << "a line of the overflow gate, or of no kind: " << line;
    }
    for (int kind = 0; kind < kKinds; ++kind)
        EXPECT_EQ(written[letterName(kind)], logged[static_cast<size_t>(kind)].load()) << letterName(kind);
}
