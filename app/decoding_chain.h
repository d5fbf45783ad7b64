#pragma once
// The decoding side of the program as one object: the receiver with its UDP
// sources, the block decoder and its decoded-audio store, the receiver
// worker that plays the blocks through the modulators and the RDS generator
// into the player's MPX output buffer, and the sound-card output chain that
// reads the player. The controller switches it on and off through
// DecodingSide; the decoder host reaches the UDP sources through
// ReceiverSources.
//
// Threads: the receiver's network threads and the worker run between
// startReceiver() and stopReceiver(); the sound-card stream between
// startSink() and stopSink(). Built once at start-up (the receiver and the
// player are large and allocate nothing afterwards).
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/decoding_side.h"
#include "audio_out/monitoring_soundcard_output.h"
#include "audio_out/portaudio_soundcard_stream.h"
#include "audio_out/soundcard_output_chain.h"
#include "codec/block_decoder.h"
#include "codec/decoded_audio_store.h"
#include "net/playout_sync.h"
#include "net/quillmux_receiver.h"
#include "player/backup_file_player.h"
#include "player/modulator_chain.h"
#include "player/mpx_modulator.h"
#include "player/quillmux_player.h"
#include "player/rds_generator.h"
#include "player/receiver_playout.h"
#include "player/receiver_worker.h"

class QuillmuxInstanceConfig;

namespace audio_out {
class PortaudioWrapper;
}

namespace app {

class DecodingChain final : public DecodingSide, private ReceiverSources {
public:
    DecodingChain(QuillmuxInstanceConfig& config, audio_out::PortaudioWrapper& audio);
    ~DecodingChain() override;
    DecodingChain(const DecodingChain&) = delete;
    DecodingChain& operator=(const DecodingChain&) = delete;

    // DecodingSide
    bool sinkReady() const override;
    void startSink() override;
    void stopSink() override;
    void startReceiver() override;
    void stopReceiver() override;
    void changeSoundcard(int index, bool gpsMode, bool startNow) override;
    FailureModeResult setSoundcardFailureMode(int mode, std::function<void()> onFatal) override;
    ReceiverSources* sources() override { return this; }
    void attachSampleTaps(player::SampleTap* playerTap, player::SampleTap* outputTap) override;

    player::QuillmuxPlayer& player() { return *player_; }
    // The sound-card stream of the output chain, null before one is built.
    audio_out::AudioCallbackProvider* soundcardStream() const { return output_.stream(); }
    QuillmuxReceiver& receiver() { return receiver_; }

private:
    void applyFailureMode();
    void startReceiverLocked();
    void stopReceiverLocked();

    // ReceiverSources
    int firstSourceId() override;
    bool joinMulticast(int sourceId, const std::string& group, const std::string& interfaceAddress) override;
    bool reopen(int sourceId, int port) override;

    using Chain = player::ModulatorChain<player::MPXModulator<1024>, player::MPXModulator<8192>, player::RdsGenerator>;

    std::shared_ptr<player::QuillmuxPlayer> player_;
    codec::DecodedAudioStore store_;
    codec::QuillmuxBlockDecoder decoder_;
    player::BlockDecoderAdapter decoderAdapter_;
    Networking::PlayoutSync sync_;
    player::ReceiverPlayout playout_;
    player::RdsGenerator rds_;
    Chain chain_;
    player::StoreBlockSource blocks_;
    player::ReceiverWorker worker_;
    QuillmuxReceiver receiver_;
    audio_out::PortAudioChainFactory outputFactory_;
    audio_out::SoundcardOutputChain output_;
    // The playout sources the player reaches through its interfaces: the
    // monitoring card (two channels at the player's rate, started by the
    // output stage while the demodulated output is on) and the backup file.
    audio_out::PortAudioSoundcardStream monitoringStream_;
    audio_out::MonitoringSoundcardOutput monitoring_;
    player::BackupFilePlayer backup_;
    // Start, stop (controller thread) and a port change (the host's apply)
    // of the receiving side, one at a time.
    std::mutex receiverMutex_;
    bool receiverRunning_ = false;
    std::string multicastGroup_; // as last joined, for a source made anew
    std::string multicastInterface_;
    // The failure mode, applied to every sound-card stream the chain builds;
    // set and applied from the controller's and the settings' threads.
    std::mutex failureModeMutex_;
    bool exitOnCardFailure_ = false;
    std::function<void()> onCardFailure_;
};

} // namespace app
