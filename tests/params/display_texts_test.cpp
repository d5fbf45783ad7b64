// Every display line of the built tree, byte for byte: the label, the bar
// and the value as the web interface receives them. The expected texts are
// worked out by hand from the display formats and defaults of the tree, so a
// wrong format, a wrong default, a lost sign blank or a UTF-8 micro sign
// shows up here.
#include <gtest/gtest.h>

#include <string>

#include "params/param_enum.h"
#include "params/param_float.h"
#include "params/param_string.h"
#include "support/params/model_fakes.h"

namespace {

// One row of an expectation table: parameter `id`, asked for display line `line`, must show
// exactly `text`. An empty string and null mean different things here: a line that exists but is
// blank still counts as a line.
struct Line {
    // The parameter's id as taken by `t.at()`, not its position in the tree.
    int id;
    int line;
    const char* text; // null: the parameter has no such line
};

// Asks the model for each row's line in the given session and compares it with the table.
// Mismatched texts are reported and the loop goes on, but a line that is unexpectedly missing ends
// the function, so the rows after it go unchecked in that run.
void expectLines(ModelOnFakes& t, const Line* lines, std::size_t count, int session)
{
    for (std::size_t i = 0; i < count; ++i) {
        const Line& l = lines[i];
        // The text is written into the session's own buffer area, so it has to be compared before
        // the next row asks for a line in the same session.
        const char* shown = t.at(l.id).text(session, l.line);
        if (l.text == nullptr) {
            EXPECT_EQ(shown, nullptr) << l.id << " line " << l.line << ": \"" << (shown ? shown : "") << "\"";
            continue;
        }
        // Must stop here on null, because building a std::string from a null pointer in the next
        // check is undefined.
        ASSERT_NE(shown, nullptr) << l.id << " line " << l.line;
        // Both sides become strings so that the characters are compared; two plain char pointers
        // would be compared by address.
        EXPECT_EQ(std::string(shown), std::string(l.text)) << l.id << " line " << l.line;
    }
}

// The tree as built, on a machine without sound cards or interfaces.
const Line kDefaultLines[] = {
    {13570, 0, "System info|"},
    {13570, 1, nullptr},
    {13232, 0, "Output|"},
    {10264, 0, "Output signal|"},
    {11078, 0, "Software version|4.1.2"},
    {10178, 0, "Main"},
    {10184, 0, "Web interface"},
    {10051, 0, "Web|"},
    {524, 0, "Enable web interface|YES"},
    {525, 0, "Port|8080"},
    {4121, 0, "Whitelist|/0"},
    {10191, 0, "FM Output"},
    {10191, 1, "FM Out"},
    {10191, 2, nullptr},
    {11799, 0, "FM Output|"},
    {12124, 0, "Unusual FM settings|"},
    {11798, 0, "FM Output|"},
    // Default 0 matches no row of "No sound cards found": not detected, with
    // no saved text to show yet.
    {9048, 0, "Device ID|"},
    {153, 0, "Volume (MPX level)| 0.00 dB (100.0%)"},
    {153, 1, "Volume| 0.00 dB (100.0%)"},
    {153, 2, nullptr},
    {10171, 0, "Test signals|"},
    {10174, 0, "Generate test tone|NO"},
    {10174, 1, "Test tone|NO"},
    {10174, 2, "Test tn|NO"},
    {10174, 3, nullptr},
    {10175, 0, "|Sine"},
    {10176, 0, "Frequency| 400.0 Hz"},
    {10176, 1, "Freq| 400.0 Hz"},
    {10167, 0, "FM Tilt correction|"},
    {461, 0, "Correction enabled|NO"},
    {462, 0, "RC|DISABLED"},
    {5256, 0, "High frequency dropoff|NO"},
    {5257, 0, "RC|0.000"},
    {12322, 0, "Output scope|"},
    {12323, 0, "Output spectrum|"},
    {10252, 0, nullptr},
    {10251, 0, nullptr},
    {10172, 0, nullptr},
    {10173, 0, nullptr},
    {11495, 0, "Demodulated Output"},
    {11495, 1, "Demodulated Output"},
    {11497, 0, "Demodulated output|"},
    {6671, 0, "Demodulate output|NO"},
    {6672, 0, "De-emphasis time|50 \xB5s"},
    {6673, 0, "Device ID|"},
    {6674, 0, "Volume| 0.00 dB (100.0%)"},
    {11030, 0, "Qmux"},
    {11160, 0, "Qmux|"},
    {13430, 0, "Stream|"},
    {4646, 0, "Qmux Enabled|YES"},
    {4647, 0, "Port|8854"},
    {5889, 0, "Subscribe to multicast IP|"},
    {7395, 0, "Multicast NIC|"},
    {4648, 0, "Delay|1.000 sec"},
    {11797, 0, "Stream|"},
    {11801, 0, "Stream|"},
    {11802, 0, "Backup Player|"},
    {8097, 0, "Backup file player|NO"},
    {4649, 0, "Backup file|"},
    {4650, 0, "Backup timeout|60 sec"},
    {6675, 0, "Backup rewind to start after|always"},
    {7966, 0, "Play backup file now|NO"},
    {13262, 0, "Short drops detection settings|"},
    {8098, 0, "Also go to backup player after many short drops|NO"},
    {7967, 0, "Measure dropouts over|180 seconds"},
    {7970, 0, "Act as if each dropout lasts at least|5 seconds"},
    {7968, 0, "Force backup player on above|25.0 seconds silence"},
    {7969, 0, "Allow turning backup player off below|20.0 seconds silence"},
    {8099, 0, "Minimum number of dropouts to enable backup|2.5"},
    {13185, 0, "Measured loss|0.0 seconds silence"},
    {11796, 0, "GPS"},
    {11795, 0, "GPS SFN|"},
    {11498, 0, "SFN synchronization|"},
    {6679, 0, "Enable GPS synchronization|NO"},
    {11794, 0, "NMEA|"},
    {6759, 0, "GPS NMEA device|Custom input"},
    {6759, 1, "NMEA device|Custom input"},
    {6760, 0, "Name|"},
    {8213, 0, "Baudrate|9600"},
    {11793, 0, "Delay|"},
    // "+%.1f" of 0 prints "+0.0", whose sign is blanked.
    {6885, 0, "GPS precise delay|0.0 \xB5s"},
    {6885, 1, "GPS| 0.0 \xB5s"},
    {7731, 0, "Measure I/O loopback delay|NO"},
    {13023, 0, "Status|"},
    {11771, 0, "GPS lock|NO"},
    {13034, 0, "|"},
    {13030, 0, "Stream time|NO"},
    {13031, 0, "Stream GPS data|"},
    {13024, 0, "GPS NMEA lock|NO"},
    {13025, 0, "GPS NMEA data|"},
    {13026, 0, "GPS pulse lock|NO"},
    {13027, 0, "GPS 1 PPS pulses|"},
    {13028, 0, "I/O loopback delay lock|NO"},
    {13029, 0, "I/O loopback delay|"},
    {13032, 0, "Resample factor|"},
    {13033, 0, "Current buffer filling|"},
    {11792, 0, "Security"},
    {11791, 0, "Password Protected Stream|"},
    {11283, 0, "Password protect stream|"},
    {5349, 0, "Password protect stream|NO"},
    {5349, 1, "Protect stream|NO"},
    {5350, 0, "Active hash|"},
    {5350, 1, "Active|"},
    {11284, 0, "New password|"},
    {11284, 1, "Password|"},
    {11284, 2, "Pwd|"},
    {11285, 0, "Password to hash|"},
    {11286, 0, "New hash|"},
    {11286, 1, "Hash|"},
    {11287, 0, "Activate hash|"},
    {11496, 0, "Signal checks|"},
    {6676, 0, "Create file on stream drop|NO"},
    {6677, 0, "Create file on stream ok|NO"},
    {11714, 0, "Feedback: Stream status|0"},
    {11715, 0, "Feedback: Playing now|0"},
};

// After the user changed values away from their defaults.
const Line kChangedLines[] = {
    {153, 0, "Volume (MPX level)|-6.02 dB (50.0%)"},
    {6674, 0, "Volume|-100.00 dB (0.0%)"},
    {462, 0, "RC|-5,000 \xB5s"},
    {5257, 0, "RC|1.250"},
    {10176, 1, "Freq|12345.6 Hz"},
    {6672, 0, "De-emphasis time|None"},
    {10175, 0, "|Sawtooth w. pause (AM)"},
    {6759, 1, "NMEA device|COM15"},
    {6675, 0, "Backup rewind to start after|never"},
    {4650, 0, "Backup timeout|120 sec"},
    {7968, 0, "Force backup player on above|off"},
    {7969, 0, "Allow turning backup player off below|36.0 seconds silence"},
    {6885, 0, "GPS precise delay|-0.5 \xB5s"},
    {6885, 1, "GPS|+-0.5 \xB5s"},
    {9048, 0, "Device ID|Card C (ALSA) (not detected)"},
    {7395, 0, "Multicast NIC|eth9 (not detected)"},
    {5350, 0, "Active hash|********"},
    {11284, 2, "Pwd|********"},
};

} // namespace

