/*
 * Builds the two HTML frames of the classic web interface from the parameter model: a menu of
 * group levels on the left and the settings of one group on the right. Both routes read a group id
 * and a session id from the address, resolve the session to a gui index and remember the selected
 * group under that index. The menu then climbs from that group to the root to decide which levels
 * to unfold, while the settings page walks the parameters after the group up to the next group and
 * writes a script call for each widget. Selection and open-block flags live in the shared
 * ClassicPages object, so its pages must be built one at a time.
 */
#include "web/classic_pages.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "params/param.h"
#include "params/param_bool.h"
#include "params/param_enum.h"
#include "params/param_int.h"
#include "params/param_interfaces.h"
#include "params/param_string.h"
#include "params/param_structure.h"
#include "params/parameter_model.h"
#include "web/http_server.h"
#include "web/web_sessions.h"

namespace web {

namespace {

constexpr int kRemoteControlGuiIndex = 29;

// The decimal number at the start of `text` (an optional minus, then
// digits); 0 when there is none or it does not fit.
int32_t leadingNumber(std::string_view text)
{
    // Parsing stops at the first character that is no digit, so "12,800?5" gives 12 and the rest
    // is left for numberAfter().
    int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() ? value : 0;
}

// The number after the first `mark`, or 0 without one.
int32_t numberAfter(std::string_view text, char mark)
{
    // From "12,800?5" the mark ',' gives 800 and '?' gives 5.
    const auto at = text.find(mark);
    return at == std::string_view::npos ? 0 : leadingNumber(text.substr(at + 1));
}

// One call adds at most 511 characters and cuts the rest, so labels, values and captions are
// appended directly instead of through the format. The arguments reach a C variadic function and
// must match the format exactly.
template <class... Args>
void appendf(std::string& out, const char* format, Args... args)
{
    char buffer[512];
    const int n = std::snprintf(buffer, sizeof buffer, format, args...);
    if (n > 0)
        out.append(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof buffer - 1)));
}

// Both the type code and the class are checked, and null is no group. levelOf() casts without a
// check, so it may only be called on a parameter that passed this test.
bool isGroup(const Param* p) { return p && p->typeCode() == ParamType::SubLevel && dynamic_cast<const PSubLevel*>(p); }
int levelOf(const Param* p) { return static_cast<const PSubLevel*>(p)->level(); }

// The display line split at its first bar: the label and the value text
// without further bars, each whole (a label cut to a fixed count of
// characters ends mid-word on the page: "Act as if each dropout lasts at").
// The bound only keeps a broken display line from filling the page.
constexpr std::size_t kEntryTextLimit = 255;

// "Gain|-20|dB" gives the label "Gain" and the value "-20dB". A line without a bar becomes the
// label as a whole, with an empty value, and is reported on stderr.
void splitEntry(const char* entry, std::string& label, std::string& value)
{
    label.clear();
    value.clear();
    if (!entry) {
        std::fprintf(stderr, "Missing split in entry \"%s\"\n", "(null)");
        return;
    }
    const char* bar = std::strchr(entry, '|');
    if (!bar) {
        std::fprintf(stderr, "Missing split in entry \"%s\"\n", entry);
        label.assign(entry, std::min<std::size_t>(std::strlen(entry), kEntryTextLimit));
        return;
    }
    label.assign(entry, std::min<std::size_t>(static_cast<std::size_t>(bar - entry), kEntryTextLimit));
    for (const char* c = bar + 1; *c && value.size() < kEntryTextLimit; ++c)
        if (*c != '|')
            value += *c;
}

bool codeIn(int code, std::initializer_list<int> codes) { return std::find(codes.begin(), codes.end(), code) != codes.end(); }

} // namespace

