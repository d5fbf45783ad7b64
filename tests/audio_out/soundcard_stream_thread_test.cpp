// Sound-card streams on a scripted PortAudio: open attempts and their
// messages, re-initialisation, the failure mode, the callback watchdog, a
// device that disappears and returns, device changes during an open, the
// hiccup flags, and stop/start while callbacks run.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio_out/portaudio_soundcard_stream.h"
#include "platform/clock.h"
#include "support/audio_out/audio_out_fixture.h"

using namespace audio_out;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::FakeDevice;
using testing_support::FakePortAudioBackend;
using testing_support::LoggedConfig;

namespace {

// Drives a PortAudioSoundcardStream through opening, failing, recovering and stopping on a fake
// PortAudio backend. The stream works on its own thread, so tests script the backend first, call
// start(), and then wait for a log line or poll the backend's newest stream. Audio callbacks come
// only when a test calls runCallback, and failures only from the counts set with failOpens and
// failStarts. Tests that need minutes to pass install a manual clock around the whole life of the
// rig. The stream refers to the wrapper and the wrapper to the backend, so they are built in the
// opposite order to that in which they are destroyed.
struct Rig {
    LoggedConfig logged;
    FakePortAudioBackend backend;
    std::unique_ptr<PortaudioWrapper> wrapper;
    std::unique_ptr<PortAudioSoundcardStream> stream;

    explicit Rig(std::vector<FakeDevice> devices = {FakeDevice{"card A"}, FakeDevice{"card B"}}, int device = 0,
                 StreamMode mode = StreamMode::Output)
    {
        backend.setHardware(std::move(devices));
        wrapper = std::make_unique<PortaudioWrapper>(backend);
        wrapper->start(&logged.config);
        stream = std::make_unique<PortAudioSoundcardStream>(*wrapper, &logged.config, device, 1, 192000, mode);
        // Short waits between attempts let a test go through whole rounds of failures quickly,
        // while the long watchdog stays out of tests that deliver no callbacks. A test that needs
        // other times sets them before start().
        stream->waitSeconds = 0.005;
        stream->watchdogSeconds = 30.0;
    }
    ~Rig()
    {
        // The stream goes first because it holds a reference to the wrapper.
        stream.reset();
        wrapper.reset();
    }
    // Looks at the newest stream only, so after a re-open it answers for the replacement. An open
    // whose start failed does not count.
    bool streamOpenOn(int device)
    {
        FakePortAudioBackend::Stream s;
        return backend.newestStream(s) && s.started && s.device == device;
    }
};

} // namespace

TEST(SoundcardStream, OpensAfterFailedAttemptsAndCountsThem)
{
    Rig rig;
    // Opens 1 and 2 fail and the third succeeds, which gives two failure lines and "3 attempts" in
    // the success line.
    rig.backend.failOpens(2);
    rig.stream->start();
    ASSERT_TRUE(rig.logged.waitForLog("Successfully opened sound card in 3 attempts"));
    // The success line was logged after both failures and lines reach the sink in order, so these
    // checks need no further wait.
    EXPECT_EQ(rig.logged.countLog("Failed to open soundcard - attempt #"), 2);
    EXPECT_TRUE(rig.logged.sink->contains("Failed to open soundcard - attempt #2"));
    EXPECT_TRUE(rig.streamOpenOn(0));
    rig.stream->stop();
    EXPECT_TRUE(rig.logged.waitForLog("Soundcard callback loop stopped"));
    EXPECT_EQ(rig.backend.openStreams(), 0);
}

