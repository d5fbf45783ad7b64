// The "/json" protocol against the decoder's real parameter tree: request
// text in, exact reply text out, with the parser's error entries, the
// limits of every set and the secrets that never leave.
#include <gtest/gtest.h>

// The JSON reader includes the old bind header, which otherwise announces
// its global placeholders on every build.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "params/param_bool.h"
#include "params/param_button.h"
#include "params/param_error_list.h"
#include "params/param_float.h"
#include "params/param_int.h"
#include "params/param_string.h"
#include "status/buffer_level_history.h"
#include "status/instance_config.h"
#include "support/params/model_fakes.h"
#include "support/web/http_client.h"
#include "web/parameter_exchange.h"

namespace {

// Sends request text through the real exchange code into a parameter tree built on fakes, then
// checks three results: the exact reply, the outcome flags and the values left in the tree. A
// request goes from run() to the exchange, which reads and sets parameters through the model. The
// framework builds a new fixture for each test, so nothing carries over between tests. Inside one
// test the requests share the tree, so a row can depend on what earlier rows stored. Tests that
// look for a message in the error list empty the list first, so the entry they read belongs to the
// request just sent.
class JsonExchange : public ::testing::Test {
protected:
    // The reply body of one request (frame mode: no HTTP head).
    std::string run(const std::string& target, uint32_t peer = 0x7F000001u)
    {
        webtest::CapturedReply reply(false);
        // The outcome is overwritten by each request, so a test must check it before its next
        // run(). The default peer is the loopback address; the white list test passes another
        // sender.
        outcome = exchange.runJson(target, 29, reply.writer(), true, peer);
        return reply.take();
    }

