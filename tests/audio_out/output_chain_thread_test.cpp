// The FM output chain: building, re-targeting and rebuilding stream and
// output, the order in which they start and stop, and changeSoundcard racing
// enable/disable from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio_out/gps_synced_soundcard_output.h"
#include "audio_out/portaudio_soundcard_stream.h"
#include "audio_out/soundcard_output_chain.h"
#include "support/audio_out/audio_out_fixture.h"
#include "player/quillmux_player.h"

using namespace audio_out;
using testing_support::LoggedConfig;

namespace {

// Shared record of what the fake streams and outputs did, in order. It takes a lock because the
// racing test writes to it from two threads at once.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string e)
    {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    // Hands over the events and leaves the list empty, so each check sees only what happened since
    // the previous take().
    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
};

// A stream without a device that journals its lifecycle. It is not a PortAudioSoundcardStream,
// which is why the chain refuses to re-target it to another device of the same kind.
class JournalStream final : public AudioCallbackProvider {
public:
    JournalStream(Journal& journal, std::string name, int32_t channels, uint32_t rate)
        : AudioCallbackProvider(channels, rate), journal_(journal), name_(std::move(name))
    {
    }
    // A stop() made by the base destructor would no longer reach this class, so a "stop" entry
    // just before "destroy" shows that stop() was called on the whole object first.
    ~JournalStream() override { journal_.add("destroy " + name_); }
    void start() override
    {
        AudioCallbackProvider::start();
        journal_.add("start " + name_);
    }
    void stop() override
    {
        AudioCallbackProvider::stop();
        journal_.add("stop " + name_);
    }

private:
    Journal& journal_;
    std::string name_;
};

// The output counterpart of JournalStream. It writes its entry before calling the base class,
// whereas the stream writes its entry after the base call has returned.
class JournalOutput final : public MPXSoundcardOutput {
public:
    JournalOutput(Journal& journal, std::string name, AudioCallbackProvider& stream, QuillmuxInstanceConfig* config)
        : MPXSoundcardOutput(&stream, config), journal_(journal), name_(std::move(name))
    {
    }
    ~JournalOutput() override { journal_.add("destroy " + name_); }
    void start() override
    {
        journal_.add("start " + name_);
        MPXSoundcardOutput::start();
    }
    void stop() override
    {
        journal_.add("stop " + name_);
        MPXSoundcardOutput::stop();
    }
    // Handles no audio and reports 0, since these tests look only at lifecycle order.
    int64_t process(const float*, float*, unsigned long) override { return 0; }

private:
    Journal& journal_;
    std::string name_;
};

class JournalFactory final : public SoundcardChainFactory {
public:
    JournalFactory(Journal& journal, QuillmuxInstanceConfig* config) : journal_(journal), config_(config) {}
    // Puts the device index into the name, so GpsSynced with device 3 gives "gps-stream3" with 2
    // channels and the other kind with device 0 gives "stream0" with 1. The racing test relies on
    // these names to tell streams apart.
    std::unique_ptr<AudioCallbackProvider> makeStream(OutputKind kind, int32_t device) override
    {
        const bool gps = kind == OutputKind::GpsSynced;
        lastChannels = gps ? 2 : 1;
        return std::make_unique<JournalStream>(journal_, (gps ? "gps-stream" : "stream") + std::to_string(device),
                                               lastChannels, 192000);
    }
    // Output names carry no index, so two outputs of the same kind look alike in the journal.
    std::unique_ptr<MPXSoundcardOutput> makeOutput(OutputKind kind, AudioCallbackProvider& stream) override
    {
        return std::make_unique<JournalOutput>(journal_, kind == OutputKind::GpsSynced ? "gps-output" : "output",
                                               stream, config_);
    }
    int lastChannels = 0;

private:
    Journal& journal_;
    QuillmuxInstanceConfig* config_;
};

} // namespace

TEST(OutputChain, BuildsRebuildsAndStartsStreamBeforeOutput)
{
    LoggedConfig logged;
    // Declared before the chain because the destructors of the stream and output still write to
    // it.
    Journal journal;
    JournalFactory factory(journal, &logged.config);
    {
        // The inner scope destroys the chain before the last take(), so that its teardown can be
        // checked too.
        SoundcardOutputChain chain(&logged.config, factory);
        chain.changeSoundcard(0, false);
        EXPECT_TRUE(journal.take().empty()); // not enabled: nothing starts
        chain.enable();
        EXPECT_EQ(journal.take(), (std::vector<std::string>{"start stream0", "start output"}));

        // Other kind while enabled: old stream stopped and destroyed before
        // the old output; the new pair starts stream first.
        chain.changeSoundcard(3, true);
        EXPECT_EQ(journal.take(),
                  (std::vector<std::string>{"stop stream0", "destroy stream0", "stop output", "destroy output",
                                            "start gps-stream3", "start gps-output"}));
        EXPECT_EQ(factory.lastChannels, 2);
        EXPECT_TRUE(chain.outputIsGpsSynced());

        // Same kind on a stream that is not a PortAudio stream: refused.
        MPXSoundcardOutput* before = chain.output();
        chain.changeSoundcard(4, true);
        EXPECT_EQ(chain.output(), before);
        EXPECT_TRUE(logged.waitForLog("Attempt to change soundcard index when not using a soundcard!"));

        // Disabling stops the stream before the output but destroys neither, so the pair stays in
        // the chain.
        chain.disable();
        EXPECT_EQ(journal.take(), (std::vector<std::string>{"stop gps-stream3", "stop gps-output"}));
    }
    // Destroying the chain stops both parts again although disable() has already done so, so
    // stop() has to cope with a second call.
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"stop gps-stream3", "destroy gps-stream3", "stop gps-output",
                                                        "destroy gps-output"}));
}

