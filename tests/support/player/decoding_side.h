#pragma once
// The decoding side wired as the program's controller wires it: receiver,
// block decoder, decoded-audio store, receiver worker, both modulators with
// the RDS generator, and the player with its output buffer. Shared by the
// end-to-end playout tests and the whole-chain benchmark; threads are the
// caller's to start, and the destructor stops whatever was started.
#include <cstdint>
#include <memory>
#include <string>

#include "codec/block_decoder.h"
#include "codec/decoded_audio_store.h"
#include "net/playout_sync.h"
#include "net/quillmux_receiver.h"
#include "player/modulator_chain.h"
#include "player/mpx_modulator.h"
#include "player/quillmux_player.h"
#include "player/real_fft.h"
#include "player/rds_generator.h"
#include "player/receiver_playout.h"
#include "player/receiver_worker.h"
#include "support/player/player_instance.h"

namespace playertest {

struct DecodingSide {
    explicit DecodingSide(PlayerInstanceOptions options = {})
        : instance(std::move(options)),
          player(std::make_unique<player::QuillmuxPlayer>(instance.config())),
          decoder(instance.config(), store),
          decoderAdapter(decoder),
          playout(*player, store, sync),
          receiver(instance.config(), decoderAdapter, playout),
          rds(instance.config().packetErrors),
          chain(*player, player->modulator1024, player->modulator8192, rds),
          blocks(store),
          worker(instance.config(), sync, blocks, chain, instance.config().extendedStreamType)
    {
        player->setPlayoutPositionCallback([this](uint64_t first, uint32_t count, bool full) {
            sync.onPlayoutPosition(first, count, full);
            receiver.setPlayoutPosition(Timestamp(static_cast<uint32_t>(first + count)));
        });
    }
    ~DecodingSide()
    {
        worker.stop();
        receiver.stop();
    }
    DecodingSide(const DecodingSide&) = delete;
    DecodingSide& operator=(const DecodingSide&) = delete;

    // Starts the receiver on `port` of the IPv4 loopback and the worker, as
    // the program does for its stream port; false when the receiver does
    // not start.
    bool listenOn(int port)
    {
        if (!receiver.start())
            return false;
        receiver.network().withSource(receiver.network().firstSourceId(),
                                      [port](Networking::UdpSource& source, int32_t& entryPort) {
                                          source.setIpMode(Networking::kIpModeIpv4);
                                          source.setPort(std::to_string(port));
                                          source.close();
                                          source.open();
                                          entryPort = port;
                                      });
        worker.start();
        return true;
    }

    player::RealFftSetup fft;
    PlayerInstance instance;
    std::unique_ptr<player::QuillmuxPlayer> player;
    codec::DecodedAudioStore store;
    codec::QuillmuxBlockDecoder decoder;
    player::BlockDecoderAdapter decoderAdapter;
    Networking::PlayoutSync sync;
    player::ReceiverPlayout playout;
    QuillmuxReceiver receiver;
    player::RdsGenerator rds;
    player::ModulatorChain<player::MPXModulator<1024>, player::MPXModulator<8192>, player::RdsGenerator> chain;
    player::StoreBlockSource blocks;
    player::ReceiverWorker worker;
};

} // namespace playertest
