#pragma once
// Fakes of the services the parameter model uses (interfaces, sound cards,
// decoder host) and a fixture that builds the whole model on them.
#include <memory>
#include <string>
#include <vector>

#include "params/model_services.h"
#include "params/parameter_model.h"
#include "params/top_parameters.h"
#include "status/instance_config.h"
#include "support/params/fake_old_samples.h"

class FakeInterfaceSource : public NetworkInterfaceSource {
public:
    explicit FakeInterfaceSource(std::vector<InterfaceEntry> entries) : entries_(std::move(entries)) {}
    int count() override
    {
        ++countCalls;
        return static_cast<int>(entries_.size());
    }
    InterfaceEntry at(int index) const override
    {
        if (index < 0 || index >= static_cast<int>(entries_.size()))
            return InterfaceEntry{"Invalid index", "0.0.0.0"};
        return entries_[static_cast<std::size_t>(index)];
    }
    int countCalls = 0;

private:
    std::vector<InterfaceEntry> entries_;
};

// Lists the same devices for both directions; sorts rows by label.
class FakeSoundcardLister : public SoundcardLister {
public:
    explicit FakeSoundcardLister(std::vector<SoundcardEntry> devices) : devices_(std::move(devices)) {}
    std::vector<SoundcardEntry> listSoundcards(int) override { return devices_; }
    void sortSoundcardList(std::vector<EnumOption>& rows) override;

private:
    std::vector<SoundcardEntry> devices_;
};

class CountingHistory : public FakeOldSamples {
public:
    void finishPendingResizeIfIdle() override { ++resizeChecks; }
    int resizeChecks = 0;
};

class FakeDecoderHost : public DecoderHostServices {
public:
    // `destroyed` (optional) receives "host" when the host is destroyed.
    explicit FakeDecoderHost(std::vector<std::string>* destroyed = nullptr);
    ~FakeDecoderHost() override;

    QuillmuxInstanceConfig& instanceConfig() override { return *config; }
    OldSamples* sampleHistory(int which) override { return which >= 0 && which < 2 ? &histories[which] : nullptr; }
    void applyNetworkSettings() override { ++applyCalls; }
    void setAuthenticationKey(const char* key) override { keys.emplace_back(key); }

    std::shared_ptr<QuillmuxInstanceConfig> config;
    CountingHistory histories[2];
    int applyCalls = 0;
    std::vector<std::string> keys;

private:
    std::vector<std::string>* destroyed_;
};

struct ModelSetup {
    std::vector<InterfaceEntry> interfaces;
    std::vector<SoundcardEntry> soundcards; // empty: "No sound cards found"
    // The model's owner (not owned; outlives the fixture). Null: the
    // fixture's own, which writes refused values to standard error.
    ModelOwner* owner = nullptr;
};

// The model as the program builds it, on fakes.
class ModelOnFakes {
public:
    explicit ModelOnFakes(const ModelSetup& setup = {});
    ~ModelOnFakes();

    ParameterModel& model() { return *model_; }
    QuillmuxParameters& top() { return *top_; }
    DecoderSettings& settings() { return top_->decoderSettings(); }
    FakeDecoderHost& host() { return *host_; }
    FakeInterfaceSource& interfaces() { return *interfaces_; }
    ModelOwner& owner() { return *owner_; }

    Param& at(int id);
    template <class T>
    T& as(int id)
    {
        return dynamic_cast<T&>(at(id));
    }
    // Clears every session's change marks of every parameter.
    void clearChangeMarks();

private:
    ModelOwner ownOwner_;
    ModelOwner* owner_ = &ownOwner_;
    FakeDecoderHost* host_ = nullptr;
    FakeInterfaceSource* interfaces_ = nullptr;
    std::unique_ptr<FakeSoundcardLister> soundcards_;
    std::unique_ptr<QuillmuxParameters> top_;
    std::unique_ptr<ParameterModel> model_;
};