TEST(SoundcardStream, OpeningFollowsTheHostApi)
{
    using testing_support::FakeHostApi;
    struct Case {
        const char* name;
        PaHostApiTypeId type;
        StreamMode mode;
        int device;
        double defaultRate;
        // Counts single calls to open, not attempts. WASAPI can spend two calls in one attempt,
        // exclusive and then shared, so with one failure its attempt #1 still succeeds; ALSA
        // spends one, so the same failure costs it the attempt.
        int failOpens;
        unsigned long framesPerBuffer; // of the stream that opened
        std::vector<std::string> logs;  // each must appear
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"ALSA asks for 4096 frames", paALSA, StreamMode::Output, 0, 192000.0, 0, 4096,
         {"Opening output device #0 (\"card\" @ api)"}, {"Using api soundcard"}},
        {"JACK lets PortAudio choose", paJACK, StreamMode::Output, 0, 192000.0, 0, 0, {}, {}},
        {"duplex MME warns per side, input first", paMME, StreamMode::Duplex, 0, 48000.0, 0, 0,
         {"Opening input device #0", "Opening output device #0", "Using api soundcard",
          "Incorrect samplerate! Using 192000Hz, default samplerate is set to 48000Hz."},
         {}},
        {"WASAPI retries once in shared mode", paWASAPI, StreamMode::Output, 0, 192000.0, 1, 0,
         {"Failed to open WASAPI soundcard in exclusive mode, retrying in non-exclusive mode..."},
         {"Failed to open soundcard - attempt #1"}},
        {"other host APIs are not retried", paALSA, StreamMode::Output, 0, 192000.0, 1, 4096,
         {"Failed to open soundcard - attempt #1"}, {"retrying in non-exclusive mode"}},
    };
    for (const Case& c : cases) {
        FakeDevice device{"card"};
        device.defaultSampleRate = c.defaultRate;
        Rig rig({device});
        rig.backend.setHostApis({FakeHostApi{"api", c.type}});
        rig.wrapper = std::make_unique<PortaudioWrapper>(rig.backend); // enumerate with the new host API
        rig.wrapper->start(&rig.logged.config);
        // This replaces the stream the rig built, because that one belongs to the earlier wrapper.
        // Its times start from the class defaults again, so the short wait has to be set once
        // more.
        rig.stream = std::make_unique<PortAudioSoundcardStream>(*rig.wrapper, &rig.logged.config, c.device, 2,
                                                                192000, c.mode);
        rig.stream->waitSeconds = 0.005;
        rig.backend.failOpens(c.failOpens);
        rig.stream->start();
        ASSERT_TRUE(eventually([&] { return rig.streamOpenOn(0); })) << c.name;
        FakePortAudioBackend::Stream opened;
        ASSERT_TRUE(rig.backend.newestStream(opened));
        // A value of 0 leaves the buffer size to PortAudio; only the ALSA cases expect a fixed
        // size.
        EXPECT_EQ(opened.framesPerBuffer, c.framesPerBuffer) << c.name;
        EXPECT_EQ(opened.inputChannels, c.mode == StreamMode::Output ? 0 : 2) << c.name;
        rig.stream->stop();
        for (const auto& text : c.logs)
            EXPECT_TRUE(rig.logged.waitForLog(text)) << c.name << ": " << text;
        for (const auto& text : c.absent)
            EXPECT_FALSE(rig.logged.sink->contains(text)) << c.name << ": " << text;
        // The MME case is duplex, so the warning must come once for the input side and once for
        // the output side; waiting for the text alone would accept a single line.
        if (c.type == paMME) {
            EXPECT_EQ(rig.logged.countLog("Using api soundcard"), 2) << c.name;
        }
    }
}

TEST(SoundcardStream, UnknownDeviceAndFailedStartAreReported)
{
    Rig rig;
    // The rig has devices 0 and 1, so index 9 does not exist. The stream must find this out
    // itself: no open call may reach PortAudio.
    rig.stream = std::make_unique<PortAudioSoundcardStream>(*rig.wrapper, &rig.logged.config, 9, 2, 192000,
                                                            StreamMode::Duplex);
    rig.stream->waitSeconds = 0.005;
    rig.stream->start();
    ASSERT_TRUE(rig.logged.waitForLog("Invalid device index for output: 9"));
    EXPECT_TRUE(rig.logged.hasStatus("Invalid sound device requested - device not found"));
    EXPECT_EQ(rig.backend.openCalls(), 0);
    rig.stream->stop();

    // A failed start leaves the stream open; the next attempt closes it first.
    rig.stream = std::make_unique<PortAudioSoundcardStream>(*rig.wrapper, &rig.logged.config, 0, 1, 192000,
                                                            StreamMode::Output);
    rig.stream->waitSeconds = 0.005;
    // Here the open succeeds and the start after it fails, so attempt 1 leaves a stream behind. If
    // attempt 2 did not close it, two streams would be open at the end instead of one.
    rig.backend.failStarts(1);
    rig.stream->start();
    ASSERT_TRUE(rig.logged.waitForLog("Successfully opened sound card in 2 attempts"));
    EXPECT_TRUE(rig.logged.sink->contains("Failed to start soundcard stream:"));
    EXPECT_TRUE(rig.logged.sink->contains("Closing soundcard stream..."));
    EXPECT_EQ(rig.backend.openStreams(), 1);
}

