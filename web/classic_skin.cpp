// The classic interface's stylesheet and widget script: the boxes, columns
// and headings the settings page lays out, and the functions its
// document.write calls use to build widgets and to report changes to the
// update script of the embedded classic files (on_receive).
#include <cstdio>
#include <string>

#include "web/classic_pages.h"

namespace web {

namespace {

// Appends one printf-style line and its line end to out. The format goes to snprintf as it stands,
// so the arguments must match its conversions in number and type, and a literal percent sign has
// to be written twice. Text appended with += skips this step, which is why the plain CSS rules
// below carry single percent signs.
template <class... Args>
void line(std::string& out, const char* format, Args... args)
{
    // Limits one formatted line to 511 characters plus the terminating zero; longer output is cut,
    // not rejected. Long script text is therefore appended directly and does not pass through
    // here.
    char buffer[512];
    const int n = std::snprintf(buffer, sizeof buffer, format, args...);
    // snprintf returns the length the full text would have had, so n can exceed what the buffer
    // holds: with n = 600, only the 511 stored characters are appended. A negative n, meaning an
    // encoding error, adds no text, though the line end below is still written. Past the test n is
    // positive, so its conversion to an unsigned size cannot wrap.
    if (n > 0)
        out.append(buffer, static_cast<std::size_t>(n < static_cast<int>(sizeof buffer) ? n : sizeof buffer - 1));
    out += '\n';
}

// Writes a five-line block of HTML comments. The middle text goes in unchanged, so it must be a
// complete comment of its own and bring no line end: the string appended after it starts with one.
void banner(std::string& out, const char* middle)
{
    out += "<!-- -------------------------------------------------------- -->\n";
    out += "<!--                                                          -->\n";
    out += middle;
    out += "\n<!--                                                          -->\n";
    out += "<!-- -------------------------------------------------------- -->\n";
}

// Height in pixels of a full box. The div.box rule and the script's BoxIn both take it from here;
// BoxIn scales it by height_prc, so 50 gives 80 * 50 / 100 = 40.
constexpr int kBoxHeight = 80;
// Pixels by which a box is narrower than the column width: 224 gives a box of 222. The stylesheet
// and BoxIn both subtract it. Boxes float side by side, so they must fit the column rules: two of
// them take 444 of the 452 pixels of div.column-2-cols.
constexpr int kBoxGap = 2;

} // namespace

// Builds the style element from fixed rules and from the one input, columnWidth, which sets the
// widths of columns, open containers, separator headings and boxes. The same value must go to
// widgetScript, because BoxIn writes the box width inline: with 100 here and 224 there, boxes of
// 222 pixels would sit in columns of 104.
std::string ClassicPages::skinCss(int columnWidth)
{
    // Zero and negative widths select the default of 224. Only the lower end is handled here; a
    // width above kMaxColumnWidth is used as given.
    const int cw = columnWidth < 1 ? kDefaultColumnWidth : columnWidth;
    std::string out;
    banner(out, "<!--        CSS definitions - override to make new skin       -->");
    out += "<style type=\"text/css\">\n";
    out += "    body { font-family: Arial, Helvetica, sans-serif; }\n";
    out += "    table { border: 0; table-layout: fixed; }\n";
    out += "    td { }\n    th { font-size: 15px; }\n    tr { }\n";
    out += "    td.test { background: #E0E0E0; }\n";
    // BoxIn puts the class name enabled or disabled on the external_ element and the update
    // functions switch it later, so renaming these rules means changing the script too. The texts
    // inside inherit nowrap: a long label runs past its place on one line, and that overflow is
    // what fit_text measures when it shrinks the font from these 11 pixels.
    line(out, "    div.enabled { position: relative; width: 100%%; height: 100%%; color: #FFFFFF; text-overflow: ellipsis; "
              "white-space: nowrap; font-size: %2dpx; }", 11);
    // Disabled labels stay readable: they lie on the dark panel and, for a
    // slider, on its light grey bar, where the former mid grey all but
    // vanished. The grey of the controls tells that they are disabled.
    line(out, "    div.disabled { position: relative; width: 100%%; height: 100%%; color: #DCDCDC; text-overflow: ellipsis; "
              "white-space: nowrap; font-size: %2dpx; }", 11);
    // Fields need rules of their own, since update_old_enum and update_old_string set the enabled
    // or disabled class on the select or input itself, next to the content class that gives its
    // width.
    out += "    select.enabled { background: #FFFFFF; }\n    select.disabled { background: #8090A0; }\n";
    out += "    input.enabled { background: #FFFFFF; }\n    input.disabled { background: #8090A0; }\n";
    out += "    div.newline { clear: left; }\n";
    out += "    div.br-jumptonewline-emptyspace { clear: left; height: 8px; }\n";
    out += "    div.br-jumptonewline { clear: left; }\n";
    out += "    div.column-0-cols { float: left; }\n";
    // One class for each column count from 1 to 8; a higher count has no rule here. The 4 extra
    // pixels make room for the 5 pixel left offset of div.box. With 224, one column is 228 wide
    // and its box ends at 5 + 222 = 227; two columns are 452 wide and their boxes end at 5 + 444 =
    // 449.
    for (int n = 1; n <= 8; ++n)
        line(out, "    div.column-%d-cols { width: %4dpx; float: left; }", n, cw * n + 4);
    out += "    div.column-horizontal-separator { float: left; width: 5px; }\n";
    // Uses the same width formula as the columns, so an open container lines up with a column of
    // the same count; change both together. Its relative position makes it the reference for
    // absolutely placed content such as div.hr-heading, whose full width then spans the container.
    for (int n = 1; n <= 8; ++n)
        line(out, "    div.hr-container-open-%d-cols { position: relative; float: left; width: %4dpx; "
                  "background-image: url(/image/web__bg_container.png); }", n, cw * n + 4);
    // The absolute position takes the hidden part out of the flow, so it leaves no gap.
    // clck_openclose overrides both properties with inline styles. It tests only the inline
    // visibility of the open part, so where none is set, the first click hides the open part and
    // shows the closed one.
    out += "    div.hr-container-closed { position: absolute; visibility: hidden; }\n";
    out += "    div.hr-top { clear: left; height: 20px; z-index: 1; }\n";
    out += "    div.hr-heading { position: absolute; width: 100%; height: 19px; top: 2px; text-align: center; "
           "font-size: 11px; font-weight: 2000; color: #000000; background-image: url(/image/web__bg_containerHeader.png); }\n";
    out += "    div.hr-separatorcontainer { clear: left; background-image: url(/image/web__bg_container.png); }\n";
    out += "    div.hr-separatortop { }\n";
    line(out, "    div.hr-separatorheading { top: 0px; width: %dpx; height: 13px; text-align: left; font-size: 11px; "
              "font-weight: 500; color: #FFFFFF; z-index: 1; }", cw);
    out += "    div.hr-empty-space-below { width: 100%; height: 10px; float: left; }\n";
    out += "    div.filter-subcontainer { position: absolute; width: 100%; height: 100%; z-index: 0; left: -2px; top: 5px; }\n";
    out += "    div.filter-container { float: left; background-image: url(/image/web__bg_small.png); padding-left: 3px; "
           "width: 100%; }\n";
    out += "    div.filter-content { float: left; top: 3px; }\n";
    // Base size of a box, 222 by 80 pixels at the default column width. BoxIn repeats width and
    // height inline, scaled by its percentages, and the inline values win over this rule.
    line(out, "    div.box { position: relative; left: 5px; top: 0px; width: %3dpx; height: %3dpx; float: left; }",
         cw - kBoxGap, kBoxHeight);
    out += "    div.box-background { }\n";
    out += "    img.box-background-image { width: 100%; height: 100%; z-index: -10; }\n";
    out += "    div.box-text { position: absolute; left: 5%; top: 3px; width: 90%; overflow: hidden; text-align: center; }\n";
    out += "    div.box-text-left { position: absolute; left: 5%; top: 0px; width: 90%; overflow: hidden; text-align: left; }\n";
    // The label of a checkbox or a button lies over the images that draw the control and would
    // catch clicks meant for them. BoxIn therefore gives the label the same click handler as the
    // images.
    out += "    div.box-text-checkbox { position: absolute; left: 5%; top: 11px; width: 78%; overflow: hidden; "
           "text-align: center; z-index: 30; }\n";
    out += "    div.box-text-button { position: absolute; left: 5%; top: 11px; width: 90%; overflow: hidden; "
           "text-align: center; z-index: 30; }\n";
    out += "    div.content { }\n    div.content-checkbox { }\n";
    out += "    img.content-checkbox-gui { z-index: -20; }\n    img.content-button-gui { z-index: -20; }\n";
    // A slider is a stack ordered by z-index: back image 2, bar 3, texts 4, capture image 5. The
    // capture image must stay on top, because the mouse and touch handlers are attached to it
    // alone and a text above it would swallow the events. Neither wrapper div sets a z-index, so
    // the numbers of the images and of the texts compare with each other.
    out += "    div.content-slider { position: absolute; top: 3px; width: 100%; height: 100%; }\n";
    out += "    div.content-slider-gui { position: absolute; left: 5%; width: 90%; }\n";
    out += "    img.content-slider-gui-back { position: absolute; top: 2px; width: 100%; height: 28px; z-index: 2; }\n";
    out += "    img.content-slider-gui-bar { position: absolute; top: 2px; height: 28px; z-index: 3; }\n";
    line(out, "    div.content-slider-value-text { position: absolute; left: 3px; top: 18px; width: 93%%; z-index: 4; "
              "text-align: %s; text-shadow: 0 0 2px #000000; }", "right");
    out += "    div.content-slider-title-text { position: absolute; right: 2px; top: 6px; width: 93%; z-index: 4; "
           "text-align: left; text-shadow: 0 0 2px #000000; }\n";
    out += "    img.content-slider-capture { position: absolute; top: 4px; width: 100%; height: 30px; z-index: 5; }\n";
    out += "    div.content-enum { position: absolute; left: 0px; top: 13px; width: 100%; text-align: center; }\n";
    out += " select.content-enum-gui { width: 90%; }\n";
    out += "    div.content-string { position: absolute; left: 0px; top: 12px; width: 100%; text-align: center; }\n";
    out += "  input.content-string-gui { width: 90%; }\n";
    // For hex and dec fields WidgetNumber sets top to 16 pixels inline, which replaces the 12
    // given in these rules; div.content-string keeps its 12.
    out += "    div.content-hex { position: absolute; left: 0px; top: 12px; width: 100%; text-align: center; }\n";
    out += "  input.content-hex-gui { width: 90%; }\n";
    out += "    div.content-dec { position: absolute; left: 0px; top: 12px; width: 100%; text-align: center; }\n";
    out += "  input.content-dec-gui { width: 90%; }\n";
    out += "</style>\n\n\n\n\n";
    return out;
}

// Returns the widget functions, then the behaviour functions with their shared arrays, then the
// script files to load. Calls that build widgets must come after the second script element:
// WidgetBool, WidgetSlider and WidgetClickableButton store into v, which exists only once that
// element has run.
std::string ClassicPages::widgetScript(int percentWidth, int pixelWidth, int objectsNumber, int columnWidth)
{
    // Same fallback as in skinCss, so a width below 1 given to both yields matching boxes and
    // columns.
    const int cw = columnWidth < 1 ? kDefaultColumnWidth : columnWidth;
    std::string out;
    banner(out, "<!--    Widget generation code - override to make new skin    -->");
    out += "<script type=\"text/javascript\">\n";
    // Both widths become page-wide script variables. Being integers, they need no escaping.
    line(out, "var width_procent = %d;", percentWidth);
    line(out, "var width_pixels = %d;", pixelWidth);
    // A raw literal, so quotes and percent signs stand as the browser gets them. It ends right
    // after the opening line of BoxIn; the two computed lines and the next literal complete that
    // function, so these pieces must stay together and in this order.
    out += R"JS(var img_empty = "/image/web__s.gif";
var img_base_url = "/image/";
var img_sliderbar = img_base_url + "web__sliderbar.png";
var img_sliderback = img_base_url + "web__sliderback.png";
var img_sliderbar_disabled = img_base_url + "web__sliderbar-disabled.png";
var img_sliderback_disabled = img_base_url + "web__sliderback-disabled.png";
var img_closed = img_base_url + "web__widget_closed.png";
var img_opened = img_base_url + "web__widget_opened.png";
function BoxIn(id, style, text, textalign, enabled, half_height, width_prc, height_prc) {
)JS";
    // The finished number is written into the script: at the default width the line reads 222 *
    // width_prc / 100, so a width_prc of 50 makes a box 111 pixels wide.
    line(out, "  var w = %d * width_prc / 100;", cw - kBoxGap);
    line(out, "  var h = %d * height_prc / 100;", kBoxHeight);
    // textalign selects the role of the text: -1 left-aligned, 2 checkbox label, 3 button label,
    // -2 hidden. A half-height box hides its text too and pulls its content up by 20 pixels. BoxIn
    // leaves three div elements open, the box, external_ and content_, for a widget's markup to
    // follow, and BoxOut closes exactly these three. The enabled argument is a class name here but
    // a truth value in WidgetSlider. Texts, values and options are joined into the markup as they
    // are, so the caller has to pass them escaped.
    out += R"JS(  var textclass = "box-text";
  var click = "";
  if (textalign == -1) textclass = "box-text-left";
  if (textalign == 2) { textclass = "box-text-checkbox"; click = " onclick=\"checkbox_click(event, " + id + ");\""; }
  if (textalign == 3) { textclass = "box-text-button"; click = " onclick=\"button_click(event, " + id + ");\""; }
  var hidden = (half_height || textalign == -2) ? " style=\"visibility:hidden;\"" : "";
  var s = "<div class=\"box" + (half_height ? "-half" : "") + "\" style=\"width:" + w + "px; height:" + h + "px;\">";
  s += "<div id=\"external_" + id + "\" class=\"" + enabled + "\" style=\"z-index:0;\">";
  s += "<img id=\"bg_" + id + "\" class=\"box-background-image\" style=\"position:absolute; left:0; top:0;\" src=\"" +
    img_base_url + "web__widget_" + style + ".png\">";
  s += "<div class=\"" + textclass + "\"" + click + hidden + ">" + text + "</div>";
  s += "<div id=\"content_" + id + "\"" + (half_height ? " style=\"position:relative; top:-20px;\"" : "") + ">";
  return s;
}
function BoxOut() { return "</div></div></div>"; }
function Html5(id) {
  // Centred in its box, a margin of 2 pixels all round.
  return "<canvas id=\"" + id + "\" style=\"position:absolute; left:2px; top:2px; width:calc(100% - 4px); " +
    "height:calc(100% - 4px);\"></canvas>";
}
function ImageRow(id, prefix, cls, handler, rightWidth) {
  var c = " class=\"" + cls + "\" onclick=\"" + handler + "(event, " + id + ");\"";
  return "<table cellspacing=0 cellpadding=0 width=100%><tr>" +
    "<td width=8><img src=\"" + img_empty + "\" width=8></td>" +
    "<td width=4><img id=\"button_" + id + "_L\" src=\"" + prefix + "_L.png\" width=4 height=40" + c + "></td>" +
    "<td><img id=\"button_" + id + "_M\" src=\"" + prefix + "_M.png\" width=100% height=40" + c + "></td>" +
    "<td width=31><img id=\"button_" + id + "_R\" src=\"" + prefix + "_R.png\" width=" + rightWidth + " height=40" + c + "></td>" +
    "<td width=8><img src=\"" + img_empty + "\" width=8></td></tr></table>";
}
function WidgetBool(id, value, style, text, show_inverted) {
  v[id] = value;
  v_invert[id] = show_inverted;
  return "<div class=\"oldstyle\" id=\"" + id + "\">" +
    ImageRow(id, "/image/web__widget_" + style, "content-checkbox-gui", "checkbox_click", 31) + "</div>";
}
function WidgetClickableButton(id) {
  v[id] = 0;
  return "<div class=\"oldstyle\" id=\"" + id + "\">" +
    ImageRow(id, "/image/web__button", "content-button-gui", "button_click", 4) + "</div>";
}
function WidgetOpenButton(id) {
  return "<img id=\"img_hropen_" + id + "\" class=\"content-checkbox-gui\" src=\"" + img_empty +
    "\" onclick=\"clck_openclose(" + id + ");\">";
}
function WidgetSlider(id, value, stepsize, txt, title, enabled) {
  v[id] = value;
  v_step[id] = stepsize;
  var bar = enabled ? img_sliderbar : img_sliderbar_disabled;
  var back = enabled ? img_sliderback : img_sliderback_disabled;
  return "<div class=\"oldstyle\" id=\"" + id + "\"><div class=\"content-slider\"><div class=\"content-slider-gui\">" +
    "<img id=\"sliderbar_" + id + "\" class=\"content-slider-gui-bar\" src=\"" + bar + "\" style=\"width:" + (value * 100) + "%;\">" +
    "<img id=\"sliderback_" + id + "\" class=\"content-slider-gui-back\" src=\"" + back + "\">" +
    "<img id=\"slider_" + id + "\" class=\"content-slider-capture\" src=\"" + img_empty + "\"" +
    " onmousedown=\"mouse_down_old(event, " + id + ");\" onmousemove=\"slider_drag(event, " + id + ");\"" +
    " ontouchstart=\"block_slide = true;\" ontouchend=\"block_slide = false;\"" +
    " ontouchmove=\"touch_move_old(event, " + id + ");\" onclick=\"slider_click(event, " + id + ");\">" +
    "</div><div id=\"text_value_" + id + "\" class=\"content-slider-value-text\">" + txt + "</div>" +
    "<div id=\"text_title_" + id + "\" class=\"content-slider-title-text\">" + title + "</div></div></div>";
}
function WidgetString(id, value) {
  return "<div class=\"oldstyle\" id=\"" + id + "\"><div class=\"content-string\"><input type=\"text\" id=\"string_" + id +
    "\" class=\"content-string-gui\" value=\"" + value + "\" onchange=\"clck_string(" + id + ");\"></div></div>";
}
function WidgetNumber(id, value, digits, kind) {
  // Its label is centred at the top of the box: the field sits below it.
  return "<div class=\"oldstyle\" id=\"" + id + "\"><div class=\"content-" + kind + "\" style=\"top:16px;\"><input type=\"text\" id=\"slider_" + id +
    "\" class=\"content-" + kind + "-gui\" maxlength=" + digits + " value=\"" + value + "\" onchange=\"clck_slider(" + id +
    ");\"></div></div>";
}
function WidgetHex(id, value, digits) { return WidgetNumber(id, value, digits, "hex"); }
function WidgetDec(id, value, digits) { return WidgetNumber(id, value, digits, "dec"); }
function WidgetEnum(id, options) {
  return "<div class=\"oldstyle\" id=\"" + id + "\"><div class=\"content-enum\"><select id=\"slider_" + id +
    "\" class=\"content-enum-gui\" onchange=\"clck_slider(" + id + ");\">" + options + "</select></div></div>";
}
</script>




)JS";
    // The code below shares three arrays keyed by widget id: v holds the current value, v_step a
    // slider's step, and v_invert whether a checkbox shows the opposite state. Checkbox and slider
    // actions change v first and then report it through clck to on_receive; the update_old
    // functions bring new values into the page without reporting them back. checkbox_click
    // computes 1 - v, so a checkbox value has to be 0 or 1. With v_invert set, the value 0 shows
    // the "on" images.
    banner(out, "<!--      Remaining JavaScript code. Controls behavior.       -->");
    // Slider values run from 0 to 1. slider_drag_internal stretches the middle 90 percent of the
    // capture image over that range, so both ends are easy to reach: at 200 pixels wide, x = 10
    // gives 0, x = 100 gives 0.5 and x = 190 gives 1, clamped beyond. A right click steps down
    // below 0.4 and up above 0.6. update_old_enum decides about a reload before it overwrites the
    // select's value, or the comparison would find no difference. fit_text clears the inline size
    // first, so a text that became shorter can grow back.
    out += R"JS(<script type="text/javascript">
