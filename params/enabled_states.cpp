// Which parameters are enabled: derived from the values and enabled states of
// other parameters and from two facts of the decoder settings, one pass over
// the list in list order. Conditions named by several rules are computed once
// per pass at the row that sets them, from states set earlier in the pass.
#include <mutex>

#include "params/param_string.h"
#include "params/parameter_model.h"
#include "params/top_parameters.h"

namespace {

constexpr int kBackupPlayerOnId = 8097;
constexpr int kPasses = 3;

struct Conditions {
    bool web = false;
    bool decoder = false;
    bool backup = false;
    bool shortDrops = false;
    bool gps = false;
};

// Enabled and true (its value is not zero).
bool on(const Param* param)
{
    return param && param->enabled() && param->numericValue(0) != 0.0f;
}

float valueOf(const Param* param)
{
    return param ? param->numericValue(0) : 0.0f;
}

} // namespace

void ParameterModel::updateEnabledStates(CommonBase& top, int& cursor, NameRecord& section)
{
    std::lock_guard lock(mutex_);
    const DecoderSettings& settings = top.decoderSettings();
    Conditions c;
    cursor = 0;
    for (; cursor < walkLength(); ++cursor) {
        const tree::Row& row = tree::kRows[cursor];
        Param& param = *list_[static_cast<std::size_t>(cursor)];
        if (cursor == 0 || row.section != tree::kRows[cursor - 1].section)
            setSectionRecord(section, row.section);

        const Param* ref = row.ruleRef >= 0 ? parameterById(row.ruleRef) : nullptr;
        switch (row.rule) {
        case tree::EnableRule::Keep: break;
        case tree::EnableRule::Always: param.setEnabled(true); break;
        case tree::EnableRule::Web: param.setEnabled(c.web); break;
        case tree::EnableRule::Decoder: param.setEnabled(c.decoder); break;
        case tree::EnableRule::DecoderAndBackup: param.setEnabled(c.decoder && c.backup); break;
        case tree::EnableRule::ShortDrops: param.setEnabled(c.shortDrops); break;
        case tree::EnableRule::Gps: param.setEnabled(c.gps); break;
        case tree::EnableRule::On: param.setEnabled(on(ref)); break;
        case tree::EnableRule::EnabledOf: param.setEnabled(ref && ref->enabled()); break;
        case tree::EnableRule::GpsAndOn: param.setEnabled(c.gps && on(ref)); break;
        case tree::EnableRule::GpsAndNotOn: param.setEnabled(c.gps && !on(ref)); break;
        case tree::EnableRule::GpsAndCustomNmea:
            param.setEnabled(c.gps && ref && static_cast<int>(valueOf(ref)) == tree::kNmeaCustomDevice);
            break;
        case tree::EnableRule::MeasuredLoss:
            param.setEnabled(c.decoder && valueOf(ref) > 0.0f && valueOf(parameterById(tree::kOffBelowId)) > 0.0f);
            break;
        case tree::EnableRule::DecoderAndKeyAvailable:
            param.setEnabled(c.decoder && settings.streamKeyAvailable);
            break;
        case tree::EnableRule::PasswordTyped: param.setEnabled(settings.qmuxPassword[0] != '\0'); break;
        case tree::EnableRule::HashTyped: param.setEnabled(settings.qmuxHash[0] != '\0'); break;
        }

        switch (row.sets) {
        case tree::Condition::None: break;
        case tree::Condition::Web: c.web = on(&param); break;
        case tree::Condition::Decoder: c.decoder = on(&param); break;
        case tree::Condition::Backup: {
            const auto* file = dynamic_cast<const PString*>(&param);
            c.backup = file && file->value()[0] != '\0' && on(parameterById(kBackupPlayerOnId));
            break;
        }
        case tree::Condition::ShortDrops: c.shortDrops = on(&param) && c.decoder && c.backup; break;
        case tree::Condition::Gps: c.gps = on(&param); break;
        }

        // The pass keeps the same positions in step as the refresh walk,
        // without its threshold clamp.
        if (row.reapplyAttributes)
            reapplyAttributes(row, param);
        runStep(row.refreshStep, param, top, false);
    }
}

void ParameterModel::updateAllEnabledStates(CommonBase& top)
{
    std::lock_guard lock(mutex_);
    // A rule may read a later position (the stream group's header reads the
    // decoder switch after it), so changes need a second pass to settle; the
    // third is the fixed margin every caller relies on.
    for (int pass = 0; pass < kPasses; ++pass) {
        NameRecord section = NameRecord::of("FAKE DUMMY");
        int cursor = 0;
        updateEnabledStates(top, cursor, section);
    }
}