TEST(OutputChain, SameKindRetargetsThePortAudioStreamAndKeepsTheOutput)
{
    LoggedConfig logged;
    testing_support::FakePortAudioBackend backend;
    // Four devices make index 3, used below, the last valid one.
    backend.setHardware({testing_support::FakeDevice{"a"}, testing_support::FakeDevice{"b"},
                         testing_support::FakeDevice{"c"}, testing_support::FakeDevice{"d"}});
    PortaudioWrapper wrapper(backend);
    wrapper.start(&logged.config);
    logged.config.qmuxDecoderDelay = 0.05f;
    auto player = std::make_shared<player::QuillmuxPlayer>(logged.config, 192000, 20000);
    // Switched off first, so that finding it on after changeSoundcard() shows that building this
    // kind of output turned it on.
    player->outputBuffer().setLevelMonitoring(false);
    PortAudioChainFactory factory(wrapper, &logged.config, player);
    SoundcardOutputChain chain(&logged.config, factory);
    chain.changeSoundcard(0, false);
    EXPECT_TRUE(player->outputBuffer().levelMonitoring());
    auto* stream = dynamic_cast<PortAudioSoundcardStream*>(chain.stream());
    ASSERT_NE(stream, nullptr);
    stream->waitSeconds = 0.005;
    EXPECT_EQ(stream->channels, 1);
    EXPECT_EQ(stream->mode, StreamMode::Output);
    chain.enable();
    // Remembered while enabled, because a change within the same kind must keep this object and
    // move only the stream.
    MPXSoundcardOutput* output = chain.output();
    chain.changeSoundcard(3, false);
    EXPECT_TRUE(logged.waitForLog("Changing soundcard to index 3"));
    EXPECT_EQ(chain.output(), output);
    // Polled instead of checked once, as the stream may reopen on the new device after
    // changeSoundcard() has returned. The fields of s are read only once newestStream() has
    // reported a stream.
    EXPECT_TRUE(testing_support::eventually([&] {
        testing_support::FakePortAudioBackend::Stream s;
        return backend.newestStream(s) && s.started && s.device == 3;
    }));
    // The GPS kind: a duplex stream of 2 channels at 192 kHz with the GPS
    // output, which aligns by timestamps (no level re-centring) and starts
    // its NMEA reader (here without a device, which is reported).
    chain.changeSoundcard(3, true);
    // Fetched again because a change of kind replaces the pair, so the earlier stream and output
    // pointers must not be used from here on.
    auto* gps = dynamic_cast<PortAudioSoundcardStream*>(chain.stream());
    ASSERT_NE(gps, nullptr);
    EXPECT_EQ(gps->channels, 2);
    EXPECT_EQ(gps->sampleRate, 192000u);
    EXPECT_EQ(gps->mode, StreamMode::Duplex);
    EXPECT_NE(dynamic_cast<GpsSyncedSoundcardOutput*>(chain.output()), nullptr);
    EXPECT_FALSE(player->outputBuffer().levelMonitoring());
    // A missing NMEA device is only reported: the GPS pair is still built, as the next check
    // confirms.
    EXPECT_TRUE(logged.waitForLog("Failed to open NMEA device"));
    EXPECT_FALSE(logged.hasStatus("The sound-card output of this kind cannot be built"));
}

TEST(OutputChain, ChangeRacingEnableAndDisableNeverTouchesADestroyedPair)
{
    LoggedConfig logged;
    Journal journal;
    JournalFactory factory(journal, &logged.config);
    SoundcardOutputChain chain(&logged.config, factory);
    // Builds the first pair before the thread starts, so enable() has something to act on from its
    // first round.
    chain.changeSoundcard(0, false);
    std::atomic<bool> done{false};
    std::thread controller([&] {
        while (!done.load()) {
            chain.enable();
            chain.disable();
        }
    });
    // Odd indexes ask for the GPS kind, so from i = 1 on every call changes the kind and rebuilds
    // the pair. The call with i = 0 has the same kind as the pair built above and is refused, so
    // "stream0" is not created twice and each stream name stays unique.
    for (int i = 0; i < 300; ++i)
        chain.changeSoundcard(i, i % 2 == 1);
    done.store(true);
    // Joining before the journal is read ensures that no enable() or disable() is still adding
    // events.
    controller.join();
    // Every start/stop names a stream that had not been destroyed yet (each
    // stream has its own name; outputs go with their streams).
    std::set<std::string> destroyed;
    for (const auto& e : journal.take()) {
        // Splits an entry at its space: "destroy gps-stream1" becomes "destroy" and "gps-stream1".
        const auto space = e.find(' ');
        const std::string what = e.substr(0, space);
        const std::string name = e.substr(space + 1);
        // Outputs are skipped because their names repeat, so a later "start output" would wrongly
        // match an output destroyed earlier.
        if (name.find("stream") == std::string::npos)
            continue;
        if (what == "destroy")
            destroyed.insert(name);
        else
            EXPECT_EQ(destroyed.count(name), 0u) << e;
    }
}