// Reads the lines straight after construction. The test runs no settings copy and no enabled pass,
// so a row that fails points to a format or a default and not to a walk over the tree.
TEST(DisplayTexts, DefaultTreeShowsEveryLineAsFormatted)
{
    ModelOnFakes t;
    expectLines(t, kDefaultLines, std::size(kDefaultLines), 5);
}

// Sets values through the same text entry point for nearly all types, then reads the lines back in
// another session than the default test uses. The order of the settings does not matter to the
// table, since each row depends on what was set before the single check at the end.
TEST(DisplayTexts, ChangedValuesShowAsFormatted)
{
    ModelOnFakes t;
    // The text is a linear gain, not decibels: 20 * log10(0.5) is -6.02, shown together with
    // 50.0%.
    t.at(153).setValueText(0, "0.5");
    // Zero gain has no logarithm; the line is expected to show -100.00 dB for it instead of minus
    // infinity.
    t.at(6674).setValueText(0, "0");
    // Position 0 is a real setting that reads -5,000 \xB5s. It is not the off state, which the
    // untouched parameter shows as DISABLED.
    t.as<PTilt>(462).setPosition(0.0f);
    t.at(5257).setValueText(0, "1.25");
    // The default " 400.0" is padded to six characters. This value needs seven, so the padding
    // disappears and nothing is cut off.
    t.at(10176).setValueText(0, "12345.6");
    t.at(6672).setValueText(0, "None");
    // The text that selects a row need not be the text shown: this one displays as "Sawtooth w.
    // pause (AM)".
    t.at(10175).setValueText(0, "Sawtooth with pause");
    t.at(6759).setValueText(0, "COM15");
    // A number can be displayed as a word: 24 reads "never", while the default reads "always".
    t.at(6675).setValueText(0, "24");
    t.at(4650).setValueText(0, "120");
    // Zero is shown as "off" here, not as "0.0 seconds silence".
    t.at(7968).setValueText(0, "0");
    // The value is a fraction and the line shows seconds: 0.2 of the 180 seconds that 7967 shows
    // by default gives 36.0. It is expected to stay at that although 7968 has just been set to 0.
    t.at(7969).setValueText(0, "0.2");
    t.at(6885).setValueText(0, "-0.0000005");
    // The two trailing blanks must not reach the display, where a single blank separates the name
    // from "(not detected)".
    t.at(9048).setValueText(0, "Card C (ALSA)  ");
    // A name that matches no present interface is kept and marked as not detected, so the saved
    // choice is not lost from view.
    t.at(7395).setValueText(0, "eth9");
    // The mask has a fixed length: these 32 characters and the six of the password below both show
    // as eight asterisks.
    t.at(5350).setValueText(0, "00112233445566778899aabbccddeeff");
    t.at(11284).setValueText(0, "secret");
    expectLines(t, kChangedLines, std::size(kChangedLines), 7);
}

