/*
 * Turns the row table into parameter objects in one pass over the list. For each row it works out
 * the display texts, keys and start value, creates the class that fits the row's kind, hands the
 * object to the model, and then applies the row's optional attributes. Registration comes before
 * the attributes because some of them look up other parameters in the model by ID. Live start
 * values and sample histories come from the decoder host, which may be absent.
 */
#include "params/decoder_tree.h"

#include <cmath>

#include "params/param_bool.h"
#include "params/param_button.h"
#include "params/param_enum.h"
#include "params/param_error_list.h"
#include "params/param_float.h"
#include "params/param_int.h"
#include "params/param_string.h"
#include "params/param_structure.h"
#include "params/param_wave.h"
#include "params/parameter_model.h"
#include "params/settings_walks.h"
#include "params/top_parameters.h"
#include "status/instance_config.h"

namespace {

using tree::Kind;
using tree::Row;

// The values a row's default can come from.
struct DefaultSources {
    CommonBase& top;
    GpsStatusValues& status;
    // Null when there is no decoder host; the measured loss and both state words then start at 0.
    QuillmuxInstanceConfig* config;
};

// Gives a start value as a double, which carries switches, 32-bit integers and floats without
// loss; build() converts it back per kind. A switch field that is true becomes 1.0, and the Bool
// case tests that against 0.0.
double defaultNumber(const Row& row, const DefaultSources& from)
{
    switch (row.defaultFrom) {
    case tree::DefaultFrom::Field:
        return tree::FieldKind::Bool == row.field.kind
                   ? (fieldBool(row.field, fieldRecord(row.field.owner, from.top, from.status)) ? 1.0 : 0.0)
                   : fieldNumber(row.field, fieldRecord(row.field.owner, from.top, from.status));
    case tree::DefaultFrom::MeasuredLoss:
        return from.config ? from.config->qmuxFeedbackLossmeasurement.load(std::memory_order_relaxed) : 0.0;
    case tree::DefaultFrom::ReceptionState:
        return from.config ? from.config->receptionState.load(std::memory_order_relaxed) : 0;
    case tree::DefaultFrom::OutputState:
        return from.config ? from.config->outputState.load(std::memory_order_relaxed) : 0;
    // Literal and None both take the row's defaultNumber, which is 0.0 unless the row sets it.
    case tree::DefaultFrom::Literal:
    case tree::DefaultFrom::None:
        break;
    }
    return row.defaultNumber;
}

const char* defaultText(const Row& row, const DefaultSources& from)
{
    if (row.defaultFrom == tree::DefaultFrom::Field)
        return fieldText(row.field, fieldRecord(row.field.owner, from.top, from.status));
    return row.defaultText ? row.defaultText : "";
}

// Slots past formatCount are passed as null: a count of 2 gives formats 0 and 1 followed by two
// nulls.
DisplayFormats formatsOf(const Row& row)
{
    DisplayFormats formats;
    formats.set(row.formatCount > 0 ? row.formats[0] : nullptr, row.formatCount > 1 ? row.formats[1] : nullptr,
                row.formatCount > 2 ? row.formats[2] : nullptr, row.formatCount > 3 ? row.formats[3] : nullptr);
    return formats;
}

// The returned function keeps a reference to the owner, so the owner must outlive the button. It
// asks for the actions at each press instead of storing the pointer: a press while there are none
// does nothing, and actions supplied later are picked up.
ParamButton::Method buttonMethod(tree::ButtonAction action, ModelOwner& owner)
{
    switch (action) {
    case tree::ButtonAction::StreamPassword:
        return [&owner](int session) {
            if (StreamKeyActions* actions = owner.streamKeyActions())
                actions->setStreamPasswordAction(session);
        };
    case tree::ButtonAction::StreamKey:
        return [&owner](int session) {
            if (StreamKeyActions* actions = owner.streamKeyActions())
                actions->setStreamKeyAction(session);
        };
    case tree::ButtonAction::None:
        break;
    }
    return {};
}

} // namespace

