#include "recovery/redundancy_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/clock.h"
#include "recovery/erasure_decoder.h"
#include "status/packet_reporter.h"
#include "recovery/row_padding.h"
#include "status/instance_config.h"
#include "stream/timestamp.h"

namespace recovery {

namespace {

using QuillLogger::kCritical;
using QuillLogger::kDebug;
using QuillLogger::kError;
using QuillLogger::kInfo;
using QuillLogger::kTrace;
using QuillLogger::kWarning;

constexpr std::int64_t kMaxBlockAgeNs = 3'000'000'000;
constexpr std::uint8_t kNewestPacketVersion = 3;
// A copy this far off the stream's pace (either way) is as doubtful as one
// that came well ahead of it: far more than a network's jitter, and far less
// than a copy sent beside the stream can promise to keep to.
constexpr double kFarOffPaceSeconds = 0.1;
// k + m never exceeds 256, so no block misses more than 128 normal rows.
constexpr std::uint32_t kMaxRebuiltPackets = RedundancyBlockDecoder::kRowCapacity / 2;

void freeSlot(PacketSlot& slot)
{
    slot.state = PacketSlot::Free;
    slot.size = 0;
    std::memset(slot.data, 0, sizeof slot.data);
    slot.timestamp = 0;
    slot.duration = 0;
    slot.port = 0;
    slot.owner = -1;
    slot.row = -1;
    slot.fingerprint = 0;
    slot.standing = 0;
    slot.arrival = 0;
}

// The decoder delay in samples, truncated; a setting outside the range of
// the result (or not a number) gives its nearest end instead of undefined
// behaviour.
std::uint32_t delayInSamples(float delaySeconds, float sampleRate)
{
    const float samples = delaySeconds * sampleRate;
    if (!(samples > 0.0f))
        return 0;
    if (samples >= 4294967295.0f)
        return UINT32_MAX;
    return static_cast<std::uint32_t>(samples);
}

// How a normal packet's copy stands as it is stored. Decoding judged it
// already when it decoded or was refused at once (the receiver offers a
// packet here only after decoding had it): a refused copy stored as
// unjudged would be its row's only copy, and the stream's lost packet of
// that row would never be rebuilt.
CopyStanding standingOnIntake(const NormalPacketHeader& header)
{
    if (header.decoding != CopyStanding::Unjudged)
        return header.decoding;
    return header.aheadOfStream ? CopyStanding::AheadOfStream : CopyStanding::Unjudged;
}

} // namespace

void RedundancyBlockDecoder::reset()
{
    isFree = true;
    awaitsRows = false;
    startTimestamp = 0;
    endTimestamp = 0;
    payloadBytes = 0;
    k = 0;
    m = 0;
    duration = 0;
    recoveryRowCount = 0;
    port = -1;
    recovered = false;
    mConfirmed = false;
    rebuildAgain = false;
    rebuiltFingerprint = 0;
    refused = false;
    ageReported = false;
    paced = false;
    rows.fill(BlockRow{});
}

// ---- slot stores ----

RedundancyDecoder::SlotStore::SlotStore(std::uint32_t capacity)
    : capacity_(capacity), slots_(std::make_unique<PacketSlot[]>(capacity))
{
    free_.reserve(capacity);
    used_.reserve(capacity);
    clear();
}

PacketSlot& RedundancyDecoder::SlotStore::take(std::uint64_t timestamp)
{
    const std::uint32_t index = free_.back();
    free_.pop_back();
    const auto after = std::upper_bound(used_.begin(), used_.end(), timestamp,
                                        [](std::uint64_t t, const Entry& e) { return t < e.timestamp; });
    used_.insert(after, Entry{timestamp, index});
    return slots_[index];
}

void RedundancyDecoder::SlotStore::release(std::size_t position)
{
    const std::uint32_t index = used_[position].slot;
    used_.erase(used_.begin() + position);
    freeSlot(slots_[index]);
    free_.push_back(index);
}

void RedundancyDecoder::SlotStore::clear()
{
    // Free slots are already in the free state; only the used ones change.
    for (const Entry& entry : used_)
        freeSlot(slots_[entry.slot]);
    used_.clear();
    free_.clear();
    for (std::uint32_t i = capacity_; i > 0; --i)
        free_.push_back(i - 1);
}

std::size_t RedundancyDecoder::SlotStore::lowerBound(std::uint64_t timestamp) const
{
    const auto at = std::lower_bound(used_.begin(), used_.end(), timestamp,
                                     [](const Entry& e, std::uint64_t t) { return e.timestamp < t; });
    return static_cast<std::size_t>(at - used_.begin());
}

// ---- construction, clearing ----

RedundancyDecoder::RedundancyDecoder(QuillmuxInstanceConfig& config, PacketReporter reporter,
                                     RebuiltPacketSink& sink, Capacity capacity)
    : config_(config),
      reporter_(reporter),
      sink_(sink),
      erasureBlocks_(std::make_unique<ErasureBlock[]>(RedundancyBlockDecoder::kRowCapacity)),
      work_(std::make_unique<ErasureWorkArea>()),
      staging_(std::make_unique<std::uint8_t[]>(std::size_t{kMaxRebuiltPackets} * kPacketSlotBytes)),
      blockCapacity_(capacity.blocks),
      blocks_(std::make_unique<RedundancyBlockDecoder[]>(capacity.blocks)),
      rows_(capacity.slotsPerStore),
      pending_(capacity.slotsPerStore)
{
    freeBlocks_.reserve(blockCapacity_);
    activeBlocks_.reserve(blockCapacity_);
    emptyStores();
}

RedundancyDecoder::~RedundancyDecoder() = default;

void RedundancyDecoder::clear()
{
    reporter_.log(kWarning, "Timestamp moved - clearing redundancy blocks");
    ++epoch_;
    refusedRowCount_ = 0;
    reachKnown_ = false;
    for (const ActiveEntry& entry : activeBlocks_)
        blocks_[entry.block].reset();
    emptyStores();
}

void RedundancyDecoder::emptyStores()
{
    activeBlocks_.clear();
    freeBlocks_.clear();
    for (std::uint32_t i = blockCapacity_; i > 0; --i)
        freeBlocks_.push_back(i - 1);
    rows_.clear();
    pending_.clear();
}

void RedundancyDecoder::reset()
{
    delayWarned_ = false;
    lastDelaySamples_ = 0;
    streamDurations_ = StreamDurations{};
    streamPort_ = -1;
    streamReach_ = 0;
    reachKnown_ = false;
    arrivals_ = 0;
    decodesRun_ = 0;
    epoch_ = 0;
    intakeArrivalNs_ = 0;
    refusedBlocks_.fill(RefusedBlock{});
    refusedNext_ = 0;
    recentBlocks_.fill(RecentBlock{});
    recentNext_ = 0;
    usualShape_ = UsualShape{};
    refusedRows_.fill(0);
    refusedRowCount_ = 0;
    if (workAreasUsed_) {
        std::fill_n(erasureBlocks_.get(), RedundancyBlockDecoder::kRowCapacity, ErasureBlock{});
        work_->matrixRows.fill(0);
        work_->bitMatrix.fill(0);
        work_->scratch.fill(0);
        std::memset(staging_.get(), 0, std::size_t{kMaxRebuiltPackets} * kPacketSlotBytes);
        unpaddedByte1_.fill(0);
        missing_.fill(0);
        doubtful_.fill(false);
        recoveryCopies_.fill(RecoveryCopies{});
        chosenRecovery_.fill(nullptr);
        recoveryAt_.fill(0);
        fallbackAt_.fill(0);
        workAreasUsed_ = false;
    }
    gathered_.fill(nullptr);
    // A released block keeps its opening time; a new decoder has none.
    for (std::uint32_t i = 0; i < blockCapacity_; ++i) {
        blocks_[i].reset();
        blocks_[i].createdAtNs = 0;
    }
    emptyStores();
}

// ---- observation ----

const RedundancyBlockDecoder* RedundancyDecoder::findBlock(std::uint64_t start, std::int32_t port) const
{
    const RedundancyBlockDecoder* found = nullptr;
    for (const ActiveEntry& entry : activeBlocks_) {
        const RedundancyBlockDecoder& block = blocks_[entry.block];
        if (block.startTimestamp != start || block.port != port)
            continue;
        if (block.recovered)
            return &block;
        if (found == nullptr || (found->refused && !block.refused))
            found = &block;
    }
    return found;
}

std::uint32_t RedundancyDecoder::blockIndex(const RedundancyBlockDecoder& block) const
{
    return static_cast<std::uint32_t>(&block - blocks_.get());
}

const RedundancyBlockDecoder& RedundancyDecoder::activeBlock(std::size_t position) const
{
    return blocks_[activeBlocks_[position].block];
}

// ---- active block list ----

RedundancyBlockDecoder* RedundancyDecoder::createBlock(std::uint64_t start, std::int32_t port)
{
    if (freeBlocks_.empty())
        return nullptr;
    const auto first = [&] {
        return static_cast<std::size_t>(
            std::lower_bound(activeBlocks_.begin(), activeBlocks_.end(), start,
                             [](const ActiveEntry& e, std::uint64_t s) { return e.start < s; })
            - activeBlocks_.begin());
    };
    // Blocks of one start belong to one port: another sender's go.
    for (std::size_t i = first(); i < activeBlocks_.size() && activeBlocks_[i].start == start;) {
        if (blocks_[activeBlocks_[i].block].port == port) {
            ++i;
            continue;
        }
        reporter_.log(kCritical, "Context with timestamp {} is already present but should not have been here", start);
        releaseBlock(i);
    }
    std::size_t at = first();
    while (at < activeBlocks_.size() && activeBlocks_[at].start == start)
        ++at;
    const std::uint32_t index = freeBlocks_.back();
    freeBlocks_.pop_back();
    activeBlocks_.insert(activeBlocks_.begin() + static_cast<std::ptrdiff_t>(at), ActiveEntry{start, index});
    return &blocks_[index];
}

void RedundancyDecoder::freeRecoveryRows(const RedundancyBlockDecoder& block)
{
    // A block's rows are all filed under its start; rows of other blocks of
    // that start (another shape) are passed over.
    const auto owner = static_cast<std::int32_t>(blockIndex(block));
    std::size_t i = rows_.lowerBound(block.startTimestamp);
    while (i < rows_.usedCount() && rows_.entry(i).timestamp == block.startTimestamp) {
        if (rows_.slotAt(i).owner == owner)
            rows_.release(i);
        else
            ++i;
    }
}

std::size_t RedundancyDecoder::releaseBlock(std::size_t position)
{
    const std::uint32_t index = activeBlocks_[position].block;
    RedundancyBlockDecoder& block = blocks_[index];
    if (!block.isFree)
        freeRecoveryRows(block);
    activeBlocks_.erase(activeBlocks_.begin() + static_cast<std::ptrdiff_t>(position));
    block.reset();
    freeBlocks_.push_back(index);
    return position;
}

void RedundancyDecoder::releaseObsoleteBlocks(std::uint64_t current)
{
    std::size_t i = 0;
    while (i < activeBlocks_.size()) {
        const RedundancyBlockDecoder& block = blocks_[activeBlocks_[i].block];
        // Its last timestamp, modulo 2^32, lies before the stream position:
        // every packet of the block is late.
        if (Timestamp::isBefore(Timestamp(block.endTimestamp), Timestamp(current))) {
            reporter_.log(kTrace, "Clearing recovery block {}-{} (moving to {})", block.startTimestamp,
                          block.endTimestamp, current);
            const std::uint64_t start = block.startTimestamp;
            const std::uint64_t end = block.endTimestamp;
            const std::int32_t port = block.port;
            i = releaseBlock(i);
            releaseNormalPackets(start, end, port);
        } else {
            ++i;
        }
    }
}

void RedundancyDecoder::releaseNormalPackets(std::uint64_t start, std::uint64_t end, std::int32_t port)
{
    // The packets of the range lie behind the stream position. An open block
    // of the port may still need those from its start on (a block of
    // another shape beside the one released, or overlapping it); the ones
    // before every open block's start are of no use any more.
    bool anyOpen = false;
    Timestamp earliest;
    for (const ActiveEntry& entry : activeBlocks_) {
        const RedundancyBlockDecoder& block = blocks_[entry.block];
        if (block.port != port)
            continue;
        const Timestamp blockStart(block.startTimestamp);
        if (!anyOpen || Timestamp::isBefore(blockStart, earliest))
            earliest = blockStart;
        anyOpen = true;
    }
    const auto releaseUpTo = [&](std::size_t from, std::uint64_t last) {
        std::size_t i = from;
        while (i < pending_.usedCount() && pending_.entry(i).timestamp <= last) {
            const PacketSlot& slot = pending_.slotAt(i);
            if (slot.port == port && (!anyOpen || Timestamp::isBefore(Timestamp(slot.timestamp), earliest)))
                pending_.release(i);
            else
                ++i;
        }
    };
    if (end >= kWireWrap) {
        releaseUpTo(pending_.lowerBound(start), UINT64_MAX);
        releaseUpTo(0, end - kWireWrap);
    } else {
        releaseUpTo(pending_.lowerBound(start), end);
    }
}

void RedundancyDecoder::releasePending(std::uint64_t timestamp)
{
    std::size_t i = pending_.lowerBound(timestamp);
    while (i < pending_.usedCount() && pending_.entry(i).timestamp == timestamp)
        pending_.release(i);
}

void RedundancyDecoder::judgeNormalPacket(std::uint64_t timestamp, std::uint64_t fingerprint, CopyStanding standing)
{
    bool others = false;
    bool judged = false;
    for (std::size_t i = pending_.lowerBound(timestamp);
         i < pending_.usedCount() && pending_.entry(i).timestamp == timestamp; ++i) {
        PacketSlot& slot = pending_.slotAt(i);
        if (slot.fingerprint != fingerprint) {
            others = others || slot.standing != static_cast<std::uint8_t>(CopyStanding::Refused);
            continue;
        }
        slot.standing = static_cast<std::uint8_t>(standing);
        judged = true;
    }
    // A refused copy that was all a block had for its row: the row is now
    // missing, and the block may rebuild it (but not from inside the
    // receiver's decoding, which this is called from).
    if (!judged || standing != CopyStanding::Refused || others || refusedRowCount_ == kRefusedRows)
        return;
    for (std::size_t r = 0; r < refusedRowCount_; ++r)
        if (refusedRows_[r] == timestamp)
            return;
    refusedRows_[refusedRowCount_++] = timestamp;
}

void RedundancyDecoder::rebuildRefusedRows()
{
    while (refusedRowCount_ > 0) {
        const std::uint64_t timestamp = refusedRows_[--refusedRowCount_];
        const std::uint64_t epoch = epoch_;
        // A row a block was rebuilt with may have been that copy: then every
        // row rebuilt with it was wrong too.
        for (const ActiveEntry& entry : activeBlocks_) {
            RedundancyBlockDecoder& block = blocks_[entry.block];
            if (block.recovered && block.lists(timestamp))
                block.rebuildAgain = true;
        }
        std::size_t i = 0;
        while (i < activeBlocks_.size()) {
            RedundancyBlockDecoder& block = blocks_[activeBlocks_[i].block];
            ++i;
            if (!block.lists(timestamp) || (block.recovered && !block.rebuildAgain) || !tryRecover(block))
                continue;
            if (epoch_ != epoch) {
                refusedRowCount_ = 0; // the stream position moved: those rows belong to no stream any more
                return;
            }
            i = 0; // the hand-over may have released blocks
        }
    }
}

bool RedundancyDecoder::makeRoomAt(std::uint64_t start, std::int32_t port, ShapeStanding newcomer)
{
    std::size_t weakest = activeBlocks_.size();
    ShapeStanding weakestStanding = ShapeStanding::Confirmed;
    for (std::size_t i = 0; i < activeBlocks_.size(); ++i) {
        const RedundancyBlockDecoder& block = blocks_[activeBlocks_[i].block];
        if (block.startTimestamp != start || block.port != port)
            continue;
        const ShapeStanding standing = standingOf(block);
        if (weakest == activeBlocks_.size() || standing < weakestStanding) {
            weakest = i;
            weakestStanding = standing;
        }
    }
    if (weakest == activeBlocks_.size() || !(weakestStanding < newcomer))
        return false;
    reporter_.log(kDebug, "Redundancy block {} of duration {} gives way to a better vouched one", start,
                  blocks_[activeBlocks_[weakest].block].duration);
    releaseBlock(weakest);
    return true;
}

void RedundancyDecoder::releaseOtherShapes(const RedundancyBlockDecoder& confirmed)
{
    std::size_t i = 0;
    while (i < activeBlocks_.size()) {
        const RedundancyBlockDecoder& block = blocks_[activeBlocks_[i].block];
        if (&block == &confirmed || block.startTimestamp != confirmed.startTimestamp
            || block.port != confirmed.port) {
            ++i;
            continue;
        }
        if (!block.refused) {
            RecoveryHeader header;
            header.timestamp = block.startTimestamp;
            header.duration = block.duration;
            header.k = block.k;
            header.m = block.m;
            reportShapeRefusal(confirmed, header, block.payloadBytes, block.port);
        }
        i = releaseBlock(i);
    }
}

// ---- the judgement of a block's shape ----

RedundancyDecoder::PendingWitness RedundancyDecoder::pendingWitness(std::uint64_t start, std::uint64_t duration,
                                                                     std::uint32_t k, std::int32_t port) const
{
    PendingWitness witness;
    if (duration == 0 || k == 0)
        return witness;
    const std::uint64_t end = blockEnd(start, duration, k);
    const auto scan = [&](std::size_t from, std::uint64_t last) {
        for (std::size_t i = from; i < pending_.usedCount() && pending_.entry(i).timestamp <= last; ++i) {
            const PacketSlot& slot = pending_.slotAt(i);
            if (slot.port != port)
                continue;
            const std::uint64_t offset = (slot.timestamp + kWireWrap - start) % kWireWrap;
            if (slot.duration == duration && offset % duration == 0) {
                witness.supports = true; // outweighs any contradiction
                return;
            }
            if (slot.duration != duration)
                witness.contradicts = true;
        }
    };
    if (end >= kWireWrap) {
        scan(pending_.lowerBound(start), UINT64_MAX);
        if (!witness.supports)
            scan(0, end - kWireWrap);
    } else {
        scan(pending_.lowerBound(start), end);
    }
    return witness;
}

ShapeStanding RedundancyDecoder::standing(std::uint64_t start, std::uint64_t duration, std::uint32_t k,
                                          std::uint32_t m, std::int32_t port) const
{
    // The block's own normal packets outrank the receiver's durations: an
    // encoder that changed its duration may still be decoded at the old one
    // while the reset packet of the new one is lost, and a copy at the old
    // duration has that too.
    const PendingWitness witness = pendingWitness(start, duration, k, port);
    ShapeStanding standing = ShapeStanding::Unknown;
    if (witness.supports)
        standing = ShapeStanding::Fed;
    else if (witness.contradicts)
        return ShapeStanding::Contradicted;
    else if (streamDurations_.known())
        standing = streamDurations_.contains(duration) ? ShapeStanding::Decoded : ShapeStanding::Contradicted;
    const UsualShape& usual = usualShape_;
    if (standing >= ShapeStanding::Decoded && usual.port == port && usual.duration == duration && usual.k == k
        && (!usual.mKnown || usual.m == m))
        return ShapeStanding::Usual;
    return standing;
}

ShapeStanding RedundancyDecoder::standingOf(const RedundancyBlockDecoder& block) const
{
    if (block.recovered)
        return ShapeStanding::Confirmed;
    if (block.refused)
        return ShapeStanding::Contradicted;
    return standing(block.startTimestamp, block.duration, block.k, block.m, block.port);
}

// ---- reports ----

bool RedundancyDecoder::firstRefusalOfBlock(std::uint64_t start, std::int32_t port)
{
    for (const RefusedBlock& refused : refusedBlocks_)
        if (refused.port == port && refused.start == start)
            return false;
    refusedBlocks_[refusedNext_] = RefusedBlock{start, port};
    refusedNext_ = (refusedNext_ + 1) % kRefusedBlocks;
    return true;
}

void RedundancyDecoder::reportRecoveryRefusal(RecoveryRefusal refusal, const RecoveryHeader& header,
                                              std::int32_t port)
{
    // Every recovery packet of a bad block carries the same header fields:
    // one report per block, not one per row.
    if (!firstRefusalOfBlock(header.timestamp, port))
        return;
    reporter_.packetStatus(kStatusError, kBitstreamErrorText);
    switch (refusal) {
    case RecoveryRefusal::KOrMZero:
        reporter_.log(kWarning, "Invalid redundancy packet received - k = {}, m = {}, both must be > 0", header.k,
                      header.m);
        break;
    case RecoveryRefusal::TooManyRows:
        reporter_.log(kWarning, "Invalid redundancy packet received - k = {}, m = {}, more than 256 rows in all",
                      header.k, header.m);
        break;
    case RecoveryRefusal::DurationZero:
        reporter_.log(kWarning, "Invalid redundancy packet received - duration 0");
        break;
    case RecoveryRefusal::RowIndex:
        reporter_.log(kWarning, "Invalid redundancy packet received - row index {} (m = {})", header.row,
                      header.m);
        break;
    case RecoveryRefusal::None:
        break;
    }
}

void RedundancyDecoder::reportDurationRefusal(const RecoveryHeader& header, std::int32_t port,
                                              std::uint64_t blockDuration)
{
    if (!firstRefusalOfBlock(header.timestamp, port))
        return;
    reporter_.packetStatus(kStatusError, kBitstreamErrorText);
    if (blockDuration != 0)
        reporter_.log(kWarning, "Invalid redundancy packet received - duration {} does not match earlier received {}",
                      header.duration, blockDuration);
    else if (streamDurations_.contains(header.duration) || !streamDurations_.known())
        reporter_.log(kWarning, "Invalid redundancy packet received - duration {} does not match the normal packets "
                                "of its block",
                      header.duration);
    else
        reporter_.log(kWarning, "Invalid redundancy packet received - duration {} does not match the stream's {}",
                      header.duration, streamDurations_.first());
}

void RedundancyDecoder::reportShapeRefusal(const RedundancyBlockDecoder& confirmed, const RecoveryHeader& header,
                                           std::uint32_t rowBytes, std::int32_t port)
{
    const bool otherDuration = header.duration != confirmed.duration;
    const bool otherCounts = header.k != confirmed.k || (header.m != confirmed.m && confirmed.mConfirmed);
    const bool otherRowBytes = rowBytes != confirmed.payloadBytes;
    // Another m alone says nothing against a block rebuilt from its plain
    // parity row, which every m shares: nothing to report.
    if (!otherDuration && !otherCounts && !otherRowBytes)
        return;
    if (!firstRefusalOfBlock(header.timestamp, port))
        return;
    reporter_.packetStatus(kStatusError, kBitstreamErrorText);
    if (otherDuration)
        reporter_.log(kWarning, "Invalid redundancy packet received - duration {} does not match earlier received {}",
                      header.duration, confirmed.duration);
    else if (otherCounts)
        reporter_.log(kWarning, "Invalid values for redundancy packets, had k,m {},{} but received k,m {},{}",
                      confirmed.k, confirmed.m, header.k, header.m);
    else
        reporter_.log(kWarning, "Invalid payload for redundancy packets - had {} bytes, got {} bytes",
                      confirmed.payloadBytes, rowBytes);
}

void RedundancyDecoder::reportTwoShapes(const RedundancyBlockDecoder& other, const RecoveryHeader& header,
                                        std::uint32_t rowBytes)
{
    if (!firstRefusalOfBlock(other.startTimestamp, other.port))
        return;
    reporter_.log(kWarning,
                  "Redundancy packets of two kinds for block {}: duration {}, k,m {},{}, {} bytes and duration {}, "
                  "k,m {},{}, {} bytes; the block's normal packets decide which one is used",
                  other.startTimestamp, other.duration, other.k, other.m, other.payloadBytes, header.duration,
                  header.k, header.m, rowBytes);
}

void RedundancyDecoder::reportNormalRefusal(const RedundancyBlockDecoder& block, const NormalPacketHeader& header)
{
    if (!firstRefusalOfBlock(block.startTimestamp, block.port))
        return;
    reporter_.packetStatus(kStatusError, kBitstreamErrorText);
    reporter_.log(kWarning, "Invalid data packet received - duration {} does not match earlier received {}",
                  header.duration, block.duration);
    reporter_.log(kTrace, "Rejected normal packet {} for {}-{}", header.timestamp, block.startTimestamp,
                  block.endTimestamp);
}

// ---- normal-packet intake ----

void RedundancyDecoder::addNormalPacket(const std::uint8_t* data, std::uint32_t size, std::int32_t port,
                                        const NormalPacketHeader& header, std::int64_t arrivalNs)
{
    intakeArrivalNs_ = arrivalNs;
    streamPort_ = port;
    if (!header.aheadOfStream
        && (!reachKnown_ || Timestamp::isBefore(Timestamp(streamReach_), Timestamp(header.timestamp)))) {
        streamReach_ = header.timestamp;
        reachKnown_ = true;
    }
    if (header.paddingSize != 0) {
        reporter_.log(kError, "Invalid packet - padding expected to be zero. Skipping packet...");
        return;
    }
    if (size < 2 || size > kPacketSlotBytes)
        return; // the receive path never hands on such a packet
    if (!pending_.hasFree()) {
        reporter_.log(kError, "Failed to store normal packet in redundancy decoder - no space left");
        return;
    }
    // Kept whatever block covers it: a block whose shape is a copy's (its
    // start, duration or k forged) never takes a packet from its own block.
    PacketSlot& slot = pending_.take(header.timestamp);
    slot.state = PacketSlot::Pending;
    slot.timestamp = header.timestamp;
    slot.duration = header.duration;
    slot.size = size;
    slot.port = port;
    slot.fingerprint = header.fingerprint;
    slot.arrival = ++arrivals_;
    slot.standing = static_cast<std::uint8_t>(standingOnIntake(header));
    slot.offPace = header.offPace;
    std::memcpy(slot.data, data, size);

    // It may be the row a block of its port lacked; with another duration
    // it contradicts a block whose duration the stream's normal packets give
    // (reported once per block; it stays for its own block all the same).
    const std::uint64_t epoch = epoch_;
    std::size_t i = 0;
    while (i < activeBlocks_.size()) {
        RedundancyBlockDecoder& block = blocks_[activeBlocks_[i].block];
        ++i;
        if (block.port != port)
            continue;
        if (block.covers(header.timestamp)) {
            if (block.duration != header.duration) {
                if (standingOf(block) >= ShapeStanding::Fed)
                    reportNormalRefusal(block, header);
                continue;
            }
            if (!block.lists(header.timestamp))
                continue;
        } else if (!block.awaitsRows || !streamPassed(block)) {
            continue;
        }
        if (!tryRecover(block))
            continue;
        if (epoch_ != epoch)
            return; // the stream position moved while rebuilt packets went on
        i = 0; // the hand-over may have released blocks
    }
}

// ---- recovery-packet intake ----

void RedundancyDecoder::addRecoveryPacket(const std::uint8_t* data, std::uint32_t size, const RecoveryHeader& header,
                                          std::int32_t port, std::int64_t arrivalNs)
{
    intakeArrivalNs_ = arrivalNs;
    if (!rows_.hasFree()) {
        reporter_.log(kCritical, "No space left to store packets for recovery");
        return;
    }
    // Header fields from the network are checked before anything is
    // counted, indexed or opened with them.
    const RecoveryRefusal refusal = checkRecoveryHeader(header);
    if (refusal != RecoveryRefusal::None) {
        reportRecoveryRefusal(refusal, header, port);
        return;
    }
    if (header.headerLength < 0 || static_cast<std::uint32_t>(header.headerLength) > size)
        return;
    const std::uint8_t* payload = data + header.headerLength;
    const std::uint32_t payloadSize = size - static_cast<std::uint32_t>(header.headerLength);
    if (payloadSize % 8 != 0) {
        if (firstRefusalOfBlock(header.timestamp, port)) {
            reporter_.packetStatus(kStatusError, kBitstreamErrorText);
            reporter_.log(kWarning, "Invalid payload for redundancy packets - {} bytes is not a multiple of 8",
                          payloadSize);
        }
        return;
    }

    // The blocks of its start: the one of its shape takes it. A shape fixes
    // the block's range and the row of every normal packet, so a copy with
    // another one (forged, or broken on the way) opens a block of its own
    // beside them, unless the stream already confirmed one of them.
    RedundancyBlockDecoder* same = nullptr;
    const RedundancyBlockDecoder* confirmed = nullptr;
    const RedundancyBlockDecoder* otherDuration = nullptr;
    const RedundancyBlockDecoder* other = nullptr; // a block of another shape at its start
    std::size_t shapes = 0;
    for (const ActiveEntry& entry : activeBlocks_) {
        RedundancyBlockDecoder& block = blocks_[entry.block];
        if (block.startTimestamp != header.timestamp || block.port != port)
            continue;
        ++shapes;
        if (block.recovered)
            confirmed = &block;
        if (block.duration == header.duration && block.k == header.k && block.m == header.m
            && block.payloadBytes == payloadSize)
            same = &block;
        else if (otherDuration == nullptr && !block.refused && block.duration != header.duration)
            otherDuration = &block;
        if (&block != same && other == nullptr)
            other = &block;
    }
    if (confirmed != nullptr && confirmed != same) {
        reportShapeRefusal(*confirmed, header, payloadSize, port);
        return;
    }
    if (same != nullptr) {
        config_.bufferLevels.countRecoveryPacket(header.timestamp);
        addRecoveryRow(payload, payloadSize, header, port, *same);
        return;
    }
    const ShapeStanding newcomer = standing(header.timestamp, header.duration, header.k, header.m, port);
    if (newcomer == ShapeStanding::Contradicted) {
        reportDurationRefusal(header, port, otherDuration != nullptr ? otherDuration->duration : 0);
        return;
    }
    if (shapes >= kShapesPerStart && !makeRoomAt(header.timestamp, port, newcomer)) {
        if (firstRefusalOfBlock(header.timestamp, port)) {
            reporter_.packetStatus(kStatusError, kBitstreamErrorText);
            reporter_.log(kWarning, "Invalid redundancy packet received - block {} has {} other headers already",
                          header.timestamp, shapes);
        }
        return;
    }
    // Two shapes at one start: one of them is forged or broken. Said once
    // per block; which one is the stream's, only its packets can tell.
    if (other != nullptr)
        reportTwoShapes(*other, header, payloadSize);
    config_.bufferLevels.countRecoveryPacket(header.timestamp);
    RedundancyBlockDecoder* block = createBlock(header.timestamp, port);
    if (block == nullptr) {
        reporter_.log(kCritical, "Failed to obtain a free redundancy context");
        return;
    }
    block->createdAtNs = platform::steadyNowNs();
    block->port = port;
    block->startTimestamp = header.timestamp;
    block->endTimestamp = blockEnd(header.timestamp, header.duration, header.k);
    block->payloadBytes = payloadSize;
    block->k = header.k;
    block->m = header.m;
    block->duration = header.duration;
    block->paced = !cameAheadOfBlock(header, port);
    block->isFree = false;
    noteBlockStart(*block);
    addRecoveryRow(payload, payloadSize, header, port, *block);
}

void RedundancyDecoder::addRecoveryRow(const std::uint8_t* payload, std::uint32_t payloadSize,
                                       const RecoveryHeader& header, std::int32_t port, RedundancyBlockDecoder& block)
{
    const std::uint64_t end = header.timestamp + header.duration * header.k - 1;
    const bool ahead = cameAheadOfBlock(header, port);
    if (!checkRecoveryRow(header, payload, payloadSize, block, ahead)) {
        reporter_.log(kTrace, "Rejected redundancy packet {} for {}-{}", header.row, header.timestamp, end);
        return;
    }
    PacketSlot& taken = rows_.take(header.timestamp);
    taken.state = PacketSlot::BlockRow;
    taken.timestamp = header.timestamp;
    taken.size = payloadSize;
    taken.port = port;
    taken.owner = static_cast<std::int32_t>(blockIndex(block));
    taken.row = header.row;
    taken.standing = static_cast<std::uint8_t>(ahead ? CopyStanding::AheadOfStream : CopyStanding::Unjudged);
    taken.arrival = ++arrivals_;
    std::memcpy(taken.data, payload, payloadSize);
    if (block.rows[header.row].kind == RowKind::Empty)
        ++block.recoveryRowCount;
    pointRowAtBestCopy(block, header.row);
    block.rowsCameEarly = block.rowsCameEarly || !secondHalfCame(block);
    reporter_.log(kTrace, "Accepted redundancy packet {} for {}-{}", header.row, header.timestamp, end);
    tryRecover(block);
}

bool RedundancyDecoder::streamPassed(const RedundancyBlockDecoder& block) const
{
    return reachKnown_ && Timestamp::isBefore(Timestamp(block.endTimestamp % kWireWrap), Timestamp(streamReach_));
}

bool RedundancyDecoder::secondHalfCame(const RedundancyBlockDecoder& block) const
{
    const std::uint64_t from = (block.startTimestamp + block.duration * (block.k / 2u)) % kWireWrap;
    const std::uint64_t to = block.endTimestamp % kWireWrap;
    const auto holds = [&](std::size_t i, std::uint64_t last) {
        for (; i < pending_.usedCount() && pending_.entry(i).timestamp <= last; ++i)
            if (pending_.slotAt(i).port == block.port)
                return true;
        return false;
    };
    if (from <= to)
        return holds(pending_.lowerBound(from), to);
    return holds(pending_.lowerBound(from), kWireWrap - 1) || holds(0, to); // the half runs past the wrap
}

bool RedundancyDecoder::tooOld(RedundancyBlockDecoder& block)
{
    const std::int64_t now = platform::steadyNowNs();
    if (now - block.createdAtNs <= kMaxBlockAgeNs)
        return false;
    if (!block.ageReported)
        reporter_.log(kCritical, "Redundancy block decoder too old! {} / {}", block.createdAtNs, now);
    block.ageReported = true;
    return true;
}

bool RedundancyDecoder::cameAheadOfBlock(const RecoveryHeader& header, std::int32_t port) const
{
    if (!reachKnown_ || port != streamPort_ || header.k == 0)
        return false;
    // Up to m of the block's last packets may be lost and one may come
    // after its recovery packets on the way: the stream is near the block's
    // end once it got that far.
    const std::uint64_t last = header.timestamp + header.duration * (std::uint64_t{header.k} - 1);
    const std::uint64_t slack = header.duration * (std::uint64_t{header.m} + 1);
    return Timestamp::isBefore(Timestamp(streamReach_).plus(slack), Timestamp(last % kWireWrap));
}

bool RedundancyDecoder::checkRecoveryRow(const RecoveryHeader& header, const std::uint8_t* payload,
                                         std::uint32_t payloadSize, RedundancyBlockDecoder& block, bool ahead)
{
    // A rebuilt block keeps taking its rows: a copy it was rebuilt with may
    // yet turn out not to be the stream's, and its row is rebuilt then.
    if (block.refused)
        return false;
    if (header.row >= block.m) {
        reporter_.log(kCritical, "Invalid recovery packet index calculated, row {}, k {}, m {}", header.row, block.k,
                      block.m);
        return false;
    }
    // The copies of the row it has (with the block's size): the same bytes
    // again take nothing; other bytes are a rival.
    const auto owner = static_cast<std::int32_t>(blockIndex(block));
    std::uint32_t copies = 0;
    std::size_t lastAhead = rows_.usedCount();
    for (std::size_t i = rows_.lowerBound(block.startTimestamp);
         i < rows_.usedCount() && rows_.entry(i).timestamp == block.startTimestamp; ++i) {
        const PacketSlot& slot = rows_.slotAt(i);
        if (slot.owner != owner || slot.row != static_cast<std::int32_t>(header.row))
            continue;
        if (std::memcmp(slot.data, payload, payloadSize) == 0) {
            reporter_.log(kTrace, "Received redundancy packet for row {}, but row is already occupied", header.row);
            return false;
        }
        ++copies;
        if (slot.standing == static_cast<std::uint8_t>(CopyStanding::AheadOfStream))
            lastAhead = i;
    }
    // The block's age counts from when the stream got near it: copies sent
    // well ahead of it may have opened it long before.
    if (!ahead && !block.paced) {
        block.paced = true;
        block.createdAtNs = platform::steadyNowNs();
        block.ageReported = false;
    } else if (tooOld(block)) {
        return false;
    }
    if (copies < kRecoveryCopies)
        return true;
    if (ahead || lastAhead == rows_.usedCount()) {
        reporter_.log(kTrace, "Received redundancy packet for row {}, but the row has {} other copies", header.row,
                      copies);
        return false;
    }
    rows_.release(lastAhead);
    return true;
}

void RedundancyDecoder::pointRowAtBestCopy(RedundancyBlockDecoder& block, std::uint32_t row)
{
    const auto owner = static_cast<std::int32_t>(blockIndex(block));
    PacketSlot* best = nullptr;
    for (std::size_t i = rows_.lowerBound(block.startTimestamp);
         i < rows_.usedCount() && rows_.entry(i).timestamp == block.startTimestamp; ++i) {
        PacketSlot& slot = rows_.slotAt(i);
        if (slot.owner != owner || slot.row != static_cast<std::int32_t>(row))
            continue;
        const bool ahead = slot.standing == static_cast<std::uint8_t>(CopyStanding::AheadOfStream);
        if (best == nullptr || (!ahead && best->standing == static_cast<std::uint8_t>(CopyStanding::AheadOfStream)))
            best = &slot;
    }
    if (best != nullptr)
        block.rows[row] = BlockRow{best->data, best->size, RowKind::Recovery, static_cast<std::int32_t>(row)};
}

// ---- decoder-delay advice ----

void RedundancyDecoder::noteBlockStart(const RedundancyBlockDecoder& block)
{
    const auto nextStart = [](std::uint64_t start, std::uint64_t duration, std::uint32_t k) {
        return (start + duration * k) % kWireWrap;
    };
    const RecentBlock opened{block.startTimestamp, block.duration, block.k, block.m, block.port};
    for (const RecentBlock& recent : recentBlocks_) {
        if (recent.port != opened.port || recent.duration != opened.duration || recent.k == 0)
            continue;
        if (nextStart(recent.start, recent.duration, recent.k) == opened.start)
            adviseDelayFor(recent);
        if (nextStart(opened.start, opened.duration, opened.k) == recent.start)
            adviseDelayFor(opened);
    }
    recentBlocks_[recentNext_] = opened;
    recentNext_ = (recentNext_ + 1) % kRecentBlocks;
}

void RedundancyDecoder::adviseDelayFor(const RecentBlock& block)
{
    // Only the playing stream's own blocks tell what delay it needs: one of
    // another port (a foreign sender) or of a duration the stream does not
    // vouch for would advise a delay from random fields.
    if (block.port != streamPort_)
        return;
    const ShapeStanding shape = standing(block.start, block.duration, block.k, block.m, block.port);
    if (shape < ShapeStanding::Decoded)
        return;
    // Of the stream's duration but not its usual shape: copies with another
    // k vouch for each other's length as the stream's blocks do. An encoder
    // that changed its k leaves no block of its old shape inside a new one;
    // a block of the usual shape starting inside this one says the stream's
    // blocks are shorter, and this length neither advises nor arms the
    // advice again.
    if (shape < ShapeStanding::Usual) {
        const std::uint64_t length = block.duration * block.k;
        for (const RecentBlock& recent : recentBlocks_) {
            if (recent.port != block.port || recent.duration != block.duration || recent.k == 0)
                continue;
            const std::uint64_t offset = (recent.start + kWireWrap - block.start) % kWireWrap;
            if (offset > 0 && offset < length
                && standing(recent.start, recent.duration, recent.k, recent.m, recent.port) >= ShapeStanding::Usual)
                return;
        }
    }
    checkDecoderDelay(block.start, block.start + block.duration * block.k - 1);
}

void RedundancyDecoder::checkDecoderDelay(std::uint64_t start, std::uint64_t end)
{
    const float sampleRate = static_cast<float>(config_.sampleRate.load());
    const std::uint32_t delaySamples = delayInSamples(config_.qmuxDecoderDelay.load(), sampleRate);
    if (delaySamples != lastDelaySamples_) {
        lastDelaySamples_ = delaySamples;
        delayWarned_ = false;
    }
    const std::uint64_t span = end - start;
    if (span <= delaySamples) {
        delayWarned_ = false;
        return;
    }
    if (delayWarned_)
        return;
    const float seconds = static_cast<float>(span) / sampleRate;
    char text[QuillLogger::kLogTextCapacity];
    const auto result = fmt::format_to_n(text, sizeof text,
                                         "The decoder delay is too short for the error correction userSettings. "
                                         "Increase the decoder delay to at least {:.3f} seconds or decrease the "
                                         "error correction delay in the encoder.",
                                         seconds);
    const std::string_view message(text, std::min(result.size, sizeof text));
    reporter_.notice(kWarning, kStatusWarning, message);
    delayWarned_ = true;
}

// ---- block recovery ----

bool RedundancyDecoder::isFarOffPace(const PacketSlot& best) const
{
    // The best copy of its row came well ahead of the stream, or as far
    // behind it (long after the stream's own would have): so did every
    // other (they rank below it).
    const auto farOffPace = static_cast<std::uint32_t>(kFarOffPaceSeconds * config_.sampleRate.load());
    return best.standing == static_cast<std::uint8_t>(CopyStanding::AheadOfStream) || best.offPace > farOffPace;
}

bool RedundancyDecoder::betterCopy(const PacketSlot& a, const PacketSlot& b)
{
    // One that came well ahead of the stream last; then the one nearest the
    // stream's pace: a copy sent beside the stream seldom keeps to it, and
    // one that came first may still decode alike (it differs only in bits
    // the decoding does not read). Then the one the stream decoded.
    const auto ahead = static_cast<std::uint8_t>(CopyStanding::AheadOfStream);
    if ((a.standing == ahead) != (b.standing == ahead))
        return b.standing == ahead;
    if (a.offPace != b.offPace)
        return a.offPace < b.offPace;
    return a.standing > b.standing;
}

std::uint32_t RedundancyDecoder::rowCandidates(const RedundancyBlockDecoder& block, std::uint32_t row,
                                               PacketSlot** out, std::uint32_t& count)
{
    // The copies kept for the row's timestamp with the block's port and
    // duration that fit its rows (a longer one is no row of it), refused
    // ones left out: the best first, equals in arrival order.
    const std::uint64_t timestamp = (block.startTimestamp + block.duration * row) % kWireWrap;
    std::uint32_t listed = 0;
    count = 0;
    for (std::size_t i = pending_.lowerBound(timestamp);
         i < pending_.usedCount() && pending_.entry(i).timestamp == timestamp; ++i) {
        PacketSlot& slot = pending_.slotAt(i);
        if (slot.port != block.port || slot.duration != block.duration || slot.size > block.payloadBytes
            || slot.standing == static_cast<std::uint8_t>(CopyStanding::Refused))
            continue;
        ++count;
        std::uint32_t at = std::min(listed, kRowCandidates - 1);
        if (listed == kRowCandidates && !betterCopy(slot, *out[at]))
            continue;
        while (at > 0 && betterCopy(slot, *out[at - 1])) {
            out[at] = out[at - 1];
            --at;
        }
        out[at] = &slot;
        listed = std::min(listed + 1, kRowCandidates);
    }
    return listed;
}

PacketSlot* RedundancyDecoder::findRow(const RedundancyBlockDecoder& block, std::uint32_t row, bool& doubtful)
{
    PacketSlot* candidates[kRowCandidates];
    std::uint32_t count = 0;
    if (rowCandidates(block, row, candidates, count) == 0) {
        doubtful = false;
        return nullptr;
    }
    // A copy the stream decoded may still not be its packet where rivals
    // exist: one with other header bits (no GPS stamps, another gain)
    // decodes alike, and came first.
    // Rivals that came well ahead of the stream rank below one that did
    // not, and cast no doubt on it.
    PacketSlot* best = candidates[0];
    doubtful = isFarOffPace(*best) || (count > 1 && !isFarOffPace(*candidates[1]));
    return best;
}

void RedundancyDecoder::logRowsAfterRecovery(const RedundancyBlockDecoder& block)
{
    for (std::uint32_t i = 0; i < block.k; ++i) {
        if (gathered_[i] == nullptr)
            reporter_.log(kTrace, "After recovery: Row {} of normal packets is missing", i);
        else
            reporter_.log(kTrace, "After recovery: Row {} of normal packets is version {}", i, gathered_[i]->data[0]);
    }
    for (std::uint32_t j = 0; j < block.m; ++j) {
        const BlockRow& row = block.rows[j];
        if (row.kind == RowKind::Empty)
            reporter_.log(kTrace, "After recovery: Row {} of recovery packets is missing", j);
        else
            reporter_.log(kTrace, "After recovery: Row {} of recovery packets first byte {}", j, row.data[0]);
    }
}

bool RedundancyDecoder::rebuiltPacketsAreTheStreams(const RedundancyBlockDecoder& block, std::uint32_t present,
                                                   std::uint32_t* lengths, bool report)
{
    for (std::uint32_t e = present; e < block.k; ++e) {
        const std::uint32_t row = missing_[e - present];
        const std::uint8_t* rebuilt = erasureBlocks_[e].data;
        const std::int32_t length = restoredPacketLength(rebuilt, block.payloadBytes);
        if (length < 0) {
            if (report && firstRefusalOfBlock(block.startTimestamp, block.port))
                reporter_.log(kError, "Rebuilt packet of row {} has no valid length (row of {} bytes); dropped", row,
                              block.payloadBytes);
            return false;
        }
        if (rebuilt[0] > kNewestPacketVersion) {
            // Garbage (recovery packets of another stream, or forged): never
            // handed on, and never counted as recovered.
            if (report && firstRefusalOfBlock(block.startTimestamp, block.port)) {
                logRowsAfterRecovery(block);
                reporter_.log(kCritical, "An error occurred while trying to recover packets");
            }
            return false;
        }
        // The packet of the row's place, or the block's shape is not the
        // stream's (its rows were not computed over these packets).
        const std::uint64_t expected = (block.startTimestamp + block.duration * row) % kWireWrap;
        std::uint64_t timestamp = 0;
        std::uint64_t duration = 0;
        if (!sink_.readStamp(rebuilt, static_cast<std::uint32_t>(length), timestamp, duration)
            || timestamp != expected || duration != block.duration) {
            if (report && firstRefusalOfBlock(block.startTimestamp, block.port)) {
                reporter_.packetStatus(kStatusError, kBitstreamErrorText);
                reporter_.log(kWarning, "Rebuilt packet of row {} is not the stream's packet {}: recovery packets "
                                        "for {}-{} with k,m {},{} refused",
                              row, expected, block.startTimestamp, block.endTimestamp, block.k, block.m);
            }
            return false;
        }
        lengths[e - present] = static_cast<std::uint32_t>(length);
    }
    return true;
}

void RedundancyDecoder::reportDisagreement(const RedundancyBlockDecoder& block)
{
    if (!firstRefusalOfBlock(block.startTimestamp, block.port))
        return;
    reporter_.packetStatus(kStatusError, kBitstreamErrorText);
    reporter_.log(kWarning, "Recovery packets for {}-{} with k,m {},{} do not agree with the block's packets: refused",
                  block.startTimestamp, block.endTimestamp, block.k, block.m);
}

void RedundancyDecoder::refuseShape(RedundancyBlockDecoder& block)
{
    freeRecoveryRows(block);
    block.rows.fill(BlockRow{});
    block.recoveryRowCount = 0;
    block.refused = true;
}

bool RedundancyDecoder::decodeBlock(const RedundancyBlockDecoder& block, std::uint32_t present, std::uint32_t skip,
                                    std::uint32_t firstSlot, bool& beyondParity, std::uint32_t leftOut)
{
    // The normal rows padded to the row size in place for the decode, and
    // put back as they came right after it: another block (another shape of
    // the start) may gather them too.
    const std::uint32_t k = block.k;
    const std::uint32_t m = block.m;
    const std::uint32_t rowBytes = block.payloadBytes;
    std::uint32_t n = 0;
    std::uint32_t missingRows = 0;
    for (std::uint32_t i = 0; i < k; ++i) {
        PacketSlot* slot = gathered_[i];
        if (slot == nullptr) {
            missing_[missingRows++] = static_cast<std::uint8_t>(i);
            continue;
        }
        unpaddedByte1_[i] = slot->data[1];
        padNormalRow(slot->data, slot->size, rowBytes);
        erasureBlocks_[n++] = ErasureBlock{slot->data, static_cast<std::uint8_t>(i)};
    }
    beyondParity = false;
    std::uint32_t skipped = 0;
    for (std::uint32_t j = 0; j < m; ++j) {
        const std::uint8_t* row = chosenRecovery_[j];
        if (row == nullptr || j == leftOut || skipped++ < skip)
            continue;
        if (n == k)
            continue; // the decode reads the first k rows given
        beyondParity = beyondParity || j > 0;
        // The decode rebuilds in place: on a copy in the staging area, so
        // that the row stays as it came (the block may be rebuilt again
        // when a copy it was rebuilt with turns out not to be the stream's)
        // and the i-th rebuilt packet is where its hand-over reads it.
        std::uint8_t* staged = staging_.get() + std::size_t{firstSlot + n - present} * kPacketSlotBytes;
        std::memcpy(staged, row, rowBytes);
        erasureBlocks_[n++] = ErasureBlock{staged, static_cast<std::uint8_t>(k + j)};
    }
    reporter_.log(kTrace, "Restoring packets (k = {}, m = {}; has {} / {})", k, m, present, block.recoveryRowCount);
    ++decodesRun_;
    const std::int32_t decoded = decodeErasures(*work_, static_cast<std::int32_t>(k), static_cast<std::int32_t>(m),
                                                erasureBlocks_.get(), static_cast<std::int32_t>(rowBytes));
    for (std::uint32_t i = 0; i < k; ++i) {
        PacketSlot* slot = gathered_[i];
        if (slot == nullptr)
            continue;
        slot->data[1] = unpaddedByte1_[i];
        if (slot->size < rowBytes)
            std::memset(slot->data + slot->size, 0, rowBytes - slot->size);
    }
    if (decoded != 0) {
        reporter_.log(kWarning, "Failed to restore data from redundant blocks");
        std::fill_n(erasureBlocks_.get(), RedundancyBlockDecoder::kRowCapacity, ErasureBlock{});
        return false;
    }
    return true;
}

std::uint32_t RedundancyDecoder::doubtfulRowChoices(const RedundancyBlockDecoder& block, CopyChoice* out)
{
    std::uint32_t chosen = 0;
    for (std::uint32_t i = 0; i < block.k && chosen < kMaxCopyChoices; ++i) {
        if (gathered_[i] == nullptr || !doubtful_[i])
            continue;
        CopyChoice& choice = out[chosen];
        std::uint32_t all = 0;
        choice.row = i;
        choice.at = 0;
        choice.count = rowCandidates(block, i, choice.copies, all);
        chosen += choice.count > 1 ? 1u : 0u;
    }
    return chosen;
}

bool RedundancyDecoder::chooseAgreeingCopies(const RedundancyBlockDecoder& block, std::uint32_t present,
                                             bool& beyondParity)
{
    // The rows with rival copies, each with its copies best first.
    constexpr std::uint32_t kMaxTries = 16;
    CopyChoice choices[kMaxCopyChoices];
    const std::uint32_t chosen = doubtfulRowChoices(block, choices);
    const std::uint32_t missing = block.k - present;
    const std::uint32_t rowBytes = block.payloadBytes;
    for (std::uint32_t attempt = 0; attempt < kMaxTries; ++attempt) {
        for (std::uint32_t c = 0; c < chosen; ++c)
            gathered_[choices[c].row] = choices[c].copies[choices[c].at];
        bool otherBeyond = false;
        if (decodeBlock(block, present, 1, missing, otherBeyond)
            && decodeBlock(block, present, 0, 0, beyondParity)) {
            bool agree = true;
            for (std::uint32_t e = 0; e < missing && agree; ++e)
                agree = std::memcmp(staging_.get() + std::size_t{e} * kPacketSlotBytes,
                                    staging_.get() + std::size_t{missing + e} * kPacketSlotBytes, rowBytes) == 0;
            if (agree)
                return true;
        }
        // The next choice: the copies of the rows counted like digits.
        std::uint32_t c = 0;
        while (c < chosen && ++choices[c].at == choices[c].count)
            choices[c++].at = 0;
        if (c == chosen)
            break;
    }
    std::fill_n(erasureBlocks_.get(), RedundancyBlockDecoder::kRowCapacity, ErasureBlock{});
    return false;
}

bool RedundancyDecoder::decodeChecked(const RedundancyBlockDecoder& block, std::uint32_t present,
                                      std::uint32_t leftOut, bool& beyondParity, bool& disagreed)
{
    disagreed = false;
    // With a recovery row to spare, two decodes with other recovery rows
    // agree only when every row that went in is the stream's.
    const std::uint32_t missing = block.k - present;
    const std::uint32_t usable =
        block.recoveryRowCount - (leftOut < block.m && block.rows[leftOut].kind != RowKind::Empty ? 1u : 0u);
    if (usable > missing && 2 * missing <= kMaxRebuiltPackets) {
        bool otherBeyond = false;
        if (!decodeBlock(block, present, 1, missing, otherBeyond, leftOut)
            || !decodeBlock(block, present, 0, 0, beyondParity, leftOut))
            return false;
        for (std::uint32_t e = 0; e < missing && !disagreed; ++e)
            disagreed = std::memcmp(staging_.get() + std::size_t{e} * kPacketSlotBytes,
                                    staging_.get() + std::size_t{missing + e} * kPacketSlotBytes,
                                    block.payloadBytes)
                != 0;
        return !disagreed;
    }
    return decodeBlock(block, present, 0, 0, beyondParity, leftOut);
}

RedundancyDecoder::StraySearch RedundancyDecoder::findStrayRow(const RedundancyBlockDecoder& block,
                                                               std::uint32_t& present, std::uint32_t* lengths,
                                                               bool& beyondParity)
{
    // Leaving a row out takes a recovery row more than were lost, and each
    // choice must be checked by a second decode with a recovery row to
    // spare: of many choices, one may well give the stamps of the stream's
    // packets over other content (packets whose headers differ only in
    // their timestamps rebuild right headers from wrong rows).
    const std::uint32_t missing = block.k - present;
    if (block.rowsCameEarly)
        return StraySearch::NoneMends;
    if (missing + 2 > block.recoveryRowCount || 2 * (missing + 1) > kMaxRebuiltPackets)
        return block.recoveryRowCount < block.m ? StraySearch::TooFewRows : StraySearch::NoneMends;
    constexpr std::uint32_t kMaxTries = 32;
    std::uint32_t tries = 0;
    const auto found = [&](std::uint32_t rebuiltFrom, std::uint32_t leftOut) {
        bool disagreed = false;
        const bool mended = decodeChecked(block, rebuiltFrom, leftOut, beyondParity, disagreed)
            && rebuiltPacketsAreTheStreams(block, rebuiltFrom, lengths, false);
        if (!mended)
            std::fill_n(erasureBlocks_.get(), RedundancyBlockDecoder::kRowCapacity, ErasureBlock{});
        return mended;
    };
    for (std::uint32_t i = 0; i < block.k && tries < kMaxTries; ++i) {
        PacketSlot* copy = gathered_[i];
        if (copy == nullptr)
            continue;
        ++tries;
        gathered_[i] = nullptr;
        if (found(present - 1, kNoRecoveryRowLeftOut)) {
            // Not the stream's packet: never a row again.
            copy->standing = static_cast<std::uint8_t>(CopyStanding::Refused);
            reporter_.log(kDebug, "Row {} of block {}-{} is not the stream's packet: rebuilt", i,
                          block.startTimestamp, block.endTimestamp);
            present -= 1;
            return StraySearch::Mended;
        }
        gathered_[i] = copy;
    }
    for (std::uint32_t j = 0; j < block.m && tries < kMaxTries; ++j) {
        if (block.rows[j].kind == RowKind::Empty)
            continue;
        ++tries;
        if (found(present, j)) {
            reporter_.log(kDebug, "Recovery row {} of block {}-{} is not the stream's: left out", j,
                          block.startTimestamp, block.endTimestamp);
            return StraySearch::Mended;
        }
    }
    return block.recoveryRowCount < block.m ? StraySearch::TooFewRows : StraySearch::NoneMends;
}

bool RedundancyDecoder::tryRecover(RedundancyBlockDecoder& block)
{
    const std::uint32_t k = block.k;
    if ((block.recovered && !block.rebuildAgain) || block.refused || block.recoveryRowCount == 0)
        return false;
    // Last row first: while the block's packets still come, its last rows
    // are missing, and a block that cannot be rebuilt yet is told after a
    // few look-ups (a long block covers many packets).
    std::uint32_t missing = 0;
    std::uint32_t doubtful = 0;
    for (std::uint32_t i = k; i-- > 0;) {
        bool doubtfulRow = false;
        gathered_[i] = findRow(block, i, doubtfulRow);
        doubtful_[i] = doubtfulRow;
        doubtful += doubtfulRow ? 1u : 0u;
        if (gathered_[i] == nullptr && ++missing > block.recoveryRowCount)
            return false;
    }
    // A row whose copy may not be the stream's (it has rivals with other
    // bytes, or came well ahead of the stream) is rebuilt too when the
    // recovery rows suffice: a block rebuilt from a forged copy yields
    // other bytes for every row it rebuilds, and a forged copy of a packet
    // that was lost would leave that loss for good.
    const bool rebuildsDoubtful = doubtful > 0 && missing + doubtful <= block.recoveryRowCount;
    if (rebuildsDoubtful) {
        for (std::uint32_t i = 0; i < k; ++i)
            if (doubtful_[i])
                gathered_[i] = nullptr;
        missing += doubtful;
    } else if (doubtful > 0) {
        // Where they do not, the rows whose every copy came well ahead of
        // the stream (the stream's own lost, a forged copy sent ahead in
        // its place) are rebuilt first, while a recovery row stays to check
        // the choice of copies for the others.
        std::uint32_t farOffPace = 0;
        for (std::uint32_t i = 0; i < k; ++i)
            farOffPace += gathered_[i] != nullptr && isFarOffPace(*gathered_[i]) ? 1u : 0u;
        if (farOffPace > 0 && missing + farOffPace < block.recoveryRowCount) {
            for (std::uint32_t i = 0; i < k; ++i) {
                if (gathered_[i] == nullptr || !isFarOffPace(*gathered_[i]))
                    continue;
                gathered_[i] = nullptr;
                doubtful_[i] = false;
            }
            missing += farOffPace;
            doubtful -= farOffPace;
        }
    }
    // Doubtful copies that go in as rows cannot refuse the block's shape:
    // when its rebuilt packets are not the stream's, it waits for more.
    const bool usesDoubtful = doubtful > 0 && !rebuildsDoubtful;
    // Such a rebuild can be checked only with a recovery row to spare: one
    // from a forged copy can carry the stream's stamps over other content
    // (the copy differed from the stream's packet in its payload only), and
    // a line that decodes it stops. While more recovery rows may come, the
    // block waits for them; with all of them in, or the stream past the
    // block (the others were lost: they come right after its last packet),
    // an unchecked rebuild is better than none, once.
    block.awaitsRows = usesDoubtful && block.recoveryRowCount <= missing && !block.recovered
        && block.recoveryRowCount < block.m && !streamPassed(block);
    if (block.awaitsRows || (usesDoubtful && block.recoveryRowCount <= missing && block.recovered))
        return false;
    const std::uint32_t present = k - missing;
    // A block whose recovery copies all came ahead of it is not aged yet
    // (its age counts from when the stream got near it).
    if (missing == 0 || (block.paced && tooOld(block)))
        return false;
    reporter_.log(kTrace, "Starting recovery of range {} - {}", block.startTimestamp, block.endTimestamp);
    workAreasUsed_ = true;
    for (std::uint32_t i = 0; i < k; ++i) {
        if (gathered_[i] == nullptr)
            reporter_.log(kTrace, "Row {} of normal packets is missing", i);
        else
            reporter_.log(kTrace, "Row {} of normal packets is version {}", i, gathered_[i]->data[0]);
    }
    if (gatherRecoveryCopies(block))
        return recoverWithRivalRecoveryRows(block, present, usesDoubtful);
    for (std::uint32_t j = 0; j < block.m; ++j)
        chosenRecovery_[j] = block.rows[j].kind == RowKind::Empty ? nullptr : block.rows[j].data;

    // With copies that may not be the stream's among the rows and a
    // recovery row to spare, the block is decoded twice, with two sets of
    // recovery rows: they agree only when every row that went in is the
    // stream's. The copies of those rows are tried in turn until a choice
    // agrees; without one nothing goes on, and the block waits for more.
    bool beyondParity = false;
    const bool choosesCopies =
        usesDoubtful && block.recoveryRowCount > missing && 2 * missing <= kMaxRebuiltPackets;
    bool disagreed = false;
    if (choosesCopies) {
        if (!chooseAgreeingCopies(block, present, beyondParity))
            return false;
    } else if (!decodeChecked(block, present, kNoRecoveryRowLeftOut, beyondParity, disagreed) && !disagreed) {
        return false;
    }
    const bool trusted = !usesDoubtful || choosesCopies;

    // Checked before anything goes on: a shape that is not the stream's
    // (a copy's k, m or row size) rebuilds other bytes.
    std::uint32_t lengths[kMaxRebuiltPackets];
    std::uint32_t rebuiltFrom = present;
    if (disagreed || !rebuiltPacketsAreTheStreams(block, present, lengths, trusted)) {
        std::fill_n(erasureBlocks_.get(), RedundancyBlockDecoder::kRowCapacity, ErasureBlock{});
        if (!trusted)
            return false;
        // A copy that decodes alike but carries other header bits, or a
        // recovery row with another row's bytes, spoils the rebuild as a
        // wrong shape does: the block refuses its shape only when no row
        // left out mends it, and waits for more recovery rows while too
        // few came to tell.
        switch (findStrayRow(block, rebuiltFrom, lengths, beyondParity)) {
        case StraySearch::Mended:
            break;
        case StraySearch::TooFewRows:
            return false;
        case StraySearch::NoneMends:
            if (disagreed)
                reportDisagreement(block);
            refuseShape(block);
            return true;
        }
    }
    handOverRebuilt(block, rebuiltFrom, lengths, trusted, beyondParity);
    return true;
}

void RedundancyDecoder::handOverRebuilt(RedundancyBlockDecoder& block, std::uint32_t present,
                                        const std::uint32_t* lengths, bool trusted, bool beyondParity)
{
    // Every rebuilt packet lies in the staging area already: the receiver
    // may release this block or clear every slot while it takes one.
    const std::uint32_t staged = block.k - present;
    std::fill_n(erasureBlocks_.get(), RedundancyBlockDecoder::kRowCapacity, ErasureBlock{});
    // Rebuilt again with other rows into the same packets: they went on
    // already.
    std::uint64_t fingerprint = 14695981039346656037ull;
    for (std::uint32_t i = 0; i < staged; ++i) {
        const std::uint8_t* packet = staging_.get() + std::size_t{i} * kPacketSlotBytes;
        for (std::uint32_t b = 0; b < lengths[i]; ++b)
            fingerprint = (fingerprint ^ packet[b]) * 1099511628211ull;
    }
    const bool handedOnAlready = block.recovered && block.rebuiltFingerprint == fingerprint;
    block.rebuiltFingerprint = fingerprint;
    block.recovered = true;
    // Rebuilt with a copy that may not be the stream's: once more recovery
    // rows come, it is rebuilt again without it.
    block.rebuildAgain = !trusted;
    block.mConfirmed = beyondParity;
    usualShape_ = UsualShape{block.port, block.duration, block.k, block.m, beyondParity};
    releaseOtherShapes(block);
    adviseDelayFor(RecentBlock{block.startTimestamp, block.duration, block.k, block.m, block.port});

    const std::int32_t port = block.port;
    const std::uint64_t epoch = epoch_;
    std::uint32_t taken = 0;
    for (std::uint32_t i = 0; i < staged && !handedOnAlready; ++i) {
        if (epoch_ != epoch)
            break; // the stream position moved: these packets belong to no stream any more
        taken += sink_.onRebuiltPacket(staging_.get() + std::size_t{i} * kPacketSlotBytes, lengths[i],
                                       intakeArrivalNs_, port)
            ? 1u
            : 0u;
    }
    // Only packets that parsed and went on count.
    if (taken > 0)
        reporter_.log(kInfo, "Recovered {} blocks", taken);
}

bool RedundancyDecoder::gatherRecoveryCopies(const RedundancyBlockDecoder& block)
{
    for (std::uint32_t j = 0; j < block.m; ++j)
        recoveryCopies_[j] = RecoveryCopies{};
    // An encoder sends a block's recovery packets after its normal packets:
    // a copy that one of those came after was sent before the block was
    // done. Only the block's last packet coming after it may also be
    // neighbours swapped on the way.
    std::uint64_t lastButOne = 0;
    for (std::uint32_t i = 0; i + 1 < block.k; ++i)
        if (gathered_[i] != nullptr && !doubtful_[i])
            lastButOne = std::max(lastButOne, gathered_[i]->arrival);
    const PacketSlot* last = gathered_[block.k - 1u];
    const std::uint64_t lastPacket = last != nullptr && !doubtful_[block.k - 1u] ? last->arrival : 0;
    const auto paceOf = [&](const PacketSlot& slot) {
        if (slot.standing == static_cast<std::uint8_t>(CopyStanding::AheadOfStream))
            return Pace::AheadOfStream;
        if (slot.arrival < lastButOne)
            return Pace::BeforeTheBlocksPackets;
        return slot.arrival < lastPacket ? Pace::BeforeTheLastPacket : Pace::OnPace;
    };
    // The store keeps the rows of one start in arrival order.
    const auto owner = static_cast<std::int32_t>(blockIndex(block));
    const std::size_t from = rows_.lowerBound(block.startTimestamp);
    for (const Pace pace :
         {Pace::OnPace, Pace::BeforeTheLastPacket, Pace::BeforeTheBlocksPackets, Pace::AheadOfStream}) {
        for (std::size_t i = from; i < rows_.usedCount() && rows_.entry(i).timestamp == block.startTimestamp; ++i) {
            const PacketSlot& slot = rows_.slotAt(i);
            if (slot.owner != owner || slot.row < 0 || slot.row >= static_cast<std::int32_t>(block.m)
                || paceOf(slot) != pace)
                continue;
            RecoveryCopies& row = recoveryCopies_[static_cast<std::size_t>(slot.row)];
            if (row.count == kRecoveryCopies)
                continue;
            row.copies[row.count] = &slot;
            row.pace[row.count++] = pace;
        }
    }
    bool doubtful = false;
    for (std::uint32_t j = 0; j < block.m; ++j) {
        RecoveryCopies& row = recoveryCopies_[j];
        row.doubtful = row.count > 1 || (row.count == 1 && row.pace[0] != Pace::OnPace);
        doubtful = doubtful || row.doubtful;
    }
    return doubtful;
}

bool RedundancyDecoder::recoverWithRivalRecoveryRows(RedundancyBlockDecoder& block, std::uint32_t present,
                                                     bool usesDoubtful)
{
    const std::uint32_t k = block.k;
    const std::uint32_t m = block.m;
    const std::uint32_t missing = k - present;
    const std::uint32_t rowBytes = block.payloadBytes;
    // The doubtful gathered rows that go in, each with its copies best first.
    CopyChoice normals[kMaxCopyChoices];
    const std::uint32_t normalCount = usesDoubtful ? doubtfulRowChoices(block, normals) : 0u;

    // A choice takes, for each recovery row present, one of its copies or
    // none (at == count): a row whose copies are all another row's bytes
    // is left out. The decodes read the first `missing` rows taken, and
    // one more to check them by when there is one to spare.
    enum class Outcome { Skipped, Failed, Unverified, Trusted };
    std::uint32_t lengths[kMaxRebuiltPackets];
    bool beyondParity = false;
    bool stampPassed = false; // the rebuilt packets of a choice were the stream's (checked or not)
    const auto evaluate = [&](bool report) {
        for (std::uint32_t c = 0; c < normalCount; ++c)
            gathered_[normals[c].row] = normals[c].copies[normals[c].at];
        std::uint32_t taken = 0;
        for (std::uint32_t j = 0; j < m; ++j) {
            const RecoveryCopies& row = recoveryCopies_[j];
            chosenRecovery_[j] = recoveryAt_[j] < row.count ? row.copies[recoveryAt_[j]]->data : nullptr;
            taken += chosenRecovery_[j] != nullptr ? 1u : 0u;
        }
        if (taken < missing)
            return Outcome::Skipped;
        // Rows whose only copies came on the stream's pace are decoded as
        // a block without rivals is, once; with a doubtful one among them
        // and a row to spare, twice, to check them by.
        bool doubt = usesDoubtful;
        for (std::uint32_t j = 0, read = 0; j < m && read < missing; ++j) {
            if (chosenRecovery_[j] == nullptr)
                continue;
            doubt = doubt || recoveryCopies_[j].doubtful;
            ++read;
        }
        const bool spare = doubt && taken > missing && 2 * missing <= kMaxRebuiltPackets;
        const std::uint32_t reads = spare ? missing + 1 : missing;
        // Rows past those read make the same decode whatever they take:
        // only the choice with their first copy is tried.
        bool ahead = false;
        std::uint32_t read = 0;
        for (std::uint32_t j = 0; j < m; ++j) {
            const RecoveryCopies& row = recoveryCopies_[j];
            if (row.count == 0)
                continue;
            if (read == reads) {
                if (taken > reads && recoveryAt_[j] != 0)
                    return Outcome::Skipped;
                continue;
            }
            if (chosenRecovery_[j] == nullptr)
                continue;
            doubt = doubt || row.doubtful;
            ahead = ahead || row.pace[recoveryAt_[j]] == Pace::AheadOfStream;
            ++read;
        }
        bool agree = true;
        if (spare) {
            bool otherBeyond = false;
            agree = decodeBlock(block, present, 1, missing, otherBeyond)
                && decodeBlock(block, present, 0, 0, beyondParity);
            for (std::uint32_t e = 0; e < missing && agree; ++e)
                agree = std::memcmp(staging_.get() + std::size_t{e} * kPacketSlotBytes,
                                    staging_.get() + std::size_t{missing + e} * kPacketSlotBytes, rowBytes)
                    == 0;
        } else {
            agree = decodeBlock(block, present, 0, 0, beyondParity);
        }
        const bool stamped = agree && rebuiltPacketsAreTheStreams(block, present, lengths, report);
        stampPassed = stampPassed || stamped;
        // Unchecked, a copy sent well ahead of the stream is no row to
        // rebuild with: a plain parity row moved from another block of the
        // stream rebuilds a packet with the stamp of the lost one and other
        // bytes. (One that came among the block's packets may be the
        // stream's own, reordered on the way.)
        const Outcome outcome = !stamped     ? Outcome::Failed
            : spare || !doubt                ? Outcome::Trusted
            : ahead                          ? Outcome::Failed
                                             : Outcome::Unverified;
        if (outcome == Outcome::Failed)
            std::fill_n(erasureBlocks_.get(), RedundancyBlockDecoder::kRowCapacity, ErasureBlock{});
        return outcome;
    };
    const auto chooseSureOnly = [&] {
        for (std::uint32_t c = 0; c < normalCount; ++c)
            normals[c].at = 0;
        std::uint32_t sure = 0;
        for (std::uint32_t j = 0; j < m; ++j) {
            const RecoveryCopies& row = recoveryCopies_[j];
            recoveryAt_[j] = row.doubtful ? row.count : 0;
            sure += row.count > 0 && !row.doubtful ? 1u : 0u;
        }
        return sure;
    };

    // A choice whose rebuilt packets are the stream's but that had no row
    // to check them by is kept to fall back on while a checked one is
    // looked for.
    bool fallback = false;
    std::uint32_t fallbackNormals[kMaxCopyChoices] = {};
    const auto keepToFallBackOn = [&] {
        fallback = true;
        std::copy_n(recoveryAt_.begin(), m, fallbackAt_.begin());
        for (std::uint32_t c = 0; c < normalCount; ++c)
            fallbackNormals[c] = normals[c].at;
    };

    // First the rows whose only copy came on the stream's pace, as a block
    // without rivals is rebuilt; a choice that fails there leaves the
    // shape refused only when no other choice passes either.
    const bool sureSuffice = chooseSureOnly() >= missing;
    bool sureFailed = false;
    bool fallbackStaged = false; // the last decode was the one to fall back on: it lies staged
    if (sureSuffice) {
        const Outcome outcome = evaluate(false);
        if (outcome == Outcome::Trusted) {
            handOverRebuilt(block, present, lengths, true, beyondParity);
            return true;
        }
        if (outcome == Outcome::Unverified)
            keepToFallBackOn();
        fallbackStaged = outcome == Outcome::Unverified;
        sureFailed = outcome == Outcome::Failed;
    }
    // Then the copies of the rows in turn, the best first, counted like
    // digits (recovery rows first).
    constexpr std::uint32_t kMaxTries = 24;
    constexpr std::uint32_t kMaxSteps = 512;
    std::fill_n(recoveryAt_.begin(), m, std::uint8_t{0});
    for (std::uint32_t c = 0; c < normalCount; ++c)
        normals[c].at = 0;
    bool exhausted = false;
    std::uint32_t tries = 0;
    for (std::uint32_t step = 0; step < kMaxSteps && tries < kMaxTries; ++step) {
        bool sureOnly = sureSuffice;
        for (std::uint32_t j = 0; j < m && sureOnly; ++j)
            sureOnly = recoveryAt_[j] == (recoveryCopies_[j].doubtful ? recoveryCopies_[j].count : 0);
        for (std::uint32_t c = 0; c < normalCount && sureOnly; ++c)
            sureOnly = normals[c].at == 0;
        const Outcome outcome = sureOnly ? Outcome::Skipped : evaluate(false);
        tries += outcome != Outcome::Skipped ? 1u : 0u;
        if (outcome != Outcome::Skipped)
            fallbackStaged = outcome == Outcome::Unverified && !fallback;
        if (outcome == Outcome::Trusted) {
            handOverRebuilt(block, present, lengths, true, beyondParity);
            return true;
        }
        if (outcome == Outcome::Unverified && !fallback)
            keepToFallBackOn();
        std::uint32_t j = 0;
        for (; j < m; ++j) {
            const RecoveryCopies& row = recoveryCopies_[j];
            if (row.count == 0)
                continue;
            if (++recoveryAt_[j] <= row.count)
                break;
            recoveryAt_[j] = 0;
        }
        if (j < m)
            continue;
        std::uint32_t c = 0;
        while (c < normalCount && ++normals[c].at == normals[c].count)
            normals[c++].at = 0;
        if (c == normalCount) {
            exhausted = true;
            break;
        }
    }
    // Rebuilt once so already: again only with rows it can check them by.
    if (block.recovered)
        return false;
    if (fallback) {
        std::copy_n(fallbackAt_.begin(), m, recoveryAt_.begin());
        for (std::uint32_t c = 0; c < normalCount; ++c)
            normals[c].at = fallbackNormals[c];
        if (fallbackStaged || evaluate(false) == Outcome::Unverified) {
            handOverRebuilt(block, present, lengths, false, beyondParity);
            return true;
        }
        return false;
    }
    if (!exhausted || !sureFailed || stampPassed)
        return false;
    chooseSureOnly();
    evaluate(true); // reports what the rows rebuilt
    refuseShape(block);
    return true;
}

} // namespace recovery
