#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "params/param_error_list.h"
#include "support/params/fake_param_owner.h"

namespace {

// Status messages arrive from many threads while web workers take the change
// marks and serialise the list: no mark may be lost and nothing may tear.
TEST(ErrorListParamThreads, AddersAndReadersRunTogether)
{
    FakeParamOwner owner;
    PKarvexKoekError list(&owner, owner.textBuffers());
    std::atomic<bool> stop{false};
    std::atomic<int> marksSeen{0};

    std::thread reader([&] {
        while (!stop.load()) {
            for (int s = 3; s < 7; ++s) {
                if (list.takeChanged(s))
                    marksSeen.fetch_add(1);
                std::size_t length = 0;
                list.serialize(s, length);
                EXPECT_GT(length, 0u);
            }
        }
    });

    std::vector<std::thread> adders;
    for (int t = 0; t < 4; ++t)
        adders.emplace_back([&list, t] {
            for (int i = 0; i < 500; ++i)
                list.add(("Thread " + std::to_string(t) + " message " + std::to_string(i % 10)).c_str(), 0);
        });
    for (auto& a : adders)
        a.join();
    stop.store(true);
    reader.join();

    // Whatever the interleaving, the last change is still marked or was seen.
    EXPECT_TRUE(list.takeChanged(3) || marksSeen.load() > 0);
    int total = 0;
    for (int i = 0; i < PKarvexKoekError::kSlots; ++i)
        total += list.errorList().entry(i).count;
    EXPECT_EQ(total, 4 * 500);
    EXPECT_TRUE(owner.parametersChanged.load());
}

} // namespace
