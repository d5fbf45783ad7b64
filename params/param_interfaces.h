#pragma once
// The two small interfaces through which the web interface drives a slider
// and a text field of a parameter.

class Param;

class ParamSlider {
public:
    virtual ~ParamSlider() = default;
    virtual float position() const = 0;
    virtual float userPosition() const = 0;
    virtual float defaultPosition() const = 0;
    virtual float range() const = 0;
    virtual void setPosition(float position) = 0;
    // Normal step, step while dragging and fast step, in slider steps.
    virtual void steps(int& normal, int& normalDrag, int& fast) const;
};

class ParamTextfield {
public:
    ParamTextfield() = default;
    virtual ~ParamTextfield() = default;
    virtual int fieldWidth() const = 0;
    virtual const char* fieldText(int session) = 0;
    virtual void setFieldText(const char* text) = 0;
    virtual bool isPassword() const { return false; }
    virtual bool textFlag() const { return false; }
    virtual bool acceptsText(const char* text) const { (void)text; return true; }
    Param* param() const { return param_; }

protected:
    // Called from the parameter's constructor body, once its Param part exists.
    void bindParam(Param* param) { param_ = param; }

private:
    Param* param_ = nullptr;
};

// The web interface's way from a parameter to its interfaces; null when the
// parameter has none.
ParamSlider* asSlider(Param* param);
ParamTextfield* asTextfield(Param* param);
