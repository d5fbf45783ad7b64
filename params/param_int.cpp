/*
 * Implements whole-number settings that a slider, a text field and the settings file can each
 * change. PInt turns slider fractions and typed text into integers and passes them to setValue;
 * revealLinked follows only when that returns true. parseText and fromNumber instead hand a number
 * back and leave storing it to their caller. PDec reuses all this with a range derived from a
 * digit count, shows plain decimals and refuses out-of-range file text that PInt would clamp.
 * Display lines and field texts are formatted into the area of the requesting session.
 */
#include "params/param_int.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "params/param_text.h"

PInt::PInt(ParamOwner* owner, char* textBuffers, int id, const ShortKeys& shortKeys,
           const NameRecord& sectionNames, const NameRecord& keyNames, const DisplayFormats& formats,
           long long minimum, long long maximum, long long defaultValue)
    : ValueParam<long long>(owner, textBuffers, id, ParamType::Int, formats, shortKeys, sectionNames, keyNames),
      minimum_(minimum), maximum_(maximum)
{
    bindParam(this);
    initialiseAll(defaultValue);
}

bool PInt::isOwnType() const
{
    const int code = typeCode();
    return (code >= ParamType::Int && code <= ParamType::Dec) || code == 54;
}

float PInt::position() const
{
    // A range of zero or less gives position 0 instead of a division by zero. With 0 to 200, the
    // value 50 sits at 0.25.
    const float r = range();
    return r > 0.0f ? static_cast<float>(value_ - minimum_) / r : 0.0f;
}

float PInt::userPosition() const
{
    const float r = range();
    return r > 0.0f ? static_cast<float>(userValue_ - minimum_) / r : 0.0f;
}

float PInt::defaultPosition() const
{
    const float r = range();
    return r > 0.0f ? static_cast<float>(defaultValue_ - minimum_) / r : 0.0f;
}

void PInt::setPosition(float x)
{
    if (!std::isfinite(x))
        return;
    x = std::clamp(x, 0.0f, 1.0f);
    // Adding 0.5 before the cast rounds to the nearest step: with 1 to 10, x = 0.5 gives 4.5 + 0.5
    // = 5, so v is 6.
    const long long v = minimum_ + static_cast<long long>(double(x) * range() + 0.5);
    // range() is a float and may round up: a maximum of 999999999 becomes 1000000000, so x = 1
    // would land one too high without this clamp.
    if (setValue(clampToRange(v)))
        revealLinked();
}

long long PInt::clampToRange(long long v) const
{
    // std::clamp needs ordered bounds; if the maximum lies below the minimum, the result is the
    // minimum.
    return std::clamp(v, minimum_, std::max(minimum_, maximum_));
}

const char* PInt::text(int session, int line)
{
    char* area = sessionArea(session);
    if (!area || line < 0 || line >= activeDisplayFormats().count)
        return nullptr;
    formatWithInteger(area, kSessionTextSize, activeDisplayFormats().lines[line], value_);
    return area;
}

const char* PInt::fieldText(int session)
{
    char* area = sessionArea(session);
    if (!area)
        return "";
    char conversion[32] = {};
    if (activeDisplayFormats().count > 0) {
        if (const char* percent = std::strchr(activeDisplayFormats().lines[0], '%')) {
            std::size_t n = 0;
            while (n < 31 && percent[n] != '\0') {
                conversion[n] = percent[n];
                ++n;
                if (conversion[n - 1] == 'i' || conversion[n - 1] == 'd')
                    break;
            }
            conversion[n] = '\0';
        }
    }
    formatWithInteger(area, kSessionTextSize, conversion, value_);
    return area;
}

void PInt::setFieldText(const char* text)
{
    if (!text || text[0] == '\0')
        return;
    const long long v = readDecimal(text);   // saturates, never overflows
    // Out-of-range entries are dropped, whereas setPosition clamps: with 1 to 10, typing "12"
    // leaves the value alone.
    if (v >= minimum_ && v <= maximum_ && setValue(v))
        revealLinked();
}

void PInt::updateLayout()
{
    // fieldText(0) also formats into sessionArea(0), so the display text has to be measured before
    // that call.
    std::size_t l1 = 0;
    if (const char* shown = text(0, 0)) {
        const char* bar = std::strchr(shown, '|');
        l1 = strnlen(bar ? bar + 1 : shown, 8192);
    }
    const std::size_t l2 = std::strlen(fieldText(0));
    // Digits allowed plus whatever surrounds the number after the bar: "Port|80 kB" counts 5, its
    // field "80" counts 2, and with 20 digits the width is 23.
    const int width = static_cast<int>(l1) - static_cast<int>(l2) + maxDigits_;
    if (width == fieldWidthValue_)
        return;
    const int old = fieldWidthValue_;
    fieldWidthValue_ = width;
    // The initial -1 means no width was computed yet, so the first layout is not announced as a
    // change.
    if (old != -1)
        markChanged(kAllSessions);
}

const char* PInt::valueText(int)
{
    std::snprintf(valueTextBuffer(), kValueTextSize, "%lld", value_);
    return valueTextBuffer();
}

const char* PInt::displayValue()
{
    std::snprintf(displayBuffer_, sizeof displayBuffer_, "%lld", value_);
    return displayBuffer_;
}

