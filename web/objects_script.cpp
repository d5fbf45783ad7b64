// "/objects.js": the widget types, the widget constructor functions and one
// widget definition per parameter as the requesting session sees it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "catalogue/help_text_table.h"
#include "params/param_bool.h"
#include "params/param_enum.h"
#include "params/param_float.h"
#include "params/param_int.h"
#include "params/param_interfaces.h"
#include "params/param_string.h"
#include "web/objects_script.h"
#include "web/parameter_exchange.h"
#include "web/web_text.h"

namespace web {
namespace {

// The size past which writeObjectsJs sends what it has gathered. It is a threshold, not a maximum:
// the check comes after a whole widget was appended, so a piece can be longer.
constexpr std::size_t kPieceSize = 32768;
// Counts characters of a label or value part before escaping; kEscapedPartLimit bounds the same
// part after escaping, when quotes and the like may have grown.
constexpr std::size_t kDisplayPartLimit = 100;
constexpr int kEscapedPartLimit = 200;
constexpr int kEscapedTextLimit = 16384;
constexpr int kLinkTypeCode = 43;

// Formats into a fixed buffer, so it suits lines of bounded length. Texts that can be long (a
// string's value, option labels, help) are appended to the script directly by the callers instead.
// The format must match the arguments as for printf, because the template passes them on
// unchecked.
void appendLine(std::string& out, const char* format, auto... values)
{
    char line[1024];
    const int length = std::snprintf(line, sizeof line, format, values...);
    // snprintf returns the length the complete text would have had, not what it stored. The
    // minimum keeps append inside the buffer: a result of 1500 characters adds its first 1023. A
    // negative return, a formatting error, adds nothing.
    if (length > 0)
        out.append(line, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1));
}

void appendEscapedPart(std::string& out, std::string_view part)
{
    part = part.substr(0, std::min(part.size(), kDisplayPartLimit));
    char escaped[kEscapedPartLimit + 1];
    // The view may point into the middle of a longer text, such as the label before a bar, so it
    // has no terminator of its own. The copy supplies the one that escapeJsText needs to find the
    // end.
    const std::string copy(part);
    escapeJsText(copy.c_str(), escaped, kEscapedPartLimit);
    out += '"';
    out += escaped;
    out += '"';
}

const char* boolText(bool flag) { return flag ? "true" : "false"; }

// The position of a float slider for the page: 0..1, not-a-number as 0.
float unitPosition(float position)
{
    // Clamping alone does not remove not-a-number: each comparison with it is false, so std::max
    // and std::min both hand it through. The range test on the next line is false for it too and
    // yields 0, while 1.3 has already become 1.0 here.
    position = std::min(std::max(position, 0.0f), 1.0f);
    return position >= 0.0f && position <= 1.0f ? position : 0.0f;
}

std::string escapedText(const char* text, int limit)
{
    // The limit bounds the escaped text, not the source, and one more character holds the
    // terminator. The buffer is sized for the worst case first and cut to the real length
    // afterwards.
    std::string escaped(static_cast<std::size_t>(limit) + 1, '\0');
    escapeJsText(text, escaped.data(), limit);
    escaped.resize(std::strlen(escaped.c_str()));
    return escaped;
}

} // namespace

