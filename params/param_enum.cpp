/*
 * Keeps a choice as a row position while reporting, saving and comparing the value held by that
 * row. setValue turns a value into a position, and value, text and valueText go back through the
 * same row. A value held by no row can park the choice at position optionCount_, one past the
 * list, with notDetected_ set, or fall back to the default's row. parseText remembers unmatched
 * text and returns kNoSelectableRow; setValue given that number makes the choice not detected if
 * the list keeps missing entries.
 */
#include "params/param_enum.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "params/param_text.h"

namespace {
constexpr int kTypeCodeNoFallback = 13;   // a list that keeps its position on unknown values
}

// The options array is kept by pointer, so it must outlive the parameter. A null array or a
// negative count gives an empty list.
PEnum::PEnum(ParamOwner* owner, char* textBuffers, int id, const EnumOption* options, bool keepMissing,
             int optionCount, int defaultValue, const ShortKeys& shortKeys, const NameRecord& sectionNames,
             const NameRecord& keyNames, const DisplayFormats& formats)
    : ValueParam<int>(owner, textBuffers, id, ParamType::Enum, formats, shortKeys, sectionNames, keyNames),
      keepMissing_(keepMissing), options_(options), optionCount_(options && optionCount > 0 ? optionCount : 0)
{
    initialiseAll(defaultValue);
    // The stored value is a row position: keep it inside 0..optionCount
    // before the first selection, whatever the default was.
    if (value_ > optionCount_ || value_ < 0) {
        // With 3 rows, a position of 48000 becomes 3 and one of -5 becomes 0, as a starting point
        // for the setValue below.
        value_ = value_ < 0 ? 0 : optionCount_;
        markChanged(kAllSessions);
    }
    markChanged(kAllSessions);
    // Looks up the row that holds the default. Inside a constructor this call reaches PEnum's own
    // setValue even when a derived class overrides it.
    setValue(defaultValue);
}

bool PEnum::isOwnType() const
{
    const int code = typeCode();
    return (code >= ParamType::Enum && code <= 13) || code == 49;
}

int PEnum::value() const
{
    if (notDetected_ || !validPosition(value_))
        return kNoSelectableRow;
    return options_[value_].value;
}

void PEnum::storePosition(int position, bool& changed)
{
    if (position == value_)
        return;
    value_ = position;
    markChanged(kAllSessions);
    changed = true;
}

// Returns true when the position or the detected state changed. With rows holding 1, 2, 2,
// setValue(2) selects position 2. With setValue(7), a keepMissing_ list goes to position 3 as not
// detected, while another goes to the default's row, or stays as it was if it is empty or has the
// no-fallback type code.
bool PEnum::setValue(int v)
{
    const bool wasNotDetected = notDetected_;
    if (wasNotDetected && v == kNoSelectableRow) {
        bool changed = false;
        storePosition(optionCount_, changed);
        return changed;
    }

    bool changed = false;
    int found = -1;
    for (int i = 0; i < optionCount_; ++i)
        if (options_[i].value == v)
            found = i;   // the last row holding the value counts

    if (found >= 0) {
        storePosition(found, changed);
        notDetected_ = false;
    } else if (keepMissing_) {
        // A saved device that is not present now: it stays chosen, shown as
        // not detected, at the extra row after the list (never at -1).
        notDetected_ = true;
        storePosition(optionCount_, changed);
    } else if (optionCount_ > 0 && typeCode() != kTypeCodeNoFallback) {
        int fallback = 0;   // a default held by no row falls back to the first row
        for (int i = 0; i < optionCount_; ++i)
            if (options_[i].value == defaultValue_)
                fallback = i;
        storePosition(fallback, changed);
        notDetected_ = false;
    }

    if (notDetected_ != wasNotDetected) {
        // Gaining or losing the not-detected row alters the option list itself, so the list is
        // flagged along with the value.
        optionsChanged_.setAll(true);
        markChanged(kAllSessions);
        return true;
    }
    return changed;
}

