#include "status/packet_error_channel.h"

#include <cstring>
#include <functional>
#include <thread>

#include "logging/line_kind.h"
#include "platform/clock.h"

namespace {

// The summary of an overflow gate: its repeats are of several kinds, so no
// one line's values stand for them.
constexpr std::string_view kOtherKindsText = "(lines of other kinds)";

} // namespace

PacketErrorChannel::PacketErrorChannel(QuillLogger::Logger* logger, StatusMessageSink* status,
                                       std::function<int64_t()> clock)
    : logger_(logger), status_(status), clock_(std::move(clock))
{
    for (Kind* overflow : {&overflow_, &textOverflow_})
        overflow->sharesKinds = true;
}

int64_t PacketErrorChannel::now() const
{
    if (clock_)
        return clock_();
    return platform::steadyNowNs(); // the program's steady clock (tests and fuzzing install their own)
}

bool PacketErrorChannel::hold(Kind& slot, uint64_t key)
{
    // Paired with forgetIfQuiet(): either this sees the slot claimed, or
    // the claim sees this user.
    slot.users.fetch_add(1, std::memory_order_seq_cst);
    if (slot.key.load(std::memory_order_seq_cst) == key)
        return true;
    slot.users.fetch_sub(1, std::memory_order_release);
    return false;
}

bool PacketErrorChannel::quiet(const Kind& slot, int64_t t)
{
    // Its next line would be written at once, with no count: forgetting the
    // kind changes no line.
    const int64_t seen = slot.lastSeen.load(std::memory_order_relaxed);
    const int64_t written = slot.lastWritten.load(std::memory_order_relaxed);
    return seen != kNever && t - seen >= kPeriodNs && (written == kNever || t - written >= kPeriodNs) &&
           slot.repeats.load(std::memory_order_acquire) == 0;
}

void PacketErrorChannel::forgetIfQuiet(Kind& slot, int64_t t)
{
    uint64_t old = slot.key.load(std::memory_order_acquire);
    if (old == 0 || old == kForgotten || old == kClaimed || !quiet(slot, t) ||
        !slot.key.compare_exchange_strong(old, kClaimed, std::memory_order_seq_cst))
        return;
    // No one can start using the slot now; one who did before is seen here,
    // and so is all that the slot's last users did.
    if (slot.users.load(std::memory_order_seq_cst) != 0 || !quiet(slot, t)) {
        slot.key.store(old, std::memory_order_release);
        return;
    }
    slot.lastWritten.store(kNever, std::memory_order_relaxed);
    slot.lastSeen.store(kNever, std::memory_order_relaxed);
    slot.latestLength = 0;
    slot.key.store(kForgotten, std::memory_order_release);
}

template <size_t N>
PacketErrorChannel::Kind& PacketErrorChannel::kindOf(Kind (&table)[N], Kind& overflow, uint64_t key)
{
    // A slot is never emptied again (a forgotten kind leaves a mark that
    // lookups pass over), so a kind sits before the first free slot of its
    // probe sequence.
    const auto start = static_cast<size_t>(std::hash<uint64_t>{}(key) % N);
    // A second look when another thread took the open slot first: maybe for
    // this same kind.
    for (int look = 0; look < 2; ++look) {
        Kind* open = nullptr;
        uint64_t openKey = 0;
        for (size_t probe = 0; probe < N; ++probe) {
            Kind& slot = table[(start + probe) % N];
            const uint64_t found = slot.key.load(std::memory_order_acquire);
            if (found == key && hold(slot, key))
                return slot;
            if ((found == 0 || found == kForgotten) && open == nullptr) {
                open = &slot;
                openKey = found;
            }
            if (found == 0)
                break;
        }
        if (open == nullptr)
            break;
        if (open->key.compare_exchange_strong(openKey, key, std::memory_order_acq_rel) && hold(*open, key))
            return *open;
    }
    overflow.users.fetch_add(1, std::memory_order_acquire);
    return overflow;
}

PacketErrorChannel::Kind& PacketErrorChannel::callSiteKind(std::string_view literal)
{
    return kindOf(kinds_, overflow_, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(literal.data())));
}

