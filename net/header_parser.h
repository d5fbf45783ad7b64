#pragma once
// The packet road's header parse and record fill, with the reports the user
// sees when a datagram is refused. The intake calls these once per datagram
// on the packet process thread.
#include <cstdint>

#include "net/packet_header.h"
#include "net/packet_record.h"
#include "status/packet_reporter.h"

class QuillmuxInstanceConfig;

namespace TRP {

// Decodes the header of a decrypted datagram. A refused datagram gives
//   too small (or shorter than its own header): the status message
//     "Bitstream error - decoding failed. Check the log for details" and the
//     log line "Invalid packet received - too small for valid header!
//     Received {} bytes";
//   version above 3: the status object's wrongStreamVersion and the log line
//     "Packet received is from a newer version of Quillmux! ...";
//   longer than 4096 bytes: the bitstream-error status message and a log line.
// `recovered` (the datagram was rebuilt by packet recovery) only appears in
// the message.
// Per-packet reports go through `reporter` (the instance's rate-limited
// packet-error channel unless a test records them).
bool parseHeader(const uint8_t* data, uint32_t size, Header& header, bool recovered,
                 QuillmuxInstanceConfig& config, PacketReporter reporter);
inline bool parseHeader(const uint8_t* data, uint32_t size, Header& header, bool recovered,
                        QuillmuxInstanceConfig& config)
{
    return parseHeader(data, size, header, recovered, config, PacketReporter(config));
}

// Fills the record of an accepted packet (see fillPacketRecord); a datagram
// whose reset data runs past its end is refused with the bitstream-error
// status message and a log line.
bool buildPacketRecord(const uint8_t* data, uint32_t size, const Header& header, bool recovered,
                       int64_t arrivalNs, int32_t port, PacketRecord& record, PacketReporter reporter);
inline bool buildPacketRecord(const uint8_t* data, uint32_t size, const Header& header, bool recovered,
                              int64_t arrivalNs, int32_t port, PacketRecord& record, QuillmuxInstanceConfig& config)
{
    return buildPacketRecord(data, size, header, recovered, arrivalNs, port, record, PacketReporter(config));
}

} // namespace TRP