    // These three members are built in declaration order, and each needs the one before it: the
    // model takes parts of the tree, the exchange takes the model. Reordering them would hand out
    // members that are not built yet.
    ModelOnFakes tree;
    web::ProgramExchangeModel model{tree.model(), tree.top(), tree.owner()};
    web::ParameterExchange exchange{model};
    web::SetOutcome outcome;
};

// Compares whole replies, so spacing, member order and number format are all part of the check.
// Changing any of these in the reply writer means changing these texts too.
TEST_F(JsonExchange, RepliesByteForByte)
{
    struct Case {
        const char* name;
        const char* target;
        const char* reply;
    };
    // The order of the rows matters. The second object of the two-object row stores 9001 in 4647,
    // the row with the missing comma must not store 9002, and later rows still expect 9001.
    // Likewise the last refused value of 525 reads back 8086 from the row before it. Backslashes
    // count twice, once for C++ and once for JSON: the literal a\\\\b'c travels as a\\b'c, is
    // stored as a\b'c and is escaped again in the reply.
    const Case cases[] = {
        {"no text", "/json-1", "{  }\n"},
        {"percent-encoded set of an unknown ID", "/json-1/%7B%225%22%3A%7B%22new_value%22%3A%221%22%7D%7D",
         "{ \"5\": \"ERROR_UNKNOWN_ID\" }\n"},
        {"set of the web port", "/json-1/{\"525\":{\"new_value\":\"8081\",\"forced\":\"1\"}}",
         "{ \"525\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"8081\", \"text\": \"Port|8081\" } }\n"},
        {"two objects, pairs never carry over",
         "/json-1/{\"525\":{\"forced\":\"0\",\"new_value\":\"8082\"},\"4647\":{\"new_value\":\"9001\"}}",
         "{ \"525\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"8082\", \"text\": \"Port|8082\" }, "
         "\"4647\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"9001\", \"text\": \"Port|9001\" } }\n"},
        {"only a closing bracket", "/json-1/}", "{ \"ERROR_TOO_MANY_CLOSING_BRACKETS\": \"\" }\n"},
        {"eight opening brackets", "/json-1/{{{{{{{{",
         "{ \"ERROR_TOO_MANY_OPENING_BRACKETS\": \"\", \"ERROR_NOT_ALL_BRACKETS_MATCHED\": \"\" }\n"},
        {"unknown key", "/json-1/{\"525\":{\"x\":\"1\",\"new_value\":\"8083\"}}",
         "{ \"UNKNOWN_KEY_RECEIVED\": \"x\", \"525\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"8083\", "
         "\"text\": \"Port|8083\" }, \"ERROR_NOT_ALL_BRACKETS_MATCHED\": \"\" }\n"},
        {"missing closing quote", "/json-1/{\"525\":{\"new_value\":\"2}}",
         "{ \"ERROR_REACHED_END_WITHOUT_CLOSING_QUITE\": \"\", \"ERROR_NOT_ALL_BRACKETS_MATCHED\": \"\" }\n"},
        {"no ID", "/json-1/{{\"new_value\":\"1\"}}", "{ \"ERROR_NO_ID_SENT\": \"\", \"ERROR_NOT_ALL_BRACKETS_MATCHED\": \"\" }\n"},
        {"missing comma between objects", "/json-1/{\"525\":{\"new_value\":\"8084\"}\"4647\":{\"new_value\":\"9002\"}}",
         "{ \"525\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"8084\", \"text\": \"Port|8084\" }, "
         "\"ERROR_SEMICOLON_FOUND_WITHOUT_KEY\": \"\", \"ERROR_NOT_ALL_BRACKETS_MATCHED\": \"\" }\n"},
        {"comma before a value", "/json-1/{\"525\",}", "{ \"ERROR_COMMA_FOUND_BEFORE_VALUE_FOR_KEY\": \"\", "
                                                        "\"ERROR_NOT_ALL_BRACKETS_MATCHED\": \"\" }\n"},
        {"unknown IDs as requested", "/json-1/{\"99999\":{},\"-3\":{}}",
         "{ \"99999\": \"ERROR_UNKNOWN_ID\", \"-3\": \"ERROR_UNKNOWN_ID\" }\n"},
        {"unquoted number sets nothing (9001 stays)", "/json-1/{\"4647\":{\"new_value\":5}}",
         "{ \"4647\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"9001\", \"text\": \"Port|9001\" } }\n"},
        {"header is unsupported", "/json-1/{\"10184\":{\"new_value\":\"1\"}}",
         "{ \"10184\": \"ERROR_UNSUPPORTED_PARAMETER_TYPE\" }\n"},
        {"float with six decimals", "/json-1/{\"4648\":{\"new_value\":\"2.5\"}}",
         "{ \"4648\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"2.500000\", \"text\": \"Delay|2.500 sec\" } }\n"},
        {"float above the limit is held at it", "/json-1/{\"4648\":{\"new_value\":\"20\"}}",
         "{ \"4648\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"10.000000\", \"text\": \"Delay|10.000 sec\" } }\n"},
        {"quote and backslash in a text are escaped", "/json-1/{\"4649\":{\"new_value\":\"a\\\\b'c\"}}",
         "{ \"4649\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"a\\\\b'c\", \"text\": \"Backup file|a\\\\b'c\" } }\n"},
        {"plus decodes to a blank", "/json-1/{\"4649\":{\"new_value\":\"a+b\"}}",
         "{ \"4649\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"a b\", \"text\": \"Backup file|a b\" } }\n"},
        {"a parameter named twice has one entry, read after both sets",
         "/json-1/{\"525\":{\"new_value\":\"8085\"},\"525\":{\"new_value\":\"8086\"}}",
         "{ \"525\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"8086\", \"text\": \"Port|8086\" } }\n"},
        {"two refused values share one member, in the place of the first",
         "/json-1/{\"525\":{\"new_value\":\"0\"},\"4647\":{\"new_value\":\"70000\"}}",
         "{ \"ERROR_VALUE_OUT_OF_RANGE\": \"525,4647\", "
         "\"525\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"8086\", \"text\": \"Port|8086\" }, "
         "\"4647\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"9001\", \"text\": \"Port|9001\" } }\n"},
        {"an unknown ID named twice", "/json-1/{\"99999\":{},\"99999\":{}}", "{ \"99999\": \"ERROR_UNKNOWN_ID\" }\n"},
    };
    // Starts 4647 at a value that no reply expects, so the 9001 seen later can only come from the
    // set in the table.
    tree.as<PDec>(4647).setValue(9000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed row does not stop the loop, so a set that goes wrong early can also fail later
        // rows that read the same parameter. Look at the first failing row first.
        EXPECT_EQ(run(c.target), c.reply);
    }
}

// Covers sets that must leave the old value alone. This differs from a finite float above its
// limit, which is held at the limit and counts as a set.
TEST_F(JsonExchange, SetsKeepToLimitsAndRefuseBrokenValues)
{
    struct Case {
        const char* name;
        int id;
        const char* value;
    };
    // The values go into the request unchanged, so %0A and %0D reach the exchange percent-encoded
    // and become line breaks only when it decodes the text.
    const Case refused[] = {
        {"not a number", 4648, "nan"},
        {"infinite", 4648, "1e999"},
        {"port 0", 525, "0"},
        {"port above 65535", 525, "70000"},
        {"beyond 32 bits saturates, then is out of range", 525, "99999999999"},
        {"a line feed in a text", 4649, "a%0Ab"},
        {"a carriage return in a text", 4649, "a%0D[x]"},
    };
    // The starting values are valid and lie away from the limits, so clamping would show: 1e999
    // held at the maximum would leave 10 here, not 1.
    tree.as<PFloat>(4648).setValue(1.0f);
    tree.as<PDec>(525).setValue(8080);
    tree.as<PString>(4649).setValue("keep");
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        run("/json-1/{\"" + std::to_string(c.id) + "\":{\"new_value\":\"" + c.value + "\"}}");
        EXPECT_FALSE(outcome.changed);
    }
    // Checked once after all the rows, since one wrongly accepted value would stay in the tree
    // unless a later row replaced it. The flag check inside the loop tells which row it was.
    EXPECT_EQ(tree.as<PFloat>(4648).value(), 1.0f);
    EXPECT_EQ(tree.as<PDec>(525).value(), 8080);
    EXPECT_STREQ(tree.as<PString>(4649).value(), "keep");
}