TEST(SoundcardStream, FourFailuresReinitialisePortAudioAndStartAgain)
{
    Rig rig;
    // Opens 1 to 4 use up the first round and lead to the re-initialisation. Counting then starts
    // again: open 5 fails as attempt 1 and open 6 succeeds as attempt 2, hence "2 attempts" and
    // not 6.
    rig.backend.failOpens(5);
    rig.stream->start();
    ASSERT_TRUE(rig.logged.waitForLog("Successfully opened sound card in 2 attempts"));
    EXPECT_TRUE(rig.logged.sink->contains("Failed to open soundcard - attempt #4"));
    EXPECT_TRUE(rig.logged.sink->contains("Failed to open soundcard after 4 attempts"));
    EXPECT_TRUE(rig.logged.sink->contains("Attempting to re-initialize soundcards"));
    EXPECT_TRUE(rig.logged.hasStatus("Failed to open soundcard after 4 attempts"));
    EXPECT_TRUE(rig.logged.hasStatus("Attempting to re-initialize soundcards"));
    EXPECT_TRUE(rig.logged.hasStatus("Failed to open soundcard stream: Invalid device"));
    // No stream was open, so the re-initialisation read the devices again.
    EXPECT_EQ(rig.backend.enumerations(), 2);
}

TEST(SoundcardStream, FailureModeEndsTheThreadAndReopenStartsItAgain)
{
    Rig rig;
    std::atomic<int> fatal{0};
    rig.stream->setFailureMode(true, [&] { ++fatal; });
    // Exactly one round fails. In failure mode the thread then runs the action and ends instead of
    // re-initialising, and the fifth open, made after reopen(), succeeds.
    rig.backend.failOpens(4);
    rig.stream->start();
    ASSERT_TRUE(rig.logged.waitForLog("Exiting Quillmux because soundcard failed to open..."));
    ASSERT_TRUE(rig.logged.waitForLog("Soundcard callback loop stopped"));
    EXPECT_EQ(fatal.load(), 1);
    // The flag stays true when the thread ends by itself, so it does not tell whether a thread is
    // alive; threadRunning() does. In this state reopen() has to start a new thread, as there is
    // none to wake.
    EXPECT_TRUE(rig.stream->started);
    EXPECT_FALSE(rig.stream->threadRunning());
    rig.stream->reopen();
    EXPECT_TRUE(eventually([&] { return rig.streamOpenOn(0); }));
    EXPECT_TRUE(rig.logged.waitForLog("Successfully opened sound card"));
}

// The owner may set the failure mode while the stream thread fails round
// after round and reads it (ThreadSanitizer sees any unguarded access): the
// thread ends once, through one of the actions set.
TEST(SoundcardStream, FailureModeSetWhileTheStreamThreadReadsIt)
{
    Rig rig;
    std::atomic<int> first{0};
    std::atomic<int> last{0};
    // Far more failures than the test can use up, so the thread keeps failing rounds until it
    // reads a failure mode.
    rig.backend.failOpens(1'000'000);
    rig.stream->start();
    ASSERT_TRUE(rig.logged.waitForLog("Failed to open soundcard after 4 attempts"));
    // Set and set again until the thread has taken one of the two actions.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The time limit turns a thread that never ends into a failed assertion below instead of a
    // hang.
    while (rig.stream->threadRunning() && std::chrono::steady_clock::now() < deadline) {
        rig.stream->setFailureMode(true, [&] { ++first; });
        rig.stream->setFailureMode(true, [&] { ++last; });
    }
    ASSERT_TRUE(eventually([&] { return !rig.stream->threadRunning(); }));
    // Which action ran depends on timing, so only the sum is fixed: 0 would mean the thread ended
    // without one, 2 that it ran both.
    EXPECT_EQ(first.load() + last.load(), 1);
    ASSERT_TRUE(rig.logged.waitForLog("Soundcard callback loop stopped"));
    EXPECT_EQ(rig.logged.countLog("Exiting Quillmux because soundcard failed to open..."), 1);
}

