#include "params/param_error_list.h"

#include <span>

PKarvexKoekError::PKarvexKoekError(ParamOwner* owner, char* textBuffers, int id)
    : Param(owner, textBuffers, id, ParamType::ErrorList, DisplayFormats::of("")),
      sessionBuffers_(new std::uint8_t[kSessionCount * kSessionBufferSize]())
{
    // Every change of the list, also the status ring's keyed replacement,
    // reaches the web sessions as a change mark of this parameter.
    list_.setChangeListener([this] { markChanged(kAllSessions); });
}

PKarvexKoekError::~PKarvexKoekError()
{
    list_.setChangeListener(nullptr);
}

void PKarvexKoekError::add(const char* text, int code)
{
    if (!text)
        return;
    list_.add(text, code);
}

void PKarvexKoekError::dismiss(int index)
{
    list_.dismiss(index);
}

const std::uint8_t* PKarvexKoekError::serialize(int session, std::size_t& length)
{
    length = 0;
    if (session < 0 || session >= kSessionCount)
        return nullptr;
    std::uint8_t* buffer = sessionBuffers_.get() + static_cast<std::size_t>(session) * kSessionBufferSize;
    length = list_.serialize(std::span<std::uint8_t>(buffer, kSessionBufferSize));
    return buffer;
}