// A refused value gives three signs: an error member at the head of the reply, the usual entry for
// the parameter after it, and a message in the error list.
TEST_F(JsonExchange, ValuesThatAreNotWhollyNumbersAreRefusedAndReported)
{
    struct Case {
        int id;
        const char* value;
    };
    // What counts as a number depends on the type. An exponent is refused for the integer 525
    // (1e3) but accepted for the float 4648 (25e-1, below). Hexadecimal and "inf" are refused for
    // the float even though the C library's strtof would take both.
    const Case refused[] = {
        {4648, "abc"}, {4648, ""}, {4648, "1.5x"}, {4648, "0x10"}, {4648, "inf"}, // a float (0 would clamp to the minimum)
        {525, "1e3"}, {525, "80.9"}, {525, "abc"}, {525, ""}, {525, "8081x"},     // an integer (the web port)
        {6676, "true"}, {6676, "yes"},                                             // a switch
    };
    tree.as<PFloat>(4648).setValue(1.0f);
    tree.as<PDec>(525).setValue(8080);
    auto& errors = tree.as<PKarvexKoekError>(ID_KARVEX_KOEK_ERRORS);
    for (const auto& c : refused) {
        SCOPED_TRACE(std::to_string(c.id) + " \"" + c.value + "\"");
        // Empties the list. Without this, the message of an earlier row could satisfy the check on
        // entry 0 and hide a row that reported nothing.
        errors.dismiss(-1);
        const std::string reply = run("/json-1/{\"" + std::to_string(c.id) + "\":{\"new_value\":\"" + c.value + "\"}}");
        EXPECT_TRUE(reply.starts_with("{ \"ERROR_VALUE_NOT_A_NUMBER\": \"" + std::to_string(c.id) + "\", \"" +
                                      std::to_string(c.id) + "\": { ")) << reply;
        EXPECT_FALSE(outcome.changed);
        EXPECT_NE(errors.errorList().entry(0).text.find("was not changed"), std::string::npos);
    }
    EXPECT_EQ(tree.as<PFloat>(4648).value(), 1.0f);
    EXPECT_EQ(tree.as<PDec>(525).value(), 8080);
    // Whole numbers of the type still set, blanks around them allowed.
    run("/json-1/{\"525\":{\"new_value\":\"+8090+\"},\"4648\":{\"new_value\":\"25e-1\"}}");
    // The plus signs around 8090 decode to blanks, so the parser gets " 8090 " and still reads a
    // whole number.
    EXPECT_EQ(tree.as<PDec>(525).value(), 8090);
    // An exact comparison works here because 2.5 has an exact binary form.
    EXPECT_EQ(tree.as<PFloat>(4648).value(), 2.5f);
}

// A new white list is tested against the peer of the request that sends it, so users cannot lock
// themselves out.
TEST_F(JsonExchange, WhiteListThatShutsOutTheSenderIsRefused)
{
    const uint32_t sender = 0x0A000005u; // 10.0.0.5
    // The sender begins with 10 and the list allows only a 192.168.1 network, so accepting it
    // would shut the sender out.
    run("/json-1/{\"4121\":{\"new_value\":\"192.168.1.0/24\"}}", sender);
    EXPECT_FALSE(outcome.changed);
    EXPECT_STRNE(tree.as<PString>(4121).value(), "192.168.1.0/24");
    // With /8 only the first 8 bits count. Both the list and the sender have 10 there, so the set
    // goes through.
    run("/json-1/{\"4121\":{\"new_value\":\"10.0.0.0/8\"}}", sender);
    EXPECT_TRUE(outcome.changed);
    EXPECT_STREQ(tree.as<PString>(4121).value(), "10.0.0.0/8");
}