// The text ends up inside script strings that write markup, so it is escaped for both: quotes and
// the backslash become entities, which can neither end the string nor start an escape, and line
// breaks become a backslash and a letter, as a raw one would break the script string.
void appendEscaped(std::string& out, std::string_view text, std::size_t limit)
{
    // The limit covers only what this call adds, not what `out` already held. With a limit of 5,
    // "ab&c" adds just "ab", because "&amp;" would bring the total to 7.
    const std::size_t start = out.size();
    for (char c : text) {
        const char* replacement = nullptr;
        switch (c) {
        case '"': replacement = "&#34;"; break;
        case '\'': replacement = "&#39;"; break;
        case '\n': replacement = "\\n"; break;
        case '\r': replacement = "\\r"; break;
        case '\\': replacement = "&#92;"; break;
        case '<': replacement = "&lt;"; break;
        case '>': replacement = "&gt;"; break;
        case '&': replacement = "&amp;"; break;
        default: break;
        }
        const std::size_t need = replacement ? std::strlen(replacement) : 1;
        // A replacement that does not fit is left out whole, never cut (a
        // cut entity or escape would break the text it sits in).
        if (out.size() - start + need > limit)
            break;
        if (replacement)
            out += replacement;
        else
            out += c;
    }
}

ClassicPages::ClassicPages(ParameterModel& model) : model_(model)
{
    selected_.fill(kRootGroupId);
}

// An index outside the table, such as the -1 of an unresolved session, reads as the root group.
int ClassicPages::selectedGroup(int guiIndex) const
{
    return guiIndex >= 0 && guiIndex < static_cast<int>(selected_.size()) ? selected_[static_cast<std::size_t>(guiIndex)]
                                                                           : kRootGroupId;
}

void ClassicPages::selectGroup(int guiIndex, int groupId)
{
    if (guiIndex < 0 || guiIndex >= static_cast<int>(selected_.size()))
        return;
    // Only a group level can be selected; anything else (a hand-made address)
    // selects the root.
    if (groupId == 0 || !isGroup(model_.parameterById(groupId)))
        groupId = kRootGroupId;
    selected_[static_cast<std::size_t>(guiIndex)] = groupId;
}

// Turns the id from an address into a gui index, or -1. The remote control id has a fixed index
// but is turned away where sessions may be allocated, that is on the settings page. Id 0 asks for
// a new session there. `id` receives the id actually in use, which the page must carry in place of
// the 0 that was sent.
int ClassicPages::resolveSession(WebSessions& sessions, int32_t sessionId, bool allowAllocate, uint32_t client,
                                 int32_t& id)
{
    id = sessionId;
    if (sessionId == WebSessions::kRemoteControlId)
        return allowAllocate ? -1 : kRemoteControlGuiIndex;
    if (sessionId == 0 && allowAllocate)
        id = sessions.allocate(client);
    // Also catches a negative id coming back from the allocation, so lookup() never sees one.
    if (id < 0)
        return -1;
    return sessions.lookup(id);
}

// Counts for kAllSessions, not for one gui index; menuPage() uses the result to estimate how many
// lines a level takes when unfolded.
int ClassicPages::countShownChildren(int groupId)
{
    int count = 0;
    int cursor = -1;
    int previous = groupId;
    while (Param* child = model_.nextChildLevel(groupId, previous, cursor)) {
        if (child->isShownFor(kAllSessions))
            ++count;
        // Moved on for hidden children as well, since the walk continues from the child just seen.
        previous = child->id();
    }
    return count;
}

void ClassicPages::writeMenuEntry(std::string& out, Param& group, int32_t sessionId, int guiIndex)
{
    const bool selected = group.id() == selectedGroup(guiIndex);
    out += selected ? "<div style=\"background-image: url(/image/web__subselection_headerselected.png); width:100%; "
                      "height:21px; left:4px; top:3px;\">"
                    : "<div style=\"background-image: url(/image/web__subselection_headernotselected.png); width:100%; "
                      "height:21px; left:4px; top:3px;\">";
    // One click loads both frames: the link itself reloads the menu, and the handler sends the
    // right frame to an address like "../right/12,800?5", made of group, frame width and session,
    // which settingsPage() takes apart again.
    appendf(out, "<a href=\"../left/%d?%d\" onClick=\"parent.right.location='../right/%d,'+parent.right.innerWidth+'?%d'\">"
                 "<font color=#",
            group.id(), sessionId, group.id(), sessionId);
    out += selected ? "000000>" : "FFFFFF>";
    // Three blanks of indent per level, so a group of level 2 starts six blanks in.
    for (int i = 0; i < (isGroup(&group) ? levelOf(&group) : 0); ++i)
        out += "&nbsp;&nbsp;&nbsp;";
    const char* caption = group.text(guiIndex, 0);
    appendEscaped(out, caption ? caption : "", 127);
    for (int i = 0; i < 40; ++i)
        out += "&nbsp;";
    out += "</font></a></div>\n";
}

