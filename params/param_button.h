#pragma once
// Push buttons: a bound call that runs with the pressing session's index.

#include <functional>
#include <string>

#include "params/param.h"

// A bound call to an operation of the target object; empty = no operation.
class ParamAction {
public:
    using Method = std::function<void(int session)>;

    explicit ParamAction(Method method) : method_(std::move(method)) {}
    virtual ~ParamAction() = default;
    virtual void run(int session);
    bool hasMethod() const { return static_cast<bool>(method_); }

protected:
    void invoke(int session);

private:
    Method method_;
};

class ParamButton : public ParamAction {
public:
    ParamButton(Method method, std::string label) : ParamAction(std::move(method)), label_(std::move(label)) {}
    const std::string& label() const { return label_; }

private:
    std::string label_;
};

// Runs its action only while enabled and editable for the pressing session.
class PButton : public Param, public ParamButton {
public:
    PButton(ParamOwner* owner, char* textBuffers, int id, Method method, const DisplayFormats& formats);

    void applyAccess(int threshold, int level, int groupMask,
                     const std::array<int, kSessionCount>& viewGroups,
                     const std::array<int, kSessionCount>& editGroups) override;
    bool isEditable(int session) const override;
    Param* setEditable(bool flag) override;
    Param* markEditChanged(int session) override;
    bool takeEditChanged(int session) override { return editChangedForSession_.take(session); }
    // Pressing from session index `session`.
    void run(int session) override;

private:
    bool editable_ = true;
    SessionFlags editableForSession_{true};
    SessionFlags editChangedForSession_{false};
};
