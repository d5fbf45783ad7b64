/*
 * Unpacks the bit-packed header and, as a separate step, judges whether its values can describe a
 * block; parsing fails only on length, so the fields stay unchecked until that second step.
 */
#include "recovery/recovery_header.h"

#include "recovery/redundancy_block.h"
#include "stream/bit_reader.h"

namespace recovery {

bool parseRecoveryHeader(const std::uint8_t* data, std::uint32_t size, RecoveryHeader& header)
{
    if (size < kRecoveryHeaderBytes) {
        return false;
    }
    // The size test above covers every field, so no read below can fail.
    TRP::BitReader bits(data, kRecoveryHeaderBytes);
    std::uint32_t version = 0, flag = 0, timestamp = 0, duration = 0, row = 0, k = 0, m = 0, spare = 0;
    // The widths add up to 88 bits and each read starts where the last ended, so the order of the
    // reads is the layout.
    bits.read(8, version);
    bits.read(1, flag);
    bits.read(32, timestamp);
    bits.read(16, duration);
    bits.read(8, row);
    bits.read(8, k);
    bits.read(8, m);
    bits.read(7, spare);
    header.version = static_cast<std::uint8_t>(version);
    header.timestamp = timestamp;
    header.duration = duration;
    header.row = static_cast<std::uint8_t>(row);
    header.k = static_cast<std::uint8_t>(k);
    header.m = static_cast<std::uint8_t>(m);
    header.headerLength = static_cast<std::int32_t>(kRecoveryHeaderBytes);
    return true;
}

RecoveryRefusal checkRecoveryHeader(const RecoveryHeader& header)
{
    if (header.k == 0 || header.m == 0)
        return RecoveryRefusal::KOrMZero;
    // Summed in 32 bits, so it cannot wrap: 200 + 56 passes, 200 + 57 is refused.
    if (std::uint32_t{header.k} + header.m > RedundancyBlockDecoder::kRowCapacity)
        return RecoveryRefusal::TooManyRows;
    if (header.duration == 0)
        return RecoveryRefusal::DurationZero;
    // m is at least 1 here; m = 4 allows rows 0 to 3.
    if (header.row >= header.m)
        return RecoveryRefusal::RowIndex;
    return RecoveryRefusal::None;
}

} // namespace recovery
