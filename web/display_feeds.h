#pragma once
// The live pictures of the update reply: the wave scope (a line plot of the
// newest samples of a sample history) and the MPX spectrum, both drawn as
// anti-aliased dots at three brightness levels into per-column pixel runs
// that the update reply carries to the browser; plus the wave's time zoom.
//
// One object per server, used by the request workers under the request
// mutex only: the sample buffer, the analyser and the column arrays are
// shared by every view and every display. Nothing is allocated per call.
#include <array>
#include <cstdint>
#include <memory>

#include "web/spectrum_analyser.h"

class PWave;

namespace web {

class SampleHistory;

// Brightness levels (0 = not drawn, 3 = brightest) of the 2 x 2 pixels a
// point touches, by its position inside its pixel in eighths (fy, fx), in
// the order (column, row), (column + 1, row), (column, row + 1),
// (column + 1, row + 1).
using DotLevels = std::array<std::uint8_t, 4>;
const DotLevels& dotBrightness(int fy, int fx);

class DisplayFeeds {
public:
    static constexpr int kColumns = 4096;
    static constexpr int kLevels = 4;
    static constexpr int kNone = 9999;
    static constexpr int kMaxScopeWidth = 2048;
    static constexpr int kMaxScopeHeight = 2047;
    static constexpr int kMaxSpectrumColumns = 1024;
    static constexpr int kMaxSpectrumHeight = 1023;
    static constexpr int kMpxMaxFrequency = 62000;
    static constexpr int kMpxWindow = 8192;
    static constexpr float kFadeThreshold = 0.06f;

    // `sampleCapacity`: the longest scope window in samples (10 s at
    // 192 kHz by default).
    explicit DisplayFeeds(int sampleCapacity = 10 * 192000);

    // Draws one scope view. A slot beyond the 31 views, a display without a
    // sample history, a window the history cannot serve yet and a busy slot
    // leave both header values 0 and the columns as they were.
    void writeScopeData(int guiIndex, float extraDelay, int width, int height, PWave& wave, bool forced);
    // Draws the MPX spectrum for a view; returns the number of columns filled.
    int computeMpxSpectrum(int view, float delay, int columns, int height, PWave& widget);

    // Plot of scopeSamples from sample `first` on (the scope's drawing step).
    void plotScopeColumns(int width, int height, int n, int first);

    int scrollPixels() const { return scopeScrollPixels_; }
    int startColumn() const { return scopeStartColumn_; }
    std::int32_t top(int level, int column) const { return top_[idx(level, column)]; }
    std::int32_t bottom(int level, int column) const { return bottom_[idx(level, column)]; }
    std::int32_t overRangeTop(int column) const { return overRangeTop_[static_cast<std::size_t>(column)]; }
    std::int32_t overRangeBottom(int column) const { return overRangeBottom_[static_cast<std::size_t>(column)]; }
    float* samples() { return samples_.get(); }
    const BlackmanHarris& analyser() const { return analyser_; }

private:
    static std::size_t idx(int level, int column)
    {
        return static_cast<std::size_t>(level) * kColumns + static_cast<std::size_t>(column);
    }
    void alignView(int guiIndex, int slot, float extraDelay, int n, PWave& wave, SampleHistory& history);
    void plotDot(float x, float y);
    void clearColumns(int first, int count, bool withOverRange);

    int sampleCapacity_;
    std::unique_ptr<float[]> samples_;
    BlackmanHarris analyser_;
    int scopeScrollPixels_ = 0;
    int scopeStartColumn_ = 0;
    std::unique_ptr<std::int32_t[]> top_;
    std::unique_ptr<std::int32_t[]> bottom_;
    std::unique_ptr<std::int32_t[]> overRangeTop_;
    std::unique_ptr<std::int32_t[]> overRangeBottom_;
};

// 1.0333333 raised to `steps` (one zoom step of the wave display).
float timeZoomFactor(int steps);
// Zooms a wave's time span (its master's when it follows one); false when
// the span stays as it was. The MPX spectrum is never zoomed.
bool zoomTime(PWave& wave, float factor);

} // namespace web
