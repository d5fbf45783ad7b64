/*
 * Implements the behaviour that parameters share: per-session flags, display lines, access rights,
 * visibility and activity, with neutral answers for operations a kind of parameter does not
 * support. A mark made for one session spreads to its partners through sessionMarkMask, while take
 * clears a single index, so each session collects a change on its own. Setters for visibility,
 * activity and enabling act only on a real change, store the new value first and then raise marks
 * and tell the owner. Layout marks wait until the owner reports its model ready.
 */
#include "params/param.h"

#include <cstdio>
#include <cstring>

#include "params/param_text.h"

std::uint32_t sessionMarkMask(int session)
{
    constexpr std::uint32_t program = 1u << kProgramSession;
    // Must come before the group test below, which would otherwise catch -1 as a negative index
    // and mark only 0 to 2 and 30.
    if (session == kAllSessions)
        return (1u << kSessionCount) - 1u;
    if (session < 0 || session <= 2)   // below -1 counts as the 0..2 group
        return 0x7u | program;
    if (session == kProgramSession)
        return program;
    if (session > kProgramSession)
        return 0;   // outside the 31 indices: write nothing rather than past the array
    // From 3 upwards an odd index pairs with the next even one. Session 5 gives bits 5, 6 and 30,
    // and session 6 reaches the same mask through the even case below.
    if (session % 2 == 1)   // odd: the index and the one after it (29 has no partner)
        return (1u << session) | (session + 1 < kProgramSession ? 1u << (session + 1) : 0u) | program;
    return (1u << (session - 1)) | (1u << session) | program;
}

// ---------------------------------------------------------------------------

SessionFlags::SessionFlags(bool initial)
{
    for (auto& flag : flags_)
        flag.store(initial, std::memory_order_relaxed);
}

void SessionFlags::markByPairingRule(int session)
{
    const std::uint32_t mask = sessionMarkMask(session);
    for (int i = 0; i < kSessionCount; ++i)
        if (mask & (1u << i))
            flags_[i].store(true, std::memory_order_relaxed);
}

void SessionFlags::setAll(bool value)
{
    for (auto& flag : flags_)
        flag.store(value, std::memory_order_relaxed);
}

bool SessionFlags::get(int session) const
{
    if (session < 0 || session >= kSessionCount)
        return false;
    return flags_[session].load(std::memory_order_relaxed);
}

void SessionFlags::put(int session, bool value)
{
    if (session < 0 || session >= kSessionCount)
        return;
    flags_[session].store(value, std::memory_order_relaxed);
}

bool SessionFlags::take(int session)
{
    if (session < 0 || session >= kSessionCount)
        return false;
    // The exchange reads and clears in one atomic step. With a separate load and store, a mark set
    // by another thread in between would be wiped without being seen.
    return flags_[session].exchange(false, std::memory_order_relaxed);
}

bool SessionFlags::any() const
{
    for (const auto& flag : flags_)
        if (flag.load(std::memory_order_relaxed))
            return true;
    return false;
}

// ---------------------------------------------------------------------------

void DisplayFormats::clear()
{
    count = 0;
    std::memset(lines, 0, sizeof lines);
}

void DisplayFormats::set(const char* line0, const char* line1, const char* line2, const char* line3)
{
    // Clearing first keeps lines of an earlier, longer set from surviving behind a null entry.
    clear();
    const char* given[kMaxLines] = {line0, line1, line2, line3};
    for (int i = 0; i < kMaxLines; ++i) {
        if (!given[i])
            continue;
        copyBounded(lines[i], kSetterLineLength + 1, given[i]);
        count = i + 1;
    }
}

DisplayFormats DisplayFormats::of(const char* line0, const char* line1, const char* line2, const char* line3)
{
    DisplayFormats formats;
    formats.set(line0, line1, line2, line3);
    return formats;
}

