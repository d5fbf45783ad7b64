#pragma once
// The client white list: which IPv4 peers may use the web interface.
//
// Grammar of the setting text: items separated by blanks, "," or ";"; an item
// is up to four dotted decimal octets (missing trailing octets are 0), each
// octet may be "*", and an optional "/prefix". "172.22.16.0/24",
// "172.22.16/24" and "172.22.16.*" all mean 172.22.16.0/24; "/0" alone admits
// every address. 127.0.0.1 is always admitted.
//
// Unlike a lenient parser, a malformed item admits nobody: an octet above
// 255, a prefix outside 0..32, a "/" without digits, fewer than four octets
// without a "/prefix" ("127.0.0", "127.2"), a fifth octet or any
// character outside the grammar makes the whole item rejected (listed in
// rejectedItems() so the caller can report it). A typo therefore never widens
// access.
//
// Thread use: `WhitelistGuard` holds the parsed list behind a mutex; when
// it is read again and who is judged by it is ClientAdmission's
// (admission.h).
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace web::access {

struct WhitelistEntry {
    uint32_t address = 0; // host order, first octet in the top byte
    int32_t prefixBits = 32; // 0..32; 0 admits every address
};

class ClientWhitelist {
public:
    static constexpr int kMaxEntries = 256; // entry 0 is 127.0.0.1/32
    static constexpr std::size_t kMaxTextLength = 1024;
    static constexpr uint32_t kLoopback = 0x7F000001u;

    ClientWhitelist() { parse(""); }

    // Rebuilds the table from at most kMaxTextLength characters of `text`.
    // A text that reaches the limit may end in an item cut short ("...
    // 127.0.0.23" cut to "127.0.0.2", another address): unless the text
    // shows a separator right after it, the last item is dropped and kept
    // in cutItem(). A list never admits what was not written.
    void parse(std::string_view text);

    // Whether `address` (host order) is admitted.
    bool admits(uint32_t address) const;

    int count() const { return static_cast<int>(entries_.size()); }
    const WhitelistEntry& entry(int index) const { return entries_[static_cast<std::size_t>(index)]; }
    const std::string& text() const { return text_; }
    // Items of the last parse that were refused as malformed, as written.
    const std::vector<std::string>& rejectedItems() const { return rejected_; }
    // The last item of the last parse when it was dropped as possibly cut
    // at kMaxTextLength ("" otherwise).
    const std::string& cutItem() const { return cut_; }

private:
    std::vector<WhitelistEntry> entries_;
    std::vector<std::string> rejected_;
    std::string cut_;
    std::string text_;
};

// The server's shared copy of the white list.
class WhitelistGuard {
public:
    // Parses `text` when it differs from the text last parsed. Returns true
    // when it was parsed again (the caller may then report rejected items
    // and the item dropped at the length limit).
    bool refreshFrom(std::string_view text, std::vector<std::string>* rejected = nullptr,
                     std::string* cutItem = nullptr);
    bool admits(uint32_t address) const;
    // Goes up by one at every parse that changed the text.
    uint64_t generation() const;

private:
    mutable std::mutex mutex_;
    ClientWhitelist list_;
    std::string lastInput_;
    bool parsedOnce_ = false;
    uint64_t generation_ = 0;
};

// Dotted text of a host-order IPv4 address.
std::string formatIpv4(uint32_t address);

} // namespace web::access
