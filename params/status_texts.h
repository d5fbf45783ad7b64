#pragma once
// The GPS and synchronisation status shown on the decoder's GPS page: five
// lock flags and seven short texts, rebuilt from the latest GpsSyncState for
// every web request and shown through twelve read-only display parameters.
#include <cstddef>
#include <type_traits>

#include "status/gps_sync_state.h"

struct GpsStatusValues {
    static constexpr std::size_t kTextSize = 65; // 64 characters and the terminator

    bool gpsLock = false;
    char gpsLockText[kTextSize] = {};
    bool nmeaLock = false;
    char nmeaText[kTextSize] = {};
    bool pulseLock = false;
    char pulseText[kTextSize] = {};
    bool loopbackLock = false;
    char loopbackText[kTextSize] = {};
    bool streamTimeLock = false;
    char streamTimeText[kTextSize] = {};
    char resampleText[kTextSize] = {};
    char bufferFillingText[kTextSize] = {};
};

static_assert(std::is_standard_layout_v<GpsStatusValues>);

// Computes every status value from one GPS state record. Texts are cut to 63
// characters. Pure: the model applies the result to its display parameters.
GpsStatusValues gpsStatusValuesFrom(const GpsSyncState& state);

// Whether `later` equals `earlier` or runs at most 4 s ahead of it on the
// 24-hour circle (so 00:00:01 matches 23:59:59).
bool timeOfDayMatched(unsigned later, unsigned earlier);
