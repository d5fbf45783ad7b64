/*
 * Runs a button's stored action when a session presses it, provided the button is enabled and that
 * session may edit it. Access changes refresh the per-session rights that run later checks.
 */
#include "params/param_button.h"

void ParamAction::invoke(int session)
{
    // An empty method makes the press a no-op.
    if (method_)
        method_(session);
}

void ParamAction::run(int session) { invoke(session); }

PButton::PButton(ParamOwner* owner, char* textBuffers, int id, Method method, const DisplayFormats& formats)
    : Param(owner, textBuffers, id, ParamType::Button, formats), ParamButton(std::move(method), std::string())
{
}

void PButton::applyAccess(int threshold, int level, int groupMask,
                          const std::array<int, kSessionCount>& viewGroups,
                          const std::array<int, kSessionCount>& editGroups)
{
    Param::applyAccess(threshold, level, groupMask, viewGroups, editGroups);
    // The base call handles only the view side and ignores the edit groups, so the edit rights are
    // updated here.
    updateEditRights(editableForSession_, editable_, groupMask, editGroups);
}

bool PButton::isEditable(int session) const
{
    // A negative session asks only for the general flag and skips the per-session right.
    return editable_ && (session < 0 || editableForSession_.get(session));
}

Param* PButton::setEditable(bool flag)
{
    if (flag != editable_) {
        editable_ = flag;
        // Index 30 has no partners, so this marks the program's own index alone.
        markEditChanged(kProgramSession);
    }
    return this;
}

Param* PButton::markEditChanged(int session)
{
    editChangedForSession_.markByPairingRule(session);
    noteOwnerChanged();
    return this;
}

void PButton::run(int session)
{
    // A press from a session that may not use the button, or while it is
    // disabled, does nothing: the action (key derivation) must not run.
    if (!enabled() || !isEditable(session))
        return;
    invoke(session);
}
