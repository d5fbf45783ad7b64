/*
 * Blends ring audio into the caller's buffer piece by piece. start() and stop() set the target
 * flag and restart the fade counter; mixPiece() advances that counter per sample consumed and,
 * once it is full, copies the target flag into playing_. Both flag changes are announced through
 * the link.
 */
#include "player/backup_mixer.h"

#include <algorithm>

namespace player {

BackupMixer::BackupMixer(SampleRing& fileAudio, BackupReaderLink& link)
    : fileAudio_(fileAudio), link_(link), scratch_(kScratchSamples)
{
}

void BackupMixer::start()
{
    fadePosition_ = 0;
    active_.store(true);
    link_.stateChanged();
}

void BackupMixer::stop()
{
    fadePosition_ = 0;
    active_.store(false);
    link_.stateChanged();
}

void BackupMixer::mix(float* out, uint32_t count)
{
    while (count > 0) {
        const uint32_t piece = std::min(count, kScratchSamples);
        mixPiece(out, piece);
        out += piece;
        count -= piece;
    }
}

void BackupMixer::mixPiece(float* out, uint32_t count)
{
    const bool active = active_.load();
    const bool playing = playing_.load();
    if (!active && !playing)
        return;
    // A short ring shortens the piece: samples of out past k keep the stream's audio, and a fade
    // advances by k only.
    const uint32_t k = std::min(count, fileAudio_.available());
    if (active && !playing && k < count) {
        link_.wakeReader(); // the fade-in waits for a whole piece of file audio
        return;
    }
    float* file = scratch_.data();
    fileAudio_.read(file, k, k);
    link_.wakeReader();
    if (active && playing) {
        std::copy(file, file + k, out);
        return;
    }
    const float length = static_cast<float>(kFadeSamples);
    for (uint32_t i = 0; i < k; ++i) {
        // At position 48000 g is 0.25: a fade-in takes a quarter file and three quarters stream, a
        // fade-out the reverse.
        const float g = static_cast<float>(fadePosition_) / length;
        out[i] = active ? file[i] * g + out[i] * (1.0f - g) : file[i] * (1.0f - g) + out[i] * g;
        // Clamped so that a fade ending inside a piece runs its remaining samples at g = 1.
        fadePosition_ = std::min(fadePosition_ + 1, kFadeSamples);
    }
    if (fadePosition_ == kFadeSamples) {
        const bool nowPlaying = active_.load();
        playing_.exchange(nowPlaying);
        if (!nowPlaying) {
            discardBuffered();
            link_.wakeReader();
        }
        link_.stateChanged();
    }
}

void BackupMixer::discardBuffered()
{
    // Consume what is buffered now; the reader may go on writing meanwhile.
    uint32_t left = fileAudio_.available();
    while (left > 0) {
        const uint32_t piece = std::min(left, kScratchSamples);
        fileAudio_.read(scratch_.data(), piece, piece);
        left -= piece;
    }
}

} // namespace player
