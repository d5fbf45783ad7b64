// Datagrams the program must sort between the playing stream and a
// restarted encoder's new one, run as an operator runs it: the program
// started from its settings file on a JACK server of the test's own, the
// streams sent over loopback at the pace of the server's frames, and what
// plays judged in the recording of its JACK output and in its log.
//
// A stream the network holds back now and then, beside a forger of a new
// stream, never gives the forger's packets its place; an encoder restarted
// with its first reset packet lost is heard as soon as a restart whose
// reset packet came.
//
// Run through ctest (the program's path comes in QUILLMUX_PROGRAM); skips
// with a message where no JACK server can start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/app/forged_packets.h"
#include "support/app/program_run.h"
#include "support/app/program_session.h"
#include "support/app/recorded_tones.h"
#include "support/app/recovered_stream.h"
#include "support/app/restart_onsets.h"
#include "support/app/timed_sends.h"
#include "support/net/packet_builder.h"
#include "support/player/stream_sender.h"

namespace {

using apptest::BlockLoss;
using apptest::LoggedTexts;
using apptest::NetworkHold;
using apptest::ProgramSession;
using apptest::RecoveredStream;
using apptest::TimedSends;
using playertest::StreamSender;
using testing_support::JackLibrary;

constexpr uint32_t kRate = apptest::kSessionRate;
constexpr uint32_t kPacket = 2040;
constexpr double kPacketSeconds = double{kPacket} / kRate;
constexpr double kDelaySeconds = apptest::kProgramDelaySeconds;
// A reset packet about once a second, as the encoder sends them.
constexpr int kResetInterval = 94;

// Lines of the program's log that say a new stream took over.
size_t takeoverLines(const std::string& log) { return apptest::timesLoggedAny(log, {"taking over", "New stream"}); }

// The lines that tell a failed run's story: streams started, held and
// taken over, where the output's line started again or ran dry, and every
// decode error.
std::vector<std::string_view> storyTexts()
{
    std::vector<std::string_view> texts = {"Switching to", "taking over", "Moving to", "reset packet", "Reset packet",
                                           "unexpected timestamp", "Buffer empty", "came back", "Buffer out of range",
                                           "Output buffer full", "do not agree"};
    texts.insert(texts.end(), std::begin(apptest::kDecodeErrorTexts), std::end(apptest::kDecodeErrorTexts));
    return texts;
}

// ---- network holds beside a forger ----

// Where the forger's packets lie against the stream's pace.
struct ForgerCase {
    const char* name;
    double aheadSeconds; // below 0: behind
};

constexpr ForgerCase kForgerCases[] = {{"forger 2 s ahead", 2.0}, {"forger 1 s behind", -1.0}};

constexpr double kHeldStreamSeconds = 18.0;
constexpr double kJitterSeconds = 0.1;
constexpr double kForgerFrom = 4.0; // a second before the first hold
constexpr double kForgedPerSecond = 10.0;

const std::vector<NetworkHold>& holds()
{
    static const std::vector<NetworkHold> kHolds = {{5.0, 0.5}, {10.0, 0.5}, {15.0, 0.5}};
    return kHolds;
}

// The stream and the forger's packets as the network delivers them.
struct HeldStreamPlan {
    TimedSends sends;
    double lastDue = 0.0; // when the stream's last packet is due
    size_t lost = 0;
    size_t forged = 0;
};

// A stream protected 8+3 that loses 2 % of its datagrams (never more in a
// block than its recovery repairs), each datagram but its first 0 to
// 100 ms late; the network holds all of them three times for 0.5 s and
// then lets each go with a lateness of its own. Beside it, from a second
// before the first hold to its end, a forger 10 times a second: first a
// reset packet, then normal packets with random payloads behind the
// stream's own headers, each for the place on its packet grid `c` puts
// against the stream's pace. Made before the run, so the encoder's work
// takes nothing from the sending.
HeldStreamPlan planHeldStream(const ForgerCase& c, uint32_t seed)
{
    HeldStreamPlan plan;
    StreamSender sender(codec_test::StreamSettings{});
    sender.resetInterval = kResetInterval;
    RecoveredStream stream(sender);
    BlockLoss loss(seed);
    std::mt19937 random(seed * 7919u + 17u);
    std::uniform_real_distribution<double> late(0.0, kJitterSeconds);
    const int shift = static_cast<int>(std::lround(c.aheadSeconds / kPacketSeconds));
    const int sent = static_cast<int>(kHeldStreamSeconds / kPacketSeconds);
    // The places the forger takes past the stream's end are made, not sent.
    std::vector<nettest::Bytes> normalPackets;
    std::vector<uint32_t> timestamps;
    for (int i = 0; i < sent + std::max(shift, 0) + 1; ++i) {
        timestamps.push_back(static_cast<uint32_t>(sender.nextTimestamp()));
        std::vector<nettest::Bytes> datagrams = stream.next();
        normalPackets.push_back(datagrams.front());
        if (i >= sent)
            continue;
        const double due = i * kPacketSeconds;
        for (nettest::Bytes& datagram : datagrams) {
            if (loss.loses(i))
                continue;
            // The first packet on time: nothing of the stream overtakes its
            // first reset packet.
            double at = due + (i == 0 ? 0.0 : late(random));
            if (const std::optional<double> released = apptest::heldUntil(holds(), at))
                at = *released + late(random);
            plan.sends.emplace_back(at, std::move(datagram));
        }
        loss.packetDone(i);
        plan.lastDue = due;
    }
    plan.lost = loss.lost;
    for (int n = 0;; ++n) {
        const double at = kForgerFrom + n / kForgedPerSecond;
        if (at > plan.lastDue)
            break;
        const auto place = static_cast<size_t>(static_cast<int>(at / kPacketSeconds) + shift);
        std::optional<nettest::Bytes> forged;
        if (n == 0)
            forged = StreamSender(codec_test::StreamSettings{}, timestamps[place]).next();
        else
            forged = apptest::withRandomPayload(normalPackets[place], random);
        if (forged) {
            plan.sends.emplace_back(at, std::move(*forged));
            ++plan.forged;
        }
    }
    return plan;
}

struct HeldStreamResult {
    std::string skipped;
    std::string failure;
    size_t lost = 0;
    size_t forged = 0;
    apptest::ProgrammeGaps programme; // the stream's 1 kHz tone from its first packet to its last
    size_t takeovers = 0;             // takeoverLines
    LoggedTexts decodeErrors;
    std::string log;
};

HeldStreamResult runHeldStream(JackLibrary& jack, const std::string& binary, const ForgerCase& c, int attempt)
{
    HeldStreamPlan plan = planHeldStream(c, static_cast<uint32_t>(attempt));
    HeldStreamResult result;
    result.lost = plan.lost;
    result.forged = plan.forged;
    ProgramSession session(jack, binary, "qmuxheldforger" + std::to_string(attempt) + "_",
                           kHeldStreamSeconds + 20.0);
    if (!session.playingFor(result))
        return result;
    // The log as the last packets leave: where the output runs dry after
    // the stream's end is no part of the run.
    const apptest::SentPlan sent =
        apptest::sendByCardClock(session, std::move(plan.sends), plan.lastDue + kJitterSeconds);
    result.failure = sent.failure;
    if (!result.failure.empty())
        return result;
    result.log = apptest::logText(session.home.path());
    if (!session.program->running()) {
        result.failure = "the program ended while playing";
        return result;
    }
    result.takeovers = takeoverLines(result.log);
    result.decodeErrors = apptest::decodeErrorsIn(result.log);
    // Up to the last packet's due time: the programme there is the
    // stream's one decoder delay before it.
    const std::vector<float> recording = apptest::recordingUpTo(session.recorder, sent.end);
    const size_t end = std::min(sent.end, sent.origin + static_cast<size_t>(plan.lastDue * kRate));
    const double level = apptest::steadyToneLevel(recording, sent.origin, end, 1000.0);
    result.programme = apptest::programmeGaps(recording, sent.origin, end, 1000.0, level / 3.0);
    return result;
}

} // namespace

