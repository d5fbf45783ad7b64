/*
 * Builds the page entries that carry layout instead of a value. Group levels and the receiver
 * place pass their display formats straight to Param, while headers and line breaks make their own
 * with DisplayFormats::of and override text(). Both overrides return null for an unusable session
 * or line.
 */
#include "params/param_structure.h"

#include "params/param_text.h"

PSubLevel::PSubLevel(ParamOwner* owner, char* textBuffers, int id, int level, const DisplayFormats& formats)
    : Param(owner, textBuffers, id, ParamType::SubLevel, formats), level_(level)
{
}

PHr::PHr(ParamOwner* owner, char* textBuffers, int id, const char* label, bool collapsible, int columns)
    : Param(owner, textBuffers, id, ParamType::Hr, DisplayFormats::of(label ? label : "")),
      collapsible_(collapsible), columns_(columns)
{
}

const char* PHr::text(int session, int line)
{
    char* area = sessionArea(session);
    if (!area || line < 0 || line >= activeDisplayFormats().count)
        return nullptr;
    // The label is an argument to a fixed format, so a percent sign in it is printed literally;
    // "Audio" becomes "Audio|".
    formatWithText(area, kSessionTextSize, "%s|", activeDisplayFormats().lines[line]);
    return area;
}

PBr::PBr(ParamOwner* owner, char* textBuffers, bool newLine, bool startsColumns, int columns)
    : Param(owner, textBuffers, kParamIdNone, ParamType::Br, DisplayFormats::of("")),
      newLine_(newLine), startsColumns_(startsColumns), columns_(columns)
{
}

const char* PBr::text(int session, int line)
{
    char* area = sessionArea(session);
    if (!area || line < 0 || line >= activeDisplayFormats().count)
        return nullptr;
    // A valid line gives an empty text, which callers can tell from the null above.
    area[0] = '\0';
    return area;
}

PQmuxReceiver::PQmuxReceiver(ParamOwner* owner, char* textBuffers, int id, const DisplayFormats& formats)
    : Param(owner, textBuffers, id, ParamType::QmuxReceiver, formats)
{
}
