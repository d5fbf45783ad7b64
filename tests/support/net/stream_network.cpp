/*
 * Turns a case's stream into datagrams with arrival times. deliver drops, delays, copies and sorts
 * the stream's own packets, mixes in forged recovery rows, and marks in `lost` the normal packets
 * it withheld. forge makes the datagrams of the case's forger and reads or corrects those same
 * marks, so it has to run after deliver, on the same vector. Randomness comes from engines seeded
 * by the case, so a case gives the same datagrams each time, but adding or reordering a draw
 * changes what follows it.
 */
#include "support/net/stream_network.h"

#include <algorithm>
#include <array>
#include <random>
#include <set>

namespace nettest {

namespace {

// Whether the encoder of `c` starts block `b` with a reset packet.
bool startsWithReset(const Case& c, int b)
{
    // Counted from the run's own first block, so an encoder restarted at block 25 sends reset
    // packets at 25, 31, 37 and so on.
    return (b - runAt(c, runOfBlock(c, b)).firstBlock) % kResetEveryBlocks == 0;
}

// Whether block `b` is the first of a run whose first datagram never comes.
bool startsRunWithLostReset(const Case& c, int b)
{
    return std::any_of(c.restarts.begin(), c.restarts.end(),
                       [b](const EncoderRun& run) { return run.firstResetLost && run.firstBlock == b; });
}

// Whether block `b` loses datagrams under Loss::Blocks: every lossEvery-th
// from the second on; of a restarted encoder's first three blocks, only the
// one the seed picks, where asked.
bool losesInBlocks(const Case& c, int b)
{
    if (c.loss == Loss::ResetBlocks)
        return startsWithReset(c, b);
    const int run = runOfBlock(c, b);
    // Blocks 24 to 26 after a restart at 24: with lossAfterRestart and seed 7, only block 25
    // loses, as 7 % 3 is 1.
    if (run > 0 && b < runAt(c, run).firstBlock + 3)
        return c.lossAfterRestart && b == runAt(c, run).firstBlock + static_cast<int>(c.seed % 3);
    // The 1 % lossEvery on the right makes lossEvery 1 work: it gives 0, which each block matches.
    // With 3, blocks 1, 4, 7 and so on lose.
    return b > 0 && b % c.lossEvery == 1 % c.lossEvery;
}

bool scattersLosses(Loss loss)
{
    return loss == Loss::Random5Percent || loss == Loss::Random2Percent || loss == Loss::Random || loss == Loss::Bursts;
}

// Under the random losses and Loss::Bursts: the rows (0-7 normal, 8-10
// recovery) each block loses, in the order the encoder sends them, never
// more than its recovery rows repair, and none in the last block (nothing
// after it shows the packets that did not come were sent). An engine of its
// own.
std::vector<std::set<int>> scatteredLosses(const Case& c)
{
    std::vector<std::set<int>> lost(static_cast<size_t>(c.blocks));
    if (!scattersLosses(c.loss))
        return lost;
    // Entered before any draw so that a lost reset packet counts towards its block's limit: with 3
    // recovery rows sent, at most 2 more can go.
    for (int b = 0; b < c.blocks; ++b)
        if (startsRunWithLostReset(c, b))
            lost[static_cast<size_t>(b)].insert(0);
    std::mt19937 random(c.seed * 104'729u + 17u);
    int burst = 0;
    for (int b = 0; b < c.blocks; ++b) {
        for (int r = 0; r < kK + c.recoveryRowsSent; ++r) {
            bool loses = false;
            if (c.loss == Loss::Random5Percent || c.loss == Loss::Random2Percent) {
                loses = random() % 100 < (c.loss == Loss::Random5Percent ? 5u : 2u);
            } else if (c.loss == Loss::Random) {
                loses = random() % 1000 < static_cast<uint32_t>(c.lossPerMille);
            } else {
                // A burst of 2 to 4 starts with the current datagram. The counter lives outside
                // the block loop, so a burst can run on into the next block, and it counts down
                // even where the limit below spares a datagram.
                if (burst == 0 && random() % 40 == 0)
                    burst = 2 + static_cast<int>(random() % 3);
                loses = burst > 0;
                burst = std::max(burst - 1, 0);
            }
            // Rows from 8 on stand for the order in which recovery packets are sent, not for their
            // row numbers; deliver maps them the same way.
            if (loses && b < c.blocks - 1
                && lost[static_cast<size_t>(b)].size() < static_cast<size_t>(c.recoveryRowsSent))
                lost[static_cast<size_t>(b)].insert(r);
        }
    }
    return lost;
}

Bytes forgedRow(const ProtectedBlock& block, const ProtectedBlock& other, int row, ForgedRowBytes kind,
                std::mt19937& random)
{
    // `row` has to be below kM, as it also picks a recovery packet of `other`.
    Bytes bytes = buildRecoveryHeader(3, block.start, kD, static_cast<uint8_t>(row), kK, kM);
    if (kind == ForgedRowBytes::Random) {
        for (uint32_t i = 0; i < block.rowBytes; ++i)
            bytes.push_back(static_cast<uint8_t>(random()));
        return bytes;
    }
    const Bytes& source = other.recovery[static_cast<size_t>(row)];
    // Only the bytes after the other block's header are taken; the forged header names `block`.
    // The resize then cuts or zero-fills them to this block's row size, so the length gives
    // nothing away.
    bytes.insert(bytes.end(), source.begin() + kRecoveryHeaderBytes, source.end());
    bytes.resize(kRecoveryHeaderBytes + block.rowBytes, 0);
    return bytes;
}

// Rounds up for either sign, with step positive: 25 by 10 gives 3, and -25 by 10 gives -2, since
// integer division already drops the fraction towards zero.
int64_t ceilDiv(int64_t value, int64_t step) { return value >= 0 ? (value + step - 1) / step : -(-value / step); }

// The datagrams of Forger::GarbageOnGrid, at their times.
std::vector<Datagram> gridForgery(const Case& c)
{
    const std::vector<ProtectedBlock>& stream = streamOf(c);
    std::mt19937 random(c.seed * 7919u + 1u);
    auto randomBytes = [&random](Bytes bytes, size_t count) {
        for (size_t i = 0; i < count; ++i)
            bytes.push_back(static_cast<uint8_t>(random()));
        return bytes;
    };
    const int64_t periodNs = kSecond / c.forgedPerSecond;
    const int64_t endNs = sentNs(c.blocks - 1, kK - 1);
    const int packets = packetsOf(c);
    std::vector<Datagram> forged;
    int64_t resetPlace = 0;
    int n = 0;
    for (int64_t at = kClockStart + c.forgedFromMs * kMs; at < endNs; at += periodNs, ++n) {
        // The stream's own packet of this place is sent at or just after
        // the offset.
        const int64_t place = ceilDiv(at + c.forgedOffsetMs * kMs - kClockStart, kPacketNs);
        // Places never fall as `at` grows, so the first one past the end finishes the forgery.
        if (place >= packets)
            break;
        if (n == 0)
            resetPlace = place;
        HeaderFields fields;
        fields.version = 2;
        fields.timestamp = static_cast<uint32_t>(int64_t{kStart} + place * kD);
        fields.duration = kD;
        fields.reset = n == 0;
        const auto payloadBytes = static_cast<size_t>(std::uniform_int_distribution<int>(300, 599)(random));
        const int block = static_cast<int>(std::clamp<int64_t>(place / kK, 0, c.blocks - 1));
        // Drawn even when the real payload replaces it below, so that forgedResetDecodes leaves
        // the later random bytes unchanged.
        Bytes payload = randomBytes({}, payloadBytes);
        if (fields.reset && c.forgedResetDecodes) {
            const Bytes& own = stream.front().normal.front();
            payload.assign(own.end() - static_cast<std::ptrdiff_t>(stream.front().payloadBytes.front()), own.end());
        }
        forged.push_back({buildPacket(fields, payload), at, block, -1});
        if (c.forgedRecoveryRows) {
            // The forger's own grid counts from its reset packet: with that at place 95, place 106
            // is 11 further on, so its block starts at place 103.
            const auto blockStart =
                static_cast<uint32_t>(int64_t{kStart} + (resetPlace + (place - resetPlace) / kK * kK) * kD);
            const Bytes header = buildRecoveryHeader(3, blockStart, kD, static_cast<uint8_t>(n % kM), kK, kM);
            forged.push_back({randomBytes(header, stream[static_cast<size_t>(block)].rowBytes), at + 100'000, block,
                              -1});
        }
    }
    return forged;
}

} // namespace

// `lost` needs an entry for each normal packet, all false at first: it is only ever set here,
// never cleared.
std::vector<Datagram> deliver(const Case& c, std::vector<bool>& lost)
{
    const std::vector<ProtectedBlock>& stream = streamOf(c);
    std::mt19937 random(c.seed);
    const std::vector<std::set<int>> scattered = scatteredLosses(c);
    // Which datagrams are copied is drawn apart from `random`, but a copy's jitter is not: under
    // Delivery::Jitter, copies that take the ordinary path shift the draws after them.
    std::mt19937 copying(c.seed * 15'485'863u + 3u);
    std::vector<Datagram> order;
    for (int b = 0; b < c.blocks; ++b) {
        const ProtectedBlock& block = stream[static_cast<size_t>(b)];
        std::vector<int> rows(kK + kM); // 0-7 normal, 8-10 recovery
        for (int r = 0; r < kK + kM; ++r)
            rows[static_cast<size_t>(r)] = r;
        std::set<int> lostRows;
        if ((c.loss == Loss::Blocks || c.loss == Loss::ResetBlocks) && losesInBlocks(c, b)
            && (b < c.blocks - 1 || c.forgedRows == 0)) {
            // A block's reset packet is never among its losses here.
            const int firstLost = c.loss == Loss::ResetBlocks ? 1 : 0;
            // Shuffling and taking the front gives distinct rows. lostNormal may be at most kK -
            // firstLost, and lostRecovery at most recoveryRowsSent, since recovery losses are
            // picked only among the packets really sent.
            std::shuffle(rows.begin() + firstLost, rows.begin() + kK, random);
            std::shuffle(rows.begin() + kK, rows.begin() + kK + c.recoveryRowsSent, random);
            lostRows.insert(rows.begin() + firstLost, rows.begin() + firstLost + c.lostNormal);
            lostRows.insert(rows.begin() + kK, rows.begin() + kK + c.lostRecovery);
        } else if (scattersLosses(c.loss)) {
            lostRows = scattered[static_cast<size_t>(b)];
        }
        // Loss::Blocks knows nothing of the lost first reset, so it is added here; for the
        // scattered losses it is in the set already.
        if (startsRunWithLostReset(c, b))
            lostRows.insert(0);
        // normalRow is -1 for recovery and forged packets, so the tests on reset packets and on
        // rows 3 to 7 pass them by. A late reset packet returns before any jitter is drawn.
        auto pathArrival = [&](int64_t sent, int normalRow) {
            if (normalRow == 0 && c.resetLateMs > 0 && startsWithReset(c, b))
                return sent + c.resetLateMs * kMs;
            switch (c.delivery) {
            case Delivery::InOrder:
                return sent;
            case Delivery::LastFive60msLate:
                return normalRow >= 3 ? sent + 60 * kMs : sent;
            case Delivery::Jitter: {
                // The + 1 makes the full jitterMs possible. The value has to fit 32 bits, which
                // limits jitterMs to 4294.
                const auto jitterNs = static_cast<uint32_t>(c.jitterMs * kMs + 1);
                const int64_t at = sent + static_cast<int64_t>(random() % jitterNs);
                const int64_t holdFromNs = kClockStart + c.holdFromMs * kMs;
                // The hold goes by arrival, not by sending: with a hold of 200 ms from 1000 ms on,
                // a datagram due at 1050 ms comes at 1200 ms plus a new jitter.
                if (c.holdMs > 0 && at >= holdFromNs && at < holdFromNs + c.holdMs * kMs)
                    return holdFromNs + c.holdMs * kMs + static_cast<int64_t>(random() % jitterNs);
                return at;
            }
            case Delivery::FasterThanRealTime:
                // The slot is the number of datagrams queued so far, copies and forged rows
                // included, so this has to be called before the datagram is pushed.
                return kClockStart + static_cast<int64_t>(order.size()) * 10'000;
            case Delivery::HeldAndDrained: {
                constexpr int64_t kHold = 300 * kMs;
                // Released at the next multiple of 300 ms strictly after sending: one sent at 310
                // ms comes at 600 ms, and so does one sent at exactly 300 ms.
                return kClockStart + ((sent - kClockStart) / kHold + 1) * kHold;
            }
            }
            return sent;
        };
        // The path's length depends on when a datagram was sent, so packets either side of a step
        // can overtake each other.
        auto arrival = [&](int64_t sent, int normalRow) { return pathArrival(sent, normalRow) + routeExtraNs(c, sent); };
        // A datagram the network delivers, and once more (with its own
        // jitter) for copiesPercent of them.
        auto send = [&](const Bytes& bytes, int64_t sent, int normalRow) {
            const int64_t own = arrival(sent, normalRow);
            order.push_back({bytes, own, b, normalRow});
            if (c.copiesPercent > 0 && static_cast<int>(copying() % 100) < c.copiesPercent) {
                const int64_t ahead = c.routeStepMs * kMs;
                order.push_back({bytes,
                                 c.copiesByFasterPath
                                     ? own - static_cast<int64_t>(copying() % static_cast<uint32_t>(ahead + 1))
                                     : arrival(sent, normalRow),
                                 b, normalRow});
            }
        };
        const int64_t ownRowsNs = sentNs(c, b, kK - 1) + 100'000;
        for (int row = 0; row < kK; ++row) {
            if (lostRows.count(row) != 0) {
                // Only normal packets are recorded; a lost recovery packet is simply not sent.
                lost[static_cast<size_t>(b * kK + row)] = true;
            } else {
                send(block.normal[static_cast<size_t>(row)], sentNs(c, b, row), row);
            }
            // Happens even if the fifth packet itself was lost. Block 0 is left out because the
            // forgery takes the block before as its other source.
            if (row == 4 && b > 0 && !c.forgedRowsAnyTime) {
                for (int n = 0; n < c.forgedRows; ++n) {
                    const int64_t at = c.forgedRowsMsBeforeOwn == 0
                        ? sentNs(c, b, row) + (n + 1) * kMs
                        : ownRowsNs - c.forgedRowsMsBeforeOwn * kMs + n * 10'000;
                    // Braces evaluate left to right, so the row's bytes are drawn before its
                    // jitter.
                    order.push_back({forgedRow(block, stream[static_cast<size_t>(b - 1)], n, c.forgedBytes, random),
                                     arrival(at, -1), b, -1});
                }
            }
        }
        if (c.forgedRowsAnyTime && b > 0) {
            std::array<int, kM> forgedRows{};
            for (int j = 0; j < kM; ++j)
                forgedRows[static_cast<size_t>(j)] = j;
            std::shuffle(forgedRows.begin(), forgedRows.end(), random);
            const int64_t first = sentNs(b, 0);
            // 7 packets of 10.625 ms plus 30 ms: forged rows fall within 104.375 ms of the block's
            // first packet.
            const auto span = static_cast<uint32_t>(sentNs(b, kK - 1) + 30 * kMs - first);
            // forgedRows has to be 1 to kM here: it divides, and it bounds the index into the
            // shuffled rows.
            const int count = 1 + static_cast<int>(random() % static_cast<uint32_t>(c.forgedRows));
            for (int n = 0; n < count; ++n)
                order.push_back({forgedRow(block, stream[static_cast<size_t>(b - 1)],
                                           forgedRows[static_cast<size_t>(n)], c.forgedBytes, random),
                                 arrival(first + static_cast<int64_t>(random() % (span + 1)), -1), b, -1});
        }
        for (int j = 0; j < c.recoveryRowsSent; ++j)
            if (lostRows.count(kK + j) == 0)
                send(block.recovery[static_cast<size_t>((b + j) % kM)], ownRowsNs + j * 100'000, -1);
    }
    // Stable, so datagrams with equal arrival times keep the order they were queued in, as when a
    // hold releases many at once.
    std::stable_sort(order.begin(), order.end(),
                     [](const Datagram& a, const Datagram& b) { return a.arrivalNs < b.arrivalNs; });
    return order;
}

Forgery forge(const Case& c, std::vector<bool>& lost)
{
    // Also keeps the division by forgedPerSecond below from meeting zero. Forged datagrams get
    // their sending time as arrival: neither delivery nor route delays them.
    if (c.forger == Forger::None || c.forgedPerSecond <= 0)
        return {};
    if (c.forger == Forger::GarbageOnGrid)
        return {gridForgery(c), 0};
    const std::vector<ProtectedBlock>& stream = streamOf(c);
    const int blocks = c.blocks;
    const int packets = packetsOf(c);
    std::mt19937 random(c.seed * 7919u + 1u);
    auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    auto randomRow = [&random](Bytes bytes, uint32_t rowBytes) {
        for (uint32_t i = 0; i < rowBytes; ++i)
            bytes.push_back(static_cast<uint8_t>(random()));
        return bytes;
    };
    const int64_t periodNs = kSecond / c.forgedPerSecond;
    const int64_t endNs = sentNs(blocks - 1, kK - 1);
    std::set<std::pair<uint32_t, uint32_t>> shapes; // start, row size
    std::set<int> blocksWithPacketsAhead;
    size_t offGridBlocks = 0;
    std::vector<Datagram> forged;
    uint32_t forgedStart = 0, forgedRowBytes = 0; // of the forged block being sent
    // Normal packets forged beside a stream that plays already (its
    // start is no forger's to take).
    const bool besidePlaying = c.forger == Forger::EarlyPacketCopies || c.forger == Forger::PacketsAhead
        || c.forger == Forger::PacketsAheadAtLosses;
    // At 50 a second the first goes out 10 ms in, or 1010 ms in beside a playing stream.
    int64_t at = kClockStart + periodNs / 2 + (besidePlaying ? kSecond : 0);
    for (int i = 0; at < endNs; ++i) {
        const int packet = static_cast<int>((at - kClockStart) / kPacketNs) + 1; // the next one sent
        const int block = std::min(packet / kK, blocks - 1);
        // A break here leaves only the switch, so a turn that forges nothing still uses up its
        // period.
        switch (c.forger) {
        case Forger::None:
        case Forger::GarbageOnGrid:
            break;
        case Forger::EarlyResetCopies: {
            constexpr int kEvery = kResetEveryBlocks * kK;
            // Rounds up to a multiple of 48 packets: 50 gives 96, and 48 stays 48. This finds
            // reset packets as long as runs begin at multiples of 6 blocks.
            const int reset = (packet + kEvery - 1) / kEvery * kEvery;
            const int64_t aheadNs = sentNs(reset / kK, 0) - at;
            if (reset < packets && aheadNs >= kPacketNs && aheadNs <= 40 * kPacketNs)
                forged.push_back({stream[static_cast<size_t>(reset / kK)].normal[0], at, block, -1});
            break;
        }
        case Forger::OffGridBlocks: {
            // Three rows a forged block, each forged block somewhere else.
            if (i % kM == 0) {
                const int ahead = block + pick(1, 20);
                if (ahead >= blocks) {
                    // With the loop's own ++i this lands on the next multiple of 3, so the next
                    // turn picks a new block instead of sending a row of the old one: 6 becomes 8,
                    // then 9.
                    i += kM - 1;
                    break;
                }
                const ProtectedBlock& target = stream[static_cast<size_t>(ahead)];
                // At least one packet in and at most 7, so the start never falls on the target
                // block's own.
                forgedStart = target.start + static_cast<uint32_t>(pick(1, kK - 1)) * kD;
                forgedRowBytes = target.rowBytes;
                ++offGridBlocks;
            }
            forged.push_back(
                {randomRow(buildRecoveryHeader(3, forgedStart, kD, static_cast<uint8_t>(i % kM), kK, kM),
                           forgedRowBytes),
                 at, block, -1});
            break;
        }
        case Forger::EarlyPacketCopies: {
            const int copied = packet + pick(0, 39);
            if (copied >= packets)
                break;
            blocksWithPacketsAhead.insert(copied / kK);
            // The copy arrives even if the original was dropped, so the packet no longer counts as
            // lost.
            lost[static_cast<size_t>(copied)] = false;
            forged.push_back(
                {stream[static_cast<size_t>(copied / kK)].normal[static_cast<size_t>(copied % kK)], at, block, -1});
            break;
        }
        case Forger::PacketsAhead:
        case Forger::PacketsAheadAtLosses: {
            const int64_t aheadNs = pick(c.aheadMinMs, c.aheadMaxMs) * kMs;
            const int64_t placeNs = at + aheadNs - kClockStart;
            // Rounded up to the first packet at or after that time: 50 ms ahead of 1010 ms is
            // 99.76 packets, so place 100.
            int place = static_cast<int>((placeNs + kPacketNs - 1) / kPacketNs);
            if (c.forger == Forger::PacketsAheadAtLosses) {
                // Relies on the marks deliver left, and may go well past aheadMaxMs to reach the
                // next loss.
                while (place < packets && !lost[static_cast<size_t>(place)])
                    ++place;
                // (After the stream's end a forged reset packet is the
                // last resort of a place nothing else fills, and sets
                // the player up: judged nowhere.)
                if (c.forgedResets && place >= packets)
                    break;
            } else if (place % (kResetEveryBlocks * kK) == 0) {
                break;
            }
            // Places past the end are still forged, but there is no block to count them under.
            if (place < packets)
                blocksWithPacketsAhead.insert(place / kK);
            HeaderFields fields;
            fields.version = 2;
            fields.timestamp = kStart + static_cast<uint32_t>(place) * kD;
            fields.duration = kD;
            fields.reset = c.forgedResets;
            Bytes payload(static_cast<size_t>(pick(300, 599)));
            for (uint8_t& byte : payload)
                byte = static_cast<uint8_t>(random());
            forged.push_back({buildPacket(fields, payload), at, block, -1});
            break;
        }
        case Forger::OtherRowSizes: {
            // Sent before the block's own rows, which follow its last packet.
            constexpr int kSizeSteps[] = {-16, -8, 8, 16};
            // Without the + 1 used above: this is the block being sent now. Nothing is forged from
            // 100 us after its last packet until the next block begins.
            const int sending = static_cast<int>((at - kClockStart) / kPacketNs) / kK;
            if (sending >= blocks || at >= sentNs(sending, kK - 1) + 100'000)
                break;
            const ProtectedBlock& target = stream[static_cast<size_t>(sending)];
            // The size changes each turn and the row every 4 turns, so 12 turns go through each
            // pairing: turn 5 has 8 bytes less and row 1.
            const auto rowBytes = static_cast<uint32_t>(static_cast<int>(target.rowBytes) + kSizeSteps[i % 4]);
            shapes.insert({target.start, rowBytes});
            forged.push_back(
                {randomRow(buildRecoveryHeader(3, target.start, kD, static_cast<uint8_t>((i / 4) % kM), kK, kM),
                           rowBytes),
                 at, sending, -1});
            break;
        }
        }
        at += periodNs;
    }
    // Each forger feeds at most one of the three counts, so the sum is its own: off-grid blocks,
    // distinct pairs of start and row size, or blocks given packets early. Copies of reset packets
    // count as 0.
    return {forged, offGridBlocks + shapes.size() + blocksWithPacketsAhead.size()};
}

} // namespace nettest