// A stream that the network holds back for half the decoder delay now and
// then, and then delivers all at once, plays through at its delay while a
// forger sends a reset packet and packets of random payloads on its grid,
// ahead of its pace or behind it: the holds are no pause that lets the
// forger's stream take over, and none of the forger's packets is decoded.
TEST(JackProgramTakeover, StreamHeldByTheNetworkBesideAForgerPlaysThroughAndNothingForgedIsTakenOverOrDecoded)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    for (const ForgerCase& c : kForgerCases) {
        const HeldStreamResult result =
            apptest::runWithOneRetry([&](int attempt) { return runHeldStream(jack, binary, c, attempt); });
        if (!result.skipped.empty())
            GTEST_SKIP() << result.skipped;
        ASSERT_EQ(result.failure, "") << c.name;
        std::cout << c.name << ": " << result.lost << " stream datagrams lost, " << result.forged
                  << " forged packets; sounds " << result.programme.soundsAfter << " s after the first packet; "
                  << result.programme.gaps.size() << " programme gaps longer than a packet (";
        for (const double gap : result.programme.gaps)
            std::cout << gap * 1000.0 << " ms, ";
        std::cout << "longest silence " << result.programme.longest * 1000.0 << " ms); " << result.takeovers
                  << " takeover lines; " << result.decodeErrors << " decode-error lines\n";
        EXPECT_GE(result.programme.soundsAfter, 0.0) << c.name << ": nothing of the stream played";
        EXPECT_TRUE(result.programme.gaps.empty())
            << c.name << ": " << result.programme.gaps.size() << " gaps, the longest " << result.programme.longest
            << " s";
        EXPECT_EQ(result.takeovers, 0u) << c.name << ": the forger's stream took over";
        EXPECT_EQ(result.decodeErrors.total, 0u) << c.name << ": forged packets decoded";
        if (!result.programme.gaps.empty() || result.takeovers > 0 || result.decodeErrors.total > 0)
            apptest::printLogLinesWith(result.log, storyTexts());
    }
}

