// The test sender's GPS time stamps: only the packet in which a GPS second
// begins carries one, its header bytes are the wire format worked out by
// hand, and the receiver's parser reads back the second and the offset.
#include <gtest/gtest.h>

#include <vector>

#include "net/packet_header.h"
#include "support/net/packet_builder.h"
#include "support/player/stream_sender.h"

namespace {

using playertest::StreamSender;

TEST(StreamSenderGps, PacketWhereASecondBeginsCarriesItsStampInTheHeader)
{
    codec_test::StreamSettings settings;
    StreamSender sender(settings, 1'000'000);
    // 12:35:19 begins 1000 samples into the first packet.
    sender.gpsTime = StreamSender::GpsTime{1'001'000.0, 45319};
    const std::vector<uint8_t> first = sender.next();
    // Version 3; reset, pilot and extras flags; 45,319 in 17 bits;
    // 1000 / 65,536 x 1,048,575 = 15,999.98 -> 16,000 in 20 bits; the gain
    // flag and code 2047; timestamp 1,000,000; duration 2040; 7 pad bits.
    EXPECT_EQ(nettest::toHex(nettest::Bytes(first.begin(), first.begin() + 15)), "0343588381f407ff8007a12003fc00");

    TRP::Header header;
    header.gain = 1.0f;
    ASSERT_EQ(TRP::decodeHeader(first.data(), static_cast<uint32_t>(first.size()), header), TRP::HeaderStatus::Ok);
    EXPECT_TRUE(header.hasExtras);
    EXPECT_EQ(header.headerLength, 15);
    EXPECT_EQ(header.extraValue17, 45319u);
    EXPECT_NEAR(header.extraValue20, 1000.0, 0.01);

    // The next second begins 192,000 samples later: packets before it
    // carry nothing, the one holding it names 45,320 and where it begins.
    std::vector<std::pair<uint32_t, double>> stamps;
    for (int i = 1; i < 100; ++i) {
        const std::vector<uint8_t> packet = sender.next();
        TRP::Header h;
        h.gain = 1.0f;
        ASSERT_EQ(TRP::decodeHeader(packet.data(), static_cast<uint32_t>(packet.size()), h), TRP::HeaderStatus::Ok);
        if (h.hasExtras)
            stamps.emplace_back(h.extraValue17, static_cast<double>(h.timestamp) + h.extraValue20);
        else
            EXPECT_EQ(h.headerLength, 10);
    }
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(stamps[0].first, 45320u);
    EXPECT_NEAR(stamps[0].second, 1'193'000.0, 0.01);
}

} // namespace