TEST_F(JsonExchange, WhiteListLongerThanItsSettingIsRefused)
{
    std::string text;
    for (int i = 1; text.size() < 1015; ++i)
        text += "10.0.0." + std::to_string(i % 200 + 10) + " ";
    // The loop stops at 1,015 characters or more and this cuts the text to exactly 1,015. The last
    // entry adds 10, which makes 1,025, one more than the setting holds.
    text.resize(1015, ' ');
    text += "127.0.0.23"; // cut at 1,024 it would read 127.0.0.2
    tree.as<PString>(4121).setValue("127.0.0.1");
    auto& errors = tree.as<PKarvexKoekError>(ID_KARVEX_KOEK_ERRORS);
    errors.dismiss(-1);
    run("/json-1/{\"4121\":{\"new_value\":\"" + text + "\"}}");
    EXPECT_FALSE(outcome.changed);
    EXPECT_STREQ(tree.as<PString>(4121).value(), "127.0.0.1");
    // The message matters as much as the refusal. A list that shuts out the sender is refused as
    // well, so the unchanged flag alone would not show that the length was the reason.
    EXPECT_NE(errors.errorList().entry(0).text.find("more than the 1024"), std::string::npos)
        << errors.errorList().entry(0).text;
}

// The parameters are listed without a new value, so the request only reads them. They must appear
// in the reply, but with their value left empty.
TEST_F(JsonExchange, SecretsAreNeverSent)
{
    tree.as<PString>(5350).setValue("00112233445566778899aabbccddeeff");
    tree.as<PString>(11284).setValue("typed secret");
    const std::string reply = run("/json-1/{\"5350\":{},\"11284\":{},\"11286\":{}}");
    // Searches for only the first eight characters, so a shortened key would be caught as well.
    EXPECT_EQ(reply.find("00112233"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("typed secret"), std::string::npos) << reply;
    // Without this check the searches above would also pass on a reply that left the parameter out
    // or held just an error.
    EXPECT_NE(reply.find("\"5350\": { \"enabled\""), std::string::npos);
    EXPECT_NE(reply.find("\"value\": \"\""), std::string::npos);
}

TEST_F(JsonExchange, ButtonNeedsAValueErrorListIsDismissed)
{
    run("/json-1/{\"11287\":{}}");
    EXPECT_FALSE(outcome.changed); // a poll that lists a button presses nothing
    run("/json-1/{\"11287\":{\"new_value\":\"1\"}}");
    EXPECT_TRUE(outcome.changed);

    // The list comes from the tree itself, so entries added here are what the next request reads.
    auto& errors = tree.as<PKarvexKoekError>(ID_KARVEX_KOEK_ERRORS);
    errors.dismiss(-1);
    errors.add("first\r\nsecond \"quoted\"", 7);
    const std::string listed = run("/json-1/{\"11086\":{}}");
    // CR and LF each become their own \n escape, so one CRLF in the message gives two line breaks
    // in the reply. The count of 1 also shows that the earlier dismissal emptied the list.
    EXPECT_NE(listed.find("\"count\": 1, \"text\": \"first\\n\\nsecond \\\"quoted\\\"\" }"), std::string::npos)
        << listed;
    // Here the new value -1 is a command that dismisses the entries, and the reply then shows an
    // empty object.
    EXPECT_EQ(run("/json-1/{\"11086\":{\"new_value\":\"-1\"}}"), "{ \"11086\": {  } }\n");
    // Dismissing errors does not count as a set, unlike a refused value, which leaves this flag
    // true.
    EXPECT_FALSE(outcome.setSeen);
}

// These functions work on text alone, so the test needs no fixture and no tree.
TEST(JsonText, PercentDecoding)
{
    // Hex digits may be upper or lower case: 2a and 2A both give the asterisk.
    EXPECT_EQ(web::percentDecode("%2a%2A%7b"), "**{");
    EXPECT_EQ(web::percentDecode("a+b"), "a b");
    EXPECT_EQ(web::percentDecode("ab%zzcd"), "ab"); // a decoded NUL ends the text
    // A missing second digit counts as 0, so %4 is read as 0x40, the @ sign. Digits that are not
    // hex count as 0 too, which is where the NUL above comes from. A percent sign with nothing
    // after it stays as it is.
    EXPECT_EQ(web::percentDecode("x%4"), "x@");
    EXPECT_EQ(web::percentDecode("x%"), "x%");
    // The text is decoded before the search: %5F is the underscore, so a percent-encoded new_value
    // is still found.
    EXPECT_TRUE(web::jsonCarriesSet("/json-1/%7B%225%22%3A%7B%22new%5Fvalue%22%3A%221%22%7D%7D"));
    // A "forced" pair without a new value does not make the request a set.
    EXPECT_FALSE(web::jsonCarriesSet("/json-1/{\"5\":{\"forced\":\"1\"}}"));
    // A sixth field makes a group a set, and one such group is enough, even if it is not the
    // first.
    EXPECT_TRUE(web::updateCarriesSet("1,0,0,0,0/2,0,0,0,0,1/"));
    EXPECT_FALSE(web::updateCarriesSet("1,0,0,0,0/2,0,0,0,0/"));
}

} // namespace

