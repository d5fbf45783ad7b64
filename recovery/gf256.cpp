#include "recovery/gf256.h"

namespace recovery {
namespace {

// Filled in place so the 128 KB never pass through the stack.
struct BuiltTables {
    Gf256Tables tables{};

    BuiltTables()
    {
        for (std::size_t x = 1; x < 256; ++x) {
            const unsigned lx = gf256LogTable[x];
            for (std::size_t y = 1; y < 256; ++y) {
                const unsigned ly = gf256LogTable[y];
                tables.mul[x * 256 + y] = gf256ExpTable[lx + ly];
                tables.div[x * 256 + y] = gf256ExpTable[ly + 255 - lx];
            }
        }
    }
};

} // namespace

const Gf256Tables& gf256Tables()
{
    // A function-local static is initialised exactly once even when several
    // threads arrive together, and lives (unchanged) until the process ends.
    static const BuiltTables built;
    return built.tables;
}

} // namespace recovery
