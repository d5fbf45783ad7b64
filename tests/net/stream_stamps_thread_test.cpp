// The stream stamp ring between the intake and the GPS-aligned read when
// the intake runs round the ring faster than the reader: every copy the
// reader keeps must be one stamp as it was written, never fields of two.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "net/stream_stamps.h"

namespace {

// Fields that belong together: all three follow from n.
TRP::StreamStampValues stampNumber(uint64_t n)
{
    return {static_cast<double>(n) * 0.25, static_cast<uint32_t>(n % 86400), n * 1'000'003};
}

TEST(StreamStampRing, ReaderKeepsOnlyWholeStampsWhileTheIntakeRewritesThem)
{
    TRP::StreamStampRing ring;
    std::atomic<bool> done{false};
    std::thread intake([&] {
        for (uint64_t n = 1; n <= 2'000'000; ++n) {
            const TRP::StreamStampValues v = stampNumber(n);
            ring.write(v.offset, v.secondOfDay, v.streamPosition);
        }
        done.store(true);
    });
    uint64_t kept = 0;
    uint64_t torn = 0;
    while (!done.load()) {
        for (TRP::StreamStamp& slot : ring.stamps) {
            TRP::StreamStampValues v;
            if (!slot.load(v))
                continue;
            ++kept;
            const uint64_t n = v.streamPosition / 1'000'003;
            const TRP::StreamStampValues expected = stampNumber(n);
            torn += v.streamPosition % 1'000'003 != 0 || v.offset != expected.offset ||
                    v.secondOfDay != expected.secondOfDay;
        }
    }
    intake.join();
    EXPECT_EQ(torn, 0u) << "of " << kept << " copies";
    EXPECT_GT(kept, 0u);
    // After the intake ends every slot holds one of the last ten stamps.
    for (TRP::StreamStamp& slot : ring.stamps) {
        TRP::StreamStampValues v;
        ASSERT_TRUE(slot.load(v));
        EXPECT_GT(v.streamPosition / 1'000'003, 2'000'000u - TRP::StreamStampRing::kSize);
    }
}

} // namespace
