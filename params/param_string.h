#pragma once
// A line of text, optionally checked against a regular expression. Secret
// texts (stream password and keys) never show in display texts, text fields
// or rejection lines; only the walks and the settings file read them.

#include <memory>
#include <regex>
#include <string>

#include "params/param_interfaces.h"
#include "params/value_param.h"

class PString : public ParamTextfield, public ValueParam<char*> {
public:
    PString(ParamOwner* owner, char* textBuffers, int id, int maxLength, const char* defaultText,
            const ShortKeys& shortKeys, const NameRecord& sectionNames, const NameRecord& keyNames,
            const DisplayFormats& formats, const std::string& pattern = std::string());
    ~PString() override;

    bool setValue(const char* text) override;
    const char* text(int session, int line) override;
    const char* valueText(int index) override;      // the text itself (clear, for the file)
    const char* displayValue() override;             // masked when secret
    bool isOwnType() const override;
    bool equals(const char* a, const char* b) const override;
    void assign(char*& target, const char* text) override;
    const char* parseText(int index, const char* text) override { (void)index; return text ? text : ""; }
    const char* fromNumber(int index, float x) const override;

    // ParamTextfield
    int fieldWidth() const override { return maxLength_; }
    const char* fieldText(int session) override;     // masked when secret
    void setFieldText(const char* text) override;
    bool isPassword() const override { return passwordFlag_ || secret_; }
    bool textFlag() const override { return secondFlag_; }
    bool acceptsText(const char* text) const override;

    // A secret is a password field: its value is never shown, logged or sent
    // to a web session in clear (the web side reads isSecret()).
    PString* setSecret(bool flag) { secret_ = flag; return this; }
    bool isSecret() const { return secret_; }

    int maxLength() const { return maxLength_; }
    const std::string& pattern() const { return pattern_; }
    bool textChanged() const { return textChanged_; }
    bool takeTextChanged();

    // What secret texts show instead of their value ("" while empty).
    static constexpr const char* kMask = "********";

private:
    const char* shownText() const;

    int maxLength_;
    std::string pattern_;
    std::unique_ptr<std::regex> regex_;   // null when the pattern is empty or invalid
    bool patternValid_ = true;
    bool passwordFlag_ = false;
    bool secondFlag_ = false;
    bool secret_ = false;
    bool textChanged_ = false;
    std::unique_ptr<char[]> storage_;     // the four value copies, maxLength + 1 each
};
