/*
 * Keeps the parameters in one flat list and finds them by ID through index_, which maps an ID to a
 * list position. A group is not a container: it is a PSubLevel entry and what follows it, up to
 * the next level entry that is not deeper, and both groupRange and nextChildLevel walk by that
 * rule. For a web request, ModelOwner::refreshParameters runs the refresh steps in a fixed order
 * under the model's lock.
 */
#include "params/parameter_model.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "params/decoder_tree.h"
#include "params/model_services.h"
#include "params/param_float.h"
#include "params/param_string.h"
#include "params/param_structure.h"
#include "params/top_parameters.h"

namespace {

constexpr const char* kNoSoundcards = "No sound cards found";

// An IPv4 address text as the 32-bit number that holds its four bytes in
// network order, as they stand in a socket address; 0 when it does not parse.
int addressValue(const std::string& text)
{
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return 0;
    // Copied byte for byte, not converted, so the number depends on the machine's byte order and
    // can be negative.
    int value = 0;
    std::memcpy(&value, &address.s_addr, sizeof value);
    return value;
}

std::vector<EnumOption> deviceOptions(SoundcardLister* soundcards, int direction)
{
    std::vector<EnumOption> rows;
    if (soundcards) {
        for (const SoundcardEntry& device : soundcards->listSoundcards(direction))
            rows.push_back(EnumOption{device.deviceIndex, device.fileText, device.displayName, 0, true});
    }
    if (rows.empty()) {
        // The device choices always offer at least one row, so a saved sound
        // card shows as "not detected" rather than as an empty list.
        rows.push_back(EnumOption{-1, kNoSoundcards, kNoSoundcards, 0, true});
        return rows;
    }
    // A null lister never gets here: it leaves rows empty, and the branch above returns.
    soundcards->sortSoundcardList(rows);
    return rows;
}

std::vector<EnumOption> fixedRows(tree::OptionList list)
{
    int count = 0;
    const tree::OptionRow* rows = tree::fixedOptions(list, count);
    std::vector<EnumOption> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        out.push_back(EnumOption{rows[i].value, rows[i].fileText, rows[i].label, 0, true});
    return out;
}

} // namespace

// ---------------------------------------------------------------------------

void ModelOwner::markLayoutChanged(int session)
{
    if (model_)
        model_->markLayoutChanged(session);
}

Param* ModelOwner::findParameter(int id)
{
    return model_ ? model_->parameterById(id) : nullptr;
}

void ModelOwner::attachModel(ParameterModel* model)
{
    // Pointer first, then the release store: a thread that sees isModelReady() true must also see
    // the model.
    model_ = model;
    modelReady_.store(model != nullptr, std::memory_order_release);
}

void ModelOwner::refreshParameters(CommonBase& top, int guiIndex)
{
    if (!model_)
        return;
    // Held across all the steps; the walks lock it again, which works because the mutex is
    // recursive.
    std::lock_guard lock(model_->modelMutex());
    NameRecord section = NameRecord::of("FAKE DUMMY");
    int cursor = 0;
    model_->settingsToParameters(top, cursor, section, false);
    model_->updateStatusTexts(top);
    top.recordHistoryPositions(guiIndex);
    scopeTimeOffset_.store(0.0f, std::memory_order_relaxed);
    // Last, so that the enabling rules work on the values this refresh has just set.
    model_->updateAllEnabledStates(top);
}

// ---------------------------------------------------------------------------

ParameterModel::ParameterModel(CommonBase& top, ModelOwner& owner, SoundcardLister* soundcards)
    : owner_(owner),
      index_(kIndexSize, -1),
      sessionText_(std::make_unique<char[]>(kSessionCount * kSessionTextSize))
{
    markLayoutChanged(kAllSessions);
    // Before the tree is built: parameters keep pointers into these vectors, so the lists must be
    // complete by then and must not grow while the parameters live.
    buildOptionLists(top, soundcards);
    list_.reserve(tree::kPositionCount);
    owned_.reserve(tree::kPositionCount);
    DecoderTreeBuilder::build(*this, top, owner_);
}

// Members are destroyed in reverse order of declaration, and the option lists and sessionText_ are
// declared after owned_; without the explicit reset they would go before the parameters that use
// them.
ParameterModel::~ParameterModel()
{
    // Parameters first, in list order: they point into the option lists and
    // the text areas, which go after them.
    for (auto& param : owned_)
        param.reset();
}

void ParameterModel::buildOptionLists(CommonBase& top, SoundcardLister* soundcards)
{
    const int interfaceCount = top.networkInterfaceCount();
    networkInterfaces_.reserve(static_cast<std::size_t>(std::max(interfaceCount, 0)) + 1);
    networkInterfaces_.push_back(EnumOption{0, "Automatic", "Automatic", 0, true});
    for (int i = 0; i < interfaceCount; ++i) {
        const InterfaceEntry entry = top.networkInterfaceAt(i);
        // Multicast is joined on an IPv4 address; an interface without one
        // cannot be offered.
        if (!entry.ipv4Address.empty())
            networkInterfaces_.push_back(EnumOption{addressValue(entry.ipv4Address), entry.name, entry.name, 0, true});
    }
    inputDevices_ = deviceOptions(soundcards, SoundcardLister::kInput);
    outputDevices_ = deviceOptions(soundcards, SoundcardLister::kOutput);
    deEmphasis_ = fixedRows(tree::OptionList::DeEmphasis);
    testTones_ = fixedRows(tree::OptionList::TestTones);
    nmeaPorts_ = fixedRows(tree::OptionList::NmeaPorts);
    baudRates_ = fixedRows(tree::OptionList::BaudRates);
}

