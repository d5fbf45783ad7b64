// The classic interface's generated pages on the decoder's own tree: golden
// menu and settings pages (tests/web/data/classic_*.html, reviewed by
// diff), the widget markup, escaping, per-session selection, and every
// script the pages carry passing `node --check`.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "params/param_int.h"
#include "support/params/fake_param_owner.h"
#include "support/params/model_fakes.h"
#include "support/platform/temp_dir.h"
#include "web/classic_pages.h"
#include "web/web_sessions.h"

namespace {

// The source folder comes from the build (ctest runs in another folder than
// the compiler did, so __FILE__ may be relative to neither).
std::filesystem::path dataFile(const char* name) { return std::filesystem::path(QUILLMUX_WEB_TESTS) / "data" / name; }

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares with the golden file; QUILLMUX_UPDATE_GOLDEN=1 rewrites it.
void expectGolden(const std::string& text, const char* name)
{
    if (std::getenv("QUILLMUX_UPDATE_GOLDEN")) {
        std::ofstream(dataFile(name), std::ios::binary) << text;
        return;
    }
    EXPECT_EQ(text, readFile(dataFile(name))) << name;
}

// Runs `script` with node (only parsed with `checkOnly`); its standard
// output and error, and whether it ended with 0.
bool runNode(const std::string& script, std::string& output, bool checkOnly = false)
{
    testing_support::TempDir folder;
    const std::string file = folder.path() + "/run.js";
    std::ofstream(file) << script;
    FILE* pipe = popen(((checkOnly ? "node --check " : "node ") + file + " 2>&1").c_str(), "r");
    if (!pipe)
        return false;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    return pclose(pipe) == 0;
}

class ClassicPagesTest : public ::testing::Test {
protected:
    static constexpr uint32_t kBrowser = 0x7F000001u; // 127.0.0.1
    ModelOnFakes fakes;
    web::WebSessions sessions{[] { return 4711; }};
    web::ClassicPages pages{fakes.model()};
};

TEST_F(ClassicPagesTest, MenuPagesFollowTheSelection)
{
    const int32_t id = sessions.allocate(kBrowser);
    ASSERT_EQ(id, 4711);
    // The first load of a frameset: no group in the address, root selected.
    expectGolden(pages.menuPage("/left/?4711", sessions), "classic_menu_root.html");
    // A group one level down.
    const std::string menu = pages.menuPage("/left/10191?4711", sessions);
    if (fakes.model().parameterById(10191))
        expectGolden(menu, "classic_menu_group.html");
    // An unknown session gets the skeleton only.
    const std::string skeleton = pages.menuPage("/left/", sessions);
    EXPECT_EQ(skeleton.find("<a href"), std::string::npos);
    EXPECT_NE(skeleton.find("</html>\n"), std::string::npos);
}

TEST_F(ClassicPagesTest, SelectionIsPerSessionAndOnlyAGroup)
{
    const int32_t first = sessions.allocate(kBrowser);
    const int firstIndex = sessions.lookup(first);
    const int32_t second = sessions.allocate(kBrowser); // a second browser
    const int secondIndex = sessions.lookup(second);
    ASSERT_NE(firstIndex, secondIndex);

    Param* group = nullptr;
    Param* notAGroup = nullptr;
    for (Param* p : fakes.model().parameters()) {
        if (!group && p->typeCode() == ParamType::SubLevel && p->id() != web::ClassicPages::kRootGroupId)
            group = p;
        if (!notAGroup && p->typeCode() == ParamType::Dec)
            notAGroup = p;
    }
    ASSERT_NE(group, nullptr);
    ASSERT_NE(notAGroup, nullptr);
    pages.menuPage("/left/" + std::to_string(group->id()) + "?" + std::to_string(first), sessions);
    EXPECT_EQ(pages.selectedGroup(firstIndex), group->id());
    EXPECT_EQ(pages.selectedGroup(secondIndex), web::ClassicPages::kRootGroupId) << "the other browser keeps its own";
    pages.menuPage("/left/" + std::to_string(notAGroup->id()) + "?" + std::to_string(first), sessions);
    EXPECT_EQ(pages.selectedGroup(firstIndex), web::ClassicPages::kRootGroupId) << "a setting is no group";
    bool refused = false;
    pages.settingsPage("/right/10178,800?-1", sessions, kBrowser, refused);
    EXPECT_TRUE(refused) << "remote control has no settings page";
    pages.settingsPage("/right/10178,800?12345", sessions, kBrowser, refused);
    EXPECT_TRUE(refused) << "unknown session";
}

TEST_F(ClassicPagesTest, SettingsPageOfAGroupAndItsScripts)
{
    const int32_t id = sessions.allocate(kBrowser);
    Param* group = fakes.model().parameterById(10191);
    const int groupId = group ? 10191 : web::ClassicPages::kRootGroupId;
    bool refused = true;
    const std::string page =
        pages.settingsPage("/right/" + std::to_string(groupId) + ",1000?" + std::to_string(id), sessions, kBrowser, refused);
    ASSERT_FALSE(refused);
    expectGolden(page, "classic_settings_group.html");

    // Every inline script of the page, as the browser runs it, parses (one
    // file, one node run: each script is a whole program of statements).
    std::string all;
    std::size_t at = 0;
    int scripts = 0;
    while ((at = page.find("<script type=\"text/javascript\">", at)) != std::string::npos) {
        at += std::strlen("<script type=\"text/javascript\">");
        const std::size_t end = page.find("</script>", at);
        ASSERT_NE(end, std::string::npos);
        all += page.substr(at, end - at) + "\n;\n";
        ++scripts;
        at = end;
    }
    std::string output;
    EXPECT_TRUE(runNode(all, output, true)) << output;
    EXPECT_GT(scripts, 3);
}

TEST(ClassicWidget, DecimalEntryAsTheBrowserGetsIt)
{
    FakeParamOwner owner;
    ModelOnFakes fakes;
    web::WebSessions sessions([] { return 17; });
    web::ClassicPages pages(fakes.model());
    PDec port(&owner, owner.textBuffers(), 1234, ShortKeys{}, NameRecord::of(""), NameRecord::of(""),
              DisplayFormats::of("Port|%s"), 8080, 5);
    port.setBoxWidthPercent(100)->setBoxHeightPercent(50);
    EXPECT_EQ(pages.widgetMarkup(port, port, 3),
              "<script type=\"text/javascript\">document.write(BoxIn(1234, 'panel2', \"Port\", 0, 'enabled', false, 100, "
              "50) + WidgetDec(1234, '8080', 5) + BoxOut());</script>");
}

TEST(ClassicEscaping, TextsCannotLeaveTheirStringOrMarkup)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"it's \"x\"", "it&#39;s &#34;x&#34;"},
        {"a\nb\rc", "a\\nb\\rc"},
        {"</script><b>", "&lt;/script&gt;&lt;b&gt;"},
        {"trailing\\", "trailing&#92;"},
        {"R&D", "R&amp;D"},
    };
    for (const Case& c : cases) {
        std::string out;
        web::appendEscaped(out, c.in, 8192);
        EXPECT_EQ(out, c.out) << c.in;
    }
    std::string cut;
    web::appendEscaped(cut, "ab'cd", 4);
    EXPECT_EQ(cut, "ab") << "a replacement that does not fit is left out whole";
}