void ParamOwner::reportRejected(std::string_view line)
{
    // A string_view need not end in a zero byte, so its length goes along as the precision.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

// ---------------------------------------------------------------------------

Param::Param(ParamOwner* owner, char* textBuffers, int id, int typeCode, const DisplayFormats& formats)
    : owner_(owner), id_(id), typeCode_(typeCode), textBuffers_(textBuffers)
{
    // The count is a public field, so it is clamped to 0..4 before the loop uses it as a bound on
    // the line arrays.
    const int count = formats.count < 0 ? 0 : (formats.count > DisplayFormats::kMaxLines ? DisplayFormats::kMaxLines : formats.count);
    displayFormats_.count = count;
    for (int i = 0; i < count; ++i)
        copyBounded(displayFormats_.lines[i], DisplayFormats::kKeptLineLength + 1, formats.lines[i]);
    activeDisplayFormats_ = displayFormats_;
}

Param::~Param() = default;

char* Param::sessionArea(int session) const
{
    if (!textBuffers_ || session < 0 || session >= kSessionCount)
        return nullptr;
    // Areas lie back to back in one block: session 2 starts at byte 2 * 16386 = 32772.
    return textBuffers_ + static_cast<std::size_t>(session) * kSessionTextSize;
}

void Param::noteOwnerChanged()
{
    if (owner_)
        owner_->noteParametersChanged();
}

void Param::applyAccess(int threshold, int level, int groupMask,
                        const std::array<int, kSessionCount>& viewGroups,
                        const std::array<int, kSessionCount>&)
{
    for (int s = 0; s < kSessionCount; ++s) {
        // One common bit between the mask and the session's view groups is enough: mask 6 meets
        // group 4 but not group 8. A single-session parameter also requires the matching index.
        const bool accessible = (groupMask & viewGroups[s]) != 0 && (!singleSession_ || s == sessionIndex_);
        if (accessible != accessibleForSession_.get(s)) {
            accessibleForSession_.put(s, accessible);
            // The new right is stored either way; an inactive parameter just raises no mark for
            // it.
            if (active_) {
                activeChangedForSession_.markByPairingRule(s);
                noteOwnerChanged();
            }
        }
        // Being shown needs access and a threshold no higher than the level: threshold 2 is shown
        // at level 2 and hidden at level 1.
        const bool shown = accessible && threshold <= level;
        if (shown != shownForSession_.get(s)) {
            shownForSession_.put(s, shown);
            if (visible_ && owner_ && owner_->isModelReady())
                owner_->markLayoutChanged(s);
        }
    }
}

bool Param::selectDefaultIfDisabled() { return false; }

const char* Param::text(int session, int line)
{
    char* area = sessionArea(session);
    if (!area || line < 0 || line >= activeDisplayFormats_.count)
        return nullptr;
    // The line is copied as it stands, without filling in a conversion; types with a value
    // override this. The result points into the session's area, so a later text written there
    // replaces it.
    copyBounded(area, 101, activeDisplayFormats_.lines[line]);
    return area;
}

void Param::updateLayout() {}

bool Param::takeChanged(int session) { return changedForSession_.take(session); }

// From here to isAtDefault stand the neutral defaults. Setters that return a Param ignore their
// argument but still return this, so chained calls work on a parameter without the feature.
std::int32_t Param::refreshDisplay(int, int) { return 0; }
bool Param::isComparable() const { return false; }
Param* Param::setComparable(bool) { return this; }
void Param::selectValue(int) {}
void Param::toggleSelection() {}
bool Param::isAllowed(bool) const { return false; }
Param* Param::setAllowed(bool) { return this; }
Param* Param::setAllowedExtended(bool) { return this; }
bool Param::isEditable(int) const { return false; }
Param* Param::setEditable(bool) { return this; }
Param* Param::markEditChanged(int) { return this; }
bool Param::takeEditChanged(int) { return false; }
const char* Param::sectionName() const { return ""; }
const NameRecord* Param::sectionNames() const { return nullptr; }
const NameRecord* Param::keyNames(int) const { return nullptr; }
std::int32_t Param::valueCount() const { return 0; }
const char* Param::keyName(int) const { return ""; }
bool Param::isSaved() const { return false; }
Param* Param::setSaved(bool) { return this; }
const char* Param::valueText(int) { return ""; }
bool Param::setValueText(int, const char*) { return false; }
const char* Param::displayValue() { return ""; }
const char* Param::alternateShortKey() const { return ""; }
bool Param::hasValue() const { return false; }
const char* Param::shortKey() const { return ""; }
bool Param::isPresetMember() const { return false; }
Param* Param::setPresetMember(bool) { return this; }
float Param::numericValue(int) const { return 0.0f; }
bool Param::setNumericValue(int, float) { return false; }
bool Param::isAtDefault() const { return false; }

void Param::markChanged(int session)
{
    changedForSession_.markByPairingRule(session);
    setState(5);
    noteOwnerChanged();
}

void Param::setVisible(bool flag)
{
    if (flag == visible_)
        return;
    visible_ = flag;
    if (owner_ && owner_->isModelReady())
        owner_->markLayoutChanged(kAllSessions);
}

void Param::setActive(bool flag)
{
    if (flag == active_)
        return;
    active_ = flag;
    // Activity is one value for all sessions, so every flag is set directly instead of through the
    // pairing rule.
    activeChangedForSession_.setAll(true);
    noteOwnerChanged();
}

// Leaves out whichever property follows the enabled state, as setEnabled drives that one and the
// two would overwrite each other.
void Param::setShown(bool flag)
{
    if (!visibleFollowsEnabled_)
        setVisible(flag);
    if (!activeFollowsEnabled_)
        setActive(flag);
}

void Param::setActiveUnlessFollowing(bool flag)
{
    if (!activeFollowsEnabled_)
        setActive(flag);
}

void Param::setEnabled(bool flag)
{
    if (flag != enabled_.load(std::memory_order_relaxed)) {
        enabled_.store(flag, std::memory_order_relaxed);
        enabledChangedForSession_.setAll(true);
        noteOwnerChanged();
    }
    // Runs even when the enabled state did not change, so a follow flag switched on later takes
    // effect at the next call. It must come after the store above, because enabled() is read back
    // here.
    if (activeFollowsEnabled_)
        setActive(enabled());
    if (visibleFollowsEnabled_)
        setVisible(enabled());
}

bool Param::isShownFor(int session) const
{
    if (!visible_)
        return false;
    // A negative session skips the per-session test and asks about the parameter in general.
    if (session >= 0 && !shownForSession_.get(session))
        return false;
    if (!hideAtDefault_ || showAlways_)
        return true;
    // With hiding at default on and no showAlways_, a parameter appears only while it is enabled
    // and differs from its default. The base isAtDefault answers false, so such a type is hidden
    // only by being disabled.
    return enabled() && !isAtDefault();
}

void Param::updateEditRights(SessionFlags& rights, bool editable, int groupMask,
                             const std::array<int, kSessionCount>& editGroups)
{
    for (int s = 0; s < kSessionCount; ++s) {
        const bool allowed = (groupMask & editGroups[s]) != 0;
        if (allowed != rights.get(s)) {
            // The right is kept up to date even while the parameter is not editable, so it is
            // already correct when editing is switched on. The mark goes through the virtual
            // markEditChanged, which does nothing in the base class.
            rights.put(s, allowed);
            if (editable)
                markEditChanged(s);
        }
    }
}
