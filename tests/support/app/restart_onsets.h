#pragma once
// How a run of restarted encoders' streams sounded in a program session's
// recording: each stream after the first carries a left tone of its own
// (alternating between two), so its sound is told from the stream's before
// it. Everything is read in the JACK server's frames.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/app/program_run.h"
#include "support/app/program_session.h"
#include "support/app/recorded_tones.h"
#include "support/app/timed_sends.h"

namespace apptest {

// The program's log, and for each stream after the first, seconds from its
// first packet's arrival (`firstArrival`, from the sending's start) to its
// sound (-1 when none came), against the steady level of its tone
// (alternating between `tones`) over the last seconds of its programme.
struct RestartOnsets {
    std::string failure;
    std::string log;
    std::vector<double> seconds;
    size_t origin = 0; // the recording index at the sending's start
};

// Sends `sends` (sendByCardClock), plays on one delay and a margin past the
// last stream's end (`streamEnd`: the due time of the packet after each
// stream's last), and measures each restart's sound within `searchSeconds`
// of its first packet.
inline RestartOnsets playRestarts(const ProgramSession& session, TimedSends sends,
                                  const std::vector<double>& firstArrival, const std::vector<double>& streamEnd,
                                  const double (&tones)[2], double searchSeconds)
{
    RestartOnsets played;
    const SentPlan sent = sendByCardClock(session, std::move(sends), streamEnd.back() + kProgramDelaySeconds + 0.5);
    if (!sent.failure.empty()) {
        played.failure = sent.failure;
        return played;
    }
    if (!session.program->running()) {
        played.failure = "the program ended while playing";
        return played;
    }
    played.log = logText(session.home.path());
    played.origin = sent.origin;
    const std::vector<float> recording = recordingUpTo(session.recorder, sent.end);
    const auto at = [&](double seconds) {
        return std::min(sent.end, sent.origin + static_cast<size_t>(seconds * kSessionRate));
    };
    for (size_t k = 1; k < firstArrival.size(); ++k)
        played.seconds.push_back(onsetAgainstSteadyLevel(
            recording, tones[k % 2], {at(firstArrival[k]), at(firstArrival[k] + searchSeconds)},
            {at(streamEnd[k] + kProgramDelaySeconds - 1.5), at(streamEnd[k] + kProgramDelaySeconds - 0.1)}));
    return played;
}

// Silence at each restart of a run that playRestarts played from recording
// index `origin`: the longest stretch where neither stream's tone sounds
// (at a third of its steady level), from 0.2 s before the old stream's end
// to `searchSeconds` after the new one's first packet (by default 0.6 s
// after it should sound, one delay after that packet), in seconds. A
// restart heard later than the stretch reads as silent to its end.
inline std::vector<double> restartSilences(const std::vector<float>& recording, size_t origin,
                                           const std::vector<double>& firstArrival,
                                           const std::vector<double>& streamEnd, const double (&tones)[2],
                                           double searchSeconds = kProgramDelaySeconds + 0.6)
{
    const auto at = [&](double seconds) {
        return std::min(recording.size(), origin + static_cast<size_t>(std::max(seconds, 0.0) * kSessionRate));
    };
    constexpr size_t kLength = 3840;
    constexpr size_t kHop = 960;
    std::vector<double> silences;
    for (size_t k = 1; k < firstArrival.size(); ++k) {
        const Stretch around{at(streamEnd[k - 1] - 0.2), at(firstArrival[k] + searchSeconds)};
        std::vector<double> sounding;
        for (size_t t = 0; t < 2; ++t) {
            const size_t stream = t == 0 ? k - 1 : k;
            const double steady =
                steadyToneLevel(recording, at(streamEnd[stream] + kProgramDelaySeconds - 1.5),
                                at(streamEnd[stream] + kProgramDelaySeconds - 0.1), tones[stream % 2]);
            const std::vector<double> levels =
                toneLevels(recording, around.from, around.to, tones[stream % 2], kLength, kHop);
            sounding.resize(levels.size(), 0.0);
            for (size_t i = 0; i < levels.size(); ++i)
                sounding[i] = std::max(sounding[i], steady > 0.0 ? levels[i] / steady : 0.0);
        }
        silences.push_back(toneGaps(sounding, 0, kHop, 1.0 / 3.0, 0.0).longest);
    }
    return silences;
}

} // namespace apptest
