#include "web/access/client_whitelist.h"

#include <array>

namespace web::access {
namespace {

bool isSeparator(char c) { return c == ' ' || c == ',' || c == ';'; }

// One item, already cut at its separators. Returns false when malformed.
bool parseItem(std::string_view item, WhitelistEntry& out)
{
    std::array<uint32_t, 4> octets{};
    std::array<bool, 4> wildcard{};
    std::array<bool, 4> hasDigits{};
    int position = 0; // octet being written; 4 = the prefix
    uint32_t prefix = 0;
    bool prefixDigits = false;
    bool anyOctet = false;
    for (char c : item) {
        if (c >= '0' && c <= '9') {
            const uint32_t digit = static_cast<uint32_t>(c - '0');
            if (position == 4) {
                prefix = prefix * 10 + digit;
                prefixDigits = true;
                if (prefix > 32)
                    return false;
            } else {
                if (wildcard[position])
                    return false;
                octets[position] = octets[position] * 10 + digit;
                hasDigits[position] = true;
                anyOctet = true;
                if (octets[position] > 255)
                    return false;
            }
        } else if (c == '.') {
            if (position == 4 || !(hasDigits[position] || wildcard[position]))
                return false;
            if (++position > 3)
                return false;
        } else if (c == '*') {
            if (position == 4 || hasDigits[position] || wildcard[position])
                return false;
            wildcard[position] = true;
            anyOctet = true;
        } else if (c == '/') {
            if (position == 4)
                return false;
            if (anyOctet && !(hasDigits[position] || wildcard[position]))
                return false; // "10.0." followed by "/"
            position = 4;
        } else {
            return false; // letters, "-", tabs and the like
        }
    }
    if (position == 4 && !prefixDigits)
        return false; // "10.0.0.0/" would otherwise mean "everybody"
    if (position < 4 && !(hasDigits[position] || wildcard[position]))
        return false; // trailing "."
    if (position < 3)
        return false; // "127.0.0" or "127.2" would be one address nobody has: short forms need a "/prefix"
    const int lastOctet = position == 4 ? -1 : position;
    int bits = 32;
    if (position == 4) {
        bits = static_cast<int>(prefix);
    } else if (lastOctet == 3) {
        // "a.b.c.*" style: trailing wildcard octets narrow the prefix.
        for (int p = 3; p >= 0 && wildcard[static_cast<std::size_t>(p)]; --p)
            bits -= 8;
    }
    for (std::size_t p = 0; p < 4; ++p) {
        if (wildcard[p] && !(lastOctet == 3 && static_cast<int>(p) * 8 >= bits))
            return false; // a wildcard anywhere but in a trailing run of a full address
    }
    out.address = (octets[0] << 24) | (octets[1] << 16) | (octets[2] << 8) | octets[3];
    out.prefixBits = bits;
    return true;
}

} // namespace

void ClientWhitelist::parse(std::string_view text)
{
    // At the limit, a last item without a separator after it may be the
    // front of a longer one: it counts only when the full text shows where
    // it ends.
    const bool atLimit = text.size() >= kMaxTextLength;
    const bool endShown = text.size() > kMaxTextLength && isSeparator(text[kMaxTextLength]);
    if (text.size() > kMaxTextLength)
        text = text.substr(0, kMaxTextLength);
    text_.assign(text);
    entries_.clear();
    rejected_.clear();
    cut_.clear();
    if (atLimit && !endShown && !isSeparator(text.back())) {
        std::size_t start = text.size();
        while (start > 0 && !isSeparator(text[start - 1]))
            --start;
        cut_.assign(text.substr(start));
        text = text.substr(0, start);
    }
    entries_.push_back({kLoopback, 32});
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !isSeparator(text[end]))
            ++end;
        const std::string_view item = text.substr(start, end - start);
        if (!item.empty()) {
            WhitelistEntry entry;
            if (!parseItem(item, entry))
                rejected_.emplace_back(item);
            else if (entries_.size() < kMaxEntries)
                entries_.push_back(entry);
        }
        start = end + 1;
    }
}

bool ClientWhitelist::admits(uint32_t address) const
{
    for (const auto& entry : entries_) {
        if (entry.prefixBits <= 0)
            return true;
        const int shift = 32 - entry.prefixBits;
        if (shift == 0 ? address == entry.address : (address >> shift) == (entry.address >> shift))
            return true;
    }
    return false;
}

bool WhitelistGuard::refreshFrom(std::string_view text, std::vector<std::string>* rejected, std::string* cutItem)
{
    std::lock_guard lock(mutex_);
    // One character past the limit tells whether the last item was whole.
    text = text.substr(0, ClientWhitelist::kMaxTextLength + 1);
    if (parsedOnce_ && text == lastInput_)
        return false;
    lastInput_.assign(text);
    list_.parse(text);
    parsedOnce_ = true;
    ++generation_;
    if (rejected)
        *rejected = list_.rejectedItems();
    if (cutItem)
        *cutItem = list_.cutItem();
    return true;
}

bool WhitelistGuard::admits(uint32_t address) const
{
    std::lock_guard lock(mutex_);
    return list_.admits(address);
}

uint64_t WhitelistGuard::generation() const
{
    std::lock_guard lock(mutex_);
    return generation_;
}

std::string formatIpv4(uint32_t address)
{
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

} // namespace web::access
