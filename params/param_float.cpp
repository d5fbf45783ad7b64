/*
 * Turns numbers into slider positions, display texts and settings text, and back, for plain or
 * curved floats, decibel gains and the tilt time constant. The slider and text-field paths check
 * their input and meet in setValue, which snaps to the end texts and marks changes. PFloatDb and
 * PTilt replace mapping and formatting but keep that setValue. value_ holds the unscaled number;
 * displayScale_ and multiplier_ come in when it is shown or typed. text and fieldText write to the
 * same session area, so a later call overwrites the earlier result.
 */
#include "params/param_float.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "params/param_text.h"

namespace {

// NaN fails both comparisons and comes back unchanged, so callers test for finite input first.
float clampUnit(float x)
{
    return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
}

// Reads a number from a settings-file or web text. False when the text holds
// no number or a non-finite one ("nan", "inf", "1e999").
bool readFinite(const char* text, double& out)
{
    if (!text)
        return false;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // strtod stops at the first character that does not fit, so "12 ms" reads as 12; end stays at
    // the start only when no number was found. On failure out is left untouched.
    if (end == text || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

} // namespace

// digits is held to 0..9, which displayValue relies on to write it as a single character. The low
// and high values have no effect until an end text is set, because each use tests the text pointer
// first.
PFloat::PFloat(ParamOwner* owner, char* textBuffers, int id, const ShortKeys& shortKeys,
               const NameRecord& sectionNames, const NameRecord& keyNames, const DisplayFormats& formats,
               float minimum, float maximum, float defaultValue, int digits, float curve, float displayScale)
    : ValueParam<float>(owner, textBuffers, id, ParamType::Float, formats, shortKeys, sectionNames, keyNames),
      minimum_(minimum), maximum_(maximum), curve_(curve), displayScale_(displayScale),
      digits_(std::clamp(digits, 0, 9)), stepScale_(std::pow(10.0f, static_cast<float>(std::clamp(digits, 0, 9)))),
      lowValue_(FLT_MIN), highValue_(FLT_MAX), lowThreshold_(FLT_MIN), highThreshold_(FLT_MAX)
{
    bindParam(this);
    initialiseAll(defaultValue);
}

bool PFloat::isOwnType() const
{
    return typeCode() >= ParamType::Float && typeCode() <= ParamType::Tilt;
}

// Counts the slider's steps, one per unit of the last shown digit: 0 to 10 with 2 digits and
// display scale 1 gives 10 * 100 = 1000. Adding 0.5 before the cast rounds to the nearest whole
// step.
float PFloat::range() const
{
    return static_cast<float>(static_cast<int>((maximum_ - minimum_) * stepScale_ * displayScale_ + 0.5f));
}

// Inverse of positionToValue apart from the end texts. For 0 to 100 with curve 2, the value 25
// gives t = 0.25 and position 0.5.
float PFloat::valueToPosition(float v) const
{
    const float span = maximum_ - minimum_;
    // Written as a negated comparison so that a NaN span is caught together with an empty or
    // reversed one, before the division.
    if (!(span > 0.0f) || !std::isfinite(v))
        return 0.0f;
    float t = (v - minimum_) / span;
    // A negative base with a fractional exponent would make pow return NaN, so this limit has to
    // come before it.
    if (t < 0.0f)
        t = 0.0f;
    return clampUnit(std::pow(t, 1.0f / curve_));
}

float PFloat::positionToValue(float x) const
{
    // The exact slider ends select the end values, which may lie outside minimum_ to maximum_.
    // Clamping in setPosition makes an overshooting position land exactly on 0 or 1.
    if (lowText_ && x == 0.0f)
        return lowValue_;
    if (highText_ && x == 1.0f)
        return highValue_;
    return minimum_ + std::pow(x, curve_) * (maximum_ - minimum_);
}

void PFloat::setPosition(float x)
{
    // A slider position from the web: a broken one must not become a value.
    if (!std::isfinite(x))
        return;
    // positionToValue is virtual, so a gain gets its logarithmic mapping through this same method.
    // Linked parameters are revealed only when the value really changed.
    if (setValue(positionToValue(clampUnit(x))))
        revealLinked();
}

// Coarser steps for sliders with more positions. A range of 999 gives 5, 5 and 10, while 1000
// gives 10, 10 and 100.
void PFloat::steps(int& normal, int& normalDrag, int& fast) const
{
    const int n = static_cast<int>(range());
    if (n < 64) {
        normal = 1; normalDrag = 1; fast = 1;
    } else if (n < 100) {
        normal = 2; normalDrag = 1; fast = 5;
    } else if (n < 1000) {
        normal = 5; normalDrag = n < 500 ? 1 : 5; fast = 10;
    } else if (n < 15000) {
        normal = 10; normalDrag = n < 5000 ? 10 : 50; fast = 100;
    } else {
        normal = 50; normalDrag = n <= 50000 ? 100 : 500; fast = 500;
    }
}

// The current value is left as it is; if it now exceeds the maximum, the slider position is
// limited to 1.
void PFloat::setMaximum(float maximum)
{
    if (maximum == maximum_)
        return;
    maximum_ = maximum;
    markChanged(kAllSessions);
}

void PFloat::setMultiplier(float multiplier)
{
    if (multiplier == multiplier_)
        return;
    multiplier_ = multiplier;
    markChanged(kAllSessions);
}

// The text is kept by pointer, not copied, so it must stay valid as long as the parameter uses it.
// A null text turns the low end off again.
void PFloat::setLowText(float v, const char* text)
{
    lowValue_ = v;
    lowThreshold_ = v;
    lowText_ = text;
    updateLayout();
}

void PFloat::setHighText(float v, const char* text)
{
    highValue_ = v;
    // For a positive v the threshold sits slightly lower, so a value that rounding left just short
    // still counts as the end: 1000 is reached from about 999.999.
    highThreshold_ = v * 0.999999f;
    highText_ = text;
    updateLayout();
}

// Returns true only for a real change. It does not limit v to minimum_ and maximum_, since end
// values may lie outside them; callers check the range themselves.
bool PFloat::setValue(float v)
{
    if (!std::isfinite(v))
        return false;
    if (lowText_ && v <= lowThreshold_)
        v = lowValue_;
    if (highText_ && v >= highThreshold_)
        v = highValue_;
    // Compared after snapping, so moving about beyond a threshold does not mark a change again.
    if (v == value_)
        return false;
    value_ = v;
    markChanged(kAllSessions);
    return true;
}

float PFloat::parseText(int, const char* text)
{
    double v = 0.0;
    if (!readFinite(text, v)) {
        if (owner()) {
            char line[160];
            std::snprintf(line, sizeof line, "Parameter %d: refused value text \"%.64s\" (not a finite number)",
                          id(), text ? text : "");
            owner()->reportRejected(line);
        }
        // Handing back the current value means that refused text changes nothing when the result
        // is stored.
        return value_;
    }
    // Gains may be exactly 0 (silence) below their -100 dB slider end.
    const double lowest = isDb_ ? std::min(0.0, double(minimum_)) : double(minimum_);
    const double limited = std::clamp(v, lowest, double(maximum_));
    if (limited != v && owner()) {
        char line[160];
        std::snprintf(line, sizeof line, "Parameter %d: value text \"%.32s\" is outside %g to %g, read as %g", id(),
                      text, lowest, double(maximum_), limited);
        owner()->reportRejected(line);
    }
    return static_cast<float>(limited);
}

const char* PFloat::endTextFor(float v) const
{
    if (lowText_ && v <= lowThreshold_)
        return lowText_;
    if (highText_ && v >= highThreshold_)
        return highText_;
    return nullptr;
}

const char* PFloat::endText(int session, int line, const char* text)
{
    char* area = sessionArea(session);
    const char* format = activeDisplayFormats().lines[line];
    const char* bar = std::strchr(format, '|');
    const std::size_t head = bar ? static_cast<std::size_t>(bar - format) + 1 : std::strlen(format);
    constexpr std::size_t kLimit = 8191;
    std::size_t n = std::min(head, kLimit);
    std::memcpy(area, format, n);
    copyBounded(area + n, kLimit + 1 - n, text);
    return area;
}

// Looks at the characters from each sign to the next space or the end. "-0.00 dB" loses its sign,
// "-0.50 dB" keeps it, and so does "-0.00%" because the percent sign is neither zero nor point.
// Writing a space keeps the text length the same.
void PFloat::blankZeroSigns(char* text)
{
    for (char* p = text; *p; ++p) {
        if (*p != '+' && *p != '-')
            continue;
        const char* q = p + 1;
        bool sawZero = false;
        bool allZero = true;
        for (; *q && *q != ' '; ++q) {
            if (*q == '0')
                sawZero = true;
            else if (*q != '.') {
                allZero = false;
                break;
            }
        }
        // A lone sign (a dash in a label) has no zero after it and stays.
        if (allZero && sawZero)
            *p = ' ';
    }
}

const char* PFloat::text(int session, int line)
{
    char* area = sessionArea(session);
    if (!area || line < 0 || line >= activeDisplayFormats().count)
        return nullptr;
    // An end text replaces the whole number part, so scaling and number formatting are skipped.
    if (const char* end = endTextFor(value_))
        return endText(session, line, end);
    const double shown = double(value_ * displayScale_ * multiplier_);
    formatWithDoubles(area, kSessionTextSize, activeDisplayFormats().lines[line], &shown, 1);
    blankZeroSigns(area);
    return area;
}

// Copies from the first percent sign through the terminator character, at most 31 characters, and
// always ends the result with a null. If there is no format line or no percent sign, out is empty.
// size must be at least 1.
void PFloat::fieldConversion(char* out, std::size_t size, char terminator) const
{
    out[0] = '\0';
    if (activeDisplayFormats().count < 1)
        return;
    const char* percent = std::strchr(activeDisplayFormats().lines[0], '%');
    if (!percent)
        return;
    std::size_t n = 0;
    constexpr std::size_t kMax = 31;
    while (n < kMax && n + 1 < size && percent[n] != '\0') {
        out[n] = percent[n];
        ++n;
        if (out[n - 1] == terminator)
            break;
    }
    out[n] = '\0';
}

const char* PFloat::fieldText(int session)
{
    char* area = sessionArea(session);
    if (!area)
        return "";
    char conversion[32];
    fieldConversion(conversion, sizeof conversion, 'f');
    const double shown = double(value_ * displayScale_ * multiplier_);
    formatWithDoubles(area, kSessionTextSize, conversion, &shown, 1);
    return area;
}

void PFloat::setFieldText(const char* text)
{
    if (!text || text[0] == '\0')
        return;
    // Undoes the scaling of fieldText: with display scale 100 and multiplier 1, a typed "50"
    // becomes 0.5. Entries out of range are dropped here, whereas parseText clamps them.
    const double v = std::atof(text) / displayScale_ / multiplier_;
    // NaN and infinities fail both comparisons and are ignored with the
    // out-of-range entries.
    if (v >= minimum_ && v <= maximum_ && setValue(static_cast<float>(v)))
        revealLinked();
}

std::size_t PFloat::displayTextAfterBar()
{
    const char* shown = text(0, 0);
    if (!shown)
        return 0;
    const char* bar = std::strchr(shown, '|');
    const char* after = bar ? bar + 1 : shown;
    return strnlen(after, 8192);
}

void PFloat::updateLayout()
{
    // The first length must be taken before fieldText runs, because both texts are written to
    // session 0's area.
    const std::size_t l1 = displayTextAfterBar();
    const std::size_t l2 = std::strlen(fieldText(0));
    // For "Delay|%.3f sec" at 1.5 with 3 digits, the lengths are 9 for "1.500 sec" and 5 for
    // "1.500", so the width is 9 - 5 + 3 + 39 = 46. A longer end text widens it further.
    int width = static_cast<int>(l1) - static_cast<int>(l2) + digits_ + 39;
    if (lowText_)
        width = std::max(width, static_cast<int>(std::strlen(lowText_)));
    if (highText_)
        width = std::max(width, static_cast<int>(std::strlen(highText_)));
    if (width == fieldWidthValue_)
        return;
    const int old = fieldWidthValue_;
    fieldWidthValue_ = width;
    // The width starts at -1, so the first layout is stored without marking a change.
    if (old != -1)
        markChanged(kAllSessions);
}

const char* PFloat::valueText(int)
{
    char* out = valueTextBuffer();
    // As "%.09f" writes it in the C locale (the program never sets
    // another), without the cost of the formatted-output machinery: every
    // load and save formats each number.
    const std::to_chars_result written =
        std::to_chars(out, out + kValueTextSize - 1, double(value_), std::chars_format::fixed, 9);
    *written.ptr = '\0';
    std::size_t n = static_cast<std::size_t>(written.ptr - out);
    // Trailing zeros go only down to the decimal point, then the point itself: 0.5 is written
    // "0.5" and 100 is written "100", with its whole-number zeros intact.
    if (std::strchr(out, '.')) {
        while (n > 0 && out[n - 1] == '0')
            out[--n] = '\0';
        if (n > 0 && out[n - 1] == '.')
            out[--n] = '\0';
    }
    if (n == 0)
        std::strcpy(out, "0");
    return out;
}

const char* PFloat::displayValue()
{
    char format[8] = "%.0f";
    // Replaces the 0 in "%.0f", so 3 digits give "%.3f". The result goes to displayBuffer_ and
    // leaves the session areas alone.
    format[2] = static_cast<char>('0' + digits_);
    const double shown = double(value_ * displayScale_ * multiplier_);
    formatWithDoubles(displayBuffer_, sizeof displayBuffer_, format, &shown, 1);
    return displayBuffer_;
}

// ---------------------------------------------------------------------------

PFloatDb::PFloatDb(ParamOwner* owner, char* textBuffers, int id, const ShortKeys& shortKeys,
                   const NameRecord& sectionNames, const NameRecord& keyNames, const DisplayFormats& formats,
                   float defaultValue, int digits)
    : PFloat(owner, textBuffers, id, shortKeys, sectionNames, keyNames, formats, 0.00001f, 1.0f, defaultValue,
             digits, 1.0f, 100.0f),
      log2Minimum_(std::log2(0.00001f)), log2Maximum_(std::log2(1.0f))
{
    setTypeCodeTo(ParamType::FloatDb);
    // From here on parseText accepts 0 below the minimum.
    isDb_ = true;
}

bool PFloatDb::isOwnType() const { return typeCode() == ParamType::FloatDb; }

// Counts steps of one last decibel digit: 100 dB with 1 digit gives 10 * 100 = 1000. The lower
// bound on minimum_ prevents a division by zero.
float PFloatDb::range() const
{
    const double steps = std::pow(10.0, digits_) * 20.0 *
                         std::log10(double(maximum_) / std::max(double(minimum_), 0.000001));
    return static_cast<float>(std::round(steps));
}

void PFloatDb::steps(int& normal, int& normalDrag, int& fast) const
{
    const int n = static_cast<int>(range());
    if (digits_ >= 2) {
        normal = 10; normalDrag = n <= 5000 ? 10 : 50; fast = 100;
    } else if (digits_ == 1) {
        normal = 5; normalDrag = n <= 500 ? 1 : 5; fast = 10;
    } else {
        normal = 1; normalDrag = 1; fast = 5;
    }
}

// Position follows the logarithm, so 0.01, which is -40 dB, sits at 0.6 of the slider. Zero has no
// logarithm and maps to the bottom.
float PFloatDb::valueToPosition(float v) const
{
    if (!(v > 0.0f) || !std::isfinite(v))
        return 0.0f;
    const float span = log2Maximum_ - log2Minimum_;
    if (!(span > 0.0f))
        return 0.0f;
    return clampUnit((std::log2(v) - log2Minimum_) / span);
}

float PFloatDb::positionToValue(float x) const
{
    if (lowText_ && x == 0.0f)
        return lowValue_;
    if (highText_ && x == 1.0f)
        return highValue_;
    const float steps = range();
    // With 1000 steps, positions below 0.0005 count as the bottom.
    if (steps > 0.0f && x < 0.5f / steps)
        return 0.0f;   // the slider's bottom step is silence
    return std::exp2(log2Minimum_ + x * (log2Maximum_ - log2Minimum_));
}

void PFloatDb::setMaximum(float maximum)
{
    PFloat::setMaximum(maximum);
    // Both mapping methods use this stored logarithm, so it has to follow every change of maximum_
    // or the slider would keep its old span.
    log2Maximum_ = std::log2(maximum_);
}

const char* PFloatDb::text(int session, int line)
{
    char* area = sessionArea(session);
    if (!area || line < 0 || line >= activeDisplayFormats().count)
        return nullptr;
    if (const char* end = endTextFor(value_))
        return endText(session, line, end);
    const double f = reference_ > 0.0f ? double(value_) / reference_ : double(value_) + 1.0;
    double db = -100.0;
    if (f > 0.0)
        db = std::max(-100.0, 20.0 * std::log(f * multiplier_) / std::log(10.0));
    // The decibel figure comes first and the percentage second, the order in which the format's
    // conversions receive them. A gain of 0.5 gives about -6.02 and 50.
    const double values[2] = {db, double(value_ * displayScale_ * multiplier_)};
    formatWithDoubles(area, kSessionTextSize, activeDisplayFormats().lines[line], values, 2);
    blankZeroSigns(area);
    return area;
}

// Shows only the decibel figure, with a floor of -99 that also covers a ratio of zero, where the
// logarithm is undefined.
const char* PFloatDb::fieldText(int session)
{
    char* area = sessionArea(session);
    if (!area)
        return "";
    char conversion[32];
    fieldConversion(conversion, sizeof conversion, 'f');
    const double ratio = (reference_ > 0.0f ? double(value_) / reference_ : double(value_) + 1.0) * multiplier_;
    const double db = ratio > 0.0 ? std::max(-99.0, 20.0 * std::log10(ratio)) : -99.0;
    formatWithDoubles(area, kSessionTextSize, conversion, &db, 1);
    return area;
}

void PFloatDb::setFieldText(const char* text)
{
    if (!text || text[0] == '\0')
        return;
    // At multiplier 1, "-6" becomes a gain of about 0.501. With the maximum at 1, "3" gives about
    // 1.41 and is ignored.
    const double v = std::pow(10.0, std::atof(text) / multiplier_ / 20.0) * reference_;
    if (v >= minimum_ && v <= maximum_ && setValue(static_cast<float>(v)))
        revealLinked();
}

// ---------------------------------------------------------------------------

PTilt::PTilt(ParamOwner* owner, char* textBuffers, int id, const ShortKeys& shortKeys,
             const NameRecord& sectionNames, const NameRecord& keyNames, const DisplayFormats& formats,
             float defaultValue)
    : PFloat(owner, textBuffers, id, shortKeys, sectionNames, keyNames, formats, -5.0f, 5.0f, defaultValue, 6,
             1.0f, 1.0f)
{
    setTypeCodeTo(ParamType::Tilt);
}

bool PTilt::isOwnType() const { return typeCode() == ParamType::Tilt; }

// Works from the distance to the middle: s is 0 there and 1 at either end. At 0.5 the result is 5,
// which shows as "DISABLED"; at 1 the power gives about 0.00498 and the floor raises it to 0.005.
// The left half gives the same sizes with a minus sign.
void PTilt::setPosition(float x)
{
    if (!std::isfinite(x))
        return;
    x = clampUnit(x);
    const float s = std::fabs(2.0f * x - 1.0f);
    const float a = 1.0f - s / 2.425f;
    const float m = std::max(0.005f, 5.0f * static_cast<float>(std::pow(double(a), 13.0)));
    if (setValue(x < 0.5f ? -m : m))
        revealLinked();
}

// Solves the curve of setPosition for the position. Both 5 and -5 give 0.5, and 0.005 gives about
// 0.9998. Smaller sizes would run past the ends, so the result is clamped.
float PTilt::valueToPosition(float v) const
{
    if (!std::isfinite(v))
        return 0.5f;
    const double a = 1.0 - std::pow(std::fabs(double(v)) / 5.0, 1.0 / 13.0);
    const float b = static_cast<float>(2.425 * a);
    return clampUnit(v < 0.0f ? (1.0f - b) * 0.5f : (1.0f + b) * 0.5f);
}

const char* PTilt::fieldText(int) { return ""; }

void PTilt::formatTilt(float value, char* out, std::size_t size)
{
    char number[48];
    if (std::fabs(value) > 4.5f) {
        std::strcpy(number, "DISABLED");
    } else {
        std::snprintf(number, sizeof number, "%+.0f", double(value) * 1000000.0);
        // Moves the last fromEnd characters and the terminator one place right, then writes the
        // comma into the gap.
        auto insertComma = [&](std::size_t fromEnd) {
            const std::size_t n = std::strlen(number);
            std::memmove(number + n - fromEnd + 1, number + n - fromEnd, fromEnd + 1);
            number[n - fromEnd] = ',';
        };
        // The lengths include the sign. 2.5 starts as "+2500000", becomes "+2500,000" and, now 9
        // long, gets its second comma as "+2,500,000". 0.25 stops at "+250,000".
        if (std::strlen(number) > 4)
            insertComma(3);
        if (std::strlen(number) > 8)
            insertComma(7);
        // The micro sign is the single code-page byte 0xB5.
        std::strcat(number, " \xB5s");
        number[14] = '\0';
    }
    copyBounded(out, size, number);
}

const char* PTilt::text(int session, int line)
{
    char* area = sessionArea(session);
    if (!area || line < 0 || line >= activeDisplayFormats().count)
        return nullptr;
    char shown[48];
    formatTilt(value_, shown, sizeof shown);
    formatWithText(area, kSessionTextSize, activeDisplayFormats().lines[line], shown);
    return area;
}
