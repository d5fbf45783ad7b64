#include "web/display_feeds.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "params/param.h"
#include "params/param_wave.h"
#include "platform/lock_within.h"
#include "player/real_fft.h"
#include "web/sample_history.h"

namespace web {

namespace {

// A point at (fx/8, fy/8) inside its pixel spreads over the 2 x 2 pixels
// it touches by the bilinear weights, scaled so the strongest corner is
// always brightest and faint corners fade (power 0.75).
std::array<std::array<DotLevels, 8>, 8> buildDotTable()
{
    std::array<std::array<DotLevels, 8>, 8> table{};
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) {
            const float fy = static_cast<float>(i) / 8.0f;
            const float fx = static_cast<float>(j) / 8.0f;
            const float w[4] = {(1.0f - fy) * (1.0f - fx), (1.0f - fy) * fx, fy * (1.0f - fx), fy * fx};
            const float m = std::max(std::max(w[0], w[1]), std::max(w[2], w[3]));
            const float s = 224.0f / std::pow(m, 0.75f);
            for (int c = 0; c < 4; ++c)
                table[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)][static_cast<std::size_t>(c)] =
                    static_cast<std::uint8_t>(std::min(static_cast<int>(w[c] * s), 207) >> 6);
        }
    }
    return table;
}

constexpr std::int64_t kNewestMargin = 256; // samples kept behind the newest published one

std::int64_t wrapInto(std::int64_t i, int size)
{
    i %= size;
    return i < 0 ? i + size : i;
}

} // namespace

const DotLevels& dotBrightness(int fy, int fx)
{
    static const auto table = buildDotTable();
    return table[static_cast<std::size_t>(fy & 7)][static_cast<std::size_t>(fx & 7)];
}

DisplayFeeds::DisplayFeeds(int sampleCapacity)
    : sampleCapacity_(std::max(sampleCapacity, (1 << BlackmanHarris::kMaxOrder) + 2)),
      samples_(new float[static_cast<std::size_t>(sampleCapacity_)]()),
      top_(new std::int32_t[kLevels * kColumns]), bottom_(new std::int32_t[kLevels * kColumns]()),
      overRangeTop_(new std::int32_t[kColumns]()), overRangeBottom_(new std::int32_t[kColumns])
{
    std::fill_n(top_.get(), kLevels * kColumns, kNone);
    std::fill_n(overRangeBottom_.get(), kColumns, kNone);
    (void)dotBrightness(0, 0);
}

void DisplayFeeds::clearColumns(int first, int count, bool withOverRange)
{
    for (int level = 1; level < kLevels; ++level) {
        std::fill_n(top_.get() + idx(level, first), count, kNone);
        std::fill_n(bottom_.get() + idx(level, first), count, 0);
    }
    if (withOverRange) {
        std::fill_n(overRangeTop_.get() + first, count, 0);
        std::fill_n(overRangeBottom_.get() + first, count, kNone);
    }
}

void DisplayFeeds::plotDot(float x, float y)
{
    const int column = static_cast<int>(x);
    const int row = static_cast<int>(y);
    const DotLevels& levels =
        dotBrightness(static_cast<int>((y - static_cast<float>(row)) * 8.0f), static_cast<int>((x - static_cast<float>(column)) * 8.0f));
    const int cols[4] = {column, column + 1, column, column + 1};
    const int rows[4] = {row, row, row + 1, row + 1};
    for (int c = 0; c < 4; ++c) {
        const std::size_t k = idx(levels[static_cast<std::size_t>(c)], cols[c]);
        top_[k] = std::min(top_[k], rows[c]);
        bottom_[k] = std::max(bottom_[k], rows[c]);
    }
}