namespace {

// ---- restarts whose first reset packet is lost ----

// Where a restarted encoder's timestamps go on, and after what pause.
struct LostResetRestart {
    bool backToZero; // else 1 s ahead of the old stream's pace, on its packet grid
    double pause;
};

constexpr LostResetRestart kLostResetRestarts[] = {{false, 0.0}, {false, 0.3}, {false, 1.0},
                                                   {true, 0.0},  {true, 0.3},  {true, 1.0}};
// Long enough for a restart heard seconds late to show how late.
constexpr double kRestartedSeconds = 4.0;
constexpr double kTones[] = {1000.0, 1600.0};

struct LostResetResult {
    std::string skipped;
    std::string failure;
    std::vector<std::string> kinds; // of each restart
    std::vector<double> pauses;     // before each restart, seconds
    std::vector<double> seconds;    // from its first packet's arrival to its sound, -1 when none came
    std::vector<double> silences;   // the longest stretch at each restart where neither stream sounds
    LoggedTexts decodeErrors;
    std::string log;
};

// An encoder protected 8+3 with 2 % of its datagrams lost (never more in a
// block than its recovery repairs), in order, restarted after pauses of 0,
// 0.3 and 1 s with its timestamps 1 s ahead of the old stream's pace on
// its packet grid, then after the same pauses back at timestamp 0; each
// restart's first datagram, its reset packet, is never sent. Each stream's
// left tone has its own frequency (alternating).
LostResetResult runLostResetRestarts(JackLibrary& jack, const std::string& binary, int attempt)
{
    LostResetResult result;
    ProgramSession session(jack, binary, "qmuxlostreset" + std::to_string(attempt) + "_", 60.0);
    if (!session.playingFor(result))
        return result;

    TimedSends sends;
    std::vector<double> firstArrival; // of each stream's first datagram sent, seconds from the sending's start
    std::vector<double> streamEnd;    // the due time of the packet after each stream's last
    double start = 0.0;
    uint32_t timestamp = 1'000'000;
    const int packets = static_cast<int>(kRestartedSeconds / kPacketSeconds);
    for (size_t k = 0; k <= std::size(kLostResetRestarts); ++k) {
        StreamSender sender(codec_test::StreamSettings{}, timestamp);
        sender.resetInterval = kResetInterval;
        sender.leftHz = kTones[k % 2];
        RecoveredStream stream(sender);
        BlockLoss loss(static_cast<uint32_t>(attempt) * 31u + static_cast<uint32_t>(k));
        const bool restarted = k > 0;
        for (int i = 0; i < packets; ++i) {
            const double due = start + i * kPacketSeconds;
            std::vector<nettest::Bytes> datagrams = stream.next();
            for (size_t d = 0; d < datagrams.size(); ++d) {
                if (restarted && i == 0) {
                    loss.leftOut();
                    continue;
                }
                if (!loss.loses(i))
                    sends.emplace_back(due, std::move(datagrams[d]));
            }
            loss.packetDone(i);
        }
        firstArrival.push_back(restarted ? start + kPacketSeconds : start);
        streamEnd.push_back(start + packets * kPacketSeconds);
        timestamp += static_cast<uint32_t>(packets) * kPacket;
        if (k < std::size(kLostResetRestarts)) {
            const LostResetRestart& next = kLostResetRestarts[k];
            std::ostringstream kind;
            kind << (next.backToZero ? "back at 0" : "1 s ahead") << " after a pause of " << next.pause << " s";
            result.kinds.push_back(kind.str());
            result.pauses.push_back(next.pause);
            start = streamEnd.back() + next.pause;
            timestamp = next.backToZero
                ? 0
                : timestamp + static_cast<uint32_t>(std::lround((next.pause + 1.0) * kRate / kPacket)) * kPacket;
        }
    }
    apptest::RestartOnsets played =
        apptest::playRestarts(session, std::move(sends), firstArrival, streamEnd, kTones, kRestartedSeconds);
    result.failure = played.failure;
    result.seconds = std::move(played.seconds);
    result.log = std::move(played.log);
    if (!result.failure.empty())
        return result;
    result.decodeErrors = apptest::decodeErrorsIn(result.log);
    // Over the whole of each new stream: a restart heard late shows how long
    // the programme was silent.
    result.silences = apptest::restartSilences(
        apptest::recordingUpTo(session.recorder, session.recorder.written.load()), played.origin, firstArrival,
        streamEnd, kTones, kRestartedSeconds);
    return result;
}

} // namespace