// `path` runs from the selected group at index 0 up to the root at the highest index, so the
// recursion goes down the tree as `depth` falls. It ends at `openIndex`, the innermost unfolded
// group, whose children are written as plain entries. A group hidden from this session ends the
// branch, and nothing below it is written.
void ClassicPages::writeMenuLevel(std::string& out, Param* const* path, const bool* expanded, int openIndex, int depth,
                                  int32_t sessionId, int guiIndex)
{
    Param* group = path[depth];
    if (!group->isShownFor(guiIndex))
        return;
    writeMenuEntry(out, *group, sessionId, guiIndex);
    // A folded level shows only its own line and then goes straight to the next group on the path,
    // leaving out the siblings. That way the selected group stays reachable however much is
    // folded.
    if (!expanded[depth]) {
        if (depth > openIndex)
            writeMenuLevel(out, path, expanded, openIndex, depth - 1, sessionId, guiIndex);
        return;
    }
    int cursor = -1;
    int previous = group->id();
    while (Param* child = model_.nextChildLevel(group->id(), previous, cursor)) {
        previous = child->id();
        if (!child->isShownFor(guiIndex))
            continue;
        // The child on the path is written by the recursion, in its place among its siblings;
        // writing it here too would show it twice. The test on `depth` also keeps the index from
        // falling below 0.
        if (depth > openIndex && child == path[depth - 1])
            writeMenuLevel(out, path, expanded, openIndex, depth - 1, sessionId, guiIndex);
        else
            writeMenuEntry(out, *child, sessionId, guiIndex);
    }
}

std::string ClassicPages::menuPage(std::string_view target, WebSessions& sessions)
{
    // The start is clamped to the length because substr() throws when it lies beyond the end.
    const std::string_view rest = target.substr(std::min<std::size_t>(target.size(), 6)); // after "/left/"
    const int32_t sessionId = numberAfter(rest, '?');
    int32_t id = sessionId;
    // The menu never allocates a session, so the client address passed is an unused 0. An
    // unresolved session gives -1, which selectGroup() ignores, and the page is sent without
    // entries.
    const int guiIndex = resolveSession(sessions, sessionId, false, 0, id);
    if (!rest.empty())
        selectGroup(guiIndex, leadingNumber(rest));

    std::string out = "<html>\n<head>\n<title>Karvex Quillmux Decoder web interface - index</title>\n"
                      "<style type=\"text/css\">\na { text-decoration:none; }\n</style>\n</head>\n"
                      "<body style=\"font-size:10pt; white-space:nowrap; color:#FFFFFF; background-color:#102030; \">\n";
    constexpr int kMaxPath = 64;
    Param* path[kMaxPath];
    bool expanded[kMaxPath] = {};
    int length = 0;
    if (guiIndex >= 0) {
        Param* current = model_.parameterById(selectedGroup(guiIndex));
        if (isGroup(current)) {
            path[length++] = current;
            // Climbs to the root: the parent is the nearest earlier group exactly one level lower.
            // With group levels 0, 1, 2, 2 in the model's order, the last one skips its sibling
            // and finds the group of level 1. The climb also ends at level 0, without a parent, or
            // when the array is full.
            while (length < kMaxPath) {
                const int position = model_.positionOf(current->id());
                const int level = levelOf(current);
                if (position < 0 || level == 0)
                    break;
                Param* parent = nullptr;
                for (int i = position - 1; i >= 0 && !parent; --i) {
                    Param* p = model_.parameterAt(i);
                    if (isGroup(p) && levelOf(p) == level - 1)
                        parent = p;
                }
                if (!parent)
                    break;
                path[length++] = current = parent;
            }
        }
    }
    if (guiIndex >= 0) {
        // A path that does not reach the root cannot be drawn as a tree, so the root's entry alone
        // is offered as a way back.
        if (length == 0 || path[length - 1]->id() != kRootGroupId) {
            if (Param* root = model_.parameterById(kRootGroupId))
                writeMenuEntry(out, *root, sessionId, guiIndex);
        } else {
            int cursor = -1;
            // A selected group with child groups is unfolded itself; one without is shown among
            // its siblings, so its parent at index 1 is unfolded instead. For a root without
            // children that index lies past the path, hence the checks against `length`.
            const int openIndex = model_.nextChildLevel(path[0]->id(), path[0]->id(), cursor) ? 0 : 1;
            int lines = (length - openIndex) + 1 + (openIndex < length ? countShownChildren(path[openIndex]->id()) : 0);
            if (openIndex < length)
                expanded[openIndex] = true;
            // Outer levels unfold from the inside out while the line count fits the budget. The
            // path's own child is already counted, hence the minus one: at 7 lines, a level with 5
            // shown children brings the count to 11. As the count never falls, once one level is
            // too much, all levels outside it stay folded too.
            for (int i = openIndex + 1; i < length; ++i) {
                lines += std::max(countShownChildren(path[i]->id()) - 1, 0);
                expanded[i] = lines <= kMenuLineBudget;
            }
            writeMenuLevel(out, path, expanded, openIndex, length - 1, sessionId, guiIndex);
        }
    }
    out += "<font size=1><br/></font>\n</body>\n</html>\n";
    return out;
}

