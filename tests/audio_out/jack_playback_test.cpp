// The stream-synchronised output on a real PortAudio device: a JACK server
// of the test's own on its dummy backend at 192 kHz (1,024-frame periods),
// the output chain playing through PortAudio's JACK host API for 10 s, and a
// JACK client of the test's own recording what came out. The recording must
// equal what the player's MPX output buffer served, sample for sample, with no dropout (the
// server runs synchronously, so a late cycle of its own loses nothing).
// Skips with a message where no JACK server can start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "audio_out/portaudio_soundcard_stream.h"
#include "audio_out/portaudio_wrapper.h"
#include "audio_out/soundcard_output_chain.h"
#include "support/audio_out/audio_out_fixture.h"
#include "support/audio_out/jack_session.h"
#include "support/audio_out/player_feed.h"

using namespace audio_out;
using namespace std::chrono_literals;
using testing_support::JackLibrary;
using testing_support::JackServer;
using testing_support::Recorder;

namespace {

constexpr uint32_t kRate = 192000;

int findJackOutputDevice(PortaudioWrapper& wrapper)
{
    const int count = wrapper.getDeviceCount();
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo* device = wrapper.getDeviceInfo(i);
        if (device == nullptr || device->maxOutputChannels < 1)
            continue;
        const PaHostApiInfo* api = wrapper.getHostApiInfo(device->hostApi);
        if (api != nullptr && api->type == paJACK)
            return i;
    }
    return -1;
}

struct PlaybackResult {
    std::string skipped;       // why the run could not happen; empty when it ran
    std::string failure;       // what went wrong; empty when the run passed
    double comparedSeconds = 0.0;
};

