#include "app/decoding_chain.h"

#include <mutex>
#include <string>

#include "audio_out/portaudio_soundcard_stream.h"
#include "audio_out/portaudio_wrapper.h"
#include "net/udp_source.h"
#include "status/instance_config.h"

namespace app {

DecodingChain::DecodingChain(QuillmuxInstanceConfig& config, audio_out::PortaudioWrapper& audio)
    : player_(std::make_shared<player::QuillmuxPlayer>(config)),
      decoder_(config, store_),
      decoderAdapter_(decoder_),
      playout_(*player_, store_, sync_),
      rds_(config.packetErrors),
      chain_(*player_, player_->modulator1024, player_->modulator8192, rds_),
      blocks_(store_),
      worker_(config, sync_, blocks_, chain_, config.extendedStreamType),
      receiver_(config, decoderAdapter_, playout_),
      outputFactory_(audio, &config, player_, &receiver_.streamStamps()),
      output_(&config, outputFactory_),
      monitoringStream_(audio, &config, config.demDevice.load(), 2, player_->sampleRate(),
                        audio_out::StreamMode::Output),
      monitoring_(monitoringStream_, &monitoringStream_, config, &player_->incomingSpeed),
      backup_(config, [this] { return &player_->callbackReports(); })
{
    player_->setMonitoring(&monitoring_);
    player_->setBackup(&backup_);
    // The sound card reports how far it has played: the worker waits on it
    // for missing blocks, the receiver keeps its timestamp window around it.
    player_->setPlayoutPositionCallback([this](uint64_t first, uint32_t count, bool allFromStream) {
        sync_.onPlayoutPosition(first, count, allFromStream);
        receiver_.setPlayoutPosition(Timestamp(static_cast<uint32_t>(first + count)));
    });
}

DecodingChain::~DecodingChain()
{
    output_.disable();
    worker_.stop();
    receiver_.stop();
    // Neither source may be reached once it goes (the FM output's callback
    // and the worker have stopped above).
    monitoring_.stop();
    player_->setMonitoring(nullptr);
    player_->setBackup(nullptr);
    player_->setPlayoutPositionCallback({});
}

void DecodingChain::attachSampleTaps(player::SampleTap* playerTap, player::SampleTap* outputTap)
{
    // The player's final samples (stream, backup or test tone): its output
    // tap; the stream tap before the backup mix stays free.
    player_->setOutputTap(playerTap);
    output_.setSampleTap(outputTap);
}

bool DecodingChain::sinkReady() const { return output_.stream() != nullptr && output_.output() != nullptr; }

void DecodingChain::startSink() { output_.enable(); }

void DecodingChain::stopSink() { output_.disable(); }

void DecodingChain::startReceiver()
{
    std::lock_guard lock(receiverMutex_);
    startReceiverLocked();
}

void DecodingChain::stopReceiver()
{
    std::lock_guard lock(receiverMutex_);
    stopReceiverLocked();
}

void DecodingChain::startReceiverLocked()
{
    sync_.setRunning(true);
    worker_.start();
    receiver_.start();
    receiverRunning_ = true;
}

void DecodingChain::stopReceiverLocked()
{
    // The worker (the output buffer's writer) stops first: the receiver's
    // stop then clears the decoded blocks and the output buffer, and no
    // block of the old stream can be written after that.
    sync_.setRunning(false);
    worker_.stop();
    receiver_.stop();
    receiverRunning_ = false;
}

void DecodingChain::changeSoundcard(int index, bool gpsMode, bool startNow)
{
    output_.changeSoundcard(index, gpsMode);
    applyFailureMode();
    if (startNow && !output_.enabled())
        output_.enable();
}

FailureModeResult DecodingChain::setSoundcardFailureMode(int mode, std::function<void()> onFatal)
{
    if (!sinkReady())
        return FailureModeResult::noSink;
    if (dynamic_cast<audio_out::PortAudioSoundcardStream*>(output_.stream()) == nullptr)
        return FailureModeResult::notASoundcard;
    {
        std::lock_guard lock(failureModeMutex_);
        exitOnCardFailure_ = mode != 0;
        onCardFailure_ = std::move(onFatal);
    }
    applyFailureMode();
    return FailureModeResult::set;
}

void DecodingChain::applyFailureMode()
{
    std::lock_guard lock(failureModeMutex_);
    if (auto* stream = dynamic_cast<audio_out::PortAudioSoundcardStream*>(output_.stream()))
        stream->setFailureMode(exitOnCardFailure_, onCardFailure_);
}

int DecodingChain::firstSourceId() { return receiver_.network().firstSourceId(); }

bool DecodingChain::joinMulticast(int sourceId, const std::string& group, const std::string& interfaceAddress)
{
    std::lock_guard lock(receiverMutex_);
    multicastGroup_ = group;
    multicastInterface_ = interfaceAddress;
    return receiver_.network().withSource(sourceId, [&](Networking::UdpSource& source, int32_t&) {
        source.joinMulticast(group, interfaceAddress);
    });
}

bool DecodingChain::reopen(int sourceId, int port)
{
    // Another port carries another stream: while decoding runs it restarts,
    // so what is buffered of the old stream never plays.
    std::lock_guard lock(receiverMutex_);
    Networking::Receiver& network = receiver_.network();
    auto openOnPort = [&](Networking::UdpSource& source, int32_t& entryPort) {
        source.setPort(std::to_string(port));
        source.close();
        source.open();
        entryPort = port;
    };
    if (!receiverRunning_)
        return network.withSource(sourceId, openOnPort);
    if (!network.withSource(sourceId, [](Networking::UdpSource&, int32_t&) {}))
        return false;
    // Stopping drops the sockets: the source is made anew on the new port,
    // with the multicast group it had.
    stopReceiverLocked();
    startReceiverLocked();
    return network.withSource(network.firstSourceId(), [&](Networking::UdpSource& source, int32_t& entryPort) {
        openOnPort(source, entryPort);
        if (!multicastGroup_.empty())
            source.joinMulticast(multicastGroup_, multicastInterface_);
    });
}

} // namespace app