PacketErrorChannel::Passage PacketErrorChannel::pass(Kind& slot, int level, int64_t t)
{
    slot.level.store(level, std::memory_order_relaxed);
    slot.lastSeen.store(t, std::memory_order_relaxed);
    int64_t last = slot.lastWritten.load(std::memory_order_acquire);
    while (last == kNever || t - last >= kPeriodNs) {
        if (slot.lastWritten.compare_exchange_weak(last, t, std::memory_order_acq_rel))
            return {false, slot.repeats.exchange(0, std::memory_order_acq_rel),
                    last == kNever ? 0 : (t - last) / 1'000'000'000};
    }
    return {true, 0, 0};
}

void PacketErrorChannel::writeWithRepeats(int level, std::string_view text, int64_t repeats, int64_t seconds)
{
    text = text.substr(0, kLatestCapacity);
    logger_->log(level, "{} [and {} more like it in the last {} s]", text, repeats, seconds);
}

void PacketErrorChannel::logText(int level, std::string_view text)
{
    if (!logger_)
        return;
    const int64_t t = now();
    // Two values of the hash stand for states of a slot.
    const uint64_t kind = std::min(QuillLogger::lineKind(text), kForgotten - 1);
    const Held held(kindOf(textKinds_, textOverflow_, kind));
    const Passage passage = pass(held.slot, level, t);
    if (passage.counted) {
        keepLatest(held.slot, [text](char* out, size_t room) {
            const size_t length = std::min(text.size(), room);
            std::memcpy(out, text.data(), length);
            return length;
        });
        countRepeat(held.slot);
    } else if (passage.repeats == 0) {
        logger_->logText(level, text);
    } else {
        writeWithRepeats(level, text, passage.repeats, passage.seconds);
    }
}

void PacketErrorChannel::postStatus(int32_t type, std::string_view text)
{
    if (!status_)
        return;
    // A post's repeats are not counted: nothing sums them up, and a kind
    // with repeats waiting is never forgotten.
    const int64_t t = now();
    const Held held(callSiteKind(text));
    if (!pass(held.slot, kStatusPost, t).counted)
        status_->addMessage(type, text);
}

void PacketErrorChannel::summarise(Kind& slot, int64_t t)
{
    const int level = slot.level.load(std::memory_order_relaxed);
    if (level == kStatusPost || slot.repeats.load(std::memory_order_acquire) == 0)
        return;
    int64_t last = slot.lastWritten.load(std::memory_order_acquire);
    if (t - last < kPeriodNs || !slot.lastWritten.compare_exchange_strong(last, t, std::memory_order_acq_rel))
        return;
    const uint32_t repeats = slot.repeats.exchange(0, std::memory_order_acq_rel);
    if (repeats == 0)
        return;
    char text[kLatestCapacity];
    size_t length = 0;
    if (slot.sharesKinds) {
        length = kOtherKindsText.size();
        std::memcpy(text, kOtherKindsText.data(), length);
    } else {
        // A writer holds the flag for one line's formatting at most.
        while (slot.latestBusy.test_and_set(std::memory_order_acquire))
            std::this_thread::yield();
        length = slot.latestLength;
        std::memcpy(text, slot.latest, length);
        slot.latestBusy.clear(std::memory_order_release);
    }
    logger_->log(level, "{} [{} more like it in the last {} s]", std::string_view(text, length), repeats,
                 (t - last) / 1'000'000'000);
}

void PacketErrorChannel::writeSummaries()
{
    if (!logger_)
        return;
    const int64_t t = now();
    auto summariseHeld = [&](Kind& slot) {
        const uint64_t key = slot.key.load(std::memory_order_acquire);
        if (key == 0 || key == kForgotten || key == kClaimed || !hold(slot, key))
            return;
        {
            const Held held(slot);
            summarise(slot, t);
        }
        forgetIfQuiet(slot, t);
    };
    for (Kind& slot : kinds_)
        summariseHeld(slot);
    for (Kind& slot : textKinds_)
        summariseHeld(slot);
    for (Kind* overflow : {&overflow_, &textOverflow_}) {
        overflow->users.fetch_add(1, std::memory_order_acquire);
        const Held held(*overflow);
        summarise(*overflow, t);
    }
}
