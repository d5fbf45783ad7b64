#pragma once
// The stream's one ordering of timestamps, as packet recovery uses it.
#include <cstdint>

#include "net/timestamp.h"

namespace recovery {

// A block whose last timestamp (taken modulo 2^32) lies before the stream
// position `current` can no longer help: every packet of it is late.
inline bool endsBefore(std::uint64_t end, std::uint64_t current)
{
    return Timestamp::isBefore(Timestamp(end), Timestamp(current));
}

} // namespace recovery
