// The GPS-synchronised output as an operator runs it: `quillmux` started
// from a settings file that turns GPS synchronisation on, plays on a JACK
// test server (dummy backend, 192 kHz) and reads NMEA from a pseudo-terminal
// the test owns. A JACK client plays a GPS second pulse into the program's
// first capture port, the test writes an NMEA burst for each pulse, and the
// test encoder sends a stream whose packets carry the GPS time stamps. The
// program must report GPS lock (log and web status) and put each stamped
// stream instant on air one decoder delay after its pulse.
//
// Everything runs on the JACK server's frame clock: the sender paces the
// stream by the pulse client's frames, and the recorder takes the
// program's output and the pulse train side by side. Where in the stream
// the output is at a recorded frame is read from the recording alone: the
// RDS bits (the encoder's pseudo-random sequence) place it within a few
// samples, the 1 kHz tone and the pilot's phase to a fraction of one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/app/program_run.h"
#include "support/audio_out/gps_signals.h"
#include "support/audio_out/jack_session.h"
#include "support/net/udp_util.h"
#include "support/platform/eventually.h"
#include "support/platform/pseudo_terminal.h"
#include "support/platform/temp_dir.h"
#include "support/player/composite_analysis.h"
#include "support/player/stream_sender.h"
#include "support/web/http_client.h"

namespace {

using namespace std::chrono_literals;
using apptest::jackOutputKey;
using apptest::logText;
using apptest::Program;
using apptest::waitForLog;
using playertest::StreamSender;
using testing_support::JackLibrary;
using testing_support::JackServer;
using testing_support::Recorder;

constexpr uint32_t kRate = 192000;
constexpr double kTwoPi = 2.0 * playertest::kPi;
constexpr float kPulseHeight = 0.5f;
constexpr uint64_t kFirstEdge = kRate / 2;  // the pulse client's first edge, in its own frames
constexpr uint32_t kFirstSecond = 45'000;   // 12:30:00, the second of day of that edge
constexpr double kDecoderDelay = 1.0;       // the program's default
constexpr double kLockTolerance = 0.25;     // samples: a pulse or a block miscounted by one frame fails

// Plays the GPS second pulse: rising edges (band-limited, half height on a
// whole frame) at kFirstEdge + k * kRate of its own frames, each held 0.1 s.
struct PulseClient {
    JackLibrary& jack;
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    std::atomic<uint64_t> frames{0};