TEST(ClassicSkin, WidgetScriptBehaviour)
{
    // Both script blocks of the page head, on a stand-in document whose
    // elements are 100 pixels wide; on_receive records what would be sent.
    const std::string head = web::ClassicPages::widgetScript(1, 1, 1);
    std::string code;
    for (std::size_t at = 0; (at = head.find("<script type=\"text/javascript\">", at)) != std::string::npos;) {
        at = head.find('>', at) + 1;
        code += head.substr(at, head.find("</script>", at) - at);
    }
    const std::string harness = R"JS(
const elements = {};
globalThis.document = { getElementById: (id) => (elements[id] ??= { id, offsetWidth: 100, offsetLeft: 0, style: {}, src: "", className: "" }) };
globalThis.window = { addEventListener() {} };
const sent = [];
globalThis.on_receive = (event, data) => sent.push([data.id, String(data.value)]);
function check(what, got, want) { if (got !== want) throw new Error(what + ": got " + got + ", want " + want); }
)JS" + code + R"JS(
v[7] = 0.2; v_step[7] = 0.01;
slider_click({ which: 1, offsetX: 50 }, 7);
check("centre click", v[7], 0.5);
check("sent", sent.at(-1).join(), "7,0.5");
slider_click({ which: 1, offsetX: 3 }, 7);
check("left edge", v[7], 0);
slider_click({ which: 1, offsetX: 97 }, 7);
check("right edge", v[7], 1);
v[7] = 0.5;
slider_click({ which: 3, offsetX: 10 }, 7);
check("right button low half steps down", Math.round(v[7] * 100), 49);
slider_click({ which: 3, offsetX: 50 }, 7);
check("between keeps the last direction", Math.round(v[7] * 100), 48);
v_invert[8] = 1;
update_old_checkbox(8, 1, 0);
check("inverted box shows on for 0", elements["button_8_L"].src, "/image/web__widget_on_L.png");
update_old_checkbox(8, 0, 1);
check("disabled off", elements["button_8_M"].src, "/image/web__widget_off-disabled_M.png");
v[9] = 0;
checkbox_click({ which: 1 }, 9);
check("checkbox toggles and sends", sent.at(-1).join(), "9,1");
clck_openclose(5);
check("an open group folds", elements["hr-open-5"].style.visibility, "hidden");
check("its closed form shows", elements["hr-closed-5"].style.visibility, "visible");
clck_openclose(5);
check("and opens again", elements["hr-open-5"].style.visibility, "visible");
check("with the opened image", elements["img_hropen_5"].src, "/image/web__widget_opened.png");
console.log("ok");
)JS";
    std::string output;
    EXPECT_TRUE(runNode(harness, output)) << output;
    EXPECT_EQ(output, "ok\n");
}