void DisplayFeeds::plotScopeColumns(int width, int height, int n, int first)
{
    const float p = static_cast<float>(width - 1) / static_cast<float>(std::max(n, 1));
    const int topRow = height / 7;
    const int inner = height - 2 * topRow;
    const int centre = topRow + (inner - 1) / 2;
    const float scale = static_cast<float>(inner - 1) / 65536.0f;
    const int half = height / 2;

    clearColumns(0, width + 4, true);
    scopeScrollPixels_ = width - (static_cast<int>(static_cast<float>(first) * p + 0.5f) + 4);
    scopeStartColumn_ = n > 0 ? static_cast<int>((std::int64_t{width - 1} * first + n - 1) / n) : 0;

    const float* s = samples_.get();
    auto rowOf = [&](float x) {
        float y = static_cast<float>(centre) - x * scale;
        // Also NaN: a sample that is no number, or absurdly far out, sits on
        // the middle row.
        if (y > -400000.0f && y < 400000.0f)
            return std::max(0.0f, std::min(static_cast<float>(height - 2), y));
        return static_cast<float>(half);
    };
    const int j = std::max(first - 1, 0);
    float x0 = static_cast<float>(j) * p;
    float y0 = rowOf(s[j]);
    for (int i = first; i < n; ++i) {
        const float x = static_cast<float>(i) * p;
        const float y = rowOf(s[i]);
        if (i > 0) {
            const float steps = std::max(p, std::fabs(y - y0));
            if (steps > 1.0f && static_cast<int>(steps) > 0) {
                const float dx = p / steps;
                const float dy = (y - y0) / steps;
                for (int k = static_cast<int>(steps); k > 0; --k) {
                    x0 += dx;
                    y0 += dy;
                    plotDot(x0, y0);
                }
            }
        }
        plotDot(x, y);
        x0 = x;
        y0 = y;
    }
}

void DisplayFeeds::alignView(int guiIndex, int slot, float extraDelay, int n, PWave& wave, SampleHistory& history)
{
    const float rate = history.sampleRate();
    const float r = std::max(1.0f, rate);
    const int size = history.ringLength();
    const std::int64_t snapshot = history.readPosition(slot);
    wave.setViewDelay(slot, 0.0f);
    std::int64_t d = 0;
    bool setDelay = true;
    if (PWave* master = wave.linkedWave()) {
        const float masterDelay = master->viewDelay(guiIndex + master->historySlotOffset());
        wave.setViewDelay(slot, masterDelay);
        d = static_cast<std::int64_t>(masterDelay * r);
        setDelay = false;
    } else if (n == 0) {
        return;
    } else if (static_cast<float>(n) / r > 0.1f) {
        history.viewState(slot).triggerLevel = 0.0f;
    } else {
        // Trigger: centre the window on a peak of the smoothed signal, so a
        // periodic waveform stands still in the fade display.
        SampleHistory::ViewState& view = history.viewState(slot);
        std::int64_t last = view.triggerScanPos;
        std::int64_t a = wrapInto(last + n / 4, size);
        const std::int64_t lag = std::max<std::int64_t>(static_cast<std::int64_t>(extraDelay * rate), n);
        const std::int64_t end = wrapInto(snapshot - lag - kNewestMargin, size);
        if (wrapInto(end - a, size) > size / 2) {
            a = end;
            last = end;
        }
        const float k = std::min(2400.0f / static_cast<float>(n) * 0.0234375f, 0.25f);
        float level = view.triggerLevel;
        std::int64_t peak = last;
        if (wave.value() < kFadeThreshold) {
            for (std::int64_t i = last; i != a; i = i + 1 == size ? 0 : i + 1)
                level = level * (1.0f - k) + history.sampleAt(static_cast<int>(i)) * k;
            float best = 0.0f;
            for (std::int64_t i = a; i != end; i = i + 1 == size ? 0 : i + 1) {
                level = level * (1.0f - k) + history.sampleAt(static_cast<int>(i)) * k;
                if (level >= best) {
                    best = level;
                    peak = i;
                }
            }
        }
        view.triggerScanPos = static_cast<std::int32_t>(end);
        view.triggerLevel = level;
        d = snapshot - (n / 2 + peak);
        while (d < 0)
            d += size;
    }

    // Accounting: how far the shown window moved since the last reply, so
    // the next reply can send only the new columns.
    const std::int64_t writePos = history.writeIndex();
    const std::int64_t written = writePos - history.wrapCheckPos + std::int64_t{history.takeWrapCount()} * size;
    history.wrapCheckPos = static_cast<std::int32_t>(writePos);
    SampleHistory::ViewState& view = history.viewState(slot);
    if (written > size / 2) {
        view.viewStart = -1;
        history.setViewAdvance(slot, -1);
    } else {
        const std::int64_t e = snapshot - d;
        std::int64_t diff = e - view.viewStart;
        view.viewStart = static_cast<std::int32_t>(e);
        if (diff < 0)
            diff += size;
        if (e < 0 || diff < 0) {
            history.setViewAdvance(slot, -1);
        } else {
            const std::int32_t advance = history.viewAdvance(slot);
            if (advance >= 0)
                history.setViewAdvance(slot, static_cast<std::int32_t>(std::min<std::int64_t>(advance + diff, INT32_MAX)));
        }
    }
    if (setDelay)
        wave.setViewDelay(slot, static_cast<float>(d) / r);
}