long long PInt::parseText(int, const char* text)
{
    char* end = nullptr;
    // strtod also takes fractions and exponents, so "12.9" reads as 12 and "1e3" as 1000; end ==
    // text tells that nothing was read.
    const double v = text ? std::strtod(text, &end) : 0.0;
    if (!text || end == text || !std::isfinite(v)) {
        if (owner()) {
            char line[160];
            std::snprintf(line, sizeof line, "Parameter %d: refused value text \"%.64s\" (not a number)", id(),
                          text ? text : "");
            owner()->reportRejected(line);
        }
        return value_;
    }
    // Clamp while still a double: converting a huge double is undefined.
    const double clamped = std::clamp(std::trunc(v), double(minimum_), double(std::max(minimum_, maximum_)));
    // The second clamp works on integers because a large bound can round up as a double:
    // 999999999999999999 becomes 10^18, one above the maximum.
    const long long read = clampToRange(static_cast<long long>(clamped));
    // Only clamping is reported; dropping a fraction is not, since both sides are already
    // truncated.
    if (clamped != std::trunc(v) && owner()) {
        char line[160];
        std::snprintf(line, sizeof line, "Parameter %d: value text \"%.32s\" is outside %lld to %lld, read as %lld",
                      id(), text, minimum_, std::max(minimum_, maximum_), read);
        owner()->reportRejected(line);
    }
    return read;
}

long long PInt::fromNumber(int, float x) const
{
    if (!std::isfinite(x))
        return value_;
    // Same truncation and clamping as parseText, but without a report to the owner.
    const double clamped = std::clamp(std::trunc(double(x)), double(minimum_), double(std::max(minimum_, maximum_)));
    return clampToRange(static_cast<long long>(clamped));
}

// ---------------------------------------------------------------------------

namespace {

long long decimalMaximum(int digits)
{
    // Five digits give 99999. Eighteen is the limit here, so 10^18 still fits in a long long
    // before the subtraction.
    digits = std::clamp(digits, 1, 18);
    long long v = 1;
    for (int i = 0; i < digits; ++i)
        v *= 10;
    return v - 1;
}

} // namespace

PDec::PDec(ParamOwner* owner, char* textBuffers, int id, const ShortKeys& shortKeys,
           const NameRecord& sectionNames, const NameRecord& keyNames, const DisplayFormats& formats,
           long long defaultValue, int maxDigits)
    : PInt(owner, textBuffers, id, shortKeys, sectionNames, keyNames, formats, 0, decimalMaximum(maxDigits),
           defaultValue)
{
    // Clamped just as in decimalMaximum, so digit count and range agree. The PInt constructor has
    // already run with its own type code, which is replaced here.
    maxDigits_ = std::clamp(maxDigits, 1, 18);
    setTypeCode(ParamType::Dec);
}

bool PDec::isOwnType() const { return typeCode() == ParamType::Dec; }

PDec* PDec::setRange(long long minimum, long long maximum)
{
    minimum_ = minimum;
    // Keeps the bounds ordered, so 10 and 5 become 10 to 10. The current and default values are
    // not adjusted.
    maximum_ = std::max(minimum, maximum);
    return this;
}

const char* PDec::fieldText(int session)
{
    char* area = sessionArea(session);
    if (!area)
        return "";
    std::snprintf(area, kSessionTextSize, "%lld", value_);
    return area;
}

void PDec::setFieldText(const char* text)
{
    if (!text)
        return;
    const char* p = text;
    // Skips anything before the first digit, so "port 8080" is read as 8080.
    while (*p && !(*p >= '0' && *p <= '9'))
        ++p;
    if (!*p)
        return;   // no digit at all: nothing to apply
    // The first run of digits, saturating, so "99999999999" cannot wrap into
    // an accepted port.
    long long v = 0;
    constexpr long long kCap = 1000000000000000000LL;
    // Numbers up to 18 digits are read exactly; a further digit sets v to kCap, where it stays.
    // That is above the largest bound the constructor can set, so the range check refuses it.
    for (; *p >= '0' && *p <= '9'; ++p)
        v = v >= kCap / 10 ? kCap : v * 10 + (*p - '0');
    if (v < minimum_ || v > maximum_) {
        if (owner()) {
            char line[128];
            std::snprintf(line, sizeof line, "Parameter %d: %lld is outside %lld to %lld, not applied", id(), v,
                          minimum_, maximum_);
            owner()->reportRejected(line);
        }
        return;
    }
    if (setValue(v))
        revealLinked();
}

long long PDec::parseText(int index, const char* text)
{
    char* end = nullptr;
    const double v = text ? std::strtod(text, &end) : 0.0;
    // Only readable numbers outside the range stop here: with 1 to 65535, "70000" keeps the
    // current value. Unreadable text goes on to PInt::parseText, which reports it and keeps the
    // value too.
    if (text && end != text && std::isfinite(v) && (std::trunc(v) < double(minimum_) || std::trunc(v) > double(maximum_))) {
        if (owner()) {
            char line[160];
            std::snprintf(line, sizeof line, "Parameter %d: value text \"%.32s\" is outside %lld to %lld, kept %lld",
                          id(), text, minimum_, maximum_, value_);
            owner()->reportRejected(line);
        }
        return value_;
    }
    return PInt::parseText(index, text);
}
