// The front-trimmed vector against std::vector doing the same inserts and
// erases, with the list kept at or near its reserved size the whole time.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/front_trimmed_vector.h"

using platform::FrontTrimmedVector;

TEST(FrontTrimmedVector, MatchesAVectorAndStaysInItsReservedStorage)
{
    constexpr std::size_t kCapacity = 16;
    FrontTrimmedVector<int> list;
    list.reserve(kCapacity);
    std::vector<int> model;
    list.insert(list.begin(), 0);
    model.insert(model.begin(), 0);
    const int* storage = list.begin(); // the reserved block: its first entry
    std::mt19937 random(11);
    for (int step = 1; step < 5'000; ++step) {
        SCOPED_TRACE(step);
        const unsigned choice = random() % 8;
        if (!model.empty() && (choice < 3 || model.size() == kCapacity)) {
            // Mostly the front, as a list of oldest-first packets loses them.
            const std::size_t at = choice == 0 ? random() % model.size() : 0;
            list.erase(list.begin() + at);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            const std::size_t at = choice == 3 ? random() % (model.size() + 1) : model.size();
            list.insert(list.begin() + at, step);
            model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), step);
        }
        ASSERT_EQ(list.size(), model.size());
        ASSERT_TRUE(std::equal(model.begin(), model.end(), list.begin(), list.end()));
        for (std::size_t i = 0; i < model.size(); ++i)
            ASSERT_EQ(list[i], model[i]);
        ASSERT_GE(list.begin(), storage);
        ASSERT_LE(list.end(), storage + kCapacity);
    }
    list.clear();
    EXPECT_TRUE(list.empty());
    list.insert(list.begin(), 7);
    EXPECT_EQ(list.begin(), storage);
    EXPECT_EQ(list[0], 7);
}
