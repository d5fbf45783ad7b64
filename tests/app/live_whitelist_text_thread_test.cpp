// The web server's view of the white-list setting: the live text, and never a
// stalled listener while the parameter model is busy.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/live_whitelist_text.h"
#include "params/decoder_settings.h"
#include "params/model_mutex.h"

namespace {

TEST(LiveWhitelistText, FollowsTheSettingAndGivesTheLastTextWhileTheModelIsBusy)
{
    ModelMutex mutex;
    WebServerSettings settings;
    const app::LiveWhitelistText text(mutex, settings);
    EXPECT_EQ(text(), "/0");
    {
        std::lock_guard lock(mutex);
        std::strcpy(settings.webServerWhitelist, "10.0.0.0/8");
    }
    EXPECT_EQ(text(), "10.0.0.0/8");

    // Another thread holds the model (a long walk in the middle of a change):
    // the text read last is given instead of waiting for it.
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread walk([&] {
        std::lock_guard lock(mutex);
        std::strcpy(settings.webServerWhitelist, "192.168.1.1");
        holding = true;
        while (!release)
            std::this_thread::yield();
    });
    while (!holding)
        std::this_thread::yield();
    const app::LiveWhitelistText copy = text; // the copy the server keeps shares what was read
    EXPECT_EQ(copy(), "10.0.0.0/8");
    release = true;
    walk.join();
    EXPECT_EQ(copy(), "192.168.1.1");
}

} // namespace