const std::vector<EnumOption>& ParameterModel::fixedOptions(tree::OptionList list) const
{
    switch (list) {
    case tree::OptionList::DeEmphasis: return deEmphasis_;
    case tree::OptionList::TestTones: return testTones_;
    case tree::OptionList::NmeaPorts: return nmeaPorts_;
    case tree::OptionList::BaudRates: return baudRates_;
    case tree::OptionList::OutputDevices: return outputDevices_;
    case tree::OptionList::NetworkInterfaces: return networkInterfaces_;
    case tree::OptionList::None: break;
    }
    static const std::vector<EnumOption> none;
    return none;
}

void ParameterModel::registerParameter(int id, std::unique_ptr<Param> param, int position)
{
    // A link carries the ID of its target, so indexing it would hide the target from lookups by
    // ID. If two other entries share an ID, the later one wins. `position` must equal the list
    // length before the append, or the index points at the wrong entry.
    if (id >= 0 && id < kIndexSize && param->typeCode() != ParamType::Link)
        index_[static_cast<std::size_t>(id)] = position;
    list_.push_back(param.get());
    owned_.push_back(std::move(param));
}

Param* ParameterModel::parameterAt(int position) const
{
    if (position < 0 || position >= parameterCount())
        return nullptr;
    return list_[static_cast<std::size_t>(position)];
}

int ParameterModel::positionOf(int id) const
{
    if (id < 0 || id >= kIndexSize)
        return -1;
    return index_[static_cast<std::size_t>(id)];
}

// An unknown ID gives position -1, which parameterAt turns into null.
Param* ParameterModel::parameterById(int id) const
{
    return parameterAt(positionOf(id));
}

PFloat* ParameterModel::floatParameterById(int id) const
{
    return dynamic_cast<PFloat*>(parameterById(id));
}

PString* ParameterModel::stringParameterById(int id) const
{
    return dynamic_cast<PString*>(parameterById(id));
}

// The group's own entry is left out. With level 1 entries at positions 10 and 15 and a level 2
// entry at 13, the group at 10 gives [11, 15). Takes no lock itself; the settings save and load
// call it with modelMutex() held.
bool ParameterModel::groupRange(int groupId, int& first, int& last) const
{
    if (groupId == kSaveWholeListId) {
        first = 0;
        last = parameterCount();
        return true;
    }
    const int head = positionOf(groupId);
    const auto* group = dynamic_cast<const PSubLevel*>(parameterAt(head));
    if (!group) {
        first = last = 0;
        return false;
    }
    first = head + 1;
    last = parameterCount();
    for (int p = first; p < parameterCount(); ++p) {
        const auto* level = dynamic_cast<const PSubLevel*>(list_[static_cast<std::size_t>(p)]);
        if (level && level->level() <= group->level()) {
            last = p;
            break;
        }
    }
    return true;
}

// Start with the group's ID and a cursor of -1, then pass the ID of the level last returned and
// the same cursor. A link at position 40 to a level at position 7 returns that level and sets the
// cursor to 40, so the next call goes on at 41; from the ID alone it would go on at 8.
Param* ParameterModel::nextChildLevel(int groupId, int startId, int& cursor) const
{
    const auto* group = dynamic_cast<const PSubLevel*>(parameterById(groupId));
    const int startPosition = positionOf(startId);
    if (!group || startPosition < 0)
        return nullptr;
    for (int p = (cursor < 0 ? startPosition : cursor) + 1; p < parameterCount(); ++p) {
        Param* entry = list_[static_cast<std::size_t>(p)];
        const bool isLink = entry->typeCode() == ParamType::Link;
        Param* candidate = isLink ? parameterById(entry->id()) : entry;
        auto* level = dynamic_cast<PSubLevel*>(candidate);
        if (!level)
            continue;
        if (level->level() == group->level() + 1) {
            // An entry that hides at its default still shows when it is enabled and its value
            // differs from the default. For a link, the link's own flags count, not its target's.
            const bool hiddenAtDefault =
                entry->hideAtDefault() && !entry->showAlways() && !(entry->enabled() && !entry->isAtDefault());
            if (entry->visible() && !hiddenAtDefault && entry->listedInMenu()) {
                cursor = isLink ? p : -1;
                return level;
            }
            continue;
        }
        // Deeper levels match neither test and are passed over; a level no deeper than the group
        // ends its children.
        if (level->level() <= group->level())
            return nullptr;
    }
    return nullptr;
}

void ParameterModel::setSectionRecord(NameRecord& section, tree::Section name)
{
    section.set(tree::sectionName(name));
}
