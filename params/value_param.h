#pragma once
// Parameters that hold a value: four copies of it (current, default,
// reference, the user's own), edit rights per session index and the names
// under which the settings file stores it.

#include <cstring>
#include <type_traits>

#include "params/param.h"

// Settings-file section or key names: the second name wins when present.
struct NameRecord {
    static constexpr std::size_t kNameSize = 101;
    static constexpr std::size_t kMaxNameLength = 100;

    std::int32_t count = 0;
    char names[2][kNameSize] = {};

    void clear();
    // One name (cut to 100 characters); count 1 also for an empty text.
    // A null text leaves the record cleared with count 0.
    void set(const char* first, const char* second = nullptr);
    static NameRecord of(const char* first, const char* second = nullptr);
    // The name in use: the second when not empty, else the first.
    const char* chosen() const;
};

// The short names of a parameter (at most 8 characters each).
struct ShortKeys {
    static constexpr std::size_t kKeySize = 9;
    char key[kKeySize] = {};
    char alternateKey[kKeySize] = {};

    void clear();
    void set(const char* first, const char* second = nullptr);
    static ShortKeys of(const char* first, const char* second = nullptr);
};

// Every value text fits this: the longest is a choice's file text (127
// characters); float and integer texts are far shorter.
inline constexpr std::size_t kValueTextSize = 128;

template <class T>
class ValueParam : public Param {
public:
    // How a value is passed in: texts as read-only characters, others by value.
    using In = std::conditional_t<std::is_same_v<T, char*>, const char*, T>;

    ValueParam(ParamOwner* owner, char* textBuffers, int id, int typeCode,
               const DisplayFormats& formats, const ShortKeys& shortKeys,
               const NameRecord& sectionNames, const NameRecord& keyNames);

    // ---- Param slots with value behaviour ----
    void applyAccess(int threshold, int level, int groupMask,
                     const std::array<int, kSessionCount>& viewGroups,
                     const std::array<int, kSessionCount>& editGroups) override;
    bool selectDefaultIfDisabled() override;
    bool isComparable() const override { return comparable_; }
    Param* setComparable(bool flag) override { comparable_ = flag; return this; }
    void selectValue(int state) override;
    void toggleSelection() override;
    bool isAllowed(bool extended) const override { return allowed_ || (extended && allowedExtended_); }
    Param* setAllowed(bool flag) override { allowed_ = flag; return this; }
    Param* setAllowedExtended(bool flag) override { allowedExtended_ = flag; return this; }
    bool isEditable(int session) const override;
    Param* setEditable(bool flag) override;
    Param* markEditChanged(int session) override;
    bool takeEditChanged(int session) override { return editChangedForSession_.take(session); }
    const char* sectionName() const override { return sectionName_; }
    const NameRecord* sectionNames() const override { return &sectionNames_; }
    const NameRecord* keyNames(int) const override { return &keyNames_; }
    std::int32_t valueCount() const override { return 1; }
    const char* keyName(int) const override { return keyName_; }
    bool isSaved() const override { return saved_; }
    Param* setSaved(bool flag) override { saved_ = flag; return this; }
    bool setValueText(int index, const char* text) override;
    const char* alternateShortKey() const override { return shortKeys_.alternateKey; }
    bool hasValue() const override { return true; }
    const char* shortKey() const override { return shortKeys_.key; }
    bool isPresetMember() const override { return presetMember_ && isSaved(); }
    Param* setPresetMember(bool flag) override { presetMember_ = flag; return this; }
    bool setNumericValue(int index, float x) override { return setValue(fromNumber(index, x)); }
    bool isAtDefault() const override;

    // ---- value operations ----
    virtual In value() const { return value_; }
    virtual bool setValue(In v);
    virtual bool isOwnType() const = 0;
    virtual bool equals(In a, In b) const = 0;
    virtual void assign(T& target, In v) = 0;
    virtual In parseText(int index, const char* text) = 0;
    virtual In fromNumber(int index, float x) const = 0;

    In defaultValue() const { return defaultValue_; }
    In referenceValue() const { return referenceValue_; }
    In userValue() const { return userValue_; }
    bool editable() const { return editable_; }
    int linkedParameterId() const { return linkedParameterId_; }
    Param* setLinkedParameterId(int id) { linkedParameterId_ = id; return this; }
    bool revertWhenDisabled() const { return revertWhenDisabled_; }
    Param* setRevertWhenDisabled(bool flag) { revertWhenDisabled_ = flag; return this; }
    const ShortKeys& shortKeys() const { return shortKeys_; }

protected:
    // Sets all four copies; the leaf constructors call it once.
    void initialiseAll(In v);
    // Reveals the linked parameter after a user change, if one is named.
    void revealLinked();
    // Each parameter writes its file text into its own buffer, so a save and
    // a web request never overwrite each other's texts.
    char* valueTextBuffer() { return valueTextBuffer_; }

    T value_{};
    T defaultValue_{};
    T referenceValue_{};
    T userValue_{};

private:
    bool editable_ = true;
    SessionFlags editableForSession_{true};
    SessionFlags editChangedForSession_{false};
    bool comparable_ = true;
    bool saved_ = true;
    bool allowed_ = true;
    bool allowedExtended_ = false;
    NameRecord sectionNames_;
    NameRecord keyNames_;
    char sectionName_[NameRecord::kNameSize] = {};
    char keyName_[NameRecord::kNameSize] = {};
    char valueTextBuffer_[kValueTextSize] = {};
    ShortKeys shortKeys_;
    bool presetMember_ = true;
    int linkedParameterId_ = -1;
    bool revertWhenDisabled_ = false;
};

// The leaf classes use these five instances only.
extern template class ValueParam<int>;
extern template class ValueParam<bool>;
extern template class ValueParam<float>;
extern template class ValueParam<long long>;
extern template class ValueParam<char*>;
