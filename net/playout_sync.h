#pragma once
// What the receiver and its worker share about playout: the timestamp the
// next in-order block must carry, whether the sound card has had a read the
// stream did not fill, how far playout has got, and the wake-up of the
// worker. The packet process thread counts decoded blocks and moves the
// timestamp range; the sound-card callback reports positions; the worker
// (which drives the modulators, above this layer) waits and takes blocks.
//
// The worker sleeps on one semaphore that every piece of news posts: a
// decoded block, a move, a short read, a stop. A post costs one atomic
// operation, and a system call only when the worker is asleep, so the
// packet process thread and the sound-card callback never block on it.
// positionMutex guards nextTimestamp and jumpExpected and is taken before the
// decoded-audio store's mutex, never after.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/semaphore.h"

namespace Networking {

class PlayoutSync {
public:
    // ---- packet process thread ----

    // A packet (or a pass over the retry buffer) decoded at least one block.
    void blockDecoded() { wake.post(); }

    // The receiver moved to a new timestamp range (the store is already
    // cleared): the next block taken at `timestamp` follows in order, and the
    // worker's next jump is not reported.
    void moveTo(uint64_t timestamp)
    {
        speedResetRequested.store(true);
        positionMoved.store(true);
        {
            std::lock_guard lock(positionMutex);
            jumpExpected = true;
            nextTimestamp.store(static_cast<uint32_t>(timestamp));
        }
        outputRanShort.store(true);
        wake.post();
    }

    uint64_t currentTimestamp() const { return nextTimestamp.load(); }
    uint64_t playoutPosition() const { return playedUpTo.load(); }

    // ---- sound-card callback ----

    // After every read of the output buffer: first timestamp, samples
    // requested, whether the stream filled them all.
    void onPlayoutPosition(uint64_t first, uint32_t count, bool allFromStream)
    {
        playedUpTo.store(static_cast<uint32_t>(first + count));
        if (allFromStream)
            return;
        // Only the change to "ran short" is news to the worker: a worker
        // that waits for a missing block sees a flag already set before it
        // sleeps. With no stream every read is short, and a wake-up per
        // period (a system call here, a pointless pass there) is most of
        // what the idle program would do.
        if (!outputRanShort.exchange(true))
            wake.post();
    }

    // ---- owner ----

    void setRunning(bool on)
    {
        running.store(on);
        wake.post();
    }

    std::atomic<bool> running{false};
    // Posted for every piece of news above; the worker takes all pending
    // posts at once and then looks at the store and the flags.
    platform::Semaphore wake;
    std::atomic<bool> outputRanShort{true};
    std::atomic<uint64_t> playedUpTo{0};
    std::mutex positionMutex;
    std::atomic<uint64_t> nextTimestamp{0}; // written under positionMutex, read anywhere
    bool jumpExpected = false;              // under positionMutex
    std::atomic<bool> speedResetRequested{false};
    std::atomic<bool> positionMoved{false}; // set by moveTo, taken by the worker
};

} // namespace Networking
