// The update protocol against the decoder's real parameter tree: golden
// records (tests/web/fixtures/update_records.txt, shared with the page
// scripts' tests), framing and chunking, slider stepping, and the writers'
// refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "params/param_bool.h"
#include "params/param_error_list.h"
#include "params/param_float.h"
#include "params/param_int.h"
#include "params/param_string.h"
#include "params/param_wave.h"
#include "platform/problem_report.h"
#include "status/buffer_level_history.h"
#include "status/instance_config.h"
#include "support/params/model_fakes.h"
#include "support/web/http_client.h"
#include "web/parameter_exchange.h"

namespace {

std::filesystem::path fixture(const char* name)
{
    return std::filesystem::path(QUILLMUX_WEB_FIXTURES) / name;
}

// Cutting a trailing '\r' lets a fixture saved with CRLF line ends parse like one with LF. Text
// made up of blanks and tabs gives an empty string.
std::string trim(std::string text)
{
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// One line of the fixture. The name also selects an optional setup in the golden test, and the
// words are the complete expected reply.
struct GoldenRecord {
    std::string name;
    std::string request;
    int guiIndex = 0;
    std::vector<uint16_t> words;
};

// Each line reads "name | request | gui index | words"; blank lines and lines starting with '#'
// are skipped. A file that cannot be opened yields an empty list, which the caller has to check
// for.
std::vector<GoldenRecord> readGoldenRecords()
{
    std::ifstream in(fixture("update_records.txt"));
    std::vector<GoldenRecord> cases;
    std::string line;
    while (std::getline(in, line)) {
        if (trim(line).empty() || line[0] == '#')
            continue;
        std::stringstream fields(line);
        std::string name, request, gui, words;
        std::getline(fields, name, '|');
        std::getline(fields, request, '|');
        std::getline(fields, gui, '|');
        // No delimiter here, so the last field takes the rest of the line with its blanks.
        std::getline(fields, words);
        GoldenRecord golden{trim(name), trim(request), std::stoi(trim(gui)), {}};
        std::stringstream numbers(words);
        std::string word;
        // Base 0 lets the fixture mix decimal and 0x numbers; a leading 0 alone would mean octal.
        while (numbers >> word)
            golden.words.push_back(static_cast<uint16_t>(std::stoul(word, nullptr, 0)));
        cases.push_back(golden);
    }
    return cases;
}

// Words travel low byte first: bytes 0x34 0x12 give 0x1234. The casts to uint8_t keep bytes above
// 0x7F from being sign-extended into the high half. An odd last byte is dropped.
std::vector<uint16_t> wordsOf(const std::string& bytes)
{
    std::vector<uint16_t> words;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        words.push_back(static_cast<uint16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
    return words;
}

class UpdateExchange : public ::testing::Test {
protected:
    // Building the tree may leave change marks; with them cleared, a mark seen by a test comes
    // from that test's own actions.
    UpdateExchange() { tree.clearChangeMarks(); }

    // The raw reply of one request (no head: frame mode without a WebSocket).
    std::string run(const std::string& target, int guiIndex, bool webSocket = false, int32_t sessionId = -1)
    {
        webtest::CapturedReply reply(webSocket);
        outcome = exchange.runUpdate(target, guiIndex, sessionId, reply.writer(), true, webSocket);
        return reply.take();
    }

    // The declaration order matters: members are built top down, model is built from tree and
    // exchange from model, and they are destroyed in reverse.
    ModelOnFakes tree;
    web::ProgramExchangeModel model{tree.model(), tree.top(), tree.owner()};
    web::ParameterExchange exchange{model};
    // Overwritten by each run, so expectations on it concern the latest request.
    web::SetOutcome outcome;
};

// Each record runs on its own new tree, so a set made by one cannot alter the reply expected for
// another.
TEST_F(UpdateExchange, GoldenRecordsOfTheDecoderTree)
{
    const std::map<std::string, std::function<void(ModelOnFakes&)>> setups = {
        {"int_slider_setup", [](ModelOnFakes& t) { t.as<PInt>(11714).setValue(1); }},
    };
    const auto cases = readGoldenRecords();
    // Without this floor a missing or emptied fixture file would let the loop run zero times and
    // the test pass.
    ASSERT_GE(cases.size(), 20u);
    for (const auto& golden : cases) {
        SCOPED_TRACE(golden.name);
        ModelOnFakes fresh;
        fresh.clearChangeMarks();
        // The setup runs after the marks are cleared, so the change it makes is still marked when
        // the request arrives.
        if (const auto setup = setups.find(golden.name); setup != setups.end())
            setup->second(fresh);
        web::ProgramExchangeModel freshModel(fresh.model(), fresh.top(), fresh.owner());
        web::ParameterExchange freshExchange(freshModel);
        webtest::CapturedReply reply(false);
        freshExchange.runUpdate(golden.request, golden.guiIndex, -1, reply.writer(), true, false);
        EXPECT_EQ(wordsOf(reply.take()), golden.words);
    }
}

TEST_F(UpdateExchange, SliderDisplayTextSurvivesItsNumberText)
{
    // "RC|%.3f": both texts are "0.000", formatted into one per-session
    // buffer; the display text must not be overwritten by the number.
    const auto words = wordsOf(run("/update-1/5257,0,0,0,1/", 29));
    ASSERT_GE(words.size(), 22u);
    EXPECT_EQ(words[0], 10);
    // A text is its length and then two characters per word, the first in the high half: 5, "0.",
    // "00", and "0" padded with a zero byte.
    const std::vector<uint16_t> text = {5, 0x302E, 0x3030, 0x3000};
    EXPECT_EQ(std::vector<uint16_t>(words.begin() + 14, words.begin() + 18), text) << "display text";
    EXPECT_EQ(std::vector<uint16_t>(words.begin() + 18, words.begin() + 22), text) << "number-only text";
}

// The typed value arrives as character codes after the group's first six numbers: 56,48,56,49
// spells "8081". setSeen tells that a set arrived, changed that it altered the value.
TEST_F(UpdateExchange, SetsChangeTheModelAndReportARealChangeOnly)
{
    run("/update-1/525,0,0,0,0,0,56,48,56,49/", 29);
    EXPECT_EQ(tree.as<PDec>(525).value(), 8081);
    EXPECT_TRUE(outcome.setSeen);
    EXPECT_TRUE(outcome.changed);
    run("/update-1/525,0,0,0,0,0,56,48,56,49/", 29); // the same value again
    EXPECT_TRUE(outcome.setSeen);
    EXPECT_FALSE(outcome.changed);
    run("/update-1/525,0,0,0,1/", 29); // a poll
    EXPECT_FALSE(outcome.setSeen);
}

// GCC 12 warns, wrongly, that the copy inside `"text" + std::string` may
// overlap itself (-Wrestrict, GCC bugs 105329 and 105651); off for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
// Typed texts as group values: one character code each.
std::string typed(const std::string& text)
{
    // Gives ",56,49" for "81", ready to append to a group's head; an empty text adds nothing. The
    // unsigned loop variable keeps codes above 127 from turning negative.
    std::string values;
    for (const unsigned char c : text)
        values += "," + std::to_string(c);
    return values;
}
#pragma GCC diagnostic pop

TEST_F(UpdateExchange, TypedTextsThatAreNotWhollyNumbersAreRefusedAndReported)
{
    struct Case {
        int id;
        const char* head; // the group up to its typed text
        const char* text;
    };
    const Case refused[] = {
        {525, "525,0,0,0,0,0", "1e3"}, {525, "525,0,0,0,0,0", "80.9"}, {525, "525,0,0,0,0,0", "abc"},
        {525, "525,0,0,0,0,0", ""},    {525, "525,0,0,0,0,0", "81x"},
        {4648, "4648,0,0,0,0,3", "abc"}, {4648, "4648,0,0,0,0,3", "1.5x"}, {4648, "4648,0,0,0,0,3", "0x1"},
    };
    // Known starting values, checked again after the loop, show that none of the refused texts got
    // through even in part.
    tree.as<PDec>(525).setValue(8080);
    tree.as<PFloat>(4648).setValue(1.0f);
    auto& errors = tree.as<PKarvexKoekError>(ID_KARVEX_KOEK_ERRORS);
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.head) + " \"" + c.text + "\"");
        // Emptying the list first makes entry 0 the report of this case and not one left by the
        // case before.
        errors.dismiss(-1);
        run(std::string("/update-1/") + c.head + typed(c.text) + "/", 29);
        EXPECT_FALSE(outcome.changed);
        EXPECT_NE(errors.errorList().entry(0).text.find("was not changed"), std::string::npos);
    }
    EXPECT_EQ(tree.as<PDec>(525).value(), 8080);
    EXPECT_EQ(tree.as<PFloat>(4648).value(), 1.0f);
    // The set's own numbers must be whole numbers too ("abc" would read 0:
    // a switch turned off); the group is then answered as a poll.
    tree.as<PBool>(6676).setValue(true);
    // The last group has a good beginning, but one of its character codes is "4a9". The whole set
    // is dropped rather than applied with the codes that could be read.
    for (const char* group : {"6676,0,0,0,0,abc/", "6676,0,0,0,0,/", "6676,0,0,0,0,0x/", "6676,0,0,0,0,0-/",
                              "6676,0,0,0,0,0.0/", "525,0,0,0,0,0,56,48,56,4a9/"}) {
        SCOPED_TRACE(group);
        errors.dismiss(-1);
        const auto words = wordsOf(run(std::string("/update-1/") + group, 29));
        EXPECT_FALSE(outcome.setSeen);
        EXPECT_FALSE(words.empty()) << "the record still comes";
        EXPECT_NE(errors.errorList().entry(0).text.find("not whole numbers"), std::string::npos);
    }
    EXPECT_TRUE(tree.as<PBool>(6676).value());
    EXPECT_EQ(tree.as<PDec>(525).value(), 8080);
    // A minus sign before a digit is a proper whole number, so "-0" counts as 0 and turns the
    // switch off, unlike the lone "-" above.
    run("/update-1/6676,0,0,0,0,-0/", 29);
    EXPECT_FALSE(tree.as<PBool>(6676).value());
    // A leading blank is accepted in a typed number, and both groups of one request take effect.
    run("/update-1/525,0,0,0,0,0" + typed(" 8091") + "/4648,0,0,0,0,3" + typed("2.5") + "/", 29);
    EXPECT_EQ(tree.as<PDec>(525).value(), 8091);
    EXPECT_EQ(tree.as<PFloat>(4648).value(), 2.5f);
}

