#include "params/param_bool.h"

#include <cstdio>
#include <cstring>

#include "params/param_text.h"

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
    return readDecimal(text) != 0;
}