const std::string& objectsScriptPrelude()
{
    // Built once, on the first call, and never changed after that, so each later call returns the
    // same string and the reference stays valid for the run. Initialising a local static is
    // thread-safe in C++.
    static const std::string prelude = [] {
        struct Kind {
            const char* name;
            int number;
        };
        // These are the page's widget numbers, not the type codes of the parameters: a parameter
        // of type 9 is written with AddHex and so becomes HEX, number 12. The constructors below
        // and the lines from appendWidgetLines refer to kinds by name, so a name removed here
        // would turn into undefined in the page without any error.
        static constexpr Kind kKinds[] = {
            {"OMITTED", 0}, {"WAVE", 1}, {"MPX", 2}, {"RF", 3}, {"PEQ", 4}, {"DISPLAYONE", 5},
            {"DISPLAYTWO", 6}, {"SLIDER", 10}, {"BOOL_CHECK", 11}, {"HEX", 12}, {"DEC", 13}, {"STRING", 14},
            {"ENUM", 15}, {"BOOL_SWITCH", 16}, {"ENUMACTION2", 17}, {"MBBANDS", 19}, {"BUTTON", 20},
            {"SPECTRUM", 21}, {"ENUMACTION2A", 22}, {"KARVEXKOEKERROR", 23}, {"QUILLMUXRECEIVER", 24},
            {"HEADER", 25}, {"DISPLAYDBS", 26}, {"LINK", 27}, {"BOOL_STATUS", 28}, {"LISTMANAGER", 29},
        };
        std::string text = "var WIDGETTYPE = [];\n";
        for (const Kind& kind : kKinds) {
            char line[64];
            // The padding to 28 columns only aligns the equal signs. The longest name, with its
            // prefix, takes 27 characters, so a line needs about 34 of the 64. The temporary
            // string lives until the call has ended, which keeps its c_str valid.
            std::snprintf(line, sizeof line, "%-28s= %d;\n", (std::string("WIDGETTYPE.") + kind.name).c_str(),
                          kind.number);
            text += line;
        }
        text += "\nvar WIDGET = [];\n\n";
        // AddWidget replaces the whole entry and sets its type to OMITTED, so each constructor
        // that uses it must call it first and set its own type and fields afterwards.
        // AddDisplayDbs builds its entry itself and therefore has no text, forced or dirty fields.
        // The parameter order is a contract with appendWidgetLines, which writes the calls by
        // position: a parameter added here needs its argument there too.
        text += R"(function AddWidget(id, enabled, active, labels, value_texts, zoomable, editable)
{
    WIDGET[id] = {};
    WIDGET[id].type = WIDGETTYPE.OMITTED;
    WIDGET[id].id = id;
    WIDGET[id].enabled = enabled;
    WIDGET[id].active = active;
    WIDGET[id].text = {label: labels, value: value_texts};
    WIDGET[id].zoomable = zoomable;
    WIDGET[id].editable = editable;
    WIDGET[id].forced = true;
    WIDGET[id].show = true;
    WIDGET[id].dirty = 0;
}

function AddSlider(id, enabled, active, labels, value_texts, editable, value_numonly_text, position, preset_default_position, steps, steps_normal, steps_normal_drag, steps_fast)
{
    AddWidget(id, enabled, active, labels, value_texts, false, editable);
    WIDGET[id].type = WIDGETTYPE.SLIDER;
    WIDGET[id].value = position;
    WIDGET[id].text.value_number = value_numonly_text;
    WIDGET[id].preset_default_value = preset_default_position;
    WIDGET[id].steps = steps;
    WIDGET[id].link_nof_bands_to = -2;
    WIDGET[id].dirty_t = 0;
    WIDGET[id].dirty_text = "";
    WIDGET[id].current_slider_pos = 0;
    WIDGET[id].number_slider_pos = 0;
    WIDGET[id].steps_normal = steps_normal;
    WIDGET[id].steps_normal_drag = steps_normal_drag;
    WIDGET[id].steps_fast = steps_fast;
}

function AddBool(id, enabled, active, labels, value_texts, editable, value, switch_type, show_inverted)
{
    AddWidget(id, enabled, active, labels, value_texts, false, editable);
    if (switch_type == 0) WIDGET[id].type = WIDGETTYPE.BOOL_CHECK;
    if (switch_type == 1) WIDGET[id].type = WIDGETTYPE.BOOL_SWITCH;
    if (switch_type == 2) WIDGET[id].type = WIDGETTYPE.BOOL_STATUS;
    WIDGET[id].value = value;
    WIDGET[id].show_inverted = show_inverted;
}

function AddEnum(id, enabled, active, labels, value_texts, index, options, type_action2)
{
    AddWidget(id, enabled, active, labels, value_texts, false, true);
    WIDGET[id].type = type_action2 ? WIDGETTYPE.ENUMACTION2 : WIDGETTYPE.ENUM;
    WIDGET[id].value = index;
    WIDGET[id].options = options;
}

function AddEnumPreset(id, enabled, active, labels, value_texts, index, options, type_action2)
{
    AddWidget(id, enabled, active, labels, value_texts, false, true);
    WIDGET[id].type = WIDGETTYPE.ENUMACTION2A;
    WIDGET[id].value = index;
    WIDGET[id].options = options;
    WIDGET[id].dirty_preset = false;
    WIDGET[id].dirty_preset_data = [];
    WIDGET[id].loaded = false;
    WIDGET[id].saved = false;
    WIDGET[id].deleted = false;
}

function AddButton(id, enabled, active, labels, value_texts)
{
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    WIDGET[id].type = WIDGETTYPE.BUTTON;
}

function AddHeader(id, enabled, active, labels, value_texts)
{
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    WIDGET[id].type = WIDGETTYPE.HEADER;
}

function AddString(id, enabled, active, labels, editable, is_password, text, max_len)
{
    AddWidget(id, enabled, active, labels, [text, text, text], false, editable);
    WIDGET[id].type = WIDGETTYPE.STRING;
    WIDGET[id].is_password = is_password;
    WIDGET[id].value = text;
    WIDGET[id].max_len = max_len;
}

function AddDisplayText(id, enabled, active, labels, value_texts, editable, is_password, text, max_len)
{
    AddWidget(id, enabled, active, labels, value_texts, false, editable);
    WIDGET[id].type = WIDGETTYPE.STRING;
    WIDGET[id].is_password = is_password;
    WIDGET[id].value = text;
    WIDGET[id].max_len = max_len;
}

function AddHex(id, enabled, active, labels, value_texts, editable, value, digits)
{
    AddWidget(id, enabled, active, labels, value_texts, false, editable);
    WIDGET[id].type = WIDGETTYPE.HEX;
    WIDGET[id].value = value;
    WIDGET[id].max_len = digits;
}

function AddDec(id, enabled, active, labels, value_texts, editable, value, digits)
{
    AddWidget(id, enabled, active, labels, value_texts, false, editable);
    WIDGET[id].type = WIDGETTYPE.DEC;
    WIDGET[id].value = value;
    WIDGET[id].max_len = digits;
}

function AddDisplayOne(id, enabled, active, labels, value_texts, color)
{
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    WIDGET[id].type = WIDGETTYPE.DISPLAYONE;
    WIDGET[id].color = color;
    WIDGET[id].value = {main: -2, extra: -2, overlay: -2, median: -2, color_scheme: -2, error: ""};
    WIDGET[id].align_right = 0;
    WIDGET[id].dbs = 0;
    WIDGET[id].origin = 0;
}

function AddDisplayTwo(id, enabled, active, labels, value_texts, color)
{
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    WIDGET[id].type = WIDGETTYPE.DISPLAYTWO;
    WIDGET[id].color = color;
    WIDGET[id].value = [];
    WIDGET[id].value[0] = {main: -2, extra: -2, overlay: -2, median: -2, color_scheme: -2, gate: -2};
    WIDGET[id].value[1] = {main: -2, extra: -2, overlay: -2, median: -2, color_scheme: -2, gate: -2};
    WIDGET[id].value_average = {main: -2, extra: -2, overlay: -2, median: -2, color_scheme: -2, gate: -2};
    WIDGET[id].align_right = 0;
    WIDGET[id].origin = 0;
    WIDGET[id].dbs = 0;
}

function AddDisplayDbs(id, enabled, active, range, top)
{
    WIDGET[id] = {};
    WIDGET[id].id = id;
    WIDGET[id].enabled = enabled;
    WIDGET[id].active = active;
    WIDGET[id].type = WIDGETTYPE.DISPLAYDBS;
    WIDGET[id].range = range;
    WIDGET[id].top = top;
}

function AddLink(id, enabled, active, labels, value_texts, url, is_upload)
{
    AddWidget(id, enabled, active, labels, value_texts, false, false);
    WIDGET[id].type = WIDGETTYPE.LINK;
    WIDGET[id].url = url;
    WIDGET[id].is_upload = is_upload;
}

function AddListManager(id, enabled, active, labels, value_texts, value, min, max)
{
    AddWidget(id, enabled, active, labels, value_texts, false, true);
    WIDGET[id].type = WIDGETTYPE.LISTMANAGER;
    WIDGET[id].value = value;
    WIDGET[id].min = min;
    WIDGET[id].max = max;
}

)";
        return text;
    }();
    return prelude;
}

