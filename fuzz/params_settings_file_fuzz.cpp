// Feeds arbitrary bytes to the settings-file reader and applies them to a
// real parameter model, as a start-up load would. Checks what the program
// relies on:
// - parsing in one piece and in chunks gives the same map;
// - an escaped text value never holds a line break and reads back as it was
//   (a line break of any form as LF);
// - whatever the file says, the model afterwards writes exactly the program's
//   own sections and keys (no value can add lines), and that text, once
//   settled, reads back into the same values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <iterator>
#include <utility>
#include <vector>

#include "fuzz/fuzz_harness.h"
#include "params/parameter_model.h"
#include "params/settings_file.h"
#include "params/settings_map.h"
#include "params/top_parameters.h"

namespace {

// The text with every line break, whatever its form, as LF; in `out`.
void normaliseLineBreaks(std::string_view text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
}

class QuietOwner : public ModelOwner {
public:
    void reportRejected(std::string_view) override {}
};

// A whole parameter tree as the program builds it at start-up.
struct WholeModel {
    WholeModel()
    {
        top = std::make_unique<QuillmuxParameters>(std::make_unique<SettingsPaths>(), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
        model = std::make_unique<ParameterModel>(*top, owner, nullptr);
        owner.attachModel(model.get());
    }

    QuietOwner owner;
    std::unique_ptr<QuillmuxParameters> top;
    std::unique_ptr<ParameterModel> model;
};

// Whether two maps hold the same sections and keys, whatever their values
// (a section without keys counts as absent). Compared in place: the check
// runs for every input and copies no names.
bool sameKeys(const SettingsMap& a, const SettingsMap& b)
{
    auto nextWithKeys = [](SettingsMap::const_iterator it, SettingsMap::const_iterator end) {
        while (it != end && it->second.empty())
            ++it;
        return it;
    };
    auto x = nextWithKeys(a.begin(), a.end());
    auto y = nextWithKeys(b.begin(), b.end());
    while (x != a.end() && y != b.end()) {
        if (x->first != y->first || x->second.size() != y->second.size())
            return false;
        for (auto k = x->second.begin(), l = y->second.begin(); k != x->second.end(); ++k, ++l)
            if (k->first != l->first)
                return false;
        x = nextWithKeys(std::next(x), a.end());
        y = nextWithKeys(std::next(y), b.end());
    }
    return x == a.end() && y == b.end();
}

// The one model of the run, and what a fresh one holds: every parameter's
// value texts and the sections and keys it writes, by list position. A
// model costs far more to build than an input to check, so each input
// starts from this state and is undone afterwards (resetModel), as if the
// model were new.
struct Baseline {
    Baseline()
    {
        std::lock_guard lock(model.model->modelMutex());
        // The state a load leaves every parameter in, before any input.
        applySettingsMap(SettingsMap{}, model.model->parameters());
        for (Param* p : model.model->parameters()) {
            std::vector<std::string> texts;
            for (int32_t i = 0; i < p->valueCount(); ++i)
                texts.emplace_back(p->valueText(i) ? p->valueText(i) : "");
            valueTexts.push_back(std::move(texts));
            SettingsMap one;
            collectSettings(std::span<Param* const>(&p, 1), false, one);
            keys.push_back(std::move(one));
        }
        clearMarks();
    }

    bool atBaseline(std::size_t position)
    {
        Param* p = model.model->parameters()[position];
        const auto& texts = valueTexts[position];
        if (p->valueCount() != static_cast<int32_t>(texts.size()))
            return false;
        for (int32_t i = 0; i < p->valueCount(); ++i)
            if (texts[static_cast<std::size_t>(i)] != (p->valueText(i) ? p->valueText(i) : ""))
                return false;
        return true;
    }

    // Puts the named parameters back to their first values and clears the
    // change marks they and the model were given. The others were only set
    // to their own texts, which marks nothing: true when none has a mark.
    bool resetModel(const std::vector<std::size_t>& positions)
    {
        const std::span<Param* const> params = model.model->parameters();
        for (std::size_t n : positions) {
            for (std::size_t i = 0; i < valueTexts[n].size(); ++i)
                params[n]->setValueText(static_cast<int>(i), valueTexts[n][i].c_str());
        }
        named.assign(params.size(), false);
        for (std::size_t n : positions)
            named[n] = true;
        bool othersUnmarked = true;
        for (std::size_t n = 0; n < params.size(); ++n) {
            // Every mark also marks the program's own session.
            if (!named[n]) {
                othersUnmarked = othersUnmarked && !params[n]->takeChanged(kProgramSession);
                continue;
            }
            for (int session = 0; session < kSessionCount; ++session)
                params[n]->takeChanged(session);
        }
        for (int session = 0; session < kSessionCount; ++session)
            model.model->takeLayoutChanged(session);
        model.owner.clearParametersChanged();
        return othersUnmarked;
    }

    void clearMarks()
    {
        for (int session = 0; session < kSessionCount; ++session) {
            for (Param* p : model.model->parameters()) {
                p->takeChanged(session);
                p->takeEditChanged(session);
            }
            model.model->takeLayoutChanged(session);
        }
        model.owner.clearParametersChanged();
    }

