/*
 * Copies attribution between the wire and model types and turns optional policy settings into
 * usable values. Two templates do the copying in both directions, so the pairs of types must keep
 * the same member names. The policy readers treat a missing policy and a missing setting alike,
 * which spares callers from testing either.
 */
#include "protocol/request_meta.hpp"

namespace qvt::protocol {
namespace {

constexpr std::int64_t default_concurrency = 50;
constexpr std::int64_t default_per_host = 8;

// The caller names `To` and the compiler deduces `From`, so one body serves both directions. An
// absent identity stays absent.
template <typename To, typename From>
std::optional<To> copy_identity(const std::optional<From>& identity) {
    if (!identity) {
        return std::nullopt;
    }
    // Filled by position: swapping `name` and `email` in the wire struct would still compile but
    // exchange the values.
    return To{identity->name, identity->email, identity->time_ms, identity->timezone_offset_minutes};
}

template <typename To, typename From>
std::optional<To> copy_actor(const std::optional<From>& actor) {
    if (!actor) {
        return std::nullopt;
    }
    return To{actor->actor_id, actor->display_name, actor->email, actor->authority};
}

}  // namespace

OperationAttribution attribution_to_wire(const model::OperationAttribution& attribution) {
    return OperationAttribution{
        copy_actor<OperationActor>(attribution.actor),
        copy_identity<GitObjectIdentity>(attribution.git_author),
        copy_identity<GitObjectIdentity>(attribution.git_committer),
        attribution.credential_ref,
    };
}

model::OperationAttribution attribution_to_model(const OperationAttribution& attribution) {
    return model::OperationAttribution{
        copy_actor<model::OperationActor>(attribution.actor),
        copy_identity<model::GitObjectIdentity>(attribution.git_author),
        copy_identity<model::GitObjectIdentity>(attribution.git_committer),
        attribution.credential_ref,
    };
}

std::int64_t concurrency_limit(const std::optional<OperationPolicy>& policy) {
    // The order matters, as each test guards the dereference after it. 0 and -3 give 50, 1 stays
    // 1, and there is no upper limit, so 500 stays 500.
    if (policy && policy->concurrency && *policy->concurrency >= 1) {
        return *policy->concurrency;
    }
    return default_concurrency;
}

std::int64_t per_host_limit(const std::optional<OperationPolicy>& policy) {
    if (policy && policy->max_connections_per_host && *policy->max_connections_per_host >= 1) {
        return *policy->max_connections_per_host;
    }
    return default_per_host;
}

std::int64_t progress_interval_ms(const std::optional<OperationPolicy>& policy) {
    if (policy && policy->progress_min_interval_ms && *policy->progress_min_interval_ms > 0) {
        return *policy->progress_min_interval_ms;
    }
    return 0;
}

bool destructive_forced(const std::optional<OperationPolicy>& policy) {
    // An empty `destructive` never equals `Force`, so a policy that leaves it out counts as not
    // forced.
    return policy && policy->destructive == DestructiveBehavior::Force;
}

}  // namespace qvt::protocol