namespace {

TEST_F(JsonExchange, SilentWaveAndReceiverCounts)
{
    // The logarithm of a zero level has no finite value and JSON cannot write infinity, so the
    // decibel member has to show a finite floor, here -120.
    EXPECT_EQ(run("/json-1/{\"10252\":{}}"), "{ \"10252\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"0.000000\", "
                                             "\"value_db\": \"-120.000000\" } }\n");
    // This must be a reference: a copy would take the records below and the reply would not show
    // them.
    BufferLevelHistory& history = tree.host().instanceConfig().bufferLevels;
    history.recordLevel(5000, false, true); // one period with a reset and a normal level
    // Uses the same 5000 as the record above, so the silence is counted for that period and
    // played_silence becomes 1.
    history.markSilencePlayed(5000);
    EXPECT_EQ(run("/json-1/{\"11159\":{}}"),
              "{ \"11159\": { \"enabled\": \"1\", \"active\": \"1\", \"total_count\": \"1024\", \"keyframes_received\": "
              "\"1\", \"packets_received\": \"1\", \"packets_recovered\": \"0\", \"played_silence\": \"1\" } }\n");
}

} // namespace

// ---- Replies as scripts read them: JSON in UTF-8, escapes decoded ---------
namespace {

namespace pt = boost::property_tree;

// The reply read by a standard JSON parser (which also refuses text that is
// not UTF-8); the test fails where it does not read.
pt::ptree parsed(const std::string& reply)
{
    // On a parse error the failure is recorded and the function still returns a tree, because the
    // fatal macros of the test framework cannot be used in a function that returns a value.
    // Callers may then report missing members as well; the parse error is the one to read.
    pt::ptree tree;
    std::istringstream in(reply);
    try {
        pt::read_json(in, tree);
    } catch (const pt::json_parser_error& error) {
        ADD_FAILURE() << "not JSON: " << error.what() << "\n" << reply;
    }
    return tree;
}

TEST_F(JsonExchange, EveryReplyIsUtf8JsonThatAStandardParserReads)
{
    auto& errors = tree.as<PKarvexKoekError>(ID_KARVEX_KOEK_ERRORS);
    errors.dismiss(-1);
    // B5 is the micro sign as a single Windows-1252 byte. The reply must carry it as the two UTF-8
    // bytes C2 B5, or the parser refuses the text.
    errors.add("first\r\nsecond \"quoted\" \\ 5 \xB5s", 7);
    tree.as<PDec>(525).setValue(8080);
    struct Case {
        const char* name;
        std::string target;
        // Dots separate the levels: 11086.0.text is the text of entry 0 inside member 11086.
        const char* path;
        const char* value; // UTF-8, as the parser gives it
    };
    const Case cases[] = {
        {"a micro sign in a display text", "/json-1/{\"6672\":{\"new_value\":\"75\"}}", "6672.text",
         "De-emphasis time|75 \xC2\xB5s"},
        {"an error text with line breaks, quotes and a micro sign", "/json-1/{\"11086\":{}}", "11086.0.text",
         "first\n\nsecond \"quoted\" \\ 5 \xC2\xB5s"},
        {"an 8-bit byte in an echoed key", "/json-1/{\"525\":{\"%B5\":\"1\"}}", "UNKNOWN_KEY_RECEIVED", "\xC2\xB5"},
        {"quotes and backslashes in an echoed key stay as sent", "/json-1/{\"525\":{\"a\\\"b\\\\\":\"1\"}}",
         "UNKNOWN_KEY_RECEIVED", "a\\\"b\\\\"},
        {"a text set in UTF-8 comes back in UTF-8", "/json-1/{\"4649\":{\"new_value\":\"%C2%B5 \\u00fc %E2%82%AC\"}}",
         "4649.value", "\xC2\xB5 \xC3\xBC \xE2\x82\xAC"},
        {"a whole number out of range", "/json-1/{\"525\":{\"new_value\":\"70000\"}}", "ERROR_VALUE_OUT_OF_RANGE",
         "525"},
        {"not a number", "/json-1/{\"525\":{\"new_value\":\"x\"}}", "ERROR_VALUE_NOT_A_NUMBER", "525"},
        {"an unknown escape", "/json-1/{\"4649\":{\"new_value\":\"\\q\"}}", "ERROR_VALUE_BAD_ESCAPE", "4649"},
        {"a character without a Windows-1252 byte", "/json-1/{\"4649\":{\"new_value\":\"%CE%A9\"}}",
         "ERROR_VALUE_CHARACTER_NOT_SUPPORTED", "4649"},
        {"eight opening brackets", "/json-1/{{{{{{{{", "ERROR_TOO_MANY_OPENING_BRACKETS", ""},
        {"a closing bracket alone", "/json-1/}", "ERROR_TOO_MANY_CLOSING_BRACKETS", ""},
        {"no ID", "/json-1/{{\"new_value\":\"1\"}}", "ERROR_NO_ID_SENT", ""},
        {"a string left open", "/json-1/{\"525\":{\"new_value\":\"2}}", "ERROR_REACHED_END_WITHOUT_CLOSING_QUITE", ""},
        {"two colons", "/json-1/{\"a\":\"b\":\"c\"}", "ERROR_SEMICOLON_FOUND_WITHOUT_KEY", ""},
        {"a comma before a value", "/json-1/{\"a\",\"b\"}", "ERROR_COMMA_FOUND_BEFORE_VALUE_FOR_KEY", ""},
        {"brackets left open", "/json-1/{\"525\":{}", "ERROR_NOT_ALL_BRACKETS_MATCHED", ""},
        {"an unsupported type", "/json-1/{\"10184\":{}}", "10184", "ERROR_UNSUPPORTED_PARAMETER_TYPE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = run(c.target);
        // The fallback text turns an absent member into a readable mismatch instead of an
        // exception. It also separates a missing member from one that is present with an empty
        // value, which several rows expect.
        EXPECT_EQ(parsed(reply).get<std::string>(c.path, "(missing)"), c.value) << reply;
    }
    // Every parameter the tree has, read in one request, is one JSON text.
    std::string all = "/json-1/{";
    for (int id = 0; id < 20000; ++id)
        if (tree.model().parameterById(id) != nullptr)
            all.append("\"").append(std::to_string(id)).append("\":{},");
    // Replaces the comma after the last parameter with the closing bracket. This relies on at
    // least one ID being found; otherwise it would overwrite the opening bracket.
    all.back() = '}';
    EXPECT_GT(parsed(run(all)).size(), 90u);
}

// A standard parser keeps only the last of two members with one name, so a
// reply that repeats a name hides what the first said.
TEST_F(JsonExchange, EveryMemberIsNamedOnce)
{
    tree.as<PDec>(525).setValue(8080);
    // Set to true so that the refused set to 0 further down shows: the reply must still read 1.
    tree.as<PBool>(524).setValue(true);
    struct Member {
        const char* name;
        const char* value; // as the parser gives it
    };
    struct Case {
        const char* name;
        std::string target;
        std::vector<Member> members; // a few the reply must hold
    };
    // Kept without the "/json-1/" prefix, because the requests below join two copies of this
    // object behind a single prefix.
    std::string everyId = "{";
    for (int id = 0; id < 20000; ++id)
        if (tree.model().parameterById(id) != nullptr)
            everyId.append("\"").append(std::to_string(id)).append("\":{},");
    everyId.back() = '}';
    // Parameter `id` asked with the unknown keys k0, k1, ... and then the pair `last`.
    auto keysObject = [](int id, int count, const std::string& last = "") {
        // For example, ID 525 with a count of 2 gives {"525":{"k0":"1","k1":"1"}}. A last pair is
        // joined with a comma, so it needs a count of at least 1.
        std::string pairs;
        for (int k = 0; k < count; ++k)
            pairs += (k > 0 ? ",\"k" : "\"k") + std::to_string(k) + "\":\"1\"";
        if (!last.empty())
            pairs += "," + last;
        return "/json-1/{\"" + std::to_string(id) + "\":{" + pairs + "}}";
    };
    // Repeats are merged by error name and then by ID: 525 refused for 0, x and 70000 is listed
    // once under each of the two reasons. The rows with 8, 9 and 16 unknown keys check that a
    // longer list loses no key and that a new value after them still takes effect.
    const Case cases[] = {
        {"two values out of range", "/json-1/{\"525\":{\"new_value\":\"0\"},\"4647\":{\"new_value\":\"70000\"}}",
         {{"ERROR_VALUE_OUT_OF_RANGE", "525,4647"}, {"525.value", "8080"}}},
        {"one parameter refused three times for two reasons",
         "/json-1/{\"525\":{\"new_value\":\"0\"},\"525\":{\"new_value\":\"x\"},\"525\":{\"new_value\":\"70000\"}}",
         {{"ERROR_VALUE_OUT_OF_RANGE", "525"}, {"ERROR_VALUE_NOT_A_NUMBER", "525"}, {"525.value", "8080"}}},
        {"nine unknown keys", keysObject(525, 9),
         {{"UNKNOWN_KEY_RECEIVED", "k0,k1,k2,k3,k4,k5,k6,k7,k8"}, {"525.value", "8080"}}},
        {"sixteen unknown keys", keysObject(525, 16),
         {{"UNKNOWN_KEY_RECEIVED", "k0,k1,k2,k3,k4,k5,k6,k7,k8,k9,k10,k11,k12,k13,k14,k15"}, {"525.value", "8080"}}},
        {"a new value after eight unknown keys still sets", keysObject(4647, 8, "\"new_value\":\"9100\""),
         {{"UNKNOWN_KEY_RECEIVED", "k0,k1,k2,k3,k4,k5,k6,k7"}, {"4647.value", "9100"}}},
        {"a key named twice", "/json-1/{\"525\":{\"x\":\"1\",\"x\":\"2\"}}", {{"UNKNOWN_KEY_RECEIVED", "x"}}},
        {"two sets the access rules refuse",
         "/json-1/{\"524\":{\"new_value\":\"0\"},\"4649\":{\"new_value\":\"a%0Ab\"}}",
         {{"ERROR_VALUE_REFUSED", "524,4649"}, {"524.value", "1"}}},
        {"two unknown IDs, each twice", "/json-1/{\"99999\":{},\"-3\":{},\"99999\":{},\"-3\":{}}",
         {{"99999", "ERROR_UNKNOWN_ID"}, {"-3", "ERROR_UNKNOWN_ID"}}},
        {"an unsupported type twice", "/json-1/{\"10184\":{},\"10184\":{}}",
         {{"10184", "ERROR_UNSUPPORTED_PARAMETER_TYPE"}}},
        {"every parameter twice", "/json-1/" + everyId + everyId, {{"525.value", "8080"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = run(c.target);
        const pt::ptree members = parsed(reply);
        // The property tree keeps repeated names as separate children, so count() finds a
        // duplicate that many other parsers would silently drop. Only the top level is checked.
        for (const auto& [name, value] : members)
            EXPECT_EQ(members.count(name), 1u) << name << " in " << reply.substr(0, 400);
        for (const Member& m : c.members)
            EXPECT_EQ(members.get<std::string>(m.name, "(missing)"), m.value) << reply.substr(0, 400);
    }
    // Asking for everything twice must give as many members as asking once. Repeated entries would
    // raise the first number.
    EXPECT_EQ(parsed(run("/json-1/" + everyId + everyId)).size(), parsed(run("/json-1/" + everyId)).size());
}

TEST_F(JsonExchange, EscapesInAValueAreDecodedAndRoundTrip)
{
    struct Case {
        const char* sent;   // between the quotes of "new_value", as a script writes it
        const char* stored; // the program's Windows-1252 text
        const char* read;   // the value a JSON parser reads back (UTF-8)
    };
    const Case cases[] = {
        {"say \\\"hi\\\"", "say \"hi\"", "say \"hi\""},
        {"C:\\\\backup", "C:\\backup", "C:\\backup"},
        {"a\\/b", "a/b", "a/b"},
        {"\\u00fcber \\u00DC", "\xFC" "ber \xDC", "\xC3\xBC" "ber \xC3\x9C"},
        {"\\u20ac \\u2122", "\x80 \x99", "\xE2\x82\xAC \xE2\x84\xA2"},
        {"%C3%BC %C2%B5", "\xFC \xB5", "\xC3\xBC \xC2\xB5"}, // UTF-8
        {"%FC %B5", "\xFC \xB5", "\xC3\xBC \xC2\xB5"},       // the 8-bit text itself, as earlier clients send it
        {"\\\\u00fc", "\\u00fc", "\\u00fc"},                    // an escaped backslash, then plain text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        // Two neighbouring rows store the same text, so without this reset the second could pass
        // on what the first left behind.
        tree.as<PString>(4649).setValue("before");
        const std::string reply = run(std::string("/json-1/{\"4649\":{\"new_value\":\"") + c.sent + "\"}}");
        EXPECT_TRUE(outcome.changed);
        EXPECT_EQ(std::string(tree.as<PString>(4649).value()), c.stored);
        EXPECT_EQ(parsed(reply).get<std::string>("4649.value", "(missing)"), c.read) << reply;
    }
    // An escape in a number is decoded too.
    run("/json-1/{\"525\":{\"new_value\":\"80\\u00381\"}}");
    EXPECT_EQ(tree.as<PDec>(525).value(), 8081);
    // Keys are compared as sent: a set cannot hide from the refusal of sets
    // by GET behind an escaped "new_value".
    EXPECT_FALSE(web::jsonCarriesSet("/json-1/{\"525\":{\"new\\u005fvalue\":\"8090\"}}"));
    EXPECT_TRUE(run("/json-1/{\"525\":{\"new\\u005fvalue\":\"8090\"}}").starts_with("{ \"UNKNOWN_KEY_RECEIVED\""));
    EXPECT_EQ(tree.as<PDec>(525).value(), 8081);
}

TEST_F(JsonExchange, ValuesThatCannotBeDecodedOrStoredAreRefusedAndReported)
{
    struct Case {
        const char* sent;
        const char* error;
    };
    const Case cases[] = {
        {"a\\qb", "ERROR_VALUE_BAD_ESCAPE"},
        {"\\u12", "ERROR_VALUE_BAD_ESCAPE"},
        {"\\u12g4", "ERROR_VALUE_BAD_ESCAPE"},
        {"\\udc00", "ERROR_VALUE_BAD_ESCAPE"},    // a low surrogate alone
        {"\\ud83c x", "ERROR_VALUE_BAD_ESCAPE"},  // a high surrogate alone
        {"\\u03a9", "ERROR_VALUE_CHARACTER_NOT_SUPPORTED"},
        {"%CE%A9", "ERROR_VALUE_CHARACTER_NOT_SUPPORTED"},
        {"\\ud83c\\udfb5", "ERROR_VALUE_CHARACTER_NOT_SUPPORTED"},
        {"a\\u0000b", "ERROR_VALUE_CHARACTER_NOT_SUPPORTED"}, // would end the text
    };
    tree.as<PString>(4649).setValue("keep");
    auto& errors = tree.as<PKarvexKoekError>(ID_KARVEX_KOEK_ERRORS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        errors.dismiss(-1);
        const std::string reply = run(std::string("/json-1/{\"4649\":{\"new_value\":\"") + c.sent + "\"}}");
        EXPECT_TRUE(reply.starts_with(std::string("{ \"") + c.error + "\": \"4649\", \"4649\": { ")) << reply;
        EXPECT_FALSE(outcome.changed);
        // A refused set still counts as seen: one flag tells that the request tried to set
        // something, the other that it succeeded.
        EXPECT_TRUE(outcome.setSeen);
        EXPECT_NE(errors.errorList().entry(0).text.find("parameter 4649"), std::string::npos)
            << errors.errorList().entry(0).text;
    }
    EXPECT_STREQ(tree.as<PString>(4649).value(), "keep");
    // A decoded line break meets the rule on control characters in texts.
    errors.dismiss(-1);
    run("/json-1/{\"4649\":{\"new_value\":\"a\\nb\"}}");
    EXPECT_STREQ(tree.as<PString>(4649).value(), "keep");
    // The message shows which rule refused the text: \n is a valid escape, so the refusal comes
    // after decoding.
    EXPECT_NE(errors.errorList().entry(0).text.find("control characters"), std::string::npos);
}

TEST_F(JsonExchange, WholeNumbersOutOfRangeAreReportedInTheReply)
{
    tree.as<PDec>(525).setValue(8080);
    auto& errors = tree.as<PKarvexKoekError>(ID_KARVEX_KOEK_ERRORS);
    // 0 and 65536 are the nearest values outside the range 1 to 65535. The last one does not fit
    // in 32 bits, so it must not wrap round to a port that looks valid.
    for (const char* value : {"-1", "0", "65536", "70000", "99999999999"}) {
        SCOPED_TRACE(value);
        errors.dismiss(-1);
        const std::string reply = run(std::string("/json-1/{\"525\":{\"new_value\":\"") + value + "\"}}");
        EXPECT_TRUE(reply.starts_with("{ \"ERROR_VALUE_OUT_OF_RANGE\": \"525\", \"525\": { ")) << reply;
        EXPECT_NE(reply.find("\"value\": \"8080\""), std::string::npos) << reply;
        EXPECT_FALSE(outcome.changed);
        EXPECT_NE(errors.errorList().entry(0).text.find("outside the range of parameter 525 (1 to 65535)"),
                  std::string::npos)
            << errors.errorList().entry(0).text;
    }
    // The upper limit itself is allowed, so this reply must hold no error of any kind.
    EXPECT_EQ(run("/json-1/{\"525\":{\"new_value\":\"65535\"}}").find("ERROR_"), std::string::npos);
    EXPECT_EQ(tree.as<PDec>(525).value(), 65535);
}

} // namespace