void DisplayFeeds::writeScopeData(int guiIndex, float extraDelay, int width, int height, PWave& wave, bool forced)
{
    scopeScrollPixels_ = 0;
    scopeStartColumn_ = 0;
    if (width < 1 || width > kMaxScopeWidth || height < 1 || height > kMaxScopeHeight)
        return;
    // A display with a view offset would reach past the 31 views from the
    // last GUI index; such a slot has no state, so it is not drawn.
    const int slot = guiIndex + wave.historySlotOffset();
    if (guiIndex < 0 || slot < 0 || slot >= OldSamples::kSlotCount)
        return;
    auto* history = dynamic_cast<SampleHistory*>(wave.history());
    std::mutex* slotMutex = wave.slotMutex(slot);
    if (!history || !slotMutex)
        return;
    const float span = wave.value();
    if (!(extraDelay >= 0.0f))
        extraDelay = 0.0f;
    if (span + extraDelay > 5.0f)
        extraDelay = std::max(5.0f - span, 0.0f);
    const double exact = std::trunc(double(span) * history->sampleRate());
    const int n = static_cast<int>(std::clamp(exact, 0.0, double(sampleCapacity_)));

    if (!platform::lockWithin(*slotMutex, std::chrono::milliseconds(500)))
        return; // skipped for this reply; the next one draws it
    std::lock_guard<std::mutex> hold(*slotMutex, std::adopt_lock);
    if (!wave.requestWindow(0, extraDelay, n))
        return;
    alignView(guiIndex, slot, extraDelay, n, wave, *history);
    if (n <= 0)
        return;
    const int m = forced ? -1 : wave.takeSampleCount(guiIndex);
    const float p = static_cast<float>(width - 1) / static_cast<float>(std::max(n, 1));
    int v = (m > 0 && m < n) ? n - m : 0;
    if (wave.isShortWindow())
        v = 0;
    // Three pixels back, so the new columns join the old picture smoothly.
    if (p > 0.0f)
        v -= static_cast<int>(std::min(3.0f / p + 0.5f, float(INT32_MAX / 2)));
    else
        v = 0;
    v = std::max(v, 0);

    const float delay = wave.viewDelay(slot);
    std::int64_t start = std::int64_t{history->readPosition(slot)} - n -
                         static_cast<std::int64_t>(history->sampleRate() * delay + 0.5f);
    if (delay == 0.0f)
        start -= kNewestMargin;
    const int i0 = std::max(v - 1, 0);
    history->copyOut(start + i0, n - i0, samples_.get() + i0);
    plotScopeColumns(width, height, n, v);
}