// Writes one script element that joins BoxIn(), a call chosen by type code, and BoxOut(). The
// checked casts guard against a code that does not match the object's class: such a parameter
// falls through to the "Unknown type" text instead of being read as the wrong class.
std::string ClassicPages::widgetMarkup(Param& parameter, Param& container, int guiIndex)
{
    const int code = parameter.typeCode();
    const int id = parameter.id();
    std::string label;
    std::string value;
    // Only these codes have their display line split; the others get a blank label and value,
    // which also avoids the missing-bar message on stderr.
    if (codeIn(code, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 30, 40, 49, 53, 54}))
        splitEntry(parameter.text(guiIndex, 0), label, value);
    else
        splitEntry(" | ", label, value);
    std::string safeLabel;
    // The longest replacement has 5 characters, so 255 characters need at most 1275 and the limit
    // of 1530 never cuts a label or value.
    appendEscaped(safeLabel, label, kEntryTextLimit * 6);
    std::string safeValue;
    appendEscaped(safeValue, value, kEntryTextLimit * 6);

    std::string call;
    const char* style = "panel2";
    int align = 0;
    const bool enabled = parameter.enabled();
    if (code == 1) {
        call = "''";
    } else if (code == ParamType::Bool && dynamic_cast<PBool*>(&parameter)) {
        auto& b = static_cast<PBool&>(parameter);
        // An inverted switch shows the opposite of its stored value, while the number put in the
        // call is the opposite of the stored value itself. A stored 1 shown inverted therefore
        // appears as "off" and carries 0.
        const bool on = b.value() != b.showInverted();
        const char* state = enabled ? (on ? "on" : "off") : (on ? "on-disabled" : "off-disabled");
        appendf(call, "WidgetBool(%d, %d, '%s', \"", id, b.value() ? 0 : 1, state);
        call += safeLabel;
        appendf(call, "\", %d)", b.showInverted() ? 1 : 0);
        align = 2;
    } else if (code >= 3 && code <= 8 && dynamic_cast<ParamSlider*>(&parameter)) {
        auto* slider = dynamic_cast<ParamSlider*>(&parameter);
        const float range = slider->range();
        // The step is one unit as a fraction of the range, 0.025 for a range of 40; a range of 0
        // gives 0 instead of a division by zero.
        const float step = range != 0.0f ? 1.0f / range : 0.0f;
        appendf(call, "WidgetSlider(%d, %f, %f, '", id, double(slider->position()), double(step));
        call += safeValue;
        call += "', '";
        call += safeLabel;
        appendf(call, "', %d)", enabled ? 1 : 0);
        align = -2;
    } else if ((code == 9 || code == ParamType::Dec) && dynamic_cast<PInt*>(&parameter)) {
        auto& n = dynamic_cast<PInt&>(parameter);
        const int digits = n.maxDigits();
        // Hex values are padded to at least four digits, so 255 is sent as 00FF.
        if (code == 9)
            appendf(call, "WidgetHex(%d, '%04llX', %d)", id, static_cast<unsigned long long>(n.value()), digits);
        else
            appendf(call, "WidgetDec(%d, '%lld', %d)", id, static_cast<long long>(n.value()), digits);
    } else if (codeIn(code, {11, 12, 13, 49}) && dynamic_cast<PEnum*>(&parameter)) {
        auto& e = static_cast<PEnum&>(parameter);
        appendf(call, "WidgetEnum(%d, '", id);
        const int count = e.optionCount();
        // A value that was not detected adds one entry after the real options: with 3 options,
        // index 3 is the extra one, selected and valued -9999, and no real option is marked
        // selected. An enum without options gets that single entry as well, so the list is never
        // empty.
        const bool unlisted = e.notDetected() || count == 0;
        const int entries = count + (e.notDetected() ? 1 : 0);
        for (int i = 0; i < std::max(entries, count == 0 ? 1 : 0); ++i) {
            const bool isUnlisted = count == 0 || (unlisted && i == count);
            const char* optionLabel = e.optionLabel(isUnlisted ? count : i);
            std::string element;
            if (code == 13 && (!optionLabel || !*optionLabel)) {
                element = "<option>";
            } else {
                const bool selected = isUnlisted ? true : (!e.notDetected() && i == e.selectedPosition());
                appendf(element, "<option value=\"%d\"%s>", isUnlisted ? -9999 : e.optionValue(i),
                        selected ? " selected" : "");
            }
            // Labels may come from outside (a device name, a text set over
            // the web): escaped for the markup as for the script string.
            appendEscaped(element, optionLabel ? optionLabel : "", 8192 - element.size());
            element += "</option>";
            // An option that would take the call past this length is dropped whole together with
            // those after it, so the closing quote and bracket below still follow a complete
            // element.
            if (call.size() + element.size() > 32767)
                break;
            call += element;
        }
        call += "')";
        align = -1;
    } else if (code == ParamType::String && dynamic_cast<ParamTextfield*>(&parameter)) {
        auto* field = dynamic_cast<ParamTextfield*>(&parameter);
        const char* text = field->fieldText(guiIndex);
        appendf(call, "WidgetString(%d, '", id);
        appendEscaped(call, text ? text : "", 8192);
        call += "')";
        align = -1;
    } else if (codeIn(code, {17, 18, 19, 21, 22, 23, 24, 25, 26, 27, 28, 31, 32, 45, 48, 51})) {
        appendf(call, "Html5(%d)", id);
    } else if (code == ParamType::Button) {
        appendf(call, "WidgetClickableButton(%d)", id);
        align = 3;
    } else if (code == ParamType::Hr) {
        appendf(call, "WidgetOpenButton(%d, 0)", id);
        style = "closed";
    } else {
        call = "'" + safeValue;
        appendf(call, " Unknown type %d'", code);
        style = "empty";
    }

    // A container's size of 0 or more wins over the parameter's own; a negative one means it sets
    // none. Both calls in this code pass the parameter as its own container.
    const int width = container.boxWidthPercent() >= 0 ? container.boxWidthPercent() : parameter.boxWidthPercent();
    const int height = container.boxHeightPercent() >= 0 ? container.boxHeightPercent() : parameter.boxHeightPercent();
    std::string out = "<script type=\"text/javascript\">document.write(";
    appendf(out, "BoxIn(%d, '%s', \"", id, style);
    out += safeLabel;
    appendf(out, "\", %d, '%s', false, %d, %d)", align, enabled ? "enabled" : "disabled", width, height);
    out += " + ";
    out += call;
    out += " + BoxOut());</script>";
    return out;
}

