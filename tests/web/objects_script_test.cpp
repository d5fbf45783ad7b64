// "/objects.js" for the decoder's real tree: a valid script (node --check),
// the widget definitions per type (a small node test in a fresh context),
// no secret in it, and help texts that cannot break it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "catalogue/help_text_table.h"
#include "params/param_string.h"
#include "support/params/model_fakes.h"
#include "support/platform/temp_dir.h"
#include "support/web/http_client.h"
#include "web/parameter_exchange.h"
#include "web/web_text.h"

namespace {

bool nodeAvailable() { return std::system("node --version > /dev/null 2>&1") == 0; }

TEST(ObjectsScript, RealTreeIsAValidScriptWithAWidgetPerType)
{
    if (!nodeAvailable())
        GTEST_SKIP() << "node is not installed (scripts/install-deps.sh installs it)";
    ModelOnFakes tree;
    tree.as<PString>(5350).setValue("00112233445566778899aabbccddeeff");
    tree.as<PString>(11284).setValue("typed secret");
    auto help = std::make_unique<HelpTextTable>();
    help->fill();
    help->texts[525] = "Line one\r\nC:\\users \"quoted\" \\u12 </script>";
    help->shown[525] = 1;
    web::ProgramExchangeModel model(tree.model(), tree.top(), tree.owner());
    web::ParameterExchange exchange(model, web::ExchangeParts{.help = help.get()});
    webtest::CapturedReply reply(false);
    exchange.writeObjectsJs(reply.writer(), -1, 29);
    const std::string whole = reply.take();
    const auto body = whole.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(whole.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    // A page's session is in the script: a cached copy would outlive it.
    EXPECT_NE(whole.substr(0, body).find("Cache-Control: no-cache"), std::string::npos) << whole.substr(0, body);
    const std::string script = whole.substr(body + 4);
    EXPECT_EQ(script.find("00112233"), std::string::npos);
    EXPECT_EQ(script.find("typed secret"), std::string::npos);

    testing_support::TempDir dir;
    const std::string path = dir.path() + "/objects.js";
    std::ofstream(path, std::ios::binary) << script;
    EXPECT_EQ(std::system(("node --check " + path).c_str()), 0);
    const std::string check = std::string(QUILLMUX_WEB_TESTS) + "/objects_script_check.mjs";
    const std::string expectations = std::string(QUILLMUX_WEB_TESTS) + "/fixtures/objects_widgets.json";
    EXPECT_EQ(std::system(("node " + check + " " + path + " " + expectations).c_str()), 0);
}

TEST(ObjectsScript, EscapingKeepsEveryTextInsideItsString)
{
    char out[64];
    web::escapeJsText("\"'\\\n\r", out, 63);
    EXPECT_STREQ(out, "\\\"\\'\\\\\\n\\r");
    web::escapeJsText("\"\"", out, 3);
    EXPECT_STREQ(out, "\\\""); // an escape is written whole or not at all
    web::escapeJsText("a\x01", out, 63);
    EXPECT_STREQ(out, "a\\x01");
    web::escapeJsText("x", out, 0);
    EXPECT_STREQ(out, "");
    std::string json;
    web::appendJsonEscaped(json, "q\"b\\c\n\t\x02");
    EXPECT_EQ(json, "q\\\"b\\\\c\\n\\t\\u0002");
    char small[8] = "abcdef";
    web::appendBounded(small, sizeof small, "xyz");
    EXPECT_STREQ(small, "abcdefx");
    char formatted[8];
    EXPECT_EQ(web::formatString(formatted, sizeof formatted, "%s", "twenty characters..."), 20);
    EXPECT_STREQ(formatted, "twenty ");
}

} // namespace
