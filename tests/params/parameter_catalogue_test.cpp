// The catalogue against the built parameter tree: the two come from
// different tables, so a transcription fault in either shows up here.
#include <memory>
#include <set>
#include <string_view>

#include <gtest/gtest.h>

#include "catalogue/catalogue_data.h"
#include "catalogue/help_text_table.h"
#include "catalogue/parameter_id_names.h"
#include "params/parameter_model.h"
#include "params/top_parameters.h"

namespace {

struct BuiltTree {
    BuiltTree()
    {
        top.reset(new QuillmuxParameters(std::make_unique<SettingsPaths>(), nullptr, nullptr, nullptr, nullptr,
                                         nullptr));
        model = std::make_unique<ParameterModel>(*top, owner, nullptr);
        owner.attachModel(model.get());
    }
    ModelOwner owner;
    std::unique_ptr<QuillmuxParameters> top;
    std::unique_ptr<ParameterModel> model;
};

TEST(ParameterCatalogue, EveryIdOfTheTreeHasItsName)
{
    BuiltTree tree;
    std::set<int> treeIds;
    for (Param* p : tree.model->parameters()) {
        if (p->id() == -1) {
            EXPECT_STREQ(parameterIdName(p->id()), "ID_NONE");
            continue;
        }
        EXPECT_STRNE(parameterIdName(p->id()), "Unknown ID") << p->id();
        treeIds.insert(p->id());
    }
    std::set<int> catalogueIds;
    for (size_t i = 0; i < catalogue_data::kParameterIdNameCount; ++i) {
        const int id = catalogue_data::kParameterIdNames[i].id;
        if (id != -1 && id != 14042 && id != 10387)
            catalogueIds.insert(id);
    }
    EXPECT_EQ(treeIds, catalogueIds);
}

// Names say whether a value is saved, with known exceptions: the FM output
// device is saved although named unsaved, the test tone, the measured loss
// and the two receiver feedback values are not saved although named as
// settings, and the scope displays keep their saved flag (they share the
// empty key of their section).
TEST(ParameterCatalogue, SavedFlagsFollowTheNames)
{
    const std::set<int> savedThoughNamedUnsaved = {9048, 10252, 10251, 10172, 10173};
    const std::set<int> unsavedThoughNamedSetting = {10174, 10175, 10176, 13185, 11714, 11715};
    BuiltTree tree;
    for (Param* p : tree.model->parameters()) {
        if (p->id() == -1 || p->valueCount() <= 0)
            continue;
        const bool namedSetting = std::string_view(parameterIdName(p->id())).starts_with("PARAM_");
        bool expectSaved = namedSetting;
        if (savedThoughNamedUnsaved.count(p->id()))
            expectSaved = true;
        if (unsavedThoughNamedSetting.count(p->id()))
            expectSaved = false;
        EXPECT_EQ(p->isSaved(), expectSaved) << p->id() << " " << parameterIdName(p->id());
    }
}

TEST(ParameterCatalogue, HelpEntriesBelongToTheTree)
{
    BuiltTree tree;
    for (size_t e = 0; e < catalogue_data::kHelpTextEntryCount; ++e) {
        const int id = catalogue_data::kHelpTextEntries[e].id;
        EXPECT_NE(tree.model->parameterById(id), nullptr) << id;
    }
}

} // namespace
