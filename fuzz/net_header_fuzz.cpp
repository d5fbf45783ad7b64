// Packet header parser and packet record fill on arbitrary datagrams: never
// a read past the datagram, a datagram longer than a slot refused, and an
// accepted record consistent with the datagram. The run options let inputs
// grow past the slot size so that the refusal is reached.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_harness.h"
#include "fuzz/packet_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 2 * TRP::kMaxDatagramSize)
        return 0;
    fuzz::parsePacket(fuzz::ExactCopy(data, size));
    return 0;
}
