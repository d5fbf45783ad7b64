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
// k + m never exceeds 256, so no block misses more than 128 normal rows.
constexpr std::uint32_t kMaxRebuiltPackets = RedundancyBlockDecoder::kRowCapacity / 2;

const char* kindWord(RowKind kind)
{
    return kind == RowKind::Recovery ? "recovery" : "normal";
}

void freeSlot(PacketSlot& slot)
{
    slot.state = PacketSlot::Free;
    slot.size = 0;
    std::memset(slot.data, 0, sizeof slot.data);
    slot.timestamp = 0;
    slot.duration = 0;
    slot.port = 0;
    slot.owner = -1;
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

} // namespace

void RedundancyBlockDecoder::reset()
{
    isFree = true;
    startTimestamp = 0;
    endTimestamp = 0;
    payloadBytes = 0;
    k = 0;
    m = 0;
    duration = 0;
    normalRowCount = 0;
    recoveryRowCount = 0;
    port = -1;
    recovered = false;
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
    epoch_ = 0;
    intakeArrivalNs_ = 0;
    refusedBlockKnown_ = false;
    refusedStart_ = 0;
    refusedPort_ = 0;
    if (workAreasUsed_) {
        std::fill_n(erasureBlocks_.get(), RedundancyBlockDecoder::kRowCapacity, ErasureBlock{});
        work_->matrixRows.fill(0);
        work_->bitMatrix.fill(0);
        work_->scratch.fill(0);
        std::memset(staging_.get(), 0, std::size_t{kMaxRebuiltPackets} * kPacketSlotBytes);
        workAreasUsed_ = false;
    }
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
    for (const ActiveEntry& entry : activeBlocks_) {
        const RedundancyBlockDecoder& block = blocks_[entry.block];
        if (block.startTimestamp == start && block.port == port)
            return &block;
    }
    return nullptr;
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

RedundancyBlockDecoder* RedundancyDecoder::createBlock(std::uint64_t start)
{
    if (freeBlocks_.empty())
        return nullptr;
    auto at = std::lower_bound(activeBlocks_.begin(), activeBlocks_.end(), start,
                               [](const ActiveEntry& e, std::uint64_t s) { return e.start < s; });
    if (at != activeBlocks_.end() && at->start == start) {
        reporter_.log(kCritical, "Context with timestamp {} is already present but should not have been here", start);
        releaseBlock(static_cast<std::size_t>(at - activeBlocks_.begin()));
        at = std::lower_bound(activeBlocks_.begin(), activeBlocks_.end(), start,
                              [](const ActiveEntry& e, std::uint64_t s) { return e.start < s; });
    }
    const std::uint32_t index = freeBlocks_.back();
    freeBlocks_.pop_back();
    activeBlocks_.insert(at, ActiveEntry{start, index});
    return &blocks_[index];
}

std::size_t RedundancyDecoder::releaseBlock(std::size_t position)
{
    const std::uint32_t index = activeBlocks_[position].block;
    RedundancyBlockDecoder& block = blocks_[index];
    // The block's rows lie in its range: at or after its start and, for a
    // range past the wrap, at the front of the list up to end - 2^32. Rows
    // of other blocks in between (another port, an overlapping block) are
    // passed over, not taken and not a reason to stop.
    const auto freeOwnedRows = [&](std::size_t from, std::uint64_t last) {
        std::size_t i = from;
        while (i < rows_.usedCount() && rows_.entry(i).timestamp <= last) {
            if (rows_.slotAt(i).owner == static_cast<std::int32_t>(index))
                rows_.release(i);
            else
                ++i;
        }
    };
    if (!block.isFree) {
        const bool wraps = block.endTimestamp >= kWireWrap;
        freeOwnedRows(rows_.lowerBound(block.startTimestamp), wraps ? UINT64_MAX : block.endTimestamp);
        if (wraps)
            freeOwnedRows(0, block.endTimestamp - kWireWrap);
    }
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
            i = releaseBlock(i);
        } else {
            ++i;
        }
    }
}

