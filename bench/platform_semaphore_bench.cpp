// The counting semaphore that hands datagrams, blocks and wake-ups between
// threads. PostThenWait: a post to a consumer that is busy and its later
// take (the common case under load: no thread sleeps). HandOff: one item
// handed to a sleeping thread and back (a datagram to the process thread
// and its slot back), both threads sleeping between items, per round trip.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "platform/semaphore.h"

namespace {

void BM_SemaphorePostThenWait(benchmark::State& state)
{
    platform::Semaphore semaphore;
    for (auto _ : state) {
        semaphore.post();
        benchmark::DoNotOptimize(semaphore.wait());
    }
}
BENCHMARK(BM_SemaphorePostThenWait);

void BM_SemaphoreHandOff(benchmark::State& state)
{
    platform::Semaphore filled;
    platform::Semaphore free;
    std::thread consumer([&] {
        while (filled.wait())
            free.post();
    });
    for (auto _ : state) {
        filled.post();
        free.wait();
    }
    filled.cancel();
    consumer.join();
}
BENCHMARK(BM_SemaphoreHandOff)->UseRealTime();

} // namespace
