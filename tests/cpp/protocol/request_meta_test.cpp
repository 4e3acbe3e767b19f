/*
 * Builds CBOR maps by hand, decodes them as RequestMeta and checks the resulting fields or the
 * exact error, then tests the policy limits and the attribution conversion on plain structs. The
 * decoding tests start from the map made by meta_map, which decodes as it stands, and pass an edit
 * that changes the part under test, so a refusal can be traced to that change. The map builders
 * return fresh values and the tests share no mutable state, so they can run in any order.
 */
#include "protocol/request_meta.hpp"

#include <gtest/gtest.h>

namespace qvt::protocol {
namespace {

using cbor::Cbor;

Cbor text(const char* t) { return Cbor::text(t); }
Cbor integer(std::int64_t v) { return Cbor::integer(v); }

// A metadata map with keys 1 and 2 set and 3 to 9 null; `edit` changes or drops keys.
Cbor meta_map(const std::function<void(Cbor::Map&)>& edit = {}) {
    Cbor::Map pairs{{1, text("r1")}, {2, text("v0")}};
    for (std::int64_t key = 3; key <= 9; ++key) {
        pairs.emplace_back(key, Cbor::null());
    }
    // An empty std::function throws when called, so the default argument has to be skipped here.
    if (edit) {
        edit(pairs);
    }
    return Cbor::map(std::move(pairs));
}

// Overwrites the first pair with this key where it stands, or appends one if there is none, so an
// edit never adds a duplicate key.
void set(Cbor::Map& pairs, std::int64_t key, Cbor value) {
    for (auto& [k, v] : pairs) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    pairs.emplace_back(key, std::move(value));
}

// Removing a pair differs from setting it to null: an optional key may be null, but leaving it out
// is a MissingKey error.
void drop(Cbor::Map& pairs, std::int64_t key) {
    std::erase_if(pairs, [key](const auto& pair) { return pair.first == key; });
}

// All eight keys are present, so decoding can't fail on a missing one and the result depends on
// the single value under test. A key outside 1 to 8 would give an all-null policy.
Cbor policy_with(std::int64_t key, Cbor value) {
    Cbor::Map pairs;
    for (std::int64_t k = 1; k <= 8; ++k) {
        pairs.emplace_back(k, k == key ? value : Cbor::null());
    }
    return Cbor::map(std::move(pairs));
}

Cbor transport_with(Cbor scheme) {
    return Cbor::map({{1, Cbor::null()}, {2, Cbor::array({})}, {3, std::move(scheme)}});
}

TEST(RequestMeta, NullOptionalsMeanTheDefaults) {
    const auto meta = from_cbor<RequestMeta>(meta_map());
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->request_id, "r1");
    EXPECT_EQ(meta->schema_version, "v0");
    // This tests only whether each optional is set; a failure doesn't say which one was.
    EXPECT_FALSE(meta->workspace || meta->selection || meta->policy || meta->attribution || meta->transport ||
                 meta->invocation);
    EXPECT_FALSE(meta->is_dry_run());
    EXPECT_FALSE(meta->carries_ssh_identity());
    EXPECT_EQ(meta->operation_id(), "op_r1");
}

TEST(RequestMeta, KeysInAnyOrderAndUnknownKeysAreRead) {
    const auto meta = from_cbor<RequestMeta>(meta_map([](Cbor::Map& pairs) {
        // After the reversal the keys run from 9 down to 1, with 99 behind them. The call to set
        // then finds key 6 by search and replaces its null in place, so the order stays reversed.
        std::reverse(pairs.begin(), pairs.end());
        pairs.emplace_back(99, Cbor::array({Cbor::boolean(true)}));
        set(pairs, 6, Cbor::boolean(true));
    }));
    ASSERT_TRUE(meta);
    EXPECT_TRUE(meta->is_dry_run());
}

TEST(RequestMeta, RefusalsNameTheFirstFault) {
    struct Case {
        const char* name;
        std::function<void(Cbor::Map&)> edit;
        const char* debug;
    };
    // Errors from nested maps carry no path: MissingKey(3) in the selection case means key 3 of
    // the selection, not of the metadata. The enum cases use numbers just outside the accepted
    // range, such as sync 6 where 5 is accepted below.
    const Case cases[] = {
        {"optional key 9 left out", [](Cbor::Map& p) { drop(p, 9); }, "MissingKey(9)"},
        {"request id null", [](Cbor::Map& p) { set(p, 1, Cbor::null()); }, R"(WrongType { expected: "text" })"},
        {"schema version an int", [](Cbor::Map& p) { set(p, 2, integer(0)); }, R"(WrongType { expected: "text" })"},
        {"dry run a text", [](Cbor::Map& p) { set(p, 6, text("yes")); }, R"(WrongType { expected: "bool" })"},
        {"selection an array", [](Cbor::Map& p) { set(p, 4, Cbor::array({})); }, R"(WrongType { expected: "map" })"},
        {"selection list missing",
         [](Cbor::Map& p) { set(p, 4, Cbor::map({{1, Cbor::null()}, {2, Cbor::array({})}})); }, "MissingKey(3)"},
        {"sync 6", [](Cbor::Map& p) { set(p, 5, policy_with(3, integer(6))); },
         R"(UnknownEnum { enum_name: "SyncBehavior", value: 6 })"},
        {"partial -1", [](Cbor::Map& p) { set(p, 5, policy_with(1, integer(-1))); },
         R"(UnknownEnum { enum_name: "PartialBehavior", value: -1 })"},
        {"unsupported member 2", [](Cbor::Map& p) { set(p, 5, policy_with(4, integer(2))); },
         R"(UnknownEnum { enum_name: "UnsupportedMemberBehavior", value: 2 })"},
        {"destructive a text", [](Cbor::Map& p) { set(p, 5, policy_with(2, text("force"))); },
         R"(WrongType { expected: "int" })"},
        {"url scheme 3", [](Cbor::Map& p) { set(p, 8, transport_with(integer(3))); },
         R"(UnknownEnum { enum_name: "UrlScheme", value: 3 })"},
        {"actor id missing",
         [](Cbor::Map& p) {
             set(p, 7, Cbor::map({{1, Cbor::map({{2, Cbor::null()}})}, {2, Cbor::null()}, {3, Cbor::null()},
                                  {4, Cbor::null()}}));
         },
         "MissingKey(1)"},
        {"caller cwd null", [](Cbor::Map& p) { set(p, 9, Cbor::map({{1, Cbor::null()}})); },
         R"(WrongType { expected: "text" })"},
    };
    for (const Case& c : cases) {
        const auto meta = from_cbor<RequestMeta>(meta_map(c.edit));
        // Stops at the first case that decodes, because the next line needs an error to read.
        ASSERT_FALSE(meta) << c.name;
        EXPECT_EQ(meta.error().debug(), c.debug) << c.name;
    }
}

TEST(RequestMeta, AcceptedEnumerationValuesAndNegativeIntegers) {
    const auto meta = from_cbor<RequestMeta>(meta_map([](Cbor::Map& p) {
        // Decoding keeps negative integers as they are: concurrency stays -3 here, and only
        // concurrency_limit turns such a value into the default of 50.
        Cbor::Map policy{{1, integer(1)}, {2, integer(1)}, {3, integer(5)}, {4, integer(1)},
                         {5, text("upstream")}, {6, integer(-3)}, {7, integer(-10)}, {8, integer(0)}};
        set(p, 5, Cbor::map(std::move(policy)));
        set(p, 8, transport_with(integer(2)));
    }));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->policy->sync, SyncBehavior::FastForward);
    EXPECT_EQ(meta->policy->concurrency, -3);
    EXPECT_EQ(meta->transport->url_scheme, UrlScheme::Https);
    EXPECT_FALSE(meta->carries_ssh_identity());
}