// writeHeading() leaves its last div open so that the widgets after it land inside. The flag makes
// this close it exactly once, and a call with nothing open writes nothing.
void ClassicPages::closeHeadingBlock(std::string& out)
{
    if (headingOpen_) {
        headingOpen_ = false;
        out += "</div>\n<div class=\"hr-empty-space-below\"></div>\n";
    }
}

// Headings sit inside columns, so closeHeadingBlock() has to run first or the closing tags would
// pair up with the wrong divs.
void ClassicPages::closeColumn(std::string& out)
{
    if (columnOpen_) {
        columnOpen_ = false;
        out += "</div>\n<div class=\"column-horizontal-separator\">&nbsp;</div>\n";
    }
}

void ClassicPages::writeHeading(std::string& out, Param& heading, int guiIndex)
{
    auto* hr = dynamic_cast<PHr*>(&heading);
    std::string caption;
    if (const char* line = heading.text(guiIndex, 0)) {
        std::string_view text(line);
        // A heading's line may end in a bar with no value after it, so "Video|" is shown as
        // "Video".
        if (!text.empty() && text.back() == '|')
            text.remove_suffix(1);
        appendEscaped(caption, text, 512);
    }
    closeHeadingBlock(out);
    headingOpen_ = true;
    const int columns = hr ? hr->columns() : 1;
    // A collapsible heading is written twice, as a closed and an open container whose ids differ
    // only in their prefix and share the number given to clck_openclose(). A heading that is not a
    // PHr is treated as collapsible with one column.
    if (!hr || hr->collapsible()) {
        appendf(out, "<div id=\"hr-closed-%d\" class=\"hr-container-closed\"><div class=\"hr-top\"></div>", heading.id());
        out += widgetMarkup(heading, heading, guiIndex);
        out += "</div>\n";
        appendf(out, "<div id=\"hr-open-%d\" class=\"hr-container-open-%d-cols\"><div class=\"hr-top\">", heading.id(),
                columns);
        appendf(out, "<div class=\"hr-heading\" onclick=\"clck_openclose(%d);\">&nbsp;<B>", heading.id());
        out += caption;
        out += "</B></div></div>\n";
    } else {
        appendf(out, "<div id=\"hr-open-%d\" class=\"hr-separatorcontainer\"><div class=\"hr-separatortop\"></div>"
                     "<div class=\"hr-separatorheading\">&nbsp;",
                heading.id());
        out += caption;
        out += "</div>\n";
    }
    out += "<div class=\"filter-subcontainer\"></div>\n";
}