var down_left = 0, down_right = 0, down_left_id = 0, down_right_id = 0, down_right_motion = 0;
var down_right_tickdelay = 0, down_right_tickcount = 0, block_slide = 0;
var v = [], v_invert = [], v_step = [];
var url_cat = "";
var url_request_waiting = false;
function el(id) { return document.getElementById(id); }
function set_enabled_class(id, enabled) { var e = el("external_" + id); if (e) e.className = enabled == 1 ? "enabled" : "disabled"; }
// A text wider than its place is set smaller, half a pixel at a time down
// to 8 pixels, until it shows whole: a long label, or a status text in a
// half-width field ("0 seconds remaining (estimated)").
function fit_text(e) {
  if (!e) return;
  e.style.fontSize = "";
  for (var size = parseFloat(getComputedStyle(e).fontSize); e.scrollWidth > e.clientWidth && size > 8;) {
    size -= 0.5;
    e.style.fontSize = size + "px";
  }
}
function fit_all() {
  var list = document.querySelectorAll("div.box-text, div.box-text-left, div.box-text-checkbox, div.box-text-button, " +
    "div.content-slider-title-text, div.content-slider-value-text, input.content-string-gui");
  for (var i = 0; i < list.length; i++) fit_text(list[i]);
}
window.addEventListener("load", fit_all);
function update_old_slider(id, enabled, txt, relative) {
  var t = el("text_value_" + id); if (t) { t.innerHTML = txt; fit_text(t); }
  set_enabled_class(id, enabled);
  var bar = el("sliderbar_" + id), back = el("sliderback_" + id);
  if (bar) bar.src = enabled == 0 ? img_sliderbar_disabled : img_sliderbar;
  if (back) back.src = enabled == 0 ? img_sliderback_disabled : img_sliderback;
  v[id] = relative;
  if (bar) bar.style.width = (relative * 100) + "%";
}
function update_old_checkbox(id, enabled, relative) {
  var state = ((relative == 0) != (v_invert[id] ? true : false)) ? "off" : "on";
  var name = "/image/web__widget_" + state + (enabled == 0 ? "-disabled" : "");
  var parts = ["_L", "_M", "_R"];
  for (var i = 0; i < 3; i++) { var img = el("button_" + id + parts[i]); if (img) img.src = name + parts[i] + ".png"; }
  set_enabled_class(id, enabled);
  v[id] = relative;
}
function update_old_button(id, enabled) {
  var name = "/image/web__button" + (enabled == 0 ? "-disabled" : "");
  var parts = ["_L", "_M", "_R"];
  for (var i = 0; i < 3; i++) { var img = el("button_" + id + parts[i]); if (img) img.src = name + parts[i] + ".png"; }
  var b = el("button_" + id); if (b) b.className = enabled == 0 ? "disabled" : "enabled";
}
function update_old_enum(id, enabled, relative, reload, bruteforce_reload) {
  var s = el("slider_" + id);
  var doReload = reload && (bruteforce_reload || (s && s.value != relative));
  var c = el("content_" + id); if (c) c.className = enabled == 0 ? "disabled" : "enabled";
  if (s) { s.className = "content-enum-gui " + (enabled == 0 ? "disabled" : "enabled"); s.value = relative; }
  v[id] = relative;
  if (doReload) location.reload();
}
function update_old_string(id, enabled, text) {
  var s = el("string_" + id);
  if (s) {
    s.className = "content-string-gui " + (enabled == 0 ? "disabled" : "enabled");
    if (s.value != text) { s.value = text; fit_text(s); }
  }
}
function clck_openclose(id) {
  var open = el("hr-open-" + id), closed = el("hr-closed-" + id), img = el("img_hropen_" + id);
  if (!open || !closed) return;
  var show = open.style.visibility == "hidden";
  open.style.visibility = show ? "visible" : "hidden";
  open.style.position = show ? "relative" : "absolute";
  closed.style.visibility = show ? "hidden" : "visible";
  closed.style.position = show ? "absolute" : "relative";
  if (img) img.src = show ? img_opened : img_closed;
}
function clck(id, val) { var data = []; data.id = id; data.value = val; on_receive(undefined, data); }
function clck_slider(id) { clck(id, escape(el("slider_" + id).value)); }
function clck_string(id) { clck(id, el("string_" + id).value); }
function clck_slider2(id) { clck(id, escape(v[id])); }
function slider_place(id) { var bar = el("sliderbar_" + id); if (bar) bar.style.width = (v[id] * 100) + "%"; clck_slider2(id); }
function slider_place_all() {
  for (var id in v_step) { var bar = el("sliderbar_" + id); if (bar) bar.style.width = (v[id] * 100) + "%"; }
}
function safebutton(e) {
  if (e.which) return e.which == 1 ? 0 : (e.which == 3 ? 2 : -1);
  if (e.button) return e.button == 1 ? 0 : e.button;
  return 0;
}
function checkbox_click(evt, id) { if (safebutton(evt) != 0) return; v[id] = 1 - v[id]; clck(id, v[id]); }
function button_click(evt, id) { if (safebutton(evt) != 0) return; clck(id, 0); }
function slider_click(evt, id) {
  var b = safebutton(evt);
  if (b == 0) { down_left = 1; down_left_id = id; slider_drag(evt, id); down_left = 0; }
  if (b == 2) { down_right = 1; down_right_id = id; slider_move_tick(evt, id); down_right = 0; }
}
function slider_drag_internal(x, id) {
  var w = el("slider_" + id).offsetWidth;
  var x2 = (x - w / 2) / 0.9 + w / 2;
  if (x2 < 0) x2 = 0;
  if (x2 > w) x2 = w;
  v[id] = w > 0 ? x2 / w : 0;
  slider_place(id);
}
function event_x(evt) { return evt.offsetX !== undefined ? evt.offsetX : evt.layerX; }
function slider_drag(evt, id) { if (!down_left || id != down_left_id) return; slider_drag_internal(event_x(evt), id); }
function slider_move_tick_internal() {
  var id = down_right_id;
  if (down_right_motion < 0) v[id] = Math.max(0, v[id] - v_step[id]);
  if (down_right_motion > 0) v[id] = Math.min(1, v[id] + v_step[id]);
  slider_place(id);
}
function slider_move_tick(evt, id) {
  if (!down_right || id != down_right_id) return;
  var w = el("slider_" + id).offsetWidth;
  var r = w > 0 ? ((event_x(evt) - w / 2) / 0.9 + w / 2) / w : 0.5;
  if (r < 0.4) down_right_motion = -1;
  if (r > 0.6) down_right_motion = 1;
  down_right_id = id;
  down_right_tickdelay = 24;
  down_right_tickcount = 0;
  slider_move_tick_internal();
}
function mouse_down_old(evt, id) {
  var b = safebutton(evt);
  if (b == 0) { down_left = 1; down_left_id = id; }
  if (b == 2) { down_right = 1; down_right_id = id; slider_move_tick(evt, id); }
}
function mouse_up_old() { down_left = 0; down_right = 0; }
function touch_move_old(evt, id) {
  evt.preventDefault();
  var left = 0;
  for (var e = el("slider_" + id); e; e = e.offsetParent) left += e.offsetLeft;
  slider_drag_internal(evt.targetTouches[0].pageX - left, id);
}
</script>

<script type="text/javascript" src="/image/jquery-1.8.3.min.js"></script>
<script type="text/javascript" src="/image/main.js"></script>
<script type="text/javascript" src="/image/karvex.js"></script>
)JS";
    // The path is relative, unlike the /image/ ones, so it keeps any prefix in front of the page's
    // own directory: a page at /p/right/1 loads /p/objects.js. The number in the query gives each
    // value its own address, so a browser does not reuse a copy cached under another number.
    line(out, "<script type=\"text/javascript\" src=\"../objects.js?%d\"></script>", objectsNumber);
    return out;
}

} // namespace web
