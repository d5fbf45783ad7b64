#pragma once
// The program as an operator runs it on a sound card: started from its
// settings file on a JACK server of the test's own (dummy backend, 192 kHz),
// its output connected to a recorder, its stream port a free UDP port on
// loopback.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "support/app/program_run.h"
#include "support/audio_out/jack_session.h"
#include "support/net/udp_util.h"
#include "support/platform/eventually.h"
#include "support/platform/temp_dir.h"

namespace apptest {

inline constexpr uint32_t kSessionRate = 192000;
// The decoder delay a session plays at unless it is given one.
inline constexpr double kProgramDelaySeconds = 1.0;

// The program started from its settings file on a JACK server of the
// test's own, its output connected to a recorder of `seconds` capacity.
// `skipped` or `failure` says why it is not playing.
struct ProgramSession {
    testing_support::JackServer server;
    testing_support::Recorder recorder;
    testing_support::TempDir home;
    int port = 0;
    std::unique_ptr<Program> program;
    std::string skipped;
    std::string failure;

    // `webPort` 0: the web interface is off. `delaySeconds` 0: the
    // program's own decoder delay (kProgramDelaySeconds).
    ProgramSession(testing_support::JackLibrary& jack, const std::string& binary, const std::string& name,
                   double seconds, int webPort = 0, double delaySeconds = 0.0)
        : server(name + std::to_string(getpid()), kSessionRate),
          recorder(jack, server.name(), static_cast<size_t>(kSessionRate * seconds))
    {
        if (!server.spawned()) {
            skipped = "jackd could not be started (is jackd2 installed?)";
            return;
        }
        if (recorder.client == nullptr) {
            skipped = "the JACK server '" + server.name() + "' did not come up";
            return;
        }
        // The program's PortAudio (and the listing below) connect to this
        // server and never start one.
        setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        const std::string device = jackOutputKey();
        if (device.empty()) {
            skipped = "PortAudio lists no JACK output device";
            return;
        }
        port = nettest::freeUdpPort();
        std::ostringstream delay;
        if (delaySeconds > 0.0)
            delay << "Delay=" << delaySeconds << "\r\n";
        home.write(".config/quillmux/Quillmux_Decoder.ini",
                   "[FM output sound card]\r\nDevice ID=" + device + "\r\n"
                   "[Karvex Quillmux Decoder]\r\nKarvex Quillmux Port=" + std::to_string(port) + "\r\n" + delay.str() +
                   (webPort == 0 ? std::string("[Web interface]\r\nEnable web interface=0\r\n")
                                 : "[Web interface]\r\nEnable web interface=1\r\nPort=" + std::to_string(webPort) +
                                       "\r\n"));
        program = std::make_unique<Program>(binary, home.path());
        if (!waitForLog(home.path(), "Successfully opened sound card", 30s)) {
            failure = "the program did not open the JACK device; its log:\n" + logText(home.path());
            return;
        }
        failure = connectOutput(jack);
    }
    bool playing() const { return skipped.empty() && failure.empty(); }
    // As playing(), with why it is not copied into a run's `result` (its
    // `skipped` and `failure`).
    template <typename Result>
    bool playingFor(Result& result) const
    {
        result.skipped = skipped;
        result.failure = failure;
        return playing();
    }
    // What a late server costs the wall clock, for reading a run's figures.
    ~ProgramSession()
    {
        if (recorder.client != nullptr)
            std::cout << "JACK server " << server.name() << ": "
                      << static_cast<double>(recorder.played.load()) / kSessionRate << " s played, "
                      << recorder.wallSecondsLost() << " s of wall-clock time lost in " << recorder.lateCycles.load()
                      << " late cycles, " << recorder.missedCycles.load() << " cycles missed by the recorder\n";
    }

    // Connects the program's JACK output to the recorder (again after the
    // program opened its device anew); the failure, or "".
    std::string connectOutput(testing_support::JackLibrary& jack)
    {
        std::string from;
        testing_support::eventually([&] {
            from = outputPort(jack);
            return !from.empty();
        }, 10s);
        if (from.empty() || jack.connect(recorder.client, from.c_str(), "qmuxrecorder:in") != 0)
            return "could not connect the program's JACK output '" + from + "' to the recorder";
        return {};
    }

    // The program's JACK output port, or "" while it has none.
    std::string outputPort(testing_support::JackLibrary& jack) const
    {
        std::string found;
        const char** ports = jack.getPorts(recorder.client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        for (size_t i = 0; ports != nullptr && ports[i] != nullptr && found.empty(); ++i) {
            if (std::string(ports[i]).rfind("system:", 0) != 0)
                found = ports[i];
        }
        if (ports != nullptr)
            jack.free(ports);
        return found;
    }
};

} // namespace apptest
