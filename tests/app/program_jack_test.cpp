// The program as an operator runs it: `quillmux` started in a fresh home
// whose settings file selects the JACK output of a test server (dummy
// backend, 192 kHz) and a loopback port, the test encoder sending a stream
// with RDS to that port, and the composite recorded from the program's JACK
// output. The recording must carry the stream's pilot (19 kHz at the level
// the stream sets) and, demodulated at three times that recorded pilot's
// phase, exactly the RDS bits the encoder sent.
//
// Run through ctest (the program's path comes in QUILLMUX_PROGRAM); skips
// with a message where no JACK server can start.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "audio_out/portaudio_wrapper.h"
#include "audio_out/soundcard_list.h"
#include "support/audio_out/audio_out_fixture.h"
#include "support/app/forged_packets.h"
#include "support/app/program_run.h"
#include "support/app/program_session.h"
#include "support/app/recorded_tones.h"
#include "support/app/recovered_stream.h"
#include "support/app/restart_onsets.h"
#include "support/app/timed_sends.h"
#include "support/audio_out/jack_session.h"
#include "support/net/packet_builder.h"
#include "support/net/udp_util.h"
#include "support/platform/temp_dir.h"
#include "support/player/composite_analysis.h"
#include "support/player/stream_sender.h"
#include "support/recovery/reference_code.h"
#include "support/web/http_client.h"

namespace {

using namespace std::chrono_literals;
using playertest::StreamSender;
using testing_support::CardClock;
using testing_support::JackLibrary;
using testing_support::JackServer;
using testing_support::Recorder;
using apptest::BlockLoss;
using apptest::isResetPacket;
using apptest::jackOutputKey;
using apptest::kServerStopped;
using apptest::logText;
using apptest::NetworkHold;
using apptest::onsetAgainstSteadyLevel;
using apptest::playRestarts;
using apptest::printLogLinesWith;
using apptest::Program;
using apptest::ProgramSession;
using apptest::recordingUpTo;
using apptest::RecoveredStream;
using apptest::RestartOnsets;
using apptest::sendByCardClock;
using apptest::SentPlan;
using apptest::soundOnsetSeconds;
using apptest::steadyToneLevel;
using apptest::TimedSends;
using apptest::timesLogged;
using apptest::toneLevels;
using apptest::toneOnsetSeconds;
using apptest::waitForLog;

constexpr uint32_t kRate = 192000;
constexpr double kTwoPi = 2.0 * playertest::kPi;
constexpr double kStreamSeconds = 4.0;
constexpr double kDelaySeconds = apptest::kProgramDelaySeconds;
// Four seconds of stream hold 4750 bits; the fade-in, the delay's edges and
// the end of the stream take some. Bits recovered at the wrong polarity
// still match the sequence in stretches of several hundred.
constexpr size_t kMinimumRun = 3000;

// The RDS bits in a recording: the composite times sin 3θ, θ the phase of
// the recorded pilot (measured block by block), summed over each half bit
// from the bit boundary `offset` on; a biphase bit is the sign of the first
// half minus the second.
std::vector<bool> rdsDecisions(const std::vector<double>& x, double offset)
{
    constexpr size_t kBlock = 8192;
    std::vector<double> carrier(x.size(), 0.0);
    for (size_t from = 0; from + kBlock <= x.size(); from += kBlock) {
        const std::vector<double> block(x.begin() + static_cast<std::ptrdiff_t>(from),
                                        x.begin() + static_cast<std::ptrdiff_t>(from + kBlock));
        const double phase = std::arg(playertest::tonePhasor(block, 19000.0, kRate));
        for (size_t n = 0; n < kBlock; ++n)
            carrier[from + n] = std::sin(3.0 * (kTwoPi * 19000.0 * static_cast<double>(n) / kRate + phase));
    }
    std::vector<bool> bits;
    const double T = StreamSender::kBitSamples;
    for (double start = offset; start + T < static_cast<double>(x.size()); start += T) {
        double halves[2] = {0.0, 0.0};
        for (int h = 0; h < 2; ++h) {
            const auto from = static_cast<size_t>(std::llround(start + 0.5 * h * T));
            const auto to = static_cast<size_t>(std::llround(start + 0.5 * (h + 1) * T));
            for (size_t n = from; n < to; ++n)
                halves[h] += x[n] * carrier[n];
        }
        bits.push_back(halves[0] - halves[1] > 0);
    }
    return bits;
}

// The longest run of recovered bits equal to the encoder's bits from some
// point of its sequence on, and where it starts in `bits`.
struct BitRun {
    size_t at = 0;
    size_t length = 0;
};

BitRun longestSentRun(const std::vector<bool>& bits, const StreamSender& sender)
{
    constexpr int kWord = 24;
    constexpr uint64_t kPeriod = 4000; // the sender's bit sequence repeats after this
    auto wordAt = [](auto bit, uint64_t from) {
        uint32_t w = 0;
        for (int i = 0; i < kWord; ++i)
            w = (w << 1) | (bit(from + static_cast<uint64_t>(i)) ? 1u : 0u);
        return w;
    };
    std::unordered_map<uint32_t, uint64_t> where;
    for (uint64_t k = 0; k < kPeriod; ++k)
        where.emplace(wordAt([&](uint64_t i) { return sender.rdsBit(i); }, k), k);
    BitRun best;
    for (size_t i = 0; i + kWord <= bits.size();) {
        const auto found = where.find(wordAt([&](uint64_t j) { return bits[j]; }, i));
        if (found == where.end()) {
            ++i;
            continue;
        }
        size_t length = 0;
        while (i + length < bits.size() && bits[i + length] == sender.rdsBit(found->second + length))
            ++length;
        if (length > best.length)
            best = BitRun{i, length};
        i += length;
    }
    return best;
}

// Sends one stream at its pace on the sound card's clock (the recorder's
// server), `seconds` long or until `stop` says so; why it could not, or "".
// `pace` above 1 sends slower than the stream's own clock.
template <class Stop>
std::string sendStream(const Recorder& recorder, int port, StreamSender& sender, double seconds, double pace, Stop stop)
{
    const int packets = static_cast<int>(seconds * kRate / 2040.0);
    const CardClock clock(recorder);
    for (int i = 0; i < packets && !stop(); ++i) {
        if (!nettest::sendUdp(port, sender.next()))
            return "sending to the program's port failed";
        if (!clock.waitUntil((i + 1) * 2040.0 / kRate * pace))
            return kServerStopped;
    }
    return {};
}

std::string sendStream(const Recorder& recorder, int port, StreamSender& sender, double seconds)
{
    return sendStream(recorder, port, sender, seconds, 1.0, [] { return false; });
}

struct RunResult {
    std::string skipped;
    std::string failure;
    size_t rdsBits = 0;       // bits recovered in one unbroken run
    double pilotLevelDb = 0;  // against the stream's pilot level
};

// Points the program's PortAudio (and the listing) at the test's own JACK
// server, which it then never starts by itself; the device key of its JACK
// output, or empty with the reason to skip in `result`.
std::string useJackServer(JackServer& server, Recorder& recorder, RunResult& result)
{
    if (recorder.client == nullptr) {
        result.skipped = "the JACK server '" + server.name() + "' did not come up";
        return {};
    }
    setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    const std::string device = jackOutputKey();
    if (device.empty())
        result.skipped = "PortAudio lists no JACK output device";
    return device;
}

RunResult runOnce(JackLibrary& jack, const std::string& binary, int attempt)
{
    RunResult result;
    ProgramSession session(jack, binary, "qmuxprog" + std::to_string(attempt) + "_",
                           kStreamSeconds + kDelaySeconds + 40.0);
    if (!session.playingFor(result))
        return result;
    const int port = session.port;
    Recorder& recorder = session.recorder;
    Program& program = *session.program;

    // A second decoder started from the same settings, so on the same
    // port: it says the port is in use and takes nothing of the stream,
    // which this program plays whole (the RDS run below).
    testing_support::TempDir secondHome;
    {
        std::ifstream settingsFile(session.home.path() + "/.config/quillmux/Quillmux_Decoder.ini", std::ios::binary);
        std::ostringstream text;
        text << settingsFile.rdbuf();
        secondHome.write(".config/quillmux/Quillmux_Decoder.ini", text.str());
    }
    const std::string inUse = "UDP port " + std::to_string(port) + " is in use by another program";
    Program second(binary, secondHome.path());
    if (!waitForLog(secondHome.path(), inUse, 30s)) {
        result.failure = "the second decoder on the port did not say it is in use; its log:\n" +
                         logText(secondHome.path());
        return result;
    }

    // The stream at a sender's pace, then the time the program holds it
    // (its decoder delay) and a margin.
    codec_test::StreamSettings settings;
    StreamSender sender(settings);
    if (std::string failed = sendStream(recorder, port, sender, kStreamSeconds); !failed.empty()) {
        result.failure = failed;
        return result;
    }
    if (!recorder.waitForFrames(recorder.played.load() + static_cast<uint64_t>((kDelaySeconds + 1.0) * kRate))) {
        result.failure = kServerStopped;
        return result;
    }
    const size_t stopAt = recorder.written.load(std::memory_order_acquire);
    if (!program.running()) {
        result.failure = "the program ended while playing";
        return result;
    }
    if (!second.running() || logText(session.home.path()).find(inUse) != std::string::npos) {
        result.failure = "the second decoder ended, or the first was told its port is in use";
        return result;
    }
    const std::vector<double> x(recorder.samples.begin(), recorder.samples.begin() + static_cast<std::ptrdiff_t>(stopAt));

    // The bit boundaries are not known in the recording: try offsets over
    // one bit and keep the longest run of the encoder's bits.
    BitRun best;
    double bestOffset = 0.0;
    for (double offset = 0.0; offset < StreamSender::kBitSamples; offset += StreamSender::kBitSamples / 16.0) {
        const BitRun run = longestSentRun(rdsDecisions(x, offset), sender);
        if (run.length > best.length) {
            best = run;
            bestOffset = offset;
        }
    }
    result.rdsBits = best.length;
    if (best.length < kMinimumRun) {
        result.failure = "the longest run of the encoder's RDS bits is " + std::to_string(best.length) + " bits";
        return result;
    }
    // The pilot in the middle of the stretch that carries the stream's RDS.
    // Its frequency follows the sound card's clock against the sender's (the
    // program keeps its buffer by resampling), so only its level is compared
    // here; its phase against the stream shows in the RDS bits, which come
    // out right only where the pilot and the 57 kHz carrier agree.
    constexpr size_t kLength = size_t{1} << 14; // short: the resampling may move the frequency a little
    const auto middle = static_cast<size_t>(bestOffset + (static_cast<double>(best.at) + 0.5 * static_cast<double>(best.length)) *
                                                             StreamSender::kBitSamples);
    const std::vector<double> window(x.begin() + static_cast<std::ptrdiff_t>(middle - kLength / 2),
                                     x.begin() + static_cast<std::ptrdiff_t>(middle + kLength / 2));
    result.pilotLevelDb =
        playertest::decibels(std::abs(playertest::tonePhasor(window, 19000.0, kRate)) / StreamSender::pilotLevel());
    return result;
}

// The web interface of the playing program, as a browser polls it: the
// wave scope and MPX spectrum records of "/update" move with the stream
// (two reads a second apart differ), and the classic frameset, menu and
// settings page load.
RunResult runWeb(JackLibrary& jack, const std::string& binary)
{
    RunResult result;
    JackServer server("qmuxweb" + std::to_string(getpid()), kRate);
    if (!server.spawned()) {
        result.skipped = "jackd could not be started (is jackd2 installed?)";
        return result;
    }
    Recorder recorder(jack, server.name(), kRate);
    const std::string device = useJackServer(server, recorder, result);
    if (device.empty())
        return result;
    testing_support::TempDir home;
    const int port = nettest::freeUdpPort();
    const int webPort = webtest::freeTcpPort();
    home.write(".config/quillmux/Quillmux_Decoder.ini",
               "[FM output sound card]\r\nDevice ID=" + device + "\r\n"
               "[Karvex Quillmux Decoder]\r\nKarvex Quillmux Port=" + std::to_string(port) + "\r\n"
               "[Web interface]\r\nEnable web interface=1\r\nPort=" + std::to_string(webPort) + "\r\n");
    Program program(binary, home.path());
    if (!waitForLog(home.path(), "Successfully opened sound card", 30s)) {
        result.failure = "the program did not open the JACK device; its log:\n" + logText(home.path());
        return result;
    }
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        codec_test::StreamSettings settings;
        StreamSender stream(settings);
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; sending.load(); ++i) {
            nettest::sendUdp(port, stream.next());
            std::this_thread::sleep_until(begin + std::chrono::duration<double>((i + 1) * 2040.0 / kRate));
        }
    });
    struct StopSending {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~StopSending()
        {
            flag.store(false);
            thread.join();
        }
    } stopSending{sending, sender};
    std::this_thread::sleep_for(2500ms); // the decoder's delay and a margin

    const std::string frameset = webtest::httpGet(webPort, "/st");
    const auto at = frameset.find("left/?");
    if (frameset.rfind("HTTP/1.0 200", 0) != 0 || at == std::string::npos) {
        result.failure = "no frameset: " + frameset.substr(0, 200);
        return result;
    }
    const std::string session = std::to_string(std::atoi(frameset.c_str() + at + 6));
    const std::string menu = webtest::httpGet(webPort, "/left/?" + session);
    const std::string page = webtest::httpGet(webPort, "/right/10191,1000?" + session);
    if (menu.find("Main") == std::string::npos || menu.find("../right/10191,") == std::string::npos) {
        result.failure = "the menu does not list the groups: " + menu.substr(0, 400);
        return result;
    }
    if (page.rfind("HTTP/1.0 200", 0) != 0 || page.find("WidgetSlider(") == std::string::npos ||
        page.find("</HTML>") == std::string::npos) {
        result.failure = "the settings page is not complete: " + page.substr(0, 400);
        return result;
    }
    auto update = [&](const char* group) { return webtest::httpGet(webPort, "/update" + session + "/" + group); };
    const char* wave = "10252,0,200,70,1/";
    const char* mpx = "10251,0,300,100,1/";
    // The first reads ask the histories for the scope's window; the ring
    // grows on the next block and the next request.
    update(wave);
    update(mpx);
    std::this_thread::sleep_for(200ms);
    const std::string wave1 = update(wave);
    const std::string mpx1 = update(mpx);
    std::this_thread::sleep_for(1s);
    const std::string wave2 = update(wave);
    const std::string mpx2 = update(mpx);
    std::cout << "update replies: wave " << wave1.size() << "/" << wave2.size() << " bytes, MPX " << mpx1.size() << "/"
              << mpx2.size() << " bytes\n";
    // 8 words per scope column and 6 per spectrum column follow the headers.
    if (wave1.size() < 200 * 16 || mpx1.size() < 300 * 12) {
        std::string shown;
        for (std::size_t i = mpx1.find("\r\n\r\n") + 4; i + 1 < mpx1.size() && i < 400; i += 2)
            shown += std::to_string(static_cast<unsigned char>(mpx1[i]) | static_cast<unsigned char>(mpx1[i + 1]) << 8) + " ";
        result.failure = "the records carry no picture (" + std::to_string(wave1.size()) + " and " +
                         std::to_string(mpx1.size()) + " bytes): " + shown;
        return result;
    }
    // Empty columns carry 9999 as their band starts; a drawn trace does not.
    auto emptyStarts = [](const std::string& reply) {
        int count = 0;
        for (std::size_t i = reply.find("\r\n\r\n") + 4; i + 1 < reply.size(); i += 2)
            count += (static_cast<unsigned char>(reply[i]) | static_cast<unsigned char>(reply[i + 1]) << 8) == 9999;
        return count;
    };
    if (emptyStarts(wave2) >= 200 * 3)
        result.failure = "the wave record shows no trace";
    else if (wave1 == wave2)
        result.failure = "the wave record did not move in a second";
    else if (mpx1 == mpx2)
        result.failure = "the MPX record did not move in a second";
    if (!program.running())
        result.failure = "the program ended while serving its web pages";
    return result;
}

} // namespace

TEST(JackProgram, StreamWithRdsComesOutOfTheProgramsJackOutput)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const RunResult result = apptest::runWithOneRetry([&](int attempt) { return runOnce(jack, binary, attempt); });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "");
    std::cout << result.rdsBits << " RDS bits in one run; pilot " << result.pilotLevelDb << " dB\n";
    EXPECT_GE(result.rdsBits, kMinimumRun);
    EXPECT_NEAR(result.pilotLevelDb, 0.0, 0.5);
}

namespace {

// Counts of lines in the log of a program that came up while a stream
// played: the stream's packets arrive, but its reset packet went out
// before the start, and the next comes 3 s later.
struct MidStreamResult {
    std::string skipped;
    std::string failure;
    size_t waitingLines = 0;        // "Waiting for a reset packet"
    size_t trayWaitingLines = 0;    // "Tray icon: waiting for a stream"
    size_t trayReceivingLines = 0;  // "Tray icon: receiving"
    std::string log;
};

MidStreamResult runMidStream(JackLibrary& jack, const std::string& binary, int attempt)
{
    MidStreamResult result;
    ProgramSession session(jack, binary, "qmuxmidstream" + std::to_string(attempt) + "_", 30.0);
    if (!session.playingFor(result))
        return result;
    codec_test::StreamSettings settings;
    StreamSender sender(settings);
    sender.resetInterval = 282; // every 3 s
    sender.next();              // its first reset packet, sent before the program started
    // 282 + 188 packets: the next reset packet and two seconds after it.
    if (std::string failed = sendStream(session.recorder, session.port, sender, 5.0); !failed.empty()) {
        result.failure = failed;
        return result;
    }
    std::this_thread::sleep_for(300ms); // the tray looks every 100 ms
    if (!session.program->running())
        result.failure = "the program ended";
    result.log = logText(session.home.path());
    auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = result.log.find(part); at != std::string::npos; at = result.log.find(part, at + 1))
            ++n;
        return n;
    };
    result.waitingLines = count("Waiting for a reset packet");
    result.trayWaitingLines = count("Tray icon: waiting for a stream");
    result.trayReceivingLines = count("Tray icon: receiving");
    return result;
}

} // namespace

