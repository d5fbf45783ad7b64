#include "net/packet_accounting.h"

#include <algorithm>

#include "status/quillmux_status.h"

namespace TRP {

namespace {

// Heap orders: the element that belongs on top compares greater.
bool arrivesLater(const RegisteredPacket& a, const RegisteredPacket& b)
{
    return a.arrivalNs > b.arrivalNs;
}

bool startsLater(const RegisteredPacket& a, const RegisteredPacket& b)
{
    return Timestamp::isBefore(Timestamp(b.timestamp), Timestamp(a.timestamp));
}

} // namespace

PacketAccounting::PacketAccounting(PacketReporter reporter, uint32_t capacity) : reporter_(reporter), capacity_(capacity)
{
    expiry_.reserve(capacity);
    accounting_.reserve(capacity);
    duplicates_.reserve(capacity);
}

void PacketAccounting::registerPacket(uint64_t timestamp, uint64_t duration, int64_t arrivalNs)
{
    if (expiry_.size() >= capacity_ || accounting_.size() >= capacity_ || duplicates_.size() >= capacity_) {
        char text[128];
        const auto written = fmt::format_to_n(text, sizeof text - 1, "Packet buffer full - failed to register packet ({}, {}, {})",
                                              expiry_.size(), accounting_.size(), duplicates_.size());
        reporter_.packetStatus(kStatusCritical, std::string_view(text, std::min(written.size, sizeof text - 1)));
        reporter_.log(QuillLogger::kCritical, "Packet buffer full - failed to register packet ({}, {}, {})",
                      expiry_.size(), accounting_.size(), duplicates_.size());
        return;
    }
    const RegisteredPacket entry{timestamp, arrivalNs, static_cast<uint32_t>(timestamp + static_cast<uint32_t>(duration))};
    expiry_.push_back(entry);
    std::push_heap(expiry_.begin(), expiry_.end(), arrivesLater);
    accounting_.push_back(entry);
    std::push_heap(accounting_.begin(), accounting_.end(), startsLater);
    const auto at = std::lower_bound(duplicates_.begin(), duplicates_.end(), timestamp);
    if (at == duplicates_.end() || *at != timestamp)
        duplicates_.insert(at, timestamp);
}

bool PacketAccounting::isDuplicate(uint64_t timestamp) const
{
    return std::binary_search(duplicates_.begin(), duplicates_.end(), timestamp);
}

void PacketAccounting::reset(uint64_t timestamp)
{
    expected_ = timestamp;
    expiry_.clear();
    accounting_.clear();
    duplicates_.clear();
}

void PacketAccounting::forget(uint64_t timestamp)
{
    const auto at = std::lower_bound(duplicates_.begin(), duplicates_.end(), timestamp);
    if (at != duplicates_.end() && *at == timestamp)
        duplicates_.erase(at);
}

void PacketAccounting::popExpiry()
{
    std::pop_heap(expiry_.begin(), expiry_.end(), arrivesLater);
    expiry_.pop_back();
}

void PacketAccounting::popAccounting()
{
    std::pop_heap(accounting_.begin(), accounting_.end(), startsLater);
    accounting_.pop_back();
}

void PacketAccounting::account(const RegisteredPacket& packet, QuillmuxStatus* status)
{
    const Timestamp expected(expected_);
    const Timestamp start(packet.timestamp);
    if (start == expected) {
        expected_ = packet.end;
        return;
    }
    if (packet.end == expected_) {
        reporter_.log(QuillLogger::kTrace, "Received packet with double timestamp {}, receiving double stream",
                      expected_);
        return;
    }
    if (Timestamp::isBefore(start, expected)) {
        // It starts inside what the stream already covered: no samples are
        // missing, and the stream goes on from the later of the two ends.
        reporter_.log(QuillLogger::kWarning,
                      "Packet stats: packet {} overlaps the stream before it (expected timestamp {})",
                      packet.timestamp, expected_);
        if (Timestamp::isBefore(expected, Timestamp(packet.end)))
            expected_ = packet.end;
        return;
    }
    const uint32_t missed = static_cast<uint32_t>(packet.timestamp - expected_);
    if (status != nullptr)
        status->packetsExpected(expected_, packet.timestamp);
    reporter_.log(QuillLogger::kWarning,
                  "Packet stats: Missed {} samples (did not receive packet with timestamp {}, now @ {})", missed,
                  expected_, packet.timestamp);
    expected_ = packet.end;
}

} // namespace TRP
