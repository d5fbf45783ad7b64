#pragma once
// Help texts of the parameters, published in the web interface's parameter
// script. The web server holds one table inside its own object and fills it
// before any of its threads exists; afterwards the table is only read, so it
// needs no lock.
#include <cstdint>

class HelpTextTable {
public:
    static constexpr int32_t kSize = 12000; // IDs 0 to 11999 can have help

    // Points every text at the shared empty text, clears every flag, then
    // stores the constant entries. Allocates nothing and cannot fail; the
    // object may hold garbage before (the server's memory is not cleared).
    void fill();

    // The help text of an ID; the empty text for IDs without one and for
    // every ID outside 0..11999 (negative ones included). Never null.
    const char* helpText(int32_t id) const
    {
        return static_cast<uint32_t>(id) < kSize ? texts[id] : kEmpty;
    }

    // 1 when the help of that ID is published, else 0 (also outside the table).
    int isShown(int32_t id) const { return static_cast<uint32_t>(id) < kSize ? shown[id] : 0; }

    const char* texts[kSize];
    uint8_t shown[kSize];

private:
    static constexpr const char* kEmpty = "";
};
