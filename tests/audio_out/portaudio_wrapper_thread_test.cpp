// The PortAudio task thread on a scripted backend: every call on one thread,
// failed initialisation and its retry, raw commands, and re-initialisation
// that re-enumerates devices only when no stream is open.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "audio_out/portaudio_wrapper.h"
#include "support/audio_out/audio_out_fixture.h"

using audio_out::PortaudioWrapper;
using testing_support::FakeDevice;
using testing_support::FakePortAudioBackend;
using testing_support::LoggedConfig;

namespace {

// The position in the list is the device index: 0 is "card A" and 1 is "card B".
std::vector<FakeDevice> twoDevices()
{
    return {FakeDevice{"card A"}, FakeDevice{"card B"}};
}

} // namespace

TEST(PortaudioWrapper, EveryCallRunsOnTheTaskThreadAndCallersNeverMix)
{
    LoggedConfig logged;
    FakePortAudioBackend backend;
    backend.setHardware(twoDevices());
    {
        // The scope ends the wrapper before the backend's records are read, so the terminate call
        // made during shutdown is counted.
        PortaudioWrapper wrapper(backend);
        wrapper.start(&logged.config);
        std::atomic<int> wrong{0};
        // Each worker keeps asking for its own device. If the answers of two concurrent callers
        // were swapped, the name would be that of the other card and would count as wrong. The
        // null test comes first because a string cannot be built from a null name.
        auto worker = [&](int device) {
            for (int i = 0; i < 300; ++i) {
                const PaDeviceInfo* info = wrapper.getDeviceInfo(device);
                if (info == nullptr || std::string(info->name) != (device == 0 ? "card A" : "card B"))
                    ++wrong;
            }
        };
        std::thread a(worker, 0);
        std::thread b(worker, 1);
        a.join();
        b.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(wrapper.getDeviceCount(), 2);
        // An index beyond the two devices gives null.
        EXPECT_EQ(wrapper.getDeviceInfo(7), nullptr);
    }
    const auto threads = backend.callingThreads();
    EXPECT_EQ(threads.size(), 1u);
    // The single calling thread must also not be the test's own, which created and destroyed the
    // wrapper.
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(backend.initializeCalls(), 1);
    EXPECT_EQ(backend.terminateCalls(), 1); // the task thread terminates on its way out
}

TEST(PortaudioWrapper, FailedInitialisationIsReportedAndRetriedOnRequest)
{
    LoggedConfig logged;
    FakePortAudioBackend backend;
    backend.setHardware(twoDevices());
    // Only the first attempt fails, so the retry requested below can succeed.
    backend.failInitializations(1);
    PortaudioWrapper wrapper(backend);
    wrapper.start(&logged.config);
    // Without PortAudio the count is an error code and not 0, so callers can tell this state from
    // a machine without devices.
    EXPECT_EQ(wrapper.getDeviceCount(), paNotInitialized);
    EXPECT_EQ(wrapper.getDefaultOutputDevice(), paNoDevice);
    const auto texts = logged.statusTexts();
    // Stops the test here if messages are missing, since texts[0] and texts[1] are read next.
    ASSERT_GE(texts.size(), 2u);
    EXPECT_NE(texts[0].find("Failed to initialize portaudio: Unanticipated host error"), std::string::npos);
    EXPECT_NE(texts[1].find("Cannot list audio devices..."), std::string::npos);
    EXPECT_EQ(logged.config.statusMessages.slot(0).type, kStatusCritical);
    EXPECT_EQ(logged.config.statusMessages.slot(1).type, kStatusWarning);

    wrapper.reinitialize();
    // Asked straight after reinitialize() without waiting, so the retry must already have taken
    // effect for this call.
    EXPECT_EQ(wrapper.getDeviceCount(), 2);
}

TEST(PortaudioWrapper, UnknownCommandsMakeNoCallAndReadZero)
{
    LoggedConfig logged;
    FakePortAudioBackend backend;
    PortaudioWrapper wrapper(backend);
    wrapper.start(&logged.config);
    for (int command : {0, -1, 13, 1000})
        EXPECT_EQ(wrapper.executeCommand(command), 0) << command;
    EXPECT_EQ(backend.openCalls(), 0);
    // A second start() on a running wrapper is only logged.
    wrapper.start(&logged.config);
    EXPECT_TRUE(logged.waitForLog("Starting portaudiowrapper, but already started!"));
}

