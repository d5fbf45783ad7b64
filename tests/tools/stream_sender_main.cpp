// A stand-alone stream source for measuring the running program: the
// closed-loop test encoder's stream (the playout tests' sender) sent over
// loopback UDP at the sender's real pace, and the settings-file key of the
// first JACK output PortAudio lists, so a script can write a settings file
// for a JACK server it started.
//
//   quillmux_stream_sender jack-device
//   quillmux_stream_sender send PORT SECONDS [ordinary|extended|highest]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "audio_out/portaudio_wrapper.h"
#include "audio_out/soundcard_list.h"
#include "support/audio_out/audio_out_fixture.h"
#include "support/net/udp_util.h"
#include "support/player/stream_sender.h"

namespace {

int printJackDevice()
{
    testing_support::LoggedConfig logged;
    audio_out::PortaudioWrapper wrapper(audio_out::systemPortAudioBackend());
    wrapper.start(&logged.config);
    for (const auto& card : audio_out::listSoundcards(logged.config, wrapper, audio_out::kSoundcardOutput)) {
        const PaDeviceInfo* device = wrapper.getDeviceInfo(card.deviceIndex);
        const PaHostApiInfo* api = device != nullptr ? wrapper.getHostApiInfo(device->hostApi) : nullptr;
        if (api != nullptr && api->type == paJACK) {
            std::printf("%s\n", card.key.c_str());
            return 0;
        }
    }
    std::fprintf(stderr, "PortAudio lists no JACK output device\n");
    return 1;
}

int send(int port, double seconds, const std::string& kind)
{
    codec_test::StreamSettings settings; // version 3, 320 kbit/s
    if (kind == "extended")
        settings.extended = true;
    else if (kind == "highest")
        settings.bitrate = 1000;
    else if (kind != "ordinary") {
        std::fprintf(stderr, "unknown stream kind '%s' (ordinary, extended, highest)\n", kind.c_str());
        return 2;
    }
    playertest::StreamSender sender(settings);
    const auto packets = static_cast<long>(seconds * playertest::StreamSender::kRate / 2040.0);
    const auto begin = std::chrono::steady_clock::now();
    long late = 0;
    for (long i = 0; i < packets; ++i) {
        if (!nettest::sendUdp(port, sender.next())) {
            std::fprintf(stderr, "sending to port %d failed\n", port);
            return 1;
        }
        const auto due = begin + std::chrono::duration<double>(static_cast<double>(i + 1) * 2040.0 /
                                                               playertest::StreamSender::kRate);
        if (std::chrono::steady_clock::now() > due + std::chrono::milliseconds(50))
            ++late;
        std::this_thread::sleep_until(due);
    }
    if (late > 0)
        std::fprintf(stderr, "%ld packets left more than 50 ms late (the encoder is slower than real time)\n", late);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "jack-device" && argc == 2)
        return printJackDevice();
    if (command == "send" && (argc == 4 || argc == 5))
        return send(std::atoi(argv[2]), std::atof(argv[3]), argc == 5 ? argv[4] : "ordinary");
    std::fprintf(stderr,
                 "usage: %s jack-device\n"
                 "       %s send PORT SECONDS [ordinary|extended|highest]\n",
                 argv[0], argv[0]);
    return 2;
}
