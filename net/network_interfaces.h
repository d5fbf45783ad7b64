#pragma once
// The machine's network interfaces, offered to the user to choose the one a
// multicast group is joined on. Read from the system once, on first use,
// and kept for the life of the process.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct ifaddrs;

namespace Networking {

struct NetworkInterfaceInfo {
    std::string name;        // interface name ("eth0", "lo")
    std::string ipv4Address; // first IPv4 address, dotted decimal; empty when none
    std::string ipv6Address; // first IPv6 address, without scope; empty when none
    int32_t interfaceIndex = -1;
};

// One address of the system's list, as the grouping step sees it.
struct InterfaceAddress {
    std::string interfaceName;
    int family = 0;          // AF_INET, AF_INET6 or anything else (skipped)
    std::string addressText; // empty when the conversion failed
    int32_t interfaceIndex = -1;
};

// Groups addresses by interface name in first-seen order; the first address
// of each family gives that family's text, later ones are skipped. A failed
// conversion (empty text) still counts as the family's first address.
std::vector<NetworkInterfaceInfo> groupInterfaceAddresses(const std::vector<InterfaceAddress>& addresses);

// The system's interfaces now (getifaddrs); empty when the call fails.
std::vector<NetworkInterfaceInfo> listNetworkInterfaces();

// Converts a getifaddrs() list into the address list above.
std::vector<InterfaceAddress> interfaceAddressesFrom(const ifaddrs* list);

class NetworkInterfaceList {
public:
    // The list source is injectable so tests can feed a fixed list.
    using Lister = std::vector<NetworkInterfaceInfo> (*)();
    explicit NetworkInterfaceList(Lister lister = &listNetworkInterfaces) : lister_(lister) {}

    // Reads the system's list (replacing what was held).
    void refresh();

    // Reads the list on the first call, then returns the number held.
    int32_t count();

    // A copy of entry `index`; an index outside the list gives the record
    // {"Invalid index", "0.0.0.0", "::0", index taken as int32}. Does not
    // read the system: callers ask for the count first.
    NetworkInterfaceInfo at(uint32_t index) const;

    bool valid() const;

private:
    Lister lister_;
    mutable std::mutex mutex_;
    bool valid_ = false;
    std::vector<NetworkInterfaceInfo> interfaces_;
};

} // namespace Networking
