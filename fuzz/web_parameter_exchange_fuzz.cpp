// The "/update" group text and the "/json" text on arbitrary bytes, against
// the decoder's real parameter tree: every reply stays framed (update
// records end with 9999 and their length words add up; the JSON reply opens
// with "{ ", closes with " }\n" and is UTF-8), and no set leaves a
// parameter outside its limits. Input: one byte choosing the protocol and the session, then
// the request text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_harness.h"
#include "params/param_float.h"
#include "params/param_int.h"
#include "platform/codepage.h"
#include "support/params/model_fakes.h"
#include "web/parameter_exchange.h"

namespace {

struct Exchange {
    // Refused sets (many inputs make them) are reported to the quiet log.
    fuzz::QuietModelOwner owner;
    ModelOnFakes tree{ModelSetup{.owner = &owner}};
    web::ProgramExchangeModel model{tree.model(), tree.top(), tree.owner()};
    web::ParameterExchange exchange{model};
    web::ReplyWriter reply;
};

Exchange& exchange()
{
    static auto* instance = new Exchange; // lives for the whole run
    return *instance;
}

void checkUpdateFrame(const uint8_t* bytes, std::size_t length)
{
    fuzz::require(length % 2 == 0, "whole words");
    const std::size_t words = length / 2;
    auto word = [&](std::size_t i) { return static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8); };
    std::size_t i = 0;
    while (i < words) {
        fuzz::require(i + 3 < words, "record head inside the reply");
        i += 3 + word(i + 1);
        fuzz::require(i < words && word(i) == 9999, "record ends with 9999");
        ++i;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietConfig();
    exchange();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InputReader reader(data, size);
    const uint8_t choice = reader.byte();
    const auto text = reader.rest();
    Exchange& state = exchange();
    const int guiIndex = (choice & 2) != 0 ? 29 : 3;
    state.reply.begin(nullptr, false);
    state.reply.beginDeferred(); // kept in memory, never sent
    // The writer's kept bytes are what a client would receive.
    std::string target((choice & 1) != 0 ? "/json-1/" : "/update-1/");
    target.append(reinterpret_cast<const char*>(text.data()), text.size());
    if ((choice & 1) != 0) {
        state.exchange.runJson(target, guiIndex, state.reply, true);
    } else {
        state.exchange.runUpdate(target, guiIndex, -1, state.reply, true, false);
    }
    const std::string& sent = state.reply.deferredBytes();
    if ((choice & 1) != 0) {
        fuzz::require(sent.starts_with("{ ") && sent.ends_with(" }\n"), "JSON reply envelope");
        fuzz::require(platform::isUtf8(sent), "JSON reply in UTF-8");
    } else {
        checkUpdateFrame(reinterpret_cast<const uint8_t*>(sent.data()), sent.size());
    }
    for (Param* param : state.tree.model().parameters()) {
        if (auto* number = dynamic_cast<PFloat*>(param))
            fuzz::require(std::isfinite(number->value()), "float values stay finite");
        if (auto* port = dynamic_cast<PDec*>(param))
            fuzz::require(port->value() >= port->minimum() && port->value() <= port->maximum(),
                          "decimal values stay within their limits");
    }
    return 0;
}
