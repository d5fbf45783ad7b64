#include "catalogue/help_text_table.h"

#include "catalogue/catalogue_data.h"

void HelpTextTable::fill()
{
    for (int32_t i = 0; i < kSize; ++i) {
        texts[i] = kEmpty;
        shown[i] = 0;
    }
    for (size_t e = 0; e < catalogue_data::kHelpTextEntryCount; ++e) {
        const catalogue_data::HelpTextEntry& entry = catalogue_data::kHelpTextEntries[e];
        // The generator keeps every ID inside the table; the test guards
        // against a hand edit that would write past it.
        if (static_cast<uint32_t>(entry.id) >= static_cast<uint32_t>(kSize))
            continue;
        shown[entry.id] = entry.shown ? 1 : 0;
        texts[entry.id] = entry.text;
    }
}