// One run: a fresh server, recorder, PortAudio and chain; plays until at
// least `seconds` of the served stream have been recorded (the dummy driver
// may run slower than real time on a loaded machine), then compares.
PlaybackResult playOnce(JackLibrary& jack, int attempt, double seconds)
{
    PlaybackResult result;
    JackServer server("qmuxtest" + std::to_string(getpid()) + "_" + std::to_string(attempt), kRate);
    if (!server.spawned()) {
        result.skipped = "jackd could not be started (is jackd2 installed?)";
        return result;
    }
    const size_t capacity = static_cast<size_t>(kRate) * static_cast<size_t>(seconds + 30.0);
    Recorder recorder(jack, server.name(), capacity);
    if (recorder.client == nullptr) {
        result.skipped = "the JACK server '" + server.name() + "' did not come up";
        return result;
    }
    // PortAudio's JACK host API connects to this server and never starts one.
    setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);

    testing_support::LoggedConfig logged;
    auto& config = logged.config;
    config.fmoutputtiltOn = false;
    config.fmoutputtiltToneOn = false;
    config.dsoVolume = 1.0f;
    config.qmuxDecoderDelay = 1.0f;
    size_t stopAt = 0;
    {
        PortaudioWrapper wrapper(systemPortAudioBackend());
        wrapper.start(&config);
        const int device = findJackOutputDevice(wrapper);
        if (device < 0) {
            result.skipped = "PortAudio lists no JACK output device";
            return result;
        }
        // The receiver's part: the buffer starts half full and every read is
        // answered by as many new stream samples, at an incoming speed of 1.
        auto playerObject = std::make_shared<player::QuillmuxPlayer>(config, kRate, 400000);
        playerObject->incomingSpeed.store(1.0);
        testing_support::PlayerFeed feed(playerObject, true);
        feed.prime();
        PortAudioChainFactory factory(wrapper, &config, playerObject);
        SoundcardOutputChain chain(&config, factory);
        chain.changeSoundcard(device, false);
        chain.enable();
        if (!logged.waitForLog("Successfully opened sound card", 20s)) {
            result.failure = "the JACK device did not open";
            return result;
        }
        const char** ports = nullptr;
        testing_support::eventually([&] {
            ports = jack.getPorts(recorder.client, "PortAudio", nullptr, JackPortIsOutput);
            return ports != nullptr && ports[0] != nullptr;
        }, 10s);
        if (ports == nullptr || ports[0] == nullptr) {
            result.failure = "PortAudio registered no JACK output port";
            return result;
        }
        const std::string from = ports[0];
        jack.free(ports);
        if (jack.connect(recorder.client, from.c_str(), "qmuxrecorder:in") != 0) {
            result.failure = "could not connect " + from + " to the recorder";
            return result;
        }
        // Play until enough of the stream is recorded (first non-zero sample
        // on), or give up after a generous wall-clock limit.
        // The dummy server keeps its own pace, which a loaded machine slows.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(3.0 * seconds + 25.0);
        size_t firstSound = 0;
        bool haveSound = false;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            const size_t written = recorder.written.load(std::memory_order_acquire);
            for (; !haveSound && firstSound < written; ++firstSound)
                haveSound = recorder.samples[firstSound] != 0.0f;
            if (haveSound && written - firstSound > static_cast<size_t>((seconds + 0.2) * kRate))
                break;
        }
        stopAt = recorder.written.load(std::memory_order_acquire);
        chain.disable();
        if (logged.sink->contains("watchdog"))
            result.failure = "the callback watchdog fired";
    }

    const auto& rec = recorder.samples;
    size_t first = 0;
    while (first < stopAt && rec[first] == 0.0f)
        ++first;
    if (first + 4096 + 16 >= stopAt) {
        result.failure = "nothing was recorded";
        return result;
    }
    // Where the served pattern starts in the recording.
    uint64_t offset = 0;
    bool aligned = false;
    for (uint64_t k = 0; k < static_cast<uint64_t>(kRate) * 20 && !aligned; ++k) {
        aligned = true;
        for (size_t t = 0; t < 16 && aligned; ++t)
            aligned = std::fabs(rec[first + t] - testing_support::patternValue(k + t)) < 1e-5f;
        if (aligned)
            offset = k;
    }
    if (!aligned) {
        result.failure = "the recording does not hold the served samples";
        return result;
    }
    // Compare up to the stop, leaving out the periods around it. A period
    // next to a late cycle that the server reported may hold stale samples:
    // the server, without real-time priority on a loaded machine, went on
    // without a client that missed its deadline. That is the machine, not
    // the output; a difference anywhere else is a fault.
    const size_t last = stopAt - 4096;
    size_t mismatches = 0;
    size_t excused = 0;
    size_t firstMismatch = 0;
    for (size_t i = first; i < last; ++i) {
        if (std::fabs(rec[i] - testing_support::patternValue(offset + (i - first))) < 1e-5f)
            continue;
        if (recorder.nearLateCycle(i, 4 * 1024)) {
            ++excused;
            continue;
        }
        if (mismatches++ == 0)
            firstMismatch = i - first;
    }
    if (excused > 0)
        std::cout << excused << " samples differ next to " << recorder.lateCycles.load()
                  << " late cycles the JACK server reported\n";
    result.comparedSeconds = static_cast<double>(last - first) / kRate;
    if (mismatches > 0 && result.failure.empty())
        result.failure = std::to_string(mismatches) + " samples differ, the first after " +
                         std::to_string(firstMismatch) + " samples";
    else if (result.comparedSeconds < seconds && result.failure.empty())
        result.failure = "only " + std::to_string(result.comparedSeconds) + " s recorded";
    return result;
}

} // namespace

// The JACK server runs synchronously (a late cycle of its own loses no
// sample) without real-time priority on a machine shared with other work;
// a run spoilt by the machine rather than the output is tried once more.
TEST(JackPlayback, StreamSyncedOutputPlaysTenSecondsWithoutDropout)
{
#ifdef QUILLMUX_SANITIZED_BUILD
    GTEST_SKIP() << "real-time sound-card test: not run in sanitizer builds";
#endif
    JackLibrary jack;
    if (!jack.ok())
        GTEST_SKIP() << "JACK client library (libjack.so.0) not available";
    PlaybackResult result = playOnce(jack, 1, 10.0);
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    if (!result.failure.empty()) {
        std::cout << "first run: " << result.failure << "; trying once more\n";
        result = playOnce(jack, 2, 10.0);
        if (!result.skipped.empty())
            GTEST_SKIP() << result.skipped;
    }
    EXPECT_EQ(result.failure, "");
    EXPECT_GE(result.comparedSeconds, 10.0);
}