TEST(JackProgram, StartedMidStreamSaysOnceThatItWaitsForAResetPacket)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const MidStreamResult result =
        apptest::runWithOneRetry([&](int attempt) { return runMidStream(jack, binary, attempt); });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "");
    std::cout << "waiting lines " << result.waitingLines << ", tray waiting " << result.trayWaitingLines
              << ", tray receiving " << result.trayReceivingLines << "\n";
    EXPECT_EQ(result.waitingLines, 1u) << result.log;
    // Waiting from the start, receiving once the reset packet came: the
    // status never flips while the packets wait.
    EXPECT_EQ(result.trayWaitingLines, 1u) << result.log;
    EXPECT_EQ(result.trayReceivingLines, 1u) << result.log;
}

TEST(JackProgram, WebScopeMovesAndClassicPagesLoadWhileAStreamPlays)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const RunResult result = runWeb(jack, binary);
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    EXPECT_EQ(result.failure, "");
}

namespace {

struct LossResult {
    std::string skipped;
    std::string failure;
    double worstOffsetHz = 0.0;     // of the pilot, per half second, after the first 10 s
    std::vector<double> offsetsHz;  // every half second from the first sound on
    size_t gaps = 0;                // jumps over lost blocks and skips over generated pilot in the log
};

// A stream with bursts of 20 lost packets (unrecoverable: the stream has no
// recovery packets), the pilot's frequency measured from the recording.
LossResult runWithLoss(JackLibrary& jack, const std::string& binary, int attempt)
{
    constexpr double kSeconds = 34.0;
    constexpr int kBurst = 20;
    LossResult result;
    ProgramSession session(jack, binary, "qmuxloss" + std::to_string(attempt) + "_", kSeconds + kDelaySeconds + 40.0);
    if (!session.playingFor(result))
        return result;

    codec_test::StreamSettings settings;
    StreamSender sender(settings);
    sender.resetInterval = 47; // a reset packet every quarter second: decoding resumes after a loss
    const int packets = static_cast<int>(kSeconds * kRate / 2040.0);
    const int perSecond = static_cast<int>(kRate / 2040.0);
    const CardClock clock(session.recorder);
    for (int i = 0; i < packets; ++i) {
        const auto datagram = sender.next();
        // Bursts at 12, 17, 22 and 27 s of the stream.
        const bool lost = i >= 12 * perSecond && (i - 12 * perSecond) % (5 * perSecond) < kBurst && i < 28 * perSecond;
        if (!lost && !nettest::sendUdp(session.port, datagram)) {
            result.failure = "sending to the program's port failed";
            return result;
        }
        if (!clock.waitUntil((i + 1) * 2040.0 / kRate)) {
            result.failure = kServerStopped;
            return result;
        }
    }
    if (!session.recorder.waitForFrames(session.recorder.played.load() +
                                        static_cast<uint64_t>((kDelaySeconds + 1.0) * kRate))) {
        result.failure = kServerStopped;
        return result;
    }
    const size_t stopAt = session.recorder.written.load(std::memory_order_acquire);
    if (!session.program->running()) {
        result.failure = "the program ended while playing";
        return result;
    }
    const std::string log = logText(session.home.path());
    for (const char* mark : {"Buffer empty: had to jump", "samples of generated pilot"})
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
            ++result.gaps;

    const auto& rec = session.recorder.samples;
    size_t first = 0;
    while (first < stopAt && rec[first] == 0.0f)
        ++first;
    // Up to the end of the stream (the recording goes on one delay and a
    // second longer on generated pilot).
    const size_t end = stopAt - static_cast<size_t>((kDelaySeconds + 1.0) * kRate);
    if (first + static_cast<size_t>(20 * kRate) > end) {
        result.failure = "too little was recorded";
        return result;
    }
    const std::vector<double> x(rec.begin() + static_cast<std::ptrdiff_t>(first),
                                rec.begin() + static_cast<std::ptrdiff_t>(end));
    for (double f : playertest::toneFrequencies(x, 19000.0, kRate, kRate / 2))
        result.offsetsHz.push_back(f - 19000.0);
    for (size_t k = 20; k < result.offsetsHz.size(); ++k)
        result.worstOffsetHz = std::max(result.worstOffsetHz, std::fabs(result.offsetsHz[k]));
    return result;
}

} // namespace

TEST(JackProgram, PilotStaysWithinTwoHertzThroughBurstsOfLoss)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const LossResult result = apptest::runWithOneRetry([&](int attempt) { return runWithLoss(jack, binary, attempt); });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "");
    std::cout << "pilot offset per half second (Hz):";
    for (double offset : result.offsetsHz)
        std::cout << ' ' << std::round(offset * 100.0) / 100.0;
    std::cout << "\nworst after the first 10 s: " << result.worstOffsetHz << " Hz; " << result.gaps
              << " gaps in the log\n";
    EXPECT_GE(result.gaps, 1u) << "the bursts were not lost";
    EXPECT_LE(result.worstOffsetHz, 2.0);
}

namespace {

// A stream sent at its pace on the sound card's clock from a thread of its
// own, to a port that may change while it runs; stops when it goes (or the
// server stops).
class PacedStream {
public:
    PacedStream(const Recorder& recorder, int port, double toneScale, uint64_t start) : port_(port)
    {
        codec_test::StreamSettings settings;
        sender_ = std::make_unique<StreamSender>(settings, start);
        sender_->toneScale = toneScale;
        thread_ = std::thread([this, &recorder] {
            const CardClock clock(recorder);
            for (int i = 0; running_.load(); ++i) {
                const auto datagram = sender_->next();
                nextTimestamp_.store(sender_->nextTimestamp());
                nettest::sendUdp(port_.load(), datagram);
                if (!clock.waitUntil((i + 1) * 2040.0 / kRate))
                    break;
            }
        });
    }
    ~PacedStream() { stop(); }
    void stop()
    {
        running_.store(false);
        if (thread_.joinable())
            thread_.join();
    }
    // The timestamp of the stream's next packet.
    uint64_t nextTimestamp() const { return nextTimestamp_.load(); }

private:
    std::atomic<int> port_;
    std::unique_ptr<StreamSender> sender_;
    std::atomic<bool> running_{true};
    std::atomic<uint64_t> nextTimestamp_{0};
    std::thread thread_;
};

// The amplitude of the tone `hz` in `length` recorded samples from `from`.
double toneLevel(const Recorder& recorder, size_t from, size_t length, double hz)
{
    const std::vector<double> block(recorder.samples.begin() + static_cast<std::ptrdiff_t>(from),
                                    recorder.samples.begin() + static_cast<std::ptrdiff_t>(from + length));
    return std::abs(playertest::tonePhasor(block, hz, kRate));
}

// Whether the recording is broken near [from, to): the recorder missed a
// cycle of the server there. A cycle that only ran late (the server's
// report of it) recorded what the program played, as every other cycle.
bool recordingBrokenWithin(const Recorder& recorder, size_t from, size_t to)
{
    return recorder.missedCycleWithin(from, to, 4096);
}

struct JunkPilotResult {
    std::string skipped;
    std::string failure;
    uint64_t junkSent = 0;
    size_t blocks = 0;
    double lowestLevel = 0.0;  // of the pilot, against the stream's level
    double highestLevel = 0.0;
    double largestStepDegrees = 0.0; // of the pilot phase from one 25 ms block to the next
    std::string where;               // the block of the lowest level and of the largest step
    std::string log;
};

// Random datagrams at 10,000 a second beside a real unprotected stream:
// half random bytes, half reset packets of the stream's version with random
// reset data (pilot and RDS levels, flags, bitrate) and random payloads, for
// timestamps about the stream's own. None decodes, so none may touch the
// pilot: its level and phase are read from the recording, block by block,
// by the test's own analysis.
JunkPilotResult runJunkResets(JackLibrary& jack, const std::string& binary, int attempt)
{
    constexpr double kSeconds = 26.0;
    constexpr double kJunkFrom = 4.0;
    constexpr double kJunkTo = 24.0;
    constexpr int kJunkPerSecond = 10'000;
    JunkPilotResult result;
    ProgramSession session(jack, binary, "qmuxjunk" + std::to_string(attempt) + "_", kSeconds + 40.0);
    if (!session.playingFor(result))
        return result;
    Recorder& recorder = session.recorder;

    const CardClock clock(recorder);
    PacedStream stream(recorder, session.port, 1.0, 1'000'000);
    if (!clock.waitUntil(kJunkFrom)) {
        result.failure = kServerStopped;
        return result;
    }
    std::mt19937 random(attempt);
    const auto junkStart = std::chrono::steady_clock::now();
    for (uint64_t n = 0; clock.seconds() < kJunkTo; ++n) {
        std::vector<uint8_t> junk;
        if (n % 2 == 0) {
            junk.resize(1 + random() % 1400);
            for (uint8_t& b : junk)
                b = static_cast<uint8_t>(random());
        } else {
            nettest::HeaderFields fields;
            fields.version = 3;
            fields.reset = true;
            fields.pilotOn = true;
            fields.hasGain = true;
            fields.gainCode = 2047;
            const auto offset = static_cast<int64_t>(random() % 384'000) - 192'000;
            fields.timestamp = static_cast<uint32_t>(static_cast<int64_t>(stream.nextTimestamp()) + offset);
            fields.duration = 2040;
            nettest::ResetFields reset;
            for (uint8_t& b : reset.block)
                b = static_cast<uint8_t>(random());
            std::vector<uint8_t> payload(100 + random() % 600);
            for (uint8_t& b : payload)
                b = static_cast<uint8_t>(random());
            junk = nettest::buildPacket(fields, payload, reset);
        }
        result.junkSent += nettest::sendUdp(session.port, junk) ? 1 : 0;
        if (n % 100 == 99)
            std::this_thread::sleep_until(junkStart + std::chrono::duration<double>(static_cast<double>(n + 1) /
                                                                                    kJunkPerSecond));
    }
    if (!clock.waitUntil(kSeconds)) {
        result.failure = kServerStopped;
        return result;
    }
    // What was sent last plays one decoder delay later.
    const size_t streamEnd = recorder.written.load(std::memory_order_acquire);
    stream.stop();
    if (!session.program->running()) {
        result.failure = "the program ended under the junk";
        return result;
    }

    result.log = logText(session.home.path());
    size_t first = 0;
    while (first < streamEnd && recorder.samples[first] == 0.0f)
        ++first;
    constexpr size_t kBlock = 4800; // 25 ms
    const size_t from = first + static_cast<size_t>(2 * kRate); // after the fade-in
    if (from + static_cast<size_t>(10 * kRate) > streamEnd) {
        result.failure = "too little of the stream was recorded";
        return result;
    }
    result.lowestLevel = 1e9;
    double previousPhase = 0.0;
    double previousAdvance = 0.0;
    int inRun = 0; // blocks in a row with no break in the recording
    for (size_t at = from; at + kBlock <= streamEnd; at += kBlock) {
        if (recordingBrokenWithin(recorder, at, at + kBlock)) {
            inRun = 0;
            continue;
        }
        const std::vector<double> block(recorder.samples.begin() + static_cast<std::ptrdiff_t>(at),
                                        recorder.samples.begin() + static_cast<std::ptrdiff_t>(at + kBlock));
        const std::complex<double> pilot = playertest::tonePhasor(block, 19000.0, kRate);
        const double level = std::abs(pilot) / StreamSender::pilotLevel();
        if (level < result.lowestLevel)
            result.where = "lowest at " + std::to_string(static_cast<double>(at - first) / kRate) + " s";
        result.lowestLevel = std::min(result.lowestLevel, level);
        result.highestLevel = std::max(result.highestLevel, level);
        ++result.blocks;
        // Phase against a nominal 19 kHz; its advance per block changes
        // slowly with the resampling, a step shows as a jump of the advance.
        const double phase = std::arg(pilot) - kTwoPi * 19000.0 * static_cast<double>(at) / kRate;
        const double advance = std::remainder(phase - previousPhase, kTwoPi);
        const double step = std::fabs(std::remainder(advance - previousAdvance, kTwoPi)) * 180.0 / playertest::kPi;
        if (inRun >= 2 && step > result.largestStepDegrees) {
            result.largestStepDegrees = step;
            result.where += ", step at " + std::to_string(static_cast<double>(at - first) / kRate) + " s";
        }
        previousPhase = phase;
        previousAdvance = advance;
        ++inRun;
    }
    return result;
}

} // namespace

TEST(JackProgram, JunkResetPacketsNeverMoveThePilot)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const JunkPilotResult result =
        apptest::runWithOneRetry([&](int attempt) { return runJunkResets(jack, binary, attempt); });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "");
    // At a nominal 9 % the allowed 8 to 10 % is within 1/9 of the level.
    std::cout << result.junkSent << " junk datagrams; pilot over " << result.blocks << " blocks between "
              << result.lowestLevel * 9.0 << " % and " << result.highestLevel * 9.0
              << " % on a 9 % scale (stream level " << StreamSender::pilotLevel() * 100.0f << " %); largest phase step "
              << result.largestStepDegrees << " degrees (" << result.where << ")\n";
    if (result.lowestLevel < 8.0 / 9.0 || result.largestStepDegrees > 10.0)
        std::cout << "the program's log:\n" << result.log << "\n";
    EXPECT_GE(static_cast<double>(result.junkSent), 0.9 * 10'000 * 20);
    EXPECT_GE(result.blocks, 400u);
    EXPECT_GE(result.lowestLevel, 8.0 / 9.0);
    EXPECT_LE(result.highestLevel, 10.0 / 9.0);
    EXPECT_LE(result.largestStepDegrees, 10.0);
}

namespace {

// A setting changed the way the web interface sends it: a "/json" POST.
std::string postSetting(int webPort, int id, const std::string& value)
{
    webtest::TestClient client(webPort);
    client.send("POST /json-1/{\"" + std::to_string(id) + "\":{\"new_value\":\"" + value +
                "\"}} HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(webPort) + "\r\n\r\n");
    return client.readAll(10s);
}

constexpr int kDecoderEnabledId = 4646;
constexpr int kDecoderPortId = 4647;

struct SwitchResult {
    std::string skipped;
    std::string failure;
    double oldBeforeOff = 0.0;       // the old programme's 1 kHz before the switch
    double oldAfterOn = 0.0;         // its largest 1 kHz block in the first second after on
    double newAfterOn = 0.0;         // the new programme's 1.5 kHz, largest block within 5 s
    double oldAfterPortChange = 0.0; // the programme of the old port (1.5 kHz) in the first second
    double newAfterPortChange = 0.0; // the new port's programme (1 kHz), within 4 s
    std::string log;                 // the program's, with the replies to the switches
};

// The largest level of `hz` over 25 ms blocks in [from, from + seconds).
double largestToneIn(const Recorder& recorder, size_t from, double seconds, double hz)
{
    constexpr size_t kBlock = 4800;
    double largest = 0.0;
    const auto to = from + static_cast<size_t>(seconds * kRate);
    for (size_t at = from; at + kBlock <= to; at += kBlock)
        if (!recordingBrokenWithin(recorder, at, at + kBlock))
            largest = std::max(largest, toneLevel(recorder, at, kBlock, hz));
    return largest;
}

// One programme (1 and 3 kHz) plays; the decoder is switched off and on
// through the web interface and, a second later, another programme (1.5
// and 4.5 kHz) is sent; then the stream port is changed and the first
// programme comes on the new port. The first second after each change must
// hold nothing of the programme before it (the decoder holds one second of
// it), and the new programme must play.
SwitchResult runSwitches(JackLibrary& jack, const std::string& binary, int attempt)
{
    SwitchResult result;
    const int webPort = webtest::freeTcpPort();
    ProgramSession session(jack, binary, "qmuxswitch" + std::to_string(attempt) + "_", 60.0, webPort);
    if (!session.playingFor(result))
        return result;
    Recorder& recorder = session.recorder;
    auto settle = [&](double seconds) {
        recorder.waitForFrames(recorder.played.load() + static_cast<uint64_t>(seconds * kRate));
    };

    auto first = std::make_unique<PacedStream>(recorder, session.port, 1.0, 1'000'000);
    settle(4.0);
    result.oldBeforeOff = largestToneIn(recorder, recorder.written.load() - static_cast<size_t>(kRate), 0.5, 1000.0);
    if (postSetting(webPort, kDecoderEnabledId, "0").rfind("HTTP/1.0 200", 0) != 0) {
        result.failure = "switching the decoder off through the web interface failed";
        return result;
    }
    first->stop();
    // Switched off, the program closes its device: its JACK port goes.
    if (!testing_support::eventually([&] { return session.outputPort(jack).empty(); }, 20s)) {
        result.failure = "the program kept its device open when switched off";
        return result;
    }
    settle(0.5);
    result.log = "reply to on: " + postSetting(webPort, kDecoderEnabledId, "1").substr(0, 300) + "\n";
    // The program opens its device anew. Its output is connected the moment
    // its port appears, so the recording holds what it plays from its first
    // periods on, where a composite kept from before the switch would come.
    // The new programme comes a second later, so nothing of it can hide what
    // is played first.
    if (std::string failed = session.connectOutput(jack); !failed.empty()) {
        result.failure = failed;
        return result;
    }
    const size_t connectedAt = recorder.written.load();
    settle(1.2);
    // The program's output reaches the recording from the first cycle after
    // the connection; before it the unconnected port recorded zeros, and a
    // block across that step would read its splash as a tone.
    size_t onAt = connectedAt;
    while (onAt < connectedAt + kRate / 10 && recorder.samples[onAt] == 0.0f)
        ++onAt;
    auto second = std::make_unique<PacedStream>(recorder, session.port, 1.5, 80'000'000);
    settle(4.0);
    result.oldAfterOn = largestToneIn(recorder, onAt, 1.0, 1000.0);
    result.newAfterOn = largestToneIn(recorder, onAt, 5.0, 1500.0);

    const int newPort = nettest::freeUdpPort();
    second->stop();
    const std::string reply = postSetting(webPort, kDecoderPortId, std::to_string(newPort));
    // The change is applied while the request is answered; a JACK period
    // may still carry what was played before.
    const size_t changedAt = recorder.written.load() + 2048;
    auto third = std::make_unique<PacedStream>(recorder, newPort, 1.0, 300'000'000);
    settle(4.5);
    result.oldAfterPortChange = largestToneIn(recorder, changedAt, 1.0, 1500.0);
    result.newAfterPortChange = largestToneIn(recorder, changedAt, 4.0, 1000.0);
    third->stop();
    result.log += logText(session.home.path());
    if (!session.program->running())
        result.failure = "the program ended";
    else if (reply.rfind("HTTP/1.0 200", 0) != 0)
        result.failure = "the port change was refused: " + reply.substr(0, 200);
    return result;
}

} // namespace

TEST(JackProgram, NoOldProgrammeAfterTheDecoderIsSwitchedOffAndOnOrItsPortChanges)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const SwitchResult result =
        apptest::runWithOneRetry([&](int attempt) { return runSwitches(jack, binary, attempt); });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "");
    std::cout << "1 kHz before off " << result.oldBeforeOff << ", in the first second after on " << result.oldAfterOn
              << "; new programme after on " << result.newAfterOn << "; old port's programme after the change "
              << result.oldAfterPortChange << ", new port's " << result.newAfterPortChange << "\n";
    if (result.newAfterOn == 0.0 || result.newAfterPortChange == 0.0 || result.oldAfterOn > 0.0)
        std::cout << result.log << "\n";
    ASSERT_GT(result.oldBeforeOff, 0.05) << "the first programme did not play";
    const double silence = 0.01 * result.oldBeforeOff; // 40 dB below it
    EXPECT_LT(result.oldAfterOn, silence) << "the old programme played after the decoder was switched on";
    EXPECT_GT(result.newAfterOn, 0.3 * result.oldBeforeOff) << "the new programme did not play";
    EXPECT_LT(result.oldAfterPortChange, silence) << "the old port's programme played after the change";
    EXPECT_GT(result.newAfterPortChange, 0.3 * result.oldBeforeOff) << "the new port's programme did not play";
}

