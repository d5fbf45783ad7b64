// The share of the request workers each address may hold, with the server's
// numbers: 10 workers, 8 of them open to WebSockets.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "web/access/worker_shares.h"

namespace {

using web::access::WorkerHolding;
using web::access::WorkerUse;

constexpr WorkerUse kRequest = WorkerUse::Request;
constexpr WorkerUse kWebSocket = WorkerUse::WebSocket;

TEST(WorkerShares, WhatOneAddressMayStartBesideWhatOthersHold)
{
    struct Case {
        const char* name;
        WorkerUse use;
        WorkerHolding asker; // {requests, webSockets}
        std::vector<WorkerHolding> others;
        bool allowed;
    };
    const Case cases[] = {
        {"a first request", kRequest, {0, 0}, {}, true},
        {"alone: a third request, room kept for a WebSocket", kRequest, {2, 0}, {}, true},
        {"alone: no fourth request (three others are made room for)", kRequest, {3, 0}, {}, false},
        {"alone: its WebSocket beside three requests", kWebSocket, {3, 0}, {}, true},
        {"alone: a third WebSocket", kWebSocket, {0, 2}, {}, true},
        {"alone: no fourth WebSocket", kWebSocket, {0, 3}, {}, false},
        {"alone: a request beside three WebSockets", kRequest, {0, 3}, {}, true},
        {"alone: no second request beside three WebSockets", kRequest, {1, 3}, {}, false},
        // Two hosts as in the field: WebSockets and a slow reader each.
        {"the second host: no second WebSocket", kWebSocket, {1, 1}, {{1, 3}}, false},
        {"the second host: no second request", kRequest, {1, 1}, {{1, 3}}, false},
        {"the operator beside two hosts: a request", kRequest, {0, 0}, {{1, 3}, {1, 1}}, true},
        {"the operator beside two hosts: its WebSocket", kWebSocket, {1, 0}, {{1, 3}, {1, 1}}, true},
        {"the operator beside three hosts: a request", kRequest, {0, 0}, {{1, 3}, {1, 1}, {1, 1}}, true},
        {"the operator beside three hosts: its WebSocket", kWebSocket, {1, 0}, {{1, 3}, {1, 1}, {1, 1}}, true},
        {"the operator beside three hosts: a page load beside its WebSocket", kRequest, {0, 1},
         {{1, 3}, {1, 1}, {1, 1}}, true},
        {"the third host: nothing beyond one of each", kRequest, {1, 1}, {{1, 3}, {1, 1}}, false},
        {"addresses holding nothing take no room", kRequest, {2, 0}, {{0, 0}, {0, 0}, {0, 0}}, true},
        // Beyond the four addresses made room for.
        {"a fifth address while workers are free", kRequest, {0, 0}, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, true},
        {"no worker free", kRequest, {0, 0}, {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}, false},
        {"every WebSocket slot kept", kWebSocket, {1, 0},
         {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}, false},
        {"a request while every WebSocket slot is kept", kRequest, {0, 0},
         {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}, true},
    };
    const web::access::WorkerShares shares(10, 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shares.mayStart(c.use, c.asker, c.others), c.allowed);
    }
}

// Three hosts take what they may in any order, each start and end at random;
// after every step an address holding nothing can still start a request and
// then a WebSocket beside it, and each host one of each use.
TEST(WorkerShares, ThreeHostsInAnyOrderLeaveTheOperatorARequestAndAWebSocket)
{
    const web::access::WorkerShares shares(10, 8);
    std::mt19937 random(48);
    for (int run = 0; run < 200; ++run) {
        std::array<WorkerHolding, 3> hosts{};
        for (int step = 0; step < 60; ++step) {
            WorkerHolding& host = hosts[random() % 3];
            const bool request = random() % 2 == 0;
            int& count = request ? host.requests : host.webSockets;
            if (random() % 4 == 0) {
                count = count > 0 ? count - 1 : 0; // one ends
            } else {
                std::vector<WorkerHolding> others;
                for (const WorkerHolding& other : hosts) {
                    if (&other != &host)
                        others.push_back(other);
                }
                if (shares.mayStart(request ? kRequest : kWebSocket, host, others))
                    ++count;
            }
            ASSERT_TRUE(shares.mayStart(kRequest, {}, hosts)) << "run " << run << " step " << step;
            ASSERT_TRUE(shares.mayStart(kWebSocket, {1, 0}, hosts)) << "run " << run << " step " << step;
            for (std::size_t i = 0; i < hosts.size(); ++i) {
                std::vector<WorkerHolding> others{{1, 1}}; // the operator with its request and WebSocket
                for (std::size_t j = 0; j < hosts.size(); ++j) {
                    if (j != i)
                        others.push_back(hosts[j]);
                }
                if (hosts[i].requests == 0) {
                    ASSERT_TRUE(shares.mayStart(kRequest, hosts[i], others)) << "run " << run << " step " << step;
                }
                if (hosts[i].webSockets == 0) {
                    ASSERT_TRUE(shares.mayStart(kWebSocket, hosts[i], others)) << "run " << run << " step " << step;
                }
            }
        }
    }
}

TEST(WorkerShares, SmallServersStillServeOneOfEach)
{
    // Too few workers to make room for four addresses: each address is still
    // sure of one of each while workers are free, and of nothing beyond.
    const web::access::WorkerShares shares(3, 2);
    EXPECT_TRUE(shares.mayStart(kRequest, {}, {}));
    EXPECT_TRUE(shares.mayStart(kWebSocket, {1, 0}, {}));
    EXPECT_FALSE(shares.mayStart(kRequest, {1, 1}, {}));
    EXPECT_TRUE(shares.mayStart(kRequest, {}, std::vector<WorkerHolding>{{1, 1}}));
    EXPECT_FALSE(shares.mayStart(kWebSocket, {1, 0}, std::vector<WorkerHolding>{{1, 1}, {0, 1}}));
}

} // namespace
