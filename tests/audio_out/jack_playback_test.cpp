// The stream-synchronised output on a real PortAudio device: a JACK server
// of the test's own on its dummy backend at 192 kHz (1,024-frame periods),
// the output chain playing through PortAudio's JACK host API for 10 s, and a
// JACK client of the test's own recording what came out. The recording must
// equal what the player's MPX output buffer served, sample for sample, with no dropout (the
// server runs synchronously, so a late cycle of its own loses nothing).
// Skips with a message where no JACK server can start.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio_out/portaudio_soundcard_stream.h"
#include "audio_out/portaudio_wrapper.h"
#include "audio_out/soundcard_output_chain.h"
#include "support/audio_out/audio_out_fixture.h"
#include "support/audio_out/player_feed.h"

extern char** environ;

using namespace audio_out;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kRate = 192000;

// The JACK client library, loaded at run time so that the tests build and
// skip cleanly without it.
struct JackLibrary {
    void* handle = nullptr;
    decltype(&jack_client_open) clientOpen = nullptr;
    decltype(&jack_client_close) clientClose = nullptr;
    decltype(&jack_port_register) portRegister = nullptr;
    decltype(&jack_port_get_buffer) portGetBuffer = nullptr;
    decltype(&jack_set_process_callback) setProcessCallback = nullptr;
    decltype(&jack_activate) activate = nullptr;
    decltype(&jack_deactivate) deactivate = nullptr;
    decltype(&jack_connect) connect = nullptr;
    decltype(&jack_get_ports) getPorts = nullptr;
    decltype(&jack_free) free = nullptr;

