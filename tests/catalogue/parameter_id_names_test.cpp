#include "catalogue/parameter_id_names.h"

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "catalogue/catalogue_data.h"

namespace {

struct NameCase {
    int32_t id;
    const char* name;
};

TEST(ParameterIdNames, NamesOfTheProgramsOwnAndSpecialIds)
{
    const NameCase cases[] = {
        {-1, "ID_NONE"},
        {14042, "ID_IDCOUNT"},
        {10387, "ID_SAVE_TOTALINI"},
        {525, "PARAM_WebserverPort"},
        {524, "PARAM_WebserverEnable"},
        {4121, "PARAM_WebServer_Whitelist"},
        {11086, "ID_KARVEX_KOEK_ERRORS"},
        {11159, "OUTPUT_QMUXRECEIVER"},
        {10173, "FMOUTPUT_WAVE_DETILTED"},
        {9048, "NOSAVEPARAM_DSO_Device"},
        {6672, "PARAM_DEM_DeeemphasisTime"}, // the spelling is part of the name
        {13262, "ID_QMUX_HYSTERYSIS"},
        {7970, "PARAM_QMUX_Decoder_BackupPlayerSilenceMeasureAddSilenceSeconds"},
        {13570, "ID_OPEN_SYSTEM_INFO"},
        // The tree leaves this header unnamed; the catalogue names it.
        {13232, "ID_OPEN_WAVE_OUTPUT_ZEPFP"},
        {13033, "NOSAVEPARAM_gps_bufferFillingInfo"},
        {153, "PARAM_DSO_Volume"},
    };
    for (const NameCase& c : cases)
        EXPECT_STREQ(parameterIdName(c.id), c.name) << c.id;
}

TEST(ParameterIdNames, UnnamedNumbersGiveUnknownId)
{
    const int32_t unnamed[] = {-2, 14043, INT_MIN, INT_MAX, 0, 566, 819, 8282, 8999, 9155, 9999, 12000, 14041};
    for (int32_t id : unnamed)
        EXPECT_STREQ(parameterIdName(id), "Unknown ID") << id;
}

TEST(ParameterIdNames, SameTextForRepeatedCalls)
{
    EXPECT_EQ(parameterIdName(525), parameterIdName(525));
    EXPECT_EQ(parameterIdName(1), parameterIdName(2)); // the one fallback text
}

// The table is sorted for the binary search and names each ID once; the
// prefix counts are those of the program's 101 IDs plus the three special
// ones, so a dropped or duplicated row shows up here.
TEST(ParameterIdNames, TableShape)
{
    using catalogue_data::kParameterIdNameCount;
    using catalogue_data::kParameterIdNames;
    ASSERT_EQ(kParameterIdNameCount, 104u);

    std::set<std::string> names;
    int prefixParam = 0, prefixId = 0, prefixNoSave = 0, prefixOutput = 0, prefixFmOutput = 0;
    for (size_t i = 0; i < kParameterIdNameCount; ++i) {
        if (i > 0) {
            EXPECT_LT(kParameterIdNames[i - 1].id, kParameterIdNames[i].id);
        }
        const std::string_view name = kParameterIdNames[i].name;
        EXPECT_TRUE(names.insert(std::string(name)).second) << name;
        EXPECT_GE(name.size(), 7u);
        EXPECT_LE(name.size(), 78u);
        for (char c : name)
            EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
                << name;
        prefixParam += name.starts_with("PARAM_");
        prefixId += name.starts_with("ID_");
        prefixNoSave += name.starts_with("NOSAVEPARAM_");
        prefixOutput += name.starts_with("OUTPUT_");
        prefixFmOutput += name.starts_with("FMOUTPUT_");
    }
    EXPECT_EQ(prefixParam, 44);
    EXPECT_EQ(prefixId, 34 + 3);
    EXPECT_EQ(prefixNoSave, 18);
    EXPECT_EQ(prefixOutput, 3);
    EXPECT_EQ(prefixFmOutput, 2);
}

} // namespace