TEST_F(UpdateExchange, LongReplyGoesOutInBoundedPiecesWithTheLocksLetGo)
{
    // 400 large scope records: about 13 MB of reply from a request of 8 KB.
    std::string target = "/update-1/";
    // Each group is 20 characters and asks for 2048 columns. At 8 words a column that is 32768
    // bytes per record, or about 13.1 million bytes for 400.
    for (int i = 0; i < 400; ++i)
        target += "10252,0,2048,2047,1/";
    // The whole reply, kept in memory (no connection) as the reference.
    web::ReplyWriter kept;
    kept.begin(nullptr, false);
    kept.beginDeferred();
    exchange.runUpdate(target, 29, -1, kept, false, false);
    const std::string whole = kept.deferredBytes();
    ASSERT_GT(whole.size(), 10u << 20);

    // A lock as the server holds it around the request: let go of before
    // every piece is sent and taken again after, with the writer holding at
    // most one piece at that moment.
    struct CountingLock {
        // The lock reads the writer's buffer at the moment of release, which is how the test sees
        // how much reply has piled up before a piece is sent.
        web::ReplyWriter* reply = nullptr;
        bool held = true;
        int releases = 0;
        std::size_t mostHeld = 0;
        // The held checks in unlock and lock catch a second release or a second locking in a row;
        // a plain counter would miss both.
        void unlock()
        {
            EXPECT_TRUE(held);
            held = false;
            ++releases;
            mostHeld = std::max(mostHeld, reply->deferredBytes().size());
        }
        void lock()
        {
            EXPECT_FALSE(held);
            held = true;
        }
    };
    webtest::CapturedReply captured(false, std::chrono::seconds(30));
    CountingLock lock{&captured.writer()};
    captured.writer().beginDeferred();
    {
        // The inner block ends this object before endDeferred is called, and the lock must be held
        // again by then.
        web::LockReleasedWhileSending released(captured.writer(), lock);
        exchange.runUpdate(target, 29, -1, captured.writer(), false, false);
    }
    captured.writer().endDeferred();
    EXPECT_TRUE(lock.held);
    // Pieces of at most kDeferredPieceLimit bytes need about whole.size() / kDeferredPieceLimit
    // releases; asking for half of that leaves some slack.
    EXPECT_GE(lock.releases, static_cast<int>(whole.size() / web::kDeferredPieceLimit) / 2);
    EXPECT_LE(lock.mostHeld, web::kDeferredPieceLimit);
    // Capacity is checked and not size, because a string that had once grown to the full reply
    // would normally keep that memory after being emptied.
    EXPECT_LE(captured.writer().deferredBytes().capacity(), 2 * web::kDeferredPieceLimit);
    const std::string received = captured.takeRaw();
    // This form of mismatch stops at the shorter range, so a truncated reply is handled too.
    // Comparing inside EXPECT_TRUE keeps a failure from printing both multi-megabyte strings.
    const auto differ = std::mismatch(received.begin(), received.end(), whole.begin(), whole.end());
    EXPECT_TRUE(received == whole) << "the pieces are the whole reply, in order; sizes " << received.size() << " and "
                                   << whole.size() << ", first difference at " << (differ.first - received.begin());
}

