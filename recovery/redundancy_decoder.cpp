#include "recovery/redundancy_decoder.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "status/instance_config.h"
#include "status/network_reach.h"
#include "status/packet_reporter.h"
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
// A copy this far off the stream's pace (either way) is as doubtful as one
// that came well ahead of it: far more than a network's jitter, and far less
// than a copy sent beside the stream can promise to keep to.
constexpr double kFarOffPaceSeconds = 0.1;
// How long, after its rows came on the stream's pace, a rebuild that takes
// a copy that came ahead of the stream waits for the stream's own copy of
// that row (held back by the network behind the packets after it) at
// least; and it waits till the block's first place is due to play, as the
// receiver keeps such a copy till its place is (the network may hold the
// stream's own back up to half the decoder delay).
constexpr std::int64_t kAheadRowsOwnWaitNs = 100'000'000;
// Normal packets looked at from each end of the store for a copy that came
// ahead of the stream, when a packet of the stream's pace finds it full.
constexpr std::size_t kRoomSearch = 32;
// Choices of one try told apart by the rows their decodes read.
constexpr std::size_t kTriedChoices = 32;
// Checked rebuilds a block may try with copies that came ahead of the
// stream before its place is due.
constexpr std::uint32_t kAheadChecksPerBlock = 2;
// The stream is near a block's end once its own packets got this many
// packets short of the last one (one or two may come after the block's
// recovery packets on the way, or be lost with them).
constexpr std::uint64_t kNearEndPackets = 2;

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

// Whether a normal packet kept under a row's timestamp can be that row of
// the block: of its port and duration, fitting its rows (a longer one is no
// row of it), and not refused.
bool canBeRow(const RedundancyBlockDecoder& block, const PacketSlot& slot)
{
    return slot.port == block.port && slot.duration == block.duration && slot.size <= block.payloadBytes
        && slot.standing != static_cast<std::uint8_t>(CopyStanding::Refused);
}

// Whether `read` (rows a choice reads) is among the first `count` of `from`.
bool seenBefore(const std::uint64_t* from, std::size_t count, std::uint64_t read)
{
    return std::find(from, from + count, read) != from + count;
}

// Whether a rebuilt normal row holds the bytes of `copy`: the padding's
// length count in byte 1 (bits 3-2, zero as sent) aside.
bool sameBytes(const std::uint8_t* rebuilt, std::uint32_t length, const PacketSlot& copy)
{
    constexpr std::uint8_t kPadCountBits = 0x0C;
    return length == copy.size && length >= 2 && rebuilt[0] == copy.data[0]
        && (rebuilt[1] & static_cast<std::uint8_t>(~kPadCountBits)) == copy.data[1]
        && std::memcmp(rebuilt + 2, copy.data + 2, length - 2) == 0;
}

// Which rows a choice's decodes read, by the copies' intake numbers (a slot
// may hold another copy later): the normal copies that go in and the
// recovery rows read (those to rebuild with, and one to check by).
std::uint64_t rowsRead(const RedundancyBlockDecoder& block, const RowChoice& choice)
{
    std::uint64_t hash = 14695981039346656037ull;
    const auto mix = [&](const PacketSlot* copy) {
        hash = (hash ^ (copy != nullptr ? copy->arrival : 0)) * 1099511628211ull;
    };
    for (std::uint32_t i = 0; i < block.k; ++i)
        mix(choice.normal[i]);
    const std::uint32_t reads = choice.canBeChecked() ? choice.rebuilt + 1 : choice.rebuilt;
    for (std::uint32_t j = 0, read = 0; j < block.m && read < reads; ++j) {
        if (choice.recovery[j] == nullptr)
            continue;
        mix(choice.recovery[j]);
        ++read;
    }
    return hash;
}

} // namespace

// ---- construction, clearing ----

RedundancyDecoder::RedundancyDecoder(QuillmuxInstanceConfig& config, PacketReporter reporter,
                                     RebuiltPacketSink& sink, Capacity capacity)
    : config_(config),
      reporter_(reporter),
      sink_(sink),
      store_(capacity.blocks, capacity.slotsPerStore),
      shapes_(store_.pending()),
      reports_(reporter, shapes_),
      delayAdvice_(config, reporter, shapes_),
      rebuild_(sink)
{
}

void RedundancyDecoder::clear()
{
    reporter_.log(kWarning, "Timestamp moved - clearing redundancy blocks");
    ++epoch_;
    refusedRowCount_ = 0;
    pacedRowCount_ = 0;
    // (Where the stream before the move got to; a clear before the next
    // stream's packets came keeps what was known of it.)
    if (reachKnown_) {
        reachBeforeMove_ = streamReach_;
        reachBeforeMoveKnown_ = true;
    }
    reachKnown_ = false;
    shared_.active = false;
    takenOver_.known = false;
    rebuilt_.fill(RebuiltPacket{});
    rebuiltNext_ = 0;
    // A stream that moved (an encoder that restarted) lays its blocks on a
    // grid of its own: the old one would make its first blocks strays.
    shapes_.forgetUsualShape();
    store_.clear();
}

bool RedundancyDecoder::rebuiltLately(std::uint64_t timestamp, std::int32_t port) const
{
    for (const RebuiltPacket& packet : rebuilt_)
        if (packet.port == port && packet.timestamp == timestamp)
            return true;
    return false;
}

void RedundancyDecoder::reset()
{
    rebuilt_.fill(RebuiltPacket{});
    rebuiltNext_ = 0;
    streamPort_ = -1;
    streamReach_ = 0;
    reachKnown_ = false;
    reachBeforeMoveKnown_ = false;
    shared_.active = false;
    takenOver_.known = false;
    arrivals_ = 0;
    epoch_ = 0;
    intakeArrivalNs_ = 0;
    reports_.reset();
    refusedRows_.fill(0);
    refusedRowCount_ = 0;
    pacedRows_.fill(0);
    pacedRowCount_ = 0;
    shapes_.reset();
    delayAdvice_.reset();
    rebuild_.reset();
    budget_.reset();
    store_.reset();
}

// ---- observation ----

const RedundancyBlockDecoder* RedundancyDecoder::findBlock(std::uint64_t start, std::int32_t port) const
{
    const RedundancyBlockDecoder* found = nullptr;
    for (std::size_t i = store_.firstAt(start); i < store_.activeCount(); ++i) {
        const RedundancyBlockDecoder& block = store_.active(i);
        if (block.startTimestamp != start)
            break;
        if (block.port != port)
            continue;
        if (block.recovered)
            return &block;
        if (found == nullptr || (found->refused && !block.refused))
            found = &block;
    }
    return found;
}

// ---- the block list ----

RedundancyBlockDecoder* RedundancyDecoder::createBlock(std::uint64_t start, std::int32_t port)
{
    if (store_.freeCount() == 0)
        return nullptr;
    // Blocks of one start belong to one port: another sender's go.
    for (std::size_t i = store_.firstAt(start); i < store_.activeCount() && store_.active(i).startTimestamp == start;) {
        if (store_.active(i).port == port) {
            ++i;
            continue;
        }
        reporter_.log(kCritical, "Context with timestamp {} is already present but should not have been here", start);
        store_.release(i);
    }
    return store_.open(start);
}

void RedundancyDecoder::releaseObsoleteBlocks(std::uint64_t current)
{
    if (shared_.active && Timestamp::isBefore(Timestamp(shared_.to), Timestamp(current)))
        shared_.active = false;
    std::size_t i = 0;
    while (i < store_.activeCount()) {
        const RedundancyBlockDecoder& block = store_.active(i);
        // Its last timestamp, modulo 2^32, lies before the stream position:
        // every packet of the block is late.
        if (Timestamp::isBefore(Timestamp(block.endTimestamp), Timestamp(current))) {
            reporter_.log(kTrace, "Clearing recovery block {}-{} (moving to {})", block.startTimestamp,
                          block.endTimestamp, current);
            const std::uint64_t start = block.startTimestamp;
            const std::uint64_t end = block.endTimestamp;
            const std::int32_t port = block.port;
            // Only a block that may be the stream's takes its range's normal
            // packets along: the range of one of another shape (a copy's
            // k) ends before the stream's own block there, whose recovery
            // packets may not have come yet. The others stay until the
            // receiver retires their timestamps.
            const bool streamsOwn = mayBeTheStreams(block);
            i = store_.release(i);
            if (streamsOwn)
                store_.releaseNormalPackets(start, end, port);
        } else {
            ++i;
        }
    }
}