    PulseClient(JackLibrary& library, const std::string& server) : jack(library)
    {
        jack_status_t status;
        client = jack.clientOpen("qmuxgps", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                                 server.c_str());
        if (client == nullptr)
            return;
        port = jack.portRegister(client, "pulse", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack.setProcessCallback(client, &PulseClient::process, this);
        jack.activate(client);
    }
    ~PulseClient()
    {
        if (client != nullptr) {
            jack.deactivate(client);
            jack.clientClose(client);
        }
    }
    static float sampleAt(uint64_t t)
    {
        if (t + 48 < kFirstEdge)
            return 0.0f;
        const uint64_t k = (t + 48 - kFirstEdge) / kRate;
        return testing_support::pulseSample(static_cast<double>(t), static_cast<double>(kFirstEdge + k * kRate),
                                            kPulseHeight);
    }
    static int process(jack_nframes_t n, void* arg)
    {
        auto* self = static_cast<PulseClient*>(arg);
        auto* out = static_cast<float*>(self->jack.portGetBuffer(self->port, n));
        const uint64_t at = self->frames.load(std::memory_order_relaxed);
        for (jack_nframes_t i = 0; i < n; ++i)
            out[i] = sampleAt(at + i);
        self->frames.store(at + n, std::memory_order_release);
        return 0;
    }
};

// The half-height crossings of the rising edges in a recorded pulse
// channel, in recording frames (whole frames: the client puts them there).
std::vector<size_t> pulseEdges(const std::vector<float>& rec, size_t channels, size_t channel, size_t frames)
{
    std::vector<size_t> edges;
    const float half = 0.5f * kPulseHeight;
    for (size_t n = 1; n < frames; ++n) {
        const float a = rec[(n - 1) * channels + channel];
        const float b = rec[n * channels + channel];
        if (a < half && b >= half) {
            // The crossing lies on the frame nearer to half height.
            edges.push_back(std::fabs(a - half) < std::fabs(b - half) ? n - 1 : n);
            n += kRate / 2;
        }
    }
    return edges;
}

// The stream position that the program's output plays at recording frame
// `at` (channel 0 of the recording): from the RDS bits alone, and refined by
// the pilot's phase.
struct Position {
    double rds = 0.0;
    double tone = 0.0;
    double pilot = 0.0;
};

// Nothing where the recording shows no stream there. `prior` is a guess
// good to within a second.
std::optional<Position> streamPositionAt(const std::vector<float>& rec, size_t channels, size_t at,
                                       const StreamSender& sender, double prior)
{
    constexpr size_t kRdsWindow = size_t{1} << 16;
    constexpr size_t kPilotWindow = size_t{1} << 13;
    const double T = StreamSender::kBitSamples;
    if (at < kRdsWindow / 2 || (at + kRdsWindow / 2) * channels > rec.size())
        return std::nullopt;
    const size_t from = at - kRdsWindow / 2;
    std::vector<double> x(kRdsWindow);
    for (size_t n = 0; n < kRdsWindow; ++n)
        x[n] = rec[(from + n) * channels];

    // The RDS carrier (three times the recorded pilot's phase) and the
    // demodulated biphase signal.
    const double pilotPhase = std::arg(playertest::tonePhasor(x, 19000.0, kRate));
    std::vector<double> y(kRdsWindow);
    for (size_t n = 0; n < kRdsWindow; ++n)
        y[n] = x[n] * std::sin(3.0 * (pilotPhase + kTwoPi * 19000.0 * static_cast<double>(n) / kRate));

    // Coarse: bit decisions at eight phases of the bit clock; a 24-bit word
    // of the encoder's sequence names the stream position of a boundary.
    constexpr int kWord = 24;
    constexpr uint64_t kPeriod = 4000;
    std::unordered_map<uint32_t, uint64_t> where;
    for (uint64_t k = 0; k < kPeriod; ++k) {
        uint32_t w = 0;
        for (int i = 0; i < kWord; ++i)
            w = (w << 1) | (sender.rdsBit(k + static_cast<uint64_t>(i)) ? 1u : 0u);
        where.emplace(w, k);
    }
    int bestHits = 0;
    double coarse = 0.0;
    for (int phase = 0; phase < 8; ++phase) {
        const double offset = phase * T / 8.0;
        std::vector<bool> bits;
        for (double start = offset; start + T < static_cast<double>(kRdsWindow); start += T) {
            double halves[2] = {0.0, 0.0};
            for (int h = 0; h < 2; ++h)
                for (auto n = static_cast<size_t>(start + 0.5 * h * T); n < static_cast<size_t>(start + 0.5 * (h + 1) * T); ++n)
                    halves[h] += y[n];
            bits.push_back(halves[0] - halves[1] > 0);
        }
        int hits = 0;
        double firstHit = 0.0;
        for (size_t i = 0; i + kWord <= bits.size(); ++i) {
            uint32_t w = 0;
            for (int j = 0; j < kWord; ++j)
                w = (w << 1) | (bits[i + static_cast<size_t>(j)] ? 1u : 0u);
            const auto found = where.find(w);
            if (found == where.end())
                continue;
            if (hits++ == 0) {
                // Bit `found` of the sequence starts at window sample
                // offset + i T: the window's first sample, modulo the
                // sequence's period, nearest the prior.
                const double period = static_cast<double>(kPeriod) * T;
                const double atStart = static_cast<double>(found->second) * T - offset - static_cast<double>(i) * T;
                firstHit = atStart + period * std::round((prior - atStart) / period);
            }
        }
        if (hits > bestHits) {
            bestHits = hits;
            coarse = firstHit;
        }
    }
    if (bestHits < 100)
        return std::nullopt;

    // Finer: the biphase template against the demodulated signal around
    // the coarse position.
    auto biphase = [&](double position) {
        const double bits = position / T;
        const double whole = std::floor(bits);
        const bool one = sender.rdsBit(static_cast<uint64_t>(whole));
        return (one ? 1.0 : -1.0) * (bits - whole < 0.5 ? 1.0 : -1.0);
    };
    double best = -1e300;
    double rds = coarse;
    for (double d = -24.0; d <= 24.0; d += 0.25) {
        double sum = 0.0;
        for (size_t n = 0; n < kRdsWindow; ++n)
            sum += y[n] * biphase(coarse + d + static_cast<double>(n));
        if (sum > best) {
            best = sum;
            rds = coarse + d;
        }
    }

    // Finer still: the left channel's 1 kHz tone in the mono sum names the
    // position modulo its period (192 samples); finest, the pilot's phase
    // modulo one pilot cycle (192 / 19 samples). Both over a short window
    // centred on `at`.
    const std::vector<double> p(x.begin() + static_cast<std::ptrdiff_t>(kRdsWindow / 2 - kPilotWindow / 2),
                                x.begin() + static_cast<std::ptrdiff_t>(kRdsWindow / 2 + kPilotWindow / 2));
    const double half = static_cast<double>(kRdsWindow / 2 - kPilotWindow / 2);
    auto nearest = [](double base, double period, double near) {
        return base + period * std::round((near - base) / period);
    };
    const double tonePeriod = static_cast<double>(kRate) / 1000.0;
    const double tone = nearest(std::arg(playertest::tonePhasor(p, 1000.0, kRate)) / kTwoPi * tonePeriod, tonePeriod,
                                rds + half);
    const double cycle = static_cast<double>(kRate) / 19000.0;
    const double pilotCycles = std::arg(playertest::tonePhasor(p, 19000.0, kRate)) / kTwoPi;
    const double pilot = nearest((pilotCycles - StreamSender::kPilotOffset) * cycle, cycle, tone);
    const double centre = static_cast<double>(kPilotWindow / 2);
    return Position{rds + half + centre, tone + centre, pilot + centre};
}

struct GpsResult {
    std::string skipped;
    std::string failure;
    double latency = 0.0;               // the program's own, before the stamps came
    double secondsToLock = 0.0;         // from the first stamped packet
    std::vector<double> landings;       // samples late, one per GPS second after lock
    std::vector<double> rdsLandings;    // the same from the RDS bits alone
    std::vector<double> toneLandings;   // and from the 1 kHz tone
    size_t lockMessages = 0;
    size_t lossMessages = 0;
    size_t lateCycles = 0;              // the JACK server's, while the test ran
    double loopDelay = 0.0;             // measured by the program, samples (0: not measured)
    std::string status;                 // the web interface's GPS lock flag and text
    int silentWebAnswers = 0;           // asks of the GPS page that got no answer at all
    std::string logAfterSilence;        // the program's log, kept when the web was silent
};

// The ports of the program's own client (neither the server's nor the test's).
std::vector<std::string> programPorts(JackLibrary& jack, jack_client_t* client, unsigned long flags)
{
    std::vector<std::string> found;
    const char** ports = jack.getPorts(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
    for (size_t i = 0; ports != nullptr && ports[i] != nullptr; ++i) {
        const std::string name = ports[i];
        if (name.rfind("system:", 0) != 0 && name.rfind("qmuxrecorder:", 0) != 0 && name.rfind("qmuxgps:", 0) != 0)
            found.push_back(name);
    }
    if (ports != nullptr)
        jack.free(ports);
    std::sort(found.begin(), found.end());
    return found;
}

// The "value" of one parameter in a "/json" reply ("" when it is not there).
std::string jsonValue(const std::string& reply, int id)
{
    const std::string key = "\"" + std::to_string(id) + "\": {";
    const size_t entry = reply.find(key);
    const size_t value = entry == std::string::npos ? entry : reply.find("\"value\": \"", entry);
    if (value == std::string::npos)
        return {};
    const size_t from = value + 10;
    return reply.substr(from, reply.find('"', from) - from);
}

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

GpsResult runGps(JackLibrary& jack, const std::string& binary, int attempt, bool loopback)
{
    const double seconds = loopback ? 120.0 : 80.0;
    GpsResult result;
    JackServer server("qmuxgps" + std::to_string(attempt) + "_" + std::to_string(getpid()), kRate);
    if (!server.spawned()) {
        result.skipped = "jackd could not be started (is jackd2 installed?)";
        return result;
    }
    Recorder recorder(jack, server.name(), static_cast<size_t>(kRate * seconds), "qmuxrecorder", 2);
    if (recorder.client == nullptr) {
        result.skipped = "the JACK server '" + server.name() + "' did not come up";
        return result;
    }
    setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    const std::string device = jackOutputKey();
    if (device.empty()) {
        result.skipped = "PortAudio lists no JACK output device";
        return result;
    }

    testing_support::PseudoTerminal nmea;
    testing_support::TempDir home;
    const int port = nettest::freeUdpPort();
    const int webPort = webtest::freeTcpPort();
    home.write(".config/quillmux/Quillmux_Decoder.ini",
               "[FM output sound card]\r\nDevice ID=" + device + "\r\n"
               "[Karvex Quillmux Decoder]\r\nKarvex Quillmux Port=" + std::to_string(port) + "\r\n"
               "Enable GPS synchronization=1\r\n"
               "Karvex Quillmux GPS NMEA device=-1\r\n"
               "Karvex Quillmux GPS NMEA device name=" + nmea.slavePath() + "\r\n" +
               (loopback ? "Measure I/O reference delay=1\r\n" : "") +
               "[Web interface]\r\nEnable web interface=1\r\nPort=" + std::to_string(webPort) + "\r\n");
    Program program(binary, home.path());
    if (!waitForLog(home.path(), "Successfully opened sound card", 30s)) {
        result.failure = "the program did not open the JACK device; its log:\n" + logText(home.path());
        return result;
    }
    std::vector<std::string> inputs, outputs;
    testing_support::eventually([&] {
        inputs = programPorts(jack, recorder.client, JackPortIsInput);
        outputs = programPorts(jack, recorder.client, JackPortIsOutput);
        return inputs.size() >= 2 && outputs.size() >= 2;
    }, 10s);
    if (inputs.size() < 2 || outputs.size() < 2) {
        result.failure = "the program has no duplex JACK ports";
        return result;
    }
    PulseClient pulses(jack, server.name());
    // The pulse goes to the first capture port (the second is the
    // loopback reference's) and beside the output into the recording.
    if (pulses.client == nullptr || jack.connect(pulses.client, "qmuxgps:pulse", inputs[0].c_str()) != 0 ||
        jack.connect(pulses.client, "qmuxgps:pulse", "qmuxrecorder:in_2") != 0 ||
        jack.connect(recorder.client, outputs[0].c_str(), "qmuxrecorder:in_1") != 0 ||
        (loopback && jack.connect(recorder.client, outputs[1].c_str(), inputs[1].c_str()) != 0)) {
        result.failure = "could not wire the pulse client, the program and the recorder";
        return result;
    }

    // The stream, paced by the server's frames: stream position X is
    // produced at pulse-client frame X - streamBase; a packet leaves when
    // its last sample has been produced.
    codec_test::StreamSettings settings;
    StreamSender sender(settings);
    std::mutex senderMutex;
    const uint64_t firstTimestamp = sender.nextTimestamp();
    const double streamBase = static_cast<double>(firstTimestamp) - static_cast<double>(pulses.frames.load());
    std::atomic<bool> running{true};
    std::atomic<bool> sendFailed{false};
    std::thread streamThread([&] {
        while (running.load()) {
            std::unique_lock lock(senderMutex);
            const double due = static_cast<double>(sender.nextTimestamp() + 2040) - streamBase;
            if (static_cast<double>(pulses.frames.load(std::memory_order_acquire)) >= due) {
                if (!nettest::sendUdp(port, sender.next()))
                    sendFailed.store(true);
                continue;
            }
            lock.unlock();
            std::this_thread::sleep_for(1ms);
        }
    });
    // A GPS receiver's NMEA burst a tenth of a second after each pulse,
    // naming the second that the pulse began.
    std::thread nmeaThread([&] {
        uint64_t k = 0;
        while (running.load()) {
            if (pulses.frames.load(std::memory_order_acquire) >= kFirstEdge + k * kRate + kRate / 10) {
                nmea.write(testing_support::nmeaBurst((kFirstSecond + static_cast<uint32_t>(k)) % 86400));
                ++k;
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    struct Stop {
        std::atomic<bool>& flag;
        std::thread& a;
        std::thread& b;
        ~Stop()
        {
            flag.store(false);
            a.join();
            b.join();
        }
    } stop{running, streamThread, nmeaThread};

    auto recorded = [&] { return recorder.written.load(std::memory_order_acquire) / 2; };
    auto waitForFrames = [&](size_t frames) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (recorded() < frames && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return recorded() >= frames;
    };

    // The first pulse in the recording ties recording frames to the pulse
    // client's: recording frame n is pulse-client frame n - edge0 + kFirstEdge.
    if (!waitForFrames(recorded() + 6 * kRate)) {
        result.failure = "the JACK server stopped running";
        return result;
    }
    const std::vector<size_t> early = pulseEdges(recorder.samples, 2, 1, recorded());
    if (early.empty()) {
        result.failure = "no pulse in the recording";
        return result;
    }
    const double edge0 = static_cast<double>(early.front());
    auto streamProducedAt = [&](double n) { return n - edge0 + static_cast<double>(kFirstEdge) + streamBase; };

    // Before any stamp the output follows the stream at the program's own
    // latency. Stamps that name each pulse's second where the output will
    // then be a decoder delay later let the test lock within seconds (a
    // far-off start takes a minute of catch-up, which the simulated cards
    // cover).
    std::optional<double> latency;
    const size_t probe = recorded() - kRate / 2;
    if (const auto playing = streamPositionAt(recorder.samples, 2, probe, sender,
                                              streamProducedAt(static_cast<double>(probe)) - kRate))
        latency = streamProducedAt(static_cast<double>(probe)) - playing->pilot;
    if (!latency) {
        result.failure = "no stream in the program's output after 6 s";
        return result;
    }
    result.latency = *latency;
    // With the loopback measured, the output leads by the card's loop
    // delay (here the server's: a connection from the program back into
    // itself is served one period later).
    auto gpsPage = [&] {
        std::string ids;
        for (int id : {11771, 13024, 13025, 13026, 13027, 13028, 13029, 13030, 13031, 13032, 13033, 13034})
            ids += (ids.empty() ? "\"" : ",\"") + std::to_string(id) + "\":{}";
        return webtest::httpGet(webPort, "/json-1/{" + ids + "}");
    };
    if (loopback) {
        // The first coarse delay takes 16 bursts (20.5 s), the fine one
        // converges from 0 and then needs 256 agreeing measurements.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (jsonValue(gpsPage(), 13028) != "1" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(200ms);
        if (jsonValue(gpsPage(), 13028) != "1") {
            result.failure = "the I/O loopback delay did not lock; the GPS page: " + gpsPage();
            return result;
        }
        result.loopDelay = std::atof(jsonValue(gpsPage(), 13029).c_str()) * 1e-6 * kRate;
    }
    const double c = kDecoderDelay * kRate - *latency - result.loopDelay;
    // The stamps begin with the pulse two seconds ahead of the stream.
    const uint64_t firstStamped = (pulses.frames.load() - kFirstEdge) / kRate + 2;
    {
        std::lock_guard lock(senderMutex);
        sender.gpsTime = StreamSender::GpsTime{
            streamBase + static_cast<double>(kFirstEdge + firstStamped * kRate) + c,
            static_cast<uint32_t>((kFirstSecond + firstStamped) % 86400)};
    }
    const auto stampsFrom = std::chrono::steady_clock::now();

    if (!waitForLog(home.path(), "Acquired GPS lock", 60s)) {
        result.failure = "no GPS lock within a minute of stamps; the log:\n" + logText(home.path());
        return result;
    }
    result.secondsToLock = std::chrono::duration<double>(std::chrono::steady_clock::now() - stampsFrom).count();
    const size_t lockedAt = recorded();
    if (!waitForFrames(std::min(lockedAt + 9 * kRate, recorder.samples.size() / 2))) {
        result.failure = "the JACK server stopped running";
        return result;
    }
    const size_t end = recorded();
    // The lock as the web interface's GPS page shows it at the end: the lock flags
    // and texts of GPS, NMEA, pulses, stream time and loopback, speed and buffer.
    result.status = gpsPage();
    // An ask that got nothing at all (no connection, or no byte within 5 s)
    // is asked again; how often, and the program's log, are printed, so a
    // silent web interface is told apart from a wrong GPS state.
    while (result.status.empty() && result.silentWebAnswers < 3) {
        ++result.silentWebAnswers;
        std::this_thread::sleep_for(1s);
        result.status = gpsPage();
    }
    if (result.silentWebAnswers > 0)
        result.logAfterSilence = logText(home.path());
    if (sendFailed.load() || !program.running()) {
        result.failure = "the program ended or the stream could not be sent";
        return result;
    }
    const std::string log = logText(home.path());
    result.lockMessages = count(log, "Acquired GPS lock");
    result.lossMessages = count(log, "No GPS lock");
    result.lateCycles = recorder.lateCycles.load();

    // Each GPS second one second after the lock: its stamped stream
    // position must play a decoder delay after its pulse's registered
    // position, which every unit of a network takes one frame before the
    // edge's half-height crossing.
    const std::vector<size_t> edges = pulseEdges(recorder.samples, 2, 1, end);
    for (const size_t edge : edges) {
        const double target = static_cast<double>(edge) - 1.0 + kDecoderDelay * kRate - result.loopDelay;
        const auto at = static_cast<size_t>(std::llround(target));
        if (edge < lockedAt + kRate || at + kRate / 2 > end)
            continue;
        const double stamped = streamProducedAt(static_cast<double>(edge)) + c;
        const auto playing = streamPositionAt(recorder.samples, 2, at, sender, stamped);
        if (!playing) {
            result.failure = "no stream in the output at a GPS second";
            return result;
        }
        // What played at `target` itself, the speed being 1 within 1e-4.
        const double shift = static_cast<double>(at) - target;
        result.landings.push_back(stamped - playing->pilot + shift);
        result.rdsLandings.push_back(stamped - playing->rds + shift);
        result.toneLandings.push_back(stamped - playing->tone + shift);
    }
    return result;
}

} // namespace

namespace {

void checkGpsRun(const GpsResult& result)
{
    std::cout << result.lateCycles << " late JACK cycles; latency before stamps " << result.latency << " samples; lock " << result.secondsToLock
              << " s after the first stamps; landings (samples late):";
    for (double landing : result.landings)
        std::cout << ' ' << landing;
    std::cout << "\nthe same from the RDS bits alone:";
    for (double landing : result.rdsLandings)
        std::cout << ' ' << landing;
    std::cout << "\nfrom the 1 kHz tone:";
    for (double landing : result.toneLandings)
        std::cout << ' ' << landing;
    const size_t body = result.status.find("\r\n\r\n");
    std::cout << "\nweb status: " << (body == std::string::npos ? result.status : result.status.substr(body + 4)) << "\n";
    if (result.silentWebAnswers > 0)
        std::cout << "the GPS page answered nothing " << result.silentWebAnswers
                  << " time(s) and was asked again; the program's log:\n" << result.logAfterSilence << "\n";
    EXPECT_FALSE(result.status.empty()) << "the web interface stayed silent after " << result.silentWebAnswers << " asks again";
    // The web interface's GPS page at the end: GPS, NMEA, pulse and stream
    // time locks shown, the speed within the lock band (1/9500 = 0.0105 %)
    // and the buffer holding about the decoder delay.
    for (int flag : {11771, 13024, 13026, 13030})
        EXPECT_EQ(jsonValue(result.status, flag), "1") << "flag " << flag;
    EXPECT_EQ(jsonValue(result.status, 13027), "Every 192000.0 samples");
    EXPECT_LT(std::fabs(std::atof(jsonValue(result.status, 13032).c_str())), 0.0105);
    EXPECT_NEAR(std::atof(jsonValue(result.status, 13033).c_str()), kDecoderDelay, 0.05);
    EXPECT_EQ(result.lockMessages, 1u);
    EXPECT_EQ(result.lossMessages, 1u) << "the lock was lost after it was acquired";
    ASSERT_GE(result.landings.size(), 5u);
    for (double landing : result.landings)
        EXPECT_NEAR(landing, 0.0, kLockTolerance);
    // The pilot names the position only modulo one of its cycles (10.1
    // samples), the 1 kHz tone modulo 192 samples, the RDS bits to within
    // a few samples: the tone must agree with the pilot closely and the RDS
    // bits well within half a tone period, so that a landing a whole number
    // of cycles off cannot pass.
    for (size_t i = 0; i < result.landings.size(); ++i) {
        EXPECT_NEAR(result.toneLandings[i], result.landings[i], 0.5);
        EXPECT_NEAR(result.rdsLandings[i], result.landings[i], 20.0);
    }
}

} // namespace

TEST(JackProgram, GpsSynchronisedOutputPutsEachStampedSecondOnItsPulse)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const GpsResult result =
        apptest::runWithOneRetry([&](int attempt) { return runGps(jack, binary, attempt, false); });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "");
    checkGpsRun(result);
}

// With the I/O loopback measured (the program's second output wired back
// into its second input), the output leads by the measured delay: here the
// server's one period of 1024 frames for a connection back into the client.
// The measurement takes about 45 s to lock, so this one has a ctest entry
// of its own.
TEST(JackProgramGpsLoopback, OutputLeadsByTheMeasuredLoopbackDelay)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const GpsResult result =
        apptest::runWithOneRetry([&](int attempt) { return runGps(jack, binary, attempt, true); });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "");
    std::cout << "loopback delay " << result.loopDelay << " samples\n";
    EXPECT_NEAR(result.loopDelay, 1024.0, 0.1);
    checkGpsRun(result);
}
