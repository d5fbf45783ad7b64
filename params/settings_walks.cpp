// The copy of the parameters into the decoder settings and the refresh walk
// back. Both go through the list position by position, driven by the same
// rows the tree was built from.
#include "params/settings_walks.h"

#include <cstring>
#include <mutex>

#include "params/param_bool.h"
#include "params/param_enum.h"
#include "params/param_float.h"
#include "params/param_int.h"
#include "params/param_string.h"
#include "params/param_text.h"
#include "params/parameter_model.h"
#include "params/top_parameters.h"
#include "status/instance_config.h"

namespace {

// Interface names are compared over at most this many characters, so two names that first differ
// after the 32nd count as the same.
constexpr std::size_t kInterfaceNameCompare = 32;
// Key bytes without the terminator, which goes at index 32; a buffer that holds a key therefore
// needs at least 33 bytes.
constexpr std::size_t kKeyLength = 32;

// The offset counts bytes from the start of the record. Nothing here checks T against the row, so
// callers look at field.kind first and pass the matching type.
template <class T>
T* fieldAt(const tree::FieldRef& field, char* record)
{
    return reinterpret_cast<T*>(record + field.offset);
}

} // namespace

// Gives each record as plain bytes so that a row's offset can be added to it. The status record is
// passed in because it belongs to the model and not to `top`. The helpers below take a null record
// to mean that there is no field.
char* fieldRecord(tree::FieldOwner owner, CommonBase& top, GpsStatusValues& status)
{
    switch (owner) {
    case tree::FieldOwner::Decoder: return reinterpret_cast<char*>(&top.decoderSettings());
    case tree::FieldOwner::WebServer: return reinterpret_cast<char*>(&top.webServer());
    case tree::FieldOwner::Status: return reinterpret_cast<char*>(&status);
    case tree::FieldOwner::None: break;
    }
    return nullptr;
}

// The kind is checked before the read, so a null record or a field of another kind gives false.
bool fieldBool(const tree::FieldRef& field, char* record)
{
    return record && field.kind == tree::FieldKind::Bool && *fieldAt<bool>(field, record);
}

// A flag counts as 1 or 0, and a 32-bit integer or a float fits a double exactly. Texts and a null
// record give 0.
double fieldNumber(const tree::FieldRef& field, char* record)
{
    if (!record)
        return 0.0;
    switch (field.kind) {
    case tree::FieldKind::Bool: return *fieldAt<bool>(field, record) ? 1.0 : 0.0;
    case tree::FieldKind::Int: return *fieldAt<int32_t>(field, record);
    case tree::FieldKind::Float: return *fieldAt<float>(field, record);
    case tree::FieldKind::Text: break;
    }
    return 0.0;
}

// Points into the record itself, without a copy: the text changes when the field does and is gone
// when the record is.
const char* fieldText(const tree::FieldRef& field, char* record)
{
    if (!record || field.kind != tree::FieldKind::Text)
        return "";
    return fieldAt<char>(field, record);
}

// The row's kind says how the field is stored, the casts check that the parameter fits. When they
// disagree the field keeps its old value.
void copyParameterToField(Param& param, const tree::FieldRef& field, char* record)
{
    if (!record)
        return;
    switch (field.kind) {
    case tree::FieldKind::Bool:
        if (auto* flag = dynamic_cast<PBool*>(&param))
            *fieldAt<bool>(field, record) = flag->value();
        break;
    case tree::FieldKind::Int:
        // An integer field can be fed by a choice or by a number, so both types are tried.
        if (auto* choice = dynamic_cast<PEnum*>(&param))
            *fieldAt<int32_t>(field, record) = choice->value();
        else if (auto* integer = dynamic_cast<PInt*>(&param))
            // The low 32 bits: every integer of the tree has at most 5 digits.
            *fieldAt<int32_t>(field, record) =
                static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(integer->value())));
        break;
    case tree::FieldKind::Float:
        if (auto* number = dynamic_cast<ValueParam<float>*>(&param))
            *fieldAt<float>(field, record) = number->value();
        break;
    case tree::FieldKind::Text:
        // Each accepted text change is copied once; a field that other code
        // changed in between keeps that change until the text changes again.
        if (auto* string = dynamic_cast<PString*>(&param); string && string->takeTextChanged())
            copyBounded(fieldAt<char>(field, record), field.size, string->value());
        break;
    }
}