namespace {

// ---- restarted encoders and forged timestamps ----

// Sets `done` and joins `thread` when the scope ends, however it ends (an
// assertion may return early).
struct JoinWhenDone {
    std::atomic<bool>& done;
    std::thread& thread;
    ~JoinWhenDone()
    {
        done.store(true);
        thread.join();
    }
};

// A forged copy's timestamp offset, within `window` samples either way: on
// the stream's 2040-sample packet grid, or anywhere.
int64_t forgedOffset(std::mt19937& random, int64_t window, bool onGrid)
{
    return onGrid ? (static_cast<int64_t>(random() % (2 * window / 2040 + 1)) - window / 2040) * 2040
                  : static_cast<int64_t>(random() % (2 * window + 1)) - window;
}

size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

struct RestartResult {
    std::string skipped;
    std::string failure;
    std::vector<std::string> kinds;  // of each restart
    std::vector<double> seconds;     // from its first reset packet to its sound, -1 when none came
    size_t bufferResets = 0;         // "Buffer out of range" lines before a restart
    size_t phaseShiftLines = 0;      // "Pilot phase shift detected" lines in the program's log
};

// An encoder restarted 20 times, each stream 1 to 8 s long, its new start
// timestamps back at 0, a little back, far ahead, across 2^32 or a little
// ahead, after no pause or up to 3 s of pause; twice right after the
// program reset its output buffer (a stream sent slower than its clock
// runs it low until "Buffer out of range ... resetting"). Each stream's
// left tone has its own frequency (alternating), so its sound is told from
// the previous stream's in the recording.
RestartResult runRestarts(JackLibrary& jack, const std::string& binary, int attempt)
{
    constexpr int kRestarts = 20;
    constexpr double kToneA = 1000.0;
    constexpr double kToneB = 1600.0;
    enum Kind { kBackToZero, kLittleBack, kFarAhead, kAcrossWrap, kLittleAhead, kKinds };
    const char* kindNames[] = {"back to 0", "a little back", "far ahead", "across 2^32", "a little ahead"};
    RestartResult result;
    ProgramSession session(jack, binary, "qmuxrestart" + std::to_string(attempt) + "_", 260.0);
    if (!session.playingFor(result))
        return result;

    std::mt19937 random(34 + static_cast<unsigned>(attempt));
    auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(random); };
    auto samples = [](double seconds) { return static_cast<uint64_t>(seconds * kRate); };
    codec_test::StreamSettings settings;

    std::vector<size_t> restartAt; // recording index at each restart's first reset packet
    std::vector<double> tones;
    uint64_t previousEnd = 0;
    for (int k = 0; k <= kRestarts; ++k) {
        const bool beforeReset = k == 7 || k == 15;
        const bool afterReset = k == 8 || k == 16;
        const auto kind = static_cast<Kind>((k - 1) % kKinds);
        const double seconds = uniform(1.0, 8.0);
        uint64_t start = 1'000'000;
        if (k > 0) {
            switch (kind) {
            case kBackToZero: start = 0; break;
            case kLittleBack: start = static_cast<uint32_t>(previousEnd - samples(uniform(0.3, 5.0))); break;
            case kFarAhead: start = static_cast<uint32_t>(previousEnd + samples(uniform(30.0, 3000.0))); break;
            case kAcrossWrap: start = (uint64_t{1} << 32) - samples(uniform(0.2, 0.9) * seconds); break;
            default: start = static_cast<uint32_t>(previousEnd + samples(uniform(0.5, 1.8))); break;
            }
            // No pause, a short one, or one of up to 3 s; none after a reset.
            const int pause = afterReset ? 0 : k % 3;
            if (pause > 0 && !CardClock(session.recorder).waitUntil(pause == 1 ? uniform(0.0, 0.4) : uniform(0.5, 3.0))) {
                result.failure = kServerStopped;
                return result;
            }
            result.kinds.push_back(std::string(kindNames[kind]) + (afterReset ? " (after a buffer reset)" : ""));
        }
        StreamSender sender(settings, start);
        sender.leftHz = k % 2 == 0 ? kToneA : kToneB;
        tones.push_back(sender.leftHz);
        restartAt.push_back(session.recorder.written.load(std::memory_order_acquire));
        if (std::string failed = sendStream(session.recorder, session.port, sender, seconds); !failed.empty()) {
            result.failure = failed;
            return result;
        }
        if (beforeReset) {
            // The same stream sent slower than its clock runs the buffer low
            // until the program resets it; the next restart follows.
            const size_t resetsBefore = countOf(logText(session.home.path()), "Buffer out of range");
            auto lastLook = std::chrono::steady_clock::now();
            auto reset = [&] { return countOf(logText(session.home.path()), "Buffer out of range") > resetsBefore; };
            const std::string failed = sendStream(session.recorder, session.port, sender, 30.0, 1.4, [&] {
                if (std::chrono::steady_clock::now() - lastLook < 200ms)
                    return false;
                lastLook = std::chrono::steady_clock::now();
                return reset();
            });
            if (!failed.empty()) {
                result.failure = failed;
                return result;
            }
            result.bufferResets += reset() ? 1 : 0;
        }
        previousEnd = sender.nextTimestamp();
    }
    session.recorder.waitForFrames(session.recorder.played.load() + static_cast<uint64_t>(3 * kRate));
    const size_t stopAt = session.recorder.written.load(std::memory_order_acquire);
    if (!session.program->running()) {
        result.failure = "the program ended while playing";
        return result;
    }
    result.phaseShiftLines = countOf(logText(session.home.path()), "Pilot phase shift detected");

    // Sound of a stream: its left tone at a third of the level the tone has
    // over most of the recording, for 50 ms on end.
    constexpr size_t kLength = 3840; // 20 ms: whole cycles of both tones, of 3 kHz and of the pilot
    constexpr size_t kHop = 960;
    const auto& rec = session.recorder.samples;
    double reference[2];
    for (int t = 0; t < 2; ++t) {
        std::vector<double> levels = toneLevels(rec, 0, stopAt, t == 0 ? kToneA : kToneB, kLength, kHop * 20);
        std::sort(levels.begin(), levels.end());
        reference[t] = levels.empty() ? 0.0 : levels[levels.size() * 4 / 5];
    }
    for (int k = 1; k <= kRestarts; ++k) {
        const double reference_ = reference[tones[k] == kToneA ? 0 : 1];
        const size_t from = restartAt[k];
        const size_t to = std::min(stopAt, from + static_cast<size_t>(6 * kRate));
        const std::vector<double> levels = toneLevels(rec, from, to, tones[k], kLength, kHop);
        result.seconds.push_back(toneOnsetSeconds(levels, reference_ / 3.0, kLength, kHop));
    }
    return result;
}

} // namespace

TEST(JackProgramTakeover, RestartedEncoderSoundsWithinTwoSecondsWhateverItsNewTimestamps)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const RestartResult result = apptest::runWithOneRetry([&](int attempt) { return runRestarts(jack, binary, attempt); });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "");
    ASSERT_EQ(result.seconds.size(), result.kinds.size());
    std::cout << "restart to sound (s):\n";
    for (size_t k = 0; k < result.seconds.size(); ++k)
        std::cout << "  " << k + 1 << " " << result.kinds[k] << ": " << result.seconds[k] << "\n";
    EXPECT_EQ(result.bufferResets, 2u) << "the slow streams did not make the program reset its buffer";
    // A restart or a buffer reset moves the pilot's phase once: at most one
    // report each, not one per block the correction takes.
    std::cout << "\"Pilot phase shift detected\" lines: " << result.phaseShiftLines << "\n";
    EXPECT_LE(result.phaseShiftLines, result.kinds.size() + result.bufferResets);
    for (size_t k = 0; k < result.seconds.size(); ++k) {
        EXPECT_GE(result.seconds[k], 0.0) << "restart " << k + 1 << " (" << result.kinds[k] << ") never sounded";
        EXPECT_LE(result.seconds[k], 2.0) << "restart " << k + 1 << " (" << result.kinds[k] << ")";
    }
}

namespace {

struct JitteredRestartResult {
    std::string skipped;
    std::string failure;
    std::vector<double> pauses;  // before each restart, seconds
    std::vector<double> seconds; // from its first reset packet's arrival to its sound, -1 when none came
    std::string log;
};

// An encoder protected 8+3 that starts at 1,000,000 and is restarted from
// timestamp 0 after a pause of 0.3 s, then again after 2 s, each datagram
// sent 0 to 100 ms late (uniformly) but for each stream's first two: its
// first reset packet leaves 60 ms late and the packet after it on time, so
// the new stream's second packet comes first. Each stream's left tone has
// its own frequency (alternating), so its sound is told from the previous
// stream's in the recording.
JitteredRestartResult runJitteredRestarts(JackLibrary& jack, const std::string& binary, int attempt)
{
    constexpr double kJitterSeconds = 0.1;
    constexpr double kFirstLate = 0.06;
    constexpr double kPauses[] = {0.3, 2.0};
    constexpr double kFirstSeconds = 4.0;
    constexpr double kRestartedSeconds = 6.0;
    constexpr double kTones[] = {1000.0, 1600.0};
    constexpr double kPacketSeconds = 2040.0 / kRate;
    JitteredRestartResult result;
    ProgramSession session(jack, binary, "qmuxjitterrestart" + std::to_string(attempt) + "_", 30.0);
    if (!session.playingFor(result))
        return result;

    std::mt19937 random(71 + static_cast<unsigned>(attempt));
    std::uniform_real_distribution<double> late(0.0, kJitterSeconds);
    TimedSends sends;
    std::vector<double> firstResetArrival; // of each stream, seconds from the first stream's start
    std::vector<double> streamEnd;         // the due time of the packet after each stream's last
    double start = 0.0;
    for (size_t k = 0; k <= std::size(kPauses); ++k) {
        StreamSender sender(codec_test::StreamSettings{}, k == 0 ? 1'000'000 : 0);
        sender.resetInterval = 94;
        sender.leftHz = kTones[k % 2];
        RecoveredStream stream(sender);
        const int packets = static_cast<int>((k == 0 ? kFirstSeconds : kRestartedSeconds) / kPacketSeconds);
        for (int i = 0; i < packets; ++i) {
            const double due = start + i * kPacketSeconds;
            for (nettest::Bytes& datagram : stream.next())
                sends.emplace_back(due + (i == 0 ? kFirstLate : i == 1 ? 0.0 : late(random)), std::move(datagram));
        }
        firstResetArrival.push_back(start + kFirstLate);
        streamEnd.push_back(start + packets * kPacketSeconds);
        if (k < std::size(kPauses)) {
            result.pauses.push_back(kPauses[k]);
            start = streamEnd.back() + kPauses[k];
        }
    }
    RestartOnsets played =
        playRestarts(session, std::move(sends), firstResetArrival, streamEnd, kTones, kRestartedSeconds);
    result.failure = played.failure;
    result.log = std::move(played.log);
    result.seconds = std::move(played.seconds);
    return result;
}

} // namespace

// A restarted encoder whose datagrams the network reorders (its first reset
// packet overtaken by the packet after it) is taken over at that first
// reset packet and heard one decoder delay after it came, whether the old
// stream's programme still plays (a short pause) or has run out.
TEST(JackProgramTakeover, RestartedEncoderUnderJitterSoundsOneDelayAfterItsFirstResetPacket)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const JitteredRestartResult result =
        apptest::runWithOneRetry([&](int attempt) { return runJitteredRestarts(jack, binary, attempt); });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "");
    ASSERT_EQ(result.seconds.size(), result.pauses.size());
    for (size_t k = 0; k < result.seconds.size(); ++k) {
        std::cout << "restart from 0 after a pause of " << result.pauses[k] << " s: sounds " << result.seconds[k]
                  << " s after its first reset packet came\n";
        EXPECT_GE(result.seconds[k], 0.0) << "the restart after " << result.pauses[k] << " s never sounded";
        EXPECT_LE(result.seconds[k], kDelaySeconds + 0.1) << "the restart after " << result.pauses[k] << " s";
    }
    if (HasFailure())
        printLogLinesWith(result.log, {"stream", "reset packet", "too late"});
}

namespace {

struct JumpedRestartResult {
    std::string skipped;
    std::string failure;
    std::vector<std::string> kinds; // of each restart
    std::vector<double> seconds;    // from its first packet to its sound, -1 when none came
    size_t bufferEmpty = 0;         // "Buffer empty: had to jump" lines
    size_t modulatorResets = 0;     // "Received unexpected timestamp" lines
    std::string log;
};

// An encoder protected 8+3 with 2 % of its datagrams lost (never a stream's
// first), restarted after pauses of 0.3, 0.5, 1 and 2 s, first in order,
// then with each datagram but a stream's first 0 to 100 ms late: each time
// its timestamps go on 1 s further than the pause, on the old stream's
// 2,040-sample packet grid, so that its packets come 1 s ahead of the old
// stream's pace. Each stream's left tone has its own frequency
// (alternating).
JumpedRestartResult runJumpedRestarts(JackLibrary& jack, const std::string& binary, int attempt)
{
    constexpr double kPauses[] = {0.3, 0.5, 1.0, 2.0, 0.3, 0.5, 1.0, 2.0};
    constexpr size_t kJitteredFrom = 4;
    constexpr double kJitterSeconds = 0.1;
    constexpr double kStreamSeconds = 2.5;
    constexpr double kTones[] = {1000.0, 1600.0};
    constexpr uint32_t kD = 2040;
    constexpr double kPacketSeconds = double{kD} / kRate;
    JumpedRestartResult result;
    ProgramSession session(jack, binary, "qmuxjumprestart" + std::to_string(attempt) + "_", 50.0);
    if (!session.playingFor(result))
        return result;

    std::mt19937 random(83 + static_cast<unsigned>(attempt));
    std::uniform_real_distribution<double> late(0.0, kJitterSeconds);
    TimedSends sends;
    std::vector<double> firstArrival; // of each stream, seconds from the first stream's start
    std::vector<double> streamEnd;    // the due time of the packet after each stream's last
    double start = 0.0;
    uint32_t timestamp = 1'000'000;
    const int packets = static_cast<int>(kStreamSeconds / kPacketSeconds);
    for (size_t k = 0; k <= std::size(kPauses); ++k) {
        StreamSender sender(codec_test::StreamSettings{}, timestamp);
        sender.resetInterval = 94;
        sender.leftHz = kTones[k % 2];
        RecoveredStream stream(sender);
        const bool jittered = k > kJitteredFrom;
        for (int i = 0; i < packets; ++i) {
            const double due = start + i * kPacketSeconds;
            for (nettest::Bytes& datagram : stream.next()) {
                if (i > 0 && random() % 50 == 0)
                    continue; // lost
                sends.emplace_back(due + (jittered && i > 0 ? late(random) : 0.0), std::move(datagram));
            }
        }
        firstArrival.push_back(start);
        streamEnd.push_back(start + packets * kPacketSeconds);
        timestamp += static_cast<uint32_t>(packets) * kD;
        if (k < std::size(kPauses)) {
            const double pause = kPauses[k];
            result.kinds.push_back(std::string(k + 1 > kJitteredFrom ? "jittered, " : "in order, ") + "pause "
                                   + std::to_string(pause).substr(0, 3) + " s");
            start = streamEnd.back() + pause;
            timestamp += static_cast<uint32_t>(std::lround((pause + 1.0) * kRate / kD)) * kD;
        }
    }
    RestartOnsets played = playRestarts(session, std::move(sends), firstArrival, streamEnd, kTones, kStreamSeconds);
    result.failure = played.failure;
    result.log = std::move(played.log);
    result.seconds = std::move(played.seconds);
    result.bufferEmpty = timesLogged(result.log, "Buffer empty: had to jump");
    result.modulatorResets = timesLogged(result.log, "Received unexpected timestamp");
    return result;
}

} // namespace

// An encoder restarted after a short pause with its timestamps jumped
// ahead on the same packet grid (its packets come 1 s ahead of the old
// stream's pace, further than a network path could explain) starts a new
// stream: heard one decoder delay after its first packet (not sooner: the
// old stream's last packets play out), with no run of jumps over an empty
// buffer.
TEST(JackProgramTakeover, EncoderRestartedWithItsTimestampsJumpedAheadOnItsGridSoundsOneDelayAfterItsFirstPacket)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const JumpedRestartResult result =
        apptest::runWithOneRetry([&](int attempt) { return runJumpedRestarts(jack, binary, attempt); });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "");
    ASSERT_EQ(result.seconds.size(), result.kinds.size());
    for (size_t k = 0; k < result.seconds.size(); ++k) {
        std::cout << "restart " << k + 1 << " (" << result.kinds[k] << "): sounds " << result.seconds[k]
                  << " s after its first packet\n";
        // (Not sooner either: the old stream's last second plays out.)
        EXPECT_GE(result.seconds[k], kDelaySeconds - 0.1)
            << "restart " << k + 1 << " (" << result.kinds[k] << ") sounded too soon, or never";
        EXPECT_LE(result.seconds[k], kDelaySeconds + 0.1) << "restart " << k + 1 << " (" << result.kinds[k] << ")";
    }
    std::cout << result.bufferEmpty << " jumps over an empty buffer, " << result.modulatorResets
              << " modulator resets\n";
    EXPECT_EQ(result.bufferEmpty, 0u) << "jumps over an empty buffer";
    // The start and each restart once: no more reset lines than the
    // restarts themselves.
    EXPECT_LE(result.modulatorResets, result.kinds.size() + 1) << "modulator resets";
    if (HasFailure())
        printLogLinesWith(result.log, {"stream", "reset packet", "Buffer empty", "unexpected timestamp"});
}