// The unknown group adds no words to the reply, and the 7 words that come back belong to 10184
// alone.
TEST_F(UpdateExchange, UnknownIdIsReportedAndTheRequestGoesOn)
{
    // The report is reached through a free function and not through the fixture, so text from an
    // earlier test could still be in it and would break the exact comparison.
    platform::problemReport().clear();
    const auto words = wordsOf(run("/update-1/5,0,0,0,1/10184,0,0,0,1/", 29));
    EXPECT_EQ(platform::problemReport().text(), "HttpServer: Got unknown widget ID: 5");
    EXPECT_EQ(platform::problemReport().state(), 2);
    ASSERT_EQ(words.size(), 7u);
}

// The fifth number is 0, so a record comes back only while the view's mark is set, and sending it
// clears that mark. The second number selects the view: view 1 still has its mark after view 0 has
// used its own.
TEST_F(UpdateExchange, ChangeMarksAreReportedOncePerViewSlot)
{
    tree.as<PDec>(525).setValue(9000); // marks every session
    EXPECT_FALSE(run("/update5/525,0,0,0,0/", 3).empty());
    EXPECT_TRUE(run("/update5/525,0,0,0,0/", 3).empty());
    EXPECT_FALSE(run("/update5/525,1,0,0,0/", 3).empty()); // the page's second view has its own mark
}

