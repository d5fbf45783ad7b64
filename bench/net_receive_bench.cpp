// Datagrams per second through the whole network front: a loopback UDP
// socket, the receive thread and ring, the process thread's decryption and
// CRC check, and the header parse with the packet record fill.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include "net/crc8.h"
#include "net/datagram_receiver.h"
#include "net/packet_record.h"
#include "net/stream_protector.h"
#include "status/instance_config.h"

namespace {

constexpr char kKeyText[] = "000102030405060708090a0b0c0d0e0f";
constexpr uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

class ParsingHandler : public Networking::DatagramHandler {
public:
    void handlePacket(const uint8_t* data, uint32_t size, int64_t arrivalNs, int32_t port) override
    {
        TRP::Header header;
        if (TRP::decodeHeader(data, size, header) == TRP::HeaderStatus::Ok
            && TRP::fillPacketRecord(data, size, header, false, arrivalNs, port, *record)
                == TRP::RecordStatus::Ok)
            parsed.fetch_add(1, std::memory_order_release);
    }
    std::unique_ptr<PacketRecord> record = std::make_unique<PacketRecord>();
    std::atomic<uint64_t> parsed{0};
};

// A version-1 packet of `size` bytes, protected with kKey.
std::vector<uint8_t> protectedPacket(uint32_t timestamp, size_t size)
{
    std::vector<uint8_t> packet(size, 0x5A);
    const uint8_t header[8] = {1, 0x02, uint8_t(timestamp >> 24), uint8_t(timestamp >> 16), uint8_t(timestamp >> 8),
                               uint8_t(timestamp), 0x07, 0xF8};
    std::memcpy(packet.data(), header, sizeof header);
    std::vector<uint8_t> datagram(size + 1);
    datagram[0] = packet[0];
    datagram[1] = Networking::Crc8::compute(packet.data() + 1, size - 1);
    std::memcpy(datagram.data() + 2, packet.data() + 1, size - 1);
    const size_t blocks = size / 16;
    CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption encryption(kKey, sizeof kKey);
    encryption.ProcessData(datagram.data() + 1, datagram.data() + 1, blocks * 16);
    return datagram;
}

// A receiver with protection on, listening on a free loopback port, and a
// socket to send to it.
struct LoopbackReceiver {
    LoopbackReceiver()
    {
        config->currentStreamKey.set(kKeyText);
        config->streamProtectionActive = true;
        receiver.start();

        const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        ::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any);
        socklen_t length = sizeof any;
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&any), &length); // borrow a free port number
        const int port = ntohs(any.sin_port);
        ::close(probe);
        receiver.withSource(receiver.firstSourceId(), [port](Networking::UdpSource& source, int32_t& entryPort) {
            source.setIpMode(Networking::kIpModeIpv4);
            source.setPort(std::to_string(port));
            source.open();
            entryPort = port;
        });
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
    }
    ~LoopbackReceiver()
    {
        ::close(out);
        receiver.stop();
    }

    void send(const std::vector<uint8_t>& d)
    {
        ::sendto(out, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // Waits (at most 2 s) until `count` datagrams have been parsed.
    bool awaitParsed(uint64_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (handler.parsed.load(std::memory_order_acquire) < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return handler.parsed.load() >= count;
    }

    std::unique_ptr<QuillmuxInstanceConfig> config = std::make_unique<QuillmuxInstanceConfig>();
    ParsingHandler handler;
    Networking::Receiver receiver{config.get(), &handler};
    const int out = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
};

void BM_ReceiveDecryptParse(benchmark::State& state)
{
    const size_t packetSize = static_cast<size_t>(state.range(0));
    LoopbackReceiver loopback;
    std::vector<std::vector<uint8_t>> datagrams;
    for (uint32_t i = 0; i < 64; ++i)
        datagrams.push_back(protectedPacket(i * 2040, packetSize));

    // Batches small enough for the default socket buffer, so nothing is
    // lost to the kernel and every datagram sent is counted.
    uint64_t sent = 0;
    for (auto _ : state) {
        for (const auto& d : datagrams)
            loopback.send(d);
        sent += datagrams.size();
        if (!loopback.awaitParsed(sent)) {
            state.SkipWithError("datagrams lost on loopback");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(loopback.handler.parsed.load()));
    state.SetBytesProcessed(static_cast<int64_t>(loopback.handler.parsed.load() * packetSize));
}

BENCHMARK(BM_ReceiveDecryptParse)->Arg(400)->Arg(1400)->Arg(4000)->UseRealTime();

// A stream at a steady rate (argument: datagrams a second) for one second
// per iteration, sent in 1 ms ticks as a sender's clock would. Run under
// "strace -c -f" to count the receive thread's system calls per datagram;
// the time itself is the sending time and says little.
void BM_ReceivePaced(benchmark::State& state)
{
    const int64_t rate = state.range(0);
    LoopbackReceiver loopback;
    const std::vector<uint8_t> datagram = protectedPacket(0, 1400);
    uint64_t sent = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        for (int64_t tick = 0; tick < 1000; ++tick) {
            const int64_t due = rate * (tick + 1) / 1000 - rate * tick / 1000;
            for (int64_t i = 0; i < due; ++i)
                loopback.send(datagram);
            sent += static_cast<uint64_t>(due);
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(tick + 1));
        }
        if (!loopback.awaitParsed(sent)) {
            state.SkipWithError("datagrams lost on loopback");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(loopback.handler.parsed.load()));
}

BENCHMARK(BM_ReceivePaced)->Arg(1000)->Arg(10000)->Iterations(3)->UseRealTime();

void BM_DecryptOnly(benchmark::State& state)
{
    auto config = std::make_unique<QuillmuxInstanceConfig>();
    config->currentStreamKey.set(kKeyText);
    config->streamProtectionActive = true;
    Networking::StreamDecryptor decryptor(config.get());
    const std::vector<uint8_t> datagram = protectedPacket(0, static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> slot(4096);
    for (auto _ : state) {
        std::memcpy(slot.data(), datagram.data(), datagram.size());
        benchmark::DoNotOptimize(decryptor.decrypt(slot.data(), static_cast<uint32_t>(datagram.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_DecryptOnly)->Arg(400)->Arg(4000);

} // namespace
