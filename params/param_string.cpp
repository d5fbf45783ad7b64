// GCC 12's <regex> trips a false -Wmaybe-uninitialized inside std::function
// when built with the address sanitizer; the warning is about library code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "params/param_string.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "catalogue/parameter_id_names.h"
#include "params/param_text.h"

PString::PString(ParamOwner* owner, char* textBuffers, int id, int maxLength, const char* defaultText,
                 const ShortKeys& shortKeys, const NameRecord& sectionNames, const NameRecord& keyNames,
                 const DisplayFormats& formats, const std::string& pattern)
    : ValueParam<char*>(owner, textBuffers, id, ParamType::String, formats, shortKeys, sectionNames, keyNames),
      maxLength_(std::clamp(maxLength, 0, 1 << 16)), pattern_(pattern)
{
    bindParam(this);
    const std::size_t slot = static_cast<std::size_t>(maxLength_) + 1;
    // One zeroed block holds all four copies, each with room for a terminator: a maxLength_ of 10
    // makes slots of 11, starting at 0, 11, 22 and 33. The pointers below only borrow from
    // storage_ and must not be freed.
    storage_.reset(new char[4 * slot]());
    value_ = storage_.get();
    defaultValue_ = storage_.get() + slot;
    referenceValue_ = storage_.get() + 2 * slot;
    userValue_ = storage_.get() + 3 * slot;
    if (!pattern_.empty()) {
        try {
            regex_ = std::make_unique<std::regex>(pattern_, std::regex::ECMAScript);
        } catch (const std::regex_error& error) {
            // A broken pattern refuses every new text rather than letting
            // everything through.
            patternValid_ = false;
            if (owner)
                owner->reportRejected(std::string(parameterIdName(id)) + ": invalid regular expression \"" +
                                      pattern_ + "\": " + error.what());
        }
    }
    // Has to come after the pointers are set, because assign ignores a null target.
    initialiseAll(defaultText ? defaultText : "");
}

PString::~PString() = default;

bool PString::isOwnType() const { return typeCode() == ParamType::String; }

bool PString::equals(const char* a, const char* b) const
{
    // Compares only as much as assign can store: with a maxLength_ of 4, "abcd" equals "abcde", so
    // setValue sees no change. Null counts as empty text.
    return std::strncmp(a ? a : "", b ? b : "", static_cast<std::size_t>(maxLength_)) == 0;
}

void PString::assign(char*& target, const char* text)
{
    // Copies characters into the target's slot and leaves the pointer itself alone, so the four
    // copies stay separate.
    if (!target)
        return;
    if (!text)
        text = "";
    // memmove semantics: the source may be another copy of this parameter.
    const std::size_t n = strnlen(text, static_cast<std::size_t>(maxLength_));
    std::memmove(target, text, n);
    target[n] = '\0';
}

const char* PString::fromNumber(int, float) const
{
    return value_;   // a number does not stand for a text: no change
}

bool PString::acceptsText(const char* text) const
{
    if (pattern_.empty())
        return true;
    if (!patternValid_ || !regex_)
        return false;
    try {
        // The whole text must match, not just a part: "[0-9]+" refuses "12a".
        return std::regex_match(text ? text : "", *regex_);
    } catch (const std::regex_error&) {
        return false;   // e.g. too complex for the matcher
    }
}

bool PString::setValue(const char* text)
{
    if (!text)
        text = "";
    // Tested before the pattern, so sending the current text again returns false without a
    // rejection report.
    if (equals(value_, text))
        return false;
    if (acceptsText(text)) {
        assign(value_, text);
        markChanged(kAllSessions);
        // Stays set until takeTextChanged collects it, however many changes come in between.
        textChanged_ = true;
        return true;
    }
    if (owner()) {
        const std::string shown = secret_ ? std::string("<hidden>") : std::string(text);
        owner()->reportRejected(std::string(parameterIdName(id())) + ": Rejected string \"" + shown +
                                "\" because of mismatch with regular expression \"" + pattern_ + "\"");
    }
    return false;
}

// Reads and clears the flag in one go, so a second call returns false until another text is
// accepted.
bool PString::takeTextChanged()
{
    const bool was = textChanged_;
    textChanged_ = false;
    return was;
}

const char* PString::shownText() const
{
    if (!secret_)
        return value_;
    // The mask is the same for every non-empty text, so it does not reveal the length.
    return value_[0] != '\0' ? kMask : "";
}

const char* PString::text(int session, int line)
{
    char* area = sessionArea(session);
    if (!area || line < 0 || line >= activeDisplayFormats().count)
        return nullptr;
    // The text goes in as an argument, never as the format, so a percent sign in it is printed as
    // it stands.
    formatWithText(area, kSessionTextSize, activeDisplayFormats().lines[line], shownText());
    return area;
}

// Hands out the live buffer rather than a copy; the next accepted setValue changes what the
// pointer shows.
const char* PString::valueText(int) { return value_; }

const char* PString::displayValue() { return shownText(); }

const char* PString::fieldText(int) { return shownText(); }

void PString::setFieldText(const char* text)
{
    // Unchanged and refused texts both return false, so linked entries are revealed only after a
    // real change.
    if (setValue(text))
        revealLinked();
}
