#pragma once
// The one object that owns every parameter of the program: the list in tree
// order, the index from parameter ID to list position, one text area per
// session index, the option lists of the device and interface choices, the
// GPS status values, and the one lock that serialises everything that walks
// or changes the parameters.
//
// Locking: every walk here takes modelMutex() for its whole run. The web
// request handler holds it around a whole request, the settings file's save
// and load take it (with a bounded wait) around their walks. It is recursive,
// so a holder may call the walks.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "params/decoder_tree_table.h"
#include "params/model_mutex.h"
#include "params/param.h"
#include "params/param_enum.h"
#include "params/status_texts.h"
#include "params/value_param.h"

class CommonBase;
class ParameterModel;
class PFloat;
class PString;
class SoundcardLister;
class StreamKeyActions;

// The application object as the parameters see it: the owner every
// parameter reports to. The program's application object is one; tests make
// their own.
class ModelOwner : public ParamOwner {
public:
    ModelOwner() = default;

    void noteParametersChanged() override { parametersChanged_.store(true, std::memory_order_relaxed); }
    bool isModelReady() const override { return modelReady_.load(std::memory_order_acquire); }
    void markLayoutChanged(int session) override;
    Param* findParameter(int id) override;

    // Set once the model and its tree are complete (until then parameters
    // make no layout marks).
    void attachModel(ParameterModel* model);
    ParameterModel* model() const { return model_; }

    // Set by every change mark of a parameter, never cleared by parameters.
    bool parametersChanged() const { return parametersChanged_.load(std::memory_order_relaxed); }
    void clearParametersChanged() { parametersChanged_.store(false, std::memory_order_relaxed); }

    // Time offset into the sample history for the scope producers: -1 until
    // the first web request was served, then 0.
    float scopeTimeOffset() const { return scopeTimeOffset_.load(std::memory_order_relaxed); }

    // The buttons' actions; null until the stream-key side exists (the
    // buttons then do nothing).
    void setStreamKeyActions(StreamKeyActions* actions) { streamKeyActions_ = actions; }
    StreamKeyActions* streamKeyActions() const { return streamKeyActions_; }

    // Brings the parameters up to date for one web request of the session
    // with this GUI index (2 x slot + 3, or 29 for remote control): the
    // refresh walk, the status texts, the session's sample-history read
    // positions, the scope offset and the enabled states. Changes parameters
    // only, never the running decoder.
    void refreshParameters(CommonBase& top, int guiIndex);

private:
    ParameterModel* model_ = nullptr;
    std::atomic<bool> modelReady_{false};
    std::atomic<bool> parametersChanged_{false};
    std::atomic<float> scopeTimeOffset_{-1.0f};
    StreamKeyActions* streamKeyActions_ = nullptr;
};

class ParameterModel {
public:
    static constexpr int kIndexSize = kParamIdCount;
    static constexpr int kSaveWholeListId = 10387;

    // Builds the option lists and then the whole tree. `soundcards` may be
    // null (no audio library): both device choices then offer only
    // "No sound cards found".
    ParameterModel(CommonBase& top, ModelOwner& owner, SoundcardLister* soundcards);
    ~ParameterModel();
    ParameterModel(const ParameterModel&) = delete;
    ParameterModel& operator=(const ParameterModel&) = delete;

    // ---- the list ----
    int parameterCount() const { return static_cast<int>(list_.size()); }
    std::span<Param* const> parameters() const { return {list_.data(), list_.size()}; }
    Param* parameterAt(int position) const;
    // Null for a negative ID, an ID of 14042 or above, or an ID without a parameter.
    Param* parameterById(int id) const;
    PFloat* floatParameterById(int id) const;
    PString* stringParameterById(int id) const;
    // List position of an ID, or -1.
    int positionOf(int id) const;
    // [first, last) of the positions in a group; 10387 is the whole list.
    // False when `groupId` names no group level.
    bool groupRange(int groupId, int& first, int& last) const;
    // The next visible group level one level below `groupId`, for the menu.
    Param* nextChildLevel(int groupId, int startId, int& cursor) const;

    // Appends a parameter (the model takes ownership) and indexes its ID.
    void registerParameter(int id, std::unique_ptr<Param> param, int position);