// For "/right/12,800?0" this selects group 12, lays it out for 800 pixels and allocates a session.
// When none can be had, `refused` is set and the text is empty, so the caller must check the flag
// before sending.
std::string ClassicPages::settingsPage(std::string_view target, WebSessions& sessions, uint32_t client,
                                       bool& refused)
{
    refused = false;
    const std::string_view rest = target.substr(std::min<std::size_t>(target.size(), 7)); // after "/right/"
    int32_t sessionId = 0;
    const int guiIndex = resolveSession(sessions, numberAfter(rest, '?'), true, client, sessionId);
    if (guiIndex < 0) {
        refused = true;
        return {};
    }
    if (!rest.empty())
        selectGroup(guiIndex, leadingNumber(rest));
    const int32_t width = numberAfter(rest, ',');

    // The flags are members shared by all pages, so they are reset before anything is written.
    columnOpen_ = false;
    headingOpen_ = false;
    Param* group = model_.parameterById(selectedGroup(guiIndex));
    const int groupLevel = isGroup(group) ? levelOf(group) : 0;
    // Without a valid group the start lies at the end of the list, so both loops below do nothing
    // and the page comes out without settings.
    const int start = isGroup(group) ? model_.positionOf(group->id()) + 1 : model_.parameterCount();

    // Column count: the widest heading of each run between column breaks.
    int runMaximum = 0;
    int sum = 0;
    for (int i = start; i < model_.parameterCount(); ++i) {
        Param* e = model_.parameterAt(i);
        if (isGroup(e)) {
            if (levelOf(e) <= groupLevel)
                break;
            break; // a deeper group: its entries belong to its own page
        }
        if (!e->isShownFor(guiIndex))
            continue;
        if (e->typeCode() == ParamType::Hr)
            if (auto* hr = dynamic_cast<PHr*>(e))
                runMaximum = std::max(runMaximum, hr->columns());
        if (e->typeCode() == ParamType::Br) {
            sum += runMaximum;
            runMaximum = 0;
        }
    }
    // The last run has no break after it and is added here. Headings of 2 and 1 columns, a break,
    // then one of 3 give 2 + 3 = 5.
    const int columnCount = sum + runMaximum;
    int columnWidth = kDefaultColumnWidth;
    // Each column gives up 10 pixels: 800 pixels and 5 columns make 150 each, before the cap. The
    // divisor is at least 1 because a page without headings counts 0 columns.
    if (width > 0)
        columnWidth = std::min((width - 10 * columnCount) / std::max(columnCount, 1), kMaxColumnWidth);

    std::string out = "<div class=\"filter-container\"><div class=\"filter-content\">";
    out += "<HTML>\n<HEAD>\n<TITLE>Karvex Quillmux Decoder settings overview</TITLE>\n";
    out += skinCss(columnWidth);
    // Takes the resolved session id, not the number in the address, so a page that has just been
    // given a session goes on using it.
    out += widgetScript(columnCount, columnCount, sessionId, columnWidth);
    out += "</HEAD>\n<BODY bgcolor=#102030 ontouchmove=\"if (block_slide) {event.preventDefault(); return false;}\" "
           "onmouseup=\"mouse_up_old();\" onresize=\"slider_place_all();\" oncontextmenu=\"return false;\">\n";
    out += "<img border=1 src=\"/image/web__s.gif\" width=776 height=1><BR> <!-- demand minimum width 7x54*2 + 20 -->\n\n";
    const std::string rule = "<!-- " + std::string(56, '-') + " -->\n";
    const std::string blank = "<!--" + std::string(58, ' ') + "-->\n";
    out += rule + blank + "<!--" + std::string(20, ' ') + "Generated code" + std::string(24, ' ') + "-->\n" + blank + rule;

    bool firstColumn = true;
    for (int i = start; i < model_.parameterCount(); ++i) {
        Param* e = model_.parameterAt(i);
        if (isGroup(e))
            break; // the group ends at the next level; deeper groups have their own pages
        if (!e->isShownFor(guiIndex))
            continue;
        switch (e->typeCode()) {
        case ParamType::Br: {
            auto* br = dynamic_cast<PBr*>(e);
            if (br && br->startsColumns()) {
                // Before the first column nothing can be open, because a heading that comes
                // earlier opens a column of its own and clears this flag.
                if (!firstColumn) {
                    closeHeadingBlock(out);
                    closeColumn(out);
                }
                appendf(out, "<div class=\"column-%d-cols\">", std::clamp(br->columns(), 0, 8));
                columnOpen_ = true;
                firstColumn = false;
            } else {
                out += br && br->newLine() ? "<div class=\"br-jumptonewline\"></div>"
                                           : "<div class=\"br-jumptonewline-emptyspace\"></div>";
            }
            break;
        }
        case ParamType::Hr:
            if (firstColumn) {
                out += "<div class=\"column-1-cols\">";
                columnOpen_ = true;
                firstColumn = false;
            }
            writeHeading(out, *e, guiIndex);
            break;
        default:
            // Other codes are passed over silently, so a type newly handled in widgetMarkup()
            // shows up on the page only once its code is listed here too.
            if (codeIn(e->typeCode(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 17, 18, 19, 21, 22, 23, 24, 25, 26,
                                       27, 28, 30, 31, 32, 45, 48, 49, 51, 53, 54}))
                out += widgetMarkup(*e, *e, guiIndex);
            break;
        }
    }
    // Closes what the last heading and column left open, the inner block first.
    closeHeadingBlock(out);
    closeColumn(out);
    out += "</div></div>\n</BODY>\n</HTML>\n";
    return out;
}

// Both handlers hold the shared pointer, which keeps the pages object alive as long as either
// route exists and lets them share the selected groups.
void addClassicRoutes(RouteHandlers& routes, std::shared_ptr<ClassicPages> pages)
{
    routes.left = [pages](RouteCall& call) {
        const std::string page = pages->menuPage(call.target, call.server.sessions());
        call.reply.sendHttpOkHeader("text/html; charset=UTF-8", false);
        call.reply.sendText(page);
    };
    routes.right = [pages](RouteCall& call) {
        bool refused = false;
        // The page is built in full before any header goes out, since only then is it known
        // whether a session was available.
        const std::string page = pages->settingsPage(call.target, call.server.sessions(), call.peer, refused);
        if (refused) {
            // A proper 409 reply (no page header first, no cross-origin grant).
            call.reply.sendErrorPage(409, "SERVER ERROR", "Session is no longer active");
            return;
        }
        call.reply.sendHttpOkHeader("text/html; charset=ISO-8859-1", false);
        call.reply.sendText(page);
    };
}

} // namespace web