void RedundancyDecoder::judgeNormalPacket(std::uint64_t timestamp, std::uint64_t fingerprint, CopyStanding standing)
{
    SlotStore& pending = store_.pending();
    bool others = false;
    bool judged = false;
    bool paced = false;
    for (std::size_t i = pending.lowerBound(timestamp);
         i < pending.usedCount() && pending.entry(i).timestamp == timestamp; ++i) {
        PacketSlot& slot = pending.slotAt(i);
        if (slot.fingerprint != fingerprint) {
            others = others || slot.standing != static_cast<std::uint8_t>(CopyStanding::Refused);
            continue;
        }
        paced = paced
            || (slot.standing == static_cast<std::uint8_t>(CopyStanding::AheadOfStream)
                && standing != CopyStanding::Refused && standing != CopyStanding::AheadOfStream);
        slot.standing = static_cast<std::uint8_t>(standing);
        judged = true;
        // A copy that came while no pace was known and decoded after it was
        // stored (it waited for the packets before it) says where the
        // stream got to, as one that decoded as it came does.
        if (standing == CopyStanding::Decoded && slot.paceUnknown)
            noteStreamReach(timestamp);
    }
    // A copy that came ahead of the stream and now stands for the stream's
    // own (the same bytes came on its pace, or it decoded): a block whose
    // rebuild waited only because it took that copy need wait no more (but
    // is tried outside the receiver's decoding, as below).
    if (paced && pacedRowCount_ < kRefusedRows
        && std::find(pacedRows_.begin(), pacedRows_.begin() + static_cast<std::ptrdiff_t>(pacedRowCount_), timestamp)
            == pacedRows_.begin() + static_cast<std::ptrdiff_t>(pacedRowCount_))
        pacedRows_[pacedRowCount_++] = timestamp;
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
    while (pacedRowCount_ > 0) {
        const std::uint64_t timestamp = pacedRows_[--pacedRowCount_];
        const std::uint64_t epoch = epoch_;
        std::size_t i = 0;
        while (i < store_.activeCount()) {
            RedundancyBlockDecoder& block = store_.active(i);
            ++i;
            if (block.waits != RedundancyBlockDecoder::Wait::ForTheAheadRowsOwn || !block.lists(timestamp)
                || !tryRecover(block))
                continue;
            if (epoch_ != epoch) {
                pacedRowCount_ = 0;
                refusedRowCount_ = 0; // the stream position moved: those rows belong to no stream any more
                return;
            }
            i = 0; // the hand-over may have released blocks
        }
    }
    while (refusedRowCount_ > 0) {
        const std::uint64_t timestamp = refusedRows_[--refusedRowCount_];
        const std::uint64_t epoch = epoch_;
        // A row a block was rebuilt with may have been that copy: then every
        // row rebuilt with it was wrong too.
        for (std::size_t i = 0; i < store_.activeCount(); ++i) {
            RedundancyBlockDecoder& block = store_.active(i);
            if (block.recovered && block.lists(timestamp))
                block.rebuildAgain = true;
        }
        std::size_t i = 0;
        while (i < store_.activeCount()) {
            RedundancyBlockDecoder& block = store_.active(i);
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

bool RedundancyDecoder::makeRoomAt(const RecoveryHeader& newcomer, std::uint32_t rowBytes, std::int32_t port,
                                   ShapeStanding standing)
{
    // Of two blocks of one shape with other row sizes, the smaller rows are
    // the likelier the stream's: its rows are as long as its longest
    // packet, and a size too small for one of its packets that decoded
    // stands contradicted already.
    struct Candidate {
        ShapeStanding standing;
        std::uint64_t duration;
        std::uint32_t k, m, rowBytes;
    };
    const auto weaker = [](const Candidate& a, const Candidate& b) {
        if (a.standing != b.standing)
            return a.standing < b.standing;
        return a.duration == b.duration && a.k == b.k && a.m == b.m && a.rowBytes > b.rowBytes;
    };
    const std::uint64_t start = newcomer.timestamp;
    std::size_t weakest = store_.activeCount();
    Candidate weakestShape{};
    for (std::size_t i = store_.firstAt(start); i < store_.activeCount(); ++i) {
        const RedundancyBlockDecoder& block = store_.active(i);
        if (block.startTimestamp != start)
            break;
        if (block.port != port)
            continue;
        const Candidate shape{standingOf(block), block.duration, block.k, block.m, block.payloadBytes};
        if (weakest == store_.activeCount() || weaker(shape, weakestShape)) {
            weakest = i;
            weakestShape = shape;
        }
    }
    const Candidate incoming{standing, newcomer.duration, newcomer.k, newcomer.m, rowBytes};
    if (weakest == store_.activeCount() || !weaker(weakestShape, incoming))
        return false;
    reporter_.log(kDebug, "Redundancy block {} of duration {} gives way to a better vouched one", start,
                  weakestShape.duration);
    store_.release(weakest);
    return true;
}

void RedundancyDecoder::rebuildOverdueBlocks()
{
    const std::uint64_t epoch = epoch_;
    std::size_t i = 0;
    while (i < store_.activeCount()) {
        RedundancyBlockDecoder& block = store_.active(i);
        ++i;
        const bool overdue = block.waits == RedundancyBlockDecoder::Wait::ForTheAheadRowsOwn
            ? aheadRowsOwnOverdue(block)
            : block.waits == RedundancyBlockDecoder::Wait::ForTheStream && ownBlockDue(block);
        if (!overdue || !tryRecover(block))
            continue;
        if (epoch_ != epoch)
            return; // the stream position moved while rebuilt packets went on
        i = 0; // the hand-over may have released blocks
    }
}

void RedundancyDecoder::releaseOtherShapes(const RedundancyBlockDecoder& confirmed)
{
    std::size_t i = store_.firstAt(confirmed.startTimestamp);
    while (i < store_.activeCount() && store_.active(i).startTimestamp == confirmed.startTimestamp) {
        const RedundancyBlockDecoder& block = store_.active(i);
        if (&block == &confirmed || block.port != confirmed.port) {
            ++i;
            continue;
        }
        if (!block.refused) {
            RecoveryHeader header;
            header.timestamp = block.startTimestamp;
            header.duration = block.duration;
            header.k = block.k;
            header.m = block.m;
            reports_.reportShapeRefusal(confirmed, header, block.payloadBytes, block.port);
        }
        i = store_.release(i);
    }
}

ShapeStanding RedundancyDecoder::standingOf(const RedundancyBlockDecoder& block) const
{
    if (block.recovered)
        return ShapeStanding::Confirmed;
    if (block.refused)
        return ShapeStanding::Contradicted;
    return shapes_.standing(block.startTimestamp, block.duration, block.k, block.m, block.port, block.payloadBytes);
}

bool RedundancyDecoder::smallerRowsBeside(const RedundancyBlockDecoder& block) const
{
    for (std::size_t i = store_.firstAt(block.startTimestamp);
         i < store_.activeCount() && store_.active(i).startTimestamp == block.startTimestamp; ++i) {
        const RedundancyBlockDecoder& other = store_.active(i);
        if (&other == &block || other.port != block.port || other.refused || other.duration != block.duration
            || other.k != block.k || other.m != block.m || other.payloadBytes >= block.payloadBytes)
            continue;
        if (standingOf(other) != ShapeStanding::Contradicted)
            return true;
    }
    return false;
}

// ---- normal-packet intake ----

void RedundancyDecoder::addNormalPacket(const std::uint8_t* data, std::uint32_t size, std::int32_t port,
                                        const NormalPacketHeader& header, std::int64_t arrivalNs)
{
    intakeArrivalNs_ = arrivalNs;
    streamPort_ = port;
    delayAdvice_.setStreamPort(port);
    // A copy that came while no pace was known says where the stream got to
    // only once it is judged (judgeCopiesOfUnknownPace), or decoded.
    if (!header.aheadOfStream && (!header.paceUnknown || header.decoding == CopyStanding::Decoded))
        noteStreamReach(header.timestamp);
    if (header.paddingSize != 0) {
        reporter_.log(kError, "Invalid packet - padding expected to be zero. Skipping packet...");
        return;
    }
    if (size < 2 || size > kPacketSlotBytes)
        return; // the receive path never hands on such a packet
    SlotStore& pending = store_.pending();
    if (!pending.hasFree() && (header.aheadOfStream || !releaseCopyAhead())) {
        // A copy that came ahead of the stream takes no room from the
        // stream's own packets: it is not kept (one a flood may send often).
        if (header.aheadOfStream)
            reporter_.log(kTrace, "Normal packet {} came ahead of the stream and is not kept: no space left",
                          header.timestamp);
        else
            reporter_.log(kError, "Failed to store normal packet in redundancy decoder - no space left");
        return;
    }
    // Kept whatever block covers it: a block whose shape is a copy's (its
    // start, duration or k forged) never takes a packet from its own block.
    PacketSlot& slot = pending.take(header.timestamp);
    slot.state = PacketSlot::Pending;
    slot.timestamp = header.timestamp;
    slot.duration = header.duration;
    slot.size = size;
    slot.port = port;
    slot.fingerprint = header.fingerprint;
    slot.arrival = ++arrivals_;
    slot.standing = static_cast<std::uint8_t>(standingOnIntake(header));
    slot.offPace = header.offPace;
    slot.paceUnknown = header.paceUnknown;
    slot.arrivalNs = arrivalNs;
    std::memcpy(slot.data, data, size);

    // It may be the row a block of its port lacked; with another duration
    // it contradicts a block whose duration the stream's normal packets give
    // (reported once per block; it stays for its own block all the same). A
    // block that waits for the stream to get near its end, or for a
    // recovery row to check its rebuild by, is tried again once the stream
    // got there, or past it (the rest were lost).
    const std::uint64_t epoch = epoch_;
    std::size_t i = 0;
    while (i < store_.activeCount()) {
        RedundancyBlockDecoder& block = store_.active(i);
        ++i;
        if (block.port != port)
            continue;
        if (block.covers(header.timestamp)) {
            if (block.duration != header.duration) {
                if (standingOf(block) >= ShapeStanding::Fed)
                    reports_.reportNormalRefusal(block, header.timestamp, header.duration);
                continue;
            }
            if (!block.lists(header.timestamp))
                continue;
        } else if (!waitIsOver(block)) {
            continue;
        }
        if (!tryRecover(block))
            continue;
        if (epoch_ != epoch)
            return; // the stream position moved while rebuilt packets went on
        i = 0; // the hand-over may have released blocks
    }
}

bool RedundancyDecoder::releaseCopyAhead()
{
    // Copies sent far ahead lie at the far end of the list (at its start
    // once their timestamps wrapped): a few looks from each end.
    SlotStore& pending = store_.pending();
    const std::size_t n = pending.usedCount();
    const std::size_t looks = std::min(kRoomSearch, n);
    const auto ahead = static_cast<std::uint8_t>(CopyStanding::AheadOfStream);
    for (std::size_t i = 0; i < looks; ++i) {
        for (const std::size_t at : {n - 1 - i, i}) {
            if (pending.slotAt(at).standing == ahead) {
                pending.release(at);
                return true;
            }
        }
    }
    return false;
}

// ---- recovery-packet intake ----

void RedundancyDecoder::addRecoveryPacket(const std::uint8_t* data, std::uint32_t size, const RecoveryHeader& header,
                                          std::int32_t port, std::int64_t arrivalNs, RecoveryPacketPace pace)
{
    intakeArrivalNs_ = arrivalNs;
    if (!store_.rows().hasFree()) {
        reporter_.log(kCritical, "No space left to store packets for recovery");
        return;
    }
    RecoveryRowBytes row;
    if (!readRecoveryRow(data, size, header, port, row))
        return;
    if (leftBeforeTheMove(header) || offTheNewStreamsBlocks(header, port, arrivalNs)) {
        reporter_.log(kTrace,
                      "Ignoring recovery packet for {}-{}: the stream's before the move, where it played",
                      header.timestamp, blockEnd(header.timestamp, header.duration, header.k) % kWireWrap);
        return;
    }
    const ShapesAtStart shapes = shapesAt(header, port, row.size);
    if (shapes.confirmed != nullptr && shapes.confirmed != shapes.same) {
        reports_.reportShapeRefusal(*shapes.confirmed, header, row.size, port);
        return;
    }
    // The block of its start and shape takes it; else it opens one of its
    // own beside the others of its start, where it may.
    RedundancyBlockDecoder* block = shapes.same;
    if (block == nullptr && !mayOpenBlock(header, port, row.size, shapes))
        return;
    config_.bufferLevels.countRecoveryPacket(header.timestamp);
    if (block == nullptr && (block = openBlock(header, port, row.size, pace)) == nullptr)
        return;
    addRecoveryRow(row.payload, row.size, header, port, *block, pace);
}

bool RedundancyDecoder::readRecoveryRow(const std::uint8_t* data, std::uint32_t size, const RecoveryHeader& header,
                                        std::int32_t port, RecoveryRowBytes& row)
{
    // Header fields from the network are checked before anything is
    // counted, indexed or opened with them.
    const RecoveryRefusal refusal = checkRecoveryHeader(header);
    if (refusal != RecoveryRefusal::None) {
        reports_.reportRecoveryRefusal(refusal, header, port);
        return false;
    }
    if (header.headerLength < 0 || static_cast<std::uint32_t>(header.headerLength) > size)
        return false;
    row.payload = data + header.headerLength;
    row.size = size - static_cast<std::uint32_t>(header.headerLength);
    if (row.size % 8 != 0) {
        reports_.reportRowBytes(header, port, row.size);
        return false;
    }
    return true;
}

RedundancyDecoder::ShapesAtStart RedundancyDecoder::shapesAt(const RecoveryHeader& header, std::int32_t port,
                                                             std::uint32_t rowBytes)
{
    // A shape fixes the block's range and the row of every normal packet,
    // so a copy with another one (forged, or broken on the way) opens a
    // block of its own beside them, unless the stream already confirmed one
    // of them.
    ShapesAtStart shapes;
    for (std::size_t i = store_.firstAt(header.timestamp); i < store_.activeCount(); ++i) {
        RedundancyBlockDecoder& block = store_.active(i);
        if (block.startTimestamp != header.timestamp)
            break;
        if (block.port != port)
            continue;
        ++shapes.count;
        if (block.recovered)
            shapes.confirmed = &block;
        if (block.duration == header.duration && block.k == header.k && block.m == header.m
            && block.payloadBytes == rowBytes)
            shapes.same = &block;
        else if (shapes.otherDuration == nullptr && !block.refused && block.duration != header.duration)
            shapes.otherDuration = &block;
        if (&block != shapes.same && shapes.other == nullptr)
            shapes.other = &block;
    }
    return shapes;
}

bool RedundancyDecoder::mayOpenBlock(const RecoveryHeader& header, std::int32_t port, std::uint32_t rowBytes,
                                     const ShapesAtStart& shapes)
{
    const ShapeStanding newcomer =
        shapes_.standing(header.timestamp, header.duration, header.k, header.m, port, rowBytes);
    if (newcomer == ShapeStanding::Contradicted) {
        if (shapes_.standing(header.timestamp, header.duration, header.k, header.m, port) != ShapeStanding::Contradicted)
            reports_.reportRowSizeRefusal(header, port, rowBytes);
        else
            reports_.reportDurationRefusal(header, port,
                                           shapes.otherDuration != nullptr ? shapes.otherDuration->duration : 0);
        return false;
    }
    if (shapes.count >= kShapesPerStart && !makeRoomAt(header, rowBytes, port, newcomer)) {
        reports_.reportNoRoomAtStart(header, port, shapes.count);
        return false;
    }
    // Two shapes at one start: one of them is forged or broken. Said once
    // per block; which one is the stream's, only its packets can tell.
    if (shapes.other != nullptr)
        reports_.reportTwoShapes(*shapes.other, header, rowBytes);
    return true;
}

RedundancyBlockDecoder* RedundancyDecoder::openBlock(const RecoveryHeader& header, std::int32_t port,
                                                     std::uint32_t rowBytes, RecoveryPacketPace pace)
{
    RedundancyBlockDecoder* block = createBlock(header.timestamp, port);
    if (block == nullptr) {
        reporter_.log(kCritical, "Failed to obtain a free redundancy context");
        return nullptr;
    }
    block->createdAtNs = platform::steadyNowNs();
    block->port = port;
    block->startTimestamp = header.timestamp;
    block->endTimestamp = blockEnd(header.timestamp, header.duration, header.k);
    block->payloadBytes = rowBytes;
    block->k = header.k;
    block->m = header.m;
    block->duration = header.duration;
    block->paced = !pace.aheadOfStream;
    block->isFree = false;
    delayAdvice_.noteBlockStart(DelayAdvice::Block{block->startTimestamp, block->duration, block->k, block->m, port});
    return block;
}

void RedundancyDecoder::addRecoveryRow(const std::uint8_t* payload, std::uint32_t payloadSize,
                                       const RecoveryHeader& header, std::int32_t port, RedundancyBlockDecoder& block,
                                       RecoveryPacketPace pace)
{
    const std::uint64_t end = header.timestamp + header.duration * header.k - 1;
    const auto standing = pace.aheadOfStream ? CopyStanding::AheadOfStream : CopyStanding::Unjudged;
    const CopyRank rank{static_cast<std::uint8_t>(standing), !streamNear(block, kNearEndPackets), pace.offPace,
                        arrivals_ + 1};
    if (!checkRecoveryRow(header, payload, payloadSize, block, rank)) {
        reporter_.log(kTrace, "Rejected redundancy packet {} for {}-{}", header.row, header.timestamp, end);
        return;
    }
    PacketSlot& taken = store_.rows().take(header.timestamp);
    taken.state = PacketSlot::BlockRow;
    taken.timestamp = header.timestamp;
    taken.size = payloadSize;
    taken.port = port;
    taken.owner = static_cast<std::int32_t>(store_.indexOf(block));
    taken.row = header.row;
    taken.standing = rank.standing;
    taken.offPace = rank.offPace;
    taken.beforeItsBlock = rank.beforeItsBlock;
    block.rowOnPace = block.rowOnPace || !rank.beforeItsBlock;
    taken.arrival = ++arrivals_;
    std::memcpy(taken.data, payload, payloadSize);
    BlockRow& row = block.rows[header.row];
    if (row.kind == RowKind::Empty) {
        ++block.recoveryRowCount;
        row = BlockRow{taken.data, taken.size, RowKind::Recovery, static_cast<std::int32_t>(header.row)};
    }
    reporter_.log(kTrace, "Accepted redundancy packet {} for {}-{}", header.row, header.timestamp, end);
    tryRecover(block);
}

bool RedundancyDecoder::checkRecoveryRow(const RecoveryHeader& header, const std::uint8_t* payload,
                                         std::uint32_t payloadSize, RedundancyBlockDecoder& block,
                                         const CopyRank& rank)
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
    SlotStore& rows = store_.rows();
    const auto owner = static_cast<std::int32_t>(store_.indexOf(block));
    std::uint32_t copies = 0;
    std::size_t worst = rows.usedCount();
    for (std::size_t i = rows.lowerBound(block.startTimestamp);
         i < rows.usedCount() && rows.entry(i).timestamp == block.startTimestamp; ++i) {
        const PacketSlot& slot = rows.slotAt(i);
        if (slot.owner != owner || slot.row != static_cast<std::int32_t>(header.row))
            continue;
        if (std::memcmp(slot.data, payload, payloadSize) == 0) {
            reporter_.log(kTrace, "Received redundancy packet for row {}, but row is already occupied", header.row);
            return false;
        }
        ++copies;
        if (worst == rows.usedCount() || betterCopy(rows.slotAt(worst), slot))
            worst = i;
    }
    // The block's age counts from when the stream got near it: copies sent
    // well ahead of it may have opened it long before.
    const bool ahead = rank.standing == static_cast<std::uint8_t>(CopyStanding::AheadOfStream);
    if (!ahead && !block.paced) {
        block.paced = true;
        block.createdAtNs = platform::steadyNowNs();
        block.ageReported = false;
    } else if (tooOld(block)) {
        return false;
    }
    if (copies < kRecoveryCopies)
        return true;
    // A full row keeps its best copies: the newcomer takes the place of
    // the worst one when it ranks above it.
    if (!betterCopy(rank, CopyRank::of(rows.slotAt(worst)))) {
        reporter_.log(kTrace, "Received redundancy packet for row {}, but the row has {} other copies", header.row,
                      copies);
        return false;
    }
    rows.release(worst);
    return true;
}

bool RedundancyDecoder::streamPassed(const RedundancyBlockDecoder& block) const
{
    return reachKnown_ && Timestamp::isBefore(Timestamp(block.endTimestamp % kWireWrap), Timestamp(streamReach_));
}

void RedundancyDecoder::shareWithAnotherStream(std::uint64_t from, std::uint64_t to, std::int32_t port)
{
    // (One stretch at a time: a second restart's reaches back over the
    // first's, or beyond it.)
    if (shared_.active && shared_.port == port && Timestamp::isBefore(Timestamp(shared_.from), Timestamp(from)))
        from = shared_.from;
    if (shared_.active && shared_.port == port && Timestamp::isBefore(Timestamp(to), Timestamp(shared_.to)))
        to = shared_.to;
    shared_ = SharedPlaces{from % kWireWrap, to % kWireWrap, port, true};
    reporter_.log(kDebug, "Places {} to {} may hold another stream's packets: rebuilt there only where a spare row "
                          "checks it",
                  shared_.from, shared_.to);
}

bool RedundancyDecoder::overPlaces(const RedundancyBlockDecoder& block, const SharedPlaces& places)
{
    if (!places.active || block.port != places.port)
        return false;
    const std::uint64_t end = block.endTimestamp % kWireWrap;
    return !Timestamp::isBefore(Timestamp(end), Timestamp(places.from))
        && !Timestamp::isBefore(Timestamp(places.to), Timestamp(block.startTimestamp));
}

void RedundancyDecoder::endSharing()
{
    if (!shared_.active)
        return;
    const SharedPlaces was = shared_;
    shared_.active = false;
    reporter_.log(kDebug, "Places {} to {} are the stream's alone again", was.from, was.to);
    const std::uint64_t epoch = epoch_;
    // (Each block is tried once: one that rebuilds nothing now waits as
    // it would have.)
    std::size_t i = 0;
    std::size_t tries = store_.activeCount();
    while (i < store_.activeCount() && tries > 0) {
        RedundancyBlockDecoder& block = store_.active(i);
        ++i;
        if (block.recovered || block.refused || !overPlaces(block, was))
            continue;
        --tries;
        if (!tryRecover(block))
            continue;
        if (epoch_ != epoch)
            return; // the stream position moved while rebuilt packets went on
        i = 0; // the hand-over may have released blocks
    }
}

void RedundancyDecoder::takenOverAt(std::uint64_t start, std::int32_t port, std::int64_t atNs)
{
    takenOver_ = TakenOver{start % kWireWrap, port, atNs, true};
}

void RedundancyDecoder::movedKeepingRows()
{
    takenOver_.known = false;
}

bool RedundancyDecoder::offTheNewStreamsBlocks(const RecoveryHeader& header, std::int32_t port,
                                               std::int64_t arrivalNs) const
{
    const std::uint64_t span = header.duration * header.k;
    if (!takenOver_.known || !reachBeforeMoveKnown_ || port != takenOver_.port || span == 0
        || arrivalNs - takenOver_.atNs > networkReachNs(config_.qmuxDecoderDelay.load()))
        return false;
    const std::uint64_t start = header.timestamp % kWireWrap;
    return !Timestamp::isBefore(Timestamp(start), Timestamp(takenOver_.start)) && startedBeforeTheMove(header)
        && ((start + kWireWrap - takenOver_.start) % kWireWrap) % span != 0;
}

bool RedundancyDecoder::startedBeforeTheMove(const RecoveryHeader& header) const
{
    return reachBeforeMoveKnown_
        && !Timestamp::isBefore(Timestamp(reachBeforeMove_), Timestamp(header.timestamp % kWireWrap));
}

bool RedundancyDecoder::leftBeforeTheMove(const RecoveryHeader& header) const
{
    if (!reachBeforeMoveKnown_ || !reachKnown_ || header.k == 0)
        return false;
    const std::uint64_t reach = networkReachSamples(config_.qmuxDecoderDelay.load(), config_.sampleRate.load());
    const std::uint64_t lastPacket = (header.timestamp + header.duration * (header.k - 1u)) % kWireWrap;
    return Timestamp::isBefore(Timestamp((streamReach_ + reach) % kWireWrap), Timestamp(lastPacket))
        && startedBeforeTheMove(header);
}

void RedundancyDecoder::noteStreamReach(std::uint64_t timestamp)
{
    if (!reachKnown_ || Timestamp::isBefore(Timestamp(streamReach_), Timestamp(timestamp))) {
        streamReach_ = timestamp;
        reachKnown_ = true;
    }
}

bool RedundancyDecoder::aheadRowsOwnOverdue(const RedundancyBlockDecoder& block) const
{
    // Once its first place is due, the stream's own copy comes too late
    // whether or not the stream's packets came past the block: a stream
    // that ended in it never does, nor does one whose packets after it
    // all come ahead of the pace the receiver judges by.
    return platform::steadyNowNs() - block.createdAtNs >= kAheadRowsOwnWaitNs && firstPlaceDue(block);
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

// ---- block recovery ----

std::uint32_t RedundancyDecoder::gatherCopies(const RedundancyBlockDecoder& block, bool takeAhead,
                                              BlockCopies& copies)
{
    copies.k = block.k;
    copies.m = block.m;
    // Normal rows: the copies kept for the row's timestamp that can be it.
    SlotStore& pending = store_.pending();
    std::uint32_t leftOut = 0;
    for (std::uint32_t i = 0; i < block.k; ++i) {
        RankedCopies& row = copies.normal[i];
        row = RankedCopies{};
        const std::uint64_t timestamp = (block.startTimestamp + block.duration * i) % kWireWrap;
        for (std::size_t p = pending.lowerBound(timestamp);
             p < pending.usedCount() && pending.entry(p).timestamp == timestamp; ++p) {
            PacketSlot& slot = pending.slotAt(p);
            if (!canBeRow(block, slot))
                continue;
            if (!takeAhead && slot.standing == static_cast<std::uint8_t>(CopyStanding::AheadOfStream))
                ++leftOut;
            else
                row.add(slot);
        }
    }
    for (std::uint32_t j = 0; j < block.m; ++j)
        copies.recovery[j] = RankedCopies{};
    SlotStore& rows = store_.rows();
    const auto owner = static_cast<std::int32_t>(store_.indexOf(block));
    for (std::size_t r = rows.lowerBound(block.startTimestamp);
         r < rows.usedCount() && rows.entry(r).timestamp == block.startTimestamp; ++r) {
        PacketSlot& slot = rows.slotAt(r);
        if (slot.owner == owner && slot.row >= 0 && slot.row < static_cast<std::int32_t>(block.m))
            copies.recovery[static_cast<std::size_t>(slot.row)].add(slot);
    }
    return leftOut;
}

bool RedundancyDecoder::streamNear(const RedundancyBlockDecoder& block, std::uint64_t packetsShort) const
{
    if (!reachKnown_ || block.port != streamPort_)
        return true;
    const std::uint64_t last = block.startTimestamp + block.duration * (std::uint64_t{block.k} - 1);
    return !Timestamp::isBefore(Timestamp(streamReach_).plus(block.duration * packetsShort),
                                Timestamp(last % kWireWrap));
}

bool RedundancyDecoder::mayTry(const RedundancyBlockDecoder& block) const
{
    // A row that came on the stream's pace says the block's packets that
    // have not come were lost (or come late); rows that all came before it
    // say nothing until the stream's own packets get to its last one: a
    // packet that was not sent yet is no loss.
    // While no pace of the stream is known (its start, until its packets
    // decode as they come), the packets that wait behind a lost one say
    // where it got to only once they are judged or decoded: a loss in its
    // first line's first block would stall the line until the next reset
    // packet (nothing decodes past the loss, so nothing is judged), and the
    // block would wait for a stream that never gets there. Its own last
    // packets, come meanwhile, say it was sent, as at the very start, where
    // nothing is known of the stream and every block may be tried.
    // So do its last packets that came ahead of the stream's pace beside a
    // recovery row of its own (a network whose path got shorter delivers
    // them so; the pace, learnt from nothing since, says nothing yet). Its
    // copies that came ahead go into no choice before its place is due
    // unless a spare row checks them.
    // Whatever the stream's packets say, a block of the stream's shape
    // whose first place is due to play waits no more: what of it has not
    // come by then comes too late to play. Under heavy jitter its rows
    // overtake its last packets, and the stream's packets after it may take
    // its reach past the block only once its places have played, or never
    // (the stream ended there).
    return block.rowOnPace || streamNear(block, 0) || endCameUnpaced(block) || ownBlockDue(block);
}

bool RedundancyDecoder::mayBeTheStreams(const RedundancyBlockDecoder& block) const
{
    return !block.refused
        && (standingOf(block) >= ShapeStanding::Usual || !shapes_.knowsUsualShape(block.port));
}

bool RedundancyDecoder::ownBlockDue(const RedundancyBlockDecoder& block) const
{
    // (Not a block of another shape: a forged one, opened where the stream
    // has got to, would be tried again with each of the stream's packets
    // that lands in it once its first place is due, at the cost of a
    // rebuild of its size each time.) The shape is looked up only once the
    // place is due: most blocks asked about are not yet.
    return firstPlaceDue(block) && mayBeTheStreams(block);
}

bool RedundancyDecoder::firstPlaceDue(const RedundancyBlockDecoder& block) const
{
    return sink_.dueToPlay(block.startTimestamp % kWireWrap, platform::steadyNowNs());
}

bool RedundancyDecoder::endCameUnpaced(const RedundancyBlockDecoder& block) const
{
    const SlotStore& pending = store_.pending();
    const auto ahead = static_cast<std::uint8_t>(CopyStanding::AheadOfStream);
    for (std::uint32_t back = 0; back <= kNearEndPackets && back < block.k; ++back) {
        const std::uint64_t timestamp = (block.startTimestamp + block.duration * (block.k - 1 - back)) % kWireWrap;
        for (std::size_t p = pending.lowerBound(timestamp);
             p < pending.usedCount() && pending.entry(p).timestamp == timestamp; ++p) {
            const PacketSlot& slot = pending.slotAt(p);
            const bool unpaced = slot.paceUnknown && slot.standing != ahead;
            const bool aheadBesideItsRows = slot.standing == ahead && block.recoveryRowCount > 0;
            if ((unpaced || aheadBesideItsRows) && canBeRow(block, slot))
                return true;
        }
    }
    return false;
}

bool RedundancyDecoder::waitIsOver(const RedundancyBlockDecoder& block) const
{
    switch (block.waits) {
    case RedundancyBlockDecoder::Wait::ForTheStream:
        return mayTry(block);
    case RedundancyBlockDecoder::Wait::ForARow:
        return streamPassed(block) || aheadRowsOwnOverdue(block);
    case RedundancyBlockDecoder::Wait::ForTheBudget:
        return true;
    case RedundancyBlockDecoder::Wait::ForTheAheadRowsOwn:
        return aheadRowsOwnOverdue(block);
    case RedundancyBlockDecoder::Wait::None:
        break;
    }
    return false;
}

bool RedundancyDecoder::tryRecover(RedundancyBlockDecoder& block)
{
    if (!readyToTry(block))
        return false;
    // A copy that came well ahead of the stream is the last resort: until
    // the block's place is due to play, its rows are rebuilt as if it had
    // not come. Under jitter the stream's own rows come long after such a
    // copy, and choices that take it would spend the block's decodes on a
    // forger's bytes before the stream's rows are in.
    const bool takeAhead = aheadRowsOwnOverdue(block);
    BlockCopies copies;
    const std::uint32_t aheadLeftOut = gatherCopies(block, takeAhead, copies);
    const TryPlan plan = planTry(block);
    CopyChooser chooser(copies, plan.farOffPace, plan.strays, plan.outOfTime);
    bool done = false;
    if (chooser.worthTrying()) {
        reporter_.log(kTrace, "Starting recovery of range {} - {}", block.startTimestamp, block.endTimestamp);
        TryState state;
        done = tryChoices(block, plan, chooser, state);
        if (!done)
            done = state.haveFallback && !block.recovered ? settleOnFallback(block, plan, state)
                                                          : settleAfterFailures(block, plan, state);
    }
    if (done || aheadLeftOut == 0 || block.refused)
        return done;
    if (tryAheadChecked(block, plan))
        return true;
    // The copies left out are tried once the place is due (the idle tick
    // looks then), where nothing else rebuilt it by then.
    if (block.waits == RedundancyBlockDecoder::Wait::None || block.waits == RedundancyBlockDecoder::Wait::ForARow)
        block.waits = RedundancyBlockDecoder::Wait::ForTheAheadRowsOwn;
    return false;
}

bool RedundancyDecoder::tryAheadChecked(RedundancyBlockDecoder& block, const TryPlan& plan)
{
    // The pace is judged from the packets that decode as they come: where
    // the stream's first line runs behind (its start under jitter), its own
    // packets may all stand ahead of it. Taken at their best copies and
    // checked by a spare row of the stream's, they are the stream's. A few
    // such decodes a block: a forger's copies fail the check, and each must
    // not cost the block a decode it needs for the stream's own rows.
    if (block.aheadChecks >= kAheadChecksPerBlock)
        return false;
    BlockCopies copies;
    gatherCopies(block, true, copies);
    if (copies.missingNormalRows() == 0)
        return confirmAheadRows(block, plan, copies);
    CopyChooser chooser(copies, plan.farOffPace, CopyChooser::Strays::None, false);
    RowChoice choice;
    if (!chooser.worthTrying() || !chooser.next(choice) || !choice.takesAhead || !choice.canBeChecked())
        return false;
    const std::uint64_t read = rowsRead(block, choice);
    if (seenBefore(block.failedChoices.data(), block.failedCount, read))
        return false;
    ++block.aheadChecks;
    reporter_.log(kTrace, "Starting recovery of range {} - {} with copies that came ahead of the stream",
                  block.startTimestamp, block.endTimestamp);
    Halt halt = Halt::None;
    const BlockRebuild::Result result = runChoice(block, choice, plan.vouched, true, halt);
    if (result == BlockRebuild::Result::Checked) {
        handOverRebuilt(block, true);
        handOverVouchedAhead(block, choice);
        return true;
    }
    if (halt == Halt::None && block.failedCount < RedundancyBlockDecoder::kFailedChoices)
        block.failedChoices[block.failedCount++] = read;
    return false;
}

bool RedundancyDecoder::confirmAheadRows(RedundancyBlockDecoder& block, const TryPlan& plan,
                                         const BlockCopies& copies)
{
    // Nothing to rebuild: one of the rows that came ahead, rebuilt from the
    // others and the best recovery row, comes out as its own copy only
    // where every row that went in is the stream's.
    RowChoice choice;
    std::uint32_t checked = block.k;
    for (std::uint32_t i = 0; i < block.k; ++i) {
        choice.normal[i] = copies.normal[i].best();
        if (checked == block.k && choice.normal[i]->standing == static_cast<std::uint8_t>(CopyStanding::AheadOfStream))
            checked = i;
    }
    const PacketSlot* recoveryRow = nullptr;
    std::uint32_t recoveryAt = 0;
    for (std::uint32_t j = 0; j < block.m; ++j) {
        const PacketSlot* best = copies.recovery[j].best();
        if (best != nullptr && (recoveryRow == nullptr || betterCopy(*best, *recoveryRow))) {
            recoveryRow = best;
            recoveryAt = j;
        }
    }
    if (checked == block.k || recoveryRow == nullptr)
        return false;
    const PacketSlot& copy = *choice.normal[checked];
    choice.normal[checked] = nullptr;
    choice.recovery[recoveryAt] = recoveryRow;
    choice.rebuilt = 1;
    choice.recoveryTaken = 1;
    choice.onlySure = false;
    choice.takesAhead = true;
    ++block.aheadChecks;
    reporter_.log(kTrace, "Checking range {} - {}: its rows came ahead of the stream", block.startTimestamp,
                  block.endTimestamp);
    Halt halt = Halt::None;
    const BlockRebuild::Result result = runChoice(block, choice, plan.vouched, true, halt);
        if ((result != BlockRebuild::Result::Checked && result != BlockRebuild::Result::Unchecked)
        || rebuild_.count() != 1 || !sameBytes(rebuild_.packet(0), rebuild_.length(0), copy))
        return false;
    choice.normal[checked] = copies.normal[checked].best();
    handOverVouchedAhead(block, choice);
    return true;
}

RedundancyDecoder::LackingRows RedundancyDecoder::lackingRows(const RedundancyBlockDecoder& block) const
{
    // Last row first: while the block's packets still come, its last rows
    // are missing, and a block that cannot be rebuilt yet is told after a
    // few look-ups (a long block covers many packets).
    // A row whose only copies came well ahead of the stream stands for
    // nothing: its place is rebuilt as if they had not come (they stay in,
    // as the last resort of a choice that has no other row for it).
    const SlotStore& pending = store_.pending();
    LackingRows lacking;
    for (std::uint32_t i = block.k; i-- > 0;) {
        const std::uint64_t timestamp = (block.startTimestamp + block.duration * i) % kWireWrap;
        bool present = false;
        bool paced = false;
        for (std::size_t p = pending.lowerBound(timestamp);
             !paced && p < pending.usedCount() && pending.entry(p).timestamp == timestamp; ++p) {
            const PacketSlot& slot = pending.slotAt(p);
            if (!canBeRow(block, slot))
                continue;
            present = true;
            paced = slot.standing != static_cast<std::uint8_t>(CopyStanding::AheadOfStream);
        }
        // A packet another block rebuilt for the stream is no loss of a
        // block that overlaps that one (a copy's, off the stream's grid).
        if (!paced && !block.recovered && rebuiltLately(timestamp, block.port))
            present = paced = true;
        if (!present && ++lacking.missing > block.recoveryRowCount) {
            lacking.beyondRepair = true;
            return lacking;
        }
        lacking.onlyAhead += present && !paced ? 1u : 0u;
    }
    return lacking;
}

bool RedundancyDecoder::readyToTry(RedundancyBlockDecoder& block)
{
    if ((block.recovered && !block.rebuildAgain) || block.refused || block.recoveryRowCount == 0)
        return false;
    const LackingRows lacking = lackingRows(block);
    if (lacking.beyondRepair)
        return false;
    // A block whose recovery copies all came ahead of it is not aged yet
    // (its age counts from when the stream got near it).
    if (lacking.missing + lacking.onlyAhead == 0 || (block.paced && tooOld(block)))
        return false;
    // Where every normal row came (some only ahead of the stream's pace), no
    // packet is taken for lost that was not sent yet: a spare row may check
    // them now (a network whose path got shorter delivers the whole stream
    // ahead of the pace learnt on the longer one).
    if (lacking.missing > 0 && !mayTry(block)) {
        block.waits = RedundancyBlockDecoder::Wait::ForTheStream;
        return false;
    }
    block.waits = RedundancyBlockDecoder::Wait::None;
    return true;
}

RedundancyDecoder::TryPlan RedundancyDecoder::planTry(const RedundancyBlockDecoder& block) const
{
    TryPlan plan;
    plan.farOffPace = static_cast<std::uint32_t>(kFarOffPaceSeconds * config_.sampleRate.load());
    plan.shared = overSharedPlaces(block);
    plan.vouched = standingOf(block) >= ShapeStanding::Usual;
    plan.otherShape = !plan.vouched && shapes_.knowsUsualShape(block.port);
    // One choice only, of the best copies, for another shape than the
    // stream's (where it rebuilt blocks of its own), and for rows of the
    // stream's shape beside smaller ones at the start that hold its
    // packets: the stream's rows are as long as its longest packet. An
    // encoder that changed its shape sends one copy of each row, and its
    // blocks rebuild so; copies that overlap the stream's blocks, or have
    // rows of other sizes, cost it no more than that.
    plan.firstChoiceOnly = plan.otherShape || smallerRowsBeside(block);
    // Stray rows are looked for once every recovery row that will come is
    // in (each choice costs two decodes), never in a block of another shape
    // than the stream's, and normal rows only in one of the stream's own.
    if (!plan.firstChoiceOnly && (block.recoveryRowCount == block.m || streamPassed(block)))
        plan.strays = plan.vouched ? CopyChooser::Strays::AllRows : CopyChooser::Strays::RecoveryRows;
    // Once the stream's packets came past the block, no row of its can
    // come in time any more: every choice left is tried.
    plan.outOfTime = !plan.firstChoiceOnly && streamPassed(block);
    return plan;
}

bool RedundancyDecoder::tryChoices(RedundancyBlockDecoder& block, const TryPlan& plan, CopyChooser& chooser,
                                   TryState& state)
{
    RowChoice choice;
    std::array<std::uint64_t, kTriedChoices> tried{};
    std::size_t triedCount = 0;
    while (chooser.next(choice)) {
        if (choice.rebuilt == 0 || choice.recoveryTaken < choice.rebuilt || (plan.shared && !choice.canBeChecked()))
            continue;
        const std::uint64_t read = rowsRead(block, choice);
        if (seenBefore(tried.data(), triedCount, read)
            || seenBefore(block.failedChoices.data(), block.failedCount, read))
            continue;
        if (triedCount < kTriedChoices)
            tried[triedCount++] = read;
        // The block keeps some of its decodes for the choices with no row
        // to spare: until its time is out, for its last try; in that try,
        // the choices before them stop where those begin.
        const bool keep = !plan.firstChoiceOnly && !choice.noneToSpare;
        const BlockRebuild::Result result = runChoice(block, choice, plan.vouched, keep, state.halt);
        if (state.halt == Halt::KeptForTheLastTry && plan.outOfTime) {
            state.halt = Halt::None;
            chooser.skipToNoneToSpare();
            continue;
        }
        if (state.halt != Halt::None)
            return false;
        state.fallbackStaged = false;
        switch (afterChoice(block, plan, choice, read, result, state)) {
        case AfterChoice::TryAnother:
            continue;
        case AfterChoice::Stop:
            return false;
        case AfterChoice::Done:
            return true;
        }
    }
    return false;
}

RedundancyDecoder::AfterChoice RedundancyDecoder::afterChoice(RedundancyBlockDecoder& block, const TryPlan& plan,
                                                              const RowChoice& choice, std::uint64_t read,
                                                              BlockRebuild::Result result, TryState& state)
{
    switch (result) {
    case BlockRebuild::Result::Checked:
        handOverRebuilt(block, true);
        handOverVouchedAhead(block, choice);
        return AfterChoice::Done;
    case BlockRebuild::Result::Unchecked:
        if (choice.onlySure && !state.disagreed) {
            handOverRebuilt(block, true);
            return AfterChoice::Done;
        }
        if (!state.haveFallback) {
            state.fallback = choice;
            state.haveFallback = true;
            state.fallbackStaged = true;
        }
        if (!plan.firstChoiceOnly)
            return AfterChoice::TryAnother;
        break;
    case BlockRebuild::Result::TooFewRows:
        return AfterChoice::TryAnother;
    case BlockRebuild::Result::DecodeRefused:
    case BlockRebuild::Result::Disagreed:
    case BlockRebuild::Result::NotTheStreams:
        break;
    }
    state.lastFailure = result;
    state.disagreed = state.disagreed || result == BlockRebuild::Result::Disagreed;
    if (block.failedCount < RedundancyBlockDecoder::kFailedChoices)
        block.failedChoices[block.failedCount++] = read;
    // Another shape than the stream's is no shape of the stream's once its
    // one choice failed.
    if (plan.otherShape && result != BlockRebuild::Result::DecodeRefused) {
        reports_.reportRebuildFailure(block, result, rebuild_.mismatch());
        refuseShape(block);
        return AfterChoice::Done;
    }
    if (plan.firstChoiceOnly)
        return AfterChoice::Stop;
    if (result == BlockRebuild::Result::DecodeRefused || !choice.onlySure)
        return AfterChoice::TryAnother;
    // Sure rows alone that rebuild other packets: said once per block.
    logRows(block, choice);
    reports_.reportRebuildFailure(block, result, rebuild_.mismatch());
    // Rows that agree but rebuild other packets are no rows of the stream's
    // at this shape. (The stream's own shape, or any while none is known,
    // waits for its own rows: copies of its shape may have come first.)
    if (result == BlockRebuild::Result::NotTheStreams && choice.canBeChecked()) {
        refuseShape(block);
        return AfterChoice::Done;
    }
    return AfterChoice::TryAnother;
}

bool RedundancyDecoder::settleOnFallback(RedundancyBlockDecoder& block, const TryPlan& plan, TryState& state)
{
    // Unchecked, and not of sure rows alone: while a row to check it by may
    // still come in time, the block waits for it. One that takes a copy
    // that came ahead of the stream is the last resort: it waits until the
    // stream's own copy of that row, held back a while, would have come,
    // and the block's first place is due. (The judgement of
    // pace may be wrong about the stream's own: a rebuild it makes is never
    // thrown away for it.)
    if (state.fallback.takesAhead && !aheadRowsOwnOverdue(block)) {
        block.waits = RedundancyBlockDecoder::Wait::ForTheAheadRowsOwn;
        return false;
    }
    // (Once its place is due, no row comes in time any more.)
    if (block.recoveryRowCount < block.m && !streamPassed(block) && !aheadRowsOwnOverdue(block)) {
        block.waits = RedundancyBlockDecoder::Wait::ForARow;
        return false;
    }
    if (state.fallbackStaged
        || runChoice(block, state.fallback, plan.vouched, false, state.halt) == BlockRebuild::Result::Unchecked) {
        handOverRebuilt(block, false);
        return true;
    }
    return false;
}

bool RedundancyDecoder::settleAfterFailures(RedundancyBlockDecoder& block, const TryPlan& plan,
                                            const TryState& state)
{
    // Nothing passed. Another shape than the stream's is no shape of the
    // stream's; any block is given up once its decodes are spent (one the
    // stream rebuilt keeps what it handed on).
    const bool failed = state.lastFailure == BlockRebuild::Result::Disagreed
        || state.lastFailure == BlockRebuild::Result::NotTheStreams;
    if (failed && plan.otherShape && !state.haveFallback && !block.recovered && state.halt == Halt::None) {
        reports_.reportRebuildFailure(block, state.lastFailure, rebuild_.mismatch());
        refuseShape(block);
        return true;
    }
    if (block.decodes < RebuildBudget::kDecodesPerBlock || state.haveFallback) {
        if (state.halt == Halt::SecondSpent)
            block.waits = RedundancyBlockDecoder::Wait::ForTheBudget;
        // The choices kept for when no row can come any more (forged rows
        // may have come for every row the stream lost): tried once the
        // stream's packets came past the block.
        else if (!plan.outOfTime && !plan.firstChoiceOnly)
            block.waits = RedundancyBlockDecoder::Wait::ForARow;
        return false;
    }
    if (block.recovered) {
        block.rebuildAgain = false;
        return false;
    }
    if (state.lastFailure != BlockRebuild::Result::TooFewRows)
        reports_.reportRebuildFailure(block, state.lastFailure, rebuild_.mismatch());
    refuseShape(block);
    return true;
}

BlockRebuild::Result RedundancyDecoder::runChoice(RedundancyBlockDecoder& block, const RowChoice& choice,
                                                  bool vouched, bool keepForTheLastTry, Halt& halt)
{
    if (keepForTheLastTry && RebuildBudget::keptForTheLastTry(block.decodes)) {
        halt = Halt::KeptForTheLastTry;
        return BlockRebuild::Result::TooFewRows;
    }
    const std::uint64_t cost = BlockRebuild::cost(block, choice);
    if (!budget_.allows(block.decodes, cost, vouched, intakeArrivalNs_)) {
        halt = Halt::SecondSpent;
        return BlockRebuild::Result::TooFewRows;
    }
    reporter_.log(kTrace, "Restoring packets (k = {}, m = {}; rebuilding {} from {} recovery rows)", block.k,
                  block.m, choice.rebuilt, choice.recoveryTaken);
    const std::uint64_t before = rebuild_.decodesRun();
    const BlockRebuild::Result result = rebuild_.rebuild(block, choice);
    block.decodes += static_cast<std::uint32_t>(rebuild_.decodesRun() - before);
    budget_.spend(cost, intakeArrivalNs_);
    if (result == BlockRebuild::Result::DecodeRefused)
        reporter_.log(kWarning, "Failed to restore data from redundant blocks");
    return result;
}

void RedundancyDecoder::refuseShape(RedundancyBlockDecoder& block)
{
    store_.freeRecoveryRows(block);
    block.rows.fill(BlockRow{});
    block.recoveryRowCount = 0;
    block.waits = RedundancyBlockDecoder::Wait::None;
    block.refused = true;
}

void RedundancyDecoder::logRows(const RedundancyBlockDecoder& block, const RowChoice& choice)
{
    for (std::uint32_t i = 0; i < block.k; ++i) {
        if (choice.normal[i] == nullptr)
            reporter_.log(kTrace, "After recovery: Row {} of normal packets is missing", i);
        else
            reporter_.log(kTrace, "After recovery: Row {} of normal packets is version {}", i,
                          choice.normal[i]->data[0]);
    }
    for (std::uint32_t j = 0; j < block.m; ++j) {
        if (choice.recovery[j] == nullptr)
            reporter_.log(kTrace, "After recovery: Row {} of recovery packets is missing", j);
        else
            reporter_.log(kTrace, "After recovery: Row {} of recovery packets first byte {}", j,
                          choice.recovery[j]->data[0]);
    }
}

void RedundancyDecoder::handOverVouchedAhead(const RedundancyBlockDecoder& block, const RowChoice& choice)
{
    // A spare row agreed with the rows this rebuild took: a copy among them
    // that came ahead of the stream carries the stream's own bytes, and goes
    // on now as the block's packets do (it would otherwise wait as the last
    // resort for a place nothing else fills).
    // The receiver may release slots, or clear the store, while it takes a
    // packet: each slot is looked at afresh, the block's fields are copied
    // first, and a clear ends it.
    const std::uint64_t epoch = epoch_;
    const std::uint64_t start = block.startTimestamp;
    const std::uint64_t duration = block.duration;
    const std::uint32_t k = block.k;
    const std::int32_t port = block.port;
    for (std::uint32_t i = 0; i < k && epoch_ == epoch; ++i) {
        PacketSlot* copy = choice.normal[i];
        const std::uint64_t timestamp = (start + duration * i) % kWireWrap;
        if (copy == nullptr || copy->state != PacketSlot::Pending || copy->timestamp != timestamp
            || copy->standing != static_cast<std::uint8_t>(CopyStanding::AheadOfStream))
            continue;
        // The stream's own from now on: it ranks as such, and says where
        // the stream got to.
        copy->standing = static_cast<std::uint8_t>(CopyStanding::Unjudged);
        noteStreamReach(timestamp);
        const std::uint32_t size = copy->size;
        const std::uint64_t fingerprint = copy->fingerprint;
        const std::int64_t arrivalNs = copy->arrivalNs;
        std::memcpy(vouched_.data(), copy->data, size);
        sink_.copyConfirmed(timestamp, fingerprint, arrivalNs);
        if (epoch_ == epoch)
            sink_.onRebuiltPacket(vouched_.data(), size, intakeArrivalNs_, port);
    }
}

void RedundancyDecoder::handOverRebuilt(RedundancyBlockDecoder& block, bool trusted)
{
    // Rebuilt again with other rows into the same packets: they went on
    // already.
    const std::uint64_t fingerprint = rebuild_.fingerprint();
    const bool handedOnAlready = block.recovered && block.rebuiltFingerprint == fingerprint;
    block.rebuiltFingerprint = fingerprint;
    block.recovered = true;
    block.waits = RedundancyBlockDecoder::Wait::None;
    // Rebuilt with a copy that may not be the stream's: once more recovery
    // rows come, it is rebuilt again without it.
    block.rebuildAgain = !trusted;
    block.mConfirmed = rebuild_.beyondParity();
    shapes_.noteRebuilt(block.port, block.startTimestamp, block.duration, block.k, block.m, rebuild_.beyondParity());
    releaseOtherShapes(block);
    delayAdvice_.adviseFor(DelayAdvice::Block{block.startTimestamp, block.duration, block.k, block.m, block.port});

    // The staging area is left alone until the hand-over ends: the receiver
    // may release this block or clear every slot while it takes a packet.
    const std::int32_t port = block.port;
    const std::uint64_t epoch = epoch_;
    std::uint32_t taken = 0;
    for (std::uint32_t i = 0; i < rebuild_.count() && !handedOnAlready; ++i) {
        if (epoch_ != epoch)
            break; // the stream position moved: these packets belong to no stream any more
        std::uint64_t timestamp = 0;
        std::uint64_t duration = 0;
        const bool stamped = sink_.readStamp(rebuild_.packet(i), rebuild_.length(i), timestamp, duration);
        if (!sink_.onRebuiltPacket(rebuild_.packet(i), rebuild_.length(i), intakeArrivalNs_, port))
            continue;
        ++taken;
        if (stamped && epoch_ == epoch) {
            rebuilt_[rebuiltNext_] = RebuiltPacket{timestamp, port};
            rebuiltNext_ = (rebuiltNext_ + 1) % kRebuiltPackets;
        }
    }
    // Only packets that parsed and went on count.
    if (taken > 0)
        reporter_.log(kInfo, "Recovered {} blocks", taken);
}

} // namespace recovery
