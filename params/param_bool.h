/*
 * Defines the on/off parameter by supplying the bool-specific steps, such as comparing, assigning,
 * parsing and converting, that ValueParam<bool> leaves to its type. The switch style is fixed at
 * construction, and only kIndicator changes behaviour there, by turning off saving and editing.
 */
#pragma once
// On/off settings and read-only status indicators.

#include "params/value_param.h"

class PBool : public ValueParam<bool> {
public:
    static constexpr int kCheckBox = 0;
    static constexpr int kSwitch = 1;
    static constexpr int kIndicator = 2;   // read-only: neither saved nor editable

    PBool(ParamOwner* owner, char* textBuffers, int id, bool initial, int switchStyle,
          const ShortKeys& shortKeys, const NameRecord& sectionNames, const NameRecord& keyNames,
          const DisplayFormats& formats);

    const char* text(int session, int line) override;
    const char* valueText(int index) override;
    const char* displayValue() override;
    float numericValue(int index) const override;
    bool isOwnType() const override;
    bool equals(bool a, bool b) const override { return a == b; }
    void assign(bool& target, bool v) override { target = v; }
    bool parseText(int index, const char* text) override;
    // The cut lies halfway between the 0 and 1 that numericValue gives: 0.5 is on, 0.49 is off,
    // and a NaN is off because the comparison fails.
    bool fromNumber(int index, float x) const override { (void)index; return x >= 0.5f; }

    int switchStyle() const { return switchStyle_; }
    bool showInverted() const { return showInverted_; }

private:
    int switchStyle_;
    bool showInverted_ = false;
};