// A press is recognised by its number together with the session. Number 7 from session 100 acts
// once; the repeat still counts as a set but does nothing. Session 200 starts afresh, so its 7
// acts again.
TEST_F(UpdateExchange, ButtonPressRunsOncePerPressNumberAndAgainAfterAReload)
{
    run("/update5/11287,0,0,0,0,7/", 3, false, 100);
    EXPECT_TRUE(outcome.changed);
    run("/update5/11287,0,0,0,0,7/", 3, false, 100); // the page resent a lost request
    EXPECT_TRUE(outcome.setSeen);
    EXPECT_FALSE(outcome.changed);
    run("/update5/11287,0,0,0,0,7/", 3, false, 200); // a reloaded page is a new session
    EXPECT_TRUE(outcome.changed);
    run("/update5/11287,0,0,0,0,0/", 3, false, 200); // 0 is never a press
    EXPECT_FALSE(outcome.changed);
}

TEST_F(UpdateExchange, ErrorListRecordCarriesTheSerialisedListAndDismissesFirst)
{
    tree.as<PKarvexKoekError>(ID_KARVEX_KOEK_ERRORS).add("Stream lost", 7);
    // The 5 and 6 of the request come back as words 4 and 5 of the record.
    auto words = wordsOf(run("/update-1/11086,0,5,6,1/", 29));
    ASSERT_GE(words.size(), 9u);
    EXPECT_EQ(words[0], 23);
    EXPECT_EQ(words[1], words.size() - 4); // words after word 2, without the end marker
    EXPECT_EQ(words[4], 5);
    EXPECT_EQ(words[5], 6);
    EXPECT_EQ(words.back(), 9999);
    // Two bytes per word, the first in the high half.
    auto bytesOf = [](const std::vector<uint16_t>& w) {
        // The reverse of the text packing: 0x5374 becomes "St". The header words are turned into
        // bytes as well, which does no harm when searching for a text.
        std::string bytes;
        for (const uint16_t word : w) {
            bytes += static_cast<char>(word >> 8);
            bytes += static_cast<char>(word & 0xFF);
        }
        return bytes;
    };
    EXPECT_NE(bytesOf(words).find("Stream lost"), std::string::npos);
    // The extra -1 dismisses the entries before the record is built, so this same reply already
    // lacks the message.
    words = wordsOf(run("/update-1/11086,0,5,6,1,-1/", 29));
    EXPECT_EQ(bytesOf(words).find("Stream lost"), std::string::npos);
    EXPECT_FALSE(outcome.setSeen); // dismissing is no settings change
}

