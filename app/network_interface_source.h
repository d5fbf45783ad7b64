/*
 * Hands the parameter model names and IPv4 addresses from an interface list this object owns.
 */
#pragma once
// The system's interface list as the parameter model sees it.
#include "net/network_interfaces.h"
#include "params/model_services.h"

class SystemNetworkInterfaceSource final : public NetworkInterfaceSource {
public:
    int count() override { return list_.count(); }
    InterfaceEntry at(int index) const override
    {
        // Negative indexes stop here, because the cast below would turn -1 into 4294967295.
        if (index < 0)
            return InterfaceEntry{"Invalid index", "0.0.0.0"};
        const auto info = list_.at(static_cast<uint32_t>(index));
        return InterfaceEntry{info.name, info.ipv4Address};
    }

private:
    Networking::NetworkInterfaceList list_;
};