    // ---- per-session state ----
    char* sessionText() { return sessionText_.get(); }
    void markLayoutChanged(int session) { layoutChanged_.markByPairingRule(session); }
    bool takeLayoutChanged(int session) { return layoutChanged_.take(session); }

    // ---- option lists ----
    const std::vector<EnumOption>& outputDevices() const { return outputDevices_; }
    const std::vector<EnumOption>& inputDevices() const { return inputDevices_; }
    const std::vector<EnumOption>& networkInterfaces() const { return networkInterfaces_; }
    const std::vector<EnumOption>& fixedOptions(tree::OptionList list) const;

    // ---- GPS status values shown by the status displays (read under modelMutex()) ----
    const GpsStatusValues& statusValues() const { return status_; }

    // ---- the lock and the load/refresh hand-over ----
    ModelMutex& modelMutex() { return mutex_; }
    // Set by the settings loader while it applies a file; a refresh after a
    // web change skips its walk meanwhile.
    void setLoading(bool loading) { loading_.store(loading, std::memory_order_release); }
    bool loading() const { return loading_.load(std::memory_order_acquire); }
    bool refreshing() const { return refreshing_.load(std::memory_order_acquire); }

    // ---- the walks (each takes modelMutex()) ----
    // Copies every parameter into DecoderSettings and the web server
    // settings, in tree order. `cursor` ends at the list length and
    // `section` at the last section's name.
    void parametersToSettings(CommonBase& top, int& cursor, NameRecord& section);
    // The copy, then the decoder host pushes the differences into the
    // running objects.
    void applyAllParameters(CommonBase& top);
    // The refresh walk: attributes, display multipliers, the measured loss,
    // the multicast interface address and the key terminator; with
    // `clampOffBelow`, keeps the short-drop off threshold at or below the on
    // threshold. No other value travels from the settings to the parameters.
    void settingsToParameters(CommonBase& top, int& cursor, NameRecord& section, bool clampOffBelow);
    // The refresh walk with the clamp, after a web change; skipped while a
    // settings file is being loaded.
    void refreshFromSettings(CommonBase& top);
    // One enabled-state pass (with the refresh steps, without the clamp).
    void updateEnabledStates(CommonBase& top, int& cursor, NameRecord& section);
    // Three passes, so that rules reading later positions settle.
    void updateAllEnabledStates(CommonBase& top);
    // Rebuilds the GPS status values from the instance configuration and
    // sets the twelve status displays.
    void updateStatusTexts(CommonBase& top);

private:
    friend class DecoderTreeBuilder;

    void buildOptionLists(CommonBase& top, SoundcardLister* soundcards);
    void runStep(tree::WalkStep step, Param& param, CommonBase& top, bool clampOffBelow);
    void reapplyAttributes(const tree::Row& row, Param& param);
    void resolveInterfaceAddress(Param& param, CommonBase& top);
    void applyWindowMultiplier(Param& param);
    void showMeasuredLoss(Param& param, CommonBase& top);
    void clampOffBelow(Param& param);
    static void setSectionRecord(NameRecord& section, tree::Section name);
    // The walks pair list position p with row p; the list is built from the
    // rows, so both have the same length.
    int walkLength() const { return parameterCount() < tree::kPositionCount ? parameterCount() : tree::kPositionCount; }

    ModelMutex mutex_;
    ModelOwner& owner_;
    std::vector<int> index_;
    std::vector<std::unique_ptr<Param>> owned_;
    std::vector<Param*> list_;
    std::unique_ptr<char[]> sessionText_;
    SessionFlags layoutChanged_{false};
    std::vector<EnumOption> inputDevices_;
    std::vector<EnumOption> outputDevices_;
    std::vector<EnumOption> networkInterfaces_;
    std::vector<EnumOption> deEmphasis_;
    std::vector<EnumOption> testTones_;
    std::vector<EnumOption> nmeaPorts_;
    std::vector<EnumOption> baudRates_;
    GpsStatusValues status_;
    std::atomic<bool> loading_{false};
    std::atomic<bool> refreshing_{false};
    // The active key as the copy walk found it, between its two key steps.
    char rememberedKey_[33] = {};
};
