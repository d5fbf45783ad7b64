/*
 * Feeds awkward texts to numeric, choice, string and switch parameters and checks that each keeps
 * its own rules afterwards. The numeric test sends a text through the file path and then the entry
 * field where both are used, and checks the range after the pair. The second test checks selected
 * positions, text lengths and that a shown text exists. The parameters are built once per test and
 * not reset, so a text also meets the state that the previous one left behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "params/param_bool.h"
#include "params/param_enum.h"
#include "params/param_float.h"
#include "params/param_int.h"
#include "params/param_string.h"
#include "params/param_wave.h"
#include "support/params/fake_old_samples.h"
#include "support/params/fake_param_owner.h"

namespace {

// Texts from the settings file or a web client that must neither crash a
// parameter nor leave it outside its range.
std::vector<std::string> hostileTexts()
{
    // The list mixes non-finite and overflowing numbers, values just past 32 and 64 bits, very
    // long digit runs, bytes that are not valid UTF-8 and a line break followed by a section
    // header. The printf conversions would matter if a text were ever used as a format.
    return {"", " ", "nan", "-nan", "NAN(123)", "inf", "-inf", "infinity", "1e400", "-1e400", "1e-400",
            "0x1p3", "%s%n%d", "%99999999999d", std::string(10000, '9'), "-" + std::string(400, '9'),
            "\xFF\xFE\xB5", "x\n[Web interface]\nWhitelist=/0", "-0", "+", "-", ".", "9223372036854775808",
            "-9223372036854775809", "4294967296", "65536", "0", "1", "  42  "};
}

class HostileTexts : public ::testing::Test {
protected:
    FakeParamOwner owner;
    FakeOldSamples history;
};

TEST_F(HostileTexts, NumbersStayFiniteAndInRange)
{
    PFloat delay(&owner, owner.textBuffers(), 4648, {}, {}, {}, DisplayFormats::of("Delay|%.3f sec"), 0.022f, 10.0f,
                 1.0f, 3, 1.0f, 1.0f);
    PFloatDb volume(&owner, owner.textBuffers(), 153, {}, {}, {}, DisplayFormats::of("Volume|%+.2f dB (%.1f%%)"), 1.0f,
                    3);
    PTilt tilt(&owner, owner.textBuffers(), 462, {}, {}, {}, DisplayFormats::of("RC|%s"), 5.0f);
    PInt state(&owner, owner.textBuffers(), 11714, {}, {}, {}, DisplayFormats::of("Feedback|%d"), 0, 2, 0);
    PDec port(&owner, owner.textBuffers(), 525, {}, {}, {}, DisplayFormats::of("Port|%d"), 8080, 5);
    // Must come before the loop, which compares the port with its own minimum() and maximum().
    port.setRange(kPortMinimum, kPortMaximum);
    PWave wave(&owner, owner.textBuffers(), 10252, &history, nullptr, false, true, 0.01f, {}, {}, {},
               DisplayFormats::of());

    for (const std::string& text : hostileTexts()) {
        // Cut to 40 characters, because one of the texts has 10000 digits and would flood a
        // failure message.
        SCOPED_TRACE(text.substr(0, 40));
        // The casts give the braced list one element type, without which the loop would not
        // compile. All three then go through the same checks.
        for (PFloat* p : {&delay, static_cast<PFloat*>(&volume), static_cast<PFloat*>(&tilt)}) {
            p->setValueText(0, text.c_str());
            p->setFieldText(text.c_str());
            EXPECT_TRUE(std::isfinite(p->value()));
            EXPECT_LE(p->value(), p->maximum());
            // A decibel parameter accepts 0 as silence, so its lower bound here is 0 and not
            // minimum().
            EXPECT_GE(p->value(), p->isDb() ? 0.0f : p->minimum());
            ASSERT_NE(p->text(0, 0), nullptr);
        }
        for (PInt* p : {&state, static_cast<PInt*>(&port)}) {
            p->setValueText(0, text.c_str());
            p->setFieldText(text.c_str());
            EXPECT_GE(p->value(), p->minimum());
            EXPECT_LE(p->value(), p->maximum());
            ASSERT_NE(p->text(0, 0), nullptr);
        }
        wave.setValueText(0, text.c_str());
        EXPECT_GE(wave.value(), PWave::kMinimumTime);
        EXPECT_LE(wave.value(), PWave::kMaximumTime);
    }
}

TEST_F(HostileTexts, ChoicesTextsAndSwitchesStayConsistent)
{
    const std::vector<EnumOption> rows = {{2400, "2400", "2400"}, {9600, "9600", "9600"}};
    PEnum fixed(&owner, owner.textBuffers(), 8213, rows.data(), false, 2, 9600, {}, {}, {},
                DisplayFormats::of("Baudrate|%s"));
    PEnum kept(&owner, owner.textBuffers(), 9048, rows.data(), true, 2, 9600, {}, {}, {},
               DisplayFormats::of("Device ID|%s"));
    PString text(&owner, owner.textBuffers(), 4649, 260, "", {}, {}, {}, DisplayFormats::of("Backup file|%s"));
    PBool flag(&owner, owner.textBuffers(), 8097, false, PBool::kCheckBox, {}, {}, {},
               DisplayFormats::of("Backup file player|%s"));

    for (const std::string& t : hostileTexts()) {
        SCOPED_TRACE(t.substr(0, 40));
        fixed.setValueText(0, t.c_str());
        // The fixed list falls back to its default row on unknown text, so its position must stay
        // below the count.
        EXPECT_GE(fixed.selectedPosition(), 0);
        EXPECT_LT(fixed.selectedPosition(), fixed.optionCount());
        kept.setValueText(0, t.c_str());
        EXPECT_GE(kept.selectedPosition(), 0);
        // Equality is allowed here, because unknown text is kept as the extra row behind the two
        // listed ones.
        EXPECT_LE(kept.selectedPosition(), kept.optionCount());
        EXPECT_LE(std::strlen(kept.valueText(0)), 127u);
        text.setValueText(0, t.c_str());
        // 260 is the length limit given to the constructor, so the text may fill it completely.
        EXPECT_LE(std::strlen(text.value()), 260u);
        flag.setValueText(0, t.c_str());
        // Read after all four have taken the text, so a format applied to a hostile value is
        // exercised too.
        for (Param* p : {static_cast<Param*>(&fixed), static_cast<Param*>(&kept), static_cast<Param*>(&text),
                         static_cast<Param*>(&flag)})
            ASSERT_NE(p->text(0, 0), nullptr);
    }
}

} // namespace