TEST(ClassicSkin, ColumnWidthsInTheStylesheet)
{
    const std::string css = web::ClassicPages::skinCss(0);
    EXPECT_NE(css.find("div.column-1-cols { width:  228px; float: left; }"), std::string::npos) << "224 by default";
    EXPECT_NE(css.find("width: 222px; height:  80px;"), std::string::npos);
    EXPECT_NE(web::ClassicPages::skinCss(400).find("div.column-8-cols { width: 3204px;"), std::string::npos);
    const std::string script = web::ClassicPages::widgetScript(2, 2, 4711, 300);
    EXPECT_NE(script.find("var w = 298 * width_prc / 100;"), std::string::npos);
    EXPECT_NE(script.find("src=\"../objects.js?4711\""), std::string::npos);
}

} // namespace

// ---- Labels and texts shown whole ----------------------------------------
namespace {

TEST(ClassicWidget, LongLabelsAreNotCut)
{
    FakeParamOwner owner;
    ModelOnFakes fakes;
    web::ClassicPages pages(fakes.model());
    PDec count(&owner, owner.textBuffers(), 1235, ShortKeys{}, NameRecord::of(""), NameRecord::of(""),
               DisplayFormats::of("Minimum number of dropouts to enable backup|%s"), 3, 2);
    count.setBoxWidthPercent(100)->setBoxHeightPercent(50);
    EXPECT_NE(pages.widgetMarkup(count, count, 3).find("BoxIn(1235, 'panel2', \"Minimum number of dropouts to enable "
                                                       "backup\", 0,"),
              std::string::npos);
}

TEST(ClassicSkin, TextsWiderThanTheirPlaceAreSetSmallerUntilTheyFit)
{
    // A text of 16 characters of 0.6 em in a place 100 pixels wide: whole
    // at 10 pixels, not at the 11 the page starts with.
    const std::string head = web::ClassicPages::widgetScript(1, 1, 1);
    std::string code;
    for (std::size_t at = 0; (at = head.find("<script type=\"text/javascript\">", at)) != std::string::npos;) {
        at = head.find('>', at) + 1;
        code += head.substr(at, head.find("</script>", at) - at);
    }
    const std::string harness = R"JS(
let loaded = null;
globalThis.window = { addEventListener: (name, f) => { if (name === "load") loaded = f; } };
function box(chars, width) {
  const e = { style: { fontSize: "" }, clientWidth: width };
  Object.defineProperty(e, "scrollWidth", { get: () => Math.max(width, Math.ceil(chars * 0.6 * parseFloat(e.style.fontSize || "11"))) });
  return e;
}
const long = box(16, 100), short = box(5, 100), tooLong = box(60, 100), field = box(16, 100);
field.value = "";
field.className = "";
globalThis.getComputedStyle = () => ({ fontSize: "11px" });
globalThis.document = {
  querySelectorAll: () => [long, short, tooLong],
  getElementById: (id) => (id === "string_5" ? field : null),
};
function check(what, got, want) { if (got !== want) throw new Error(what + ": got " + got + ", want " + want); }
)JS" + code + R"JS(
check("fitting waits for the page", typeof loaded, "function");
loaded();
check("a long label fits", long.scrollWidth <= long.clientWidth, true);
check("at the largest size that fits", long.style.fontSize, "10px");
check("a short one keeps its size", short.style.fontSize, "");
check("none goes below 8 pixels", tooLong.style.fontSize, "8px");
update_old_string(5, 0, "0 seconds remaining (estimated)");
check("a status text set later fits too", field.style.fontSize, "10px");
console.log("ok");
)JS";
    std::string output;
    EXPECT_TRUE(runNode(harness, output)) << output;
    EXPECT_EQ(output, "ok\n");
}

} // namespace
