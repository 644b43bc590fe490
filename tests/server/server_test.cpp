/*
 * Checks the shared Server state through its public fields: the idle clock, the client and session
 * id counters, the default config limits, session lookup and random_u64. The idle_since helper
 * takes idle_mutex before it copies the optional instant, so each read is consistent with
 * update_idle_clock. The idle-clock test adds and removes clients under clients_mutex to drive
 * that clock.
 */
#include "server/server.h"

#include <gtest/gtest.h>

#include <set>

#include "connection/connection.h"

namespace dera {
namespace {

std::optional<MonoClock::time_point> idle_since(Server& server) {
    std::lock_guard lock(server.idle_mutex);
    return server.idle_since;
}

TEST(ServerState, StartsIdleWithCountersAtOne) {
    const auto before = MonoClock::now();
    Server server(ServeConfig{}, 42);
    // A fresh server counts as idle from construction. Both id counters and drop_counter start at
    // 1, so the first fetch_add returns 1 and not 0.
    ASSERT_TRUE(idle_since(server).has_value());
    EXPECT_GE(*idle_since(server), before);
    EXPECT_EQ(server.next_client_id.fetch_add(1), 1u);
    EXPECT_EQ(server.next_client_id.fetch_add(1), 2u);
    EXPECT_EQ(server.next_session_id.fetch_add(1), 1u);
    EXPECT_EQ(server.drop_counter.load(), 1u);
    // 8u << 20 is 8 MiB of output and 16u << 20 is 16 MiB of input by default.
    EXPECT_EQ(server.config.output_limit, 8u << 20);
    EXPECT_EQ(server.config.input_limit, 16u << 20);
    EXPECT_EQ(server.daemon_id, 42u);
}

TEST(IdleClock, AClientStopsItAndLeavingRestartsIt) {
    Server server(ServeConfig{}, 1);
    const auto start = *idle_since(server);

    update_idle_clock(server);  // still idle: the first instant is kept
    EXPECT_EQ(idle_since(server), start);

    // update_idle_clock reads the registered clients: it clears idle_since while one is listed and
    // sets a new instant when the list empties.
    auto connection = std::make_shared<Connection>(1, server.config.output_limit);
    {
        std::lock_guard lock(server.clients_mutex);
        server.clients.emplace(connection->id, connection);
    }
    update_idle_clock(server);
    EXPECT_FALSE(idle_since(server).has_value());

    {
        std::lock_guard lock(server.clients_mutex);
        server.clients.erase(connection->id);
    }
    // Taken before the update, so the restarted instant must fall at or after it.
    const auto left = MonoClock::now();
    update_idle_clock(server);
    ASSERT_TRUE(idle_since(server).has_value());
    EXPECT_GE(*idle_since(server), left);

    const auto restarted = *idle_since(server);
    update_idle_clock(server);
    EXPECT_EQ(idle_since(server), restarted);
}

TEST(FindSession, UnknownIdGivesNone) {
    Server server(ServeConfig{}, 1);
    // In an empty server neither 1, the first id the counter gives, nor 0 finds a session.
    EXPECT_EQ(find_session(server, 1), nullptr);
    EXPECT_EQ(find_session(server, 0), nullptr);
}

// There are 64 draws; the set reaching 64 entries proves they are all distinct, and each one is
// checked to be non-zero.
TEST(RandomU64, NeverZeroAndNotRepeating) {
    std::set<uint64_t> seen;
    for (int i = 0; i < 64; ++i) {
        const uint64_t v = random_u64();
        EXPECT_NE(v, 0u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace dera
