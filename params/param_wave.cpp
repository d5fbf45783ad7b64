/*
 * Decides for a session slot when its scope view is due again, and how many samples of history
 * that view needs. refreshDisplay measures how far the history's read position has moved since the
 * last due view; a display linked to another reuses that one's decision as well as its value. A
 * new value forces a refresh and raises two flags, each cleared by its own reader. Slot state sits
 * behind a mutex in each slot, while the flags and view delays are atomic.
 */
#include "params/param_wave.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "params/param_text.h"

namespace {
constexpr float kRefreshLimitSeconds = 0.03333f;
constexpr int kPendingReuses = 3;
}

PWave::PWave(ParamOwner* owner, char* textBuffers, int id, OldSamples* history, OldSamples* secondHistory,
             bool checkSecondHistory, bool allowShortWindow, float defaultValue, const ShortKeys& shortKeys,
             const NameRecord& sectionNames, const NameRecord& keyNames, const DisplayFormats& formats)
    : ValueParam<float>(owner, textBuffers, id, ParamType::Wave, formats, shortKeys, sectionNames, keyNames),
      history_(history), secondHistory_(secondHistory), checkSecondHistory_(checkSecondHistory),
      allowShortWindow_(allowShortWindow)
{
    initialiseAll(defaultValue);
}

PWave::~PWave() = default;

bool PWave::isOwnType() const
{
    const int code = typeCode();
    return code == ParamType::Wave || code == ParamType::Mpx || code == 52;
}

float PWave::value() const
{
    return linked_ ? linked_->value() : value_;
}

const char* PWave::valueText(int)
{
    if (!isSaved())
        return "";
    std::snprintf(valueTextBuffer(), kValueTextSize, "%f", double(value()));
    return valueTextBuffer();
}

const char* PWave::displayValue()
{
    std::snprintf(displayBuffer_, sizeof displayBuffer_, "%.5f", double(value()));
    return displayBuffer_;
}

// Reads the leading number and ignores what follows, so "0.5 s" gives 0.5, and "20" is clamped to
// 10. Null, text without a number, infinity and NaN are reported to the owner, if there is one,
// and give back the display's own value_.
float PWave::parseText(int, const char* text)
{
    char* end = nullptr;
    const double v = text ? std::strtod(text, &end) : 0.0;
    if (!text || end == text || !std::isfinite(v)) {
        if (owner()) {
            char line[160];
            std::snprintf(line, sizeof line, "Parameter %d: refused value text \"%.64s\" (not a finite number)",
                          id(), text ? text : "");
            owner()->reportRejected(line);
        }
        return value_;
    }
    return static_cast<float>(std::clamp(v, double(kMinimumTime), double(kMaximumTime)));
}

int PWave::slotFor(int session) const
{
    const int slot = session + historySlotOffset_;
    return slot >= 0 && slot < OldSamples::kSlotCount ? slot : -1;
}

std::int32_t PWave::refreshDisplay(int session, int)
{
    const int k = slotFor(session);
    if (k < 0)
        return 0;

    bool refresh = false;
    bool reused = false;
    if (linked_) {
        const int linkedSlot = linked_->slotFor(session);
        if (linkedSlot >= 0) {
            SlotState& theirs = linked_->slots_[linkedSlot];
            // This guard ends before the one on our own slot begins, so the two slot mutexes are
            // never held together here.
            std::lock_guard<std::mutex> guard(theirs.mutex);
            if (theirs.pending > 0) {
                --theirs.pending;
                refresh = theirs.decision;
                reused = true;
            }
        }
    }

    SlotState& mine = slots_[k];
    std::lock_guard<std::mutex> guard(mine.mutex);
    if (!reused) {
        if (history_) {
            // At 48000 samples a second a setting of 0.5 is cut to 0.03333, so a view is due once
            // 1600 new samples are in.
            const float d = std::clamp(value(), -kRefreshLimitSeconds, kRefreshLimitSeconds);
            const std::int32_t position = history_->readPosition(k);
            long long n = static_cast<long long>(position) - mine.lastRead;
            // The position wrapped: going from 47900 to 100 in a ring of 48000 gives -47800, which
            // becomes 200.
            if (n < 0)
                n += history_->ringLength();
            if (n > static_cast<long long>(std::fabs(d) * history_->sampleRate())) {
                refresh = true;
                mine.lastRead = position;
            }
        }
        mine.decision = refresh;
        mine.pending = kPendingReuses;
    }

    // Compared after the decision is stored, so a change is not handed on through it; a linked
    // display reads the same value and notices the change in its own slot.
    const float shown = value();
    if (shown != mine.lastShown) {
        mine.lastShown = shown;
        valueChangedForCount_.store(true);
        valueChangedForFeed_.store(true);
        refresh = true;
    }
    if (refresh)
        markChanged(k);
    return 1;
}