void RedundancyDecoder::releasePending(std::uint64_t timestamp)
{
    std::size_t i = pending_.lowerBound(timestamp);
    while (i < pending_.usedCount() && pending_.entry(i).timestamp == timestamp)
        pending_.release(i);
}

// ---- rows ----

bool RedundancyDecoder::handleRedundancyRow(RedundancyBlockDecoder& block, std::uint64_t row, std::uint8_t* data,
                                            std::uint32_t size, RowKind kind)
{
    const std::int64_t now = platform::steadyNowNs();
    if (now - block.createdAtNs > kMaxBlockAgeNs) {
        reporter_.log(kCritical, "Redundancy block decoder too old! {} / {}", block.createdAtNs, now);
        return false;
    }
    // The row is kept at full width: a normal packet shorter than the
    // block's packets computes a row of 256 or more, which must not land on
    // row (row mod 256) and mix a foreign packet into the block.
    const std::uint64_t limit = kind == RowKind::Recovery ? block.m : block.k;
    const std::uint64_t entry = kind == RowKind::Recovery ? block.k + row : row;
    if (row >= limit || entry >= RedundancyBlockDecoder::kRowCapacity) {
        reporter_.log(kCritical, "Invalid {} packet index calculated, row {}, k {}, m {}", kindWord(kind), row,
                      block.k, block.m);
        return false;
    }
    BlockRow& target = block.rows[entry];
    if (target.kind != RowKind::Empty) {
        reporter_.log(kTrace, "Received {} packet for row {}, but row is already occupied (k={},m={})",
                      kindWord(kind), row, block.k, block.m);
        return false;
    }
    target = BlockRow{data, size, kind, static_cast<std::int32_t>(row)};
    if (kind == RowKind::Recovery)
        ++block.recoveryRowCount;
    else
        ++block.normalRowCount;
    return true;
}

bool RedundancyDecoder::storeNormalRow(RedundancyBlockDecoder& block, std::uint64_t timestamp,
                                       std::uint64_t duration, const std::uint8_t* data, std::uint32_t size,
                                       std::int32_t port)
{
    if (!rows_.hasFree())
        return false;
    bool accepted = false;
    if (duration != block.duration || duration == 0) {
        reporter_.packetStatus(kStatusError, kBitstreamErrorText);
        reporter_.log(kWarning, "Invalid data packet received - duration {} does not match earlier received {}",
                      duration, block.duration);
    } else {
        const std::uint64_t unwrapped = timestamp < block.startTimestamp ? timestamp + kWireWrap : timestamp;
        const std::uint64_t row = (unwrapped - block.startTimestamp) / duration;
        PacketSlot& slot = rows_.topFree();
        if (handleRedundancyRow(block, row, slot.data, size, RowKind::Normal)) {
            PacketSlot& taken = rows_.take(timestamp);
            taken.state = PacketSlot::BlockRow;
            taken.timestamp = timestamp;
            taken.size = size;
            taken.port = port;
            taken.owner = static_cast<std::int32_t>(blockIndex(block));
            std::memcpy(taken.data, data, size);
            padNormalRow(taken.data, size, std::min(block.payloadBytes, kPacketSlotBytes));
            accepted = true;
        }
    }
    if (accepted)
        reporter_.log(kTrace, "Accepted normal packet {} for {}-{}", timestamp, block.startTimestamp,
                      block.endTimestamp);
    else
        reporter_.log(kTrace, "Rejected normal packet {} for {}-{}", timestamp, block.startTimestamp,
                      block.endTimestamp);
    return accepted;
}

// ---- normal-packet intake ----

