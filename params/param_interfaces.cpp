/*
 * Gives sliders their default steps and casts a Param across to its slider or text field side;
 * null stays null.
 */
#include "params/param_interfaces.h"

#include "params/param.h"

void ParamSlider::steps(int& normal, int& normalDrag, int& fast) const
{
    normal = 1;
    normalDrag = 1;
    fast = 10;
}

ParamSlider* asSlider(Param* param)
{
    return dynamic_cast<ParamSlider*>(param);
}

ParamTextfield* asTextfield(Param* param)
{
    return dynamic_cast<ParamTextfield*>(param);
}
