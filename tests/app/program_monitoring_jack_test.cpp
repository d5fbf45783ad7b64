// The program's two other playout sources, end to end on a JACK server of
// the test's own: started from a settings file that puts the FM output on
// one JACK client, the demodulated (monitoring) output on a second,
// two-channel one, and a backup file (mono, 192 kHz, made here) behind a
// one-second backup timeout. The stream (left 0.4 at 1 kHz, right 0.3 at
// 3 kHz) plays, drops for several seconds and comes back.
//
// - The monitoring recording carries the stream's stereo, de-emphasised by
//   the default 50 us: both tone levels and the separation are measured.
// - The FM recording carries the backup file's tone after the drop (on air
//   after the timeout and the one-second fade) and no longer once the stream
//   is back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/app/program_run.h"
#include "support/audio_out/jack_session.h"
#include "support/net/udp_util.h"
#include "support/platform/temp_dir.h"
#include "support/player/composite_analysis.h"
#include "support/player/stream_sender.h"
#include "support/player/wav_file.h"

namespace {

using namespace std::chrono_literals;
using playertest::StreamSender;
using testing_support::JackLibrary;
using testing_support::JackServer;
using testing_support::Recorder;

constexpr uint32_t kRate = 192000;
constexpr double kBackupHz = 700.0;
constexpr double kBackupLevel = 0.2;

double deemphasis50(double hz)
{
    const double w = 2.0 * playertest::kPi * hz * 50e-6;
    return 1.0 / std::sqrt(1.0 + w * w);
}

// Tone level of channel c (of `channels`) over [from, from + length) frames.
double toneLevel(const std::vector<float>& x, size_t channels, size_t c, size_t from, size_t length, double hz)
{
    std::vector<double> v(length);
    for (size_t i = 0; i < length; ++i)
        v[i] = x[(from + i) * channels + c];
    return std::abs(playertest::tonePhasor(v, hz, kRate));
}

// Sends `seconds` of stream at the sender's pace on the sound card's clock
// (the FM recorder's server; the wall clock runs ahead of a busy dummy server).
bool sendFor(const Recorder& card, StreamSender& sender, int port, double seconds)
{
    const int packets = static_cast<int>(seconds * kRate / 2040.0);
    const testing_support::CardClock clock(card);
    for (int i = 0; i < packets; ++i) {
        if (!nettest::sendUdp(port, sender.next()) || !clock.waitUntil((i + 1) * 2040.0 / kRate))
            return false;
    }
    return true;
}

struct Result {
    std::string skipped, failure;
    double left1k = 0, right3k = 0, leftSeparationDb = 0, rightSeparationDb = 0;
    double backupBefore = 0, backupOnAir = 0, backupAfter = 0;
};

Result runOnce(JackLibrary& jack, const std::string& binary, int attempt)
{
    Result result;
    JackServer server("qmuxmon" + std::to_string(getpid()) + "_" + std::to_string(attempt), kRate);
    if (!server.spawned()) {
        result.skipped = "jackd could not be started (is jackd2 installed?)";
        return result;
    }
    const size_t capacity = static_cast<size_t>(kRate) * 60;
    Recorder fm(jack, server.name(), capacity, "qmuxfm", 1);
    Recorder monitor(jack, server.name(), capacity, "qmuxmonitor", 2);
    if (fm.client == nullptr || monitor.client == nullptr) {
        result.skipped = "the JACK server '" + server.name() + "' did not come up";
        return result;
    }
    setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    const std::string fmDevice = apptest::jackOutputKey("qmuxfm");
    const std::string monitorDevice = apptest::jackOutputKey("qmuxmonitor");
    if (fmDevice.empty() || monitorDevice.empty()) {
        result.skipped = "PortAudio lists no JACK output device for the test's clients";
        return result;
    }

    testing_support::TempDir home;
    std::vector<float> file(2 * kRate);
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<float>(kBackupLevel * std::sin(2.0 * playertest::kPi * kBackupHz * static_cast<double>(i) / kRate));
    const std::string backupPath = home.path() + "/backup.wav";
    if (!playertest::writeFloatWav(backupPath, file, 1, kRate)) {
        result.failure = "could not write the backup file";
        return result;
    }
    const int port = nettest::freeUdpPort();
    home.write(".config/quillmux/Quillmux_Decoder.ini",
               "[Demodulated output sound card]\r\nDemodulate output=1\r\nDevice ID=" + monitorDevice + "\r\n"
               "[FM output sound card]\r\nDevice ID=" + fmDevice + "\r\n"
               "[Karvex Quillmux Decoder]\r\nKarvex Quillmux Port=" + std::to_string(port) + "\r\n"
               "Backup file player enabled=1\r\nBackup file=" + backupPath + "\r\nBackup timeout=1\r\n"
               "[Web interface]\r\nEnable web interface=0\r\n");
    apptest::Program program(binary, home.path());
    if (!apptest::waitForLog(home.path(), "Successfully opened sound card", 30s)) {
        result.failure = "the program did not open the JACK device; its log:\n" + apptest::logText(home.path());
        return result;
    }

    codec_test::StreamSettings settings;
    StreamSender first(settings);
    const testing_support::CardClock clock(fm);
    const size_t fmAtStart = fm.written.load();
    const size_t monitorAtStart = monitor.written.load() / 2;
    if (!sendFor(fm, first, port, 5.0)) {
        result.failure = "sending to the program's port failed, or the JACK server stopped";
        return result;
    }
    const size_t fmAtDrop = fm.written.load();
    // The delay runs out, the timeout, the fade, on air.
    if (!clock.waitUntil(clock.seconds() + 6.0)) {
        result.failure = "the JACK server stopped running";
        return result;
    }
    const size_t fmAtReturn = fm.written.load();
    StreamSender second(settings, 1'000'000 + static_cast<uint64_t>(clock.seconds() * kRate));
    if (!sendFor(fm, second, port, 5.0)) {
        result.failure = "sending to the program's port failed, or the JACK server stopped";
        return result;
    }
    const size_t fmAtEnd = fm.written.load();
    const size_t monitorAtEnd = monitor.written.load() / 2;
    if (!program.running()) {
        result.failure = "the program ended while playing";
        return result;
    }

    // Monitoring: the quarter second with the strongest left tone while the
    // first stream plays out.
    const size_t window = kRate / 4;
    double best = 0.0;
    size_t bestAt = 0;
    for (size_t at = monitorAtStart; at + window < std::min(monitorAtEnd, monitorAtStart + 8 * kRate); at += window / 2) {
        const double level = toneLevel(monitor.samples, 2, 0, at, window, 1000.0);
        if (level > best) {
            best = level;
            bestAt = at;
        }
    }
    result.left1k = best;
    result.right3k = toneLevel(monitor.samples, 2, 1, bestAt, window, 3000.0);
    result.leftSeparationDb = playertest::decibels(toneLevel(monitor.samples, 2, 1, bestAt, window, 1000.0) / best);
    result.rightSeparationDb =
        playertest::decibels(toneLevel(monitor.samples, 2, 0, bestAt, window, 3000.0) / result.right3k);

    // Backup: absent while the stream plays, on air before the stream
    // returns, gone again at the end.
    result.backupBefore = toneLevel(fm.samples, 1, 0, fmAtStart + (fmAtDrop - fmAtStart) / 2, window, kBackupHz);
    result.backupOnAir = toneLevel(fm.samples, 1, 0, fmAtReturn - window - kRate / 10, window, kBackupHz);
    result.backupAfter = toneLevel(fm.samples, 1, 0, fmAtEnd - window, window, kBackupHz);
    const std::string log = apptest::logText(home.path());
    if (log.find("Failed to open backup file") != std::string::npos)
        result.failure = "the backup file did not open; the log:\n" + log;
    return result;
}

} // namespace

TEST(JackProgram, MonitoringOutputCarriesTheStereoAndTheBackupCoversADrop)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const auto r = apptest::runWithOneRetry([&](int attempt) { return runOnce(jack, binary, attempt); });
    if (!r.skipped.empty())
        GTEST_SKIP() << r.skipped;
    std::cout << "monitoring: left 1 kHz " << r.left1k << ", right 3 kHz " << r.right3k << ", separation "
              << r.leftSeparationDb << " / " << r.rightSeparationDb << " dB; backup tone before " << r.backupBefore
              << ", on air " << r.backupOnAir << ", after " << r.backupAfter << "\n";
    ASSERT_EQ(r.failure, "");
    EXPECT_NEAR(r.left1k, 0.4 * deemphasis50(1000.0), 0.02);
    EXPECT_NEAR(r.right3k, 0.3 * deemphasis50(3000.0), 0.015);
    EXPECT_LE(r.leftSeparationDb, -30.0);
    EXPECT_LE(r.rightSeparationDb, -30.0);
    EXPECT_LT(r.backupBefore, 0.01);
    EXPECT_NEAR(r.backupOnAir, kBackupLevel, 0.01);
    EXPECT_LT(r.backupAfter, 0.01);
}