TEST(SoundcardStream, WatchdogReopensAStreamWhoseCallbacksStopped)
{
    Rig rig;
    // This test never calls runCallback, so the stream opens but no data flows and the timeout is
    // certain to come.
    rig.stream->watchdogSeconds = 0.1;
    rig.stream->start();
    ASSERT_TRUE(eventually([&] { return rig.streamOpenOn(0); }));
    const int opensBefore = rig.backend.openCalls();
    ASSERT_TRUE(rig.logged.waitForLog("Audio callback watchdog timeout. No data flow detected for"));
    // The re-opened stream gets no callbacks either and can time out again, so the test asks for
    // more opens than before and not for an exact number.
    EXPECT_TRUE(eventually([&] { return rig.backend.openCalls() > opensBefore; }));
    EXPECT_TRUE(rig.logged.hasStatus("Audio callback watchdog timeout"));
}

TEST(SoundcardStream, DeviceThatDisappearsAndReturnsIsFoundAgain)
{
    Rig rig({FakeDevice{"usb card"}});
    rig.stream->start();
    ASSERT_TRUE(eventually([&] { return rig.streamOpenOn(0); }));

    // Unplugged: PortAudio ends the stream; every re-open fails.
    rig.backend.setHardware({});
    // The device list is emptied before the stream ends. In the other order the stream thread
    // could open the card again before it had gone.
    rig.backend.finishNewestStream();
    ASSERT_TRUE(rig.logged.waitForLog("Soundcard callback stopped"));
    ASSERT_TRUE(rig.logged.waitForLog("Attempting to re-initialize soundcards"));

    // Plugged back in: the next re-initialisation reads the list again and
    // the stream opens on the card.
    rig.backend.setHardware({FakeDevice{"usb card"}});
    EXPECT_TRUE(eventually([&] { return rig.streamOpenOn(0); }));
    // How many re-initialisations happen while the card is away depends on timing, so only a lower
    // bound holds.
    EXPECT_GE(rig.backend.enumerations(), 2);
}

TEST(SoundcardStream, DeviceChangeDuringAnOpenIsNotLost)
{
    Rig rig;
    std::atomic<bool> changed{false};
    rig.backend.setOpenHook([&] {
        // Only the first open asks for the change. Without the flag each open would request
        // another one and the stream would never settle.
        if (!changed.exchange(true)) {
            rig.stream->deviceIndex.store(1);
            rig.stream->reopen();
        }
    });
    rig.stream->start();
    // If the request made during the open were dropped, the stream would stay on device 0 and this
    // would time out.
    EXPECT_TRUE(eventually([&] { return rig.streamOpenOn(1); }));
}

