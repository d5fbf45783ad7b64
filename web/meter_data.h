#pragma once
// Level-meter values for the update reply: a NaN guard and the mapping to
// the meter's dB scale, for a single meter (DISPLAYONE) and a pair
// (DISPLAYTWO). After a take every value is negative (passed on as "no
// value") or on the scale where 0 is the bottom and 1.0 is 0 dB.
//
// No parameter of the decoder's tree is a meter today; these complete the
// widget set the update protocol knows.
#include <array>
#include <cstddef>

#include "platform/problem_report.h"

namespace web {

// main (the bar), extra, overlay, gate, median.
struct MeterReading {
    float main = 0.0f;
    float extra = 0.0f;
    float overlay = 0.0f;
    float gate = 0.0f;
    float median = 0.0f;
};

// The tags of the meters that saw a value that is no number or absurdly
// large, collected over the run for the problem report (at most 191
// characters; later tags are dropped, the report is still written).
class MeterNanTags {
public:
    explicit MeterNanTags(platform::ProblemReport& report) : report_(report) {}
    void note(const char* label, int paramId);
    const char* text() const { return tags_.data(); }

private:
    platform::ProblemReport& report_;
    std::array<char, 192> tags_{};
};

// `dbRange` 0: raw values; otherwise its magnitude is the meter's span in dB.
void takeDisplayOne(int paramId, float dbRange, MeterReading& values, MeterNanTags& tags);
// `dbFactor` replaces 1 / (ln 10 x range); the overlay of B stays raw when
// `overlayBIsRaw`.
void takeDisplayTwo(int paramId, float dbRange, float dbFactor, bool overlayBIsRaw, MeterReading& a, MeterReading& b,
                    MeterNanTags& tags);

// The value a meter pair shows while a hold runs, else an override, else
// the plain value; every call counts the hold down.
struct MeterHold {
    float holdCountdown = 0.0f;
    int heldValue = 0;
    bool overrideActive = false;
    int overrideValue = 0;
    int plainValue = 0;
    int take();
};

} // namespace web
