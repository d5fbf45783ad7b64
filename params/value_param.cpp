/*
 * Keeps a parameter's four value copies in step and flags what changed. Later writes to the
 * current value go through setValue(), which compares first and marks a change only on a real
 * difference; leaf classes supply the comparing, copying and parsing. selectValue() decides which
 * copy becomes current, and toggleSelection() and selectDefaultIfDisabled() build on it.
 * setValueText() parses a text, stores the result as the user's value too and enters state 2.
 */
#include "params/value_param.h"

#include "params/param_text.h"

void NameRecord::clear()
{
    count = 0;
    std::memset(names, 0, sizeof names);
}

void NameRecord::set(const char* first, const char* second)
{
    clear();
    if (!first)
        return;
    copyBounded(names[0], kMaxNameLength + 1, first);
    count = 1;
    // An empty second name still raises the count to 2, but chosen() then falls back to the first:
    // of("Main", "") yields "Main".
    if (second) {
        copyBounded(names[1], kMaxNameLength + 1, second);
        count = 2;
    }
}

NameRecord NameRecord::of(const char* first, const char* second)
{
    NameRecord record;
    record.set(first, second);
    return record;
}

const char* NameRecord::chosen() const
{
    return names[1][0] != '\0' ? names[1] : names[0];
}

void ShortKeys::clear()
{
    std::memset(key, 0, sizeof key);
    std::memset(alternateKey, 0, sizeof alternateKey);
}

void ShortKeys::set(const char* first, const char* second)
{
    clear();
    copyBounded(key, kKeySize, first);
    copyBounded(alternateKey, kKeySize, second);
}

ShortKeys ShortKeys::of(const char* first, const char* second)
{
    ShortKeys keys;
    keys.set(first, second);
    return keys;
}

// ---------------------------------------------------------------------------

template <class T>
ValueParam<T>::ValueParam(ParamOwner* owner, char* textBuffers, int id, int typeCode,
                          const DisplayFormats& formats, const ShortKeys& shortKeys,
                          const NameRecord& sectionNames, const NameRecord& keyNames)
    : Param(owner, textBuffers, id, typeCode, formats), sectionNames_(sectionNames), keyNames_(keyNames),
      shortKeys_(shortKeys)
{
    // The records may come from outside the builder: keep them terminated.
    shortKeys_.key[ShortKeys::kKeySize - 1] = '\0';
    shortKeys_.alternateKey[ShortKeys::kKeySize - 1] = '\0';
    for (auto* record : {&sectionNames_, &keyNames_})
        for (auto& name : record->names)
            name[NameRecord::kMaxNameLength] = '\0';
    // Must follow the forced terminators above, since chosen() hands out a plain pointer into the
    // record.
    copyBounded(sectionName_, sizeof sectionName_, sectionNames_.chosen());
    copyBounded(keyName_, sizeof keyName_, keyNames_.chosen());
}

// Calls assign() directly, so no change is flagged. assign() is pure virtual here, so the base
// constructor cannot do this and the leaf constructors must.
template <class T>
void ValueParam<T>::initialiseAll(In v)
{
    assign(value_, v);
    assign(defaultValue_, v);
    assign(referenceValue_, v);
    assign(userValue_, v);
}

template <class T>
void ValueParam<T>::applyAccess(int threshold, int level, int groupMask,
                                const std::array<int, kSessionCount>& viewGroups,
                                const std::array<int, kSessionCount>& editGroups)
{
    Param::applyAccess(threshold, level, groupMask, viewGroups, editGroups);
    updateEditRights(editableForSession_, editable_, groupMask, editGroups);
}

template <class T>
bool ValueParam<T>::selectDefaultIfDisabled()
{
    if (enabled() || !revertWhenDisabled_)
        return false;
    if (!equals(value_, referenceValue_))
        return false;
    selectValue(1);
    return true;
}

// State 0 resets the user's value to the default, 1 shows the default but keeps the user's value,
// 3 and 4 overwrite the user's value with the reference, and other states show the user's value.
// With default 5 and user value 8, state 1 gives 5, state 2 brings back 8, and state 0 makes both
// 5.
template <class T>
void ValueParam<T>::selectValue(int state)
{
    if (!comparable_)
        return;
    // State 4 with a reference equal to the default is only recorded; the current and user values
    // stay untouched.
    if (!(state == 4 && equals(referenceValue_, defaultValue_))) {
        if (state == 0) {
            if (!equals(userValue_, defaultValue_)) {
                assign(userValue_, defaultValue_);
                markChanged(kAllSessions);
            }
        } else if (state == 3 || state == 4) {
            if (!equals(userValue_, referenceValue_)) {
                assign(userValue_, referenceValue_);
                markChanged(kAllSessions);
            }
        }
        setValue(state == 1 ? In(defaultValue_) : In(userValue_));
    }
    setState(state);
}

template <class T>
void ValueParam<T>::toggleSelection()
{
    const int current = state();
    selectValue(current == 1 || current == 5 ? 2 : 1);
}

template <class T>
bool ValueParam<T>::isEditable(int session) const
{
    return editable_ && (session < 0 || editableForSession_.get(session));
}

template <class T>
Param* ValueParam<T>::setEditable(bool flag)
{
    if (flag != editable_) {
        editable_ = flag;
        markEditChanged(kProgramSession);
    }
    return this;
}

template <class T>
Param* ValueParam<T>::markEditChanged(int session)
{
    editChangedForSession_.markByPairingRule(session);
    noteOwnerChanged();
    return this;
}

template <class T>
bool ValueParam<T>::setValue(In v)
{
    if (equals(value_, v))
        return false;
    assign(value_, v);
    markChanged(kAllSessions);
    return true;
}

template <class T>
bool ValueParam<T>::setValueText(int index, const char* text)
{
    const In v = parseText(index, text ? text : "");
    const bool changed = setValue(v);
    // value(), not value_: a choice stores a row position but reports (and
    // keeps as the user's value) the row's own value.
    const In current = value();
    if (!equals(userValue_, current)) {
        assign(userValue_, current);
        if (!changed)
            markChanged(kAllSessions);
    }
    // Set even when nothing changed, so entering the default's own text still moves state 1 to 2.
    setState(2);
    return changed;
}

template <class T>
bool ValueParam<T>::isAtDefault() const
{
    // The user's value counts too: after selectValue(1) with a differing user value this is still
    // false.
    return equals(value_, defaultValue_) && equals(userValue_, defaultValue_);
}

template <class T>
void ValueParam<T>::revealLinked()
{
    if (linkedParameterId_ == -1 || !owner())
        return;
    if (Param* linked = owner()->findParameter(linkedParameterId_))
        linked->setShown(true);
}

// The member templates are defined in this file, so a further value type needs a line here and its
// extern twin in the header, or linking fails.
template class ValueParam<int>;
template class ValueParam<bool>;
template class ValueParam<float>;
template class ValueParam<long long>;
template class ValueParam<char*>;
