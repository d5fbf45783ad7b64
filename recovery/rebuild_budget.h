#pragma once
// The work packet recovery may spend on rebuilds. Recovery packets are
// unauthenticated: a forger can open blocks of any shape that passes the
// header checks (k and m up to their limits, rows of up to 4 KiB) and have
// every packet of the stream that lands in them ask for another decode. So
// a block gets a fixed number of decodes over its whole life, and all
// blocks together a budget of work per second of arrivals (rows combined,
// in bytes), of which blocks of a shape the stream does not vouch for may
// take only the first half: the stream's own blocks are served first.
#include <algorithm>
#include <cstdint>

namespace recovery {

class RebuildBudget {
public:
    // A healthy block takes one decode, or two to check it; rival copies
    // of a few rows take a few more.
    static constexpr std::uint32_t kDecodesPerBlock = 48;
    // Of those, the ones a block keeps for the choices with no row to
    // spare (one decode each), tried once no row of its can come in time
    // any more: forged rows under its header, tried with its own as these
    // come, never spend them all.
    static constexpr std::uint32_t kDecodesForTheLastTry = 16;
    static constexpr bool keptForTheLastTry(std::uint32_t blockDecodes)
    {
        return blockDecodes + kDecodesForTheLastTry >= kDecodesPerBlock;
    }
    // Rows combined a second (k x rebuilt rows x row bytes per decode): a
    // few per cent of a core for the erasure decoder, and far more than a
    // healthy stream needs (the forged-blocks benchmark measures both).
    static constexpr std::int64_t kWorkPerSecond = 200'000'000;

    // Whether a decode of `cost` may run now for a block that has run
    // `blockDecodes` decodes; `vouched`: the stream vouches for its shape.
    // nowNs: arrival time of the packet being taken in (0: not known, and
    // only the block's own budget counts).
    bool allows(std::uint32_t blockDecodes, std::uint64_t cost, bool vouched, std::int64_t nowNs)
    {
        if (blockDecodes >= kDecodesPerBlock)
            return false;
        if (nowNs <= 0)
            return true;
        refill(nowNs);
        const std::int64_t floor = vouched ? 0 : kWorkPerSecond / 2;
        return available_ > floor && (vouched || static_cast<std::int64_t>(cost) <= available_ - floor);
    }
    // The stream's own blocks may go into debt by one decode: a block whose
    // decode costs more than the budget holds is still rebuilt.
    void spend(std::uint64_t cost, std::int64_t nowNs)
    {
        if (nowNs > 0)
            available_ -= static_cast<std::int64_t>(std::min<std::uint64_t>(cost, kWorkPerSecond));
    }
    void reset()
    {
        available_ = kWorkPerSecond;
        lastNs_ = 0;
    }

private:
    void refill(std::int64_t nowNs)
    {
        if (lastNs_ != 0 && nowNs > lastNs_) {
            const std::int64_t elapsed = std::min<std::int64_t>(nowNs - lastNs_, 1'000'000'000);
            available_ = std::min(kWorkPerSecond, available_ + kWorkPerSecond / 1000 * elapsed / 1'000'000);
        }
        if (nowNs > lastNs_)
            lastNs_ = nowNs;
    }

    std::int64_t available_ = kWorkPerSecond;
    std::int64_t lastNs_ = 0;
};

} // namespace recovery