// Once the flush limit is passed the writer closes the piece with an end marker and sends it as an
// unfinished frame; the rest follows as a continuation of the same message.
TEST_F(UpdateExchange, WebSocketReplyIsOneBinaryMessageSplitAfterAnEndMarker)
{
    // 1,000 forced error-list records of 138 words each pass the flush limit once.
    std::string target = "/update-1/";
    for (int i = 0; i < 1000; ++i)
        target += "11086,0,0,0,1/";
    const std::string bytes = run(target, 29, true);
    ASSERT_GE(bytes.size(), 14u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x02); // binary, not final
    EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 127); // 64-bit length
    uint64_t first = 0;
    // WebSocket lengths are big-endian, unlike the reply words, so the 8 bytes are shifted in from
    // the highest.
    for (int i = 2; i < 10; ++i)
        first = first << 8 | static_cast<uint8_t>(bytes[static_cast<std::size_t>(i)]);
    EXPECT_EQ(bytes[10], 0);
    EXPECT_EQ(bytes[11], 0); // status 0 opens the message
    // The frame length includes the two status bytes, which are not part of the records.
    const std::size_t firstWords = (first - 2) / 2;
    EXPECT_GT(firstWords, static_cast<std::size_t>(web::kFlushWords - web::kFirstReplyWord));
    const std::vector<uint16_t> firstPiece = wordsOf(bytes.substr(12, first - 2));
    EXPECT_EQ(firstPiece.back(), 9999);
    // The first frame takes 10 bytes of header plus its payload, so the next one starts right
    // behind that.
    const std::size_t second = 10 + first;
    ASSERT_LT(second, bytes.size());
    EXPECT_EQ(static_cast<uint8_t>(bytes[second]), 0x80); // continuation with FIN, no status
}

TEST_F(UpdateExchange, EmptyRequestOverWebSocketIsTheStatusAlone)
{
    // The bytes are a final binary frame, length 2, and status 0. The explicit 4 is needed because
    // the string would otherwise end at its first zero byte.
    EXPECT_EQ(run("/update-1/", 29, true), std::string("\x82\x02\x00\x00", 4));
    EXPECT_EQ(run("/update-1", 29, true), std::string("\x82\x02\x00\x00", 4));
}

// A group shorter than the one before must not keep numbers left over from it: "525,0/" has no set
// of its own and leaves 8081 in place.
TEST_F(UpdateExchange, GroupNumbersStartFromZeroAndSaturate)
{
    // A short second group would otherwise inherit the first group's set.
    run("/update-1/525,0,0,0,0,0,56,48,56,49/525,0/", 29);
    EXPECT_EQ(tree.as<PDec>(525).value(), 8081);
    // "1-2" reads as 1 x 10 - 2; a huge number does not wrap into a small one.
    const auto words = wordsOf(run("/update-1/10184,0,0,0,99999999999999999/", 29));
    // Seven words is also what 10184 gives when that number is a plain 1, as in the unknown-id
    // test.
    ASSERT_EQ(words.size(), 7u);
    EXPECT_EQ(words[0], 25);
}

// The new span is not simply taken from the request: 5 s moves up to 6.4 s, and 9 s stops at 10 s.
// Zooming alters the view and does not count as a settings change.
TEST_F(UpdateExchange, WaveZoomStepsWithinTheLimits)
{
    auto& wave = tree.as<PWave>(10252);
    wave.setValue(5.0f);
    run("/update-1/10252,0,0,0,0,32768/", 29);
    EXPECT_FLOAT_EQ(wave.value(), 6.4f); // a span near 5 s becomes 6.4 s
    wave.setValue(9.0f);
    run("/update-1/10252,0,0,0,0,32900/", 29);
    EXPECT_FLOAT_EQ(wave.value(), 10.0f);
    EXPECT_FALSE(outcome.setSeen);
}

// A slider of 100 steps with drag step 5 and fast step 10.
class FakeSlider : public ParamSlider {
public:
    float position() const override { return position_; }
    float userPosition() const override { return 0.0f; }
    float defaultPosition() const override { return 0.0f; }
    float range() const override { return range_; }
    void setPosition(float position) override
    {
        position_ = position;
        ++sets;
    }
    // Over the range of 100, a drag step of 5 is 0.05 of the travel and a step of 10 is 0.1.
    void steps(int& normal, int& drag, int& fast) const override
    {
        normal = 10;
        drag = 5;
        fast = 10;
    }
    float position_ = 0.5f;
    float range_ = 100.0f;
    // Counts calls to setPosition, so a test can tell a slider that was left alone from one that
    // was set to the position it already had.
    int sets = 0;
};

