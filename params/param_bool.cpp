/*
 * Turns an on/off value into the forms its users need: "1" or "0" as value text, YES or NO for
 * display, and 1 or 0 as a number. Reading text back is lenient: unexpected input is reported to
 * the owner but still yields a value.
 */
#include "params/param_bool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "params/param_text.h"

namespace {

bool holdsNumber(const char* text)
{
    // strtod must not be given a null pointer, so null counts as holding no number.
    if (text == nullptr)
        return false;
    char* end = nullptr;
    static_cast<void>(std::strtod(text, &end));
    // An unmoved end pointer means nothing was converted. A leading number suffices: "1x" passes,
    // "x1" does not.
    return end != text;
}

} // namespace

PBool::PBool(ParamOwner* owner, char* textBuffers, int id, bool initial, int switchStyle,
             const ShortKeys& shortKeys, const NameRecord& sectionNames, const NameRecord& keyNames,
             const DisplayFormats& formats)
    : ValueParam<bool>(owner, textBuffers, id, ParamType::Bool, formats, shortKeys, sectionNames, keyNames),
      switchStyle_(switchStyle)
{
    initialiseAll(initial);
    if (switchStyle_ == kIndicator) {
        setSaved(false);
        setEditable(false);
    }
}

const char* PBool::text(int session, int line)
{
    char* area = sessionArea(session);
    if (!area || line < 0 || line >= activeDisplayFormats().count)
        return nullptr;
    formatWithText(area, kSessionTextSize, activeDisplayFormats().lines[line], displayValue());
    return area;
}

const char* PBool::valueText(int)
{
    std::strcpy(valueTextBuffer(), value_ ? "1" : "0");
    return valueTextBuffer();
}

const char* PBool::displayValue() { return value_ ? "YES" : "NO"; }

float PBool::numericValue(int) const { return value_ ? 1.0f : 0.0f; }

bool PBool::isOwnType() const { return typeCode() == ParamType::Bool; }

bool PBool::parseText(int, const char* text)
{
    const long long v = readDecimal(text);
    // A value of 5 is reported and read as on. Text without a number is reported too, even if it
    // reads as 0. Without an owner the report is dropped, but the result is the same.
    if (((v != 0 && v != 1) || !holdsNumber(text)) && owner()) {
        char line[160];
        std::snprintf(line, sizeof line, "Parameter %d: value text \"%.32s\" is neither 0 nor 1, read as %d", id(),
                      text ? text : "", v != 0 ? 1 : 0);
        owner()->reportRejected(line);
    }
    return v != 0;
}
