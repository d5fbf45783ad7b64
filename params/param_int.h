#pragma once
// Whole numbers: a 64-bit integer with a slider and a decimal-entry field
// (ports).

#include "params/param_interfaces.h"
#include "params/value_param.h"

class PInt : public ParamSlider, public ParamTextfield, public ValueParam<long long> {
public:
    PInt(ParamOwner* owner, char* textBuffers, int id, const ShortKeys& shortKeys,
         const NameRecord& sectionNames, const NameRecord& keyNames, const DisplayFormats& formats,
         long long minimum, long long maximum, long long defaultValue);

    // ParamSlider
    float position() const override;
    float userPosition() const override;
    float defaultPosition() const override;
    float range() const override { return static_cast<float>(maximum_ - minimum_); }
    void setPosition(float position) override;

    // ParamTextfield
    int fieldWidth() const override { return fieldWidthValue_; }
    const char* fieldText(int session) override;
    void setFieldText(const char* text) override;

    const char* text(int session, int line) override;
    void updateLayout() override;
    const char* valueText(int index) override;
    const char* displayValue() override;
    float numericValue(int index) const override { (void)index; return static_cast<float>(value_); }
    bool isOwnType() const override;
    bool equals(long long a, long long b) const override { return a == b; }
    void assign(long long& target, long long v) override { target = v; }
    // Settings file: truncated toward zero, clamped to the range; a non-finite
    // or unreadable number keeps the current value.
    long long parseText(int index, const char* text) override;
    long long fromNumber(int index, float x) const override;

    long long minimum() const { return minimum_; }
    long long maximum() const { return maximum_; }
    int maxDigits() const { return maxDigits_; }

protected:
    long long clampToRange(long long v) const;

    long long minimum_;
    long long maximum_;
    int maxDigits_ = 20;
    int fieldWidthValue_ = -1;
    char displayBuffer_[8] = {};
};

// Decimal-entry integer with a digit count: the range is 0 to 10^digits - 1,
// narrowed further with setMaximum (ports: 1 to 65535).
class PDec : public PInt {
public:
    PDec(ParamOwner* owner, char* textBuffers, int id, const ShortKeys& shortKeys,
         const NameRecord& sectionNames, const NameRecord& keyNames, const DisplayFormats& formats,
         long long defaultValue, int maxDigits);

    const char* fieldText(int session) override;
    // The first run of digits, saturating; refused when outside the range.
    void setFieldText(const char* text) override;
    bool isOwnType() const override;
    // Settings file: a number outside the range is refused (kept), not
    // clamped: a port is never silently changed into another one.
    long long parseText(int index, const char* text) override;

    // Narrows the accepted range (the tree makes ports 1..65535).
    PDec* setRange(long long minimum, long long maximum);
};

inline constexpr long long kPortMinimum = 1;
inline constexpr long long kPortMaximum = 65535;
