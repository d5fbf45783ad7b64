#include "recovery/cauchy_code.h"
#include "recovery/gf256.h"
#include "recovery/xor_kernels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace recovery {
namespace {

// Receivers may be built on different threads: the first use of the shared
// tables and of the XOR kernels from many threads at once must build them
// once and hand every thread the same, complete tables and the same kernels.
TEST(Gf256ThreadTest, FirstUseFromManyThreadsBuildsTheTablesOnce)
{
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::vector<const Gf256Tables*> field(kThreads, nullptr);
    std::vector<const CauchyConstants*> code(kThreads, nullptr);
    std::vector<const XorKernels*> kernels(kThreads, nullptr);
    std::vector<int> checks(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
                std::this_thread::yield();
            }
            field[static_cast<std::size_t>(t)] = &gf256Tables();
            code[static_cast<std::size_t>(t)] = &cauchyConstants();
            kernels[static_cast<std::size_t>(t)] = &xorKernels();
            checks[static_cast<std::size_t>(t)] = gf256Mul(2, 0x80) + code[static_cast<std::size_t>(t)]->columnList(254)[0];
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(activeXorKernelVariant(), bestXorKernelVariant());
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(field[static_cast<std::size_t>(t)], field[0]);
        EXPECT_EQ(code[static_cast<std::size_t>(t)], code[0]);
        EXPECT_EQ(kernels[static_cast<std::size_t>(t)], kernels[0]);
        EXPECT_EQ(checks[static_cast<std::size_t>(t)], 0x87 + 0x15);
    }
}

} // namespace
} // namespace recovery
