/*
 * Turns raw meter readings into display positions, where 1 is full level and lower values lie
 * further down the dB range. Both display functions first replace unusable values by 0 and report
 * them through MeterNanTags, then convert the readings in place, so each reading must be passed
 * through once only. MeterHold separately picks which of its stored values to show.
 */
#include "web/meter_data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace web {

namespace {

constexpr char kNanText[] = "GUI: Saw NAN.\n\nThis is not a serious problem but it should not happen.\n\n";
constexpr float kLimit = 4e11f;

// NaN fails both comparisons, so it is refused together with infinities and huge values.
bool passes(float v) { return v > -kLimit && v < kLimit; }

// 2.3025851 is ln 10, so this is 20·log10(v). The floor of 1e-11 keeps the logarithm finite at
// zero and limits the result to about -220 dB.
float dbOf(float v) { return 20.0f * std::log(std::max(v, 1e-11f)) / 2.3025851f; }
float lnOf(float v) { return std::log(std::max(v, 1e-11f)); }

struct Field {
    float MeterReading::*member;
    const char* suffix;
};
constexpr Field kFields[] = {{&MeterReading::main, "a"}, {&MeterReading::extra, "g"}, {&MeterReading::overlay, "bl"},
                             {&MeterReading::gate, "bg"}, {&MeterReading::median, "m"}};

} // namespace

void MeterNanTags::note(const char* label, int paramId)
{
    char tag[48];
    std::snprintf(tag, sizeof tag, "%s%d ", label, paramId);
    const std::size_t used = std::strlen(tags_.data());
    // A tag is added whole or not at all, with room kept for the terminator. The report is
    // recorded even when the tag no longer fits.
    if (used + std::strlen(tag) <= tags_.size() - 1)
        std::memcpy(tags_.data() + used, tag, std::strlen(tag) + 1);
    std::string text = kNanText;
    text += tags_.data();
    text.resize(std::min<std::size_t>(text.size(), 254));
    report_.record(text, platform::kProblemNanSeen);
}

void takeDisplayOne(int paramId, float dbRange, MeterReading& values, MeterNanTags& tags)
{
    for (const Field& f : kFields) {
        float& v = values.*f.member;
        if (!passes(v)) {
            tags.note((std::string("1") + f.suffix).c_str(), paramId);
            v = 0.0f;
        }
    }
    const float range = std::fabs(dbRange);
    if (range == 0.0f)
        return;
    for (const Field& f : kFields) {
        float& v = values.*f.member;
        if (v < 0.0f)
            continue;
        // With a range of 60, a value of 0.1 is -20 dB and becomes 1 - 20/60, about 0.67.
        v = 1.0f + dbOf(v) / range;
        // The bars stop at the bottom; the marks may sit below it.
        if (f.member == &MeterReading::main || f.member == &MeterReading::extra)
            v = std::max(v, 0.0f);
    }
}

void takeDisplayTwo(int paramId, float dbRange, float dbFactor, bool overlayBIsRaw, MeterReading& a, MeterReading& b,
                    MeterNanTags& tags)
{
    for (const Field& f : kFields) {
        float& va = a.*f.member;
        float& vb = b.*f.member;
        // One bad value clears the field in both readings, so the pair stays matched, and only one
        // tag is noted.
        if (!passes(va) || !passes(vb)) {
            tags.note((std::string("2") + f.suffix).c_str(), paramId);
            va = 0.0f;
            vb = 0.0f;
        }
    }
    if (dbRange == 0.0f)
        return;
    // Gives the same scale as display one when dbFactor is 1 / (2.3025851 · range). Negative
    // values pass through unchanged.
    auto level = [&](float& v, bool floor) {
        if (v >= 0.0f)
            v = floor ? std::max(0.0f, 1.0f + 20.0f * dbFactor * lnOf(v)) : 1.0f + 20.0f * dbFactor * lnOf(v);
    };
    // Here v is the part taken away: 0.5 leaves 0.5, and the result is positive, growing with v.
    // From 1 upwards lnOf() clamps its argument, so the result stays finite.
    auto reduction = [&](float& v) {
        if (v >= 0.0f)
            v = -20.0f * dbFactor * lnOf(1.0f - v);
    };
    for (MeterReading* r : {&a, &b}) {
        level(r->main, true);
        level(r->extra, true);
        level(r->median, false);
    }
    reduction(a.overlay);
    if (!overlayBIsRaw)
        reduction(b.overlay);
}

int MeterHold::take()
{
    // Tested before the countdown drops, so the call that uses it up still returns the held value.
    // Starting at 1.0, the first call leaves a tiny positive rest, so the second call holds as
    // well.
    const bool holding = holdCountdown > 0.0f;
    holdCountdown -= 0.9999999f;
    if (holding)
        return heldValue;
    return overrideActive ? overrideValue : plainValue;
}

} // namespace web