// Asks the history to grow, never to shrink, and tells whether the ring is long enough now. At
// 48000 samples a second, 0.5 seconds and 1000 samples need 1000 + 24000, plus kUnitSamples for
// each unit; from 4801 samples on (over 0.1 seconds) the seconds add nothing.
bool PWave::requestOn(OldSamples& history, float seconds, int samples)
{
    const double rate = history.sampleRate();
    const double r = std::max(1.0, rate);
    double extra = 0.0;
    if (!(samples / r > 0.1) && std::isfinite(seconds))
        extra = std::trunc(std::clamp(rate * seconds, 0.0, double(INT_MAX)));
    const double need = double(samples) + extra + double(OldSamples::kUnitSamples) * history.unitCount();
    const int asked = static_cast<int>(std::clamp(need, 0.0, double(INT_MAX)));
    if (history.requestedLength() < asked)
        history.requestLength(asked);
    return need <= history.ringLength();
}

bool PWave::requestWindow(int, float seconds, int samples)
{
    if (!history_)
        return false;
    if (!requestOn(*history_, seconds, samples))
        return false;
    if (!checkSecondHistory_ || !secondHistory_)
        return true;
    return requestOn(*secondHistory_, seconds, samples);
}

int PWave::takeSampleCount(int session)
{
    const int k = slotFor(session);
    if (k < 0 || !history_)
        return -1;
    const double rate = history_->sampleRate();
    const double r = std::max(1.0, rate);
    const std::int32_t m = history_->takeSampleCount(k);
    double v = m / r;
    if (!(v > 0.0))
        v = -1.0;
    // The flag belongs to the display, not to a slot: the first session to ask after a change gets
    // -1 and clears it for the others.
    if (valueChangedForCount_.exchange(false))
        v = -1.0;
    if (v < 0.0)
        return -1;
    // The 0.5 rounds to the nearest count, so a product just under 960 still gives 960, not 959.
    return static_cast<int>(std::min(v * rate + 0.5, double(INT_MAX)));
}

bool PWave::isShortWindow()
{
    if (linked_)
        return linked_->isShortWindow();
    if (!allowShortWindow_ || !history_)
        return false;
    const double rate = history_->sampleRate();
    const double r = std::max(1.0, rate);
    const float v = value();
    // A negative value is a sample count, a positive one seconds. At 48000 samples a second -2400
    // is 0.05 seconds and short, -9600 is 0.2 and not short; 0.08 seconds passes the 0.1 test but
    // fails kDisplayFactor.
    const double s = v < 0.0f ? -double(v) : double(v) * rate;
    const double n = std::trunc(std::min(s, double(INT_MAX)));
    if (n / r > 0.1)
        return false;
    return v <= kDisplayFactor;
}

std::vector<float>* PWave::displayBuffer(int slot, int which)
{
    if (slot < 0 || slot >= OldSamples::kSlotCount || which < 0 || which > 1)
        return nullptr;
    return &slots_[slot].buffers[which];
}

float PWave::viewDelay(int slot) const
{
    if (slot < 0 || slot >= OldSamples::kSlotCount)
        return 0.0f;
    return viewDelay_[static_cast<std::size_t>(slot)].load(std::memory_order_relaxed);
}

void PWave::setViewDelay(int slot, float seconds)
{
    if (slot >= 0 && slot < OldSamples::kSlotCount)
        viewDelay_[static_cast<std::size_t>(slot)].store(seconds, std::memory_order_relaxed);
}

// The same mutex refreshDisplay locks, and not a recursive one: a thread holding it must not call
// refreshDisplay for that slot.
std::mutex* PWave::slotMutex(int slot)
{
    if (slot < 0 || slot >= OldSamples::kSlotCount)
        return nullptr;
    return &slots_[slot].mutex;
}

// ---------------------------------------------------------------------------

PMpx::PMpx(ParamOwner* owner, char* textBuffers, int id, OldSamples* history, OldSamples* secondHistory,
           bool checkSecondHistory, bool allowShortWindow, float defaultValue, const ShortKeys& shortKeys,
           const NameRecord& sectionNames, const NameRecord& keyNames, const DisplayFormats& formats,
           bool shortWindow)
    : PWave(owner, textBuffers, id, history, secondHistory, checkSecondHistory, allowShortWindow, defaultValue,
            shortKeys, sectionNames, keyNames, formats),
      shortWindow_(shortWindow)
{
    setTypeCode(ParamType::Mpx);
}

bool PMpx::isOwnType() const { return typeCode() == ParamType::Mpx; }
