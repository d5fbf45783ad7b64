#pragma once
// Scope displays: the value is the time setting of the view; per-session
// state tells the web interface's scope feed when to send a view again.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "params/old_samples.h"
#include "params/value_param.h"

class PWave : public ValueParam<float> {
public:
    static constexpr float kMinimumTime = 0.0025f;
    static constexpr float kMaximumTime = 10.0f;
    static constexpr float kDisplayFactor = 0.06f;

    PWave(ParamOwner* owner, char* textBuffers, int id, OldSamples* history, OldSamples* secondHistory,
          bool checkSecondHistory, bool allowShortWindow, float defaultValue, const ShortKeys& shortKeys,
          const NameRecord& sectionNames, const NameRecord& keyNames, const DisplayFormats& formats);
    ~PWave() override;

    float value() const override;
    const char* valueText(int index) override;
    const char* displayValue() override;
    float numericValue(int index) const override { (void)index; return value(); }
    std::int32_t refreshDisplay(int session, int argument) override;
    bool isOwnType() const override;
    bool equals(float a, float b) const override { return a == b; }
    void assign(float& target, float v) override { target = v; }
    float parseText(int index, const char* text) override;
    float fromNumber(int index, float x) const override { (void)index; return x; }

    // Scope-feed operations.
    virtual bool requestWindow(int unused, float seconds, int samples);
    virtual int takeSampleCount(int session);
    virtual bool isShortWindow();

    void setHistorySlotOffset(int offset) { historySlotOffset_ = offset; }
    int historySlotOffset() const { return historySlotOffset_; }
    void setLinkedWave(PWave* linked) { linked_ = linked; }
    PWave* linkedWave() const { return linked_; }

    // Per-session display buffers for the scope feed, allocated on demand.
    // Null for a slot outside 0..30 or `which` other than 0 or 1.
    std::vector<float>* displayBuffer(int slot, int which);
    std::mutex* slotMutex(int slot);

    // The history this display reads (null in a tree built without a host).
    OldSamples* history() const { return history_; }
    // Seconds from a slot's recorded read position back to the end of the
    // window shown last (the scope feed's alignment; 0 for a slot outside
    // 0..30). A display that follows another copies that one's.
    float viewDelay(int slot) const;
    void setViewDelay(int slot, float seconds);

    // The second changed flag (the first is consumed by takeSampleCount).
    bool takeValueChangedForFeed() { return valueChangedForFeed_.exchange(false); }

private:
    struct SlotState {
        std::int32_t lastRead = -1;
        float lastShown = -1.0f;
        bool decision = false;
        int pending = 0;
        std::mutex mutex;
        std::array<std::vector<float>, 2> buffers;
    };
    // Slot for a session (its index plus the history slot offset); -1 when
    // it falls outside the 31 slots.
    int slotFor(int session) const;
    static bool requestOn(OldSamples& history, float seconds, int samples);

    OldSamples* history_;
    OldSamples* secondHistory_;
    bool checkSecondHistory_;
    bool allowShortWindow_;
    PWave* linked_ = nullptr;
    int historySlotOffset_ = 0;
    std::atomic<bool> valueChangedForCount_{false};
    std::atomic<bool> valueChangedForFeed_{false};
    std::array<SlotState, OldSamples::kSlotCount> slots_;
    std::array<std::atomic<float>, OldSamples::kSlotCount> viewDelay_{};
    char displayBuffer_[8] = {};
};

// The MPX spectrum display.
class PMpx : public PWave {
public:
    PMpx(ParamOwner* owner, char* textBuffers, int id, OldSamples* history, OldSamples* secondHistory,
         bool checkSecondHistory, bool allowShortWindow, float defaultValue, const ShortKeys& shortKeys,
         const NameRecord& sectionNames, const NameRecord& keyNames, const DisplayFormats& formats,
         bool shortWindow = false);

    bool isOwnType() const override;
    int takeSampleCount(int session) override { (void)session; return 0; }
    bool isShortWindow() override { return shortWindow_; }

private:
    bool shortWindow_;
};