    WholeModel model;
    std::vector<std::vector<std::string>> valueTexts;
    std::vector<SettingsMap> keys;
    std::vector<bool> named; // resetModel's, kept for its capacity
};

// What one input builds, kept from input to input so that an input costs
// its work and not its allocations: the maps' memory (given back whole
// before each input) and the buffers, which keep their capacity. Everything
// is cleared or overwritten before use, so no input sees what the one
// before left.
struct InputScratch {
    void clear()
    {
        maps.release();
        positions.clear();
        named.clear();
    }

    // Enough for the maps of the largest input (-max_len); more comes from
    // the heap.
    static constexpr std::size_t kMapMemoryBytes = 4u << 20;
    std::unique_ptr<char[]> mapMemory{new char[kMapMemoryBytes]};
    SettingsArena maps{mapMemory.get(), kMapMemoryBytes};
    std::string escaped;
    std::string normalised;
    std::vector<std::size_t> positions;
    std::vector<Param*> named;
    std::string written;
    std::string settled;
    std::string again;
};

Baseline& baseline()
{
    // Never destroyed: the fuzzer ends the process without tearing it down.
    static Baseline& made = *new Baseline;
    return made;
}

InputScratch& scratch()
{
    static InputScratch& made = *new InputScratch;
    return made;
}

// The parameters the file names (a section and key of theirs are in it):
// the only ones whose values it can change. Into `positions`.
void findNamedPositions(const SettingsMap& file, std::span<Param* const> params, std::vector<std::size_t>& positions)
{
    for (std::size_t n = 0; n < params.size(); ++n) {
        Param* p = params[n];
        if (p == nullptr || !p->isSaved() || p->sectionNames() == nullptr)
            continue;
        const auto section = file.find(std::string_view(p->sectionNames()->chosen()));
        if (section == file.end())
            continue;
        for (int32_t i = 0; i < p->valueCount(); ++i) {
            const NameRecord* key = p->keyNames(i);
            if (key != nullptr && section->second.contains(std::string_view(key->chosen()))) {
                positions.push_back(n);
                break;
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::stopWallClock();
    // The untouched parameters write the program's own keys.
    Baseline& base = baseline();
    std::lock_guard lock(base.model.model->modelMutex());
    std::string text;
    serializeSettings(base.model.model->parameters(), false, text);
    SettingsMap expected;
    for (const SettingsMap& one : base.keys)
        for (const auto& [section, keys] : one)
            expected[section].insert(keys.begin(), keys.end());
    SettingsMap read;
    parseSettingsText(text, read);
    if (!sameKeys(read, expected))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    InputScratch& work = scratch();
    work.clear();

    SettingsMap whole(work.maps.resource());
    parseSettingsText(input, whole);

    SettingsMap chunked(work.maps.resource());
    SettingsTextParser parser(chunked);
    const std::size_t step = size > 0 ? 1 + data[0] % 61 : 1;
    for (std::size_t i = 0; i < size; i += step)
        parser.feed(input.substr(i, step));
    parser.finish();
    if (chunked != whole)
        std::abort();

    for (const auto& [section, keys] : whole) {
        for (const auto& [key, value] : keys) {
            std::string& escaped = work.escaped;
            escaped.assign(value);
            escapeTextValue(escaped);
            if (findLineBreak(escaped) != std::string_view::npos)
                std::abort();
            unescapeBackslashes(escaped);
            normaliseLineBreaks(value, work.normalised);
            if (escaped != work.normalised)
                std::abort();
        }
    }

    // The model loads the file, as at start-up. Only the parameters the
    // file names can change; the others keep the values whose text the
    // start of the run checked.
    Baseline& base = baseline();
    const std::span<Param* const> params = base.model.model->parameters();
    std::lock_guard lock(base.model.model->modelMutex());
    findNamedPositions(whole, params, work.positions);
    applySettingsMap(whole, params);
    SettingsMap expectedKeys(work.maps.resource());
    for (std::size_t n : work.positions) {
        work.named.push_back(params[n]);
        for (const auto& [section, keys] : base.keys[n])
            for (const auto& entry : keys)
                expectedKeys[section][entry.first];
    }

    // Whatever the file said, they write exactly their own sections and
    // keys (no value can add lines).
    serializeSettings(work.named, false, work.written);
    SettingsMap writtenMap(work.maps.resource());
    parseSettingsText(work.written, writtenMap);
    if (!sameKeys(writtenMap, expectedKeys))
        std::abort();

    // What was written reads back to the same text, once the parameters
    // have put it in their own form (a choice that is not present, say,
    // keeps its text without trailing blanks after one load). The first
    // reading is the one whose keys were just checked.
    applySettingsMap(writtenMap, work.named);
    serializeSettings(work.named, false, work.settled);
    SettingsMap settledMap(work.maps.resource());
    parseSettingsText(work.settled, settledMap);
    applySettingsMap(settledMap, work.named);
    serializeSettings(work.named, false, work.again);
    if (work.again != work.settled) {
        std::fprintf(stderr, "written:\n%s\nread back and written again:\n%s\n", work.settled.c_str(),
                     work.again.c_str());
        std::abort();
    }

    if (!base.resetModel(work.positions))
        std::abort();
    for (std::size_t n = 0; n < params.size(); ++n)
        if (!base.atBaseline(n))
            std::abort();
    return 0;
}