TEST(SoundcardStream, HiccupFlagsReachTheNextCallbackOnly)
{
    // A late cycle sets the flags of both directions; a stream logs only
    // those of the directions it uses.
    for (StreamMode mode : {StreamMode::Output, StreamMode::Duplex}) {
        Rig rig({FakeDevice{"card A"}}, 0, mode);
        std::vector<std::pair<bool, bool>> seen;
        rig.stream->setCallback([&](const float*, float*, unsigned long) -> int64_t {
            seen.emplace_back(rig.stream->isFirstCallback.load(), rig.stream->hasHadHickup.load());
            return 0;
        });
        rig.stream->start();
        ASSERT_TRUE(eventually([&] { return rig.streamOpenOn(0); }));
        std::vector<float> out;
        // The status bits belong to the first callback, but the callback reads hasHadHickup as
        // false in that cycle and as true in the second; by the third it is cleared. That gives
        // the pairs (true, false), (false, true), (false, false).
        ASSERT_TRUE(rig.backend.runCallback(out, 64, paInputOverflow | paOutputUnderflow));
        ASSERT_TRUE(rig.backend.runCallback(out, 64));
        ASSERT_TRUE(rig.backend.runCallback(out, 64));
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0], std::make_pair(true, false));
        EXPECT_EQ(seen[1], std::make_pair(false, true));
        EXPECT_EQ(seen[2], std::make_pair(false, false));
        rig.stream->stop();
        // The closing line comes last, so once it is in the sink a missing overflow line is really
        // absent and not just late.
        ASSERT_TRUE(rig.logged.waitForLog("Soundcard callback loop stopped"));
        const auto texts = rig.logged.sink->texts();
        // Positions in the log, with -1 for not found; a duplex stream must log its input line
        // before its output line.
        int input = -1, output = -1;
        for (int i = 0; i < static_cast<int>(texts.size()); ++i) {
            if (texts[i].find("Soundcard input overflow detected @ 1.5") != std::string::npos)
                input = i;
            if (texts[i].find("Soundcard output underflow detected @ 1.5") != std::string::npos)
                output = i;
        }
        EXPECT_GE(output, 0);
        if (mode == StreamMode::Output) {
            EXPECT_EQ(input, -1) << "an output-only stream has no input to overflow";
        } else {
            EXPECT_GE(input, 0);
            EXPECT_LT(input, output);
        }
    }
}