namespace {

struct BackRestartResult {
    std::string skipped;
    std::string failure;
    std::vector<std::string> kinds; // of each restart
    std::vector<double> pauses;     // before each restart, seconds
    std::vector<double> seconds;    // from its first packet to its sound, -1 when none came
    std::vector<double> silences;   // the longest stretch at each restart where neither stream sounds
    size_t invalidLength = 0;       // "has no valid length" lines
    size_t undecipherable = 0;      // "Undecipherable code" lines
    std::string log;
};

// An encoder protected 8+3 with 2 % of its datagrams lost (never a
// stream's first), restarted again and again with its timestamps back on
// the old stream's 2,040-sample packet grid, so that its first packets
// land on places the old stream decoded: after pauses of 0, 0.05 and 0.1 s
// 0.2, 0.15 and 0.1 s back from where the old stream stopped, with each
// datagram but a stream's first 0 to 30 ms late (its packets come 0.2 s
// behind the old stream's pace, just beyond the spread of the network);
// then after pauses of 0, 0.3, 0.5, 1 and 2 s, 1 s back, in order. Each
// stream's left tone has its own frequency (alternating).
BackRestartResult runBackRestarts(JackLibrary& jack, const std::string& binary, int attempt)
{
    struct Restart {
        double pause;
        double back;
        double jitter;
    };
    constexpr Restart kRestarts[] = {{0.0, 0.2, 0.03}, {0.05, 0.15, 0.03}, {0.1, 0.1, 0.03}, {0.0, 1.0, 0.0},
                                     {0.3, 1.0, 0.0},  {0.5, 1.0, 0.0},    {1.0, 1.0, 0.0},  {2.0, 1.0, 0.0}};
    constexpr double kStreamSeconds = 2.5;
    constexpr double kTones[] = {1000.0, 1600.0};
    constexpr uint32_t kD = 2040;
    constexpr double kPacketSeconds = double{kD} / kRate;
    BackRestartResult result;
    ProgramSession session(jack, binary, "qmuxbackrestart" + std::to_string(attempt) + "_", 50.0);
    if (!session.playingFor(result))
        return result;

    std::mt19937 random(97 + static_cast<unsigned>(attempt));
    TimedSends sends;
    std::vector<double> firstArrival; // of each stream, seconds from the first stream's start
    std::vector<double> streamEnd;    // the due time of the packet after each stream's last
    double start = 0.0;
    uint32_t timestamp = 1'000'000;
    double jitter = kRestarts[0].jitter;
    const int packets = static_cast<int>(kStreamSeconds / kPacketSeconds);
    for (size_t k = 0; k <= std::size(kRestarts); ++k) {
        StreamSender sender(codec_test::StreamSettings{}, timestamp);
        sender.resetInterval = 94;
        sender.leftHz = kTones[k % 2];
        RecoveredStream stream(sender);
        std::uniform_real_distribution<double> late(0.0, jitter);
        for (int i = 0; i < packets; ++i) {
            const double due = start + i * kPacketSeconds;
            for (nettest::Bytes& datagram : stream.next()) {
                if (i > 0 && random() % 50 == 0)
                    continue; // lost
                sends.emplace_back(due + (i > 0 && jitter > 0.0 ? late(random) : 0.0), std::move(datagram));
            }
        }
        firstArrival.push_back(start);
        streamEnd.push_back(start + packets * kPacketSeconds);
        timestamp += static_cast<uint32_t>(packets) * kD;
        if (k < std::size(kRestarts)) {
            const Restart& next = kRestarts[k];
            std::ostringstream kind;
            kind << "pause " << next.pause << " s, " << next.back << " s back"
                 << (next.jitter > 0.0 ? ", jittered" : ", in order");
            result.kinds.push_back(kind.str());
            result.pauses.push_back(next.pause);
            start = streamEnd.back() + next.pause;
            timestamp -= static_cast<uint32_t>(std::lround(next.back * kRate / kD)) * kD;
            jitter = next.jitter;
        }
    }
    RestartOnsets played = playRestarts(session, std::move(sends), firstArrival, streamEnd, kTones, kStreamSeconds);
    result.failure = played.failure;
    result.seconds = std::move(played.seconds);
    result.log = std::move(played.log);
    result.invalidLength = countOf(result.log, "has no valid length");
    result.undecipherable = countOf(result.log, "Undecipherable code");
    if (!result.failure.empty())
        return result;

    // Silence at each restart: where neither stream's tone sounds, from the
    // old stream's end to a little after the new one should sound.
    result.silences = apptest::restartSilences(recordingUpTo(session.recorder, session.recorder.written.load()),
                                               played.origin, firstArrival, streamEnd, kTones);
    return result;
}

} // namespace

// An encoder restarted with its timestamps back on the old stream's grid
// (its first packets at places the old stream decoded) is taken over and
// heard one decoder delay after its first packet: 0.1 to 0.2 s back right
// after the old stream's last packet, under jitter, where its packets come
// just beyond the spread of the old stream's own behind its pace, and 1 s
// back after pauses of up to 2 s. The programme is silent at a restart no
// longer than the pause and the old stream's last half second, which the
// takeover cuts, and nothing is rebuilt from the two streams' rows.
TEST(JackProgramTakeover, EncoderRestartedWithItsTimestampsBackOnItsGridSoundsOneDelayAfterItsFirstPacket)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const BackRestartResult result =
        apptest::runWithOneRetry([&](int attempt) { return runBackRestarts(jack, binary, attempt); });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "");
    ASSERT_EQ(result.seconds.size(), result.kinds.size());
    ASSERT_EQ(result.silences.size(), result.kinds.size());
    for (size_t k = 0; k < result.seconds.size(); ++k) {
        std::cout << "restart " << k + 1 << " (" << result.kinds[k] << "): sounds " << result.seconds[k]
                  << " s after its first packet, " << result.silences[k] << " s silent\n";
        EXPECT_GE(result.seconds[k], 0.0) << "restart " << k + 1 << " (" << result.kinds[k] << ") never sounded";
        EXPECT_LE(result.seconds[k], kDelaySeconds + 0.1) << "restart " << k + 1 << " (" << result.kinds[k] << ")";
        EXPECT_LE(result.silences[k], result.pauses[k] + 0.6) << "restart " << k + 1 << " (" << result.kinds[k] << ")";
    }
    EXPECT_EQ(result.invalidLength, 0u) << "rebuilt packets without a valid length";
    EXPECT_EQ(result.undecipherable, 0u) << "undecipherable blocks decoded";
    if (HasFailure())
        printLogLinesWith(result.log, {"stream", "reset packet", "Buffer empty", "unexpected timestamp", "valid length",
                                       "Undecipherable", "do not agree"});
}

namespace {

// The stream's datagram with a header field of `width` bits from bit
// `first` on (most significant bit first) set to `value`.
nettest::Bytes withHeaderBits(nettest::Bytes datagram, int first, int width, uint32_t value)
{
    for (int i = 0; i < width; ++i) {
        const int bit = first + i;
        const auto mask = static_cast<uint8_t>(0x80u >> (bit % 8));
        if (((value >> (width - 1 - i)) & 1u) != 0)
            datagram[static_cast<size_t>(bit / 8)] |= mask;
        else
            datagram[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~mask);
    }
    return datagram;
}

// The stream's datagram with another timestamp: version 3 with a gain and
// no extras puts the 32-bit timestamp 28 bits into the datagram.
nettest::Bytes withTimestamp(nettest::Bytes datagram, uint32_t timestamp)
{
    return withHeaderBits(std::move(datagram), 28, 32, timestamp);
}

struct ForgedResult {
    std::string skipped;
    std::string failure;
    size_t backwardJumps = 0;       // "Buffer empty: had to jump from X to Y" with Y before X
    size_t disturbedDuringFlood = 0; // 1 ms windows off the stream's tone during the flood
    double secondsBack = -1.0;      // from the flood's end to the last window off the stream's tone
    size_t phaseShiftLines = 0;     // "Pilot phase shift detected" lines in the program's log
    uintmax_t logBytesFromFlood = 0; // the log's growth from the flood's start to the run's end
};

// An unprotected stream (a reset packet every quarter second) and, for 5 s
// of it, 1,000 datagrams a second copied from its last 200 packets with
// timestamps of its live window (within 3 s either side, half of them on
// its packet grid). The recording is judged by the stream's 1 kHz tone in
// 1 ms windows (whole cycles of every other tone in the composite): where
// the stream plays, its level holds and its phase runs on without a step.
ForgedResult runForged(JackLibrary& jack, const std::string& binary, int attempt)
{
    constexpr double kBefore = 4.0;
    constexpr double kFlood = 5.0;
    constexpr double kAfter = 5.0;
    ForgedResult result;
    ProgramSession session(jack, binary, "qmuxforged" + std::to_string(attempt) + "_", kBefore + kFlood + kAfter + 40.0);
    if (!session.playingFor(result))
        return result;

    codec_test::StreamSettings settings;
    StreamSender sender(settings);
    sender.resetInterval = 47;
    std::mutex recentMutex;
    std::vector<nettest::Bytes> recent;
    std::atomic<uint32_t> live{0};
    std::atomic<bool> flooding{false};
    std::atomic<bool> done{false};
    std::thread forger([&] {
        std::mt19937 random(2);
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; !done.load(); ++i) {
            std::this_thread::sleep_until(begin + std::chrono::microseconds(1000 * (i + 1)));
            if (!flooding.load())
                continue;
            nettest::Bytes copy;
            {
                std::lock_guard lock(recentMutex);
                copy = recent[random() % recent.size()];
            }
            const int64_t offset = forgedOffset(random, static_cast<int64_t>(3 * kRate), i % 2 == 0);
            nettest::sendUdp(session.port, withTimestamp(copy, static_cast<uint32_t>(live.load() + offset)));
        }
    });
    const JoinWhenDone stopForger{done, forger};

    const int packets = static_cast<int>((kBefore + kFlood + kAfter) * kRate / 2040.0);
    const int floodFrom = static_cast<int>(kBefore * kRate / 2040.0);
    const int floodTo = static_cast<int>((kBefore + kFlood) * kRate / 2040.0);
    size_t floodStartAt = 0;
    size_t floodEndAt = 0;
    const CardClock clock(session.recorder);
    for (int i = 0; i < packets; ++i) {
        const uint32_t timestamp = static_cast<uint32_t>(sender.nextTimestamp());
        const nettest::Bytes datagram = sender.next();
        if (!nettest::sendUdp(session.port, datagram)) {
            result.failure = "sending to the program's port failed";
            return result;
        }
        {
            std::lock_guard lock(recentMutex);
            recent.push_back(datagram);
            if (recent.size() > 200)
                recent.erase(recent.begin());
        }
        live.store(timestamp);
        if (i == floodFrom) {
            floodStartAt = session.recorder.written.load();
            result.logBytesFromFlood = apptest::logBytes(session.home.path());
            flooding.store(true);
        }
        if (i == floodTo) {
            flooding.store(false);
            floodEndAt = session.recorder.written.load();
        }
        if (!clock.waitUntil((i + 1) * 2040.0 / kRate)) {
            result.failure = kServerStopped;
            return result;
        }
    }
    const size_t streamEndAt = session.recorder.written.load();
    session.recorder.waitForFrames(session.recorder.played.load() + static_cast<uint64_t>(2 * kRate));
    if (!session.program->running()) {
        result.failure = "the program ended while playing";
        return result;
    }
    const std::string log = logText(session.home.path());
    result.logBytesFromFlood = apptest::logBytes(session.home.path()) - result.logBytesFromFlood;
    result.phaseShiftLines = countOf(log, "Pilot phase shift detected");
    const std::string jump = "Buffer empty: had to jump from ";
    for (size_t at = log.find(jump); at != std::string::npos; at = log.find(jump, at + 1)) {
        uint64_t from = 0;
        uint64_t to = 0;
        if (std::sscanf(log.c_str() + at + jump.size(), "%lu to %lu", &from, &to) == 2 &&
            static_cast<int32_t>(static_cast<uint32_t>(to - from)) < 0)
            ++result.backwardJumps;
    }

    // The tone in 1 ms windows: level against its median over the last
    // second and a half of the stream, phase step from the window before.
    const auto& rec = session.recorder.samples;
    constexpr size_t kWindow = 192;
    auto phasorAt = [&](size_t at) {
        std::complex<double> sum = 0.0;
        for (size_t j = 0; j < kWindow; ++j)
            sum += static_cast<double>(rec[at + j]) * std::polar(1.0, -kTwoPi * static_cast<double>(at + j) / kWindow);
        return sum * 2.0 / static_cast<double>(kWindow);
    };
    std::vector<double> levels;
    for (size_t at = streamEndAt - static_cast<size_t>(1.5 * kRate); at + kWindow <= streamEndAt; at += kWindow)
        levels.push_back(std::abs(phasorAt(at)));
    std::sort(levels.begin(), levels.end());
    const double level = levels[levels.size() / 2];
    auto off = [&](std::complex<double> a, std::complex<double> before) {
        const double step = std::abs(std::arg(a / before));
        return std::abs(a) < 0.6 * level || std::abs(a) > 1.4 * level || step > 0.3;
    };
    std::complex<double> before = phasorAt(floodStartAt);
    size_t lastOff = 0;
    for (size_t at = floodStartAt + kWindow; at + kWindow <= streamEndAt; at += kWindow) {
        const std::complex<double> a = phasorAt(at);
        if (off(a, before)) {
            if (at < floodEndAt)
                ++result.disturbedDuringFlood;
            lastOff = at + kWindow;
        }
        before = a;
    }
    result.secondsBack = lastOff > floodEndAt ? static_cast<double>(lastOff - floodEndAt) / kRate : 0.0;
    return result;
}

} // namespace

TEST(JackProgramTakeover, ForgedTimestampsNeverTakePlayoutBackAndTheStreamReturnsAtOnce)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const ForgedResult result = apptest::runWithOneRetry([&](int attempt) { return runForged(jack, binary, attempt); });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "");
    std::cout << result.disturbedDuringFlood << " ms disturbed during the flood; stream back "
              << result.secondsBack << " s after the flood's end (the decoder delay of " << kDelaySeconds
              << " s included); \"Pilot phase shift detected\" " << result.phaseShiftLines
              << " times; the log grew " << result.logBytesFromFlood << " bytes from the flood's start\n";
    EXPECT_GT(result.disturbedDuringFlood, 100u) << "the forged datagrams did not reach the output";
    EXPECT_EQ(result.backwardJumps, 0u);
    EXPECT_LE(result.secondsBack, kDelaySeconds + 1.0);
    // Copies on the stream's grid decode in its place with their own pilot
    // phase: each moves the pilot, and that line, like every line a packet
    // can cause, is written once per 10 s with the count of the others (here
    // at most twice and a summary); the trace windows (about 56 KB each) come
    // at most twice a minute.
    EXPECT_LE(result.phaseShiftLines, 3u);
    EXPECT_LE(result.logBytesFromFlood, 128u * 1024u);
}

namespace {

struct UndecodableResult {
    std::string skipped;
    std::string failure;
    double secondsToSound = -1.0; // from the good stream's reset packet to its tone, -1 when none came
    size_t undecodableLines = 0;  // "cannot be decoded" in the log
    size_t bufferFullLines = 0;   // "Packet buffer full" in the log
    std::string log;
};

// A stream whose audio cannot be decoded: the encoder's channel at 96 kbit/s
// in the half-rate layout with two halves cannot follow the test tones and
// runs away to infinity after a few packets, so every block from then on
// decodes to samples that are not numbers (as the decoder's own round-trip
// test shows). Twelve seconds of it, more than the packet buffer holds (1024
// packets, 11 s), then the encoder turns good: a reset packet and the default
// layout, its programme 1.5 kHz, continuing the timestamps.
UndecodableResult runUndecodable(JackLibrary& jack, const std::string& binary, int attempt)
{
    constexpr double kUndecodableSeconds = 12.0;
    constexpr double kGoodSeconds = 4.5;
    constexpr double kGoodHz = 1500.0;
    UndecodableResult result;
    ProgramSession session(jack, binary, "qmuxundec" + std::to_string(attempt) + "_", 60.0);
    if (!session.playingFor(result))
        return result;
    Recorder& recorder = session.recorder;

    codec_test::StreamSettings runaway;
    runaway.bitrate = 96;
    runaway.halfRate = true;
    runaway.twoHalves = true;
    StreamSender bad(runaway, 2'000'000);
    if (std::string failed = sendStream(recorder, session.port, bad, kUndecodableSeconds); !failed.empty()) {
        result.failure = failed;
        return result;
    }
    StreamSender good(codec_test::StreamSettings{}, bad.nextTimestamp());
    good.toneScale = kGoodHz / 1000.0;
    const size_t resetAt = recorder.written.load(std::memory_order_acquire);
    if (std::string failed = sendStream(recorder, session.port, good, kGoodSeconds); !failed.empty()) {
        result.failure = failed;
        return result;
    }
    recorder.waitForFrames(recorder.played.load() + static_cast<uint64_t>(1.5 * kRate));
    const size_t stopAt = recorder.written.load(std::memory_order_acquire);
    result.log = logText(session.home.path());
    result.undecodableLines = countOf(result.log, "cannot be decoded");
    result.bufferFullLines = countOf(result.log, "Packet buffer full");
    if (!session.program->running()) {
        result.failure = "the program ended";
        return result;
    }

    // Sound: the good programme's left tone at a third of its level over the
    // last seconds, for 50 ms on end.
    constexpr size_t kLength = 3840; // 20 ms: whole cycles of 1.5 and 4.5 kHz and of the pilot
    constexpr size_t kHop = 960;
    std::vector<double> settled = toneLevels(recorder.samples, stopAt - static_cast<size_t>(3.0 * kRate), stopAt,
                                             kGoodHz, kLength, kHop);
    std::sort(settled.begin(), settled.end());
    const double reference = settled[settled.size() / 2];
    if (reference < 0.05) {
        result.failure = "the good stream did not play (its tone at " + std::to_string(reference) + ")";
        return result;
    }
    const std::vector<double> levels = toneLevels(recorder.samples, resetAt, stopAt, kGoodHz, kLength, kHop);
    if (const double onset = toneOnsetSeconds(levels, reference / 3.0, kLength, kHop); onset >= 0.0)
        result.secondsToSound = onset;
    return result;
}

} // namespace

