#pragma once
// A JACK server of the test's own on its dummy backend and a client that
// records one input port, for tests that play through a real sound-card
// path. The client library is loaded at run time, so the tests build and
// skip cleanly where it is missing.
#include <dlfcn.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/platform/sanitized_build.h"

extern char** environ;


namespace testing_support {

using namespace std::chrono_literals;

// Stops a child process of the test: SIGTERM, then SIGKILL once `grace`
// has passed. Nothing happens for pid <= 0.
inline void stopChild(pid_t pid, std::chrono::milliseconds grace)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

// The JACK client library.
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
    decltype(&jack_get_sample_rate) getSampleRate = nullptr;
    decltype(&jack_last_frame_time) lastFrameTime = nullptr;
    decltype(&jack_set_xrun_callback) setXrunCallback = nullptr; // optional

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
        load(getSampleRate, "jack_get_sample_rate");
        load(lastFrameTime, "jack_last_frame_time");
        load(setXrunCallback, "jack_set_xrun_callback");
    }
    ~JackLibrary()
    {
        if (handle != nullptr)
            dlclose(handle);
    }
    bool ok() const
    {
        return clientOpen && clientClose && portRegister && portGetBuffer && setProcessCallback && activate &&
               deactivate && connect && getPorts && free && getSampleRate && lastFrameTime;
    }
};

