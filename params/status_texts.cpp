#include "params/status_texts.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "params/param_bool.h"
#include "params/param_string.h"
#include "params/parameter_model.h"
#include "params/top_parameters.h"
#include "status/instance_config.h"

namespace {

constexpr unsigned kSecondsPerDay = 86400;
constexpr long long kMatchWindowSeconds = 5;
// Formatted status texts keep to 63 characters.
constexpr std::size_t kFormatLimit = 64;

constexpr int kNmeaLockId = 13024;
constexpr int kNmeaTextId = 13025;
constexpr int kGpsLockId = 11771;
constexpr int kGpsLockTextId = 13034;
constexpr int kPulseLockId = 13026;
constexpr int kPulseTextId = 13027;
constexpr int kLoopbackLockId = 13028;
constexpr int kStreamTimeLockId = 13030;
constexpr int kStreamTimeTextId = 13031;
constexpr int kLoopbackTextId = 13029;
constexpr int kResampleTextId = 13032;
constexpr int kBufferTextId = 13033;

void formatTimeOfDay(char* out, unsigned seconds, const char* suffix)
{
    std::snprintf(out, kFormatLimit, "%d:%02d:%02d%s", static_cast<int>(seconds / 3600),
                  static_cast<int>((seconds / 60) % 60), static_cast<int>(seconds % 60), suffix);
}

const char* pulseRemark(const GpsSyncState& state)
{
    if (state.pulsesReliable)
        return "";
    // A NaN spacing fails both comparisons and counts as bad input.
    if (state.pulseInterval >= 191500.0f && state.pulseInterval <= 192500.0f)
        return " (waiting to see if they are reliable)";
    return " (expected 192000.0, bad input?)";
}

const char* syncRemark(int32_t lockState)
{
    switch (lockState) {
    case 1: return "";
    case 2: return " (course adjustment)";
    case 3: return " (course adjustment, nearly there)";
    case 4: return " (fine adjustment, nearly there)";
    default: return " (?\?\?)";
    }
}

void setFlag(ParameterModel& model, int id, bool value)
{
    if (auto* flag = dynamic_cast<PBool*>(model.parameterById(id)))
        flag->setValue(value);
}

void setText(ParameterModel& model, int id, const char* text)
{
    if (auto* string = dynamic_cast<PString*>(model.parameterById(id)))
        string->setValue(text);
}

} // namespace

bool timeOfDayMatched(unsigned later, unsigned earlier)
{
    long long difference = (static_cast<long long>(later) - static_cast<long long>(earlier)) % kSecondsPerDay;
    if (difference < 0)
        difference += kSecondsPerDay;
    return difference < kMatchWindowSeconds;
}

// The record's fields, by what they mean here:
//   hasNmea NMEA time stamps arrive; hasPulses GPS second pulses are seen;
//   lockState 0 nothing to sync to, 1 locked, 2..4 adjusting;
//   loopbackDelayLocked the I/O loopback delay is known;
//   pulseNmeaSecond / latestNmeaSecond the pulse clock's and the last NMEA
//   sentence's second of the day; streamGpsSecond / latestStreamGpsSecond the
//   local and the stream's GPS second; speedRatio the playback speed factor
//   (1.0 = nominal), shown as its deviation from nominal; syncDelay the
//   buffer filling in seconds.
GpsStatusValues gpsStatusValuesFrom(const GpsSyncState& state)
{
    GpsStatusValues v;
    v.nmeaLock = state.hasNmea;
    v.gpsLock = state.lockState == 1;
    v.pulseLock = state.hasPulses;
    v.loopbackLock = state.loopbackDelayLocked;
    v.streamTimeLock = state.streamHasGps;

    if (timeOfDayMatched(state.latestNmeaSecond, state.pulseNmeaSecond))
        formatTimeOfDay(v.nmeaText, state.pulseNmeaSecond, "");
    else
        formatTimeOfDay(v.nmeaText, state.latestNmeaSecond, " (not matched to pulse)");

    if (!v.gpsLock)
        std::snprintf(v.gpsLockText, kFormatLimit, "%d seconds remaining (estimated)", state.secondsRemaining);

    if (v.pulseLock)
        std::snprintf(v.pulseText, kFormatLimit, "Every %.1f samples%s", static_cast<double>(state.pulseInterval),
                      pulseRemark(state));

    if (timeOfDayMatched(state.latestStreamGpsSecond, state.streamGpsSecond))
        formatTimeOfDay(v.streamTimeText, state.streamGpsSecond, "");
    else
        formatTimeOfDay(v.streamTimeText, state.latestStreamGpsSecond, " (not yet matched to local GPS)");

    if (!v.loopbackLock && state.secondsWithoutLoopbackPeak < 5.0f) {
        const float milliseconds = state.loopbackDelayEstimate * 1000.0f;
        std::snprintf(v.loopbackText, kFormatLimit, "Initial estimate %.1f ms", static_cast<double>(milliseconds));
    } else if (state.loopbackDelay == 0.0f) {
        std::snprintf(v.loopbackText, kFormatLimit, "No info");
    } else {
        const float microseconds = state.loopbackDelay * 1000000.0f;
        std::snprintf(v.loopbackText, kFormatLimit, "%.2f \xB5s", static_cast<double>(microseconds));
    }

    if (state.lockState == 0) {
        std::snprintf(v.resampleText, sizeof v.resampleText, "Nothing to sync to, fallback to non-GPS behavior");
        std::snprintf(v.bufferFillingText, kFormatLimit, "No sync");
    } else {
        // The record holds the speed factor itself; the display shows how far
        // it is from nominal, so a locked output reads close to 0 %.
        const float percent = (state.speedRatio - 1.0f) * 100.0f;
        std::snprintf(v.resampleText, kFormatLimit, "%.4f %%%s", static_cast<double>(percent),
                      syncRemark(state.lockState));
        std::snprintf(v.bufferFillingText, kFormatLimit, "%.2f seconds", static_cast<double>(state.syncDelay));
    }
    return v;
}

void ParameterModel::updateStatusTexts(CommonBase& top)
{
    std::lock_guard lock(mutex_);
    DecoderHostServices* host = top.decoderHost();
    const GpsSyncState state = host ? host->instanceConfig().gpsSyncState.load() : GpsSyncState{};
    status_ = gpsStatusValuesFrom(state);

    setFlag(*this, kNmeaLockId, status_.nmeaLock);
    setText(*this, kNmeaTextId, status_.nmeaText);
    setFlag(*this, kGpsLockId, status_.gpsLock);
    setText(*this, kGpsLockTextId, status_.gpsLockText);
    setFlag(*this, kPulseLockId, status_.pulseLock);
    setText(*this, kPulseTextId, status_.pulseText);
    setFlag(*this, kLoopbackLockId, status_.loopbackLock);
    setFlag(*this, kStreamTimeLockId, status_.streamTimeLock);
    setText(*this, kStreamTimeTextId, status_.streamTimeText);
    setText(*this, kLoopbackTextId, status_.loopbackText);
    setText(*this, kResampleTextId, status_.resampleText);
    setText(*this, kBufferTextId, status_.bufferFillingText);
}
