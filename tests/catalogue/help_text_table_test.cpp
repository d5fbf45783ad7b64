#include "catalogue/help_text_table.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>

#include <gtest/gtest.h>

#include "catalogue/catalogue_data.h"
#include "catalogue/parameter_id_names.h"

namespace {

// The table lives inside an object whose memory is not cleared: fill it on
// top of garbage, as the web server does.
std::unique_ptr<HelpTextTable> filledOverGarbage()
{
    auto storage = std::make_unique<HelpTextTable>();
    std::memset(static_cast<void*>(storage.get()), 0xA5, sizeof(HelpTextTable));
    storage->fill();
    return storage;
}

TEST(HelpTextTable, PublishedEntries)
{
    const auto table = filledOverGarbage();
    EXPECT_EQ(table->isShown(525), 1);
    EXPECT_TRUE(std::string_view(table->helpText(525)).starts_with("Web interface port number.\n\n"));
    EXPECT_EQ(std::ranges::count(std::string_view(table->helpText(525)), '\n'), 4);
    EXPECT_EQ(std::ranges::count(std::string_view(table->helpText(5349)), '"'), 2);
    EXPECT_EQ(std::ranges::count(std::string_view(table->helpText(10174)), '"'), 16);
    EXPECT_STREQ(table->helpText(11287), "Activate the hash code.");

    // Exactly sixteen IDs are published with a text.
    const int32_t published[] = {525, 4121, 9048, 153, 10174, 10176, 461, 462,
                                 5256, 5257, 5349, 5350, 11284, 11285, 11286, 11287};
    std::set<int32_t> expected(std::begin(published), std::end(published));
    std::set<int32_t> found;
    for (int32_t id = 0; id < HelpTextTable::kSize; ++id)
        if (table->isShown(id) && table->helpText(id)[0] != '\0')
            found.insert(id);
    EXPECT_EQ(found, expected);
}

TEST(HelpTextTable, EntriesWithoutAHelpLine)
{
    const auto table = filledOverGarbage();
    // A text that is not published.
    EXPECT_EQ(table->isShown(524), 0);
    EXPECT_NE(table->helpText(524)[0], '\0');
    // Published flag but nothing to publish.
    EXPECT_EQ(table->isShown(11078), 1);
    EXPECT_STREQ(table->helpText(11078), "");
    // No entry, and IDs outside the table (negative ones included).
    for (int32_t id : {0, 10264, 11734, 11999, 12000, 13570, 14041, -1, -12000, INT32_MIN}) {
        EXPECT_STREQ(table->helpText(id), "") << id;
        EXPECT_EQ(table->isShown(id), 0) << id;
    }
}

TEST(HelpTextTable, RefillGivesTheSameTable)
{
    const auto first = filledOverGarbage();
    const auto second = filledOverGarbage();
    EXPECT_EQ(std::memcmp(first->shown, second->shown, sizeof first->shown), 0);
    for (int32_t id = 0; id < HelpTextTable::kSize; ++id)
        ASSERT_STREQ(first->helpText(id), second->helpText(id)) << id;
}

// The web script escapes only line feeds and double quotes, so a text must
// carry no other control byte and no backslash; every entry belongs to a
// named parameter inside the table and is given once.
TEST(HelpTextTable, EntryData)
{
    std::set<int32_t> ids;
    for (size_t e = 0; e < catalogue_data::kHelpTextEntryCount; ++e) {
        const auto& entry = catalogue_data::kHelpTextEntries[e];
        EXPECT_TRUE(ids.insert(entry.id).second) << entry.id;
        EXPECT_GE(entry.id, 0);
        EXPECT_LT(entry.id, HelpTextTable::kSize);
        EXPECT_STRNE(parameterIdName(entry.id), "Unknown ID") << entry.id;
        EXPECT_LE(entry.shown, 1);
        for (const char* p = entry.text; *p; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << entry.id;
            EXPECT_NE(c, '\\') << entry.id;
        }
    }
    EXPECT_EQ(catalogue_data::kHelpTextEntryCount, 30u);
}

} // namespace