// Targets are positions from 0 to 1, snapped on the grid of the mode's step. 0.537 is 53.7 of 100,
// nearest to 55 with step 5; 0.515 is 51.5 and falls back to 50. Mode 2 takes 57 to 60 with step
// 10. Targets outside the range end at 0 or 1.
TEST(SliderStepping, MovesOnTheStepGrid)
{
    struct Case {
        const char* name;
        float start;
        float target;
        int mode;
        bool moves;
        float end;
    };
    const Case cases[] = {
        {"drag up snaps up", 0.5f, 0.537f, 0, true, 0.55f},
        {"drag below half a step stays", 0.5f, 0.515f, 0, false, 0.5f},
        {"fast step", 0.5f, 0.57f, 2, true, 0.6f},
        {"single steps scaled", 0.5f, 0.52f, 1, false, 0.5f},
        {"beyond the end", 0.5f, 7.0f, 0, true, 1.0f},
        {"below the start", 0.5f, -3.0f, 0, true, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSlider slider;
        slider.position_ = c.start;
        web::moveSliderTo(slider, c.target, c.mode);
        EXPECT_EQ(slider.sets > 0, c.moves);
        EXPECT_FLOAT_EQ(slider.position_, c.end);
    }
    // NaN and infinity have no place on the grid and must not reach setPosition, where they would
    // become the slider's value.
    FakeSlider broken;
    web::moveSliderTo(broken, std::numeric_limits<float>::quiet_NaN(), 0);
    web::moveSliderBy(broken, std::numeric_limits<float>::infinity(), 0);
    EXPECT_EQ(broken.sets, 0);
    FakeSlider empty;
    // A range of 0 has no steps to count, so the move is dropped before any position is set.
    empty.range_ = 0.0f;
    web::moveSliderTo(empty, 1.0f, 0);
    EXPECT_EQ(empty.sets, 0);
}

// Here a move of 1 is worth 10 of the 100 steps, and the result snaps to tens. 45 - 10 = 35 lies
// midway between 30 and 40 and goes up to 40; 95 + 30 = 125 is held at 100.
TEST(SliderStepping, RelativeMovesSnapWithTiesGoingUp)
{
    struct Case {
        float startIndex;
        float move;
        float endIndex;
    };
    const Case cases[] = {{40, 1.0f, 50}, {40, -1.0f, 30}, {45, -1.0f, 40}, {95, 3.0f, 100}};
    for (const auto& c : cases) {
        FakeSlider slider;
        slider.position_ = c.startIndex / 100.0f;
        web::moveSliderBy(slider, c.move, 0);
        EXPECT_FLOAT_EQ(slider.position_ * 100.0f, c.endIndex) << c.startIndex << " by " << c.move;
    }
}

} // namespace