void DecoderTreeBuilder::build(ParameterModel& model, CommonBase& top, ModelOwner& owner)
{
    DecoderHostServices* host = top.decoderHost();
    const DefaultSources sources{top, model.status_, host ? &host->instanceConfig() : nullptr};
    char* text = model.sessionText();

    // The enabled-state pass pairs kRows[i] with list entry i, so each turn has to register
    // exactly one parameter, even for a line break or a display without data.
    for (int position = 0; position < tree::kPositionCount; ++position) {
        const Row& row = tree::kRows[position];
        const DisplayFormats formats = formatsOf(row);
        const ShortKeys shortKeys = ShortKeys::of(row.shortKey ? row.shortKey : "");
        const NameRecord section = NameRecord::of(tree::sectionName(row.section));
        const NameRecord key = NameRecord::of(row.key ? row.key : "");
        const double number = defaultNumber(row, sources);
        const float minimum = static_cast<float>(row.minimum);
        const float maximum = static_cast<float>(row.maximum);

        std::unique_ptr<Param> param;
        switch (row.kind) {
        case Kind::Header:
            param = std::make_unique<PHr>(&owner, text, row.id, row.formats[0], true, 1);
            break;
        case Kind::SubLevel:
            param = std::make_unique<PSubLevel>(&owner, text, row.id, row.level, formats);
            break;
        // The constructor takes no ID; the row's ID is used only for the registration below.
        case Kind::LineBreak:
            param = std::make_unique<PBr>(&owner, text, false, true, 1);
            break;
        case Kind::ReceiverStatus:
            param = std::make_unique<PQmuxReceiver>(&owner, text, row.id, formats);
            break;
        case Kind::ErrorList:
            param = std::make_unique<PKarvexKoekError>(&owner, text, row.id);
            break;
        case Kind::Button:
            param = std::make_unique<PButton>(&owner, text, row.id, buttonMethod(row.action, owner), formats);
            break;
        case Kind::Bool:
            param = std::make_unique<PBool>(&owner, text, row.id, number != 0.0, row.switchStyle, shortKeys, section,
                                            key, formats);
            break;
        case Kind::Enum: {
            const std::vector<EnumOption>& options =
                row.options == tree::OptionList::OutputDevices       ? model.outputDevices_
                : row.options == tree::OptionList::NetworkInterfaces ? model.networkInterfaces_
                                                                     : model.fixedOptions(row.options);
            // The two lists made at run time depend on the machine, so an earlier choice may be
            // missing from them; the other lists come from the fixed tables.
            const bool keepMissing = row.options == tree::OptionList::OutputDevices ||
                                     row.options == tree::OptionList::NetworkInterfaces;
            param = std::make_unique<PEnum>(&owner, text, row.id, options.data(), keepMissing,
                                            static_cast<int>(options.size()), static_cast<int>(number), shortKeys,
                                            section, key, formats);
            break;
        }
        case Kind::Float:
            param = std::make_unique<PFloat>(&owner, text, row.id, shortKeys, section, key, formats, minimum, maximum,
                                             static_cast<float>(number), row.digits, row.curve, 1.0f);
            break;
        case Kind::FloatDb:
            param = std::make_unique<PFloatDb>(&owner, text, row.id, shortKeys, section, key, formats,
                                               static_cast<float>(number), row.digits);
            break;
        case Kind::Tilt:
            param = std::make_unique<PTilt>(&owner, text, row.id, shortKeys, section, key, formats,
                                            static_cast<float>(number));
            break;
        case Kind::Int:
            // Rounds the row's double limits directly instead of using the float copies above: a
            // float holds whole numbers exactly only up to 16777216, so 16777217 would come out as
            // 16777216.
            param = std::make_unique<PInt>(&owner, text, row.id, shortKeys, section, key, formats,
                                           std::llround(row.minimum), std::llround(row.maximum), std::llround(number));
            break;
        case Kind::Dec: {
            auto dec = std::make_unique<PDec>(&owner, text, row.id, shortKeys, section, key, formats,
                                              std::llround(number), row.digits);
            dec->setRange(std::llround(row.minimum), std::llround(row.maximum));
            param = std::move(dec);
            break;
        }
        case Kind::Text: {
            auto string = std::make_unique<PString>(&owner, text, row.id, row.maxLength, defaultText(row, sources),
                                                    shortKeys, section, key, formats);
            string->setSecret(row.secret);
            param = std::move(string);
            break;
        }
        case Kind::Wave:
        case Kind::Mpx: {
            // Without a host the history is null, but the display is still created so that the
            // list positions stay in step.
            OldSamples* history = host ? host->sampleHistory(row.history) : nullptr;
            if (row.kind == Kind::Mpx)
                param = std::make_unique<PMpx>(&owner, text, row.id, history, nullptr, false, false,
                                               static_cast<float>(number), shortKeys, section, key, formats);
            else // every waveform scope may draw short spans in fade mode
                param = std::make_unique<PWave>(&owner, text, row.id, history, nullptr, false, true,
                                                static_cast<float>(number), shortKeys, section, key, formats);
            break;
        }
        }

        param->updateLayout();
        // Taken before the move, because param gives up the object there. The object keeps its
        // address, so the reference still serves for the attributes below.
        Param& built = *param;
        model.registerParameter(row.id, std::move(param), position);

        // The four flags can only switch something off; a row that leaves one false keeps what the
        // class set up.
        if (row.notEditable)
            built.setEditable(false);
        if (row.notSaved)
            built.setSaved(false);
        if (row.notComparable)
            built.setComparable(false);
        if (row.notPresetMember)
            built.setPresetMember(false);
        if (row.boxWidth)
            built.setBoxWidthPercent(row.boxWidth);
        if (row.boxHeight)
            built.setBoxHeightPercent(row.boxHeight);

        if (auto* number = dynamic_cast<PFloat*>(&built)) {
            if (row.lowText)
                number->setLowText(row.lowAt, row.lowText);
            if (row.highText)
                number->setHighText(row.highAt, row.highText);
            if (row.windowMultiplier) {
                // The short-drop thresholds are fractions of the window, so the multiplier shows
                // them in the window's unit: 0.25 with a window of 8 displays as 2. The window's
                // row has to come first, or the lookup finds nothing and no multiplier is set
                // here. The value is read once; the walk steps set it again later.
                if (PFloat* window = model.floatParameterById(tree::kMeasurementWindowId))
                    number->setMultiplier(window->value());
            }
            // Runs after the window multiplier, so the fixed one wins on a row that has both.
            if (row.multiplier != 0.0f)
                number->setMultiplier(row.multiplier);
        }
        if (auto* wave = dynamic_cast<PWave*>(&built)) {
            wave->setHistorySlotOffset(row.historySlotOffset);
            // The other display has to be registered already. If the ID is unknown or belongs to
            // another kind of parameter, the cast gives null and that is passed on as the link.
            if (row.linkedWaveId >= 0)
                wave->setLinkedWave(dynamic_cast<PWave*>(model.parameterById(row.linkedWaveId)));
        }
    }
}