// The decoder holds a second of programme: the good stream's reset packet
// must sound within that second plus one.
TEST(JackProgram, UndecodableAudioNeverFillsThePacketBufferAndTheStreamPlaysAgainAtItsNextReset)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const UndecodableResult result =
        apptest::runWithOneRetry([&](int attempt) { return runUndecodable(jack, binary, attempt); });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "") << result.log;
    std::cout << "good stream's reset to its sound: " << result.secondsToSound << " s; \"cannot be decoded\" "
              << result.undecodableLines << " times, \"Packet buffer full\" " << result.bufferFullLines << " times\n";
    if (result.secondsToSound < 0.0 || result.secondsToSound > kDelaySeconds + 1.0 || result.bufferFullLines > 0 ||
        result.undecodableLines != 1)
        std::cout << "the program's log:\n" << result.log << "\n";
    EXPECT_EQ(result.bufferFullLines, 0u);
    // Said when the stream's audio is first refused, not for each packet
    // dropped after it.
    EXPECT_EQ(result.undecodableLines, 1u);
    EXPECT_GE(result.secondsToSound, 0.0) << "the good stream never sounded";
    EXPECT_LE(result.secondsToSound, kDelaySeconds + 1.0);
    // It takes over from the undecodable stream at the decoder delay, as a
    // first start plays (its first packets held until that stream had
    // stopped add nothing), within the spread of the measurement.
    EXPECT_NEAR(result.secondsToSound, kDelaySeconds, 0.1);
}

namespace {

// ---- the delay at which a returning stream plays ----

struct ReturnResult {
    std::string skipped;
    std::string failure;
    std::vector<std::string> names;  // of each scenario
    std::vector<double> seconds;     // from its first packet to its sound, -1 when none came
    std::vector<size_t> underruns;   // "Setting readpos" after it sounded
    std::vector<size_t> resets;      // "Buffer out of range" while it played
    std::string log;
};

// One program run, one stream after another, each judged over the 20 s it
// plays: a first stream (the start, as a reference), an encoder restarted
// with no pause (timestamps back at 0), the same encoder stalled for 2.5 s
// going on from its last timestamp, and stalled again coming back 0.1 s
// ahead (an encoder restarted after the stall: its reset packet lies close
// ahead of the stream's position, where the stream's own would).
// Each part has a left tone of its own, so its sound is told from the one
// before in the recording.
ReturnResult runReturns(JackLibrary& jack, const std::string& binary, int attempt)
{
    constexpr double kPlaySeconds = 20.0;
    constexpr double kStallSeconds = 2.5;
    struct Part {
        const char* name;
        double hz;
    };
    const Part parts[] = {{"first start", 1000.0},
                          {"restart without a pause, back to 0", 1600.0},
                          {"stalled 2.5 s, going on from its last timestamp", 2200.0},
                          {"stalled 2.5 s, back 0.1 s ahead", 1600.0}};
    ReturnResult result;
    ProgramSession session(jack, binary, "qmuxreturn" + std::to_string(attempt) + "_", 100.0);
    if (!session.playingFor(result))
        return result;

    codec_test::StreamSettings settings;
    std::unique_ptr<StreamSender> sender;
    std::vector<size_t> startAt; // recording index at each part's first packet
    std::vector<size_t> resetsBefore;
    const auto log = [&] { return logText(session.home.path()); };
    for (size_t k = 0; k < std::size(parts); ++k) {
        if (k <= 1) {
            sender = std::make_unique<StreamSender>(settings, k == 0 ? 1'000'000 : 0);
        } else {
            if (!CardClock(session.recorder).waitUntil(kStallSeconds)) {
                result.failure = kServerStopped;
                return result;
            }
            if (k == 3)
                sender = std::make_unique<StreamSender>(settings, sender->nextTimestamp() + kRate / 10);
        }
        sender->leftHz = parts[k].hz;
        startAt.push_back(session.recorder.written.load(std::memory_order_acquire));
        resetsBefore.push_back(countOf(log(), "Buffer out of range"));
        // The part's own return from an empty output ("Setting readpos"
        // once) lies within its first 1.5 s; every one after is an underrun.
        size_t underruns = 0;
        const CardClock partClock(session.recorder);
        bool counted = false;
        const std::string failed = sendStream(session.recorder, session.port, *sender, kPlaySeconds, 1.0, [&] {
            if (!counted && partClock.seconds() > 1.5) {
                counted = true;
                underruns = countOf(log(), "Setting readpos");
            }
            return false;
        });
        if (!failed.empty()) {
            result.failure = failed;
            return result;
        }
        const std::string text = log();
        result.underruns.push_back(countOf(text, "Setting readpos") - underruns);
        result.resets.push_back(countOf(text, "Buffer out of range") - resetsBefore.back());
        result.names.push_back(parts[k].name);
    }
    const size_t stopAt = session.recorder.written.load(std::memory_order_acquire);
    result.log = log();
    if (!session.program->running()) {
        result.failure = "the program ended while playing";
        return result;
    }

    // Sound of a part: its tone at a third of the level it has while it plays.
    const auto& rec = session.recorder.samples;
    double firstReference = 0.0;
    for (size_t k = 0; k < std::size(parts); ++k) {
        const size_t from = startAt[k];
        const size_t to = k + 1 < startAt.size() ? startAt[k + 1] : stopAt;
        double reference = steadyToneLevel(rec, from + static_cast<size_t>(5 * kRate), to, parts[k].hz);
        if (k == 0)
            firstReference = reference;
        // A part that never played steadily has no onset to look for.
        if (reference < 0.5 * firstReference)
            reference = 0.0;
        result.seconds.push_back(soundOnsetSeconds(rec, from, std::min(to, from + static_cast<size_t>(4 * kRate)),
                                                   parts[k].hz, reference));
    }
    return result;
}

} // namespace

// A stream that takes over from a stopped one, and one that comes back to
// an output that ran dry, plays at the decoder delay like a first start:
// neither half a second late after a quick restart (the new stream's first
// packets held until the old one had stopped) nor at once after a stall
// (then running dry again and again), and no underrun or buffer reset
// follows in the 20 s it plays. The first start is measured the same way,
// so the tolerance covers only the spread of one measurement: JACK's
// period, the 5 ms hop of the tone detection and the stream's packet
// (2040 samples, 11 ms).
TEST(JackProgramTakeover, ReturningStreamPlaysAtTheDecoderDelayWithNoUnderrunAfter)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const ReturnResult result = apptest::runWithOneRetry([&](int attempt) { return runReturns(jack, binary, attempt); });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "") << result.log;
    ASSERT_EQ(result.seconds.size(), result.names.size());
    std::cout << "first packet to sound (s), underruns and buffer resets after:\n";
    for (size_t k = 0; k < result.names.size(); ++k)
        std::cout << "  " << result.names[k] << ": " << result.seconds[k] << ", " << result.underruns[k] << ", "
                  << result.resets[k] << "\n";
    constexpr double kTolerance = 0.1;
    const double reference = result.seconds[0];
    EXPECT_NEAR(reference, kDelaySeconds, kTolerance) << "the first start";
    for (size_t k = 0; k < result.names.size(); ++k) {
        EXPECT_NEAR(result.seconds[k], reference, kTolerance) << result.names[k];
        EXPECT_EQ(result.underruns[k], 0u) << result.names[k];
        EXPECT_EQ(result.resets[k], 0u) << result.names[k];
    }
    if (testing::Test::HasFailure())
        std::cout << "the program's log:\n" << result.log << "\n";
}

namespace {

// ---- junk beside a lossy stream that recovery repairs ----

// Stretches of a recording longer than `minSeconds` in which no run of at
// least 48 of the encoder's RDS bits was recovered at any bit phase, between
// `from` and `to`; the longest one in `longest` (seconds).
std::vector<double> rdsGaps(const std::vector<double>& x, const StreamSender& sender, size_t from, size_t to,
                            double minSeconds, double& longest)
{
    constexpr size_t kBlock = 8192;
    constexpr int kWord = 24;
    constexpr size_t kMinRun = 48;
    std::vector<double> carrier(x.size(), 0.0);
    for (size_t at = 0; at + kBlock <= x.size(); at += kBlock) {
        const std::vector<double> block(x.begin() + static_cast<std::ptrdiff_t>(at),
                                        x.begin() + static_cast<std::ptrdiff_t>(at + kBlock));
        const double phase = std::arg(playertest::tonePhasor(block, 19000.0, kRate));
        for (size_t n = 0; n < kBlock; ++n)
            carrier[at + n] = std::sin(3.0 * (kTwoPi * 19000.0 * static_cast<double>(n) / kRate + phase));
    }
    std::unordered_map<uint32_t, uint64_t> where;
    for (uint64_t k = 0; k < 4000; ++k) {
        uint32_t w = 0;
        for (int i = 0; i < kWord; ++i)
            w = (w << 1) | (sender.rdsBit(k + static_cast<uint64_t>(i)) ? 1u : 0u);
        where.emplace(w, k);
    }
    const double T = StreamSender::kBitSamples;
    std::vector<bool> covered(x.size() / 96 + 1, false); // half-millisecond cells
    for (double offset = 0.0; offset < T; offset += T / 16.0) {
        std::vector<bool> bits;
        for (double start = offset; start + T < static_cast<double>(x.size()); start += T) {
            double halves[2] = {0.0, 0.0};
            for (int h = 0; h < 2; ++h) {
                const auto a = static_cast<size_t>(std::llround(start + 0.5 * h * T));
                const auto b = static_cast<size_t>(std::llround(start + 0.5 * (h + 1) * T));
                for (size_t n = a; n < b; ++n)
                    halves[h] += x[n] * carrier[n];
            }
            bits.push_back(halves[0] - halves[1] > 0);
        }
        for (size_t i = 0; i + kWord <= bits.size();) {
            uint32_t w = 0;
            for (int j = 0; j < kWord; ++j)
                w = (w << 1) | (bits[i + static_cast<size_t>(j)] ? 1u : 0u);
            const auto found = where.find(w);
            if (found == where.end()) {
                ++i;
                continue;
            }
            size_t length = 0;
            while (i + length < bits.size() && bits[i + length] == sender.rdsBit(found->second + length))
                ++length;
            if (length >= kMinRun) {
                const auto a = static_cast<size_t>(offset + static_cast<double>(i) * T) / 96;
                const auto b = static_cast<size_t>(offset + static_cast<double>(i + length) * T) / 96;
                for (size_t c = a; c < b && c < covered.size(); ++c)
                    covered[c] = true;
            }
            i += length;
        }
    }
    std::vector<double> gaps;
    longest = 0.0;
    size_t run = 0;
    const size_t last = std::min(to / 96, covered.size() - 1);
    for (size_t c = from / 96; c <= last; ++c) {
        if (!covered[c])
            ++run;
        if ((covered[c] || c == last) && run > 0) {
            const double seconds = static_cast<double>(run) * 96.0 / kRate;
            longest = std::max(longest, seconds);
            if (seconds > minSeconds)
                gaps.push_back(seconds);
            run = 0;
        }
    }
    return gaps;
}

struct LossyJunkResult {
    std::string skipped;
    std::string failure;
    uint64_t junkSent = 0;
    size_t lost = 0;
    size_t switches = 0;          // "Switching to another stream" in the log
    size_t moves = 0;             // "Moving to timestamp" in the log (the start is one)
    size_t recovered = 0;         // "Recovered" lines
    std::vector<double> rdsGaps;  // seconds, each over 0.3 s
    double longestRdsGap = 0.0;
    double worstPilotHz = 0.0;    // per half second, after the first 10 s
    double logBytesPerSecond = 0.0; // the log's growth from a minute into the junk to its end
    std::string log;
};

// Three minutes of a stream protected 8,3 that loses 2 % of its datagrams
// (never more in a block than its recovery repairs), with 1,000 random
// datagrams a second beside it.
LossyJunkResult runLossyJunk(JackLibrary& jack, const std::string& binary, int attempt)
{
    constexpr double kSeconds = 180.0;
    constexpr int kJunkPerSecond = 1000;
    LossyJunkResult result;
    ProgramSession session(jack, binary, "qmuxlossyjunk" + std::to_string(attempt) + "_", kSeconds + 15.0);
    if (!session.playingFor(result))
        return result;

    std::atomic<bool> done{false};
    std::atomic<uint64_t> junkSent{0};
    std::thread junk([&] {
        std::mt19937 random(static_cast<uint32_t>(attempt) * 7919u);
        const auto begin = std::chrono::steady_clock::now();
        for (uint64_t n = 0; !done.load(); ++n) {
            nettest::Bytes datagram(1 + random() % 1400);
            for (uint8_t& b : datagram)
                b = static_cast<uint8_t>(random());
            junkSent += nettest::sendUdp(session.port, datagram) ? 1 : 0;
            if (n % 10 == 9)
                std::this_thread::sleep_until(begin + std::chrono::duration<double>(static_cast<double>(n + 1) /
                                                                                    kJunkPerSecond));
        }
    });
    const JoinWhenDone stopJunk{done, junk};

    StreamSender sender(codec_test::StreamSettings{});
    RecoveredStream stream(sender);
    BlockLoss loss(static_cast<uint32_t>(attempt));
    const int packets = static_cast<int>(kSeconds * kRate / 2040.0);
    // The log's growth is judged once the junk's first lines are written.
    const int steadyFrom = static_cast<int>(60.0 * kRate / 2040.0);
    uintmax_t logAtSteady = 0;
    std::chrono::steady_clock::time_point steadyAt;
    const CardClock clock(session.recorder);
    for (int i = 0; i < packets; ++i) {
        if (i == steadyFrom) {
            logAtSteady = apptest::logBytes(session.home.path());
            steadyAt = std::chrono::steady_clock::now();
        }
        for (const nettest::Bytes& datagram : stream.next()) {
            if (!loss.loses(i) && !nettest::sendUdp(session.port, datagram)) {
                result.failure = "sending to the program's port failed";
                return result;
            }
        }
        loss.packetDone(i);
        if (!clock.waitUntil((i + 1) * 2040.0 / kRate)) {
            result.failure = kServerStopped;
            return result;
        }
    }
    result.lost = loss.lost;
    const size_t streamEnd = session.recorder.written.load(std::memory_order_acquire);
    done.store(true);
    result.logBytesPerSecond =
        static_cast<double>(apptest::logBytes(session.home.path()) - logAtSteady) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - steadyAt).count();
    result.junkSent = junkSent.load();
    if (!session.program->running()) {
        result.failure = "the program ended under the junk";
        return result;
    }
    result.log = logText(session.home.path());
    result.switches = countOf(result.log, "Switching to another stream");
    result.moves = countOf(result.log, "Moving to timestamp");
    result.recovered = countOf(result.log, "Recovered ");

    const auto& rec = session.recorder.samples;
    size_t first = 0;
    while (first < streamEnd && rec[first] == 0.0f)
        ++first;
    if (first + static_cast<size_t>(60 * kRate) > streamEnd) {
        result.failure = "too little of the stream was recorded";
        return result;
    }
    const std::vector<double> x(rec.begin() + static_cast<std::ptrdiff_t>(first),
                                rec.begin() + static_cast<std::ptrdiff_t>(streamEnd));
    // From the end of the fade-in to the last packet sent (it plays one
    // decoder delay later, so the whole judged stretch carries the stream).
    result.rdsGaps = rdsGaps(x, sender, static_cast<size_t>(2 * kRate), x.size() - 1, 0.3, result.longestRdsGap);
    const std::vector<double> offsets = playertest::toneFrequencies(x, 19000.0, kRate, kRate / 2);
    for (size_t k = 20; k < offsets.size(); ++k)
        result.worstPilotHz = std::max(result.worstPilotHz, std::fabs(offsets[k] - 19000.0));
    return result;
}

} // namespace

// A take-over needs what only an encoder gives: junk that parses as a
// packet or a recovery packet must neither move the stream nor spoil the
// recovery of its lost packets.
TEST(JackProgramTakeover, JunkNeverTakesOverALossyStreamThatRecoveryRepairs)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const LossyJunkResult result =
        apptest::runWithOneRetry([&](int attempt) { return runLossyJunk(jack, binary, attempt); });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "");
    std::cout << result.junkSent << " junk datagrams, " << result.lost << " stream datagrams lost, "
              << result.recovered << " recoveries; " << result.switches << " switches, " << result.moves
              << " moves; " << result.rdsGaps.size() << " RDS gaps over 0.3 s (longest stretch without RDS "
              << result.longestRdsGap << " s); worst pilot offset " << result.worstPilotHz << " Hz; the log grew "
              << result.logBytesPerSecond << " bytes a second under the junk\n";
    if (result.switches > 0 || !result.rdsGaps.empty())
        printLogLinesWith(result.log, {"Switching", "Moving to", "Buffer empty"});
    EXPECT_GE(static_cast<double>(result.junkSent), 0.9 * 1000 * 180);
    EXPECT_GE(result.lost, 300u) << "the stream did not lose about 2 % of its datagrams";
    EXPECT_GT(result.recovered, 0u) << "no packet was recovered";
    EXPECT_EQ(result.switches, 0u);
    EXPECT_EQ(result.moves, 1u) << "the stream moved after its start";
    EXPECT_TRUE(result.rdsGaps.empty()) << result.rdsGaps.size() << " RDS gaps, the longest "
                                        << result.longestRdsGap << " s";
    EXPECT_LE(result.worstPilotHz, 2.0);
    // Every junk datagram fails in some way: a line per kind per 10 s and
    // at most two trace windows a minute (about 56 KB each) are written,
    // not a line or a trace window per datagram.
    EXPECT_LE(result.logBytesPerSecond, 4000.0);
}