void RedundancyDecoder::addNormalPacket(const std::uint8_t* data, std::uint32_t size, std::int32_t port,
                                        const NormalPacketHeader& header, std::int64_t arrivalNs)
{
    intakeArrivalNs_ = arrivalNs;
    streamPort_ = port;
    if (!rows_.hasFree()) {
        reporter_.log(kCritical, "No space left to store packets for recovery");
        return;
    }
    if (header.paddingSize != 0) {
        reporter_.log(kError, "Invalid packet - padding expected to be zero. Skipping packet...");
        return;
    }
    if (size < 2 || size > kPacketSlotBytes)
        return; // the receive path never hands on such a packet
    // The packet's own block lists its timestamp. Junk recovery packets
    // open blocks whose ranges can cover a stream's packets; such a block
    // must not take them from their own block, which usually opens later
    // (its recovery packets follow the normal ones): a packet that only a
    // block not listing it covers is judged by that block (its reports) and
    // also waits in the pending store for its own.
    RedundancyBlockDecoder* covering = nullptr;
    for (const ActiveEntry& entry : activeBlocks_) {
        RedundancyBlockDecoder& block = blocks_[entry.block];
        if (block.port != port || !block.covers(header.timestamp))
            continue;
        // A block that a lone recovery packet opened with another duration
        // (while no stream decoded) says nothing about this packet: it
        // waits for its own block, which such a block gives way to.
        if (block.duration != header.duration && !durationStands(block))
            continue;
        if (block.lists(header.timestamp)) {
            if (storeNormalRow(block, header.timestamp, header.duration, data, size, port))
                recover(block);
            return;
        }
        if (covering == nullptr)
            covering = &block;
    }
    if (covering != nullptr) {
        const std::uint64_t epoch = epoch_;
        if (storeNormalRow(*covering, header.timestamp, header.duration, data, size, port))
            recover(*covering);
        if (epoch_ != epoch)
            return; // the stream position moved while rebuilt packets went on
    }
    if (!pending_.hasFree()) {
        reporter_.log(kError, "Failed to store normal packet in redundancy decoder - no space left");
        return;
    }
    PacketSlot& slot = pending_.take(header.timestamp);
    slot.state = PacketSlot::Pending;
    slot.timestamp = header.timestamp;
    slot.duration = header.duration;
    slot.size = size;
    slot.port = port;
    std::memcpy(slot.data, data, size);
}

// ---- recovery-packet intake ----

