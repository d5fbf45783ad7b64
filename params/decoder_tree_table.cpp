/*
 * Holds the generated rows as compile-time data, checks their numbering while compiling, and maps
 * section and option-list values to their texts and arrays for the code that builds the
 * parameters.
 */
#include "params/decoder_tree_table.h"

#include <cstddef>
#include <iterator>

namespace tree {

// Kind, offset and size come from the member's own declaration, so they follow a change of its
// type. WebServerSettings::webServerWhitelist, for example, gives Text with size 1025, terminator
// included. Offsets and sizes must fit in 16 bits.
#define QMX_FIELD(Owner, Type, member)                                                             \
    FieldRef{FieldOwner::Owner, kindOf<decltype(Type::member)>(),                                  \
             static_cast<uint16_t>(offsetof(Type, member)), static_cast<uint16_t>(sizeof(Type::member))}

// offsetof on the settings records: they are standard layout (asserted where
// they are declared).
constexpr Row kRows[kPositionCount] = {
#include "params/generated/decoder_tree_rows.inc"
};

#undef QMX_FIELD

namespace {
#include "params/generated/option_lists.inc"

// Also catches a table that is too short: missing rows at the end are filled with position 0,
// which differs from their index.
constexpr bool rowsAreInListOrder()
{
    for (int i = 0; i < kPositionCount; ++i)
        if (kRows[i].position != i)
            return false;
    return true;
}
static_assert(rowsAreInListOrder(), "the rows must be numbered in list order");
} // namespace

const char* sectionName(Section section)
{
    switch (section) {
    case Section::WebInterface: return "Web interface";
    case Section::FmOutput: return "FM output sound card";
    case Section::DemodulatedOutput: return "Demodulated output sound card";
    case Section::Decoder: return "Karvex Quillmux Decoder";
    }
    return "";
}

const OptionRow* fixedOptions(OptionList list, int& count)
{
    switch (list) {
    case OptionList::DeEmphasis:
        count = static_cast<int>(std::size(kDeEmphasisOptions));
        return kDeEmphasisOptions;
    case OptionList::TestTones:
        count = static_cast<int>(std::size(kTestToneOptions));
        return kTestToneOptions;
    case OptionList::NmeaPorts:
        count = static_cast<int>(std::size(kNmeaPortOptions));
        return kNmeaPortOptions;
    case OptionList::BaudRates:
        count = static_cast<int>(std::size(kBaudRateOptions));
        return kBaudRateOptions;
    // None and the two lists made at run time end here.
    default:
        count = 0;
        return nullptr;
    }
}

} // namespace tree
