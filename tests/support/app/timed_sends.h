#pragma once
// Datagrams sent to a program session as a network delivers them: each at
// its own time by the sound card's clock (the session's JACK server), so a
// server that runs late on a busy machine moves nothing that is judged in
// its frames; and the stretches in which the network holds them back.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/app/program_session.h"
#include "support/audio_out/jack_session.h"
#include "support/net/packet_builder.h"
#include "support/net/udp_util.h"

namespace apptest {

inline constexpr const char* kServerStopped = "the JACK server stopped running";

// Datagrams as the network delivers them: each with the time it leaves at,
// in seconds by the sound card's clock from the start of the sending.
using TimedSends = std::vector<std::pair<double, nettest::Bytes>>;

// Where a run of timed datagrams lies in the recording.
struct SentPlan {
    std::string failure; // "" when every datagram went and the server played on to the end
    size_t origin = 0;   // the recording index at the sending's start (time 0)
    size_t end = 0;      // the recording index once the server played on to the end
};

// Sends `sends` to the session's program in the order of their times (those
// of one time in the order given), each at its time by the sound card's
// clock, then lets the server play on until `until` seconds from the
// sending's start. Stops at the first failure.
inline SentPlan sendByCardClock(const ProgramSession& session, TimedSends sends, double until)
{
    SentPlan sent;
    std::stable_sort(sends.begin(), sends.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    sent.origin = session.recorder.written.load(std::memory_order_acquire);
    const testing_support::CardClock clock(session.recorder);
    for (const auto& [at, datagram] : sends) {
        if (!clock.waitUntil(at)) {
            sent.failure = kServerStopped;
            return sent;
        }
        if (!nettest::sendUdp(session.port, datagram)) {
            sent.failure = "sending to the program's port failed";
            return sent;
        }
    }
    if (!clock.waitUntil(until)) {
        sent.failure = kServerStopped;
        return sent;
    }
    sent.end = session.recorder.written.load(std::memory_order_acquire);
    return sent;
}

// The recording up to `end`, copied for analysis while the recorder goes on.
inline std::vector<float> recordingUpTo(const testing_support::Recorder& recorder, size_t end)
{
    return {recorder.samples.begin(), recorder.samples.begin() + static_cast<std::ptrdiff_t>(end)};
}

// A stretch in which the network holds a stream's datagrams back, from
// `at` seconds after its first packet left for `seconds`; how it lets them
// go is the sender's to say.
struct NetworkHold {
    double at;
    double seconds;
};

// The end of the hold that keeps back a datagram that would arrive at
// `seconds` (from the stream's first packet), if one does.
inline std::optional<double> heldUntil(const std::vector<NetworkHold>& holds, double seconds)
{
    for (const NetworkHold& hold : holds)
        if (seconds >= hold.at && seconds < hold.at + hold.seconds)
            return hold.at + hold.seconds;
    return std::nullopt;
}

} // namespace apptest
