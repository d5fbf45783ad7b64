#pragma once
// Builds the decoder's parameter list from the table of rows: every
// parameter with its defaults, section, keys, ranges, option lists and
// attributes, in list order, registered with the model.
class CommonBase;
class ModelOwner;
class ParameterModel;

class DecoderTreeBuilder {
public:
    static void build(ParameterModel& model, CommonBase& top, ModelOwner& owner);
};
