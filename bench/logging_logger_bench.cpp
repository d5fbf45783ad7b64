// What logging costs the calling thread (audio callbacks and packet threads
// log), and what the logger thread pays per line.
#include <benchmark/benchmark.h>

#include <memory>

#include "logging/log_queue.h"
#include "logging/log_sink.h"
#include "logging/log_tracer.h"
#include "logging/logger.h"

namespace {

// Stands in for a real output so that the figures leave out the cost of writing: it stores nothing
// and asks for formatted lines.
class NullSink final : public QuillLogger::LogSink {
public:
    // Reading the last character keeps the line in use for the optimizer; length must be at least
    // 1.
    void write(const char* line, int length) override { benchmark::DoNotOptimize(line[length - 1]); }
    void takeEntry(const QuillLogger::LogEntry&) override {}
    bool wantsFormatted() const override { return true; }
    void flush() override {}
};

void BM_LogCall(benchmark::State& state)
{
    QuillLogger::Logger logger;
    logger.addSink(std::make_shared<NullSink>());
    logger.setEnabled(true);
    int64_t i = 0;
    for (auto _ : state) {
        // The arguments change with each call: 0 and 2040 first, then 1 and 2041.
        logger.log(QuillLogger::kInfo, "Buffer empty: had to jump from {} to {}", i, i + 2040);
        ++i;
    }
    // Runs after the timed loop, so stopping is not part of the figure.
    logger.stop();
}
BENCHMARK(BM_LogCall);

void BM_LogCallWhileDisabled(benchmark::State& state)
{
    // Unlike BM_LogCall, adds no sink and never calls setEnabled.
    QuillLogger::Logger logger;
    for (auto _ : state)
        logger.log(QuillLogger::kDebug, "not formatted {}", 1.5);
    logger.stop();
}
BENCHMARK(BM_LogCallWhileDisabled);

void BM_QueuePushPop(benchmark::State& state)
{
    QuillLogger::LogQueue queue;
    const QuillLogger::LogEntry entry(QuillLogger::kInfo, "a typical log message of moderate length\n");
    QuillLogger::LogEntry out;
    // Each push is popped on the same thread before the next, so the benchmark measures an
    // uncontended queue that its own entries never fill.
    for (auto _ : state) {
        queue.push(entry);
        queue.pop(out);
    }
    benchmark::DoNotOptimize(out.text[0]);
}
BENCHMARK(BM_QueuePushPop);

void BM_FormatLine(benchmark::State& state)
{
    const QuillLogger::LogEntry entry(QuillLogger::kWarning, "Failed to open soundcard after 3 attempts\n");
    char line[QuillLogger::kLogTextCapacity];
    for (auto _ : state)
        benchmark::DoNotOptimize(QuillLogger::formatLine(entry, line));
}
BENCHMARK(BM_FormatLine);

void BM_TracerKeepsTraceEntry(benchmark::State& state)
{
    // One tracer serves the whole run, so its state carries over between iterations.
    QuillLogger::LogTracer tracer;
    const QuillLogger::LogEntry entry(QuillLogger::kTrace, "trace detail\n");
    for (auto _ : state)
        tracer.takeEntry(entry);
    benchmark::DoNotOptimize(tracer.keptCount());
}
BENCHMARK(BM_TracerKeepsTraceEntry);

} // namespace