// Compares length and bytes after dropping trailing blanks, so case and leading blanks count. The
// selection is not touched here; the result is the value to select.
int PEnum::parseText(int, const char* text)
{
    if (!text)
        text = "";
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t'))
        --length;
    int found = -1;
    for (int i = 0; i < optionCount_; ++i) {
        const std::string& fileText = options_[i].fileText;
        if (fileText.size() == length && std::memcmp(fileText.data(), text, length) == 0)
            found = i;
    }
    if (found >= 0)
        return options_[found].value;

    char missing[kMissingTextSize];
    const std::size_t kept = length < kMissingTextSize - 1 ? length : kMissingTextSize - 1;
    std::memcpy(missing, text, kept);
    missing[kept] = '\0';
    if (std::strcmp(missing, missingText_) != 0) {
        std::memcpy(missingText_, missing, kept + 1);
        // 113 bytes of text plus 15 of suffix make 128, which with the terminator just fills the
        // 129-byte buffer.
        std::snprintf(notDetectedText_, sizeof notDetectedText_, "%.113s (not detected)", missingText_);
        // Already not detected: only the shown text changes, the sessions
        // still need to see it.
        if (notDetected_) {
            optionsChanged_.setAll(true);
            markChanged(kAllSessions);
        }
    }
    return kNoSelectableRow;
}

int PEnum::fromNumber(int, float x) const
{
    // Converting a float outside int's range is undefined behaviour. 2147483520 is the largest
    // float below 2^31, while -2147483648 itself still fits.
    if (!std::isfinite(x) || x > 2147483520.0f || x < -2147483648.0f)
        return kNoSelectableRow;
    return static_cast<int>(x);
}

const char* PEnum::text(int session, int line)
{
    char* area = sessionArea(session);
    if (!area || line < 0 || line >= activeDisplayFormats().count)
        return nullptr;
    // Stays empty for a row marked unavailable. The not-detected case is tested first because its
    // position has no row to read.
    const char* choice = "";
    if (notDetected_)
        choice = notDetectedText_;
    else if (optionCount_ == 0)
        choice = "ENUM NOT INITIALIZED";
    else if (validPosition(value_) && options_[value_].available)
        choice = options_[value_].label.c_str();
    formatWithText(area, kSessionTextSize, activeDisplayFormats().lines[line], choice);
    return area;
}

const char* PEnum::valueText(int)
{
    // A not-detected choice writes back the text it was read from, so saving keeps an entry that
    // the list lacks for now.
    const char* text = missingText_;
    if (!notDetected_ && validPosition(value_))
        text = options_[value_].fileText.c_str();
    copyBounded(valueTextBuffer(), kMissingTextSize, text);
    return valueTextBuffer();
}

const char* PEnum::displayValue()
{
    if (notDetected_ || !validPosition(value_))
        return "---";
    return options_[value_].label.c_str();
}

bool PEnum::isSaved() const
{
    // An empty list has no row to write, but one that keeps missing entries still has its
    // remembered text.
    return ValueParam<int>::isSaved() && (optionCount_ > 0 || keepMissing_);
}

bool PEnum::isAtDefault() const
{
    return value() == defaultValue_;
}

int PEnum::optionValue(int i) const
{
    if ((notDetected_ && i == optionCount_) || optionCount_ == 0 || !validPosition(i))
        return kNoSelectableRow;
    return options_[i].value;
}

int PEnum::optionLevel(int i) const
{
    // Level 0 is an ordinary row, so the not-detected row does not appear as a heading.
    if ((notDetected_ && i == optionCount_) || optionCount_ == 0 || !validPosition(i))
        return 0;
    return options_[i].level;
}

const char* PEnum::optionLabel(int i) const
{
    if ((notDetected_ && i == optionCount_) || optionCount_ == 0 || !validPosition(i))
        return notDetectedText_;
    return options_[i].label.c_str();
}
