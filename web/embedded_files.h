#pragma once
// The files of the two browser interfaces compiled into the program. The
// build turns web/files/modern/ and web/files/classic/ into these tables in
// the order of web/files/modern.list and classic.list (a listed file that is
// not in the folder yet is left out of the table).
#include <cstdint>
#include <span>
#include <string_view>

namespace web {

struct EmbeddedFileTable {
    int count = 0;
    const char* const* names = nullptr; // relative, "/" between folders, no leading "/"
    const int32_t* offsets = nullptr; // into blob; offsets[i] = offsets[i-1] + lengths[i-1]
    const int32_t* lengths = nullptr;
    const uint8_t* blob = nullptr;

    // The bytes of the entry named exactly `name`, or an empty span with a
    // null data pointer when there is none.
    std::span<const uint8_t> find(std::string_view name) const
    {
        for (int i = 0; i < count; ++i) {
            if (name == names[i])
                return {blob + offsets[i], static_cast<std::size_t>(lengths[i])};
        }
        return {};
    }
};

extern const EmbeddedFileTable modernFileTable;
extern const EmbeddedFileTable classicFileTable;

} // namespace web