TEST(OperationPolicy, NumbersBecomeLimits) {
    struct Case {
        std::optional<std::int64_t> concurrency, per_host, interval;
        std::int64_t total_limit, host_limit, progress;
    };
    // Each row holds three inputs, then the three expected results. Unset, zero and negative
    // concurrency all give 50, unset or zero per host gives 8, and an unset or negative interval
    // gives 0. In the third row only -3 is replaced, while 2 and 250 pass through.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, 50, 8, 0},
        {0, 0, -10, 50, 8, 0},
        {-3, 2, 250, 50, 2, 250},
        {4, 1, 0, 4, 1, 0},
    };
    for (const Case& c : cases) {
        OperationPolicy policy;
        policy.concurrency = c.concurrency;
        policy.max_connections_per_host = c.per_host;
        policy.progress_min_interval_ms = c.interval;
        EXPECT_EQ(concurrency_limit(policy), c.total_limit);
        EXPECT_EQ(per_host_limit(policy), c.host_limit);
        EXPECT_EQ(progress_interval_ms(policy), c.progress);
    }
    EXPECT_EQ(concurrency_limit(std::nullopt), 50);
}

TEST(Attribution, CopiesBetweenWireAndCoreFieldByField) {
    // One identity lacks a timezone and the other a time, so both absent and negative values go
    // through the conversion.
    const OperationAttribution wire{OperationActor{"alice", "Alice", "a@example.org", "ci"},
                                    GitObjectIdentity{"Alice", "a@example.org", -1500, std::nullopt},
                                    GitObjectIdentity{"Bot", "b@example.org", std::nullopt, -60}, "cred"};
    const model::OperationAttribution core = attribution_to_model(wire);
    EXPECT_EQ(core.actor->display_name, "Alice");
    EXPECT_EQ(core.git_author->time_ms, -1500);
    EXPECT_EQ(core.git_committer->timezone_offset_minutes, -60);
    // The round trip shows that no field is lost, while the checks on core above would catch a
    // swap that the way back undoes.
    EXPECT_EQ(attribution_to_wire(core), wire);
    EXPECT_EQ(attribution_to_wire(model::OperationAttribution{}), OperationAttribution{});
}

}  // namespace
}  // namespace qvt::protocol