namespace {

// ---- a stream whose datagrams the network reorders from its start on ----

struct JitterStartResult {
    std::string skipped;
    std::string failure;
    size_t lost = 0;
    double secondsToSound = -1.0;  // from the first datagram sent to the programme's tone
    std::vector<double> rdsGaps;   // seconds, each over 0.3 s, from the programme's start
    double longestRdsGap = 0.0;
    size_t modulatorResets = 0;    // "Received unexpected timestamp" lines past the stream's first block
    std::string log;
};

JitterStartResult runJitteredStart(JackLibrary& jack, const std::string& binary, int attempt, uint32_t seed)
{
    constexpr double kSeconds = 6.0;
    constexpr double kJitterSeconds = 0.15;
    JitterStartResult result;
    ProgramSession session(jack, binary, "qmuxjitterstart" + std::to_string(attempt) + "_", kSeconds + 6.0);
    if (!session.playingFor(result))
        return result;

    // Every datagram sent up to 150 ms after its time, uniformly: the first
    // reset packet may come after the packets that follow it.
    constexpr uint64_t kStart = 1'000'000;
    StreamSender sender(codec_test::StreamSettings{}, kStart);
    sender.resetInterval = 94;
    RecoveredStream stream(sender);
    BlockLoss loss(seed);
    std::mt19937 random(seed * 31u + static_cast<uint32_t>(attempt));
    std::uniform_real_distribution<double> late(0.0, kJitterSeconds);
    TimedSends sends;
    const int packets = static_cast<int>(kSeconds * kRate / 2040.0);
    for (int i = 0; i < packets; ++i) {
        for (nettest::Bytes& datagram : stream.next())
            if (!loss.loses(i))
                sends.emplace_back(i * 2040.0 / kRate + late(random), std::move(datagram));
        loss.packetDone(i);
    }
    result.lost = loss.lost;
    const SentPlan sent = sendByCardClock(session, std::move(sends), kSeconds + kDelaySeconds + 0.5);
    if (!sent.failure.empty()) {
        result.failure = sent.failure;
        return result;
    }
    const size_t origin = sent.origin;
    const size_t end = sent.end;
    result.log = logText(session.home.path());
    // The modulator, new, expects 0: the stream's first block is news to it.
    result.modulatorResets = countOf(result.log, "Received unexpected timestamp")
        - countOf(result.log, "Received unexpected timestamp " + std::to_string(kStart) + " in modulator");
    const auto& rec = session.recorder.samples;
    const std::vector<float> recording = recordingUpTo(session.recorder, end);
    result.secondsToSound = onsetAgainstSteadyLevel(
        recording, 1000.0, {origin, end},
        {origin + static_cast<size_t>(3 * kRate), origin + static_cast<size_t>(kSeconds * kRate)});
    if (result.secondsToSound < 0.0) {
        result.failure = "the stream never sounded";
        return result;
    }
    const std::vector<double> x(rec.begin() + static_cast<std::ptrdiff_t>(origin),
                                rec.begin() + static_cast<std::ptrdiff_t>(end));
    // From where the programme sounds (its fade-in over) to the last packet's time.
    const auto from = static_cast<size_t>((result.secondsToSound + 0.2) * kRate);
    const auto to = static_cast<size_t>((kSeconds + kDelaySeconds - 0.2) * kRate);
    result.rdsGaps = rdsGaps(x, sender, from, std::min(to, x.size() - 1), 0.3, result.longestRdsGap);
    return result;
}

} // namespace

// The network reorders a stream's datagrams within the decoder delay from
// its first one on: the stream's first packets may come before its first
// reset packet. The programme sounds one decoder delay after the stream's
// start, from that reset packet on, with no gap.
TEST(JackProgram, StreamReorderedFromItsStartPlaysFromItsFirstResetPacket)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    // (With these seeds the first datagram to come is not the reset packet.)
    for (const uint32_t seed : {2u, 3u}) {
        const JitterStartResult result =
            apptest::runWithOneRetry([&](int attempt) { return runJitteredStart(jack, binary, attempt, seed); });
        if (!result.skipped.empty())
            GTEST_SKIP() << result.skipped;
        ASSERT_EQ(result.failure, "") << "seed " << seed;
        std::cout << "seed " << seed << ": " << result.lost << " datagrams lost; first datagram to sound "
                  << result.secondsToSound << " s; " << result.rdsGaps.size() << " RDS gaps over 0.3 s (longest "
                  << result.longestRdsGap << " s); " << result.modulatorResets << " modulator resets\n";
        // One delay after the first reset packet came (up to 150 ms late),
        // give or take the tone detection's spread; not a reset interval later.
        EXPECT_GE(result.secondsToSound, kDelaySeconds - 0.1) << "seed " << seed;
        EXPECT_LE(result.secondsToSound, kDelaySeconds + 0.15 + 0.15) << "seed " << seed;
        EXPECT_TRUE(result.rdsGaps.empty()) << "seed " << seed << ": " << result.rdsGaps.size()
                                            << " RDS gaps, the longest " << result.longestRdsGap << " s";
        EXPECT_EQ(result.modulatorResets, 0u) << "seed " << seed;
    }
}

namespace {

// ---- a forged flood on a clear stream ----

struct FloodDelayResult {
    std::string skipped;
    std::string failure;
    double delayBefore = -1.0;  // seconds from sending a marker to its sound
    double delayAfter = -1.0;
    double presentDuringFlood = 0.0; // share of its tenths of a second that carry the programme
    size_t bufferFull = 0;           // "Packet buffer full" lines
    size_t rdsIntervalLines = 0;     // "RDS decoder: interval out of range" lines
    uintmax_t logBytesFromFlood = 0; // the log's growth from the flood's start to the run's end
    double secondsFromFlood = 0.0;
    std::string log;
};

// A clear stream (a reset packet every quarter second) whose packets the
// network now and then delivers out of order (every tenth pair swapped), and
// forged copies of its last 200 packets with other timestamps of its window
// (within 14 s either side, half of them on its packet grid), 1,000 a second
// for 6 s, then 10,000 a second for 3 s: those ahead of the stream fill the
// packet buffer while the stream's swapped packets need it. Markers in the programme
// (0.2 s of its left tone at 1.5 kHz instead of 1 kHz) before and after the
// flood give the delay from sending to sound, on the sound card's clock (the
// frames recorded from the marker's first packet to its sound).
FloodDelayResult runFloodDelay(JackLibrary& jack, const std::string& binary, int attempt)
{
    constexpr double kBefore = 5.0;
    constexpr double kSlowFlood = 6.0;
    constexpr double kFastFlood = 3.0;
    constexpr double kAfter = 8.0;
    constexpr double kTotal = kBefore + kSlowFlood + kFastFlood + kAfter;
    constexpr int kMarkerPackets = 19;
    FloodDelayResult result;
    ProgramSession session(jack, binary, "qmuxflooddelay" + std::to_string(attempt) + "_", kTotal + 40.0);
    if (!session.playingFor(result))
        return result;
    Recorder& recorder = session.recorder;

    StreamSender sender(codec_test::StreamSettings{});
    sender.resetInterval = 47;
    std::mutex recentMutex;
    std::vector<nettest::Bytes> recent;
    std::atomic<uint32_t> live{0};
    std::atomic<int> perMillisecond{0};
    std::atomic<bool> done{false};
    std::thread forger([&] {
        std::mt19937 random(static_cast<uint32_t>(attempt) + 11u);
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; !done.load(); ++i) {
            std::this_thread::sleep_until(begin + std::chrono::microseconds(1000 * (i + 1)));
            for (int n = perMillisecond.load(); n > 0; --n) {
                nettest::Bytes copy;
                {
                    std::lock_guard lock(recentMutex);
                    copy = recent[random() % recent.size()];
                }
                const int64_t offset = forgedOffset(random, static_cast<int64_t>(14 * kRate), n % 2 == 0);
                nettest::sendUdp(session.port, withTimestamp(copy, static_cast<uint32_t>(live.load() + offset)));
            }
        }
    });
    const JoinWhenDone stopForger{done, forger};

    const int packets = static_cast<int>(kTotal * kRate / 2040.0);
    auto packetAt = [](double seconds) { return static_cast<int>(seconds * kRate / 2040.0); };
    const int markerBefore = packetAt(kBefore - 2.0);
    const int markerAfter = packetAt(kTotal - 3.0);
    size_t markerSentAt[2] = {0, 0}; // the recording's length when the marker's first packet left
    size_t floodFrom = 0;
    size_t floodTo = 0;
    std::chrono::steady_clock::time_point floodStarted;
    nettest::Bytes held;
    const CardClock clock(recorder);
    for (int i = 0; i < packets; ++i) {
        for (int m = 0; m < 2; ++m) {
            const int at = m == 0 ? markerBefore : markerAfter;
            if (i == at)
                markerSentAt[m] = recorder.written.load(std::memory_order_acquire);
            if (i == at || i == at + kMarkerPackets)
                sender.leftHz = i == at ? 1500.0 : 1000.0;
        }
        const uint32_t timestamp = static_cast<uint32_t>(sender.nextTimestamp());
        const nettest::Bytes datagram = sender.next();
        // Every tenth pair swapped: the first of the pair waits for the second.
        if (i % 10 == 4) {
            held = datagram;
        } else {
            if (!nettest::sendUdp(session.port, datagram) || (!held.empty() && !nettest::sendUdp(session.port, held))) {
                result.failure = "sending to the program's port failed";
                return result;
            }
            held.clear();
        }
        {
            std::lock_guard lock(recentMutex);
            recent.push_back(datagram);
            if (recent.size() > 200)
                recent.erase(recent.begin());
        }
        live.store(timestamp);
        if (i == packetAt(kBefore)) {
            perMillisecond.store(1);
            floodFrom = recorder.written.load();
            result.logBytesFromFlood = apptest::logBytes(session.home.path());
            floodStarted = std::chrono::steady_clock::now();
        }
        if (i == packetAt(kBefore + kSlowFlood))
            perMillisecond.store(10);
        if (i == packetAt(kBefore + kSlowFlood + kFastFlood)) {
            perMillisecond.store(0);
            floodTo = recorder.written.load();
        }
        if (!clock.waitUntil((i + 1) * 2040.0 / kRate)) {
            result.failure = kServerStopped;
            return result;
        }
    }
    recorder.waitForFrames(recorder.played.load() + static_cast<uint64_t>(1.5 * kRate));
    const size_t stopAt = recorder.written.load(std::memory_order_acquire);
    result.logBytesFromFlood = apptest::logBytes(session.home.path()) - result.logBytesFromFlood;
    result.secondsFromFlood = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStarted).count();
    result.log = logText(session.home.path());
    result.bufferFull = countOf(result.log, "Packet buffer full");
    result.rdsIntervalLines = countOf(result.log, "RDS decoder: interval out of range");
    if (!session.program->running()) {
        result.failure = "the program ended under the flood";
        return result;
    }

    constexpr size_t kLength = 3840; // 20 ms: whole cycles of 1, 1.5 and 3 kHz and of the pilot
    constexpr size_t kHop = 960;
    // A marker sounds where the 1.5 kHz tone first reaches half its level.
    auto delayOf = [&](int m) {
        const size_t from = markerSentAt[m];
        const size_t to = std::min(stopAt, from + static_cast<size_t>(3.0 * kRate));
        const std::vector<double> levels = toneLevels(recorder.samples, from, to, 1500.0, kLength, kHop);
        const double top = levels.empty() ? 0.0 : *std::max_element(levels.begin(), levels.end());
        if (top < 0.05)
            return -1.0;
        size_t i = 0;
        while (levels[i] < 0.5 * top)
            ++i;
        return static_cast<double>(i * kHop + kLength / 2) / kRate;
    };
    result.delayBefore = delayOf(0);
    result.delayAfter = delayOf(1);
    if (result.delayBefore < 0.0 || result.delayAfter < 0.0)
        result.failure = "a marker was not heard (before the flood " + std::to_string(result.delayBefore) +
                         " s, after it " + std::to_string(result.delayAfter) + " s)";

    // The programme's 1 kHz over the flood, one decoder delay on, in 5 ms
    // windows (whole cycles of its tones and of the pilot): a tenth of a
    // second carries the programme when one of its windows has the tone at
    // a third of its level before the flood. Forged copies that decode in
    // the stream's place play the same tones at other phases; silence has
    // none.
    constexpr size_t kShort = 960;
    const std::vector<double> before = toneLevels(recorder.samples, floodFrom - static_cast<size_t>(1.5 * kRate),
                                                  floodFrom, 1000.0, kShort, kShort);
    std::vector<double> sorted = before;
    std::sort(sorted.begin(), sorted.end());
    const double reference = sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
    const auto delaySamples = static_cast<size_t>(1.2 * kRate);
    const std::vector<double> during =
        toneLevels(recorder.samples, floodFrom + delaySamples, floodTo + delaySamples / 2, 1000.0, kShort, kShort);
    size_t present = 0;
    size_t tenths = 0;
    for (size_t i = 0; i + 20 <= during.size(); i += 20, ++tenths)
        present += *std::max_element(during.begin() + static_cast<std::ptrdiff_t>(i),
                                     during.begin() + static_cast<std::ptrdiff_t>(i + 20)) >= reference / 3.0
            ? 1
            : 0;
    result.presentDuringFlood = tenths == 0 ? 0.0 : static_cast<double>(present) / static_cast<double>(tenths);
    return result;
}

} // namespace

// Forged copies of the stream's packets fill the packet buffer: the packets
// the stream expects next still get in, so the programme plays through the
// flood and keeps its delay.
TEST(JackProgramTakeover, ForgedFloodKeepsTheProgrammePlayingAtItsDelay)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const FloodDelayResult result =
        apptest::runWithOneRetry([&](int attempt) { return runFloodDelay(jack, binary, attempt); });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "");
    std::cout << "delay " << result.delayBefore << " s before the flood, " << result.delayAfter
              << " s after it; programme present in " << result.presentDuringFlood * 100.0
              << " % of the flood; \"Packet buffer full\" " << result.bufferFull << " times; \"RDS decoder: "
              << "interval out of range\" " << result.rdsIntervalLines << " times; the log grew "
              << result.logBytesFromFlood << " bytes in the " << result.secondsFromFlood
              << " s from the flood's start\n";
    if (result.presentDuringFlood < 0.8 || std::fabs(result.delayAfter - result.delayBefore) > 0.1) {
        std::istringstream lines(result.log);
        size_t shown = 0;
        for (std::string line; std::getline(lines, line) && shown < 80;)
            if (line.find("Pilot phase shift") == std::string::npos && line.find("RDS decoder") == std::string::npos &&
                line.find("Trace:") == std::string::npos) {
                std::cout << line << "\n";
                ++shown;
            }
    }
    // Copies that decode in the stream's place disturb it (its tones at
    // other phases); the programme must not fall silent.
    EXPECT_GE(result.presentDuringFlood, 0.8);
    EXPECT_GE(result.delayBefore, kDelaySeconds - 0.1);
    EXPECT_LE(result.delayBefore, kDelaySeconds + 0.2);
    // The sound card's clock against the sender's moves the delay by some
    // hundredths; a flood that cut the buffer moves it by tenths.
    EXPECT_NEAR(result.delayAfter, result.delayBefore, 0.1);
    // The forged copies' blocks put the RDS spacing out of range and fail in
    // many ways: each kind of line is written once per 10 s (here at most
    // twice, and once summed up when the flood is over), and the trace
    // windows (about 56 KB each) come at most twice a minute.
    EXPECT_LE(result.rdsIntervalLines, 3u);
    EXPECT_LE(result.logBytesFromFlood, 128u * 1024u);
}