// ---------------------------------------------------------------------------

void ParameterModel::reapplyAttributes(const tree::Row& row, Param& param)
{
    // The flags only switch something off. A row without a flag leaves the parameter as it is and
    // does not switch it back on.
    if (row.notEditable)
        param.setEditable(false);
    if (row.notSaved)
        param.setSaved(false);
    if (row.notComparable)
        param.setComparable(false);
    if (row.notPresetMember)
        param.setPresetMember(false);
    // Zero means the row sets no size of its own, and the parameter keeps the one it has.
    if (row.boxWidth)
        param.setBoxWidthPercent(row.boxWidth);
    if (row.boxHeight)
        param.setBoxHeightPercent(row.boxHeight);
}

void ParameterModel::resolveInterfaceAddress(Param& param, CommonBase& top)
{
    // Only after the choice changed: the index-30 mark is the program's own,
    // taken by whichever walk runs first after the change.
    if (!param.takeChanged(kProgramSession))
        return;
    char* address = top.decoderSettings().multicastInterfaceAddress;
    constexpr std::size_t kAddressSize = sizeof(DecoderSettings::multicastInterfaceAddress);
    // Cleared before the search, so "Automatic", a missing choice or a name that is no longer in
    // the list all leave an empty address.
    address[0] = '\0';
    const char* chosen = param.valueText(0);
    if (!chosen || std::strcmp(chosen, "Automatic") == 0)
        return;
    const int count = top.networkInterfaceCount();
    for (int i = 0; i < count; ++i) {
        const InterfaceEntry entry = top.networkInterfaceAt(i);
        // The last match wins, as the list is scanned to its end.
        if (std::strncmp(chosen, entry.name.c_str(), kInterfaceNameCompare) == 0)
            copyBounded(address, kAddressSize, entry.ipv4Address.c_str());
    }
}

// Takes the window's present value on each walk, so a changed measurement window reaches the
// dependent parameters the next time their rows are visited.
void ParameterModel::applyWindowMultiplier(Param& param)
{
    auto* number = dynamic_cast<PFloat*>(&param);
    PFloat* window = floatParameterById(tree::kMeasurementWindowId);
    if (number && window)
        number->setMultiplier(window->value());
}

void ParameterModel::showMeasuredLoss(Param& param, CommonBase& top)
{
    auto* number = dynamic_cast<PFloat*>(&param);
    DecoderHostServices* host = top.decoderHost();
    // Relaxed order is enough for a single number that no other data depends on. Without a host
    // the parameter keeps its last value.
    if (number && host)
        number->setValue(host->instanceConfig().qmuxFeedbackLossmeasurement.load(std::memory_order_relaxed));
}

void ParameterModel::clampOffBelow(Param& param)
{
    if (!param.takeChanged(kProgramSession))
        return;
    auto* offBelow = dynamic_cast<PFloat*>(&param);
    PFloat* onAbove = floatParameterById(tree::kOnAboveId);
    if (!offBelow || !onAbove)
        return;
    const float off = offBelow->value();
    const float on = onAbove->value();
    // Keeps the lower of the two: with 5 for off and 3 for on, 3 is stored; with 2 and 3 it stays
    // 2.
    offBelow->setValue(on > off ? off : on);
}

