/*
 * Turns refusals and rebuild failures of redundancy blocks into log lines and, for most of them,
 * an error status, at most once per block while that block is remembered. Every report first
 * passes firstRefusalOfBlock, which looks up the block's start and port in a small ring shared by
 * all kinds of report, so whichever comes first silences the others for that block. The reports
 * decide nothing about the packets: callers have already judged them, and the code here picks only
 * the wording. The shape judge is read just to tell which duration a refused one conflicts with.
 */
#include "recovery/refusal_reports.h"

#include "recovery/shape_judge.h"

namespace recovery {

namespace {

using QuillLogger::kCritical;
using QuillLogger::kError;
using QuillLogger::kTrace;
using QuillLogger::kWarning;

} // namespace

RefusalReports::RefusalReports(PacketReporter reporter, const ShapeJudge& shapes)
    : reporter_(reporter),
      shapes_(shapes)
{
}

// Forgets the remembered blocks, so one reported before is reported again at its next refusal. The
// write position goes back to 0 as well, which makes the ring start over from its first entry.
void RefusalReports::reset()
{
    refusedBlocks_.fill(RefusedBlock{});
    refusedNext_ = 0;
}

// Asks and records in one step: a true answer has already stored the block, so call it only when
// the report is really going out, and once per report. A second call for the same start and port
// returns false. Both must match, so the same start on another port is a block of its own.
bool RefusalReports::firstRefusalOfBlock(std::uint64_t start, std::int32_t port)
{
    for (const RefusedBlock& refused : refusedBlocks_)
        if (refused.port == port && refused.start == start)
            return false;
    // A new block overwrites the oldest entry once the ring is full, and that older block may then
    // be reported again. A repeated refusal returns above without renewing its entry, so age
    // counts from the first report, not the last.
    refusedBlocks_[refusedNext_] = RefusedBlock{start, port};
    refusedNext_ = (refusedNext_ + 1) % kRefusedBlocks;
    return true;
}

// For faults found in the header's own fields. The block is identified by the header's timestamp,
// which is the start of its block, so many bad packets of one block give one line even when their
// faults differ.
void RefusalReports::reportRecoveryRefusal(RecoveryRefusal refusal, const RecoveryHeader& header, std::int32_t port)
{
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

void RefusalReports::reportRowBytes(const RecoveryHeader& header, std::int32_t port, std::uint32_t rowBytes)
{
    if (!firstRefusalOfBlock(header.timestamp, port))
        return;
    reporter_.packetStatus(kStatusError, kBitstreamErrorText);
    reporter_.log(kWarning, "Invalid payload for redundancy packets - {} bytes is not a multiple of 8", rowBytes);
}

// A blockDuration of 0 means there is no earlier block duration to quote; the wording then comes
// from what is known of the stream.
void RefusalReports::reportDurationRefusal(const RecoveryHeader& header, std::int32_t port,
                                           std::uint64_t blockDuration)
{
    if (!firstRefusalOfBlock(header.timestamp, port))
        return;
    reporter_.packetStatus(kStatusError, kBitstreamErrorText);
    // Example: the stream is known to use 960 only. A header with 960 is refused over its block's
    // normal packets, while one with 480 is said not to match the stream's 960. When no stream
    // duration is known, the normal packets are named too, as first() would have nothing to quote.
    if (blockDuration != 0)
        reporter_.log(kWarning, "Invalid redundancy packet received - duration {} does not match earlier received {}",
                      header.duration, blockDuration);
    else if (shapes_.streamDurations().contains(header.duration) || !shapes_.streamDurations().known())
        reporter_.log(kWarning, "Invalid redundancy packet received - duration {} does not match the normal packets "
                                "of its block",
                      header.duration);
    else
        reporter_.log(kWarning, "Invalid redundancy packet received - duration {} does not match the stream's {}",
                      header.duration, shapes_.streamDurations().first());
}

void RefusalReports::reportRowSizeRefusal(const RecoveryHeader& header, std::int32_t port, std::uint32_t rowBytes)
{
    if (!firstRefusalOfBlock(header.timestamp, port))
        return;
    reporter_.packetStatus(kStatusError, kBitstreamErrorText);
    reporter_.log(kWarning, "Invalid payload for redundancy packets - rows of {} bytes are shorter than a packet of "
                            "block {}",
                  rowBytes, header.timestamp);
}

void RefusalReports::reportShapeRefusal(const RedundancyBlockDecoder& confirmed, const RecoveryHeader& header,
                                        std::uint32_t rowBytes, std::int32_t port)
{
    // These are worked out before firstRefusalOfBlock is asked, since asking records the block: a
    // harmless difference must not use up its one report. Example: against a confirmed k,m of 4,2
    // whose m is not confirmed, a header of 4,3 with equal duration and row size returns silently,
    // and a later header with k 5 is still reported.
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
    // Only the first difference is named, in the order duration, counts, row size.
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

void RefusalReports::reportNoRoomAtStart(const RecoveryHeader& header, std::int32_t port, std::size_t shapes)
{
    if (!firstRefusalOfBlock(header.timestamp, port))
        return;
    reporter_.packetStatus(kStatusError, kBitstreamErrorText);
    reporter_.log(kWarning, "Invalid redundancy packet received - block {} has {} other headers already",
                  header.timestamp, shapes);
}

// Nothing is refused yet, so no error status is sent. The block is still recorded, under the start
// and port of the one already open, and later refusals at that start stay silent while it is
// remembered.
void RefusalReports::reportTwoShapes(const RedundancyBlockDecoder& other, const RecoveryHeader& header,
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

void RefusalReports::reportNormalRefusal(const RedundancyBlockDecoder& block, std::uint64_t timestamp,
                                         std::uint64_t duration)
{
    if (!firstRefusalOfBlock(block.startTimestamp, block.port))
        return;
    reporter_.packetStatus(kStatusError, kBitstreamErrorText);
    reporter_.log(kWarning, "Invalid data packet received - duration {} does not match earlier received {}",
                  duration, block.duration);
    reporter_.log(kTrace, "Rejected normal packet {} for {}-{}", timestamp, block.startTimestamp,
                  block.endTimestamp);
}

// Mismatch is read only for results other than Disagreed, which concerns the block as a whole and
// no single row.
void RefusalReports::reportRebuildFailure(const RedundancyBlockDecoder& block, BlockRebuild::Result result,
                                          const BlockRebuild::Mismatch& mismatch)
{
    if (!firstRefusalOfBlock(block.startTimestamp, block.port))
        return;
    if (result == BlockRebuild::Result::Disagreed) {
        reporter_.packetStatus(kStatusError, kBitstreamErrorText);
        reporter_.log(kWarning,
                      "Recovery packets for {}-{} with k,m {},{} do not agree with the block's packets: refused",
                      block.startTimestamp, block.endTimestamp, block.k, block.m);
        return;
    }
    // The error status goes out only for a packet with another stamp; the other two kinds are just
    // logged, at higher levels than a warning.
    switch (mismatch.kind) {
    case BlockRebuild::Mismatch::Kind::NoLength:
        reporter_.log(kError, "Rebuilt packet of row {} has no valid length (row of {} bytes); dropped", mismatch.row,
                      block.payloadBytes);
        break;
    case BlockRebuild::Mismatch::Kind::NotAPacket:
        // Garbage (recovery packets of another stream, or forged): never
        // handed on, and never counted as recovered.
        reporter_.log(kCritical, "An error occurred while trying to recover packets");
        break;
    case BlockRebuild::Mismatch::Kind::OtherStamp:
        reporter_.packetStatus(kStatusError, kBitstreamErrorText);
        reporter_.log(kWarning, "Rebuilt packet of row {} is not the stream's packet {}: recovery packets for {}-{} "
                                "with k,m {},{} refused",
                      mismatch.row, mismatch.expected, block.startTimestamp, block.endTimestamp, block.k, block.m);
        break;
    }
}

} // namespace recovery