void RedundancyDecoder::reportRecoveryRefusal(RecoveryRefusal refusal, const RecoveryHeader& header,
                                              std::int32_t port)
{
    if (!firstRefusalOfBlock(header, port))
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

bool RedundancyDecoder::firstRefusalOfBlock(const RecoveryHeader& header, std::int32_t port)
{
    // Every recovery packet of a bad block carries the same header fields:
    // one report per block, not one per row.
    if (refusedBlockKnown_ && refusedStart_ == header.timestamp && refusedPort_ == port)
        return false;
    refusedBlockKnown_ = true;
    refusedStart_ = header.timestamp;
    refusedPort_ = port;
    return true;
}

void RedundancyDecoder::reportDurationRefusal(const RecoveryHeader& header, std::int32_t port,
                                              std::uint64_t blockDuration)
{
    if (!firstRefusalOfBlock(header, port))
        return;
    reporter_.packetStatus(kStatusError, kBitstreamErrorText);
    if (blockDuration != 0)
        reporter_.log(kWarning, "Invalid redundancy packet received - duration {} does not match earlier received {}",
                      header.duration, blockDuration);
    else if (streamDurations_.contains(header.duration))
        reporter_.log(kWarning, "Invalid redundancy packet received - duration {} does not match the normal packets "
                                "of its block",
                      header.duration);
    else
        reporter_.log(kWarning, "Invalid redundancy packet received - duration {} does not match the stream's {}",
                      header.duration, streamDurations_.first());
}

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

int RedundancyDecoder::standing(std::uint64_t start, std::uint64_t duration, std::uint32_t k, std::int32_t port,
                                std::uint32_t normalRows) const
{
    const PendingWitness witness = pendingWitness(start, duration, k, port);
    if (normalRows > 0 || witness.supports)
        return 2;
    return streamDurations_.contains(duration) && !witness.contradicts ? 1 : 0;
}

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
    // The duration field fixes the block's range and the row of every
    // normal packet: a copy with another one (forged, or broken on the way)
    // must neither open the block nor join it, or the block would refuse
    // its real packets and never rebuild its loss.
    std::size_t open = 0;
    while (open < activeBlocks_.size()
           && !(blocks_[activeBlocks_[open].block].startTimestamp == header.timestamp
                && blocks_[activeBlocks_[open].block].port == port))
        ++open;
    if (open < activeBlocks_.size()) {
        const RedundancyBlockDecoder& block = blocks_[activeBlocks_[open].block];
        if (block.duration != header.duration) {
            if (standing(header.timestamp, header.duration, header.k, port, 0)
                <= standing(block.startTimestamp, block.duration, block.k, port, block.normalRowCount)) {
                reportDurationRefusal(header, port, block.duration);
                return;
            }
            // Opened by a copy of another duration while nothing vouched
            // for it: the stream's own packet takes the block's place.
            reporter_.log(kDebug, "Redundancy block {} of duration {} gives way to duration {}",
                          block.startTimestamp, block.duration, header.duration);
            releaseBlock(open);
            open = activeBlocks_.size();
        }
    } else if (streamDurations_.known() && standing(header.timestamp, header.duration, header.k, port, 0) == 0) {
        reportDurationRefusal(header, port, 0);
        return;
    }
    config_.bufferLevels.countRecoveryPacket(header.timestamp);
    const std::uint64_t end = header.timestamp + header.duration * header.k - 1;
    // Only the playing stream's own recovery packets tell what delay its
    // blocks need: one with another packet duration or from another port
    // (junk, a foreign sender) would advise a delay from random fields.
    if (streamDurations_.contains(header.duration) && port == streamPort_)
        checkDecoderDelay(header.timestamp, end);

    const std::uint8_t* payload = data + header.headerLength;
    const std::uint32_t payloadSize = size - static_cast<std::uint32_t>(header.headerLength);
    if (open < activeBlocks_.size()) {
        addRecoveryRow(payload, payloadSize, header, end, port, blocks_[activeBlocks_[open].block]);
        return;
    }
    RedundancyBlockDecoder* block = createBlock(header.timestamp);
    if (block == nullptr) {
        reporter_.log(kCritical, "Failed to obtain a free redundancy context");
        return;
    }
    const std::uint64_t epoch = epoch_;
    addRecoveryRow(payload, payloadSize, header, end, port, *block);
    if (!stillOpen(epoch, *block))
        return;
    movePendingPackets(*block);
    if (stillOpen(epoch, *block))
        recover(*block);
}

void RedundancyDecoder::movePendingPackets(RedundancyBlockDecoder& block)
{
    // The packets of the block's own duration go first: once one is taken
    // the duration stands, and copies of another duration are refused
    // instead of waiting on, whatever their order of arrival.
    const bool rowsLeft = movePendingPass(block, true);
    if (!(movePendingPass(block, false) && rowsLeft))
        reporter_.log(kCritical, "No space left to store packets for recovery");
}

bool RedundancyDecoder::movePendingPass(RedundancyBlockDecoder& block, bool ofBlockDuration)
{
    bool rowsLeft = true;
    std::size_t i = 0;
    while (i < pending_.usedCount()) {
        PacketSlot& slot = pending_.slotAt(i);
        const bool ofDuration = slot.duration == block.duration;
        if (slot.port != block.port || !block.covers(slot.timestamp) || ofDuration != ofBlockDuration
            || (!ofDuration && !durationStands(block))) {
            ++i;
            continue;
        }
        if (!rows_.hasFree())
            rowsLeft = false;
        // A packet the block refuses is dropped all the same; one the block
        // does not list is judged by it and still waits for its own block.
        storeNormalRow(block, slot.timestamp, slot.duration, slot.data, slot.size, slot.port);
        if (!block.lists(slot.timestamp)) {
            ++i;
            continue;
        }
        pending_.release(i);
    }
    return rowsLeft;
}