// Both walks come through here, one with the row's copyStep and the other with its refreshStep.
// `clamp` matters only to WindowMultiplierAndClamp.
void ParameterModel::runStep(tree::WalkStep step, Param& param, CommonBase& top, bool clamp)
{
    DecoderSettings& settings = top.decoderSettings();
    switch (step) {
    case tree::WalkStep::None:
        break;
    case tree::WalkStep::ActivateHeader:
        param.setActiveUnlessFollowing(true);
        break;
    // Takes the change mark without copying, so the next copyParameterToField leaves the field
    // alone until the text changes again.
    case tree::WalkStep::DiscardText:
        if (auto* string = dynamic_cast<PString*>(&param))
            string->takeTextChanged();
        break;
    case tree::WalkStep::InterfaceAddress:
        resolveInterfaceAddress(param, top);
        break;
    case tree::WalkStep::WindowMultiplier:
        applyWindowMultiplier(param);
        break;
    case tree::WalkStep::WindowMultiplierAndLoss:
        applyWindowMultiplier(param);
        showMeasuredLoss(param, top);
        break;
    case tree::WalkStep::WindowMultiplierAndClamp:
        applyWindowMultiplier(param);
        if (clamp)
            clampOffBelow(param);
        break;
    // Must run on a row before the one that copies a new key into the settings. A row's field is
    // copied ahead of its step, so on the key's own row this would already remember the new key.
    case tree::WalkStep::KeyRemember:
        std::memcpy(rememberedKey_, settings.qmuxKey, kKeyLength);
        rememberedKey_[kKeyLength] = '\0';
        settings.qmuxKey[kKeyLength] = '\0';
        break;
    case tree::WalkStep::KeyHandOver:
        // The comparison stops at a terminator or after 32 bytes, so leftovers behind a shorter
        // key do not count as a change.
        if (std::strncmp(settings.qmuxKey, rememberedKey_, kKeyLength) != 0) {
            if (DecoderHostServices* host = top.decoderHost())
                host->setAuthenticationKey(settings.qmuxKey);
            settings.qmuxKey[kKeyLength] = '\0';
        }
        break;
    case tree::WalkStep::KeyTerminate:
        settings.qmuxKey[kKeyLength] = '\0';
        break;
    }
}

// ---------------------------------------------------------------------------

void ParameterModel::parametersToSettings(CommonBase& top, int& cursor, NameRecord& section)
{
    // applyAllParameters already holds this mutex when it calls here, so it has to be a kind that
    // the same thread may lock again.
    std::lock_guard lock(mutex_);
    cursor = 0;
    for (; cursor < walkLength(); ++cursor) {
        // Row and parameter are paired by position alone. If the table and the list differed in
        // order, values would land in the wrong fields.
        const tree::Row& row = tree::kRows[cursor];
        Param& param = *list_[static_cast<std::size_t>(cursor)];
        // The section is set only where it changes: rows in sections A, A, B set it at 0 and 2.
        // The test for 0 comes first because there is no row before it.
        if (cursor == 0 || row.section != tree::kRows[cursor - 1].section)
            setSectionRecord(section, row.section);
        // The field is copied before the step runs, since steps such as KeyHandOver work on the
        // new value in the settings.
        if (row.field.owner != tree::FieldOwner::None)
            copyParameterToField(param, row.field, fieldRecord(row.field.owner, top, status_));
        if (row.reapplyAttributes)
            reapplyAttributes(row, param);
        runStep(row.copyStep, param, top, false);
    }
}

void ParameterModel::applyAllParameters(CommonBase& top)
{
    std::lock_guard lock(mutex_);
    // Only a starting value, replaced at the first row of the walk.
    NameRecord section = NameRecord::of("FAKE DUMMY");
    int cursor = 0;
    parametersToSettings(top, cursor, section);
    // Comes after the whole walk, so the host finds every field already copied, and still under
    // the lock.
    if (DecoderHostServices* host = top.decoderHost())
        host->applyNetworkSettings();
}

// No field is copied back in general: parameters change only through the reapplied attributes and
// the row's refreshStep, such as the measured loss or the clamp.
void ParameterModel::settingsToParameters(CommonBase& top, int& cursor, NameRecord& section, bool clamp)
{
    std::lock_guard lock(mutex_);
    cursor = 0;
    for (; cursor < walkLength(); ++cursor) {
        const tree::Row& row = tree::kRows[cursor];
        Param& param = *list_[static_cast<std::size_t>(cursor)];
        if (cursor == 0 || row.section != tree::kRows[cursor - 1].section)
            setSectionRecord(section, row.section);
        if (row.reapplyAttributes)
            reapplyAttributes(row, param);
        runStep(row.refreshStep, param, top, clamp);
    }
}

void ParameterModel::refreshFromSettings(CommonBase& top)
{
    std::lock_guard lock(mutex_);
    // Raised and lowered under the lock, even when loading makes the walk be skipped. The release
    // store at the end lets a thread that reads false from it with acquire order see what the walk
    // wrote.
    refreshing_.store(true, std::memory_order_release);
    if (!loading()) {
        NameRecord section = NameRecord::of("FAKE DUMMY");
        int cursor = 0;
        settingsToParameters(top, cursor, section, true);
    }
    refreshing_.store(false, std::memory_order_release);
}