// An encoder restarted with its first datagram, its reset packet, lost
// (jumped 1 s ahead of the old stream's pace on its grid, or back at 0,
// after pauses of up to a second) is heard one decoder delay after the
// first of its datagrams that came, as a restart whose reset packet came
// is (its first block's recovery packets rebuild it). The programme is
// silent at a restart no longer than the pause and the old stream's last
// half second, and nothing fails to decode.
TEST(JackProgramTakeover, EncoderRestartedWithItsFirstResetPacketLostSoundsOneDelayAfterItsFirstPacket)
{
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const LostResetResult result =
        apptest::runWithOneRetry([&](int attempt) { return runLostResetRestarts(jack, binary, attempt); });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "");
    ASSERT_EQ(result.seconds.size(), result.kinds.size());
    ASSERT_EQ(result.silences.size(), result.kinds.size());
    for (size_t k = 0; k < result.seconds.size(); ++k) {
        std::cout << "restart " << k + 1 << " (" << result.kinds[k] << "): sounds " << result.seconds[k]
                  << " s after its first packet came, " << result.silences[k] << " s silent\n";
        EXPECT_GE(result.seconds[k], 0.0) << "restart " << k + 1 << " (" << result.kinds[k] << ") never sounded";
        EXPECT_LE(result.seconds[k], kDelaySeconds + 0.1) << "restart " << k + 1 << " (" << result.kinds[k] << ")";
        EXPECT_LE(result.silences[k], result.pauses[k] + 0.6) << "restart " << k + 1 << " (" << result.kinds[k] << ")";
    }
    std::cout << result.decodeErrors << " decode-error lines\n";
    EXPECT_EQ(result.decodeErrors.total, 0u) << "packets that did not decode";
    if (HasFailure())
        apptest::printLogLinesWith(result.log, storyTexts());
}
