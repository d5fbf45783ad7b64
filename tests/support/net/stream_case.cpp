/*
 * Works out the shape of a test stream from its Case: which encoder run a block belongs to, which
 * timestamps that run covers, when a packet is sent and plays, and which packet a decoded one is.
 * streamOf builds the protected blocks run by run and keeps them in a static cache, which packetOf
 * and carriesPayloadOf read back. Timestamps wrap in 32 bits, while send and play times are 64-bit
 * nanoseconds counted from kClockStart.
 */
#include "support/net/stream_case.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace nettest {

uint32_t restartStart(Restart restart, int jumpMs, int offGrid)
{
    switch (restart) {
    case Restart::BackToZero:
        return 0u;
    case Restart::TenSecondsOn:
        return kStopped + 10 * kRate;
    case Restart::Jumped: {
        // Rounding to whole packets keeps the new run on the old grid: 1000 ms is 94.1 packets, so
        // 94, or 191,760 samples. A negative jump wraps in the cast, and the 32-bit sum then goes
        // back.
        const int packets = static_cast<int>(std::lround(jumpMs * 192.0 / kD));
        return kStopped + static_cast<uint32_t>(packets * kD + offGrid);
    }
    case Restart::Continuing:
        break;
    }
    return kStopped;
}

EncoderRun restartRun(Restart restart, int pauseMs, int jumpMs, int offGrid)
{
    return EncoderRun{.firstBlock = kRestartBlock, .start = restartStart(restart, jumpMs, offGrid), .pauseMs = pauseMs};
}

int packetsOf(const Case& c) { return c.blocks * kK; }

int runCount(const Case& c) { return 1 + static_cast<int>(c.restarts.size()); }

EncoderRun runAt(const Case& c, int run) { return run == 0 ? EncoderRun{} : c.restarts[static_cast<size_t>(run - 1)]; }

int runOfBlock(const Case& c, int block)
{
    int run = 0;
    // Needs the restarts in order of first block: counting those begun by this block then gives
    // the index of the latest.
    for (const EncoderRun& restart : c.restarts)
        run += block >= restart.firstBlock ? 1 : 0;
    return run;
}

int endBlockOf(const Case& c, int run) { return run + 1 < runCount(c) ? runAt(c, run + 1).firstBlock : c.blocks; }

uint32_t runEnd(const Case& c, int run)
{
    const EncoderRun r = runAt(c, run);
    return r.start + static_cast<uint32_t>((endBlockOf(c, run) - r.firstBlock) * kK) * kD;
}

double aheadOfPaceSeconds(const Case& c, int run)
{
    // Needs run >= 1. The signed 32-bit difference takes the shorter way round the circle: back to
    // 0 from 6,391,680 is -33.29 s, not a huge leap on.
    const auto jump = static_cast<int32_t>(runAt(c, run).start - runEnd(c, run - 1));
    return jump / static_cast<double>(kRate) - runAt(c, run).pauseMs / 1000.0;
}

const std::vector<ProtectedBlock>& streamOf(const Case& c)
{
    // (A sweep of restart shapes makes hundreds: only the last few are kept.)
    static std::map<std::vector<int64_t>, std::vector<ProtectedBlock>> streams;
    // Pauses and lost resets stay out of the key, since they change no packet's bytes.
    std::vector<int64_t> key{c.blocks};
    for (const EncoderRun& run : c.restarts) {
        key.push_back(run.firstBlock);
        key.push_back(run.start);
    }
    // Clearing ends the life of references handed out before, so a caller may hold one only until
    // a new shape is asked for.
    if (streams.count(key) == 0 && streams.size() >= 32)
        streams.clear();
    std::vector<ProtectedBlock>& made = streams[key];
    if (made.empty()) {
        for (int b = 0; b < c.blocks; ++b) {
            const EncoderRun run = runAt(c, runOfBlock(c, b));
            const int since = b - run.firstBlock;
            const uint32_t start = run.start + static_cast<uint32_t>(since * kK) * kD;
            made.push_back(recovery::test::makeProtectedBlock(start, kD, kK, kM, static_cast<uint32_t>(b + 1), 300,
                                                              since % kResetEveryBlocks == 0));
        }
    }
    return made;
}

int64_t sentNs(int block, int row) { return kClockStart + (block * kK + row) * kPacketNs; }

int64_t sentNs(const Case& c, int block, int row)
{
    int64_t paused = 0;
    for (const EncoderRun& run : c.restarts)
        paused += block >= run.firstBlock ? run.pauseMs * kMs : 0;
    return sentNs(block, row) + paused;
}

int64_t routeExtraNs(const Case& c, int64_t sentNs)
{
    const int64_t step = c.routeStepMs * kMs;
    const int64_t first = kClockStart + kFirstRouteStep * kPacketNs;
    const int64_t second = kClockStart + kSecondRouteStep * kPacketNs;
    // Both steps lie on the clock without pauses, 1731.875 ms and 3453.125 ms in.
    const bool between = sentNs >= first && sentNs < second;
    switch (c.route) {
    case Route::Steady:
        return 0;
    case Route::ShorterThenLonger:
        return between ? 0 : step;
    case Route::LongerThenShorter:
        return between ? step : 0;
    case Route::LongerThroughout:
        return step;
    }
    return 0;
}

int64_t playoutLagNs(const Case& c) { return routeExtraNs(c, kClockStart); }

int64_t placeNs(const Case& c, int packet)
{
    return sentNs(c, packet / kK, packet % kK) + playoutLagNs(c)
        + static_cast<int64_t>(static_cast<double>(c.delaySeconds) * 1e9);
}

bool carriesPayloadOf(const Case& c, const DecodedPacket& d, int packet)
{
    const ProtectedBlock& block = streamOf(c)[static_cast<size_t>(packet / kK)];
    const auto row = static_cast<size_t>(packet % kK);
    const recovery::test::Bytes& own = block.normal[row];
    // The size checks come first so that the step back from own.end() stays inside the packet.
    return d.payload.size() == block.payloadBytes[row] && d.payload.size() < own.size()
        && std::equal(d.payload.begin(), d.payload.end(), own.end() - static_cast<std::ptrdiff_t>(d.payload.size()));
}

int packetOf(const Case& c, const DecodedPacket& d)
{
    const std::vector<ProtectedBlock>& stream = streamOf(c);
    int found = -1;
    for (int b = 0; b < c.blocks; ++b) {
        // A timestamp before the block wraps to a huge offset and fails the range check, so one
        // test covers both sides.
        const uint32_t offset = static_cast<uint32_t>(d.timestamp) - stream[static_cast<size_t>(b)].start;
        if (offset % kD != 0 || offset / kD >= kK)
            continue;
        const int packet = b * kK + static_cast<int>(offset / kD);
        if (found < 0 || carriesPayloadOf(c, d, packet))
            found = packet;
    }
    return found;
}

} // namespace nettest
