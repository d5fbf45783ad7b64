#include "recovery/delay_advice.h"

#include <algorithm>
#include <string_view>

#include "recovery/redundancy_block.h"
#include "recovery/shape_judge.h"
#include "status/instance_config.h"

namespace recovery {

namespace {

// The decoder delay in samples, truncated; a setting outside the range of
// the result (or not a number) gives its nearest end instead of undefined
// behaviour.
std::uint32_t delayInSamples(float delaySeconds, float sampleRate)
{
    const float samples = delaySeconds * sampleRate;
    if (!(samples > 0.0f))
        return 0;
    if (samples >= 4294967295.0f)
        return UINT32_MAX;
    return static_cast<std::uint32_t>(samples);
}

std::uint64_t nextStart(const DelayAdvice::Block& block)
{
    return (block.start + block.duration * block.k) % kWireWrap;
}

} // namespace

void DelayAdvice::reset()
{
    streamPort_ = -1;
    warned_ = false;
    lastDelaySamples_ = 0;
    recent_.fill(Block{});
    recentNext_ = 0;
}

void DelayAdvice::noteBlockStart(const Block& opened)
{
    for (const Block& recent : recent_) {
        if (recent.port != opened.port || recent.duration != opened.duration || recent.k == 0)
            continue;
        if (nextStart(recent) == opened.start)
            adviseFor(recent);
        if (nextStart(opened) == recent.start)
            adviseFor(opened);
    }
    recent_[recentNext_] = opened;
    recentNext_ = (recentNext_ + 1) % kRecentBlocks;
}

void DelayAdvice::adviseFor(const Block& block)
{
    // Only the playing stream's own blocks tell what delay it needs: one of
    // another port (a foreign sender) or of a duration the stream does not
    // vouch for would advise a delay from random fields.
    if (block.port != streamPort_)
        return;
    const ShapeStanding shape = shapes_.standing(block.start, block.duration, block.k, block.m, block.port);
    if (shape < ShapeStanding::Decoded)
        return;
    // Of the stream's duration but not its usual shape: an encoder that
    // changed its k leaves no block of its old shape inside a new one; a
    // block of the usual shape starting inside this one says the stream's
    // blocks are shorter, and this length neither advises nor arms the
    // advice again.
    if (shape < ShapeStanding::Usual) {
        const std::uint64_t length = block.duration * block.k;
        for (const Block& recent : recent_) {
            if (recent.port != block.port || recent.duration != block.duration || recent.k == 0)
                continue;
            const std::uint64_t offset = (recent.start + kWireWrap - block.start) % kWireWrap;
            if (offset > 0 && offset < length
                && shapes_.standing(recent.start, recent.duration, recent.k, recent.m, recent.port)
                    >= ShapeStanding::Usual)
                return;
        }
    }
    checkDecoderDelay(block.start, block.start + block.duration * block.k - 1);
}

void DelayAdvice::checkDecoderDelay(std::uint64_t start, std::uint64_t end)
{
    const float sampleRate = static_cast<float>(config_.sampleRate.load());
    const std::uint32_t delaySamples = delayInSamples(config_.qmuxDecoderDelay.load(), sampleRate);
    if (delaySamples != lastDelaySamples_) {
        lastDelaySamples_ = delaySamples;
        warned_ = false;
    }
    const std::uint64_t span = end - start;
    if (span <= delaySamples) {
        warned_ = false;
        return;
    }
    if (warned_)
        return;
    const float seconds = static_cast<float>(span) / sampleRate;
    char text[QuillLogger::kLogTextCapacity];
    const auto result = fmt::format_to_n(text, sizeof text,
                                         "The decoder delay is too short for the error correction userSettings. "
                                         "Increase the decoder delay to at least {:.3f} seconds or decrease the "
                                         "error correction delay in the encoder.",
                                         seconds);
    const std::string_view message(text, std::min(result.size, sizeof text));
    reporter_.notice(QuillLogger::kWarning, kStatusWarning, message);
    warned_ = true;
}

} // namespace recovery
