#include "player/receiver_worker.h"

#include <algorithm>

#include "logging/log_entry.h"
#include "platform/program_thread.h"
#include "stream/timestamp.h"
#include "status/instance_config.h"
#include "status/quillmux_status.h"

namespace player {

ReceiverWorker::ReceiverWorker(QuillmuxInstanceConfig& config, Networking::PlayoutSync& sync,
                               DecodedBlockSource& blocks, BlockPlayout& playout,
                               const std::atomic<bool>& extendedStream, uint32_t sampleRate)
    : config_(config),
      sync_(sync),
      blocks_(blocks),
      playout_(playout),
      extendedStream_(extendedStream),
      sampleRate_(sampleRate),
      blockBuffer_(kMaxBlockSamples)
{
    speedCounter_.reset();
}

ReceiverWorker::~ReceiverWorker()
{
    stop();
}

void ReceiverWorker::start()
{
    if (thread_.joinable())
        return;
    sync_.setRunning(true);
    thread_ = platform::startProgramThread("Receiver worker", [this] {
        config_.applyThreadPolicy(config_.threadPriorityNormal.load());
        run();
    });
}

void ReceiverWorker::stop()
{
    sync_.setRunning(false);
    if (!thread_.joinable())
        return;
    try {
        thread_.join();
    } catch (const std::exception& e) {
        config_.logger().log(QuillLogger::kError, "Failed to join thread: {}", e.what());
    }
}

void ReceiverWorker::run()
{
    PassResult last = PassResult::Interrupted;
    for (;;) {
        if (last == PassResult::StoreEmpty) {
            sync_.wake.wait();
        } else if (last == PassResult::Waiting && !sync_.outputRanShort.load()) {
            // A missing block: sleep until something may have changed
            // instead of polling the store.
            sync_.wake.waitFor(std::chrono::duration<double>(kGapRecheck).count());
        }
        if (!sync_.running.load())
            return;
        // The news that came meanwhile is all seen by the pass that follows.
        sync_.wake.tryTake(INT32_MAX);
        last = pumpOnce();
    }
}

ReceiverWorker::PassResult ReceiverWorker::pumpOnce()
{
    passes_.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
        const std::optional<uint64_t> head = blocks_.earliestTimestamp();
        if (!head)
            return PassResult::StoreEmpty;
        bool jump = false;
        {
            std::unique_lock position(sync_.positionMutex);
            const uint64_t expected = sync_.nextTimestamp.load();
            const bool inOrder = *head == expected;
            // Behind the position (a second block for a timestamp already
            // played, or one decoded after its time): playing it would take
            // the output back in time.
            const bool behind =
                !inOrder && Timestamp::beforeInWindow(Timestamp(*head), Timestamp(expected), 15 * sampleRate_);
            if (!inOrder && !behind && !sync_.outputRanShort.load())
                return PassResult::Waiting;
            if (!blocks_.takeEarliest(block_, blockBuffer_))
                return PassResult::Interrupted;
            // A moved position may carry another stream.
            if (sync_.positionMoved.exchange(false))
                offset_.forget();
            // Decoded from a copy that came ahead of the stream (a forged
            // timestamp): neither played in order in the stream's place nor
            // jumped to.
            const bool early = offset_.early(block_.timestamp, block_.arrivalTime, sampleRate_,
                                             offset_.earlyAllowance(config_.qmuxDecoderDelay.load(), sampleRate_));
            if (behind || early) {
                config_.logger().log(QuillLogger::kDebug, "Dropping block {} ({}), playout is at {}",
                                     block_.timestamp, behind ? "behind" : "came early", expected);
                blocksDropped_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            // Rebuilt blocks too: their arrival (the datagram that completed
            // the block, up to a block after their time) widens the stream's
            // pace in the receiver's judgement as well, and a copy the
            // receiver took as on the pace must not be dropped here as come
            // early (its place would be lost: the stream's own copy is then
            // a duplicate).
            offset_.note(block_.timestamp, block_.arrivalTime, sampleRate_);
            if (inOrder) {
                sync_.outputRanShort.store(false);
            } else {
                jump = true;
                if (!sync_.jumpExpected) {
                    config_.logger().log(QuillLogger::kWarning, "Buffer empty: had to jump from {} to {}", expected,
                                         *head);
                    if (auto status = config_.status())
                        status->startStatisticsPeriod(expected, *head);
                    sync_.speedResetRequested.store(true);
                }
                sync_.jumpExpected = false;
            }
            sync_.nextTimestamp.store(static_cast<uint32_t>(block_.timestamp + block_.sampleCount));
        }
        takeBlock(*head, jump);
    }
}

void ReceiverWorker::takeBlock(uint64_t, bool)
{
    // Peak ceiling: the largest header gain of the last 12 blocks.
    gainHistory_[gainHistoryIndex_] = block_.gain;
    const float peakGain = std::max(0.0f, *std::max_element(std::begin(gainHistory_), std::end(gainHistory_)));
    gainHistoryIndex_ = (gainHistoryIndex_ + 1) % kGainHistory;

    if (sync_.speedResetRequested.exchange(false))
        speedCounter_.reset();
    speedCounter_.update(static_cast<double>(static_cast<float>(block_.sampleCount) / static_cast<float>(sampleRate_)),
                         block_.arrivalTime, block_.recovered);
    if (speedCounter_.newValue) {
        speedCounter_.newValue = false;
        speedCounter_.estimate = speedCounter_.speed();
    }
    packetSpeed_.store(speedCounter_.estimate, std::memory_order_relaxed);
    playout_.publishIncomingSpeed(speedCounter_.estimate);

    const bool extended = extendedStream_.load(std::memory_order_relaxed);
    int32_t r = selectorCountdown_;
    if (extended != use8192_) {
        use8192_ = extended;
        r = 2;
    }
    selectorCountdown_ = std::max(r - 1, 0);

    // The samples beyond what the buffer holds (never for blocks the decoder
    // admits) are not handed on.
    codec::DecodedBlockInfo info = block_;
    info.sampleCount = std::min(info.sampleCount, blockBuffer_.length);
    playout_.playBlock(info, blockBuffer_, peakGain, use8192_, r > 0);
    blocksTaken_.fetch_add(1, std::memory_order_relaxed);
}

} // namespace player