    JackLibrary()
    {
        handle = dlopen("libjack.so.0", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return;
        auto load = [&](auto& fn, const char* name) { fn = reinterpret_cast<std::decay_t<decltype(fn)>>(dlsym(handle, name)); };
        load(clientOpen, "jack_client_open");
        load(clientClose, "jack_client_close");
        load(portRegister, "jack_port_register");
        load(portGetBuffer, "jack_port_get_buffer");
        load(setProcessCallback, "jack_set_process_callback");
        load(activate, "jack_activate");
        load(deactivate, "jack_deactivate");
        load(connect, "jack_connect");
        load(getPorts, "jack_get_ports");
        load(free, "jack_free");
    }
    ~JackLibrary()
    {
        if (handle != nullptr)
            dlclose(handle);
    }
    bool ok() const
    {
        return clientOpen && clientClose && portRegister && portGetBuffer && setProcessCallback && activate &&
               deactivate && connect && getPorts && free;
    }
};

// A jackd of the test's own, stopped with the test.
class JackServer {
public:
    explicit JackServer(std::string name) : name_(std::move(name))
    {
        std::vector<std::string> args = {"jackd", "--no-realtime", "--sync", "-n", name_, "-d", "dummy", "-r",
                                         std::to_string(kRate), "-p", "1024", "-C", "2", "-P", "2"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "jackd", &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~JackServer()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(10ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    bool spawned() const { return pid_ > 0; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    pid_t pid_ = -1;
};

// Records one input port into a buffer made before it starts.
struct Recorder {
    JackLibrary& jack;
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    std::vector<float> samples;
    std::atomic<size_t> written{0};

    Recorder(JackLibrary& library, const std::string& server, size_t capacity) : jack(library), samples(capacity)
    {
        for (int i = 0; i < 500 && client == nullptr; ++i) {
            jack_status_t status;
            client = jack.clientOpen("qmuxrecorder", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                     &status, server.c_str());
            if (client == nullptr)
                std::this_thread::sleep_for(20ms);
        }
        if (client == nullptr)
            return;
        port = jack.portRegister(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack.setProcessCallback(client, &Recorder::process, this);
        jack.activate(client);
    }
    ~Recorder()
    {
        if (client != nullptr) {
            jack.deactivate(client);
            jack.clientClose(client);
        }
    }
    static int process(jack_nframes_t frames, void* arg)
    {
        auto* self = static_cast<Recorder*>(arg);
        const auto* in = static_cast<const float*>(self->jack.portGetBuffer(self->port, frames));
        size_t at = self->written.load(std::memory_order_relaxed);
        for (jack_nframes_t i = 0; i < frames && at < self->samples.size(); ++i)
            self->samples[at++] = in[i];
        self->written.store(at, std::memory_order_release);
        return 0;
    }
};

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

} // namespace

TEST(JackPlayback, StreamSyncedOutputPlaysTenSecondsWithoutDropout)
{
    JackLibrary jack;
    if (!jack.ok())
        GTEST_SKIP() << "JACK client library (libjack.so.0) not available";
    JackServer server("qmuxtest" + std::to_string(getpid()));
    if (!server.spawned())
        GTEST_SKIP() << "jackd could not be started (is jackd2 installed?)";
    Recorder recorder(jack, server.name(), static_cast<size_t>(kRate) * 20);
    if (recorder.client == nullptr)
        GTEST_SKIP() << "the JACK server '" << server.name() << "' did not come up";

    // PortAudio's JACK host API connects to this server and never starts one.
    setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);

    testing_support::LoggedConfig logged;
    auto& config = logged.config;
    size_t stopAt = 0;
    config.fmoutputtiltOn = false;
    config.fmoutputtiltToneOn = false;
    config.dsoVolume = 1.0f;
    config.qmuxDecoderDelay = 1.0f;
    {
        PortaudioWrapper wrapper(systemPortAudioBackend());
        wrapper.start(&config);
        const int device = findJackOutputDevice(wrapper);
        ASSERT_GE(device, 0) << "PortAudio lists no JACK output device";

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
        ASSERT_TRUE(logged.waitForLog("Successfully opened sound card", 10s));

        // Connect PortAudio's output port to the recorder.
        const char** ports = nullptr;
        ASSERT_TRUE(testing_support::eventually([&] {
            ports = jack.getPorts(recorder.client, "PortAudio", nullptr, JackPortIsOutput);
            return ports != nullptr && ports[0] != nullptr;
        }, 5s));
        const std::string from = ports[0];
        jack.free(ports);
        ASSERT_EQ(jack.connect(recorder.client, from.c_str(), "qmuxrecorder:in"), 0);

        std::this_thread::sleep_for(14s);
        stopAt = recorder.written.load(std::memory_order_acquire);
        chain.disable();
        // The dummy driver runs without real-time priority on a shared
        // machine, so the server itself misses cycles now and then and
        // reports each to every client as an xrun. In synchronous mode no
        // sample is lost to them; the comparison below is the dropout test.
        EXPECT_FALSE(logged.sink->contains("watchdog"));
    }

    const size_t recorded = recorder.written.load(std::memory_order_acquire);
    const auto& rec = recorder.samples;
    // Find where the served pattern starts in the recording.
    size_t first = 0;
    while (first < recorded && rec[first] == 0.0f)
        ++first;
    ASSERT_LT(first + 16, recorded) << "nothing was recorded";
    uint64_t offset = 0;
    bool aligned = false;
    for (uint64_t k = 0; k < static_cast<uint64_t>(kRate) * 12 && !aligned; ++k) {
        aligned = true;
        for (size_t t = 0; t < 16 && aligned; ++t)
            aligned = std::fabs(rec[first + t] - testing_support::patternValue(k + t)) < 1e-5f;
        if (aligned)
            offset = k;
    }
    ASSERT_TRUE(aligned) << "the recording does not hold the served samples";

    // Compare up to the stop, leaving out the periods around it.
    (void)recorded;
    const size_t last = stopAt - 4096;
    size_t mismatches = 0;
    size_t firstMismatch = 0;
    for (size_t i = first; i < last; ++i) {
        if (std::fabs(rec[i] - testing_support::patternValue(offset + (i - first))) >= 1e-5f) {
            if (mismatches++ == 0)
                firstMismatch = i - first;
        }
    }
    const double seconds = static_cast<double>(last - first) / kRate;
    EXPECT_GT(seconds, 10.0);
    EXPECT_EQ(mismatches, 0u) << "first mismatch after " << firstMismatch << " of " << (last - first) << " samples";
}
