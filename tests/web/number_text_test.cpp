// Numbers from web clients are read whole or not at all.
#include <gtest/gtest.h>

#include <optional>

#include "web/number_text.h"

namespace {

// Each text goes through all three readers, because what one refuses another may take: "1e3" is no
// integer, but 1000 as a decimal and 0x1E3 as hexadecimal.
TEST(NumberText, ReadWholeOrNotAtAll)
{
    struct Case {
        const char* text;
        std::optional<long long> integer;
        std::optional<double> decimal;
        std::optional<uint32_t> hexadecimal;
    };
    const std::nullopt_t no = std::nullopt;
    // A minus sign on a hexadecimal number wraps within 32 bits: -0x42 is 2^32 - 0x42 =
    // 0xFFFFFFBE. A value beyond the range of its type gives no number instead of the nearest
    // limit, as 1e999 and the twenty nines show.
    const Case cases[] = {
        {"8080", 8080, 8080.0, 0x8080u},
        {" -42\t", -42, -42.0, 0xFFFFFFBEu},
        {"+7", 7, 7.0, 7u},
        {"80.9", no, 80.9, no},
        {"1e3", no, 1000.0, 0x1E3u},
        {"-.5", no, -0.5, no},
        {"2.", no, 2.0, no},
        {"1a2B", no, no, 0x1A2Bu},
        {"0x10", no, no, 0x10u},
        {"-1", -1, -1.0, 0xFFFFFFFFu},
        {"abc", no, no, 0xABCu},
        {"", no, no, no},
        {" ", no, no, no},
        {"-", no, no, no},
        {"+-5", no, no, no},
        {"12abc", no, no, 0x12ABCu},
        {"1 2", no, no, no},
        {"1e", no, no, 0x1Eu},
        {"1e+", no, no, no},
        {".", no, no, no},
        {"nan", no, no, no},
        {"inf", no, no, no},
        {"1e999", no, no, 0x1E999u},
        {"0x", no, no, no},
        {"100000000", 100000000, 1e8, no}, // 2^32 does not fit 32 bits
        {"99999999999999999999", no, 1e20, no},
    };
    // The trace puts the text into each failure message, since the three checks do not name it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(web::readWholeInteger(c.text), c.integer);
        EXPECT_EQ(web::readWholeDecimal(c.text), c.decimal);
        EXPECT_EQ(web::readWholeHexadecimal(c.text), c.hexadecimal);
    }
}

} // namespace
