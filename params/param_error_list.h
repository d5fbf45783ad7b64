#pragma once
// The error list as a parameter: up to 64 distinct status texts with counts,
// serialised per web session; changes reach the sessions as change marks.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "params/param.h"
#include "status/error_list.h"

inline constexpr int ID_KARVEX_KOEK_ERRORS = 11086;

class PKarvexKoekError : public Param {
public:
    static constexpr int kSlots = 64;
    static constexpr std::size_t kTextSize = 256;
    static constexpr std::size_t kSessionBufferSize = 18432;

    PKarvexKoekError(ParamOwner* owner, char* textBuffers, int id = ID_KARVEX_KOEK_ERRORS);
    ~PKarvexKoekError() override;

    void add(const char* text, int code);
    void dismiss(int index);
    // The serialised list in the session's own buffer; length 0 for a
    // session index outside 0..30 (or when it would not fit).
    const std::uint8_t* serialize(int session, std::size_t& length);

    // The list itself, for the status-message ring (attachErrorList) and its
    // keyed replacement; every change of it marks this parameter changed.
    ErrorList& errorList() { return list_; }

private:
    ErrorList list_;
    std::unique_ptr<std::uint8_t[]> sessionBuffers_;   // 31 x 18,432 bytes
};
