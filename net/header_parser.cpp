/*
 * Turns the status codes of `decodeHeader` and `fillPacketRecord` into a yes or no for the caller,
 * and a refusal into what the user is shown. Size refusals go both to the status channel and to
 * the log; a newer version goes to the instance's status object instead of the status channel, and
 * to the log. `buildPacketRecord` takes the header that `parseHeader` filled, so it comes second,
 * after a true.
 */
#include "net/header_parser.h"

#include "status/instance_config.h"
#include "status/quillmux_status.h"

namespace TRP {

bool parseHeader(const uint8_t* data, uint32_t size, Header& header, bool recovered,
                 QuillmuxInstanceConfig& config, PacketReporter reporter)
{
    switch (decodeHeader(data, size, header)) {
    case HeaderStatus::Ok:
        return true;
    case HeaderStatus::TooSmall:
        reporter.packetStatus(kStatusError, kBitstreamErrorText);
        reporter.log(QuillLogger::kError, "Invalid packet received - too small for valid header! Received {} bytes",
                            size);
        return false;
    case HeaderStatus::Oversized:
        reporter.packetStatus(kStatusError, kBitstreamErrorText);
        reporter.log(QuillLogger::kError,
                            "Invalid packet received - larger than {} bytes! Received {} bytes", kMaxDatagramSize,
                            size);
        return false;
    case HeaderStatus::NewerVersion:
        // There may be no status object to tell; the log line below is written either way.
        if (const auto status = config.status())
            status->wrongStreamVersion(header.version);
        // The text shows one more than the field holds: a `header.version` of 4 is printed as 5,
        // while `wrongStreamVersion` gets the 4.
        reporter.log(QuillLogger::kError,
                            "Packet received is from a newer version of Quillmux! Packet version is {}. Cannot "
                            "decode. (Recovered: {})",
                            header.version + 1, recovered);
        return false;
    }
    // Reached only with a status that has no case above, which counts as a refusal.
    return false;
}

bool buildPacketRecord(const uint8_t* data, uint32_t size, const Header& header, bool recovered,
                       int64_t arrivalNs, int32_t port, PacketRecord& record, PacketReporter reporter)
{
    switch (fillPacketRecord(data, size, header, recovered, arrivalNs, port, record)) {
    case RecordStatus::Ok:
        return true;
    case RecordStatus::TooSmall:
        reporter.packetStatus(kStatusError, kBitstreamErrorText);
        reporter.log(QuillLogger::kError, "Invalid packet received - too small for valid header! Received {} bytes",
                            size);
        return false;
    case RecordStatus::ResetDataShort:
        reporter.packetStatus(kStatusError, kBitstreamErrorText);
        reporter.log(QuillLogger::kError,
                            "Invalid packet received - reset data runs past the end of the packet! Received {} "
                            "bytes",
                            size);
        return false;
    }
    return false;
}

} // namespace TRP
