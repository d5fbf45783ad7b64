/*
 * Checks how integer parameters convert between numbers, texts and slider positions, using a PInt
 * limited to 0 to 2 and a PDec holding a port. Text arrives by two paths with different rules:
 * setFieldText ignores a number outside the range, while setValueText clamps it for the PInt and
 * refuses it for the port. The fixture is rebuilt for each test and each table row, so the
 * expected starting values are 1 and 8854.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "params/param_int.h"
#include "support/params/fake_param_owner.h"

namespace {

class IntFixture : public ::testing::Test {
protected:
    FakeParamOwner owner;
    PInt status{&owner, owner.textBuffers(), 11714, {}, {}, {}, DisplayFormats::of("Feedback: Stream status|%d"), 0, 2,
                1};
    PDec port{&owner, owner.textBuffers(), 4647, ShortKeys::of("QMUXPort"), NameRecord::of("Karvex Quillmux Decoder"),
              NameRecord::of("Karvex Quillmux Port"), DisplayFormats::of("Port|%d"), 8854, 5};
};

TEST_F(IntFixture, IntTextsAndSlider)
{
    EXPECT_EQ(status.typeCode(), ::ParamType::Int);
    EXPECT_STREQ(status.text(0, 0), "Feedback: Stream status|1");
    EXPECT_STREQ(status.valueText(0), "1");
    EXPECT_STREQ(status.displayValue(), "1");
    EXPECT_STREQ(status.fieldText(0), "1");
    EXPECT_EQ(status.range(), 2.0f);
    // The position is the share of the range that lies below the value: (1 - 0) / 2 = 0.5. Setting
    // position 1.0 runs the same sum backwards and gives 2.
    EXPECT_EQ(status.position(), 0.5f);
    status.setPosition(1.0f);
    EXPECT_EQ(status.value(), 2);
    int normal = 0, drag = 0, fast = 0;
    status.steps(normal, drag, fast);
    EXPECT_EQ(normal, 1);
    EXPECT_EQ(drag, 1);
    EXPECT_EQ(fast, 10);
}

TEST_F(IntFixture, FieldEntryOutsideRangeIgnoredButFileTextClamped)
{
    status.setFieldText("5");
    EXPECT_EQ(status.value(), 1);
    status.setValueText(0, "5");
    EXPECT_EQ(status.value(), 2);
    status.setValueText(0, "-3.7");
    EXPECT_EQ(status.value(), 0);
    status.setValueText(0, "1.9");   // truncated toward zero
    EXPECT_EQ(status.value(), 1);
    status.setValueText(0, "1e300"); // no undefined conversion
    EXPECT_EQ(status.value(), 2);
    status.setValueText(0, "nan");   // refused
    EXPECT_EQ(status.value(), 2);
    status.setFieldText("99999999999999999999999"); // saturates, out of range
    EXPECT_EQ(status.value(), 2);
}

struct PortCase {
    const char* text;
    long long expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PortCase. Without it a failing row is printed as raw bytes.
void PrintTo(const PortCase& c, std::ostream* os) { *os << "\"" << c.text << "\" -> " << c.expected; }

class PortEntry : public IntFixture, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortEntry, DigitsSaturateAndRangeIsEnforced)
{
    // Must come before the text is entered: the constructor leaves a range of 0 to 99999, in which
    // "0" and "70000" would be accepted.
    port.setRange(kPortMinimum, kPortMaximum);
    port.setFieldText(GetParam().text);
    EXPECT_EQ(port.value(), GetParam().expected) << GetParam().text;
}

// An expected 8854 means the entry was ignored and the default stayed. The first run of digits
// counts: "port 8080x" skips to 8080, and "12 34" stops at the space and gives 12.
INSTANTIATE_TEST_SUITE_P(Table, PortEntry,
                         ::testing::Values(PortCase{"9000", 9000}, PortCase{"port 8080x", 8080},
                                           PortCase{"no digits", 8854}, PortCase{"", 8854},
                                           PortCase{"-80", 80},  // no sign: the digits only
                                           PortCase{"65535", 65535}, PortCase{"65536", 8854},
                                           PortCase{"70000", 8854}, PortCase{"0", 8854},
                                           PortCase{"99999999999", 8854},          // would wrap in 32 bits
                                           PortCase{"4294975150", 8854},           // wraps to 8014 in 32 bits
                                           PortCase{"1", 1}, PortCase{"12 34", 12}));

TEST_F(IntFixture, PortFileTextOutsideRangeIsRefusedNotClamped)
{
    port.setRange(kPortMinimum, kPortMaximum);
    port.setValueText(0, "70000");
    EXPECT_EQ(port.value(), 8854);
    // A refusal is not silent: the parameter reports a line to its owner, and the fake owner
    // collects it.
    EXPECT_FALSE(owner.rejected.empty());
    port.setValueText(0, "0");
    EXPECT_EQ(port.value(), 8854);
    port.setValueText(0, "9000");
    EXPECT_EQ(port.value(), 9000);
    EXPECT_STREQ(port.valueText(0), "9000");
}

TEST_F(IntFixture, DecDefaultsAndTexts)
{
    EXPECT_EQ(port.typeCode(), ::ParamType::Dec);
    EXPECT_TRUE(port.isOwnType());
    EXPECT_EQ(port.minimum(), 0);
    // The largest number with five digits, the count given to the constructor. It holds until
    // setRange narrows it.
    EXPECT_EQ(port.maximum(), 99999);
    EXPECT_STREQ(port.fieldText(2), "8854");
    EXPECT_STREQ(port.text(2, 0), "Port|8854");
    port.updateLayout();
    EXPECT_EQ(port.fieldWidth(), 5);   // L1 - L2 + digits: "8854" - "8854" + 5
}

} // namespace