// Collects the label and value texts first, then picks a constructor call by type code, and last
// adds the help line. The casts in the switch are unchecked, so a parameter's type code must truly
// match its class. The caller must hold the model still, since values are read one after another.
void appendWidgetLines(std::string& script, Param& param, int guiIndex, const HelpTextTable* help)
{
    const int id = param.id();
    const int type = param.typeCode();
    if (id < 0 || type == kLinkTypeCode)
        return;
    const bool editable = param.isEditable(guiIndex);
    // AddButton has no editable argument and passes false on for it, so a button that this session
    // may not use is shown as disabled instead.
    const bool enabled = param.enabled() && (type != ParamType::Button || editable);
    char head[64];
    // The first three arguments are the same in each constructor call. With the longest ID and two
    // times "false" they take 23 characters.
    std::snprintf(head, sizeof head, "%d,%s,%s", id, boolText(enabled), boolText(isAvailableFor(param, guiIndex)));
    std::string labels, values;
    // A parameter offers up to four text variants. A variant without text still adds an empty
    // pair, so both arrays have four entries and the page can index them alike.
    for (int k = 0; k < 4; ++k) {
        std::string_view line;
        if (const char* text = param.text(guiIndex, k))
            line = text;
        std::string_view label = line, value;
        // Only the first bar divides: "Level|-3 dB" gives the label "Level" and the value "-3 dB",
        // while "A|B|C" gives "A" and "B|C". A line without a bar is all label.
        if (const auto bar = line.find('|'); bar != std::string_view::npos) {
            label = line.substr(0, bar);
            value = line.substr(bar + 1);
        } else {
            value = {};
        }
        if (type == ParamType::String)
            value = {}; // a text's value shows through its field only (never a secret)
        if (k > 0) {
            labels += ',';
            values += ',';
        }
        appendEscapedPart(labels, label);
        appendEscapedPart(values, value);
    }
    // These point into the two strings, which must not be changed from here on.
    const char* L = labels.c_str();
    const char* V = values.c_str();
    switch (type) {
    case ParamType::Bool: {
        auto& flag = static_cast<PBool&>(param);
        appendLine(script, "AddBool(%s,[%s],[%s],%s,%d,%d,%d);\n", head, L, V, boolText(editable), flag.value() ? 1 : 0,
                   flag.switchStyle(), flag.showInverted() ? 1 : 0);
        break;
    }
    // Five numeric types share the slider widget. Types 5 and 7 keep the default steps 1, 1 and
    // 10; the others ask the parameter for theirs. A parameter that offers no slider interface is
    // still written, with position, default and step count 0, and one without a text field gets an
    // empty number text.
    case 3: case 4: case 5: case 6: case 7: {
        ParamSlider* slider = asSlider(&param);
        ParamTextfield* field = asTextfield(&param);
        int normal = 1, drag = 1, fast = 10;
        if (slider != nullptr && (type == 3 || type == 4 || type == 6))
            slider->steps(normal, drag, fast);
        const std::string number = escapedText(field != nullptr ? field->fieldText(guiIndex) : "", kEscapedPartLimit);
        appendLine(script, "AddSlider(%s,[%s],[%s],%s,\"%s\",%f,%f,%.1f,%d,%d,%d);\n", head, L, V, boolText(editable),
                   number.c_str(), static_cast<double>(unitPosition(slider ? slider->position() : 0.0f)),
                   static_cast<double>(unitPosition(slider ? slider->userPosition() : 0.0f)),
                   static_cast<double>(slider ? slider->range() : 0.0f), normal, drag, fast);
        break;
    }
    // This type can lack a usable range. It then gets undefined for position and default, so that
    // the page can tell "no position" from position 0, and the step count 0. The call is put
    // together from three pieces for that reason, and the commas must add up to the full argument
    // list of AddSlider.
    case 8: {
        ParamSlider* slider = asSlider(&param);
        ParamTextfield* field = asTextfield(&param);
        // A missing slider counts as range 0 and so takes the same path as a range of 0 or less.
        const float range = slider != nullptr ? slider->range() : 0.0f;
        const std::string number = escapedText(field != nullptr ? field->fieldText(guiIndex) : "", kEscapedPartLimit);
        appendLine(script, "AddSlider(%s,[%s],[%s],%s,\"%s\",", head, L, V, boolText(editable), number.c_str());
        if (range > 0.0f && slider != nullptr)
            appendLine(script, "%f,%f", static_cast<double>(unitPosition(slider->position())),
                       static_cast<double>(unitPosition(slider->userPosition())));
        else
            script += "undefined,undefined";
        appendLine(script, ",%.1f,1,1,1);\n", static_cast<double>(range > 0.0f ? range : 0.0f));
        break;
    }
    case 9: case 10: {
        auto& number = static_cast<PInt&>(param);
        // The value goes out as quoted text, so the page receives each digit; a script number
        // would lose precision above 2^53.
        appendLine(script, type == 9 ? "AddHex(%s,[%s],[%s],%s,\"%llx\",%d);\n" : "AddDec(%s,[%s],[%s],%s,\"%lld\",%d);\n",
                   head, L, V, boolText(editable), number.value(), number.maxDigits());
        break;
    }
    case 11: case 13: {
        auto& choice = static_cast<PEnum&>(param);
        appendLine(script, "AddEnum(%s,[%s],[%s],%d,[", head, L, V, choice.value());
        // A choice that was not detected gets one extra entry after the regular ones: with 3
        // options the loop runs over 0 to 3, so optionValue, optionLevel and optionLabel must all
        // accept index 3. With no options at all, that one entry is the whole list.
        const int entries = choice.optionCount() == 0 ? (choice.notDetected() ? 1 : 0)
                                                       : choice.optionCount() + (choice.notDetected() ? 1 : 0);
        for (int i = 0; i < entries; ++i) {
            if (i > 0)
                script += ',';
            appendLine(script, "{v:%d,l:%d,t:\"", choice.optionValue(i), choice.optionLevel(i));
            // Labels go straight to the script and so are not subject to the length limit of
            // appendLine. A null label is written as an empty text.
            appendJsEscaped(script, choice.optionLabel(i) != nullptr ? choice.optionLabel(i) : "");
            script += "\"}";
        }
        // The 1 makes the page's type ENUMACTION2 instead of ENUM.
        appendLine(script, "],%d);\n", type == 13 ? 1 : 0);
        break;
    }
    case ParamType::SubLevel:
    case ParamType::Hr:
        appendLine(script, "AddHeader(%s,[%s],[%s]);\n", head, L, V);
        break;
    case ParamType::String: {
        auto& text = static_cast<PString&>(param);
        // A password's value is not even read here; the page learns only that the field is one,
        // and its maximum length. Other texts may take up to 16384 characters, far more than
        // appendLine can format, which is why the text is appended on its own between two calls.
        const std::string shown = text.isPassword() ? std::string() : escapedText(text.value(), kEscapedTextLimit);
        appendLine(script, "AddString(%s,[%s],%s,%s,\"", head, L, boolText(editable), boolText(text.isPassword()));
        script += shown;
        appendLine(script, "\",%d);\n", text.maxLength());
        break;
    }
    case ParamType::Wave:
    case 22:
        // AddWidget alone leaves the type at OMITTED, so the assignment lines must follow it.
        // Waves are the only widgets written here as zoomable.
        appendLine(script, "AddWidget(%s,[%s],[%s],true,false);\n", head, L, V);
        appendLine(script,
                   "WIDGET[%d].type = WIDGETTYPE.WAVE;\nWIDGET[%d].background = \"#808080\";WIDGET[%d].display_seconds "
                   "= 0;\nWIDGET[%d].canvas_max_width = %d;\n",
                   id, id, id, id, 2048);
        break;
    case ParamType::Mpx:
    case ParamType::QmuxReceiver:
        appendLine(script, "AddWidget(%s,[%s],[%s],false,false);\n", head, L, V);
        appendLine(script,
                   "WIDGET[%d].type = WIDGETTYPE.%s;\nWIDGET[%d].background = \"#808080\";\nWIDGET[%d].canvas_max_width "
                   "= %d;\n",
                   id, type == ParamType::Mpx ? "MPX" : "QUILLMUXRECEIVER", id, id, 1024);
        break;
    case ParamType::Button:
        appendLine(script, "AddButton(%s,[%s],[%s]);\n", head, L, V);
        break;
    case ParamType::ErrorList:
        appendLine(script, "AddWidget(%s,[%s],[%s],false,true);\n", head, L, V);
        appendLine(script, "WIDGET[%d].type = WIDGETTYPE.KARVEXKOEKERROR;\n", id);
        appendLine(script, "WIDGET[%d].errors = [];\n", id);
        // The loop is written out as script and runs in the page, so the 64 empty slots cost a few
        // lines instead of several hundred. An ID of -1 marks a slot without an error.
        appendLine(script, "for (let i = 0; i < %d; i++) {\n", 64);
        appendLine(script, "  WIDGET[%d].errors[i] = {};\n", id);
        appendLine(script, "  WIDGET[%d].errors[i].text = \"\";\n", id);
        appendLine(script, "  WIDGET[%d].errors[i].id = -1;\n", id);
        appendLine(script, "  WIDGET[%d].errors[i].count = 0;\n", id);
        appendLine(script, "  WIDGET[%d].errors[i].dirty = 0;\n", id);
        script += "}\n";
        break;
    default:
        // The entry exists with type OMITTED, so page code that looks the ID up finds an object
        // and not undefined.
        appendLine(script, "AddWidget(%s,[%s],[%s],false,false); // No info available\n", head, L, V);
        break;
    }
    // The help line assigns to an entry that the switch above has created, so it must stay after
    // it. Hidden or empty help writes nothing, and the entry then has no help field.
    if (help != nullptr && help->isShown(id) != 0 && help->helpText(id)[0] != '\0') {
        appendLine(script, "WIDGET[%d].help = \"", id);
        // Every character that could end the string or the line is escaped,
        // so no help text can break the script.
        appendJsEscaped(script, help->helpText(id));
        script += "\";\n";
    }
}

