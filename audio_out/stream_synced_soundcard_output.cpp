/*
 * Fills the sound card's callback buffer from the player, in chunks that fit a scratch buffer.
 * Each callback first updates the speed counter once; then, for each chunk, the speed monitor says
 * how many samples to take, the player delivers them, and the resampler turns them into exactly
 * the frames wanted. With the test tone on, the monitor and resampler are left out. Whether the
 * last read had a stream is carried over to the next chunk, across callbacks too.
 */
#include "audio_out/stream_synced_soundcard_output.h"

#include <algorithm>

#include "status/instance_config.h"

namespace audio_out {

// The stream must not be null, since its rate and report queue are used at once. A missing player
// is allowed and makes process() return -1.
StreamSyncedSoundcardOutput::StreamSyncedSoundcardOutput(AudioCallbackProvider* stream,
                                                         std::shared_ptr<player::QuillmuxPlayer> player,
                                                         QuillmuxInstanceConfig* config, int32_t speedWindow)
    : MPXSoundcardOutput(stream, config), player_(std::move(player)),
      speedMonitor_(stream->sampleRate, config, &stream->reports()), speedCounter_(speedWindow)
{
    if (player_) {
        player_->outputBuffer().setLevelMonitoring(true);
        // readSamples runs on this stream's callback: its reports share the
        // stream's queue and reach the status side from the stream thread.
        player_->setCallbackReports(&stream->reports());
    }
}

StreamSyncedSoundcardOutput::~StreamSyncedSoundcardOutput()
{
    StreamSyncedSoundcardOutput::stop();
    // Comes after the stop. The player is shared and may outlive this output, so it must not keep
    // a pointer to the stream's queue.
    if (player_)
        player_->setCallbackReports(nullptr);
}

void StreamSyncedSoundcardOutput::start()
{
    started_ = true;
    MPXSoundcardOutput::start();
}

void StreamSyncedSoundcardOutput::stop()
{
    // Makes a second stop harmless: the chain stops the output before destroying it, and the
    // destructor then stops it again.
    if (!started_)
        return;
    started_ = false;
    MPXSoundcardOutput::stop();
}

int64_t StreamSyncedSoundcardOutput::process(const float*, float* output, unsigned long frames)
{
    const bool first = stream_->isFirstCallback.load();
    const bool hiccup = stream_->hasHadHickup.load();
    if (first || hiccup) {
        config_->logger().log(QuillLogger::kDebug,
                              "Resetting soundcard speed counter (isFirstCallback: {}, hasHadHickup: {})", first,
                              hiccup);
        // Done before the update, so this callback is the first of those skipped and the gap
        // before it never enters the averages.
        speedCounter_.reset();
    }
    // 480 frames at 192000 Hz count as 0.0025 seconds. This runs ahead of the early return, so
    // timing goes on without a player.
    speedCounter_.update(static_cast<double>(frames) / static_cast<double>(stream_->sampleRate),
                         stream_->callbackTime.load());
    // Read once per callback, so all its chunks take the same path.
    const bool toneOn = config_->fmoutputtiltToneOn.load();
    if (frames == 0 || !player_)
        return -1;

    // A re-centred buffer jumped in fill: the speed control starts afresh
    // instead of steering by the drain and refill around it.
    const uint32_t recentres = player_->outputBuffer().recentres();
    if (recentres != seenRecentres_) {
        seenRecentres_ = recentres;
        speedMonitor_.driftResampler().restart();
    }

    int64_t result = -1;
    unsigned long done = 0;
    while (done < frames) {
        const int32_t m = static_cast<int32_t>(std::min<unsigned long>(frames - done, kChunkFrames));
        int64_t r;
        if (!toneOn) {
            const double incoming = player_->incomingSpeed.load(std::memory_order_relaxed);
            // Only the first chunk of a callback can trigger a new reading; later chunks get the
            // cached one. The fill is fetched again for each chunk, because the previous read
            // changed it.
            const double card = speedCounter_.currentSpeed();
            const uint32_t fill = player_->outputBufferFill();
            const uint32_t capacity = player_->outputBuffer().capacity();
            int32_t n = speedMonitor_.process(fill, capacity, m, incoming, card, lastReadHadStream_);
            // The player writes exactly the count it is given, and takes it
            // as unsigned: never more than the scratch holds, never negative.
            if (n < 0 || n > kScratchSamples) {
                n = std::clamp(n, 0, kScratchSamples);
                ++boundedReads_;
            }
            r = player_->readSamples(readScratch_.data(), static_cast<uint32_t>(n));
            Resample& resample = speedMonitor_.driftResampler().resample();
            // The write has to come first, because the read puts its m output frames into the same
            // scratch buffer that held the n input samples.
            resample.write(readScratch_.data(), n, 1);
            resample.read(readScratch_.data(), m, 1);
        } else {
            // Takes m samples as they are, one for each output frame, with no speed correction.
            r = player_->readSamples(readScratch_.data(), static_cast<uint32_t>(m));
        }
        // The callback reports the result of its first chunk; later chunks only affect
        // lastReadHadStream_, where a negative result means no stream.
        if (done == 0)
            result = r;
        lastReadHadStream_ = r >= 0;
        std::copy_n(readScratch_.data(), m, output + done);
        applyOutputCorrections(output + done, static_cast<unsigned>(m));
        done += static_cast<unsigned long>(m);
    }
    return result;
}

} // namespace audio_out
