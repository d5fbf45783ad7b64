// The "/json" protocol: a percent-encoded object of parameter objects in,
// one JSON member per parameter it names out (each named once, see
// JsonReplyMembers).
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "params/param_bool.h"
#include "params/param_button.h"
#include "params/param_enum.h"
#include "params/param_error_list.h"
#include "params/param_float.h"
#include "params/param_int.h"
#include "params/param_string.h"
#include "params/param_wave.h"
#include "platform/codepage.h"
#include "status/buffer_level_history.h"
#include "web/json_reply_members.h"
#include "web/number_text.h"
#include "web/parameter_exchange.h"
#include "web/request_intake.h"
#include "web/web_text.h"

namespace web {
namespace {

constexpr std::string_view kJsonHeader =
    "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n\r\n";
// Depth 1 is the outer object and depth 2 a parameter's own object. Deeper objects are only
// followed for their brackets; their strings are ignored.
constexpr int kMaxDepth = 7;
// Pairs kept for one parameter object; further ones share the last slot.
constexpr int kPairs = 8;
constexpr std::size_t kEchoedKeyLimit = 200;

// Value of one hex digit in either case; any other character counts as 0.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

std::string_view textAfterRouteWord(std::string_view target)
{
    // The search starts behind the five characters of "/json", past the leading slash, so the
    // session number is skipped: "/json12/%7B" gives "%7B". Without a second slash the result is
    // empty, and the request then names no parameter.
    const auto slash = target.find('/', std::min<std::size_t>(target.size(), 5));
    return slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
}

// Meant for short pieces: a result beyond 255 characters is cut. Texts of open length therefore go
// through appendJsonEscaped instead.
void appendFormatted(std::string& out, const char* format, auto... values)
{
    char line[256];
    // snprintf returns the length the whole text would have had, not what it stored, hence the
    // limit in the append below.
    const int length = std::snprintf(line, sizeof line, format, values...);
    if (length > 0)
        out.append(line, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1));
}

// The head of a parameter entry up to the opening of its first field.
void appendEntryHead(std::string& out, const Param& param, bool enabled, int guiIndex)
{
    // The object is left open: the caller adds its own fields, each starting with a comma, and the
    // closing brace.
    appendFormatted(out, "\"%d\": { \"enabled\": \"%d\", \"active\": \"%d\"", param.id(), enabled ? 1 : 0,
                    isActiveFor(param, guiIndex) ? 1 : 0);
}

// Adds a further field to an open entry. The leading comma means it cannot be the first field of
// an object; the text is escaped here, so callers pass it raw.
void appendTextField(std::string& out, const char* name, std::string_view text)
{
    out += ", \"";
    out += name;
    out += "\": \"";
    appendJsonEscaped(out, text);
    out += '"';
}

// A parameter without a display text yields an empty view, because building a string_view from a
// null pointer is undefined.
std::string_view displayLine(Param& param, int guiIndex)
{
    const char* line = param.text(guiIndex, 0);
    return line != nullptr ? std::string_view(line) : std::string_view();
}

// Where the string that opens at `open` closes: the next quotation mark
// that no backslash escapes.
std::size_t closingQuote(std::string_view text, std::size_t open)
{
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i;
    }
    return std::string_view::npos;
}

} // namespace

// Undoes the URL encoding of the request: "%41" becomes 4 * 16 + 1 = 65, the letter A, and a plus
// sign becomes a space. A literal plus must therefore arrive as "%2B".
std::string percentDecode(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A percent sign that ends the text stays as it is. With a single digit behind it, that
        // digit is the high one: a final "%4" gives 64.
        if (c == '%' && i + 1 < text.size()) {
            int value = 16 * hexDigit(text[i + 1]);
            if (i + 2 < text.size())
                value += hexDigit(text[i + 2]);
            c = static_cast<char>(value);
            // Steps over the digits just used; the loop's own increment then passes the percent
            // sign's place.
            i += i + 2 < text.size() ? 2 : 1;
        } else if (c == '+') {
            c = ' ';
        }
        if (c == '\0')
            break; // a decoded NUL ends the text
        decoded += c;
    }
    return decoded;
}

// A plain text search without parsing, so it can be asked before the request is run. It also
// answers true when the word stands somewhere other than as a key.
bool jsonCarriesSet(std::string_view target)
{
    return percentDecode(textAfterRouteWord(target)).find("new_value") != std::string::npos;
}