// Covers the displays that hold only their label until a status walk fills them in. 13029, for
// example, goes from "I/O loopback delay|" to "I/O loopback delay|No info", while 13027 is still
// blank after the walk.
TEST(DisplayTexts, StatusDisplaysAfterTheFirstRefresh)
{
    // Without a GPS-synchronised output the status record stays as built.
    ModelOnFakes t;
    t.model().updateStatusTexts(t.top());
    const Line lines[] = {
        {13034, 0, "|0 seconds remaining (estimated)"},
        {13031, 0, "Stream GPS data|0:00:00"},
        {13025, 0, "GPS NMEA data|0:00:00"},
        {13027, 0, "GPS 1 PPS pulses|"},
        {13029, 0, "I/O loopback delay|No info"},
        {13032, 0, "Resample factor|Nothing to sync to, fallback to non-GPS behavior"},
        {13033, 0, "Current buffer filling|No sync"},
    };
    expectLines(t, lines, std::size(lines), 0);
}

// The field text is the number alone, as an edit box needs it: no label and no unit, but with the
// decimals of the display format.
TEST(DisplayTexts, TextFieldsAndValueTexts)
{
    ModelOnFakes t;
    EXPECT_STREQ(t.as<PFloat>(4648).fieldText(3), "1.000");
    t.at(4648).setValueText(0, "0.5");
    EXPECT_STREQ(t.as<PFloat>(4648).fieldText(3), "0.500");  // "Delay|%.3f sec" at 0.5
    EXPECT_STREQ(t.as<PFloat>(4648).displayValue(), "0.500"); // 3 digits
    EXPECT_STREQ(t.as<PFloat>(7968).fieldText(3), "25.0");    // shown in seconds
    // The field keeps the plus sign that the display line replaces by a blank, as in " 0.00 dB".
    EXPECT_STREQ(t.as<PFloatDb>(153).fieldText(3), "+0.00");
    EXPECT_STREQ(t.as<PFloatDb>(6674).fieldText(3), "+0.00");
    // The literal plus of this parameter's second display line does not appear in the field.
    EXPECT_STREQ(t.as<PFloat>(6885).fieldText(3), "0.0");
    // A disabled tilt has no number to edit, so the field is empty although the line says
    // DISABLED.
    EXPECT_STREQ(t.as<PTilt>(462).fieldText(3), "");
    // The padding blank of the display format is kept in the field.
    EXPECT_STREQ(t.as<PFloat>(10176).fieldText(3), " 400.0");

    // Field widths: the value's share of the display line, less the field
    // text, plus the digits (and 39 for the floats).
    EXPECT_EQ(t.as<PFloat>(4648).fieldWidth(), 9 - 5 + 3 + 39);   // "1.000 sec" / "1.000"
    // The shown word counts with its full length although the field holds a number: 6 - 4 + 2 + 39
    // is 43.
    EXPECT_EQ(t.as<PFloat>(6675).fieldWidth(), 6 - 4 + 2 + 39);   // "always" / "0.00"
    // With an empty field nothing is subtracted, which gives 8 - 0 + 6 + 39, or 53.
    EXPECT_EQ(t.as<PTilt>(462).fieldWidth(), 8 - 0 + 6 + 39);     // "DISABLED" / ""
}
