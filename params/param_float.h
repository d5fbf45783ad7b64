#pragma once
// Numbers with a slider: linear/curved floats, gains in decibels and the
// tilt-correction time constant.

#include "params/param_interfaces.h"
#include "params/value_param.h"

class PFloat : public ParamSlider, public ParamTextfield, public ValueParam<float> {
public:
    PFloat(ParamOwner* owner, char* textBuffers, int id, const ShortKeys& shortKeys,
           const NameRecord& sectionNames, const NameRecord& keyNames, const DisplayFormats& formats,
           float minimum, float maximum, float defaultValue, int digits, float curve, float displayScale);

    // ParamSlider
    float position() const override { return valueToPosition(value_); }
    float userPosition() const override { return valueToPosition(userValue_); }
    float defaultPosition() const override { return valueToPosition(defaultValue_); }
    float range() const override;
    void setPosition(float position) override;
    void steps(int& normal, int& normalDrag, int& fast) const override;

    // ParamTextfield
    int fieldWidth() const override { return fieldWidthValue_; }
    const char* fieldText(int session) override;
    void setFieldText(const char* text) override;

    // Param / ValueParam
    const char* text(int session, int line) override;
    void updateLayout() override;
    const char* valueText(int index) override;
    const char* displayValue() override;
    float numericValue(int index) const override { (void)index; return value_; }
    bool setValue(float v) override;
    bool isOwnType() const override;
    bool equals(float a, float b) const override { return a == b; }
    void assign(float& target, float v) override { target = v; }
    // Settings file and web: a non-finite text keeps the current value, any
    // other is clamped to [minimum, maximum].
    float parseText(int index, const char* text) override;
    float fromNumber(int index, float x) const override { (void)index; return x; }

    virtual void setMaximum(float maximum);
    virtual float valueToPosition(float value) const;
    virtual float positionToValue(float position) const;

    void setMultiplier(float multiplier);
    // Text shown instead of the number at or below v ("off", "always").
    void setLowText(float v, const char* text);
    // Text shown instead of the number at or above v ("never").
    void setHighText(float v, const char* text);

    float minimum() const { return minimum_; }
    float maximum() const { return maximum_; }
    float curve() const { return curve_; }
    float displayScale() const { return displayScale_; }
    float multiplier() const { return multiplier_; }
    int digits() const { return digits_; }
    bool isDb() const { return isDb_; }

protected:
    // The display-format conversion of line 0 ("%.3f" from "Delay|%.3f sec").
    void fieldConversion(char* out, std::size_t size, char terminator) const;
    // The end text that replaces the number at the current value, or null.
    const char* endTextFor(float v) const;
    // "label|" + end text into the session's area.
    const char* endText(int session, int line, const char* endText);
    // Removes the sign of numbers that print as zero ("+0.00" -> " 0.00").
    static void blankZeroSigns(char* text);
    void setTypeCodeTo(int code) { setTypeCode(code); }
    std::size_t displayTextAfterBar();   // L1 of the field-width rule

    float minimum_;
    float maximum_;
    float curve_;
    float displayScale_;
    float multiplier_ = 1.0f;
    int digits_;
    float stepScale_;
    int fieldWidthValue_ = -1;
    bool isDb_ = false;
    float lowValue_;
    float highValue_;
    float lowThreshold_;
    float highThreshold_;
    const char* lowText_ = nullptr;
    const char* highText_ = nullptr;
    char displayBuffer_[64] = {};
};

// A linear gain shown in dB and percent, slider logarithmic from -100 dB to 0 dB.
class PFloatDb : public PFloat {
public:
    PFloatDb(ParamOwner* owner, char* textBuffers, int id, const ShortKeys& shortKeys,
             const NameRecord& sectionNames, const NameRecord& keyNames, const DisplayFormats& formats,
             float defaultValue, int digits);

    float range() const override;
    void steps(int& normal, int& normalDrag, int& fast) const override;
    const char* fieldText(int session) override;
    void setFieldText(const char* text) override;
    const char* text(int session, int line) override;
    bool isOwnType() const override;
    void setMaximum(float maximum) override;
    float valueToPosition(float value) const override;
    float positionToValue(float position) const override;

    float reference() const { return reference_; }

private:
    float reference_ = 1.0f;
    float log2Minimum_;
    float log2Maximum_;
};

// Tilt-correction time constant in seconds, -5..+5; the slider's middle is
// "off" (shown "DISABLED"), the ends are the shortest time constants.
class PTilt : public PFloat {
public:
    PTilt(ParamOwner* owner, char* textBuffers, int id, const ShortKeys& shortKeys,
          const NameRecord& sectionNames, const NameRecord& keyNames, const DisplayFormats& formats,
          float defaultValue);

    float range() const override { return 10000.0f; }
    void setPosition(float position) override;
    const char* fieldText(int session) override;
    const char* text(int session, int line) override;
    bool isOwnType() const override;
    float valueToPosition(float value) const override;
    // The microsecond text without the label (at most 14 characters).
    static void formatTilt(float value, char* out, std::size_t size);
};