// Scans the request once, character by character, applying each parameter object as its brace
// closes and collecting the reply members. The entries are written only after the scan. The
// outcome tells the caller whether the request carried a set and whether one changed something.
SetOutcome ParameterExchange::runJson(std::string_view target, int guiIndex, ReplyWriter& reply, bool frameMode,
                                      uint32_t peer)
{
    if (!frameMode)
        reply.sendText(kJsonHeader);
    // Owns the characters that idText, the pairs and displacedKeys point into, so it must stay
    // unchanged until the scan is over.
    const std::string text = percentDecode(textAfterRouteWord(target));
    RecordContext context = makeContext(peer);
    JsonReplyMembers members;
    // An error of the request text is a member of the reply like every
    // other entry (with an empty value), so that the reply stays JSON that
    // a script's parser reads.
    auto errorEntry = [&](std::string_view name) { members.addFixed(name, ""); };

    // One key and its value, still escaped as sent. The flags tell a missing string from an empty
    // one.
    struct Pair {
        std::string_view key, value;
        bool hasKey = false, hasValue = false;
    };
    std::array<Pair, kPairs> pairs{};
    // An object of more than kPairs pairs reuses the last slot; the keys it
    // held before are kept here, so that every unknown key is still named.
    std::vector<std::string_view> displacedKeys;
    // Both arrays are indexed by depth, 0 to kMaxDepth, hence the extra element. colonSeen tells
    // whether the next string at that depth is a key or a value; it is set by a colon and reset by
    // a comma.
    std::array<bool, kMaxDepth + 1> colonSeen{};
    std::array<int, kMaxDepth + 1> pairIndex{};
    std::string_view idText;
    int depth = 0;
    bool stop = false;

    // A refused value leaves the parameter as it is, is logged, and is named
    // in the error member of its kind ahead of the parameter's entry, so that
    // a script sees why the value it sent did not take.
    auto refuseValue = [&](Param& param, const char* error, const std::string& why) {
        reportRefusedSet(param, why);
        members.addListed(error, std::to_string(param.id()));
    };
    // A set the set rules refuse (web/access/set_rules.h) was reported by
    // the rule's caller; the reply names it too, so that a script does not
    // take the old value for a change that held.
    auto admittedOrNamed = [&](Param& param, bool admitted) {
        if (!admitted)
            members.addListed("ERROR_VALUE_REFUSED", std::to_string(param.id()));
        return admitted;
    };
    // Whether a numeric set is wholly a number of its type.
    auto refuseNotANumber = [&](Param& param, std::string_view value, const char* kind) {
        // At most 64 characters of the sent value go into the message, so a long value cannot
        // swell it.
        refuseValue(param, "ERROR_VALUE_NOT_A_NUMBER",
                    "Web: \"" + std::string(value.substr(0, 64)) + "\" is not " + kind + "; parameter " +
                        std::to_string(param.id()) + " was not changed");
    };
    auto refuseOutOfRange = [&](Param& param, long long number, long long minimum, long long maximum) {
        refuseValue(param, "ERROR_VALUE_OUT_OF_RANGE", outOfRangeLine(param, number, minimum, maximum));
    };

    // Applies one sent value in stages: the type must take values, the text must decode, a number
    // must parse, and then the type's case checks range, editability and set rules before storing.
    // A value refused at the decoding or parsing stage still counts as a set seen, but not as a
    // change.
    auto applyNewValue = [&](Param& param, std::string_view sent) {
        const bool editable = param.isEditable(guiIndex);
        bool changed = false;
        bool counts = true; // a value for a type that takes one
        const int type = param.typeCode();
        const bool decimalType = type >= ParamType::Float && type <= ParamType::Tilt;
        const bool integerType = type == ParamType::Bool || (type >= ParamType::Int && type <= ParamType::Dec) ||
                                 type == ParamType::Button || type == ParamType::ErrorList;
        // Leaves before the text is decoded, so a value for such a type neither adds an error
        // member nor counts as a set.
        if (!integerType && !decimalType && type != 11 && type != ParamType::String)
            return; // a type that takes no value
        std::string valueText;
        // The scanner cut the string out raw; its JSON escapes are resolved only here, into
        // valueText, which the views below point into.
        switch (decodeJsonText(sent, valueText)) {
        case JsonText::Decoded:
            break;
        case JsonText::BadEscape:
            refuseValue(param, "ERROR_VALUE_BAD_ESCAPE",
                        "Web: the value for parameter " + std::to_string(param.id()) +
                            " has a backslash that starts no JSON escape; not changed");
            context.outcome.setSeen = true;
            return;
        case JsonText::NotStorable:
            refuseValue(param, "ERROR_VALUE_CHARACTER_NOT_SUPPORTED",
                        "Web: the value for parameter " + std::to_string(param.id()) +
                            " holds a character the program's texts cannot hold (Windows-1252); not changed");
            context.outcome.setSeen = true;
            return;
        }
        const std::string_view value = valueText;
        std::optional<long long> number;
        std::optional<double> decimal;
        // The parsed number is kept in the same step, so the integer cases below dereference it
        // without another test.
        if (integerType && !(number = readWholeInteger(value))) {
            refuseNotANumber(param, value, "a whole number");
            context.outcome.setSeen = true;
            return;
        }
        if (decimalType && !(decimal = readWholeDecimal(value))) {
            refuseNotANumber(param, value, "a finite number");
            context.outcome.setSeen = true;
            return;
        }
        switch (type) {
        case ParamType::Bool: {
            // A switch is 0 or 1: any other number is a mistake, not "on".
            auto& flag = static_cast<PBool&>(param);
            // The range is checked before editability, so a wrong number is named even when the
            // parameter is not editable at present.
            if (*number != 0 && *number != 1)
                refuseOutOfRange(param, *number, 0, 1);
            else if (editable && admittedOrNamed(param, switchAllowed(param, *number != 0, peer)) &&
                     flag.setValue(*number != 0)) {
                revealLinkedOf(param, flag.linkedParameterId());
                changed = true;
            }
            break;
        }
        case 3: case 4: case 5: case 6: case 7: {
            auto& slider = static_cast<PFloat&>(param);
            // A finite double can still be too large for a float: 1e39 becomes infinity. Tested
            // before the clamp, which would quietly turn it into the maximum.
            if (!std::isfinite(static_cast<float>(*decimal))) {
                refuseNotANumber(param, value, "a number a setting can hold");
            } else if (editable) {
                // Decimals are limited, not refused as whole numbers are: with a range of 0 to 10,
                // a sent 12.5 is stored as 10.
                const float limited = std::clamp(static_cast<float>(*decimal), slider.minimum(), slider.maximum());
                if (slider.setValue(limited)) {
                    revealLinkedOf(param, slider.linkedParameterId());
                    changed = true;
                }
            }
            break;
        }
        case 8: case 9: case 10: {
            auto& integer = static_cast<PInt&>(param);
            // Compared as the full parsed number, before any narrowing, and refused rather than
            // limited, so the script learns the range.
            if (*number < integer.minimum() || *number > integer.maximum()) {
                refuseOutOfRange(param, *number, integer.minimum(), integer.maximum());
            } else if (editable && admittedOrNamed(param, numberAllowed(param, *number, peer)) &&
                       integer.setValue(*number)) {
                revealLinkedOf(param, integer.linkedParameterId());
                changed = true;
            }
            break;
        }
        case 11:
            // The set rules are asked only for an editable parameter; a value for one that is not
            // editable is dropped without an error member, and the entry in the reply shows the
            // value still in force.
            if (editable && admittedOrNamed(param, textAllowed(param, value, peer)))
                changed = param.setValueText(0, valueText.c_str());
            break;
        case ParamType::String: {
            auto& string = static_cast<PString&>(param);
            if (editable && admittedOrNamed(param, textAllowed(param, value, peer)) &&
                string.setValue(valueText.c_str())) {
                revealLinkedOf(param, string.linkedParameterId());
                changed = true;
            }
            break;
        }
        case ParamType::Button:
            counts = false;
            if (*number != 0) { // a press needs a value: a poll that lists a button presses nothing
                changed = param.enabled() && editable;
                static_cast<PButton&>(param).run(guiIndex);
                counts = true;
            }
            break;
        case ParamType::ErrorList:
            // A plain cast would wrap a large number into a different valid one, 4294967296 into
            // 0; the clamp gives 2147483647. Dismissing counts neither as a set nor as a change in
            // the outcome.
            static_cast<PKarvexKoekError&>(param).dismiss(static_cast<int>(std::clamp<long long>(*number, INT32_MIN, INT32_MAX)));
            counts = false;
            break;
        default:
            counts = false;
            break;
        }
        if (counts) {
            // The outcome covers the whole request: a later value that changes nothing does not
            // clear an earlier change.
            context.outcome.setSeen = true;
            context.outcome.changed = context.outcome.changed || changed;
        }
    };

    // Called through writeTo once the scan is over, so an entry shows the parameter after all sets
    // of the request, not just its own. Numbers are sent as quoted strings.
    auto writeParameterEntry = [&](std::string& out, Param& param) {
        switch (param.typeCode()) {
        case ParamType::Bool:
            appendEntryHead(out, param, param.enabled(), guiIndex);
            appendFormatted(out, ", \"value\": \"%d\"", static_cast<PBool&>(param).value() ? 1 : 0);
            appendTextField(out, "text", displayLine(param, guiIndex));
            out += " }";
            break;
        case 3: case 4: case 5: case 6: case 7:
            appendEntryHead(out, param, param.enabled(), guiIndex);
            // Six decimals: 0.5 is sent as "0.500000".
            appendFormatted(out, ", \"value\": \"%f\"", static_cast<double>(static_cast<PFloat&>(param).value()));
            appendTextField(out, "text", displayLine(param, guiIndex));
            out += " }";
            break;
        case 8: case 9: case 10:
            appendEntryHead(out, param, param.enabled(), guiIndex);
            appendFormatted(out, ", \"value\": \"%lld\"", static_cast<PInt&>(param).value());
            appendTextField(out, "text", displayLine(param, guiIndex));
            out += " }";
            break;
        case 11:
            appendEntryHead(out, param, param.enabled(), guiIndex);
            appendTextField(out, "value", param.valueText(0));
            appendTextField(out, "text", displayLine(param, guiIndex));
            out += " }";
            break;
        case ParamType::String: {
            auto& string = static_cast<PString&>(param);
            appendEntryHead(out, param, param.enabled(), guiIndex);
            // A secret is never sent: only whether one is set shows.
            appendTextField(out, "value", string.isPassword() ? std::string_view() : std::string_view(string.value()));
            appendTextField(out, "text", displayLine(param, guiIndex));
            out += " }";
            break;
        }
        case ParamType::Wave: {
            auto& wave = static_cast<PWave&>(param);
            // The factor is 1/32768, which brings a peak in 16-bit sample units to full scale 1.0:
            // 16384 gives 0.5.
            const float level = context.scopes->recentPeak(wave) * 3.0517578125e-05f;
            // Dividing the natural logarithm by ln 10 makes it a decimal one, so 0.5 gives about
            // -6.02 dB. The floor of 0.000001 keeps silence at -120 dB instead of the logarithm of
            // zero, whose infinity is no number a script could read.
            const float decibels = 20.0f * std::log(std::max(level, 0.000001f)) / 2.3025851f;
            appendEntryHead(out, param, param.enabled(), guiIndex);
            appendFormatted(out, ", \"value\": \"%f\", \"value_db\": \"%f\" }", static_cast<double>(level),
                            static_cast<double>(decibels));
            break;
        }
        case ParamType::Button:
            // A button that this GUI may not press is reported as disabled, unlike the other
            // types, whose enabled field ignores editability.
            appendEntryHead(out, param, param.enabled() && param.isEditable(guiIndex), guiIndex);
            appendTextField(out, "text", displayLine(param, guiIndex));
            out += " }";
            break;
        // This entry has no enabled or active field. Its members are the used slots under their
        // slot numbers, so gaps in the numbering are normal and a list without errors gives an
        // empty object.
        case ParamType::ErrorList: {
            auto& errors = static_cast<PKarvexKoekError&>(param).errorList();
            appendFormatted(out, "\"%d\": { ", param.id());
            bool firstSlot = true;
            for (int i = 0; i < ErrorList::kSlotCount; ++i) {
                const ErrorList::Entry slot = errors.entry(i);
                if (slot.count == 0)
                    continue;
                // Leaves the text string open, since the slot's text may exceed what
                // appendFormatted can hold. The separator depends on firstSlot, not on i, because
                // empty slots are skipped.
                appendFormatted(out, "%s\"%d\": { \"count\": %d, \"text\": \"", firstSlot ? "" : ", ", i, slot.count);
                std::string lines(slot.text.substr(0, ErrorList::kTextCapacity));
                for (char& c : lines) {
                    // Carriage returns become line feeds before the escaping, so a reader has one
                    // kind of line break to handle.
                    if (c == '\r')
                        c = '\n';
                }
                appendJsonEscaped(out, lines);
                out += "\" }";
                firstSlot = false;
            }
            out += " }";
            break;
        }
        case ParamType::QmuxReceiver: {
            // These count history periods, not packets: a period adds at most 1 to each sum,
            // however much arrived in it. Without a history all five stay 0.
            int keyframes = 0, packets = 0, recovered = 0, silence = 0, total = 0;
            if (const BufferLevelHistory* history = context.receiverHistory) {
                total = BufferLevelHistory::kPeriodCount;
                for (int i = 0; i < total; ++i) {
                    const BufferLevelPeriod period = history->period(i);
                    keyframes += period.hasMinLevelReset ? 1 : 0;
                    packets += period.hasMinLevel ? 1 : 0;
                    recovered += period.hasMinLevelRecovered ? 1 : 0;
                    silence += period.silencePlayed ? 1 : 0;
                }
                // The flag says the pages have new history to draw: taking
                // it here marks the parameter changed, so the pages' next
                // poll still brings it.
                if (context.receiverHistoryForFlag != nullptr &&
                    context.receiverHistoryForFlag->changed.exchange(false))
                    param.markChanged(kAllSessions);
            }
            appendEntryHead(out, param, param.enabled(), guiIndex);
            appendFormatted(out,
                            ", \"total_count\": \"%d\", \"keyframes_received\": \"%d\", \"packets_received\": \"%d\", "
                            "\"packets_recovered\": \"%d\", \"played_silence\": \"%d\" }",
                            total, keyframes, packets, recovered, silence);
            break;
        }
        default:
            // A plain string in place of an object, so the reply stays valid JSON and a script can
            // tell this from a real entry.
            appendFormatted(out, "\"%d\": \"ERROR_UNSUPPORTED_PARAMETER_TYPE\"", param.id());
            break;
        }
    };

    // Names a key other than the two accepted ones and ends the scan. The object at hand is still
    // carried out and its parameter reported; the objects behind it are not read. Of the accepted
    // keys, "forced" has no effect here.
    auto nameIfUnknown = [&](std::string_view key) {
        if (key == "forced" || key == "new_value")
            return;
        std::string echoed;
        // The key is cut before it is escaped, so the cut cannot split an escape sequence that the
        // escaping adds.
        appendJsonEscaped(echoed, key.substr(0, std::min(key.size(), kEchoedKeyLimit)));
        members.addListed("UNKNOWN_KEY_RECEIVED", echoed);
        stop = true;
    };

    // Carries out one finished parameter object: checks its keys, applies "new_value" if it has a
    // value, and lists the parameter for the reply. An object without a new value is a plain read.
    auto processObject = [&] {
        bool hasNewValue = false;
        std::string_view newValue;
        // With ten pairs, slots 0 to 6 hold the first seven, displacedKeys the eighth and ninth,
        // and slot 7 the tenth; this walk names unknown keys in the order they were sent.
        for (std::size_t slot = 0; slot < pairs.size(); ++slot) {
            // The keys the last slot held before its present one came
            // between the slots before it and that one.
            if (slot == pairs.size() - 1)
                std::for_each(displacedKeys.begin(), displacedKeys.end(), nameIfUnknown);
            const Pair& pair = pairs[slot];
            // Slots fill from the front, so the first one without a key ends the list; a comma
            // before the closing brace leaves such a slot.
            if (!pair.hasKey)
                break;
            if (pair.key == "new_value") {
                // A key without a quoted value sets nothing, whereas an empty string is a value
                // and goes on to applyNewValue. If the key stands in several slots, the last one
                // decides.
                hasNewValue = pair.hasValue;
                newValue = pair.value;
                continue;
            }
            nameIfUnknown(pair.key);
        }
        const int32_t id = readDecimal(idText);
        if (Param* param = model_.parameterById(id)) {
            if (hasNewValue) {
                // Must be taken before the set, as logAccessChanges needs the earlier values.
                AccessValues before = accessValues();
                applyNewValue(*param, newValue);
                logAccessChanges(before, peer);
            }
            // Listed after a refused value too, so the script finds the value in force beside the
            // error.
            members.addParameter(*param);
        } else {
            members.addFixed(std::to_string(id), "ERROR_UNKNOWN_ID");
        }
        // Cleared so that a following object without an id is reported instead of being applied to
        // this parameter again.
        idText = {};
    };

    // Only quotation marks, colons, commas and braces matter; other characters outside strings are
    // passed over. An unquoted number is therefore not seen as a value: "new_value": 5 sets
    // nothing, "new_value": "5" does.
    for (std::size_t i = 0; i < text.size() && !stop; ++i) {
        const char c = text[i];
        if (c == '"') {
            const auto close = closingQuote(text, i);
            if (close == std::string::npos) {
                errorEntry("ERROR_REACHED_END_WITHOUT_CLOSING_QUITE");
                break;
            }
            const std::string_view string(text.data() + i + 1, close - i - 1);
            if (depth == 1) {
                idText = string;
            } else if (depth == 2) {
                Pair& pair = pairs[static_cast<std::size_t>(pairIndex[2])];
                // Before the colon the string is the pair's key, after it the value.
                if (!colonSeen[2]) {
                    pair.key = string;
                    pair.hasKey = true;
                } else {
                    pair.value = string;
                    pair.hasValue = true;
                }
            }
            // Continues behind the closing quotation mark, so braces, commas and colons inside a
            // string are not taken for structure.
            i = close;
        } else if (c == ':') {
            // A second colon without a comma between them, as in "a":"b":"c".
            if (colonSeen[static_cast<std::size_t>(depth)]) {
                errorEntry("ERROR_SEMICOLON_FOUND_WITHOUT_KEY");
                stop = true;
            }
            colonSeen[static_cast<std::size_t>(depth)] = true;
        } else if (c == ',') {
            // A comma must follow a pair with a colon, so a bare name such as "5", in the outer
            // object ends the scan.
            if (!colonSeen[static_cast<std::size_t>(depth)]) {
                errorEntry("ERROR_COMMA_FOUND_BEFORE_VALUE_FOR_KEY");
                stop = true;
            }
            colonSeen[static_cast<std::size_t>(depth)] = false;
            if (depth == 2 && pairIndex[2] == kPairs - 1) {
                // The next pair takes the last slot whole.
                Pair& last = pairs[kPairs - 1];
                if (last.hasKey)
                    displacedKeys.push_back(last.key);
                last = {};
            }
            // The index stops at 7, the last slot, however many pairs follow.
            pairIndex[static_cast<std::size_t>(depth)] = std::min(pairIndex[static_cast<std::size_t>(depth)] + 1, kPairs - 1);
        } else if (c == '{') {
            // Seven levels may be open; an eighth brace would index past the per-depth arrays.
            if (depth == kMaxDepth) {
                errorEntry("ERROR_TOO_MANY_OPENING_BRACKETS");
                colonSeen[kMaxDepth] = false;
                pairIndex[kMaxDepth] = 0;
                stop = true;
            } else {
                ++depth;
                // Each parameter object starts with empty slots, or the keys and the new value of
                // the one before would be applied to it.
                if (depth == 2) {
                    pairs = {};
                    displacedKeys.clear();
                }
                colonSeen[static_cast<std::size_t>(depth)] = false;
                pairIndex[static_cast<std::size_t>(depth)] = 0;
            }
        } else if (c == '}') {
            // Tested before the decrement, as a depth of -1 would index in front of the arrays.
            if (depth == 0) {
                errorEntry("ERROR_TOO_MANY_CLOSING_BRACKETS");
                break;
            }
            --depth;
            // Only the brace that closes a parameter's object brings the depth to 1; closing a
            // deeper object just goes on with the scan.
            if (depth == 1) {
                if (idText.empty()) {
                    errorEntry("ERROR_NO_ID_SENT");
                    break;
                }
                processObject();
            }
        }
    }
    // A scan that ended early inside an object gets this member as well, in addition to the error
    // that ended it.
    if (depth != 0)
        errorEntry("ERROR_NOT_ALL_BRACKETS_MATCHED");
    std::string body = "{ ";
    // Writes the collected members, calling back for the parameter entries, so errors found late
    // in the scan and entries from its start end up in one object.
    members.writeTo(body, writeParameterEntry);
    body += " }\n";
    // Texts inside the program are Windows-1252; a JSON text is UTF-8.
    reply.queueText(platform::cp1252ToUtf8(body));
    reply.sendQueued();
    return context.outcome;
}

} // namespace web
