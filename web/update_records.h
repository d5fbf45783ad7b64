#pragma once
// The records of the update protocol: one writer per widget type. A writer
// applies the set request of its group (if any) and appends the parameter's
// record of 16-bit words when the group asks for it (a set, a forced view,
// or a change mark for the view). The update exchange frames the records.
//
// Record: [widget type, words after word 2, parameter ID, view, ...]; words
// little-endian, numbers cut to 16 bits; texts two bytes per word with the
// first byte in the high half.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class BufferLevelHistory;
class Param;
class PMpx;
class PWave;
class ParamSlider;

namespace web {

// Widget-type numbers shared with the page scripts ("WIDGETTYPE").
namespace WidgetType {
inline constexpr int Omitted = 0;
inline constexpr int Wave = 1;
inline constexpr int Mpx = 2;
inline constexpr int Slider = 10;
inline constexpr int BoolCheck = 11;
inline constexpr int Hex = 12;
inline constexpr int Dec = 13;
inline constexpr int String = 14;
inline constexpr int Enum = 15;
inline constexpr int BoolSwitch = 16;
inline constexpr int EnumAction2 = 17;
inline constexpr int Button = 20;
inline constexpr int ErrorList = 23;
inline constexpr int Receiver = 24;
inline constexpr int Header = 25;
inline constexpr int BoolStatus = 28;
} // namespace WidgetType

inline constexpr int kFirstReplyWord = 18; // room for a frame header and the status word
inline constexpr int kFlushWords = 131072;
inline constexpr uint16_t kRecordEnd = 9999;

// The reply under construction: 16-bit words written little-endian into a
// byte buffer, from word 18 on.
class WordWriter {
public:
    WordWriter(uint8_t* bytes, std::size_t byteCapacity)
        : bytes_(bytes), capacity_(static_cast<int>(byteCapacity / 2))
    {
    }
    void put(int64_t value)
    {
        if (position_ >= capacity_)
            return; // cannot happen with the flush limit; never written past
        const auto word = static_cast<uint16_t>(value);
        bytes_[2 * position_] = static_cast<uint8_t>(word);
        bytes_[2 * position_ + 1] = static_cast<uint8_t>(word >> 8);
        ++position_;
    }
    void put32(int64_t value)
    {
        const auto bits = static_cast<uint32_t>(value);
        put(bits & 0xFFFF);
        put(bits >> 16);
    }
    // Two bytes per word, the first in the high half; an odd last byte has 0 beside it.
    void putBytes(const uint8_t* data, std::size_t count);
    void putText(std::string_view text) { putBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }
    int position() const { return position_; }
    void setPosition(int position) { position_ = position; }
    uint16_t wordAt(int index) const { return static_cast<uint16_t>(bytes_[2 * index] | bytes_[2 * index + 1] << 8); }
    void setWord(int index, int64_t value)
    {
        bytes_[2 * index] = static_cast<uint8_t>(value);
        bytes_[2 * index + 1] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
    }
    uint8_t* bytes() { return bytes_; }

private:
    uint8_t* bytes_;
    int capacity_;
    int position_ = kFirstReplyWord;
};

// One group of an update request as the writers see it.
struct UpdateGroup {
    const int32_t* v = nullptr; // v[0] ID, v[1] view, v[2] width, v[3] height, v[4] forced, v[5].. the set
    int valueCount = 0;
    bool forced = false;
    bool changed = false;
    int guiIndex = 0;
    int viewSlot = 0;
    int32_t sessionId = 0;
    bool hasSet() const { return valueCount >= 6; }
};

// Pixel rows of one scope picture, filled by a scope producer: three nested
// bands per column (start arrays 9999 and end arrays 0 where a column has no
// trace) and the red overload marks (0 and 9999 without a mark).
struct ScopeColumns {
    static constexpr int kCapacity = 2048 + 4;
    std::array<int32_t, kCapacity> start2, start3, start4, end4, end3, end2, endRed1, startRed2;
    int32_t scroll = 0; // how far the page scrolls its picture
    int32_t startColumn = 0; // first column the record carries
    void clear();
};

// Draws scopes and spectra from the sample histories (built with the
// histories themselves). Every call runs under the request lock.
class ScopeProducer {
public:
    virtual ~ScopeProducer() = default;
    // The newest part of the wave's history for one view: columns, scroll
    // and start column. `forced`: the whole span anew.
    virtual void drawWave(PWave& wave, int viewSlot, float displayValue, int width, int height, bool forced,
                          ScopeColumns& columns) = 0;
    // The spectrum of the multiplex for one view; the number of columns filled.
    virtual int drawMpx(PMpx& mpx, int viewSlot, float displayValue, int width, int height, ScopeColumns& columns) = 0;
    // Recent peak of the wave's history, full scale 32,768.
    virtual float recentPeak(PWave& wave) = 0;
};

// Until the histories exist: no trace, no spectrum, silence.
class NoScopeProducer final : public ScopeProducer {
public:
    void drawWave(PWave&, int, float, int, int, bool, ScopeColumns& columns) override { columns.clear(); }
    int drawMpx(PMpx&, int, float, int, int, ScopeColumns& columns) override
    {
        columns.clear();
        return 0;
    }
    float recentPeak(PWave&) override { return 0.0f; }
};

// The last executed press number per view slot, tied to the session that
// pressed: a reloaded page (a new session) numbers its presses from 1 again.
class ButtonPresses {
public:
    // True when the press is new for this slot and session (and records it).
    bool takeNew(int viewSlot, int32_t sessionId, int32_t pressNumber);

private:
    struct Last {
        int32_t sessionId = 0;
        int32_t press = -1;
    };
    std::array<Last, 31> last_{};
};

// What a set made happen in one request.
struct SetOutcome {
    bool setSeen = false; // a set request arrived (also a refused one)
    bool changed = false; // a value really changed or a button ran
};

// Everything a writer needs besides its group.
struct RecordContext {
    ScopeProducer* scopes = nullptr;
    ScopeColumns* columns = nullptr;
    const BufferLevelHistory* receiverHistory = nullptr; // null: no receiver
    BufferLevelHistory* receiverHistoryForFlag = nullptr; // the same, for taking its new-data flag
    ButtonPresses* presses = nullptr;
    float displayValue = 0.0f;
    // The set rules (web/access/set_rules.h), asked before a typed text is
    // stored, a switch's new state is set and a whole number within its
    // parameter's range is set; false refuses the set (the rule's caller has
    // reported why). Empty: every set is allowed.
    std::function<bool(Param&, std::string_view)> textAllowed;
    std::function<bool(Param&, bool)> switchAllowed;
    std::function<bool(Param&, long long)> numberAllowed;
    // Reports a refused set (a value that is no number of its type): the
    // log, and the error list the client sees. Empty: the parameter owner's
    // report only.
    std::function<void(Param&, std::string_view)> refused;
    SetOutcome outcome;
};

// Shows the parameter that a changed value uncovers (its linked ID), if any.
void revealLinkedOf(Param& param, int linkedId);

// The line that reports a whole number refused for its parameter's range.
std::string outOfRangeLine(const Param& param, long long value, long long minimum, long long maximum);

// Per-parameter session state as the records report it.
bool isActiveFor(const Param& param, int guiIndex);
bool isAvailableFor(const Param& param, int guiIndex);
// Reads and clears every change mark of the view slot; true when any was set.
bool takeAllChanges(Param& param, int viewSlot);

// One writer per widget type; each returns nothing and may append one record.
void writeBoolRecord(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out);
void writeSliderRecord(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out);
void writeNumberFieldRecord(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out);
void writeEnumRecord(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out);
void writeHeaderRecord(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out);
void writeStringRecord(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out);
void writeWaveRecord(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out);
void writeMpxRecord(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out);
void writeButtonRecord(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out);
void writeErrorListRecord(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out);
void writeReceiverRecord(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out);

// The writer for the parameter's type code; types without one write nothing.
void writeRecordFor(RecordContext& context, const UpdateGroup& group, Param& param, WordWriter& out);

// Slider commands of the pages.
// Moves towards `target` (0..1) on the step grid of `mode` (0 drag step,
// 1 single steps scaled, 2 fast step, other: single steps).
void moveSliderTo(ParamSlider& slider, float target, int mode);
// Moves by `move` steps of the grid `kind` selects (1 single, 2 fast, else normal).
void moveSliderBy(ParamSlider& slider, float move, int kind);

// A wave's span times `factor`, within 0.0025 to 10 s; a result strictly
// between 4.9 and 5.1 becomes 6.4. False when the span stayed.
bool zoomWave(PWave& wave, float factor);

} // namespace web
