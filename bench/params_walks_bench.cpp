// The parameter walks that run for every poll of every open browser: the
// per-request refresh (refresh walk, status texts, history positions, three
// enabled-state passes) and the copy into the decoder settings after a change.
#include <memory>

#include <benchmark/benchmark.h>

#include "params/param_int.h"
#include "params/parameter_model.h"
#include "params/top_parameters.h"
#include "status/instance_config.h"
#include "support/params/fake_old_samples.h"

namespace {

// Network and key changes are dropped here, so their cost stays out of the timings; the settings
// and both histories live in the host itself.
class BenchHost : public DecoderHostServices {
public:
    QuillmuxInstanceConfig& instanceConfig() override { return config; }
    // Indexes 0 and 1 pick a history; -1 or 2 gives null instead of reaching outside the array.
    OldSamples* sampleHistory(int which) override { return which >= 0 && which < 2 ? &histories[which] : nullptr; }
    void applyNetworkSettings() override {}
    void setAuthenticationKey(const char*) override {}

    QuillmuxInstanceConfig config;
    FakeOldSamples histories[2];
};

struct BenchModel {
    BenchModel()
    {
        top = std::make_unique<QuillmuxParameters>(std::make_unique<SettingsPaths>(), nullptr,
                                                   std::make_unique<BenchHost>(), nullptr, nullptr, nullptr);
        model = std::make_unique<ParameterModel>(*top, owner, nullptr);
        owner.attachModel(model.get());
        model->applyAllParameters(*top);
        model->updateAllEnabledStates(*top);
    }
    // Detaches first, since the owner outlives the model and would otherwise be left with a
    // dangling pointer.
    ~BenchModel() { owner.attachModel(nullptr); }

    // Declaration order matters: destruction runs in reverse, so the model goes before the
    // parameters it was built on.
    ModelOwner owner;
    std::unique_ptr<QuillmuxParameters> top;
    std::unique_ptr<ParameterModel> model;
};

void BM_RefreshForWebRequest(benchmark::State& state)
{
    // Built before the loop, so construction and the first full apply are not timed.
    BenchModel m;
    for (auto _ : state)
        m.owner.refreshParameters(*m.top, 3);
}
BENCHMARK(BM_RefreshForWebRequest);

void BM_ApplyAfterChange(benchmark::State& state)
{
    BenchModel m;
    auto* port = dynamic_cast<PDec*>(m.model->parameterById(4647));
    long long value = 9000;
    for (auto _ : state) {
        port->setValue(value);
        // Alternates 9000, 9001, 9000, so each pass sets a number unlike the previous one.
        value = value == 9000 ? 9001 : 9000;
        m.model->refreshFromSettings(*m.top);
        m.model->applyAllParameters(*m.top);
        m.model->updateAllEnabledStates(*m.top);
    }
}
BENCHMARK(BM_ApplyAfterChange);

} // namespace