namespace {

// Draws fixed columns so the records' band filling can be checked.
class FixedScopes : public web::ScopeProducer {
public:
    // The requested size is ignored and the whole picture is copied, so a test decides what each
    // column holds by filling picture before the request.
    void drawWave(PWave&, int, float, int, int, bool, web::ScopeColumns& columns) override
    {
        columns = picture;
    }
    int drawMpx(PMpx&, int, float, int width, int, web::ScopeColumns& columns) override
    {
        columns = picture;
        return width;
    }
    float recentPeak(PWave&) override { return peak; }
    // Starts out zeroed, which is not the same as empty. The tests call clear() first, and a
    // cleared column is what yields the words 9999 and 10000.
    web::ScopeColumns picture{};
    float peak = 0.0f;
};

struct BandCase {
    const char* name;
    // The bands run from the outside in and back out: three starts, then three ends in reverse
    // order. The expected words keep this order.
    int32_t s2, s3, s4, e4, e3, e2;
    std::vector<uint16_t> words;
};

// An end is sent as one past its row, so 20 becomes 21. In the first case the missing inner starts
// take the outer 10, and the missing inner ends collapse to 10 + 1 = 11. A start of 40000 is held
// at 32767, while the outer end stays 21.
TEST(ScopeRecords, BandsAreFilledFromTheirNeighboursAndLimited)
{
    const BandCase cases[] = {
        {"outer band only", 10, 9999, 9999, 0, 0, 20, {10, 10, 10, 11, 11, 21}},
        {"all bands", 10, 12, 14, 16, 18, 20, {10, 12, 14, 17, 19, 21}},
        {"empty column", 9999, 9999, 9999, 0, 0, 0, {9999, 9999, 9999, 10000, 10000, 10000}},
        {"gaps inside", 40, 9999, 9999, 0, 0, 60, {40, 40, 40, 41, 41, 61}},
        {"above the top row", 40000, 9999, 9999, 0, 0, 20, {32767, 32767, 32767, 32768, 32768, 21}},
        {"negative start taken from the next band", -5, 12, 14, 16, 18, 20, {12, 12, 14, 17, 19, 21}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelOnFakes tree;
        FixedScopes scopes;
        scopes.picture.clear();
        scopes.picture.start2[0] = c.s2;
        scopes.picture.start3[0] = c.s3;
        scopes.picture.start4[0] = c.s4;
        scopes.picture.end4[0] = c.e4;
        scopes.picture.end3[0] = c.e3;
        scopes.picture.end2[0] = c.e2;
        scopes.picture.endRed1[0] = 3;
        scopes.picture.startRed2[0] = 90;
        web::ProgramExchangeModel model(tree.model(), tree.top(), tree.owner());
        // The exchange gets a bare pointer to scopes, so scopes has to be declared before it and
        // outlive it.
        web::ParameterExchange exchange(model, web::ExchangeParts{.scopes = &scopes});
        webtest::CapturedReply reply(false);
        exchange.runUpdate("/update-1/10252,0,1,100,1/", 29, -1, reply.writer(), true, false);
        const auto words = wordsOf(reply.take());
        // 12 words come before the columns, the single column takes 6 for its bands and 2 for its
        // red marks, and the end marker is the last.
        ASSERT_EQ(words.size(), 21u);
        EXPECT_EQ(std::vector<uint16_t>(words.begin() + 12, words.begin() + 18), c.words);
        EXPECT_EQ(words[18], 3); // red marks of column 0 pair with column 0 itself
        EXPECT_EQ(words[19], 90);
    }
}

// The fade word of the WAVE record: every waveform scope allows fade mode and
// starts at 0.025 s (fade on); spans up to 0.06 s fade, longer ones scroll;
// the detilted scope follows the span of the scope it is linked to.
TEST(ScopeRecords, FadeWordFollowsTheSpanOfEveryWaveform)
{
    // A span of 0 leaves the scope at its default. The id and fade pairs list the expected word
    // for each scope.
    struct Case {
        const char* name;
        float span10252, span10172;
        std::vector<std::pair<int, uint16_t>> fadeById;
    };
    const Case cases[] = {
        {"defaults", 0.0f, 0.0f, {{10252, 1}, {10172, 1}, {10173, 1}}},
        {"0.06 s still fades", 0.06f, 0.06f, {{10252, 1}, {10172, 1}, {10173, 1}}},
        {"longer spans scroll", 0.1f, 0.5f, {{10252, 0}, {10172, 0}, {10173, 0}}},
        {"the linked scope follows its master", 0.5f, 0.01f, {{10252, 0}, {10172, 1}, {10173, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree per case, because the default of 0.025 s is checked before the case sets its
        // own spans.
        ModelOnFakes tree;
        for (int id : {10252, 10172, 10173})
            EXPECT_FLOAT_EQ(tree.as<PWave>(id).value(), 0.025f) << id;
        if (c.span10252 > 0.0f)
            tree.as<PWave>(10252).setValue(c.span10252);
        if (c.span10172 > 0.0f)
            tree.as<PWave>(10172).setValue(c.span10172);
        FixedScopes scopes;
        scopes.picture.clear();
        web::ProgramExchangeModel model(tree.model(), tree.top(), tree.owner());
        web::ParameterExchange exchange(model, web::ExchangeParts{.scopes = &scopes});
        for (const auto& [id, fade] : c.fadeById) {
            webtest::CapturedReply reply(false);
            exchange.runUpdate("/update-1/" + std::to_string(id) + ",0,1,100,1/", 28, -1, reply.writer(), true,
                               false);
            const auto words = wordsOf(reply.take());
            ASSERT_GT(words.size(), 11u) << id;
            EXPECT_EQ(words[2], id);
            EXPECT_EQ(words[8], fade) << id;
        }
    }
    // The span word of a default scope: trunc(0.025 x 2048 + 0.5).
    ModelOnFakes tree;
    FixedScopes scopes;
    scopes.picture.clear();
    web::ProgramExchangeModel model(tree.model(), tree.top(), tree.owner());
    web::ParameterExchange exchange(model, web::ExchangeParts{.scopes = &scopes});
    webtest::CapturedReply reply(false);
    exchange.runUpdate("/update-1/10252,0,1,100,1/", 29, -1, reply.writer(), true, false);
    const auto words = wordsOf(reply.take());
    ASSERT_GT(words.size(), 11u);
    // 0.025 x 2048 = 51.2, and adding 0.5 gives 51.7, which is cut to 51.
    EXPECT_EQ(words[11], 51);
}

TEST(ScopeRecords, MpxColumnsAndWaveLevelInJson)
{
    ModelOnFakes tree;
    FixedScopes scopes;
    scopes.picture.clear();
    // Column 1 alone is drawn; column 0 stays cleared and must still take up its six words, or the
    // page would draw the later columns in the wrong place.
    scopes.picture.start2[1] = 40;
    scopes.picture.end2[1] = 60;
    scopes.peak = 16384.0f; // half of full scale
    web::ProgramExchangeModel model(tree.model(), tree.top(), tree.owner());
    web::ParameterExchange exchange(model, web::ExchangeParts{.scopes = &scopes});
    webtest::CapturedReply reply(false);
    exchange.runUpdate("/update-1/10251,0,2,50,1/", 29, -1, reply.writer(), true, false);
    const auto words = wordsOf(reply.take());
    // Word 1 is 17: the 21 words less the first three and the end marker. The two columns fill the
    // 12 words before the marker, with no red marks as in the wave record.
    const std::vector<uint16_t> expected = {2,    17,    10251, 0,  2,  50, 1,  3,  9999, 9999, 9999,
                                            10000, 10000, 10000, 40, 40, 40, 41, 41, 61,  9999};
    EXPECT_EQ(words, expected);
    webtest::CapturedReply json(false);
    exchange.runJson("/json-1/{\"10252\":{}}", 29, json.writer(), true);
    // The peak is in stored sample units: 16384 / 32768 = 0.5, and 20 x log10(0.5) = -6.0206 dB.
    EXPECT_EQ(json.take(), "{ \"10252\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"0.500000\", \"value_db\": "
                           "\"-6.020600\" } }\n");
}

} // namespace

namespace {

// Each period gives four words: three levels, for plain, reset and recovered packets, and then a
// word that joins the silence flag 0x8000 with the number of recovery packets. A level of 0x8000
// means that nothing was recorded.
TEST(ReceiverRecord, LevelsSilenceAndRecoveryOfTheNewestCompletePeriods)
{
    ModelOnFakes tree;
    BufferLevelHistory& history = tree.host().instanceConfig().bufferLevels;
    // The level is the packet time less the read position: 10,000,000 - 80,000,000 = -70,000,000.
    history.readPosition.store(80'000'000);
    const uint64_t t = 10'000'000;
    history.recordLevel(t, false, false); // level -70,000,000: held at -10,000
    history.recordLevel(t, false, true); // a reset packet at the same level
    history.readPosition.store(t + 6'000);
    history.recordLevel(t, true, false); // recovered at -6,000: -1
    history.markSilencePlayed(t);
    history.countRecoveryPacket(t);
    history.countRecoveryPacket(t);
    // A record carries complete periods, so time has to pass periodEnd before the one filled above
    // can be sent.
    history.markSilencePlayed(history.periodEnd.load() + 1); // the next period starts
    web::ProgramExchangeModel model(tree.model(), tree.top(), tree.owner());
    web::ParameterExchange exchange(model);
    webtest::CapturedReply reply(false);
    exchange.runUpdate("/update-1/11159,0,2,10,1/", 29, -1, reply.writer(), true, false);
    const auto words = wordsOf(reply.take());
    const std::vector<uint16_t> expected = {24,     13,     11159,  0,      2,      10,     1,      1,
                                            0x8000, 0x8000, 0x8000, 0,      // the period before: empty
                                            0xD8F0, 0xD8F0, 0xFFFF, 0x8002, // -10,000 twice, -1, silence + 2
                                            9999};
    EXPECT_EQ(words, expected);
    EXPECT_FALSE(history.changed.load()); // taken by the record
}

// A JSON read of the receiver takes its new-data flag too: the pages that
// poll "/update" must still get the new history, not lose it to the poll.
TEST(ReceiverRecord, NewHistoryTakenByAJsonReadStillReachesTheUpdatePolls)
{
    ModelOnFakes tree;
    BufferLevelHistory& history = tree.host().instanceConfig().bufferLevels;
    web::ProgramExchangeModel model(tree.model(), tree.top(), tree.owner());
    web::ParameterExchange exchange(model);
    // Polls without force, as a page does: the reply is empty unless this view has something new
    // to get.
    auto poll = [&] {
        webtest::CapturedReply reply(false);
        exchange.runUpdate("/update-1/11159,0,2,10,0/", 3, -1, reply.writer(), true, false);
        return wordsOf(reply.take());
    };
    // Without using up this first full record, the check below could not show that an idle poll
    // stays empty.
    poll(); // the view's first poll brings everything
    ASSERT_TRUE(poll().empty()) << "nothing new, nothing sent";
    history.recordLevel(10'000'000, false, true);
    ASSERT_TRUE(history.changed.load());
    webtest::CapturedReply json(false);
    // The JSON read comes from another gui index and clears the history's shared flag, so it has
    // to leave a mark for the polling views.
    exchange.runJson("/json-1/{\"11159\":{}}", 29, json.writer(), true);
    EXPECT_NE(json.take().find("\"keyframes_received\": \"1\""), std::string::npos);
    const auto words = poll();
    ASSERT_GT(words.size(), 3u);
    EXPECT_EQ(words[2], 11159);
    // The mark left by the JSON read is used up by a single poll; otherwise the page would receive
    // the same history again and again.
    EXPECT_TRUE(poll().empty());
}

} // namespace
