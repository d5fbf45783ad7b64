/*
 * Turns the system's address list into one entry per interface name and keeps the result behind a
 * mutex. The list is first converted to one `InterfaceAddress` per named entry, then grouped by
 * name. `count` reads the system if nothing is held yet, while `at` serves only what is held, so
 * before the first read it gives the invalid record for any index.
 */
#include "net/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Networking {

std::vector<NetworkInterfaceInfo> groupInterfaceAddresses(const std::vector<InterfaceAddress>& addresses)
{
    struct Seen {
        bool ipv4 = false;
        bool ipv6 = false;
    };
    std::vector<NetworkInterfaceInfo> result;
    // Runs parallel to `result`: both grow together, so one index serves both.
    std::vector<Seen> seen;
    for (const InterfaceAddress& address : addresses) {
        size_t i = 0;
        while (i < result.size() && result[i].name != address.interfaceName)
            ++i;
        if (i == result.size()) {
            NetworkInterfaceInfo info;
            info.name = address.interfaceName;
            info.interfaceIndex = address.interfaceIndex;
            result.push_back(info);
            seen.emplace_back();
        }
        // An entry whose index lookup failed may come first; a later one of the same name fills in
        // the index.
        if (result[i].interfaceIndex <= 0 && address.interfaceIndex > 0)
            result[i].interfaceIndex = address.interfaceIndex;
        if (address.family == AF_INET && !seen[i].ipv4) {
            seen[i].ipv4 = true;
            result[i].ipv4Address = address.addressText;
        } else if (address.family == AF_INET6 && !seen[i].ipv6) {
            seen[i].ipv6 = true;
            result[i].ipv6Address = address.addressText;
        }
    }
    return result;
}

std::vector<InterfaceAddress> interfaceAddressesFrom(const ifaddrs* list)
{
    std::vector<InterfaceAddress> addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr)
            continue;
        InterfaceAddress address;
        address.interfaceName = entry->ifa_name;
        const unsigned index = if_nametoindex(entry->ifa_name);
        // `if_nametoindex` gives 0 on failure, stored as -1, which the grouping treats as not
        // known yet.
        address.interfaceIndex = index != 0 ? static_cast<int32_t>(index) : -1;
        // `ifa_addr` may be null; AF_UNSPEC then keeps both casts below from being reached.
        address.family = entry->ifa_addr != nullptr ? entry->ifa_addr->sa_family : AF_UNSPEC;
        char text[INET6_ADDRSTRLEN] = {};
        if (address.family == AF_INET) {
            const auto* in4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text) != nullptr)
                address.addressText = text;
        } else if (address.family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr)
                address.addressText = text;
        }
        // Interfaces without an address (AF_PACKET entries) still name the
        // interface, so it appears in the list even when it has no IP yet.
        addresses.push_back(std::move(address));
    }
    return addresses;
}

std::vector<NetworkInterfaceInfo> listNetworkInterfaces()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::vector<NetworkInterfaceInfo> result = groupInterfaceAddresses(interfaceAddressesFrom(list));
    // The texts were copied into strings by now, so nothing in `result` points into the freed
    // list.
    freeifaddrs(list);
    return result;
}

void NetworkInterfaceList::refresh()
{
    // Read before the lock is taken, so other threads can still use the old list during the system
    // call.
    std::vector<NetworkInterfaceInfo> fresh = lister_();
    std::lock_guard lock(mutex_);
    interfaces_ = std::move(fresh);
    valid_ = true;
}

int32_t NetworkInterfaceList::count()
{
    {
        // The inner scope lets go of the mutex before `refresh`, which locks it again; a
        // `std::mutex` held twice by one thread is undefined behaviour.
        std::lock_guard lock(mutex_);
        if (valid_)
            return static_cast<int32_t>(interfaces_.size());
    }
    refresh();
    std::lock_guard lock(mutex_);
    return static_cast<int32_t>(interfaces_.size());
}

NetworkInterfaceInfo NetworkInterfaceList::at(uint32_t index) const
{
    std::lock_guard lock(mutex_);
    if (index < interfaces_.size())
        return interfaces_[index];
    NetworkInterfaceInfo invalid;
    invalid.name = "Invalid index";
    invalid.ipv4Address = "0.0.0.0";
    invalid.ipv6Address = "::0";
    invalid.interfaceIndex = static_cast<int32_t>(index);
    return invalid;
}

bool NetworkInterfaceList::valid() const
{
    std::lock_guard lock(mutex_);
    return valid_;
}

} // namespace Networking