void ParameterExchange::writeObjectsJs(ReplyWriter& reply, int32_t sessionId, int guiIndex)
{
    // Never cached: each load is a page's own session, and a browser that
    // reused an old copy would poll with a session the program may no
    // longer have (after a restart, say).
    reply.sendHttpOkHeader("application/javascript; charset=ISO-8859-1", false);
    char line[64];
    reply.sendText("var WEBSOCKETS_SUPPORTED = true ;\n\n");
    // The page's GUI_INDEX is the session ID, not the guiIndex argument: session 5 gives "5". The
    // argument only decides which texts and rights the widget lines show.
    std::snprintf(line, sizeof line, "var GUI_INDEX = \"%d\";\n\n", sessionId);
    reply.sendText(line);
    reply.sendText(objectsScriptPrelude());
    std::string script;
    // Room for a piece just under the threshold plus the widget that carries it over, so the
    // string need not grow unless a single widget exceeds 32768 characters.
    script.reserve(2 * kPieceSize);
    for (Param* param : model_.parameters()) {
        if (param == nullptr)
            continue;
        appendWidgetLines(script, *param, guiIndex, parts_.help);
        if (script.size() > kPieceSize) {
            reply.sendText(script);
            script.clear();
        }
    }
    // The widgets since the last piece, which stayed under the threshold and were not sent in the
    // loop.
    reply.sendText(script);
}

} // namespace web
