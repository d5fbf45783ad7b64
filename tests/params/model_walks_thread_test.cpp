// The walks from several threads at once: web requests refreshing, a web
// change applying, the status side reporting. The model's lock serialises
// them; under ThreadSanitizer a walk outside it shows up as a race.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "params/param_float.h"
#include "params/param_int.h"
#include "params/param_string.h"
#include "support/params/model_fakes.h"

TEST(ModelWalks, ConcurrentRequestsAndChangesStayConsistent)
{
    ModelOnFakes t;
    t.model().applyAllParameters(t.top());
    t.model().updateAllEnabledStates(t.top());
    constexpr int kRounds = 200;
    std::atomic<bool> stop{false};

    std::thread polling([&] {
        for (int i = 0; i < kRounds; ++i)
            t.owner().refreshParameters(t.top(), 3 + 2 * (i % 13));
    });
    std::thread gps([&] {
        GpsSyncState s;
        for (int i = 0; !stop.load(); ++i) {
            s.lockState = i % 5;
            s.latestNmeaSecond = static_cast<unsigned>(i);
            t.host().instanceConfig().gpsSyncState.store(s);
            t.host().instanceConfig().qmuxFeedbackLossmeasurement.store(static_cast<float>(i % 50) / 100.0f);
            std::this_thread::yield();
        }
    });
    std::thread changing([&] {
        for (int i = 0; i < kRounds; ++i) {
            // A web request: changes under the model's lock, then the
            // refresh, the copy and the enabled states, as the handler runs them.
            std::lock_guard lock(t.model().modelMutex());
            t.as<PDec>(4647).setFieldText(std::to_string(9000 + i).c_str());
            t.as<PString>(4649).setValue(("/srv/file" + std::to_string(i) + ".wav").c_str());
            t.as<PFloat>(7969).setValue(0.3f);
            t.model().updateAllEnabledStates(t.top());
            t.model().refreshFromSettings(t.top());
            t.model().applyAllParameters(t.top());
            t.model().updateAllEnabledStates(t.top());
        }
    });
    changing.join();
    polling.join();
    stop.store(true);
    gps.join();

    const DecoderSettings& s = t.settings();
    EXPECT_EQ(s.qmuxDecoderPort, 9000 + kRounds - 1);
    EXPECT_EQ(std::string(s.qmuxDecoderBackupFile), "/srv/file" + std::to_string(kRounds - 1) + ".wav");
    // Each round's clamp pulled off-below down to on-above.
    EXPECT_EQ(s.qmuxDecoderBackupPlayerSilenceOffBelow, s.qmuxDecoderBackupPlayerSilenceOnAbove);
    EXPECT_EQ(t.host().applyCalls, kRounds + 1);
}