void RedundancyDecoder::addRecoveryRow(const std::uint8_t* payload, std::uint32_t payloadSize,
                                       const RecoveryHeader& header, std::uint64_t end, std::int32_t port,
                                       RedundancyBlockDecoder& block)
{
    PacketSlot& slot = rows_.topFree();
    if (!checkRecoveryRow(header, end, slot.data, payloadSize, port, block)) {
        reporter_.log(kTrace, "Rejected redundancy packet {} for {}-{}", header.row, header.timestamp, end);
        return;
    }
    PacketSlot& taken = rows_.take(header.timestamp);
    taken.state = PacketSlot::BlockRow;
    taken.timestamp = header.timestamp;
    taken.size = payloadSize;
    taken.port = port;
    taken.owner = static_cast<std::int32_t>(blockIndex(block));
    std::memcpy(taken.data, payload, payloadSize);
    reporter_.log(kTrace, "Accepted redundancy packet {} for {}-{}", header.row, header.timestamp, end);
    recover(block);
}

bool RedundancyDecoder::checkRecoveryRow(const RecoveryHeader& header, std::uint64_t end, std::uint8_t* rowData,
                                         std::uint32_t payloadSize, std::int32_t port,
                                         RedundancyBlockDecoder& block)
{
    if (block.recovered)
        return false;
    if (block.isFree) {
        block.createdAtNs = platform::steadyNowNs();
        block.port = port;
        block.startTimestamp = header.timestamp;
        block.endTimestamp = end < header.timestamp ? end + kWireWrap : end;
        block.payloadBytes = payloadSize;
        block.k = header.k;
        block.m = header.m;
        // The range and the row of every normal packet follow from this
        // duration: it is fixed here, not by the first normal packet, so a
        // copy with a forged or broken duration field that comes before the
        // real packet cannot shut the block's real packets out.
        block.duration = header.duration;
        block.isFree = false;
    }
    if (block.k != header.k || block.m != header.m) {
        reporter_.packetStatus(kStatusError, kBitstreamErrorText);
        reporter_.log(kWarning, "Invalid values for redundancy packets, had k,m {},{} but received k,m {},{}",
                      block.k, block.m, header.k, header.m);
        return false;
    }
    if (block.rows[std::size_t{block.k} + header.row].kind != RowKind::Empty) {
        reporter_.log(kTrace, "Received redundancy packet for row {}, but row is already occupied", header.row);
        return false;
    }
    if (payloadSize != block.payloadBytes || payloadSize % 8 != 0) {
        reporter_.packetStatus(kStatusError, kBitstreamErrorText);
        // A block takes its size from its first recovery packet, so a size
        // the code cannot use is refused with equal figures: say what is
        // wrong with it instead.
        if (payloadSize != block.payloadBytes)
            reporter_.log(kWarning, "Invalid payload for redundancy packets - had {} bytes, got {} bytes",
                          block.payloadBytes, payloadSize);
        else
            reporter_.log(kWarning, "Invalid payload for redundancy packets - {} bytes is not a multiple of 8",
                          payloadSize);
        return false;
    }
    return handleRedundancyRow(block, header.row, rowData, payloadSize, RowKind::Recovery);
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

void RedundancyDecoder::logRowsAfterRecovery(const RedundancyBlockDecoder& block)
{
    for (std::uint32_t i = 0; i < block.k; ++i) {
        const BlockRow& row = block.rows[i];
        if (row.kind == RowKind::Empty)
            reporter_.log(kTrace, "After recovery: Row {} of normal packets is missing", i);
        else
            reporter_.log(kTrace, "After recovery: Row {} of normal packets is version {}", i, row.data[0]);
    }
    for (std::uint32_t j = 0; j < block.m; ++j) {
        const BlockRow& row = block.rows[std::size_t{block.k} + j];
        if (row.kind == RowKind::Empty)
            reporter_.log(kTrace, "After recovery: Row {} of recovery packets is missing", j);
        else
            reporter_.log(kTrace, "After recovery: Row {} of recovery packets first byte {}", j, row.data[0]);
    }
}

void RedundancyDecoder::recover(RedundancyBlockDecoder& block)
{
    const std::uint32_t k = block.k;
    const std::uint32_t m = block.m;
    if (block.recovered || block.normalRowCount >= k || block.normalRowCount + block.recoveryRowCount < k)
        return;
    reporter_.log(kTrace, "Starting recovery of range {} - {}", block.startTimestamp, block.endTimestamp);
    workAreasUsed_ = true;

    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < k; ++i) {
        const BlockRow& row = block.rows[i];
        if (row.kind == RowKind::Empty) {
            reporter_.log(kTrace, "Row {} of normal packets is missing", i);
        } else {
            erasureBlocks_[n++] = ErasureBlock{row.data, static_cast<std::uint8_t>(i)};
            reporter_.log(kTrace, "Row {} of normal packets is version {}", i, row.data[0]);
        }
    }
    for (std::uint32_t j = 0; j < m; ++j) {
        const BlockRow& row = block.rows[k + j];
        if (row.kind == RowKind::Empty)
            reporter_.log(kTrace, "Row {} of recovery packets is missing", j);
        else
            erasureBlocks_[n++] = ErasureBlock{row.data, static_cast<std::uint8_t>(k + j)};
    }
    if (n < k) {
        reporter_.log(kWarning, "RedundancyBlockDecoder: blockIndex {} < k {}", n, k);
        return;
    }
    for (std::uint32_t e = 0; e < k; ++e) {
        if (erasureBlocks_[e].data == nullptr) {
            reporter_.log(kCritical, "RedundancyBlockDecoder: tried recovering but not all rows were filled");
            return;
        }
    }
    reporter_.log(kTrace, "Restoring packets (k = {}, m = {}; has {} / {})", k, m, block.normalRowCount,
                  block.recoveryRowCount);
    const std::int32_t rowBytes = static_cast<std::int32_t>(block.payloadBytes);
    if (decodeErasures(*work_, static_cast<std::int32_t>(k), static_cast<std::int32_t>(m), erasureBlocks_.get(),
                       rowBytes) != 0) {
        reporter_.log(kWarning, "Failed to restore data from redundant blocks");
        return;
    }

    // Copy every rebuilt packet out before the first hand-over: the
    // receiver may release this block or clear every slot while it takes one.
    const std::uint32_t firstRebuilt = block.normalRowCount;
    std::uint32_t staged = 0;
    std::uint32_t lengths[kMaxRebuiltPackets];
    for (std::uint32_t e = firstRebuilt; e < k; ++e) {
        const std::uint8_t* rebuilt = erasureBlocks_[e].data;
        const std::int32_t length = restoredPacketLength(rebuilt, block.payloadBytes);
        if (length < 0) {
            reporter_.log(kError, "Rebuilt packet of row {} has no valid length (row of {} bytes); dropped",
                          erasureBlocks_[e].row, block.payloadBytes);
            continue;
        }
        if (rebuilt[0] > kNewestPacketVersion) {
            // Garbage (recovery packets of another stream, or forged): never
            // handed on, and never counted as recovered.
            logRowsAfterRecovery(block);
            reporter_.log(kCritical, "An error occurred while trying to recover packets");
            continue;
        }
        std::memcpy(staging_.get() + std::size_t{staged} * kPacketSlotBytes, rebuilt, static_cast<std::size_t>(length));
        lengths[staged++] = static_cast<std::uint32_t>(length);
    }
    block.recovered = true;
    std::fill_n(erasureBlocks_.get(), RedundancyBlockDecoder::kRowCapacity, ErasureBlock{});

    const std::int32_t port = block.port;
    const std::uint64_t epoch = epoch_;
    std::uint32_t taken = 0;
    for (std::uint32_t i = 0; i < staged; ++i) {
        if (epoch_ != epoch)
            break; // the stream position moved: these packets belong to no stream any more
        taken += sink_.onRebuiltPacket(staging_.get() + std::size_t{i} * kPacketSlotBytes, lengths[i],
                                       intakeArrivalNs_, port)
            ? 1u
            : 0u;
    }
    // Only packets that parsed and went on count: random bytes recover nothing.
    if (taken > 0)
        reporter_.log(kInfo, "Recovered {} blocks", taken);
}

} // namespace recovery
