#pragma once
// Base of every setting, status display, header, line break and button of the
// decoder. The web interface, the copy walks and the settings file reach all
// of them through the virtual operations declared here.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

class Param;
struct NameRecord;

// ---------------------------------------------------------------------------
// Session indices and the limits shared with the parameter model.

inline constexpr int kSessionCount = 31;      // session indices 0 to 30
inline constexpr int kProgramSession = 30;    // the program's own copy walks
inline constexpr int kAllSessions = -1;       // "mark every index"
inline constexpr std::size_t kSessionTextSize = 16386;   // one text area per session index
inline constexpr int kParamIdCount = 14042;   // "ID_IDCOUNT"
inline constexpr int kParamIdNone = -1;       // "ID_NONE", also the ID of line breaks
inline constexpr int kNoSelectableRow = -9999; // what a choice without a selectable row reports

// Type codes: the web interface picks a widget by them.
namespace ParamType {
inline constexpr int Bool = 2;
inline constexpr int Float = 3;
inline constexpr int FloatDb = 4;
inline constexpr int Tilt = 7;
inline constexpr int Int = 8;
inline constexpr int Dec = 10;
inline constexpr int Enum = 11;
inline constexpr int SubLevel = 14;
inline constexpr int String = 16;
inline constexpr int Wave = 21;
inline constexpr int Mpx = 23;
inline constexpr int Button = 30;
inline constexpr int Hr = 40;
inline constexpr int Br = 41;
inline constexpr int Link = 43;
inline constexpr int ErrorList = 50;
inline constexpr int QmuxReceiver = 51;
} // namespace ParamType

// The pairing rule: a mark for one session index also marks its partner(s)
// and the program's own index 30. -1 marks all 31; below -1 acts like 0..2;
// above 30 marks nothing (a caller error, refused rather than written past
// the array). Returns a 31-bit mask, bit i = index i.
std::uint32_t sessionMarkMask(int session);

// 31 change/visibility flags. Marks come from every thread that reports a
// status message (the error list) while web workers take them, so each flag
// is an atomic byte: no torn or lost updates, no lock, no allocation.
class SessionFlags {
public:
    explicit SessionFlags(bool initial = false);
    void markByPairingRule(int session);   // set the flags sessionMarkMask(session) names
    void setAll(bool value);
    bool get(int session) const;           // false for an index outside 0..30
    void put(int session, bool value);     // ignored for an index outside 0..30
    bool take(int session);                // read and clear; false outside 0..30
    bool any() const;

private:
    std::array<std::atomic<bool>, kSessionCount> flags_;
};

// ---------------------------------------------------------------------------
// Display lines: "label|printf format" with at most one conversion.

struct DisplayFormats {
    static constexpr int kMaxLines = 4;
    static constexpr std::size_t kLineSize = 101;
    static constexpr std::size_t kSetterLineLength = 100; // DisplayFormats::set cuts here
    static constexpr std::size_t kKeptLineLength = 99;    // a parameter keeps at most this

    std::int32_t count = 0;
    char lines[kMaxLines][kLineSize] = {};

    void clear();
    // Up to four lines; a null entry leaves its line empty, count is the
    // number of the last non-null line given.
    void set(const char* line0 = nullptr, const char* line1 = nullptr,
             const char* line2 = nullptr, const char* line3 = nullptr);
    static DisplayFormats of(const char* line0 = nullptr, const char* line1 = nullptr,
                             const char* line2 = nullptr, const char* line3 = nullptr);
};

// ---------------------------------------------------------------------------
// What a parameter needs from the object that owns it: the application in the
// program (forwarding to the parameter model), a fake in tests.

class ParamOwner {
public:
    virtual ~ParamOwner() = default;
    // Sets the application's "parameters changed" flag.
    virtual void noteParametersChanged() = 0;
    // True once the model and its tree exist; until then no layout marks.
    virtual bool isModelReady() const = 0;
    // ParameterModel::markLayoutChanged: pairing rule on the model's layout flags.
    virtual void markLayoutChanged(int session) = 0;
    // The parameter with this ID, or null (used to reveal a linked parameter).
    virtual Param* findParameter(int id) = 0;
    // A refused input worth a line for the operator (never carries a secret).
    // The default writes the line to standard error.
    virtual void reportRejected(std::string_view line);
};

// ---------------------------------------------------------------------------

class Param {
public:
    Param(ParamOwner* owner, char* textBuffers, int id, int typeCode, const DisplayFormats& formats);
    virtual ~Param();
    Param(const Param&) = delete;
    Param& operator=(const Param&) = delete;