TEST(PortaudioWrapper, ReinitialisationReadsTheDeviceListAgainOnlyWhenNoStreamIsOpen)
{
    LoggedConfig logged;
    FakePortAudioBackend backend;
    backend.setHardware({FakeDevice{"card A"}});
    PortaudioWrapper wrapper(backend);
    wrapper.start(&logged.config);
    EXPECT_EQ(wrapper.getDeviceCount(), 1);

    // A card plugged in later: with a stream open the list cannot change.
    backend.setHardware(twoDevices());
    PaStreamParameters out{};
    out.device = 0;
    out.channelCount = 1;
    out.sampleFormat = paFloat32;
    PaStream* stream = nullptr;
    // A lambda without captures converts to the plain function pointer PortAudio expects.
    auto callback = [](const void*, void*, unsigned long, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
                       void*) { return static_cast<int>(paContinue); };
    // The test cannot go on without an open stream, as the refusal below depends on it and the
    // handle is closed later.
    ASSERT_EQ(wrapper.openStream(&stream, nullptr, &out, 192000.0, 0, paNoFlag, callback, nullptr), paNoError);
    wrapper.reinitialize();
    // Still the old count, although the backend now has two cards.
    EXPECT_EQ(wrapper.getDeviceCount(), 1);
    EXPECT_TRUE(logged.waitForLog("PortAudio not re-initialised: 1 sound-card stream(s) still open"));

    // With every stream closed the re-initialisation enumerates afresh.
    EXPECT_EQ(wrapper.closeStream(stream), paNoError);
    EXPECT_EQ(wrapper.openStreamCount(), 0);
    wrapper.reinitialize();
    EXPECT_EQ(wrapper.getDeviceCount(), 2);
    // One enumeration comes from start() and one from the last reinitialize(); the refused attempt
    // in between adds none.
    EXPECT_EQ(backend.enumerations(), 2);
}

TEST(PortaudioWrapper, StartAndDestroyManyTimesNeverHangs)
{
    LoggedConfig logged;
    FakePortAudioBackend backend;
    // Even rounds wait for an answer from the task thread before destroying the wrapper. Odd
    // rounds destroy it right after start(), when the thread may hardly have begun.
    for (int i = 0; i < 300; ++i) {
        PortaudioWrapper wrapper(backend);
        wrapper.start(&logged.config);
        if (i % 2 == 0) {
            EXPECT_EQ(wrapper.getDeviceCount(), 0);
        }
    }
    // Compares the two counts with each other and not with 300, so it checks only that every
    // initialisation was paired with a termination.
    EXPECT_EQ(backend.initializeCalls(), backend.terminateCalls());
}

// The program stops the wrapper while its logger runs and frees the logger
// before the wrapper: PortAudio is terminated by stop() itself, callers
// waiting or coming later return at once, and nothing the wrapper does
// afterwards reaches the freed configuration (AddressSanitizer would see it).
TEST(PortaudioWrapper, StopTerminatesWhileTheLoggerRunsAndLaterCallsReturnAtOnce)
{
    FakePortAudioBackend backend;
    backend.setHardware(twoDevices());
    // Held by pointer so that it can be freed while the wrapper still exists.
    auto logged = std::make_unique<LoggedConfig>();
    PortaudioWrapper wrapper(backend);
    wrapper.start(&logged->config);
    // Getting the count first proves that initialisation is complete before stop(), so exactly one
    // termination is due.
    ASSERT_EQ(wrapper.getDeviceCount(), 2);
    std::atomic<bool> callerDone{false};
    std::thread caller([&] {
        // Loops until the count is no longer 2, which happens once the wrapper has stopped. A
        // caller left waiting by stop() would make the join below hang.
        while (wrapper.getDeviceCount() == 2) {
        }
        callerDone.store(true);
    });
    wrapper.stop();
    caller.join();
    EXPECT_TRUE(callerDone.load());
    EXPECT_FALSE(wrapper.running());
    // Checked while the wrapper is still alive, so the termination came from stop() and not from
    // the destructor.
    EXPECT_EQ(backend.terminateCalls(), 1);
    logged.reset();
    EXPECT_EQ(wrapper.getDeviceCount(), paNotInitialized);
    EXPECT_EQ(wrapper.getDeviceInfo(0), nullptr);
    EXPECT_EQ(wrapper.executeCommand(2), 0);
    // A repeated stop() must not terminate PortAudio a second time, so the count stays at 1.
    wrapper.stop();
    EXPECT_EQ(backend.terminateCalls(), 1);
}
