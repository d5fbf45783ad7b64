#pragma once
// The decoder's parameter list as one table: one row per list position, in
// list order. The tree builder, the copy into DecoderSettings, the refresh
// walk and the enabled-state pass all iterate these rows, so a parameter
// added, moved or removed here moves in all four at once. The rows are
// generated (tools/gen_param_tables.py) into params/generated/.
#include <cstddef>
#include <cstdint>

#include "params/decoder_settings.h"
#include "params/status_texts.h"

namespace tree {

inline constexpr int kPositionCount = 104;

enum class Kind : uint8_t {
    Header, SubLevel, LineBreak, Bool, Enum, Float, FloatDb, Tilt, Int, Dec, Text, Wave, Mpx,
    Button, ReceiverStatus, ErrorList,
};

// Settings-file sections, in list order.
enum class Section : uint8_t { WebInterface, FmOutput, DemodulatedOutput, Decoder };
const char* sectionName(Section section);

enum class OptionList : uint8_t {
    None, OutputDevices, NetworkInterfaces, DeEmphasis, TestTones, NmeaPorts, BaudRates,
};

// Where a value parameter takes its start value from.
enum class DefaultFrom : uint8_t {
    None,           // not a value parameter
    Literal,        // defaultNumber / defaultText of the row
    Field,          // the field the parameter is copied into
    MeasuredLoss,   // the instance configuration's measured dropout loss
    ReceptionState, // the receiver's stream status word
    OutputState,    // the receiver's playing-now word
};

// A field that a parameter's value is copied into.
enum class FieldOwner : uint8_t { None, Decoder, WebServer, Status };
enum class FieldKind : uint8_t { Bool, Int, Float, Text };
struct FieldRef {
    FieldOwner owner = FieldOwner::None;
    FieldKind kind = FieldKind::Bool;
    uint16_t offset = 0;
    uint16_t size = 0;
};

template <class T>
constexpr FieldKind kindOf()
{
    if constexpr (std::is_same_v<T, bool>)
        return FieldKind::Bool;
    else if constexpr (std::is_same_v<T, int32_t>)
        return FieldKind::Int;
    else if constexpr (std::is_same_v<T, float>)
        return FieldKind::Float;
    else {
        static_assert(std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>);
        return FieldKind::Text;
    }
}

// Position-specific steps of the walks (besides copying the field).
enum class WalkStep : uint8_t {
    None,
    ActivateHeader,           // setActiveUnlessFollowing(true)
    DiscardText,              // take the text's change mark, copy nothing
    InterfaceAddress,         // resolve the multicast interface into its IPv4 address
    WindowMultiplier,         // display multiplier := measurement window length
    WindowMultiplierAndLoss,  // the same, then show the measured loss
    WindowMultiplierAndClamp, // the same, then keep off-below <= on-above (after a web change)
    KeyRemember,              // note the active key before the copy
    KeyHandOver,              // hand a changed key to the decoder host
    KeyTerminate,             // keep the key text terminated after 32 characters
};

enum class ButtonAction : uint8_t { None, StreamPassword, StreamKey };

// Enabled-state rules. W, D, B, S and G are conditions the pass computes at
// the rows that name them in `sets`, from states set earlier in the pass.
enum class EnableRule : uint8_t {
    Keep,                   // the pass leaves the state alone
    Always,
    Web,                    // W: web interface on
    Decoder,                // D: stream decoding on
    DecoderAndBackup,       // D and B: backup file player usable
    ShortDrops,             // S: short-drop detection usable
    Gps,                    // G: GPS synchronisation on
    On,                     // on(ruleRef): enabled and true
    EnabledOf,              // ruleRef is enabled, whatever its value
    GpsAndOn,               // G and on(ruleRef)
    GpsAndNotOn,            // G and not on(ruleRef)
    GpsAndCustomNmea,       // G and ruleRef's choice is the custom device name
    MeasuredLoss,           // D and both short-drop thresholds above 0
    DecoderAndKeyAvailable, // D and the decoder holds a stream key
    PasswordTyped,          // a new password waits in DecoderSettings
    HashTyped,              // a new key waits in DecoderSettings
};
enum class Condition : uint8_t { None, Web, Decoder, Backup, ShortDrops, Gps };

struct Row {
    int16_t position = 0;
    int32_t id = -1;
    Kind kind = Kind::Header;
    int16_t typeCode = 0;
    Section section = Section::WebInterface;
    const char* key = nullptr;      // settings-file key (value parameters)
    const char* shortKey = nullptr; // at most 8 characters
    const char* formats[4] = {};    // display lines; headers and levels: their texts
    uint8_t formatCount = 0;
    int8_t level = 0;               // group depth of a SubLevel

    DefaultFrom defaultFrom = DefaultFrom::None;
    double defaultNumber = 0.0;
    const char* defaultText = nullptr;

    double minimum = 0.0;
    double maximum = 0.0;
    int8_t digits = 0;
    float curve = 1.0f;
    int16_t maxLength = 0;          // texts
    OptionList options = OptionList::None;
    int8_t switchStyle = 0;         // 0 check box, 1 switch

    const char* lowText = nullptr;  // text shown at or below lowAt
    float lowAt = 0.0f;
    const char* highText = nullptr; // text shown at or above highAt
    float highAt = 0.0f;
    float multiplier = 0.0f;        // fixed display multiplier, 0 = none
    bool windowMultiplier = false;  // display multiplier = measurement window length

    int8_t history = 0;             // sample history a display shows (0 first, 1 second)
    int8_t historySlotOffset = 0;
    int32_t linkedWaveId = -1;
    ButtonAction action = ButtonAction::None;

    bool notEditable = false;
    bool notSaved = false;
    bool notComparable = false;
    bool notPresetMember = false;
    bool secret = false;            // stream password or key: a masked field
    int16_t boxWidth = 0;           // 0 = the class default
    int16_t boxHeight = 0;

    FieldRef field;                 // copy target of the value, if any
    WalkStep copyStep = WalkStep::None;
    WalkStep refreshStep = WalkStep::None;
    bool reapplyAttributes = false; // the walks set the attributes above again

    EnableRule rule = EnableRule::Keep;
    int32_t ruleRef = -1;
    Condition sets = Condition::None;
};

extern const Row kRows[kPositionCount];

struct OptionRow {
    int value;
    const char* fileText;
    const char* label;
};

// The fixed option lists; null with count 0 for the lists made at run time.
const OptionRow* fixedOptions(OptionList list, int& count);

// IDs the walks look up by ID.
inline constexpr int32_t kMeasurementWindowId = 7967;
inline constexpr int32_t kOnAboveId = 7968;
inline constexpr int32_t kOffBelowId = 7969;
inline constexpr int32_t kBackupFileId = 4649;
inline constexpr int32_t kNmeaCustomDevice = -1; // the choice "Other input"

} // namespace tree
