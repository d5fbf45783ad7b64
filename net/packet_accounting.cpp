/*
 * Finds the samples a stream missed by comparing each packet with the timestamp expected next. A
 * new timestamp goes into three stores at once: a heap with the earliest arrival on top, a heap
 * with the earliest start on top, and a sorted list of the fingerprints seen there and what
 * decoded. `markDecoded` adds the decode result to that list, and `account` reads it back before
 * moving the expected timestamp on. The list entry must therefore outlast the accounting: after
 * `forget`, a packet counts as never decoded.
 */
#include "net/packet_accounting.h"

#include <algorithm>
#include <cstring>

#include "recovery/row_padding.h"
#include "status/quillmux_status.h"

namespace TRP {

namespace {

// 64-bit multiply-xor over 8-byte words: cheap enough for every datagram of
// a flood. Byte 1 is taken through `byte1Mask`.
uint64_t fingerprintWithByte1(const uint8_t* data, uint32_t size, uint8_t byte1Mask)
{
    constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
    // The size goes into the start value because the last word is filled up with zeros; without
    // it, data with and without a trailing zero byte could give the same result.
    uint64_t hash = 0xCBF29CE484222325ull ^ size;
    auto mix = [&hash](const uint8_t* bytes, uint32_t count, uint8_t mask) {
        uint8_t word[8] = {};
        std::memcpy(word, bytes, count);
        word[1] &= mask;
        uint64_t value = 0;
        std::memcpy(&value, word, 8);
        hash = (hash ^ value) * kMultiplier;
    };
    uint32_t i = 0;
    for (; i + 8 <= size; i += 8) {
        // Only in the first word is `word[1]` the datagram's byte 1, so the mask applies there
        // alone.
        mix(data + i, 8, i == 0 ? byte1Mask : 0xFF);
        hash ^= hash >> 29;
    }
    // Takes the 0 to 7 bytes left over. With 20 bytes, words start at 0 and 8 and this takes the
    // last 4; under 8 bytes it is the first word and gets the mask.
    mix(data + i, size - i, i == 0 ? byte1Mask : 0xFF);
    return hash ^ (hash >> 32);
}

} // namespace

uint64_t datagramFingerprint(const uint8_t* data, uint32_t size) { return fingerprintWithByte1(data, size, 0xFF); }

uint64_t sentFingerprint(const uint8_t* rebuilt, uint32_t size)
{
    // Padding a row writes a count into these bits of byte 1. With them cleared, a rebuilt packet
    // gives the fingerprint of the one sent, if that had the bits at zero.
    return fingerprintWithByte1(rebuilt, size, static_cast<uint8_t>(~recovery::kPaddingCountBits));
}

namespace {

// Heap orders: the element that belongs on top compares greater.
bool arrivesLater(const RegisteredPacket& a, const RegisteredPacket& b)
{
    return a.arrivalNs > b.arrivalNs;
}

bool startsLater(const RegisteredPacket& a, const RegisteredPacket& b)
{
    // Follows Timestamp's own order, while `duplicates_` is sorted by the plain 64-bit value.
    return Timestamp::isBefore(Timestamp(b.timestamp), Timestamp(a.timestamp));
}

} // namespace

PacketAccounting::PacketAccounting(PacketReporter reporter, uint32_t capacity) : reporter_(reporter), capacity_(capacity)
{
    expiry_.reserve(capacity);
    accounting_.reserve(capacity);
    duplicates_.reserve(capacity);
}

void PacketAccounting::registerPacket(uint64_t timestamp, uint64_t duration, int64_t arrivalNs, uint64_t fingerprint)
{
    // A further copy only adds its fingerprint; the heap entries keep the arrival and duration of
    // the first. Once the places are full, `next` wraps round and fingerprints are overwritten.
    if (const auto at = held(timestamp); at != duplicates_.end()) {
        at->fingerprints[at->next] = fingerprint;
        at->next = static_cast<uint8_t>((at->next + 1) % kCopiesPerTimestamp);
        if (at->count < kCopiesPerTimestamp)
            ++at->count;
        return;
    }
    // All three are checked before the first insert, so a packet is in every store or in none.
    if (expiry_.size() >= capacity_ || accounting_.size() >= capacity_ || duplicates_.size() >= capacity_) {
        char text[128];
        const auto written = fmt::format_to_n(text, sizeof text - 1, "Packet buffer full - failed to register packet ({}, {}, {})",
                                              expiry_.size(), accounting_.size(), duplicates_.size());
        // `written.size` is the length the full text would have had, so it is cut to what fits the
        // buffer.
        reporter_.packetStatus(kStatusCritical, std::string_view(text, std::min(written.size, sizeof text - 1)));
        reporter_.log(QuillLogger::kCritical, "Packet buffer full - failed to register packet ({}, {}, {})",
                      expiry_.size(), accounting_.size(), duplicates_.size());
        return;
    }
    // The end is kept in 32 bits: 4294967000 plus 960 gives 664.
    const RegisteredPacket entry{timestamp, arrivalNs, static_cast<uint32_t>(timestamp + static_cast<uint32_t>(duration))};
    expiry_.push_back(entry);
    std::push_heap(expiry_.begin(), expiry_.end(), arrivesLater);
    accounting_.push_back(entry);
    std::push_heap(accounting_.begin(), accounting_.end(), startsLater);
    HeldTimestamp copy;
    copy.timestamp = timestamp;
    copy.fingerprints[0] = fingerprint;
    copy.count = 1;
    copy.next = 1;
    // Inserted in sorted place, as the binary search in `held` relies on it.
    duplicates_.insert(std::lower_bound(duplicates_.begin(), duplicates_.end(), timestamp,
                                        [](const HeldTimestamp& h, uint64_t t) { return h.timestamp < t; }),
                       copy);
}

PacketAccounting::HeldTimestamp* PacketAccounting::held(uint64_t timestamp)
{
    const auto at = std::lower_bound(duplicates_.begin(), duplicates_.end(), timestamp,
                                     [](const HeldTimestamp& h, uint64_t t) { return h.timestamp < t; });
    // Not found is `end()`, never null. A pointer returned here is good only until the list next
    // changes.
    return at != duplicates_.end() && at->timestamp == timestamp ? at : duplicates_.end();
}

const PacketAccounting::HeldTimestamp* PacketAccounting::held(uint64_t timestamp) const
{
    const auto at = std::lower_bound(duplicates_.begin(), duplicates_.end(), timestamp,
                                     [](const HeldTimestamp& h, uint64_t t) { return h.timestamp < t; });
    return at != duplicates_.end() && at->timestamp == timestamp ? at : duplicates_.end();
}

void PacketAccounting::forgetCopy(uint64_t timestamp, uint64_t fingerprint)
{
    const auto at = held(timestamp);
    if (at == duplicates_.end())
        return;
    for (uint8_t i = 0; i < at->count; ++i) {
        if (at->fingerprints[i] != fingerprint)
            continue;
        // Its place goes to the newest of the others (the list is kept
        // without gaps, in the order a further copy replaces them).
        at->fingerprints[i] = at->fingerprints[at->count - 1];
        // With its last copy forgotten the timestamp stays in the list at count 0: `isDuplicate`
        // by timestamp is still true, by fingerprint false.
        --at->count;
        at->next = static_cast<uint8_t>(at->count % kCopiesPerTimestamp);
        return;
    }
}

void PacketAccounting::markDecoded(uint64_t timestamp, uint32_t duration, bool received, bool reset, uint64_t sent)
{
    // A timestamp that is not in the list is passed over, so registering has to come first. A
    // duration of 0 means not decoded to the readers of this field.
    if (const auto at = held(timestamp); at != duplicates_.end()) {
        at->decodedDuration = duration;
        at->decodedReceived = received;
        at->decodedSent = sent;
        at->decodedReset = reset;
    }
}

bool PacketAccounting::decodedFromOtherBytes(uint64_t timestamp, uint64_t fingerprint, bool reset) const
{
    const auto at = held(timestamp);
    if (at == duplicates_.end() || at->decodedDuration == 0)
        return false;
    // Only where a normal packet decoded: a reset packet may decode in a
    // place as the last resort (forged, come ahead of the stream) before
    // the stream's own copy of it comes; and forged copies of the stream's
    // reset packets, each with another field, go to the reset gate, which
    // reports them.
    if (at->decodedReset)
        return false;
    // A normal packet decoded here, so a reset packet cannot be the same bytes.
    if (reset)
        return true;
    // For a received packet, any kept fingerprint counts as known. A rebuilt one is compared with
    // the single fingerprint passed to `markDecoded` as `sent`.
    return at->decodedReceived ? !isDuplicate(timestamp, fingerprint) : fingerprint != at->decodedSent;
}

bool PacketAccounting::decodedFromOtherReset(uint64_t timestamp, uint64_t fingerprint) const
{
    const auto at = held(timestamp);
    // The counterpart for places where a reset packet decoded, limited to one that was received.
    return at != duplicates_.end() && at->decodedDuration != 0 && at->decodedReset && at->decodedReceived
        && !isDuplicate(timestamp, fingerprint);
}

bool PacketAccounting::decoded(uint64_t timestamp) const
{
    const auto at = held(timestamp);
    return at != duplicates_.end() && at->decodedDuration != 0;
}

bool PacketAccounting::isDuplicate(uint64_t timestamp) const
{
    return held(timestamp) != duplicates_.end();
}

bool PacketAccounting::isDuplicate(uint64_t timestamp, uint64_t fingerprint) const
{
    const auto at = held(timestamp);
    if (at == duplicates_.end())
        return false;
    for (int i = 0; i < at->count; ++i)
        if (at->fingerprints[static_cast<size_t>(i)] == fingerprint)
            return true;
    return false;
}

void PacketAccounting::reset(uint64_t timestamp)
{
    expected_ = timestamp;
    // 0 means no line yet: `continuesLine` then accepts only the exact expected timestamp.
    lineDuration_ = 0;
    anchored_ = true;
    expiry_.clear();
    accounting_.clear();
    duplicates_.clear();
}

void PacketAccounting::startAtFirstDecoded()
{
    // Has an effect only before a packet has set the line. `account` then passes over packets
    // until one that decoded, and starts there.
    if (lineDuration_ == 0)
        anchored_ = false;
}

void PacketAccounting::forget(uint64_t timestamp)
{
    if (const auto at = held(timestamp); at != duplicates_.end())
        duplicates_.erase(at);
}

void PacketAccounting::popExpiry()
{
    // `pop_heap` moves the top to the back, where it is removed. It needs the order used for
    // pushing, and a heap that is not empty.
    std::pop_heap(expiry_.begin(), expiry_.end(), arrivesLater);
    expiry_.pop_back();
}

void PacketAccounting::popAccounting()
{
    std::pop_heap(accounting_.begin(), accounting_.end(), startsLater);
    accounting_.pop_back();
}

bool PacketAccounting::continuesLine(uint64_t timestamp, uint32_t duration) const
{
    if (lineDuration_ == 0)
        return timestamp == expected_;
    if (duration != lineDuration_)
        return false;
    const Timestamp start(timestamp);
    const Timestamp expected(expected_);
    // With 10000 expected and a line of 960, a packet at 11920 is on the line (1920 is two packets
    // on), one at 12000 is not. The difference is taken in 32 bits.
    return (start == expected || Timestamp::isBefore(expected, start))
        && static_cast<uint32_t>(timestamp - expected_) % lineDuration_ == 0;
}

void PacketAccounting::account(const RegisteredPacket& packet, QuillmuxStatus* status)
{
    const auto copies = held(packet.timestamp);
    const bool decoded = copies != duplicates_.end() && copies->decodedDuration != 0;
    // What decoded outweighs the duration given at registration.
    const uint64_t end = decoded ? static_cast<uint32_t>(packet.timestamp + copies->decodedDuration) : packet.end;
    // The 32-bit difference undoes the wrap: end 664 less start 4294967000 is 960 again.
    const auto duration = static_cast<uint32_t>(end - packet.timestamp);
    if (!anchored_) {
        if (!decoded) {
            reporter_.log(QuillLogger::kTrace, "Packet stats: packet {} before the stream's start never decoded; not counted",
                          packet.timestamp);
            return;
        }
        anchored_ = true;
        expected_ = packet.timestamp;
    }
    // Keeps a stray packet that never decoded from moving the line or being reported as a gap.
    if (!decoded && !continuesLine(packet.timestamp, duration)) {
        reporter_.log(QuillLogger::kTrace, "Packet stats: packet {} never decoded and is off the stream's line; not counted",
                      packet.timestamp);
        return;
    }
    const Timestamp expected(expected_);
    const Timestamp start(packet.timestamp);
    // A packet on the line that did not decode moves it on too: it came, so it is not missed.
    if (start == expected) {
        expected_ = end;
        lineDuration_ = duration;
        return;
    }
    // Another start with the same end as the stream so far: nothing new is covered and the line
    // stays.
    if (end == expected_) {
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
        // With 10000 expected, a packet from 9520 to 10480 moves the line to 10480; one ending at
        // 9900 must not pull it back.
        if (Timestamp::isBefore(expected, Timestamp(end))) {
            expected_ = end;
            lineDuration_ = duration;
        }
        return;
    }
    // With 10000 expected, a packet at 12880 means 2880 samples missed; at 960 a packet, 13840 is
    // expected next.
    const uint32_t missed = static_cast<uint32_t>(packet.timestamp - expected_);
    if (status != nullptr)
        status->packetsExpected(expected_, packet.timestamp);
    reporter_.log(QuillLogger::kWarning,
                  "Packet stats: Missed {} samples (did not receive packet with timestamp {}, now @ {})", missed,
                  expected_, packet.timestamp);
    expected_ = end;
    lineDuration_ = duration;
}

} // namespace TRP