    // ---- virtual operations, in the order the web interface relies on ----
    virtual void applyAccess(int threshold, int level, int groupMask,
                             const std::array<int, kSessionCount>& viewGroups,
                             const std::array<int, kSessionCount>& editGroups);
    virtual bool selectDefaultIfDisabled();
    // The display line `line` for a session, in that session's text area;
    // null past the last line (callers stop at the first null) or for a
    // session index outside 0..30.
    virtual const char* text(int session, int line);
    virtual void updateLayout();
    virtual bool takeChanged(int session);
    virtual std::int32_t refreshDisplay(int session, int argument);
    virtual bool isComparable() const;
    virtual Param* setComparable(bool flag);
    virtual void selectValue(int state);
    virtual void toggleSelection();
    virtual bool isAllowed(bool extended) const;
    virtual Param* setAllowed(bool flag);
    virtual Param* setAllowedExtended(bool flag);
    virtual bool isEditable(int session) const;
    virtual Param* setEditable(bool flag);
    virtual Param* markEditChanged(int session);
    virtual bool takeEditChanged(int session);
    virtual const char* sectionName() const;
    virtual const NameRecord* sectionNames() const;
    virtual const NameRecord* keyNames(int index) const;
    virtual std::int32_t valueCount() const;
    virtual const char* keyName(int index) const;
    virtual bool isSaved() const;
    virtual Param* setSaved(bool flag);
    virtual const char* valueText(int index);
    virtual bool setValueText(int index, const char* text);
    virtual const char* displayValue();
    virtual const char* alternateShortKey() const;
    virtual bool hasValue() const;
    virtual const char* shortKey() const;
    virtual bool isPresetMember() const;
    virtual Param* setPresetMember(bool flag);
    virtual float numericValue(int index) const;
    virtual bool setNumericValue(int index, float value);
    virtual bool isAtDefault() const;

    // ---- marks and visibility ----
    void markChanged(int session);
    void setVisible(bool flag);
    void setActive(bool flag);
    void setShown(bool flag);
    void setActiveUnlessFollowing(bool flag);
    void setEnabled(bool flag);
    bool isShownFor(int session) const;

    // ---- identity and state ----
    int id() const { return id_; }
    int typeCode() const { return typeCode_; }
    ParamOwner* owner() const { return owner_; }
    int state() const { return state_.load(std::memory_order_relaxed); }
    bool visible() const { return visible_; }
    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
    bool active() const { return active_; }
    const DisplayFormats& displayFormats() const { return displayFormats_; }
    const DisplayFormats& activeDisplayFormats() const { return activeDisplayFormats_; }

    bool shownForSession(int session) const { return shownForSession_.get(session); }
    bool accessibleForSession(int session) const { return accessibleForSession_.get(session); }
    bool changedForSession(int session) const { return changedForSession_.get(session); }
    bool takeEnabledChanged(int session) { return enabledChangedForSession_.take(session); }
    bool takeActiveChanged(int session) { return activeChangedForSession_.take(session); }

    // ---- page layout settings made by the tree builder ----
    int boxWidthPercent() const { return boxWidthPercent_; }
    int boxHeightPercent() const { return boxHeightPercent_; }
    Param* setBoxWidthPercent(int percent) { boxWidthPercent_ = percent; return this; }
    Param* setBoxHeightPercent(int percent) { boxHeightPercent_ = percent; return this; }
    bool hideAtDefault() const { return hideAtDefault_; }
    Param* setHideAtDefault(bool flag) { hideAtDefault_ = flag; return this; }
    bool showAlways() const { return showAlways_; }
    Param* setShowAlways(bool flag) { showAlways_ = flag; return this; }
    bool listedInMenu() const { return listedInMenu_; }
    Param* setListedInMenu(bool flag) { listedInMenu_ = flag; return this; }
    bool activeFollowsEnabled() const { return activeFollowsEnabled_; }
    Param* setActiveFollowsEnabled(bool flag) { activeFollowsEnabled_ = flag; return this; }
    bool visibleFollowsEnabled() const { return visibleFollowsEnabled_; }
    Param* setVisibleFollowsEnabled(bool flag) { visibleFollowsEnabled_ = flag; return this; }
    bool singleSession() const { return singleSession_; }
    int sessionIndex() const { return sessionIndex_; }
    Param* setSingleSession(int session) { singleSession_ = session >= 0; sessionIndex_ = session; return this; }

protected:
    // Start of a session's text area; null for an index outside 0..30.
    char* sessionArea(int session) const;
    void setState(int state) { state_.store(state, std::memory_order_relaxed); }
    void setTypeCode(int code) { typeCode_ = code; }
    // Tells the owner that something changed (its "parameters changed" flag).
    void noteOwnerChanged();
    // The per-session edit rights of an editable parameter after an access
    // change: a session's right is whether its edit groups meet `groupMask`;
    // a right that changes marks the session when the parameter is editable.
    void updateEditRights(SessionFlags& rights, bool editable, int groupMask,
                          const std::array<int, kSessionCount>& editGroups);

private:
    ParamOwner* owner_;
    int id_;
    int typeCode_;
    bool visible_ = true;
    SessionFlags shownForSession_{true};
    SessionFlags accessibleForSession_{true};
    std::atomic<bool> enabled_{true};
    DisplayFormats displayFormats_;
    DisplayFormats activeDisplayFormats_;
    char* textBuffers_;
    std::atomic<int> state_{0};
    SessionFlags changedForSession_{false};
    SessionFlags enabledChangedForSession_{false};
    SessionFlags activeChangedForSession_{false};
    int boxWidthPercent_ = 100;
    int boxHeightPercent_ = 50;
    bool hideAtDefault_ = false;
    bool showAlways_ = false;
    bool listedInMenu_ = true;
    bool active_ = true;
    bool activeFollowsEnabled_ = false;
    bool visibleFollowsEnabled_ = false;
    bool singleSession_ = false;
    int sessionIndex_ = -1;
};