namespace {

// ---- forged packet durations beside a lossy stream ----

// What is sent beside the stream.
enum class Forgery {
    PacketCopies,   // copies of the coming packets, every reset packet among them
    RecoveryCopies, // copies of the coming blocks' recovery packets
    ResetsAfter,    // forged reset packets right after each of the stream's own
    None,
};

// The header field that recovery packets' copies carry forged.
enum class RecoveryField { Duration, K, M };

struct DurationCase {
    const char* name;
    Forgery forgery;
    uint32_t forged = 0;      // the forged field's value (PacketCopies, RecoveryCopies)
    int copiesPerPacket2 = 0; // copies sent per two packets of the stream
    RecoveryField field = RecoveryField::Duration;
    int resetsAfter = 0;      // ResetsAfter: forged reset packets after each of the stream's (see forgedResets)
    uint32_t changeTo = 0;    // the encoder goes over to this packet duration 5 s in; 0: it never does
    bool joins = false;       // the program comes up while the stream runs: its first half second is not sent
};

std::ostream& operator<<(std::ostream& out, const DurationCase& c) { return out << c.name; }

struct DurationResult {
    std::string skipped;
    std::string failure;
    size_t copiesSent = 0;
    size_t resetCopiesSent = 0;
    size_t lost = 0;
    size_t recovered = 0;       // "Recovered" reports
    size_t refusedCopies = 0;   // reports of the forged packets, summed repeats included
    size_t refusalLines = 0;    // the lines that carry them
    size_t lineRestarts = 0;    // the output's time line or read position started again
    size_t bufferEmpty = 0;     // "Buffer empty: had to jump" (one of the restarts)
    size_t moves = 0;           // "Moving to timestamp" (the start is one)
    std::vector<double> gaps;   // seconds without programme in the judged stretch, each longer than one packet
    double longestGap = 0.0;
    double soundsAfter = -1.0;  // joins: from the first datagram sent to the first window of programme
    std::string log;
};

// The forged copy of one of the coming datagrams: a normal or reset
// packet's duration field follows its 32-bit timestamp (bits 60 to 75 of a
// version 3 datagram with a gain); a recovery packet's follows its flag and
// timestamp (bits 41 to 56).
nettest::Bytes withForgedDuration(const nettest::Bytes& datagram, bool recovery, uint32_t duration)
{
    return withHeaderBits(datagram, recovery ? 41 : 60, 16, duration);
}

// A recovery packet's copy with another block shape: k (the block's
// normal packets) and m (its recovery packets) are the two bytes after
// its row (bits 65 to 72 and 73 to 80).
nettest::Bytes withForgedRecoveryField(const nettest::Bytes& recovery, RecoveryField field, uint32_t value)
{
    switch (field) {
    case RecoveryField::K:
        return withHeaderBits(recovery, 65, 8, value);
    case RecoveryField::M:
        return withHeaderBits(recovery, 73, 8, value);
    case RecoveryField::Duration:
        break;
    }
    return withForgedDuration(recovery, true, value);
}

// What the program writes about the forged packets it refuses: a packet
// or reset packet whose duration its block or line refutes (a reset packet
// dropped because the stream's own packets went on), a recovery
// packet of another block shape (refused, or kept beside the stream's own
// until the block's normal packets tell them apart).
constexpr const char* kForgeryReports[] = {"packet received - duration", "Invalid values for redundancy packets",
                                           "Redundancy packets of two kinds", "is not the stream's packet",
                                           " dropped: "};

uint32_t headerBits(const nettest::Bytes& datagram, int first, int width)
{
    uint32_t value = 0;
    for (int bit = first; bit < first + width; ++bit)
        value = (value << 1) | ((datagram[static_cast<size_t>(bit / 8)] >> (7 - bit % 8)) & 1u);
    return value;
}

// The forged reset packets sent right after the stream's reset packet
// `reset` (its packets `duration` long): the first four are copies of it
// whose duration fields say 2039, 2041, 2043 and 2045, the next four
// copies with durations 1, 1019, 1021 and 65535, and the rest junk reset
// headers: timestamps up to 0.1 s either side of it, off the stream's grid,
// durations no packet of the stream has, its reset data kept (so that they
// parse) and random audio after it. None is ever followed by a packet of
// the stream.
std::vector<nettest::Bytes> forgedResets(const nettest::Bytes& reset, uint32_t duration, int count,
                                         std::mt19937& random)
{
    constexpr uint32_t kDurations[] = {2039, 2041, 2043, 2045, 1, 1019, 1021, 65535};
    constexpr size_t kResetDataEnd = StreamSender::kHeaderLength + 41;
    const uint32_t timestamp = headerBits(reset, 28, 32);
    std::vector<nettest::Bytes> out;
    for (int n = 0; n < count; ++n) {
        if (static_cast<size_t>(n) < std::size(kDurations)) {
            out.push_back(withForgedDuration(reset, false, kDurations[n]));
            continue;
        }
        int32_t shift = 0;
        while (shift % static_cast<int32_t>(duration) == 0)
            shift = static_cast<int32_t>(random() % 38401) - 19200;
        uint32_t junkDuration = 0;
        while (junkDuration == 0 || junkDuration == 1020 || junkDuration == 2040)
            junkDuration = random() % 65536;
        nettest::Bytes junk = withForgedDuration(withTimestamp(reset, timestamp + static_cast<uint32_t>(shift)), false,
                                                 junkDuration);
        for (size_t b = kResetDataEnd; b < junk.size(); ++b)
            junk[b] = static_cast<uint8_t>(random());
        out.push_back(std::move(junk));
    }
    return out;
}

// The 1 kHz tone in the composite: the left channel's 0.4 in the mono sum
// (L + R) / 2 (the right channel carries 3 kHz).
constexpr double kToneLevel = 0.4 / 2.0;

// A stream protected 8,3 (a reset packet every 47 packets) that loses 2 %
// of its datagrams, never more in a block than its recovery repairs; beside
// it, forged copies of its coming datagrams, each sent before the datagram
// itself, or forged reset packets 2 ms after each of its own. Where the
// case says so, the encoder goes over to another packet duration 5 s in
// where its stream stands, its first packet at the new duration a reset
// packet (and its datagrams are lost only after that one), or the program
// comes up while the stream runs (its first half second is not sent: its
// next reset packet comes half a second after the first datagram). The
// programme is judged by its 1 kHz tone in 5 ms windows (whole cycles of
// its tones and of the pilot) over the stream's last 12 s, against the
// level the stream gives it: where nothing plays, that is a gap too.
DurationResult runDurationCase(JackLibrary& jack, const std::string& binary, const DurationCase& c, int attempt)
{
    constexpr double kSeconds = 20.0;
    constexpr double kChangeAt = 5.0;
    constexpr double kJoinAt = 0.5;
    constexpr double kJudged = 12.0;
    constexpr int kAhead = 50;
    DurationResult result;
    ProgramSession session(jack, binary, "qmuxduration" + std::to_string(attempt) + "_", kSeconds + 15.0);
    if (!session.playingFor(result))
        return result;

    StreamSender sender(codec_test::StreamSettings{});
    sender.resetInterval = 47;
    auto stream = std::make_unique<RecoveredStream>(sender);
    std::unique_ptr<StreamSender> changed; // the encoder after its change of duration
    bool changedOver = c.changeTo == 0;
    int changeAt = -1;
    std::deque<std::vector<nettest::Bytes>> ahead; // the datagrams of this packet and the next kAhead
    std::vector<std::pair<int, int>> resetCopies;  // when to send a reset packet's copy, and the packet
    std::mt19937 random(static_cast<uint32_t>(attempt) + 29u);
    BlockLoss loss(static_cast<uint32_t>(attempt));
    const CardClock clock(session.recorder);
    double streamSeconds = 0.0;
    size_t firstSentAt = 0; // in the recording
    bool sentAny = false;
    for (int i = 0; streamSeconds < kSeconds; ++i) {
        if (!changedOver && streamSeconds >= kChangeAt && i % RecoveredStream::kK == 0) {
            // A block boundary: the encoder goes on from the packet due
            // now with the other duration, its first packet a reset (the
            // packets made ahead at the old one are dropped).
            codec_test::StreamSettings settings;
            settings.duration = c.changeTo;
            changed = std::make_unique<StreamSender>(settings, sender.nextTimestamp() - ahead.size() * 2040);
            changed->resetInterval = 94;
            stream = std::make_unique<RecoveredStream>(*changed, static_cast<uint16_t>(c.changeTo));
            changedOver = true;
            changeAt = i;
            ahead.clear();
            resetCopies.clear();
        }
        const uint32_t packetDuration = changed ? c.changeTo : 2040u;
        while (ahead.size() <= kAhead) {
            ahead.push_back(stream->next());
            // Two copies of every reset packet but the stream's first, each
            // 1 to kAhead packets before it.
            const int index = i + static_cast<int>(ahead.size()) - 1;
            if (index > 0 && isResetPacket(ahead.back().front()))
                for (int copy = 0; copy < 2; ++copy)
                    resetCopies.emplace_back(std::max(i, index - 1 - static_cast<int>(random() % kAhead)), index);
        }
        const bool sends = !c.joins || streamSeconds >= kJoinAt;
        if (sends && !sentAny) {
            sentAny = true;
            firstSentAt = session.recorder.written.load(std::memory_order_acquire);
        }
        if (sends && c.forgery == Forgery::PacketCopies) {
            for (int n = (i % 2 == 0 ? c.copiesPerPacket2 + 1 : c.copiesPerPacket2) / 2; n > 0; --n) {
                const nettest::Bytes& later = ahead[1 + random() % kAhead].front();
                result.copiesSent += nettest::sendUdp(session.port, withForgedDuration(later, false, c.forged)) ? 1 : 0;
            }
            for (auto due = resetCopies.begin(); due != resetCopies.end();) {
                if (due->first != i) {
                    ++due;
                    continue;
                }
                const nettest::Bytes& reset = ahead[static_cast<size_t>(due->second - i)].front();
                result.resetCopiesSent +=
                    nettest::sendUdp(session.port, withForgedDuration(reset, false, c.forged)) ? 1 : 0;
                due = resetCopies.erase(due);
            }
        } else if (sends && c.forgery == Forgery::RecoveryCopies) {
            for (int n = (i % 2 == 0 ? c.copiesPerPacket2 + 1 : c.copiesPerPacket2) / 2; n > 0; --n) {
                // A recovery packet of one of the next five blocks.
                size_t at = 1 + random() % (5 * RecoveredStream::kK);
                while (at < ahead.size() && ahead[at].size() < 2)
                    ++at;
                if (at == ahead.size())
                    continue;
                const nettest::Bytes& recovery = ahead[at][1 + random() % (ahead[at].size() - 1)];
                result.copiesSent +=
                    nettest::sendUdp(session.port, withForgedRecoveryField(recovery, c.field, c.forged)) ? 1 : 0;
            }
        }
        for (size_t d = 0; sends && d < ahead.front().size(); ++d) {
            // An encoder that changes its duration loses datagrams only
            // after the changed stream's first packet, its reset.
            const bool mayLose = c.changeTo == 0 || (changeAt >= 0 && i > changeAt);
            if (!(mayLose && loss.loses(i)) && !nettest::sendUdp(session.port, ahead.front()[d])) {
                result.failure = "sending to the program's port failed";
                return result;
            }
        }
        if (sends && c.forgery == Forgery::ResetsAfter && isResetPacket(ahead.front().front())) {
            // Behind the reset packet, ahead of the packet after it (the
            // pause only orders the datagrams: nothing is judged by it).
            std::this_thread::sleep_for(2ms);
            const nettest::Bytes& reset = ahead.front().front();
            for (const nettest::Bytes& forged : forgedResets(reset, packetDuration, c.resetsAfter, random))
                result.resetCopiesSent += nettest::sendUdp(session.port, forged) ? 1 : 0;
            result.copiesSent = result.resetCopiesSent;
        }
        ahead.pop_front();
        loss.packetDone(i);
        streamSeconds += static_cast<double>(packetDuration) / kRate;
        if (!clock.waitUntil(streamSeconds)) {
            result.failure = kServerStopped;
            return result;
        }
    }
    result.lost = loss.lost;
    const size_t streamEnd = session.recorder.written.load(std::memory_order_acquire);
    if (!session.program->running()) {
        result.failure = "the program ended under the copies";
        return result;
    }
    result.log = logText(session.home.path());
    result.recovered = timesLogged(result.log, "Recovered ");
    for (const char* report : kForgeryReports) {
        result.refusedCopies += timesLogged(result.log, report);
        result.refusalLines += countOf(result.log, report);
    }
    result.moves = countOf(result.log, "Moving to timestamp");
    for (const char* restart : {"Buffer empty: had to jump", "does not follow", "Buffer out of range",
                                "came back after a pause", "Setting readpos to", "Switching to another stream"})
        result.lineRestarts += timesLogged(result.log, restart);
    result.bufferEmpty = timesLogged(result.log, "Buffer empty: had to jump");

    const auto& rec = session.recorder.samples;
    size_t first = 0;
    while (first < streamEnd && rec[first] == 0.0f)
        ++first;
    const size_t from = streamEnd - static_cast<size_t>(kJudged * kRate);
    // (A program that joins the stream may play nothing of it: that is
    // judged below, not run again.)
    if (!c.joins && first + static_cast<size_t>(2 * kRate) > from) {
        result.failure = "too little of the stream was recorded";
        return result;
    }
    constexpr size_t kWindow = 960;
    const std::vector<double> levels = toneLevels(rec, from, streamEnd, 1000.0, kWindow, kWindow);
    apptest::ToneGaps found = apptest::toneGaps(levels, 0, kWindow, kToneLevel / 3.0, 2040.0 / kRate);
    result.gaps = std::move(found.gaps);
    result.longestGap = found.longest;
    if (c.joins)
        result.soundsAfter = soundOnsetSeconds(rec, firstSentAt, streamEnd, 1000.0, kToneLevel);
    return result;
}

class JackProgramDurations : public ::testing::TestWithParam<DurationCase> {};

} // namespace

// A packet whose duration field or block shape disagrees with its stream
// (forged, or broken on the way) may cost the packet it stands for, never
// the stream's time line, and recovery still repairs the stream's losses;
// forged reset packets never keep the stream's own from starting it; an
// encoder that really changes its packet duration is followed.
TEST_P(JackProgramDurations, CostNoMoreThanTheirPacketsAndAChangedDurationPlays)
{
    const DurationCase& c = GetParam();
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const DurationResult result =
        apptest::runWithOneRetry([&](int attempt) { return runDurationCase(jack, binary, c, attempt); });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "");
    std::cout << c.name << ": " << result.copiesSent << " copies (" << result.resetCopiesSent << " of reset packets), "
              << result.lost << " stream datagrams lost, " << result.recovered << " recoveries; "
              << result.refusedCopies << " forged packets reported in " << result.refusalLines << " lines; "
              << result.lineRestarts
              << " restarts of the output's line (" << result.bufferEmpty << " with the buffer empty), "
              << result.moves << " moves; " << result.gaps.size()
              << " programme gaps longer than a packet (longest " << result.longestGap * 1000.0 << " ms)";
    if (c.joins)
        std::cout << "; sounds " << result.soundsAfter << " s after the first datagram";
    std::cout << "\n";
    EXPECT_GE(result.lost, 10u) << "the stream did not lose about 2 % of its datagrams";
    EXPECT_GT(result.recovered, 0u) << "no packet was recovered";
    EXPECT_TRUE(result.gaps.empty()) << result.gaps.size() << " gaps, the longest " << result.longestGap << " s";
    // A change of duration goes on along the stream's line, as does the
    // stream whatever is forged beside it.
    EXPECT_EQ(result.lineRestarts, 0u);
    EXPECT_EQ(result.moves, 1u) << "the stream moved after its start";
    if (c.joins) {
        // The stream's next reset packet comes half a second after the
        // first datagram and plays one decoder delay (1 s) later; the one
        // after it would be half a second later still.
        EXPECT_GE(result.soundsAfter, 0.0) << "nothing of the stream played";
        EXPECT_LE(result.soundsAfter, 1.75) << "the stream did not start from its first reset packet after the join";
    }
    if (c.forgery != Forgery::None) {
        if (c.forgery == Forgery::ResetsAfter)
            EXPECT_GE(result.resetCopiesSent, 30u * static_cast<size_t>(c.resetsAfter));
        else
            EXPECT_GT(result.copiesSent, 500u);
        if (c.forgery == Forgery::PacketCopies) {
            EXPECT_GE(result.resetCopiesSent, 8u);
        }
        // Copies of another block shape are kept beside the stream's own
        // recovery packets until the block's normal packets tell them apart:
        // reported only where one is refused or a block holds two kinds.
        if (!(c.forgery == Forgery::RecoveryCopies && c.field != RecoveryField::Duration)) {
            EXPECT_GT(result.refusedCopies, 0u) << "the forged packets were not reported";
        }
        // A line per kind of refusal every 10 s, its repeats summed up:
        // not a line per forged packet.
        EXPECT_LE(result.refusalLines, 10u);
    }
    if (HasFailure()) {
        std::istringstream lines(result.log);
        size_t shown = 0;
        for (std::string line; std::getline(lines, line) && shown < 60;)
            if (line.find("Trace:") == std::string::npos && line.find("Pilot phase shift") == std::string::npos) {
                std::cout << line << "\n";
                ++shown;
            }
    }
}

// Forged reset packets 2 ms after each of the stream's own come where the
// program holds the stream's reset packet until the packet after it: when
// it joins the stream, and when the stream changes its packet duration.
INSTANTIATE_TEST_SUITE_P(
    Forgeries, JackProgramDurations,
    ::testing::Values(
        DurationCase{.name = "PacketCopiesWithDuration1", .forgery = Forgery::PacketCopies, .forged = 1,
                     .copiesPerPacket2 = 1},
        DurationCase{.name = "PacketCopiesWithDuration2039", .forgery = Forgery::PacketCopies, .forged = 2039,
                     .copiesPerPacket2 = 2},
        DurationCase{.name = "PacketCopiesWithDuration2043", .forgery = Forgery::PacketCopies, .forged = 2043,
                     .copiesPerPacket2 = 2},
        DurationCase{.name = "RecoveryCopiesWithDuration1", .forgery = Forgery::RecoveryCopies, .forged = 1,
                     .copiesPerPacket2 = 2},
        DurationCase{.name = "RecoveryCopiesWithDuration65535", .forgery = Forgery::RecoveryCopies, .forged = 65535,
                     .copiesPerPacket2 = 2},
        DurationCase{.name = "RecoveryCopiesWithK9", .forgery = Forgery::RecoveryCopies, .forged = 9,
                     .copiesPerPacket2 = 2, .field = RecoveryField::K},
        DurationCase{.name = "RecoveryCopiesWithM4", .forgery = Forgery::RecoveryCopies, .forged = 4,
                     .copiesPerPacket2 = 2, .field = RecoveryField::M},
        DurationCase{.name = "EncoderChangesTo1020", .forgery = Forgery::None, .changeTo = 1020},
        DurationCase{.name = "EncoderChangesTo1020AmongFourForgedResets", .forgery = Forgery::ResetsAfter,
                     .resetsAfter = 4, .changeTo = 1020},
        DurationCase{.name = "EncoderChangesTo1020AmongSixteenForgedResets", .forgery = Forgery::ResetsAfter,
                     .resetsAfter = 16, .changeTo = 1020},
        DurationCase{.name = "JoinAmongFourForgedResets", .forgery = Forgery::ResetsAfter, .resetsAfter = 4,
                     .joins = true},
        DurationCase{.name = "JoinAmongSixteenForgedResets", .forgery = Forgery::ResetsAfter, .resetsAfter = 16,
                     .joins = true}),
    [](const ::testing::TestParamInfo<DurationCase>& info) { return std::string(info.param.name); });