// A jackd of the test's own, stopped with the test.
class JackServer {
public:
    JackServer(std::string name, uint32_t rate) : name_(std::move(name))
    {
        std::vector<std::string> args = {"jackd", "--no-realtime", "--sync", "-n", name_, "-d", "dummy", "-r",
                                         std::to_string(rate), "-p", "1024", "-C", "2", "-P", "2"};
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
    ~JackServer() { stopChild(pid_, 2s); }
    bool spawned() const { return pid_ > 0; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    pid_t pid_ = -1;
};

// Records its input ports ("in" for one channel, "in_1", "in_2", ... for
// more) interleaved into a buffer made before it starts. A client with input
// ports is also what PortAudio lists as a JACK output device of that name.
struct Recorder {
    JackLibrary& jack;
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> ports;
    jack_port_t* port = nullptr; // the first one
    std::vector<float> samples;
    std::atomic<size_t> written{0}; // values (frames times channels)
    // Frames the server has run this client for, also past the buffer's
    // end: the sound card's clock. A dummy server whose cycles run late (a
    // busy machine) loses wall-clock time, never frames, so what plays when
    // is judged by this count.
    std::atomic<uint64_t> played{0};
    uint32_t rate = 0; // the server's, in Hz
    // Where the recording stood at each late cycle the server reported
    // (one of its cycles ended after its time; the wall clock lost that).
    static constexpr size_t kMaxLateCycles = 1024;
    std::array<std::atomic<size_t>, kMaxLateCycles> lateCycleAt{};
    std::atomic<size_t> lateCycles{0};
    // Where the recording stood at each cycle this client missed (the
    // server's frame time ran on by more than the frames recorded): the
    // recording is not continuous there.
    static constexpr size_t kMaxMissedCycles = 1024;
    std::array<std::atomic<size_t>, kMaxMissedCycles> missedCycleAt{};
    std::atomic<size_t> missedCycles{0};
    jack_nframes_t nextFrameTime = 0; // process callback only
    bool cycled = false;               // process callback only
    // Steady-clock times of the first and the latest cycle, for the
    // wall-clock time the server lost.
    std::atomic<int64_t> firstCycleNs{0};
    std::atomic<int64_t> lastCycleNs{0};
    // Where the recording stood at the start of each cycle and when (steady
    // clock), for the wall-clock time the server lost between two points of
    // it; cycles past the table's end (periods under 256 frames) are not kept.
    struct CycleStart {
        size_t at;
        int64_t ns;
    };
    std::vector<CycleStart> cycleStarts;
    std::atomic<size_t> cycleStartCount{0};

    Recorder(JackLibrary& library, const std::string& server, size_t capacity, const char* name = "qmuxrecorder",
             int channels = 1)
        : jack(library), samples(capacity * static_cast<size_t>(channels)), cycleStarts(capacity / 256 + 2)
    {
        for (int i = 0; i < 500 && client == nullptr; ++i) {
            jack_status_t status;
            client = jack.clientOpen(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                     &status, server.c_str());
            if (client == nullptr)
                std::this_thread::sleep_for(20ms);
        }
        if (client == nullptr)
            return;
        for (int c = 0; c < channels; ++c) {
            const std::string portName = channels == 1 ? "in" : "in_" + std::to_string(c + 1);
            ports.push_back(jack.portRegister(client, portName.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        }
        port = ports.front();
        rate = jack.getSampleRate(client);
        jack.setProcessCallback(client, &Recorder::process, this);
        if (jack.setXrunCallback != nullptr)
            jack.setXrunCallback(client, &Recorder::lateCycle, this);
        jack.activate(client);
    }
    ~Recorder()
    {
        if (client != nullptr) {
            jack.deactivate(client);
            jack.clientClose(client);
        }
    }
    static int lateCycle(void* arg)
    {
        auto* self = static_cast<Recorder*>(arg);
        const size_t k = self->lateCycles.fetch_add(1);
        if (k < kMaxLateCycles)
            self->lateCycleAt[k].store(self->written.load(std::memory_order_acquire));
        return 0;
    }
    // Wall-clock seconds the server lost so far: the time between its first
    // and its latest cycle less the frames it played (within a period).
    double wallSecondsLost() const
    {
        const double wall = static_cast<double>(lastCycleNs.load() - firstCycleNs.load()) * 1e-9;
        return wall - static_cast<double>(played.load()) / std::max<uint32_t>(rate, 1);
    }
    // Wall-clock seconds the server lost between recording indices `from`
    // and `to`: from the first cycle that starts at or after `from` to the
    // last that starts at or before `to`, the time between them less the
    // frames they recorded. 0 when the table holds no such pair.
    double wallSecondsLostWithin(size_t from, size_t to) const
    {
        const size_t n = std::min(cycleStartCount.load(std::memory_order_acquire), cycleStarts.size());
        const auto begin = cycleStarts.begin();
        const auto first = std::lower_bound(begin, begin + static_cast<std::ptrdiff_t>(n), from,
                                            [](const CycleStart& c, size_t at) { return c.at < at; });
        const auto last = std::upper_bound(begin, begin + static_cast<std::ptrdiff_t>(n), to,
                                           [](size_t at, const CycleStart& c) { return at < c.at; });
        if (first == begin + static_cast<std::ptrdiff_t>(n) || last == begin || last - 1 <= first)
            return 0.0;
        const CycleStart& end = *(last - 1);
        const double wall = static_cast<double>(end.ns - first->ns) * 1e-9;
        const double frames = static_cast<double>(end.at - first->at) / static_cast<double>(ports.size());
        return std::max(0.0, wall - frames / std::max<uint32_t>(rate, 1));
    }
    // Whether a missed cycle lies within [from, to) of the recording, or
    // within `margin` values of it.
    bool missedCycleWithin(size_t from, size_t to, size_t margin) const
    {
        const size_t n = std::min(missedCycles.load(), kMaxMissedCycles);
        for (size_t k = 0; k < n; ++k) {
            const size_t at = missedCycleAt[k].load();
            if (at + margin >= from && at < to + margin)
                return true;
        }
        return false;
    }
    // Waits until the server has run this client for `frames` frames;
    // false when it ran none for `stall` (it stopped). Sleeps for the time
    // the frames still to come take at the nominal rate, so a waiting
    // sender wakes about once per period of its own.
    bool waitForFrames(uint64_t frames, std::chrono::milliseconds stall = 10s) const
    {
        uint64_t seen = played.load(std::memory_order_acquire);
        auto progressed = std::chrono::steady_clock::now();
        while (seen < frames) {
            const auto nominal = std::chrono::microseconds((frames - seen) * 1'000'000 / std::max<uint32_t>(rate, 1));
            std::this_thread::sleep_for(std::clamp<std::chrono::microseconds>(nominal, 500us, 20ms));
            const uint64_t now = played.load(std::memory_order_acquire);
            if (now != seen) {
                seen = now;
                progressed = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - progressed > stall) {
                return false;
            }
        }
        return true;
    }
    // Whether recording index i lies within `margin` samples of a reported late cycle.
    bool nearLateCycle(size_t i, size_t margin) const
    {
        const size_t n = std::min(lateCycles.load(), kMaxLateCycles);
        for (size_t k = 0; k < n; ++k) {
            const size_t at = lateCycleAt[k].load();
            if (i + margin >= at && i <= at + margin)
                return true;
        }
        return false;
    }
    static int process(jack_nframes_t frames, void* arg)
    {
        auto* self = static_cast<Recorder*>(arg);
        const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
        if (self->firstCycleNs.load(std::memory_order_relaxed) == 0)
            self->firstCycleNs.store(nowNs, std::memory_order_relaxed);
        self->lastCycleNs.store(nowNs, std::memory_order_relaxed);
        const size_t channels = self->ports.size();
        size_t at = self->written.load(std::memory_order_relaxed);
        if (const size_t k = self->cycleStartCount.load(std::memory_order_relaxed); k < self->cycleStarts.size()) {
            self->cycleStarts[k] = {at, nowNs};
            self->cycleStartCount.store(k + 1, std::memory_order_release);
        }
        for (size_t c = 0; c < channels; ++c) {
            const auto* in = static_cast<const float*>(self->jack.portGetBuffer(self->ports[c], frames));
            for (jack_nframes_t i = 0; i < frames && at + i * channels + c < self->samples.size(); ++i)
                self->samples[at + i * channels + c] = in[i];
        }
        const jack_nframes_t frameTime = self->jack.lastFrameTime(self->client);
        if (self->cycled && frameTime != self->nextFrameTime) {
            const size_t k = self->missedCycles.fetch_add(1);
            if (k < kMaxMissedCycles)
                self->missedCycleAt[k].store(at);
        }
        self->cycled = true;
        self->nextFrameTime = frameTime + frames;
        at = std::min(self->samples.size(), at + frames * channels);
        self->written.store(at, std::memory_order_release);
        self->played.fetch_add(frames, std::memory_order_release);
        return 0;
    }
};

// A clock that runs with the sound card's: seconds of the frames a
// recorder's server has played since the clock was made. Streams sent to a
// program under test are paced by it. A busy machine makes the dummy
// server's cycles late, and each late cycle loses wall-clock time, so a
// stream paced by the wall clock would run ahead of the card and fill the
// program's buffer beyond its delay, which no encoder does to a real card.
class CardClock {
public:
    explicit CardClock(const Recorder& recorder) : recorder_(recorder), start_(recorder.played.load()) {}
    double seconds() const
    {
        return static_cast<double>(recorder_.played.load(std::memory_order_acquire) - start_) / recorder_.rate;
    }
    // Waits until `seconds` have played since the clock was made; false when
    // the server stopped.
    bool waitUntil(double seconds) const
    {
        return recorder_.waitForFrames(start_ + static_cast<uint64_t>(std::llround(seconds * recorder_.rate)));
    }

private:
    const Recorder& recorder_;
    uint64_t start_;
};

} // namespace testing_support
