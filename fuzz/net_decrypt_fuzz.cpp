// Stream decryption and CRC check on arbitrary datagrams with two keys
// loaded, followed by the header parse of what passes: no read or write
// outside the 4096-byte slot, and a result never longer than the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/packet_header.h"
#include "net/stream_protector.h"
#include "status/instance_config.h"

namespace {

struct Setup {
    Setup()
    {
        config.streamProtectionActive = true;
        config.currentStreamKey.set("000102030405060708090a0b0c0d0e0f");
        Networking::setNextStreamKey(config, "f0e1d2c3b4a5968778695a4b3c2d1e0f");
    }
    QuillmuxInstanceConfig config;
    Networking::StreamDecryptor decryptor{&config};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Never destroyed: the fuzzer ends the process without tearing it down.
    static Setup& setup = *new Setup;
    static uint8_t slot[TRP::kMaxDatagramSize];
    if (size > TRP::kMaxDatagramSize)
        return 0;
    std::memcpy(slot, data, size);
    const uint32_t length = setup.decryptor.decrypt(slot, static_cast<uint32_t>(size));
    if (length >= size && length != 0)
        std::abort();
    TRP::Header header;
    TRP::decodeHeader(slot, length, header);
    return 0;
}
