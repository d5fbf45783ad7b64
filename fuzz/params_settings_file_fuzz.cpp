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
#include <utility>
#include <vector>

#include "params/parameter_model.h"
#include "params/settings_file.h"
#include "params/settings_map.h"
#include "params/top_parameters.h"

namespace {

std::string normalisedLineBreaks(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

class QuietOwner : public ModelOwner {
public:
    void reportRejected(std::string_view) override {}
};

struct Model {
    Model()
    {
        top.reset(new QuillmuxParameters(std::make_unique<SettingsPaths>(), nullptr, nullptr, nullptr, nullptr,
                                         nullptr));
        model = std::make_unique<ParameterModel>(*top, owner, nullptr);
        owner.attachModel(model.get());
    }
    std::string text()
    {
        std::string out;
        if (!serializeSettings(*model, kSaveWholeListGroup, false, out))
            std::abort();
        return out;
    }

    QuietOwner owner;
    std::unique_ptr<QuillmuxParameters> top;
    std::unique_ptr<ParameterModel> model;
};

std::vector<std::pair<std::string, std::string>> keysOf(const SettingsMap& map)
{
    std::vector<std::pair<std::string, std::string>> keys;
    for (const auto& [section, entries] : map)
        for (const auto& entry : entries)
            keys.emplace_back(section, entry.first);
    return keys;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    SettingsMap whole;
    parseSettingsText(input, whole);

    SettingsMap chunked;
    SettingsTextParser parser(chunked);
    const std::size_t step = size > 0 ? 1 + data[0] % 61 : 1;
    for (std::size_t i = 0; i < size; i += step)
        parser.feed(input.substr(i, step));
    parser.finish();
    if (chunked != whole)
        std::abort();

    for (const auto& [section, keys] : whole) {
        for (const auto& [key, value] : keys) {
            std::string escaped = value;
            escapeTextValue(escaped);
            if (escaped.find_first_of("\r\n") != std::string::npos)
                std::abort();
            unescapeBackslashes(escaped);
            if (escaped != normalisedLineBreaks(value))
                std::abort();
        }
    }

    // One model for the whole run: building one per input would cost more
    // than the parse. Its key layout never changes, whatever it was fed.
    static Model model;
    static const std::vector<std::pair<std::string, std::string>> programKeys = [] {
        SettingsMap map;
        parseSettingsText(model.text(), map);
        return keysOf(map);
    }();

    {
        std::lock_guard lock(model.model->modelMutex());
        applySettingsMap(whole, model.model->parameters());
    }
    const std::string written = model.text();
    SettingsMap reread;
    parseSettingsText(written, reread);
    if (keysOf(reread) != programKeys)
        std::abort();

    // What was written reads back to the same file, once the parameters
    // have put it in their own form (a choice that is not present, say,
    // keeps its text without trailing blanks after one load).
    std::string settled = written;
    for (int round = 0; round < 2; ++round) {
        SettingsMap map;
        parseSettingsText(settled, map);
        std::lock_guard lock(model.model->modelMutex());
        applySettingsMap(map, model.model->parameters());
        const std::string again = model.text();
        if (round == 1 && again != settled) {
            std::fprintf(stderr, "written:\n%s\nread back and written again:\n%s\n", settled.c_str(), again.c_str());
            std::abort();
        }
        settled = again;
    }
    return 0;
}