int DisplayFeeds::computeMpxSpectrum(int view, float delay, int columns, int height, PWave& widget)
{
    columns = std::clamp(columns, 0, kMaxSpectrumColumns);
    height = std::clamp(height, 1, kMaxSpectrumHeight);
    if (columns < 1)
        return 0;
    clearColumns(0, columns, false);
    auto* history = dynamic_cast<SampleHistory*>(widget.history());
    if (!history || view < 0 || view >= OldSamples::kSlotCount)
        return 0;

    const float rate = history->sampleRate();
    if (!(delay >= 0.0f))
        delay = 0.0f; // the display delay before the first update request is -1
    // The spectrum's window is a sample count (a negative value). The tree
    // stores a wave's time default (0.0025 s, 480 samples, 400 Hz bins) for
    // the MPX display, which cannot be zoomed: it is shown with the display's
    // own 8,192 samples instead.
    const float v = widget.value();
    double wanted = v < 0.0f ? std::trunc(-double(v)) : double(kMpxWindow);
    // The analyser's window and the transforms end at order 13, and a
    // single sample has no spectrum: the window is kept within 2 to 8,192.
    const int n = static_cast<int>(std::clamp(wanted, 2.0, double(1 << BlackmanHarris::kMaxOrder)));
    std::int64_t start = std::int64_t{history->readPosition(view)} - n - static_cast<std::int64_t>(rate * delay + 0.5f);
    if (delay == 0.0f)
        start -= kNewestMargin;
    float* s = samples_.get();
    history->copyOut(start, n, s);

    const int order = std::clamp(static_cast<int>(std::log(double(n)) / std::log(2.0) + 0.5), BlackmanHarris::kMinOrder,
                                 BlackmanHarris::kMaxOrder);
    analyser_.setSize(order);
    const int size = analyser_.size();
    // A window that is not a power of two: the transform's surplus is
    // silence, not stale samples of an earlier call.
    for (int i = n; i < size; ++i)
        s[i] = 0.0f;
    analyser_.apply(s);
    player::forwardFftInPlace(order, s);

    const float binRate = std::max(1.0f, rate);
    const float f = std::min(0.5f, static_cast<float>(kMpxMaxFrequency) / binRate);
    const int m = std::min(static_cast<int>(static_cast<float>(n) * f), size / 2 - 1);
    const int result = m < columns - 1 ? m + 1 : columns;
    const float step = static_cast<float>(result - 1) / static_cast<float>(std::max(1, m));
    if (m < 1)
        return result;

    float pos = 0.0f;
    float a = 0.0f;
    float b = 0.0f;
    for (int i = 0; i < m; ++i) {
        const float re = s[2 * i];
        const float im = s[2 * i + 1];
        float mag = 0.5f * std::sqrt(re * re + im * im);
        if (!(mag >= 0.0f) || mag > 4294967296.0f)
            mag = 0.0f;
        const float sum = a + b + mag;
        // 0 at the reference level, 1 at 90 dB below it.
        float level = -0.09650988f * std::log(sum / 110000000.0f + 1e-35f);
        level = std::clamp(level, 0.0f, 2.0f);
        const float y = std::min(level * static_cast<float>(height), static_cast<float>(height) - 1.1f);
        plotDot(pos, std::max(y, 0.0f));
        pos += step;
        a = b;
        b = mag;
    }
    return result;
}

float timeZoomFactor(int steps)
{
    if (steps == 2)
        return 1.0677778f;
    return static_cast<float>(std::pow(1.0333333, steps));
}

namespace {

bool applyTimeZoom(PWave& wave, float factor)
{
    float span = std::min(wave.value() * factor, PWave::kMaximumTime);
    // Five seconds is skipped: the display steps from just below it to 6.4 s.
    if (span > 4.9f && span < 5.1f)
        span = 6.4f;
    span = std::max(span, PWave::kMinimumTime);
    if (!(span >= PWave::kMinimumTime && span < 12.5f))
        return false;
    return wave.setValue(span);
}

} // namespace

bool zoomTime(PWave& wave, float factor)
{
    if (wave.typeCode() == ParamType::Mpx)
        return false;
    // Followers zoom their master, so every wave of a group keeps one span.
    PWave* target = &wave;
    for (int hops = 0; target->linkedWave() && hops < 8; ++hops)
        target = target->linkedWave();
    return applyTimeZoom(*target, factor);
}

} // namespace web
