#pragma once
// A choice from a list of options. The stored value is the selected row's
// position; the value reported to the program is that row's own value.

#include <string>

#include "params/value_param.h"

struct EnumOption {
    int value = 0;
    std::string fileText;   // written to and matched in the settings file
    std::string label;      // shown in the web interface
    int level = 0;          // > 0: a group heading in the option list
    bool available = true;  // false: the label shows empty
};

class PEnum : public ValueParam<int> {
public:
    static constexpr std::size_t kMissingTextSize = 128;
    static constexpr std::size_t kNotDetectedTextSize = 129;

    PEnum(ParamOwner* owner, char* textBuffers, int id, const EnumOption* options, bool keepMissing,
          int optionCount, int defaultValue, const ShortKeys& shortKeys,
          const NameRecord& sectionNames, const NameRecord& keyNames, const DisplayFormats& formats);

    // The selected row's value; -9999 while not detected or with no rows.
    int value() const override;
    // Selects the (last) row holding v; see the not-detected rules.
    bool setValue(int v) override;
    const char* text(int session, int line) override;
    const char* valueText(int index) override;
    const char* displayValue() override;
    bool isSaved() const override;
    // Compares the reported value with the default (the stored position and
    // the default value are different kinds of number).
    bool isAtDefault() const override;
    float numericValue(int index) const override { (void)index; return static_cast<float>(value()); }
    bool isOwnType() const override;
    bool equals(int a, int b) const override { return a == b; }
    void assign(int& target, int v) override { target = v; }
    int parseText(int index, const char* text) override;
    int fromNumber(int index, float x) const override;

    // Reserved operations the web interface may call; no behaviour here.
    virtual bool hasOptionExtras() const { return false; }
    virtual void refreshOptions() {}

    // Row accessors for the option list the web interface sends; position
    // optionCount while not detected (or any position of an empty list)
    // gives the not-detected row.
    int optionValue(int i) const;
    int optionLevel(int i) const;
    const char* optionLabel(int i) const;

    int optionCount() const { return optionCount_; }
    int selectedPosition() const { return value_; }
    bool notDetected() const { return notDetected_; }
    bool keepMissing() const { return keepMissing_; }
    bool takeOptionsChanged(int session) { return optionsChanged_.take(session); }
    const char* missingText() const { return missingText_; }
    const char* notDetectedText() const { return notDetectedText_; }

private:
    bool validPosition(int position) const { return position >= 0 && position < optionCount_; }
    void storePosition(int position, bool& changed);

    bool keepMissing_;
    const EnumOption* options_;
    int optionCount_;
    char missingText_[kMissingTextSize] = {};
    char notDetectedText_[kNotDetectedTextSize] = {};
    bool notDetected_ = false;
    SessionFlags optionsChanged_{true};
};
