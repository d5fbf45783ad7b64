// The "/update" protocol: group text in, binary records out.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "params/param.h"
#include "platform/problem_report.h"
#include "web/parameter_exchange.h"

namespace web {
namespace {

constexpr int kGroupValues = 2048;
constexpr std::string_view kUpdateHeader = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                           "Cache-Control: no-store\r\n\r\n";
// A number of a group: kept within 32 bits of magnitude (float bit patterns
// arrive as unsigned numbers up to 4,294,967,295), then taken as 32 bits.
constexpr int64_t kNumberLimit = 0xFFFFFFFFll;

} // namespace

void sendReplyPiece(ReplyWriter& reply, bool webSocket, uint8_t* data, std::size_t length, bool final,
                    uint16_t status)
{
    if (!webSocket) {
        reply.sendBytes(data, length);
        return;
    }
    uint8_t* start = data;
    uint64_t payload = length;
    const bool first = !reply.messageInProgress();
    if (first) {
        *--start = static_cast<uint8_t>(status);
        *--start = static_cast<uint8_t>(status >> 8);
        payload += 2;
    }
    start = writeFrameHeaderBefore(start, static_cast<uint8_t>((final ? 0x80 : 0x00) | (first ? 0x02 : 0x00)), payload);
    reply.setMessageInProgress(!final);
    reply.sendBytes(start, static_cast<std::size_t>(data + length - start));
}

SetOutcome ParameterExchange::runUpdate(std::string_view target, int guiIndex, int32_t sessionId,
                                        ReplyWriter& reply, bool frameMode, bool webSocket, uint32_t peer)
{
    if (!frameMode)
        reply.sendText(kUpdateHeader);
    std::string_view groups;
    if (const auto slash = target.find('/', std::min<std::size_t>(target.size(), 7)); slash != std::string_view::npos)
        groups = target.substr(slash + 1);

    RecordContext context = makeContext(peer);
    WordWriter out(reply.buffer(), kReplyBufferSize);
    int recordEnd = out.position();
    std::array<int32_t, kGroupValues> values{};
    std::array<int64_t, kGroupValues> numbers{};
    int valueIndex = 0;
    bool negative = false;
    auto flush = [&](bool final) {
        sendReplyPiece(reply, webSocket, out.bytes() + 2 * kFirstReplyWord,
                       2 * static_cast<std::size_t>(out.position() - kFirstReplyWord), final, 0);
        out.setPosition(kFirstReplyWord);
    };
    auto processGroup = [&](bool setMalformed) {
        for (int i = 0; i <= valueIndex; ++i) {
            const auto k = static_cast<std::size_t>(i);
            values[k] = static_cast<int32_t>(static_cast<uint32_t>(numbers[k]));
        }
        UpdateGroup group;
        group.v = values.data();
        group.valueCount = valueIndex + 1;
        group.forced = values[4] != 0 || guiIndex == 29;
        group.guiIndex = guiIndex;
        group.sessionId = sessionId;
        // A reply nobody reads any more is not built on under the request
        // lock, which the other clients' requests wait for; sets still hold.
        if (reply.cut() && !group.hasSet())
            return;
        Param* param = model_.parameterById(values[0]);
        if (param == nullptr) {
            char text[64];
            std::snprintf(text, sizeof text, "HttpServer: Got unknown widget ID: %d", values[0]);
            platform::problemReport().record(text, 2);
            return;
        }
        if (setMalformed && group.hasSet()) {
            reportRefusedSet(*param, "Web: the values set for parameter " + std::to_string(param->id()) +
                                         " are not whole numbers; it was not changed");
            group.valueCount = 5; // answered as a poll
        }
        const auto slot = static_cast<uint32_t>(guiIndex) + static_cast<uint32_t>(values[1]);
        group.viewSlot = slot >= 31 ? 30 : static_cast<int>(slot);
        param->refreshDisplay(group.viewSlot, 0);
        group.changed = takeAllChanges(*param, group.viewSlot);
        if (group.hasSet()) {
            AccessValues before = accessValues();
            writeRecordFor(context, group, *param, out);
            logAccessChanges(before, peer);
        } else {
            writeRecordFor(context, group, *param, out);
        }
        if (out.position() > recordEnd) {
            out.put(kRecordEnd);
            if (out.position() > kFlushWords)
                flush(false);
            recordEnd = out.position();
        }
    };
    // The numbers of a set (from the sixth on) must be whole numbers: a
    // sign, then digits. A group whose set holds anything else ("abc", "",
    // "1.5") is answered as a poll and its set refused.
    bool setMalformed = false;
    bool tokenHasDigits = false;
    bool tokenHasSign = false;
    auto endToken = [&] {
        if (valueIndex >= 5 && !tokenHasDigits)
            setMalformed = true;
        tokenHasDigits = tokenHasSign = false;
    };
    for (const char c : groups) {
        if (c >= '0' && c <= '9') {
            int64_t& number = numbers[static_cast<std::size_t>(valueIndex)];
            number = std::clamp(number * 10 + (negative ? -(c - '0') : (c - '0')), -kNumberLimit, kNumberLimit);
            tokenHasDigits = true;
        } else if (c == '-') {
            negative = true;
            if (tokenHasDigits || tokenHasSign)
                setMalformed = setMalformed || valueIndex >= 5;
            tokenHasSign = true;
        } else if (c == ',') {
            if (valueIndex == kGroupValues - 1)
                continue; // numbers past the last slot run into it, as ever
            endToken();
            ++valueIndex;
            negative = false;
            numbers[static_cast<std::size_t>(valueIndex)] = 0;
        } else if (c == '/') {
            endToken();
            processGroup(setMalformed);
            // Every group starts from zeros: a short group never inherits the
            // numbers of the one before it.
            std::fill(numbers.begin(), numbers.begin() + valueIndex + 1, 0);
            std::fill(values.begin(), values.begin() + valueIndex + 1, 0);
            negative = false;
            setMalformed = false;
            valueIndex = 0;
        } else if (valueIndex >= 5) {
            setMalformed = true;
        }
        // Any other character in the group's head is skipped; the digits
        // after it continue the number.
    }
    flush(true);
    return context.outcome;
}

} // namespace web