namespace {

// ---- a stream that pauses for less than the delay and goes on from its last timestamp ----

// Sends `packets` of `sender`'s stream at the pace of the JACK server's
// frames, the first when the recording reaches `from`: the stream keeps the
// sound card's clock, so a server that runs late on a busy machine moves
// neither the delay nor the buffer's level. The recording index at which
// the next packet would go, or 0 when a datagram could not be sent or the
// server stopped.
size_t sendAtServerPace(int port, StreamSender& sender, const Recorder& recorder, size_t from, size_t packets)
{
    for (size_t i = 0; i < packets; ++i) {
        // One channel recorded: a recording index is a frame of the server's.
        if (!recorder.waitForFrames(from + i * 2040) || !nettest::sendUdp(port, sender.next()))
            return 0;
    }
    return from + packets * 2040;
}

size_t packetsIn(double seconds) { return static_cast<size_t>(seconds * kRate / 2040.0); }

// As sendAtServerPace, with the packets of each hold sent late and then
// drained at twice the stream's pace until they have caught up: the sender
// itself never pauses, so the stream stays on its time line.
size_t sendWithNetworkHolds(int port, StreamSender& sender, const Recorder& recorder, size_t from, size_t packets,
                            const std::vector<NetworkHold>& holds)
{
    constexpr size_t kPacket = 2040;
    std::vector<size_t> sendAt(packets);
    for (size_t i = 0; i < packets; ++i)
        sendAt[i] = from + i * kPacket;
    for (const NetworkHold& hold : holds) {
        const size_t heldFrom = from + static_cast<size_t>(hold.at * kRate);
        const size_t releasedAt = heldFrom + static_cast<size_t>(hold.seconds * kRate);
        size_t drained = 0;
        for (size_t i = 0; i < packets; ++i)
            if (sendAt[i] >= heldFrom)
                sendAt[i] = std::max(sendAt[i], releasedAt + kPacket / 2 * drained++);
    }
    for (size_t i = 0; i < packets; ++i)
        if (!recorder.waitForFrames(sendAt[i]) || !nettest::sendUdp(port, sender.next()))
            return 0;
    return from + packets * kPacket;
}

// The longest stretch of [from, to) in which neither tone sounds (each
// under a third of its steady level, in 20 ms windows 5 ms apart), in
// seconds: programme missing where one part of a recording follows another.
double longestGapSeconds(const std::vector<float>& rec, size_t from, size_t to, double hzBefore, double levelBefore,
                         double hzAfter, double levelAfter)
{
    constexpr size_t kLength = 3840;
    constexpr size_t kHop = 960;
    const std::vector<double> before = toneLevels(rec, from, to, hzBefore, kLength, kHop);
    const std::vector<double> after = toneLevels(rec, from, to, hzAfter, kLength, kHop);
    size_t longest = 0;
    for (size_t i = 0, run = 0; i < before.size(); ++i) {
        run = before[i] < levelBefore / 3.0 && after[i] < levelAfter / 3.0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return static_cast<double>(longest * kHop) / kRate;
}

struct PauseResult {
    std::string skipped;
    std::string failure;
    std::vector<std::string> names;  // of each part
    std::vector<double> pauses;      // before it (0 for a start)
    std::vector<bool> belowBand;     // its pause left the buffer at the level watch's lower edge or under it
    std::vector<bool> goesOn;        // on the time line of the part before it (not a new stream)
    std::vector<double> delays;      // from its first packet to its sound in the server's frames, -1 when none came
    std::vector<double> lost;        // wall-clock seconds the server lost from its first packet to its sound
    std::vector<size_t> underruns;   // "Setting readpos" from the pause before it to its end
    std::vector<size_t> resets;      // "Buffer out of range" from the pause before it to its end
    std::vector<size_t> placements;  // "Stream came back after a pause" from the pause before it to its end
    std::vector<double> gaps;        // longest stretch without programme from its first packet to the next part's
    std::string log;
};

// One program run, one part after another, each with a left tone of its
// own: a first start; pauses of 1, 0.5 and 0.3 s after which the stream
// goes on from its last timestamp, each by the same sender (an encoder
// whose input stalled) and by a restarted one (a reset packet first, on the
// encoder's own time line); each such part plays 20 s. Before the second
// 0.3 s pause a new stream (timestamps back at 0) takes over, so that pause
// too starts from a buffer at the delay. The stream is paced by the
// server's frames and every delay is read in them.
//
// Then, on the stream that plays on after that pause, the network holds its
// packets three times (0.2, 0.3 and 0.35 s) and drains them at twice the
// pace, which empties the buffer below the level watch's band for a
// moment; a part after the holds shows the delay they left. Last, from a
// buffer at the delay again (a new stream each), stalls that leave 0.58 and
// 0.535 s of it, just within the band (0.42 and 0.465 s at the delay). Each
// stall's length comes from the delay the new stream before it was heard
// at, in the server's frames: the program places a new stream one delay
// after its arrival by the wall clock, and a dummy server that runs late
// while the first block waits in the program loses that time from the
// delay its frames show (up to 0.3 s on a busy machine), which a stall of
// a fixed length would take from what it leaves. The last one leaves the
// level some 15-25 ms above where the program places a return (the band's
// lower edge and a block): what the program finds buffered at a return
// sits 7-17 ms below the delay heard less the stall (JACK's period, the
// sender's wake-up, the 5 ms hop of the tone detection), so that one
// leaving 0.52 s was placed once in ten runs. The exact edge is the output
// buffer's unit test's to judge.
enum PauseSender { kNewStream, kSameSender, kRestartedSender };

// One part of a pause run: the pause before its first packet, who sends it,
// how long it plays and the left tone it carries.
struct PausePart {
    std::string name;
    double pause;
    PauseSender sender;
    double seconds;
    double hz;
    std::vector<NetworkHold> holds = {};
    double leaves = 0.0; // if set, the stall lasts the delay heard before it less this (pause: at the delay)
};

// One program run of `parts`, one after another (see runPauses), judged in
// the server's frames.
PauseResult runPauseParts(JackLibrary& jack, const std::string& binary, const std::string& prefix,
                          const std::vector<PausePart>& parts);

PauseResult runPauses(JackLibrary& jack, const std::string& binary, int attempt)
{
    using Part = PausePart;
    const std::vector<Part> parts = {
        {"first start", 0.0, kNewStream, 6.0, 1000.0},
        {"1 s pause, same sender", 1.0, kSameSender, 20.0, 1600.0},
        {"1 s pause, restarted sender", 1.0, kRestartedSender, 20.0, 2200.0},
        {"0.5 s pause, same sender", 0.5, kSameSender, 20.0, 1000.0},
        {"0.5 s pause, restarted sender", 0.5, kRestartedSender, 20.0, 1600.0},
        {"0.3 s pause, same sender", 0.3, kSameSender, 20.0, 2200.0},
        {"a new stream back at 0", 0.0, kNewStream, 4.0, 1000.0},
        {"0.3 s pause, restarted sender", 0.3, kRestartedSender, 20.0, 1600.0},
        {"network holds of 0.2, 0.3 and 0.35 s, drained at twice the pace", 0.0, kSameSender, 7.5, 1000.0,
         {{1.0, 0.2}, {3.0, 0.3}, {5.5, 0.35}}},
        {"after the holds", 0.0, kSameSender, 3.5, 2200.0},
        {"a new stream back at 0", 0.0, kNewStream, 4.0, 1600.0},
        {"stall leaving 0.58 s, same sender", 0.42, kSameSender, 5.0, 1000.0, {}, 0.58},
        {"a new stream back at 0", 0.0, kNewStream, 4.0, 2200.0},
        {"stall leaving 0.535 s, same sender", 0.465, kSameSender, 5.0, 1600.0, {}, 0.535},
    };
    return runPauseParts(jack, binary, "qmuxpause" + std::to_string(attempt) + "_", parts);
}

PauseResult runPauseParts(JackLibrary& jack, const std::string& binary, const std::string& prefix,
                          const std::vector<PausePart>& parts)
{
    using Part = PausePart;
    double total = 0.0;
    for (const Part& part : parts)
        total += part.pause + part.seconds;
    PauseResult result;
    // The recording also holds the program's start.
    ProgramSession session(jack, binary, prefix, total + 40.0);
    if (!session.playingFor(result))
        return result;
    const Recorder& recorder = session.recorder;
    const auto log = [&] { return logText(session.home.path()); };

    codec_test::StreamSettings settings;
    std::unique_ptr<StreamSender> sender;
    std::vector<size_t> startAt; // recording index at each part's first packet
    size_t next = recorder.written.load(std::memory_order_acquire);
    for (const Part& part : parts) {
        double pause = part.pause;
        if (part.leaves > 0.0) {
            // The part before has played for a few seconds: its onset
            // against its own steady level so far.
            const size_t before = startAt.back();
            const double hz = parts[startAt.size() - 1].hz;
            const size_t heard = recorder.written.load(std::memory_order_acquire);
            const double delay = onsetAgainstSteadyLevel(recorder.samples, hz, {before, before + 3 * kRate},
                                                         {before + 2 * kRate, heard});
            if (delay < 0.0) {
                result.failure = std::string("no sound before the stall of \"") + part.name + "\"";
                return result;
            }
            pause = std::max(0.0, delay - part.leaves);
        }
        next += static_cast<size_t>(pause * kRate);
        if (part.sender == kNewStream)
            sender = std::make_unique<StreamSender>(settings, sender ? 0 : 1'000'000);
        else if (part.sender == kRestartedSender)
            sender = std::make_unique<StreamSender>(settings, sender->nextTimestamp());
        sender->leftHz = part.hz;
        startAt.push_back(next);
        next = part.holds.empty()
            ? sendAtServerPace(session.port, *sender, recorder, next, packetsIn(part.seconds))
            : sendWithNetworkHolds(session.port, *sender, recorder, next, packetsIn(part.seconds), part.holds);
        if (next == 0) {
            result.failure = "sending to the program's port failed or the JACK server stopped";
            return result;
        }
        const std::string text = log();
        result.names.push_back(part.name);
        result.pauses.push_back(pause);
        // Half the delay or more leaves the buffer at the level watch's
        // lower edge (a quarter of its capacity) or under it.
        result.belowBand.push_back(part.leaves == 0.0 && pause >= 0.5 * kDelaySeconds);
        result.goesOn.push_back(part.sender != kNewStream);
        result.underruns.push_back(countOf(text, "Setting readpos"));
        result.resets.push_back(countOf(text, "Buffer out of range"));
        result.placements.push_back(countOf(text, "Stream came back after a pause"));
    }
    for (size_t k = result.names.size(); k-- > 1;) {
        result.underruns[k] -= result.underruns[k - 1];
        result.resets[k] -= result.resets[k - 1];
        result.placements[k] -= result.placements[k - 1];
    }
    result.log = log();
    if (!session.program->running()) {
        result.failure = "the program ended while playing";
        return result;
    }

    // Sound of a part: its tone at a third of the level that tone has in
    // the steady stretches of the parts that play it.
    const auto& rec = recorder.samples;
    std::map<double, std::vector<double>> steady;
    for (size_t k = 0; k < std::size(parts); ++k) {
        const size_t to = k + 1 < startAt.size() ? startAt[k + 1] : next;
        const std::vector<double> levels =
            toneLevels(rec, startAt[k] + static_cast<size_t>(3 * kRate), to, parts[k].hz, 3840, 960 * 20);
        steady[parts[k].hz].insert(steady[parts[k].hz].end(), levels.begin(), levels.end());
    }
    const auto steadyLevel = [&](double hz) {
        std::vector<double>& levels = steady[hz];
        std::sort(levels.begin(), levels.end());
        return levels.empty() ? 0.0 : levels[levels.size() / 2];
    };
    for (size_t k = 0; k < std::size(parts); ++k) {
        result.delays.push_back(soundOnsetSeconds(rec, startAt[k], startAt[k] + static_cast<size_t>(3 * kRate),
                                                  parts[k].hz, steadyLevel(parts[k].hz)));
        const auto heardAt = startAt[k] + static_cast<size_t>(std::max(0.0, result.delays.back()) * kRate);
        result.lost.push_back(recorder.wallSecondsLostWithin(startAt[k], heardAt));
    }
    // Programme missing from a part's first packet to the next part's:
    // where it returns after a pause, and wherever the stream ran dry.
    result.gaps.push_back(0.0); // the start: nothing played before it
    for (size_t k = 1; k < std::size(parts); ++k) {
        const size_t to = k + 1 < startAt.size() ? startAt[k + 1] : next;
        result.gaps.push_back(longestGapSeconds(rec, startAt[k], to, parts[k - 1].hz, steadyLevel(parts[k - 1].hz),
                                                parts[k].hz, steadyLevel(parts[k].hz)));
    }
    return result;
}

// Each part's figures, one line each.
void printPauseFigures(const PauseResult& result)
{
    std::cout << "pause before (s), first packet to sound (s), wall-clock time the server lost meanwhile (s), "
                 "longest gap (s), underruns, buffer resets and placements of a return from the pause before:\n";
    for (size_t k = 0; k < result.names.size(); ++k)
        std::cout << "  " << result.names[k] << ": " << result.pauses[k] << ", " << result.delays[k] << ", "
                  << result.lost[k] << ", " << result.gaps[k] << ", " << result.underruns[k] << ", "
                  << result.resets[k] << ", " << result.placements[k] << "\n";
}

// The spread of one measurement of a part's delay.
constexpr double kPauseTolerance = 0.1;

// The program places a start, and a return below the band, one delay after
// its arrival by the wall clock (a real card's): a dummy server that loses
// wall-clock time while the program waits to place it plays it that much
// sooner in its frames, up to what it lost before the sound. The first
// start is measured against the delay itself, each part placed after it
// against the first start.
void expectFirstStartAtTheDelay(const PauseResult& result)
{
    EXPECT_LE(result.delays[0], kDelaySeconds + kPauseTolerance) << "the first start";
    EXPECT_GE(result.delays[0], kDelaySeconds - result.lost[0] - kPauseTolerance) << "the first start";
}

void expectPlacedOneDelayAfterArrival(const PauseResult& result, size_t k)
{
    const double reference = result.delays[0];
    EXPECT_LE(result.delays[k], reference + result.lost[0] + kPauseTolerance) << result.names[k];
    EXPECT_GE(result.delays[k], reference - result.lost[k] - kPauseTolerance) << result.names[k];
}

} // namespace

// An encoder whose input stalled, or that was restarted on its own time
// line, pauses for less than the decoder delay and goes on from its last
// timestamp: the buffer covered part of the pause. A return that leaves
// the buffer below the level watch's band (under a quarter of its capacity,
// half the delay: 1 s and 0.5 s pauses at a delay of 1 s) plays one delay
// behind its packets at once, as a start does; one that leaves it within
// the band (0.3 s pauses, stalls that leave 0.58 and 0.535 s) plays on
// without a gap, the pause taken from the delay. Neither runs dry, at the
// return (the one gap is the pause's) or after, nor is cut by the level
// watch. Packets that the network held back and then delivers faster than
// the stream's pace are no return: the programme plays through the holds
// at the delay it had. The first start is measured the same way, so the
// tolerance covers only the spread of one measurement; the delay after the
// holds is compared with the one before them in the same run.
TEST(JackProgramPause, StreamThatPausedForLessThanTheDelayPlaysOnWithoutUnderrunOrBufferReset)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const PauseResult result = apptest::runWithOneRetry([&](int attempt) { return runPauses(jack, binary, attempt); });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "") << result.log;
    ASSERT_EQ(result.delays.size(), result.names.size());
    printPauseFigures(result);
    printLogLinesWith(result.log, {"Stream came back after a pause"});
    // Where the delay of a stream that went on from the part before (no
    // underrun between them) can differ from it: the 5 ms hop of the tone
    // detection, JACK's period and the 11 ms packet.
    constexpr double kSameDelay = 0.02;
    expectFirstStartAtTheDelay(result);
    for (size_t k = 0; k < result.names.size(); ++k) {
        const std::string& name = result.names[k];
        EXPECT_EQ(result.underruns[k], 0u) << name;
        EXPECT_EQ(result.resets[k], 0u) << name;
        if (k == 0 || !result.goesOn[k]) {
            expectPlacedOneDelayAfterArrival(result, k);
            continue;
        }
        // A pause that leaves the buffer at the level watch's lower edge or
        // under it is placed; one that leaves it within the band plays on.
        if (result.belowBand[k]) {
            expectPlacedOneDelayAfterArrival(result, k);
            continue;
        }
        const double left = result.delays[k - 1] - result.pauses[k];
        EXPECT_NEAR(result.delays[k], left, result.pauses[k] > 0.0 ? kPauseTolerance : kSameDelay) << name;
        EXPECT_LT(result.gaps[k], 0.05) << name;
        EXPECT_EQ(result.placements[k], 0u) << name;
    }
    if (testing::Test::HasFailure())
        std::cout << "the program's log:\n" << result.log << "\n";
}

// An encoder that pauses for about half the delay and goes on from its last
// timestamp leaves the buffer at the level watch's lower edge (a quarter of
// its capacity, half the delay at a delay of 1 s). Pauses of 0.45 to 0.55 s
// in steps, each after a pause of 1 s (from a new stream at the delay) that
// put the stream one delay behind its packets: whichever way a return is
// taken, placed one delay
// after its arrival or played on with the pause taken from the delay, the
// level watch never cuts it later, the output never runs dry and no gap
// is longer than the pause. A second after each return the network holds
// the stream's packets for 80 ms and then drains them at twice the pace:
// a return played on just within the band passes the watch's lower edge
// for a moment, and 13 s of programme after the return hold any cut that
// would follow. Judged in the server's frames, as the test above.
TEST(JackProgramPause, ReturnAtTheLevelWatchEdgeIsPlacedOrPlaysOnAndIsNeverCut)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const double steps[] = {0.45, 0.475, 0.5, 0.525, 0.55};
    const double tones[] = {1000.0, 1600.0, 2200.0};
    std::vector<PausePart> parts = {{"first start", 0.0, kNewStream, 6.0, tones[0]}};
    for (const double pause : steps) {
        std::ostringstream name;
        name << pause << " s pause";
        if (parts.size() > 1) // back at the delay first
            parts.push_back({"a new stream back at 0", 0.0, kNewStream, 3.0, tones[parts.size() % 3]});
        parts.push_back({"1 s pause before the " + name.str(), 1.0, kSameSender, 2.5, tones[parts.size() % 3]});
        parts.push_back({name.str() + ", then a network hold of 80 ms", pause, kSameSender, 13.0,
                         tones[parts.size() % 3], {{1.0, 0.08}}});
    }
    const PauseResult result = apptest::runWithOneRetry([&](int attempt) {
        return runPauseParts(jack, binary, "qmuxedge" + std::to_string(attempt) + "_", parts);
    });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "") << result.log;
    ASSERT_EQ(result.delays.size(), parts.size());
    printPauseFigures(result);
    // The tone detection's 20 ms windows and 5 ms hop, JACK's period and
    // the 11 ms packet.
    constexpr double kGapTolerance = 0.05;
    expectFirstStartAtTheDelay(result);
    for (size_t k = 1; k < result.names.size(); ++k) {
        const std::string& name = result.names[k];
        EXPECT_EQ(result.resets[k], 0u) << name;
        EXPECT_EQ(result.underruns[k], 0u) << name;
        if (!result.goesOn[k]) {
            expectPlacedOneDelayAfterArrival(result, k);
            continue;
        }
        EXPECT_LE(result.gaps[k], result.pauses[k] + kGapTolerance) << name;
        if (result.placements[k] > 0 || result.pauses[k] >= kDelaySeconds) {
            expectPlacedOneDelayAfterArrival(result, k);
        } else {
            // Played on: the pause taken from the delay, no gap.
            EXPECT_NEAR(result.delays[k], result.delays[k - 1] - result.pauses[k], kPauseTolerance) << name;
            EXPECT_LT(result.gaps[k], 0.05) << name;
        }
    }
    if (testing::Test::HasFailure())
        std::cout << "the program's log:\n" << result.log << "\n";
}
