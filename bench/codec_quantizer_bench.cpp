// Cost of building the level tables. A decoder builds three quantizers on the
// packet thread when a stream changes format family, and a version-0 reset
// rebuilds three legacy tables: both must stay far below a millisecond.
#include "codec/legacy_levels.h"
#include "codec/quantizer.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <new>

namespace {

// Reuses one aligned block so that the benchmark measures the table build,
// not the allocator.
template <class Q>
void BM_ConstructQuantizer(benchmark::State& state)
{
    struct AlignedDelete {
        void operator()(void* p) const { ::operator delete(p, std::align_val_t{alignof(Q)}); }
    };
    std::unique_ptr<void, AlignedDelete> storage(::operator new(sizeof(Q), std::align_val_t{alignof(Q)}));
    for (auto _ : state) {
        Q* q = ::new (storage.get()) Q(nullptr);
        benchmark::DoNotOptimize(q->tables[7].levels[4095]);
        benchmark::ClobberMemory();
        q->~Q();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(sizeof(Q)));
}
BENCHMARK(BM_ConstructQuantizer<codec::FloatQuantizer>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConstructQuantizer<codec::DoubleQuantizer>)->Unit(benchmark::kMicrosecond);

// All sixteen tables: eight per precision.
void BM_BuildAllSixteenTables(benchmark::State& state)
{
    auto floats = std::make_unique<std::array<codec::LevelTable<float>, codec::kLevelTableCount>>();
    auto doubles = std::make_unique<std::array<codec::LevelTable<double>, codec::kLevelTableCount>>();
    for (auto _ : state) {
        for (std::size_t k = 0; k < codec::kLevelTableCount; ++k) {
            codec::buildLevelTable(k, (*floats)[k]);
            codec::buildLevelTable(k, (*doubles)[k]);
        }
        benchmark::DoNotOptimize((*floats)[7].levels[4095]);
        benchmark::DoNotOptimize((*doubles)[7].levels[4095]);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BuildAllSixteenTables)->Unit(benchmark::kMicrosecond);

// One version-0 reset: three channel tables for the bitrate, the largest at 576 kbit/s.
void BM_RebuildLegacyTables(benchmark::State& state)
{
    const auto bitrate = static_cast<std::uint32_t>(state.range(0));
    auto a = std::make_unique<codec::LegacyLevelTable>();
    auto b = std::make_unique<codec::LegacyLevelTable>();
    auto c = std::make_unique<codec::LegacyLevelTable>();
    const std::array<codec::LegacyLevelTable*, 3> tables{a.get(), b.get(), c.get()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(codec::rebuildLegacyLevelTables(bitrate, tables));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RebuildLegacyTables)->Arg(64)->Arg(320)->Arg(576)->Unit(benchmark::kMicrosecond);

}  // namespace
