#include "app/decoding_chain.h"

#include <string>

#include "audio_out/portaudio_wrapper.h"
#include "net/udp_source.h"
#include "status/instance_config.h"

namespace app {

DecodingChain::DecodingChain(QuillmuxInstanceConfig& config, audio_out::PortaudioWrapper& audio)
    : config_(config),
      player_(std::make_shared<player::QuillmuxPlayer>(config)),
      decoder_(config, store_),
      modulator1024_(config),
      modulator8192_(config),
      rds_(config.logger()),
      chain_(*player_, modulator1024_, modulator8192_, rds_),
      blocks_(store_),
      worker_(config, sync_, blocks_, chain_, extendedStream_),
      receiver_(config, *this, *this),
      outputFactory_(audio, &config, player_),
      output_(&config, outputFactory_)
{
    // The sound card reports how far it has played: the worker waits on it
    // for missing blocks, the receiver keeps its timestamp window around it.
    player_->setPlayoutPositionCallback([this](uint64_t first, uint32_t count, bool allFromStream) {
        sync_.onPlayoutPosition(first, count, allFromStream);
        receiver_.setPlayoutPosition(Timestamp(first + count));
    });
}

DecodingChain::~DecodingChain()
{
    output_.disable();
    worker_.stop();
    receiver_.stop();
    player_->setPlayoutPositionCallback({});
}

bool DecodingChain::sinkReady() const { return output_.stream() != nullptr && output_.output() != nullptr; }

void DecodingChain::startSink() { output_.enable(); }

void DecodingChain::stopSink() { output_.disable(); }

void DecodingChain::startReceiver()
{
    sync_.setRunning(true);
    worker_.start();
    receiver_.start();
}

void DecodingChain::stopReceiver()
{
    receiver_.stop();
    sync_.setRunning(false);
    worker_.stop();
}

void DecodingChain::changeSoundcard(int index, bool gpsMode, bool startNow)
{
    output_.changeSoundcard(index, gpsMode);
    if (startNow && !output_.enabled())
        output_.enable();
}

FailureModeResult DecodingChain::setSoundcardFailureMode(int)
{
    // The stream always keeps retrying a card that cannot be opened; there
    // is no mode to choose.
    return sinkReady() ? FailureModeResult::set : FailureModeResult::noSink;
}

int DecodingChain::firstSourceId() { return receiver_.network().firstSourceId(); }

bool DecodingChain::joinMulticast(int sourceId, const std::string& group, const std::string& interfaceAddress)
{
    return receiver_.network().withSource(sourceId, [&](Networking::UdpSource& source, int32_t&) {
        source.joinMulticast(group, interfaceAddress);
    });
}

bool DecodingChain::reopen(int sourceId, int port)
{
    return receiver_.network().withSource(sourceId, [&](Networking::UdpSource& source, int32_t& entryPort) {
        source.setPort(std::to_string(port));
        source.close();
        source.open();
        entryPort = port;
    });
}

void DecodingChain::processResetPacket(const PacketRecord& record, DecodingContext& context)
{
    decoder_.processResetPacket(record, context);
}

void DecodingChain::decodePacket(const PacketRecord& record, DecodingContext& context)
{
    decoder_.decodePacket(record, context);
}

bool DecodingChain::hasBufferedOutput() const { return player_->outputBufferFill() > 0; }

void DecodingChain::blocksDecoded()
{
    // The receiver's window follows the worker's position.
    receiver_.setCurrentTimestamp(Timestamp(sync_.currentTimestamp()));
    sync_.blockDecoded();
}

void DecodingChain::streamReset(const DecodingContext& context)
{
    player_->outputBuffer().setPilotLevel(context.pilotGain);
    extendedStream_.store(context.extendedStreamType, std::memory_order_relaxed);
}

void DecodingChain::streamMoved(Timestamp timestamp)
{
    store_.clear();
    sync_.moveTo(timestamp.value());
    player_->outputBuffer().moveRead(timestamp.value());
}

void DecodingChain::decodingStopped()
{
    store_.clear();
    player_->outputBuffer().clear();
}

} // namespace app