TEST(SoundcardStream, AnUnderflowEveryCycleIsOneLineThenACountAMinute)
{
    platform::ManualSteadyClock clock(1'000'000'000);
    // Installed before the rig exists and removed after the inner block has destroyed it, so the
    // stream thread sees one clock throughout and never one that is gone.
    platform::installSteadyClock(&clock);
    {
        Rig rig;
        rig.stream->watchdogSeconds = 1e9;
        rig.stream->start();
        ASSERT_TRUE(eventually([&] { return rig.streamOpenOn(0); }));
        std::vector<float> out;
        // 20 ms cycles for two minutes, each late.
        for (int cycle = 0; cycle < 6000; ++cycle) {
            ASSERT_TRUE(rig.backend.runCallback(out, 64, paOutputUnderflow));
            clock.advance(20'000'000);
        }
        ASSERT_TRUE(rig.backend.runCallback(out, 64)); // on time: only the summary
        rig.stream->stop();
        ASSERT_TRUE(rig.logged.waitForLog("Soundcard callback loop stopped"));
        // This text begins all three lines, the full one and the two summaries, so it counts them
        // together.
        EXPECT_EQ(rig.logged.countLog("Soundcard output underflow detected"), 3);
        EXPECT_EQ(rig.logged.countLog("Soundcard output underflow detected @ 1.5"), 1);
        EXPECT_EQ(rig.logged.countLog("Soundcard output underflow detected 3000 more times in the last minute"), 1);
        EXPECT_EQ(rig.logged.countLog("Soundcard output underflow detected 2999 more times in the last minute"), 1);
    }
    platform::installSteadyClock(nullptr);
}

TEST(SoundcardStream, RetriesAfterTheFirstRoundAreSummarisedOncePerMinute)
{
    // No card for many rounds: the first round is reported in full, later
    // ones only at debug level, with one summary line per minute and one
    // line when the card is there again.
    platform::ManualSteadyClock clock(1'000'000'000);
    platform::installSteadyClock(&clock);
    {
        Rig rig;
        rig.stream->watchdogSeconds = 1e9;
        rig.backend.failOpens(1'000'000);
        rig.stream->start();
        // Sixteen opens are four rounds of four attempts, so there are later rounds whose lines
        // must stay quiet. The manual clock stands still meanwhile, so no summary can fall due
        // yet.
        ASSERT_TRUE(eventually([&] { return rig.backend.openCalls() >= 16; }));
        // Counts only lines above debug level, whereas countLog also counts the quiet ones of
        // later rounds.
        auto loudLines = [&](const std::string& text) {
            int n = 0;
            for (const auto& entry : rig.logged.sink->entries())
                n += entry.level > QuillLogger::kDebug && std::string_view(entry.text).find(text) != std::string::npos;
            return n;
        };
        // The logger hands lines to the sink one at a time on its own thread:
        // the second round's first attempt is logged after every line of the
        // first round, so once it is there the first round is there whole.
        ASSERT_TRUE(eventually([&] { return rig.logged.countLog("Failed to open soundcard - attempt #") >= 5; }));
        EXPECT_EQ(loudLines("Failed to open soundcard after 4 attempts"), 1);
        EXPECT_EQ(loudLines("Failed to open soundcard - attempt #"), 4);
        EXPECT_EQ(loudLines("Failed to open soundcard stream:"), 4);
        EXPECT_EQ(loudLines("Attempting to re-initialize soundcards"), 1);
        EXPECT_EQ(rig.logged.countLog("failed attempts to open it in the last minute"), 0);
        // Every round reads the card list again; said once, then at debug level.
        ASSERT_TRUE(eventually([&] { return rig.logged.countLog("PortAudio re-initialised") >= 3; }));
        EXPECT_EQ(loudLines("PortAudio re-initialised: sound-card list read again"), 1);

        // One step past the minute brings the summary due at a following attempt; the loud attempt
        // lines must stay at the first round's four.
        clock.advance(61'000'000'000);
        ASSERT_TRUE(rig.logged.waitForLog("failed attempts to open it in the last minute"));
        EXPECT_EQ(loudLines("Failed to open soundcard - attempt #"), 4);

        // Ends the scripted failures, so a coming attempt opens the card and reports its return.
        rig.backend.failOpens(0);
        ASSERT_TRUE(rig.logged.waitForLog("Soundcard available again after"));
        EXPECT_TRUE(rig.logged.hasStatus("Soundcard available again after"));
    }
    platform::installSteadyClock(nullptr);
}

TEST(SoundcardStream, StopWakesAWaitingThreadAtOnce)
{
    Rig rig;
    // With a wait of 60 s, a stop that returns in under 30 s must have woken the thread and not
    // waited for its time to run out.
    rig.stream->waitSeconds = 60.0;
    rig.stream->start();
    ASSERT_TRUE(eventually([&] { return rig.streamOpenOn(0); }));
    const auto before = std::chrono::steady_clock::now();
    rig.stream->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    EXPECT_EQ(rig.backend.openStreams(), 0);
    EXPECT_TRUE(rig.logged.waitForLog("Soundcard callback stopped")); // our own stop ends the stream too
}

TEST(SoundcardStream, StopFromTheStreamThreadItselfDoesNotEndTheProcess)
{
    Rig rig;
    rig.backend.failOpens(4);
    // The failure action runs on the stream thread, so this stop() would have to join the thread
    // it is running on. That join must fail with a log line, leaving the join to the owner's later
    // stop().
    rig.stream->setFailureMode(true, [&] { rig.stream->stop(); });
    rig.stream->start();
    ASSERT_TRUE(rig.logged.waitForLog("Soundcard callback loop stopped"));
    EXPECT_TRUE(rig.logged.waitForLog("Failed to join thread:"));
    EXPECT_FALSE(rig.stream->started);
    rig.stream->stop(); // the owner joins the ended thread
}

TEST(SoundcardStream, StartStopWhileCallbacksRun)
{
    Rig rig;
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    rig.stream->setCallback([&](const float*, float* out, unsigned long frames) -> int64_t {
        // The rig opens a single channel, so the number of frames is also the number of samples to
        // write.
        for (unsigned long i = 0; i < frames; ++i)
            out[i] = 0.25f;
        ++calls;
        return 0;
    });
    std::thread pump([&] {
        std::vector<float> out;
        while (!done.load()) {
            // The result is ignored, since between a stop and the next open there is no stream to
            // call.
            rig.backend.runCallback(out, 32);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 20; ++i) {
        rig.stream->start();
        // Gives the stream up to 2 s to open but does not insist, as the aim is the overlap with
        // callbacks. The reopen() that follows may still be pending when stop() arrives.
        eventually([&] { return rig.streamOpenOn(0); }, 2s);
        rig.stream->reopen();
        rig.stream->stop();
    }
    done.store(true);
    pump.join();
    EXPECT_FALSE(rig.stream->threadRunning());
    EXPECT_EQ(rig.backend.openStreams(), 0);
    // Shows that the pump did reach running streams; without it the test could pass with no
    // overlap at all.
    EXPECT_GT(calls.load(), 0);
}
