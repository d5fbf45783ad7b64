#pragma once
// A parameter owner for tests: counts the marks a parameter makes and holds
// the 31 session text areas a parameter model would hold.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "params/param.h"

class FakeParamOwner : public ParamOwner {
public:
    FakeParamOwner() : textAreas(new char[kSessionCount * kSessionTextSize]()) {}

    void noteParametersChanged() override { parametersChanged.store(true); }
    bool isModelReady() const override { return modelReady; }
    void markLayoutChanged(int session) override { layoutMarks.push_back(session); }
    Param* findParameter(int id) override
    {
        auto it = byId.find(id);
        return it == byId.end() ? nullptr : it->second;
    }
    void reportRejected(std::string_view line) override { rejected.emplace_back(line); }

    char* textBuffers() { return textAreas.get(); }

    std::unique_ptr<char[]> textAreas;
    std::atomic<bool> parametersChanged{false};
    bool modelReady = true;
    std::vector<int> layoutMarks;
    std::map<int, Param*> byId;
    std::vector<std::string> rejected;
};
