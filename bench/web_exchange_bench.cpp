// What a poll of the web interface costs the request worker: one "/update"
// reply naming every parameter of the decoder's tree (all records forced, as
// a page that opens or a remote-control client asks) and one "/json" read of
// every parameter. The reply is built and kept, never sent.
#include <string>

#include <benchmark/benchmark.h>

#include "support/params/model_fakes.h"
#include "web/parameter_exchange.h"

namespace {

struct ExchangeBench {
    // GCC 12 warns, wrongly, that the copy inside `"text" + std::string`
    // may overlap itself (-Wrestrict, GCC bugs 105329 and 105651); off for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    ExchangeBench()
    {
        for (Param* param : tree.model().parameters()) {
            if (param->id() < 0)
                continue;
            groups += std::to_string(param->id()) + ",0,400,100,1/";
            json += (json.size() > 1 ? "," : "") + ("\"" + std::to_string(param->id()) + "\":{}");
        }
        json = "/json-1/{" + json + "}";
    }
#pragma GCC diagnostic pop
    ModelOnFakes tree;
    web::ProgramExchangeModel model{tree.model(), tree.top(), tree.owner()};
    web::ParameterExchange exchange{model};
    web::ReplyWriter reply;
    std::string groups = "/update-1/";
    std::string json;
};

void BM_UpdateReplyWholeTree(benchmark::State& state)
{
    ExchangeBench bench;
    for (auto _ : state) {
        bench.reply.begin(nullptr, false);
        bench.reply.beginDeferred(); // kept, never sent
        bench.exchange.runUpdate(bench.groups, 29, -1, bench.reply, false, false);
    }
}
BENCHMARK(BM_UpdateReplyWholeTree)->Unit(benchmark::kMicrosecond);

void BM_JsonReadWholeTree(benchmark::State& state)
{
    ExchangeBench bench;
    for (auto _ : state) {
        bench.reply.begin(nullptr, false);
        bench.reply.beginDeferred();
        bench.exchange.runJson(bench.json, 29, bench.reply, false);
    }
}
BENCHMARK(BM_JsonReadWholeTree)->Unit(benchmark::kMicrosecond);

void BM_ObjectsScript(benchmark::State& state)
{
    ExchangeBench bench;
    for (auto _ : state) {
        bench.reply.begin(nullptr, false);
        bench.reply.beginDeferred();
        bench.exchange.writeObjectsJs(bench.reply, -1, 29);
    }
}
BENCHMARK(BM_ObjectsScript)->Unit(benchmark::kMicrosecond);

} // namespace
