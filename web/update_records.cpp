/*
 * Applies the set that a group of an update request may carry to its parameter, then answers with
 * a binary record of the parameter's state. writeRecordFor picks the writer by type code. The
 * writers that take sets apply them first and write the record afterwards, so the reply shows what
 * the set left behind; a plain poll of an unchanged parameter adds no words. The groups of a
 * request share one RecordContext: its outcome adds up over them, its callbacks can veto a set,
 * and its columns are the drawing space of the pictures. The caller takes the change marks with
 * takeAllChanges beforehand, because the writers read them from group.changed.
 */
#include "web/update_records.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "params/param_bool.h"
#include "params/param_button.h"
#include "params/param_enum.h"
#include "params/param_error_list.h"
#include "params/param_float.h"
#include "params/param_int.h"
#include "params/param_interfaces.h"
#include "params/param_string.h"
#include "params/param_wave.h"
#include "status/buffer_level_history.h"
#include "web/display_feeds.h"
#include "web/number_text.h"
#include "web/request_intake.h"

namespace web {
namespace {

// Limits both texts of a slider record, the display text and the number text, in bytes.
constexpr std::size_t kValueTextLimit = 255;
constexpr std::size_t kNumberTextLimit = 31;
// Includes the terminating zero, so a typed text holds at most 2,047 characters.
constexpr std::size_t kTypedTextSize = 2048;

// x + 0.5 truncated toward zero, in single precision, kept inside int32.
int32_t truncHalfUp(float x)
{
    // 2.5 becomes 3.0 and gives 3, while -2.6 becomes -2.1 and gives -2: negative values are cut
    // toward zero after the shift.
    const float shifted = x + 0.5f;
    // The comparison is negated so that NaN lands here too, and then gives 0, because NaN < 0 is
    // false as well. Converting a float outside the range of int32 is undefined in C++, hence the
    // limits before the cast.
    if (!(shifted > -2.0e9f))
        return shifted < 0.0f ? -2000000000 : 0;
    if (shifted > 2.0e9f)
        return 2000000000;
    return static_cast<int32_t>(shifted);
}

int32_t truncToward0(float x)
{
    // Same limits and NaN handling as truncHalfUp, but without the shift: 2.9 gives 2 and -2.9
    // gives -2.
    if (!(x > -2.0e9f))
        return x < 0.0f ? -2000000000 : 0;
    return x > 2.0e9f ? 2000000000 : static_cast<int32_t>(x);
}

int enabledWord(const Param& param) { return param.enabled() ? 1 : 0; }

int flagsWord(const Param& param, int guiIndex)
{
    // Bit 0 says that the parameter is active for this session, bit 1 that the session may edit
    // it; 3 means both.
    return (isActiveFor(param, guiIndex) ? 1 : 0) | (param.isEditable(guiIndex) ? 2 : 0);
}

// Writes words 0 to 3; returns the record's first word for finishRecord.
int beginRecord(WordWriter& out, int widgetType, const UpdateGroup& group)
{
    const int start = out.position();
    out.put(widgetType);
    // Holds the place of the length, which is known only when finishRecord runs.
    out.put(0);
    out.put(group.v[0]);
    out.put(group.v[1]);
    return start;
}

// The length stored in word 1 is the record's word count less 3. A header record has 4 words from
// beginRecord and 2 of its own, so it stores 3. Nothing may be put after this call that belongs to
// the record.
void finishRecord(WordWriter& out, int start) { out.setWord(start + 1, out.position() - start - 3); }

// A set is answered even when it was refused or changed nothing, so the client gets the value that
// now stands.
bool recordWanted(const UpdateGroup& group) { return group.hasSet() || group.forced || group.changed; }

// The typed text of a set: the low 8 bits of v[first] on, up to the first 0.
std::size_t typedText(const UpdateGroup& group, int first, char (&text)[kTypedTextSize])
{
    std::size_t length = 0;
    // The test on length + 1 keeps room for the terminating zero. The numbers 72, 105, 0 give
    // "Hi", and a group that ends before `first` gives an empty text.
    for (int i = first; i < group.valueCount && length + 1 < kTypedTextSize; ++i) {
        const char c = static_cast<char>(group.v[i] & 0xFF);
        if (c == '\0')
            break;
        text[length++] = c;
    }
    text[length] = '\0';
    return length;
}

// Sets a value and shows the parameter the change uncovers.
template <class T, class V>
bool setAndReveal(ValueParam<T>& param, V value)
{
    // False from setValue ends it here, so a set that was not taken uncovers no linked parameter.
    if (!param.setValue(value))
        return false;
    revealLinkedOf(param, param.linkedParameterId());
    return true;
}

void reportRefused(Param& param, const std::string& line)
{
    // The owner receives the report; for a parameter without one the line is dropped.
    if (param.owner() != nullptr)
        param.owner()->reportRejected(line);
}

void refuseOutOfRange(Param& param, long long value, long long minimum, long long maximum)
{
    reportRefused(param, outOfRangeLine(param, value, minimum, maximum));
}

// A typed number that is no number of its parameter's type.
void refuseNotANumber(RecordContext& context, Param& param, std::string_view text, const char* kind)
{
    // At most 64 bytes of the typed text are quoted, which bounds the line although the text
    // itself may be 2,047 long.
    const std::string line = "Web: \"" + std::string(text.substr(0, 64)) + "\" is not " + kind + "; parameter " +
                             std::to_string(param.id()) + " was not changed";
    // The context's callback takes the place of the report to the owner; a refusal goes to one of
    // them, not to both.
    if (context.refused)
        context.refused(param, line);
    else
        reportRefused(param, line);
}

void noteSet(RecordContext& context, bool changed)
{
    // Noted for refused sets as well. `changed` sticks once true, so one successful set marks the
    // outcome of the whole request, whatever the groups after it do.
    context.outcome.setSeen = true;
    context.outcome.changed = context.outcome.changed || changed;
}

uint32_t floatBitsOf(int32_t value) { return static_cast<uint32_t>(value); }

// Bands of one column, gaps filled from the neighbouring band.
void fillBands(int32_t& s2, int32_t& s3, int32_t& s4, int32_t& e4, int32_t& e3, int32_t& e2)
{
    // A start of 9999 and an end of 0 mean "nothing drawn", as set by ScopeColumns::clear. Each
    // step may use the result of the one before, so their order matters: starts 100, 9999, 9999
    // with ends e4 = 0, e3 = 0, e2 = 140 become 100, 100, 100 and 100, 100, 140. An untouched
    // column comes out as 9999 in all six.
    if (s3 == 9999)
        s3 = s2;
    if (s4 == 9999)
        s4 = s3;
    if (e4 == 0)
        e4 = s4;
    if (e3 == 0)
        e3 = e4;
    if (e2 == 0)
        e2 = e3;
    // The way back, for zeros the first pass could only copy on. With s2 = 0, the other starts
    // 9999 and e2 = 50 alone among the ends, the first pass leaves zeros up to e3; from here 50
    // runs back through e3, e4, s4 and s3 to s2.
    if (e3 == 0)
        e3 = e2;
    if (e4 == 0)
        e4 = e3;
    if (s4 == 0)
        s4 = e4;
    if (s3 == 0)
        s3 = s4;
    if (s2 == 0)
        s2 = s3;
}

int levelWord(bool present, int32_t level)
{
    // Marks a missing value. It cannot be mistaken for a level, since those are limited to -10000
    // to 10000 below; a level of 60,000 goes out as 10, and one of 5,999 as 0.
    if (!present)
        return 0x8000;
    return std::clamp(level / 6000, -10000, 10000);
}

} // namespace

void WordWriter::putBytes(const uint8_t* data, std::size_t count)
{
    // Two bytes share a word, the first in the high half. An odd last byte is paired with 0: 1, 2,
    // 3 become 0x0102 and 0x0300. The byte count itself is not written.
    for (std::size_t i = 0; i < count; i += 2) {
        const int high = data[i];
        const int low = i + 1 < count ? data[i + 1] : 0;
        put(high << 8 | low);
    }
}

void ScopeColumns::clear()
{
    // 9999 lies below the lowest row of a picture (heights end at 2047), so it loses every minimum
    // against a drawn row, as 0 does every maximum. fillBands tests for exactly these two values;
    // change them together.
    start2.fill(9999);
    start3.fill(9999);
    start4.fill(9999);
    end4.fill(0);
    end3.fill(0);
    end2.fill(0);
    endRed1.fill(0);
    startRed2.fill(9999);
    scroll = 0;
    startColumn = 0;
}

bool ButtonPresses::takeNew(int viewSlot, int32_t sessionId, int32_t pressNumber)
{
    // Press numbers start at 1; 0 or a negative number is no press and leaves the slot's memory as
    // it was.
    if (viewSlot < 0 || viewSlot >= static_cast<int>(last_.size()) || pressNumber <= 0)
        return false;
    Last& last = last_[static_cast<std::size_t>(viewSlot)];
    // Compares with the last press taken in this slot, for equality and not for order. Session 7
    // sending press 3 twice gets true, then false; press 4, or a 3 from another session, is new
    // again.
    if (last.sessionId == sessionId && last.press == pressNumber)
        return false;
    last = {sessionId, pressNumber};
    return true;
}

void revealLinkedOf(Param& param, int linkedId)
{
    // -1 stands for "no linked parameter". An id the owner does not know is passed over below.
    if (linkedId == -1 || param.owner() == nullptr)
        return;
    if (Param* linked = param.owner()->findParameter(linkedId))
        linked->setShown(true);
}

std::string outOfRangeLine(const Param& param, long long value, long long minimum, long long maximum)
{
    return "Web: " + std::to_string(value) + " is outside the range of parameter " + std::to_string(param.id()) +
           " (" + std::to_string(minimum) + " to " + std::to_string(maximum) + "); not changed";
}

bool isActiveFor(const Param& param, int guiIndex)
{
    // A negative guiIndex means that no session is asking, so the check of the session's access is
    // left out.
    return param.active() && (guiIndex < 0 || param.accessibleForSession(guiIndex));
}

bool isAvailableFor(const Param& param, int guiIndex)
{
    return param.isShownFor(guiIndex) && (guiIndex < 0 || param.accessibleForSession(guiIndex));
}

bool takeAllChanges(Param& param, int viewSlot)
{
    // Every mark is taken, none short-circuited: each is reported once.
    bool any = param.takeChanged(viewSlot);
    // The call stands to the left of ||; with `any` first, a change already found would skip it,
    // and its mark would turn up in a later poll.
    any = param.takeEnabledChanged(viewSlot) || any;
    any = param.takeActiveChanged(viewSlot) || any;
    any = param.takeEditChanged(viewSlot) || any;
    if (auto* choice = dynamic_cast<PEnum*>(&param))
        any = choice->takeOptionsChanged(viewSlot) || any;
    return any;
}

void moveSliderTo(ParamSlider& slider, float target, int mode)
{
    if (!std::isfinite(target))
        return;
    // The target is a fraction of the slider's track. One track length beyond either end is let
    // through so that overshoot still counts; the final position is limited to 0 to 1 further
    // down.
    target = std::clamp(target, -1.0f, 2.0f);
    const float range = slider.range();
    // The range divides below, so a zero range, like an infinite or NaN one, leaves the slider
    // where it is.
    if (!(range != 0.0f) || !std::isfinite(range))
        return;
    int normal = 1, drag = 1, fast = 10;
    slider.steps(normal, drag, fast);
    float delta = target - slider.position();
    int step = 1;
    // Modes 0 and 2 snap the result to multiples of the drag or fast step. Mode 1 is the fine
    // drag: the range cancels out, so the slider moves by the distance times the drag step. With a
    // range of 100 and a drag step of 2, a target half a track away moves it by 1 instead of 50.
    // Other modes move to the nearest whole unit.
    switch (mode) {
    case 0: step = std::max(drag, 1); break;
    case 1: delta = delta * static_cast<float>(drag) / range; break;
    case 2: step = std::max(fast, 1); break;
    default: break;
    }
    // From here on the sum is in whole units of the range. Range 100, drag step 5, position 0.40
    // and target 0.52 in mode 0: 40 + 12 = 52, remainder 2, snapped to 50, new position 0.5. A
    // remainder of exactly half a step goes up.
    const int32_t current = truncHalfUp(slider.position() * range);
    int64_t next = current + static_cast<int64_t>(truncHalfUp(range * delta));
    const int64_t r = next % step;
    if (r != 0)
        next = r < step - r ? next - r : next - r + step;
    // A move too small to leave the current unit sets nothing, so the position keeps any fraction
    // it had.
    if (next != current)
        slider.setPosition(std::max(std::min(static_cast<float>(next) / range, 1.0f), 0.0f));
}

void moveSliderBy(ParamSlider& slider, float move, int kind)
{
    if (!std::isfinite(move))
        return;
    const float range = slider.range();
    if (!(range != 0.0f) || !std::isfinite(range))
        return;
    int normal = 1, drag = 1, fast = 10;
    slider.steps(normal, drag, fast);
    // `move` counts grid steps: the normal step by default, single units for kind 1, the fast step
    // for kind 2. A step below 1 is raised to 1, as it becomes a divisor.
    int grid = std::max(normal, 1);
    if (kind == 1)
        grid = 1;
    else if (kind == 2)
        grid = std::max(fast, 1);
    // Limited so that a huge move stays well inside int32 when it is turned into whole units.
    move = std::clamp(move * static_cast<float>(grid), -1.0e9f, 1.0e9f);
    const int32_t current = truncHalfUp(slider.position() * range);
    // The snap applies to the sum, not to the move: at 103 of 200, one fast step of 10 gives 113
    // and lands on 110.
    int64_t next = current + static_cast<int64_t>(truncHalfUp(move));
    const int64_t r = next % grid;
    if (r != 0)
        next = grid - r > r ? next - r : next + grid - r;
    if (next != current)
        slider.setPosition(std::max(std::min(static_cast<float>(next) / range, 1.0f), 0.0f));
}

bool zoomWave(PWave& wave, float factor)
{
    if (!std::isfinite(factor) || factor <= 0.0f)
        return false;
    return zoomTime(wave, factor); // the display feeds' zoom: master chain, limits, the 5 s step
}

// ---------------------------------------------------------------- writers

void writeBoolRecord(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out)
{
    // The cast is unchecked and relies on writeRecordFor having chosen this writer by the type
    // code; the other writers' casts rest on the same choice.
    auto& flag = static_cast<PBool&>(param);
    if (group.hasSet()) {
        bool changed = false;
        const bool on = group.v[5] != 0;
        if (group.v[5] != 0 && group.v[5] != 1) // a switch is 0 or 1: any other number is a mistake, not "on"
            refuseOutOfRange(param, group.v[5], 0, 1);
        else if (param.isEditable(group.guiIndex) && (!context.switchAllowed || context.switchAllowed(param, on)))
            changed = setAndReveal(flag, on);
        noteSet(context, changed);
    }
    if (!recordWanted(group))
        return;
    const int start = beginRecord(out, flag.switchStyle() == PBool::kSwitch ? WidgetType::BoolSwitch
                                                                            : WidgetType::BoolCheck, group);
    out.put(group.v[2]);
    out.put(group.v[3]);
    out.put(enabledWord(param));
    out.put(flagsWord(param, group.guiIndex));
    out.put(flag.value() ? 1 : 0);
    finishRecord(out, start);
}

void writeSliderRecord(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out)
{
    // Sliders and their text fields are separate interfaces: without a slider there is no record
    // at all, while a missing text field just leaves the number text empty.
    ParamSlider* slider = asSlider(&param);
    ParamTextfield* field = asTextfield(&param);
    if (slider == nullptr)
        return;
    if (group.hasSet()) {
        // The slider moves return nothing, so a change is found by comparing the value before and
        // after.
        const float before = param.numericValue(0);
        if (param.isEditable(group.guiIndex)) {
            // The number arrives as the bit pattern of a float: 1056964608 is 0x3F000000, which is
            // 0.5. Short groups count as 0 here and in the kind.
            const float number = std::bit_cast<float>(floatBitsOf(group.valueCount > 6 ? group.v[6] : 0));
            const int kind = group.valueCount > 7 ? group.v[7] : 0;
            // v[5] is the command: 1 moves to a position, 2 moves by steps, 3 takes a typed text
            // whose characters start at v[6]. Other commands change nothing, yet are still noted
            // as a set.
            switch (group.v[5]) {
            case 1: moveSliderTo(*slider, number, kind); break;
            case 2: moveSliderBy(*slider, number, kind); break;
            case 3:
                if (param.typeCode() != ParamType::Tilt && field != nullptr) {
                    char text[kTypedTextSize];
                    typedText(group, 6, text);
                    // Depends on the order of the type codes: those from Int to Dec take whole
                    // numbers, the others a decimal. The whole text must parse before it reaches
                    // the field.
                    const bool integer = param.typeCode() >= ParamType::Int && param.typeCode() <= ParamType::Dec;
                    if (integer ? !readWholeInteger(text) : !readWholeDecimal(text))
                        refuseNotANumber(context, param, text, integer ? "a whole number" : "a finite number");
                    else if (!context.textAllowed || context.textAllowed(param, text))
                        field->setFieldText(text);
                }
                break;
            default: break;
            }
        }
        const float after = param.numericValue(0);
        // Compares bits instead of values, so a NaN that stayed the same does not count as a
        // change.
        noteSet(context, std::bit_cast<uint32_t>(before) != std::bit_cast<uint32_t>(after));
    }
    if (!recordWanted(group))
        return;
    // The display text and the number-only text are formatted into the
    // same per-session buffer: the display text is copied out before the
    // number is asked for. A line without a bar has no display text.
    char valueCopy[kValueTextLimit];
    std::size_t valueLength = 0;
    if (const char* line = param.text(group.viewSlot, 0)) {
        if (const char* bar = std::strchr(line, '|')) {
            // The copy is cut at 255 bytes and gets no terminating zero; valueText carries the
            // length instead.
            valueLength = std::min(std::strlen(bar + 1), kValueTextLimit);
            std::memcpy(valueCopy, bar + 1, valueLength);
        }
    }
    const std::string_view valueText(valueCopy, valueLength);
    std::string_view numberText;
    if (field != nullptr && param.typeCode() != ParamType::Tilt)
        numberText = field->fieldText(group.viewSlot);
    numberText = numberText.substr(0, std::min(numberText.size(), kValueTextLimit));
    const int start = beginRecord(out, WidgetType::Slider, group);
    out.put(group.v[2]);
    out.put(group.v[3]);
    out.put(enabledWord(param));
    out.put(flagsWord(param, group.guiIndex));
    out.put32(truncToward0(slider->range()));
    // Positions go out as whole units of the range: 0.25 of 200 is sent as 50.
    out.put32(truncHalfUp(slider->position() * slider->range()));
    out.put32(truncHalfUp(slider->defaultPosition() * slider->range()));
    // Two texts follow one another, so each is preceded by its length.
    out.put(static_cast<int64_t>(valueText.size()));
    out.putText(valueText);
    out.put(static_cast<int64_t>(numberText.size()));
    out.putText(numberText);
    finishRecord(out, start);
}

void writeNumberFieldRecord(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out)
{
    auto& number = static_cast<PInt&>(param);
    const bool hex = param.typeCode() == 9;
    if (group.hasSet()) {
        bool changed = false;
        if (param.isEditable(group.guiIndex)) {
            char text[kTypedTextSize];
            typedText(group, 6, text);
            std::optional<long long> read;
            if (!hex)
                read = readWholeInteger(text);
            else if (const auto bits = readWholeHexadecimal(text))
                read = static_cast<long long>(*bits);
            const long long value = read.value_or(0);
            if (!read) {
                // The tests run from the text to the value: readable, inside the limits, then
                // allowed by the callback. Just the last outcome changes the parameter, and a text
                // or range error is reported with its own line.
                refuseNotANumber(context, param, text, hex ? "a hexadecimal number" : "a whole number");
            } else if (value < number.minimum() || value > number.maximum()) {
                refuseOutOfRange(param, value, number.minimum(), number.maximum());
            } else if (!context.numberAllowed || context.numberAllowed(param, value)) {
                changed = setAndReveal(number, value);
            }
        }
        noteSet(context, changed);
    }
    if (!recordWanted(group))
        return;
    char text[kNumberTextLimit + 1];
    std::snprintf(text, sizeof text, hex ? "%llX" : "%lld", number.value());
    const int start = beginRecord(out, hex ? WidgetType::Hex : WidgetType::Dec, group);
    out.put(group.v[2]);
    out.put(group.v[3]);
    out.put(enabledWord(param));
    out.put(flagsWord(param, group.guiIndex));
    out.putText(text);
    finishRecord(out, start);
}

void writeEnumRecord(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out)
{
    auto& choice = static_cast<PEnum&>(param);
    if (group.hasSet()) {
        bool changed = false;
        // The value arrives as two 16-bit halves, low first: 4464 and 1 give 70000. Negative
        // options come the same way, as 65535 and 65535 make 4294967295, which the cast turns into
        // -1.
        const int64_t sum = static_cast<int64_t>(group.v[5]) +
                            65536 * static_cast<int64_t>(group.valueCount > 6 ? group.v[6] : 0);
        const auto value = static_cast<int32_t>(static_cast<uint32_t>(sum));
        bool listed = false;
        // An option with a level above 0 cannot be chosen, even if its value matches.
        for (int i = 0; i < choice.optionCount() && !listed; ++i)
            listed = choice.optionLevel(i) <= 0 && choice.optionValue(i) == value;
        // An unknown choice is reported whether or not the session may edit; a listed one without
        // that right is passed over silently.
        if (sum < 0 || !listed) {
            reportRefused(param, "Web: choice " + std::to_string(sum) + " is not an option of parameter " +
                                     std::to_string(param.id()) + "; not changed");
        } else if (param.isEditable(group.guiIndex)) {
            changed = setAndReveal(choice, value);
        }
        noteSet(context, changed);
    }
    if (!recordWanted(group))
        return;
    const int start = beginRecord(out, param.typeCode() == 13 ? WidgetType::EnumAction2 : WidgetType::Enum, group);
    out.put(enabledWord(param));
    out.put(flagsWord(param, group.guiIndex));
    out.put32(choice.value());
    finishRecord(out, start);
}

void writeHeaderRecord(RecordContext&, const UpdateGroup& group, Param& param, WordWriter& out)
{
    // Headers hold no value, so a set neither changes anything nor brings a record by itself.
    if (!group.forced && !group.changed)
        return;
    const int start = beginRecord(out, WidgetType::Header, group);
    out.put(enabledWord(param));
    out.put(flagsWord(param, group.guiIndex));
    finishRecord(out, start);
}

void writeStringRecord(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out)
{
    auto& text = static_cast<PString&>(param);
    if (group.hasSet()) {
        bool changed = false;
        if (param.isEditable(group.guiIndex)) {
            char typed[kTypedTextSize];
            typedText(group, 6, typed);
            if (!context.textAllowed || context.textAllowed(param, typed)) {
                changed = setAndReveal(text, static_cast<const char*>(typed));
            }
        }
        noteSet(context, changed);
    }
    if (!recordWanted(group))
        return;
    std::string_view shown;
    // A password's characters do not enter the record; a star merely tells the client that one is
    // set.
    if (text.isPassword())
        shown = text.value()[0] != '\0' ? "*" : "";
    else
        shown = text.fieldText(group.guiIndex);
    // A negative maximum length counts as 0 and gives an empty text.
    shown = shown.substr(0, std::min<std::size_t>(shown.size(), static_cast<std::size_t>(std::max(text.maxLength(), 0))));
    const int start = beginRecord(out, WidgetType::String, group);
    out.put(group.v[2]);
    out.put(group.v[3]);
    out.put(enabledWord(param));
    out.put(flagsWord(param, group.guiIndex));
    out.putText(shown);
    finishRecord(out, start);
}

void writeWaveRecord(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out)
{
    auto& wave = static_cast<PWave&>(param);
    // Negative sizes become 0, and a height of 0 forces the width to 0, which leaves the picture
    // out.
    const int height = std::clamp(group.v[3], 0, 2047);
    const int width = height == 0 ? 0 : std::clamp(group.v[2], 0, 2048);
    // A set on a wave is a zoom step, sent with 32768 added so that negative steps travel as
    // positive numbers: 32768 itself is step 0. It is not noted in the outcome and does not call
    // for a record by itself.
    if (group.hasSet())
        zoomWave(wave, timeZoomFactor(group.v[5] - 32768));
    if (!group.forced && !group.changed)
        return;
    const bool picture = param.enabled() && width > 0 && isActiveFor(param, group.guiIndex);
    ScopeColumns& columns = *context.columns;
    if (picture)
        context.scopes->drawWave(wave, group.viewSlot, context.displayValue, width, height, group.forced, columns);
    // Columns left of startColumn are not sent. The limit to 0 to width keeps the loop below
    // inside the picture: 500 columns starting at 480 give 12 words and then 20 times 8.
    const int startColumn = picture ? std::clamp(columns.startColumn, 0, width) : 0;
    const int start = beginRecord(out, WidgetType::Wave, group);
    out.put(width);
    out.put(height);
    out.put(enabledWord(param));
    out.put(flagsWord(param, group.guiIndex));
    if (picture) {
        out.put(wave.isShortWindow() ? 1 : 0); // fade mode: the whole picture, centred on a peak
        out.put(columns.scroll);
        out.put(startColumn);
        out.put(truncHalfUp(wave.value() * 2048.0f));
        for (int j = startColumn; j < width; ++j) {
            // Limits rows to what a signed 16-bit word can hold. The gap marks 9999 and 0 pass
            // unchanged, so fillBands still finds them.
            auto limited = [](int32_t row) { return std::clamp(row, 0, 32767); };
            int32_t s2 = limited(columns.start2[j]), s3 = limited(columns.start3[j]), s4 = limited(columns.start4[j]);
            int32_t e4 = limited(columns.end4[j]), e3 = limited(columns.end3[j]), e2 = limited(columns.end2[j]);
            fillBands(s2, s3, s4, e4, e3, e2);
            // The red limits are widened by the left neighbour: the larger end and the smaller
            // start win, so an unset 9999 gives way to a neighbour's 300. The first column sent
            // therefore also reads column startColumn - 1, and column 0 uses itself.
            const int previous = j == 0 ? 0 : j - 1;
            out.put(s2);
            out.put(s3);
            out.put(s4);
            out.put(e4 + 1);
            out.put(e3 + 1);
            out.put(e2 + 1);
            out.put(std::max(columns.endRed1[j], columns.endRed1[previous]));
            out.put(std::min(columns.startRed2[j], columns.startRed2[previous]));
        }
    }
    finishRecord(out, start);
}

void writeMpxRecord(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out)
{
    // Through the unsigned cast a negative size turns into the maximum, not into 0 as in the wave
    // record: -1 becomes 4294967295 and then 1023.
    const int height = static_cast<int>(std::min<uint32_t>(static_cast<uint32_t>(group.v[3]), 1023));
    int width = height == 0 ? 0 : static_cast<int>(std::min<uint32_t>(static_cast<uint32_t>(group.v[2]), 1024));
    if (!group.forced && !group.changed)
        return;
    const bool draw = param.enabled() && isActiveFor(param, group.guiIndex) && width > 0;
    ScopeColumns& columns = *context.columns;
    if (draw) {
        // Drawing may return fewer columns than asked for. It must come before beginRecord,
        // because the width word and the loop below both use the returned count.
        width = std::clamp(context.scopes->drawMpx(static_cast<PMpx&>(param), group.viewSlot, context.displayValue,
                                                   width, height, columns),
                           0, width);
    }
    const int start = beginRecord(out, WidgetType::Mpx, group);
    out.put(width);
    out.put(height);
    out.put(enabledWord(param));
    out.put(flagsWord(param, group.guiIndex));
    if (draw) {
        for (int i = 0; i < width; ++i) {
            int32_t s2 = columns.start2[i], s3 = columns.start3[i], s4 = columns.start4[i];
            int32_t e4 = columns.end4[i], e3 = columns.end3[i], e2 = columns.end2[i];
            fillBands(s2, s3, s4, e4, e3, e2);
            out.put(s2);
            out.put(s3);
            out.put(s4);
            out.put(e4 + 1);
            out.put(e3 + 1);
            out.put(e2 + 1);
        }
    }
    finishRecord(out, start);
}

void writeButtonRecord(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out)
{
    auto& button = static_cast<PButton&>(param);
    if (group.hasSet()) {
        bool ran = false;
        // takeNew remembers the press, so a client that sends the same number again does not run
        // the button twice. Without a store of presses no button runs.
        if (context.presses != nullptr && context.presses->takeNew(group.viewSlot, group.sessionId, group.v[5])) {
            ran = param.enabled() && param.isEditable(group.guiIndex);
            button.run(group.guiIndex);
        }
        noteSet(context, ran);
    }
    if (!recordWanted(group))
        return;
    const int start = beginRecord(out, WidgetType::Button, group);
    // Unlike in the other records, this word also needs the right to edit, not just an enabled
    // parameter.
    out.put(param.enabled() && param.isEditable(group.guiIndex) ? 1 : 0);
    out.put(flagsWord(param, group.guiIndex));
    finishRecord(out, start);
}

void writeErrorListRecord(RecordContext&, const UpdateGroup& group, Param& param, WordWriter& out)
{
    auto& errors = static_cast<PKarvexKoekError&>(param);
    if (group.hasSet()) {
        // Each number from the sixth on is dismissed in turn, so one group can clear several
        // entries; the outcome is not told of it.
        for (int i = 5; i < group.valueCount; ++i)
            errors.dismiss(group.v[i]);
    }
    if (!group.forced && !group.changed)
        return;
    std::size_t length = 0;
    const uint8_t* bytes = errors.serialize(group.viewSlot, length);
    const int start = beginRecord(out, WidgetType::ErrorList, group);
    out.put(group.v[2]);
    out.put(group.v[3]);
    out.put(enabledWord(param));
    out.put(flagsWord(param, group.guiIndex));
    if (bytes != nullptr)
        out.putBytes(bytes, length);
    finishRecord(out, start);
}

void writeReceiverRecord(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out)
{
    const int height = std::clamp(group.v[3], 0, 1023);
    const int width = height == 0 ? 0 : std::clamp(group.v[2], 0, 1024);
    // exchange reads and clears the flag in one step, so a single poll takes each raising of it
    // and passes it on to all sessions. group.changed was settled before this call, so the new
    // mark shows from a later group on.
    if (context.receiverHistoryForFlag != nullptr && context.receiverHistoryForFlag->changed.exchange(false))
        param.markChanged(kAllSessions); // every view's next poll brings the new history
    if (!group.forced && !group.changed)
        return;
    const bool draw = param.enabled() && isActiveFor(param, group.guiIndex) && width > 0;
    const int start = beginRecord(out, WidgetType::Receiver, group);
    out.put(width);
    out.put(height);
    out.put(enabledWord(param));
    out.put(flagsWord(param, group.guiIndex));
    if (draw) {
        constexpr int kPeriods = BufferLevelHistory::kPeriodCount;
        const int newest = context.receiverHistory != nullptr ? context.receiverHistory->newest() : 0;
        for (int k = 0; k < width; ++k) {
            // The columns run from newest - width to newest - 1, oldest first, around a ring. In
            // C++ the remainder of a negative number is negative, hence the added period count: in
            // a ring of 1000, newest 10 and width 300 start at -290, which becomes 710.
            const int index = ((newest - width + k) % kPeriods + kPeriods) % kPeriods;
            const BufferLevelPeriod period =
                context.receiverHistory != nullptr ? context.receiverHistory->period(index) : BufferLevelPeriod{};
            out.put(levelWord(period.hasMinLevelReset, period.minLevelReset));
            out.put(levelWord(period.hasMinLevel, period.minLevel));
            out.put(levelWord(period.hasMinLevelRecovered, period.minLevelRecovered));
            out.put((period.silencePlayed ? 0x8000 : 0) + (period.recoveryPackets & 0xFFFF));
        }
    }
    finishRecord(out, start);
}

void writeRecordFor(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out)
{
    // The case must match the class the writer casts to, so a new type code needs a writer made
    // for its class. An unknown code writes nothing, and runUpdate, which compares positions, then
    // adds no record end either.
    switch (param.typeCode()) {
    case ParamType::Bool: writeBoolRecord(context, group, param, out); break;
    case 3: case 4: case 5: case 6: case 7: case 8: writeSliderRecord(context, group, param, out); break;
    case 9: case 10: writeNumberFieldRecord(context, group, param, out); break;
    case 11: case 12: case 13: writeEnumRecord(context, group, param, out); break;
    case ParamType::SubLevel: case ParamType::Hr: writeHeaderRecord(context, group, param, out); break;
    case ParamType::String: writeStringRecord(context, group, param, out); break;
    case ParamType::Wave: writeWaveRecord(context, group, param, out); break;
    case ParamType::Mpx: writeMpxRecord(context, group, param, out); break;
    case ParamType::Button: writeButtonRecord(context, group, param, out); break;
    case ParamType::ErrorList: writeErrorListRecord(context, group, param, out); break;
    case ParamType::QmuxReceiver: writeReceiverRecord(context, group, param, out); break;
    default: break;
    }
}

} // namespace web
