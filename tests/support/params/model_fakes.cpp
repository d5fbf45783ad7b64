/*
 * Builds a parameter model on fake services and takes it down in a fixed order. The top parameters
 * own the host and interface fakes, while the fixture keeps plain pointers to them for tests to
 * look into.
 */
#include "support/params/model_fakes.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "params/param_enum.h"

void FakeSoundcardLister::sortSoundcardList(std::vector<EnumOption>& rows)
{
    // Stable, so rows with equal labels keep their listed order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const EnumOption& a, const EnumOption& b) { return a.label < b.label; });
}

FakeDecoderHost::FakeDecoderHost(std::vector<std::string>* destroyed)
    : config(std::make_shared<QuillmuxInstanceConfig>()), destroyed_(destroyed)
{
}

FakeDecoderHost::~FakeDecoderHost()
{
    if (destroyed_)
        destroyed_->push_back("host");
}

ModelOnFakes::ModelOnFakes(const ModelSetup& setup)
{
    if (setup.owner != nullptr)
        owner_ = setup.owner;
    auto host = std::make_unique<FakeDecoderHost>();
    auto interfaces = std::make_unique<FakeInterfaceSource>(setup.interfaces);
    // Taken before the moves below empty the unique_ptrs; valid as long as top_ lives.
    host_ = host.get();
    interfaces_ = interfaces.get();
    // With no sound cards the pointer stays null, and the model is given null instead of a lister.
    if (!setup.soundcards.empty())
        soundcards_ = std::make_unique<FakeSoundcardLister>(setup.soundcards);
    auto config = host->config;
    top_ = std::make_unique<QuillmuxParameters>(std::make_unique<SettingsPaths>(), nullptr, std::move(host),
                                                std::move(interfaces), nullptr, std::move(config));
    model_ = std::make_unique<ParameterModel>(*top_, *owner_, soundcards_.get());
    owner_->attachModel(model_.get());
}

ModelOnFakes::~ModelOnFakes()
{
    // Detached first so the owner holds no pointer to a destroyed model; the model then goes
    // before top_, which it was built on.
    owner_->attachModel(nullptr);
    model_.reset();
    top_.reset();
}

Param& ModelOnFakes::at(int id)
{
    Param* param = model_->parameterById(id);
    if (!param)
        throw std::runtime_error("no parameter " + std::to_string(id));
    return *param;
}

void ModelOnFakes::clearChangeMarks()
{
    for (Param* param : model_->parameters())
        for (int s = 0; s < kSessionCount; ++s)
            param->takeChanged(s);
}
