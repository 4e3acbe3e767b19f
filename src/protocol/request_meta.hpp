/*
 * Describes who sends a request, which workspace and targets it concerns and how it should run.
 * `RequestMeta` gathers the nested records, nearly all of them optional, and small readers turn
 * absent values into plain answers such as false or a default limit. The structs only hold data
 * and check nothing, so length and value checks happen elsewhere. Their `fields` lists tie members
 * to protocol keys, which must stay the same when members are moved or added.
 */
#pragma once

// `RequestMeta`, key 1 of every request but the two transport requests, and the records nested
// in it. The core only reads `RequestMeta`; the attribution records also travel outward inside
// responses, events and results, so they are declared here once for both directions.

#include "model/attribution.hpp"
#include "protocol/message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvt::protocol {

// Both members are optional and independent, so a reference with neither set is a valid value and
// is not the same as an absent `WorkspaceRef`.
struct WorkspaceRef {
    std::optional<std::string> root;
    std::optional<std::string> workspace_id;

    static constexpr auto fields = fields_list{field<1>(&WorkspaceRef::root), field<2>(&WorkspaceRef::workspace_id)};
    friend bool operator==(const WorkspaceRef&, const WorkspaceRef&) = default;
};

// Keeps the raw tokens in separate lists. Nothing here resolves them, removes duplicates or
// rejects `all` combined with a list.
struct Selection {
    std::optional<bool> all;
    std::vector<std::string> targets;
    std::vector<std::string> paths;
    std::vector<std::string> members;
    std::vector<std::string> exclude;

    static constexpr auto fields = fields_list{
        field<1>(&Selection::all),     field<2>(&Selection::targets), field<3>(&Selection::paths),
        field<4>(&Selection::members), field<5>(&Selection::exclude),
    };
    friend bool operator==(const Selection&, const Selection&) = default;

    // True when `all` is set or any list holds a token; an absent selection names nothing.
    [[nodiscard]] bool names_something() const {
        // An explicit `all = false` counts like an absent one, so with empty lists the result is
        // false. A lone entry in `exclude` is enough for true, so true does not mean that
        // something was positively chosen.
        return all.value_or(false) || !targets.empty() || !paths.empty() || !members.empty() || !exclude.empty();
    }
};

// In this enum and the next, 0 is the refusing choice, so a value-initialized one refuses.
enum class PartialBehavior : std::uint8_t { Refuse = 0, Allow = 1 };
enum class DestructiveBehavior : std::uint8_t { Refuse = 0, Force = 1 };
enum class SyncBehavior : std::uint8_t { FetchOnly = 0, Auto = 1, Merge = 2, Rebase = 3, Reset = 4, FastForward = 5 };
enum class UnsupportedMemberBehavior : std::uint8_t { Fail = 0, Skip = 1 };
enum class UrlScheme : std::uint8_t { Manifest = 0, Ssh = 1, Https = 2 };

template <>
struct WireEnum<PartialBehavior> {
    static constexpr std::string_view name = "PartialBehavior";
    static constexpr std::size_t count = 2;
};
template <>
struct WireEnum<DestructiveBehavior> {
    static constexpr std::string_view name = "DestructiveBehavior";
    static constexpr std::size_t count = 2;
};
// Values 0 to 5 make a count of 6. As in the other specializations, the name and count are written
// by hand and must follow the enum.
template <>
struct WireEnum<SyncBehavior> {
    static constexpr std::string_view name = "SyncBehavior";
    static constexpr std::size_t count = 6;
};
template <>
struct WireEnum<UnsupportedMemberBehavior> {
    static constexpr std::string_view name = "UnsupportedMemberBehavior";
    static constexpr std::size_t count = 2;
};
template <>
struct WireEnum<UrlScheme> {
    static constexpr std::string_view name = "UrlScheme";
    static constexpr std::size_t count = 3;
};

// Settings are kept exactly as sent, with no defaults filled in. Read the numbers through the
// functions below, which handle a missing policy and values that are out of range; the raw members
// can still hold 0 or a negative number.
struct OperationPolicy {
    std::optional<PartialBehavior> partial;
    std::optional<DestructiveBehavior> destructive;
    std::optional<SyncBehavior> sync;
    std::optional<UnsupportedMemberBehavior> unsupported_member;
    std::optional<std::string> remote;
    std::optional<std::int64_t> concurrency;
    std::optional<std::int64_t> progress_min_interval_ms;
    // Separate from `concurrency`, and nothing here compares the two: a policy with concurrency 4
    // and 20 connections per host keeps both numbers.
    std::optional<std::int64_t> max_connections_per_host;

    static constexpr auto fields = fields_list{
        field<1>(&OperationPolicy::partial),
        field<2>(&OperationPolicy::destructive),
        field<3>(&OperationPolicy::sync),
        field<4>(&OperationPolicy::unsupported_member),
        field<5>(&OperationPolicy::remote),
        field<6>(&OperationPolicy::concurrency),
        field<7>(&OperationPolicy::progress_min_interval_ms),
        field<8>(&OperationPolicy::max_connections_per_host),
    };
    friend bool operator==(const OperationPolicy&, const OperationPolicy&) = default;
};

// The limits the policy's numbers stand for: a value below 1 (or none) keeps the default.
[[nodiscard]] std::int64_t concurrency_limit(const std::optional<OperationPolicy>& policy);
// Falls back to 8, while `concurrency_limit` falls back to 50.
[[nodiscard]] std::int64_t per_host_limit(const std::optional<OperationPolicy>& policy);
// The member-progress interval of an event emitter; negative counts as 0.
[[nodiscard]] std::int64_t progress_interval_ms(const std::optional<OperationPolicy>& policy);
// Whether the policy asks for the destructive behaviour (`Force`).
[[nodiscard]] bool destructive_forced(const std::optional<OperationPolicy>& policy);

// Only `actor_id` is always present, and it may be an empty string. `request_meta.cpp` fills this
// struct by position, so changing the member order changes what a copy holds.
struct OperationActor {
    std::string actor_id;
    std::optional<std::string> display_name;
    std::optional<std::string> email;
    std::optional<std::string> authority;

    static constexpr auto fields = fields_list{
        field<1>(&OperationActor::actor_id),
        field<2>(&OperationActor::display_name),
        field<3>(&OperationActor::email),
        field<4>(&OperationActor::authority),
    };
    friend bool operator==(const OperationActor&, const OperationActor&) = default;
};

// Also filled by position, with two strings followed by two optional integers. Exchanging two
// members of the same type would go unnoticed by the compiler.
struct GitObjectIdentity {
    std::string name;
    std::string email;
    // Milliseconds, signed because times before 1970 are negative. `signature_seconds` converts
    // such a value to whole seconds.
    std::optional<std::int64_t> time_ms;
    std::optional<std::int64_t> timezone_offset_minutes;

    static constexpr auto fields = fields_list{
        field<1>(&GitObjectIdentity::name),
        field<2>(&GitObjectIdentity::email),
        field<3>(&GitObjectIdentity::time_ms),
        field<4>(&GitObjectIdentity::timezone_offset_minutes),
    };
    friend bool operator==(const GitObjectIdentity&, const GitObjectIdentity&) = default;
};

// Actor, author and committer are independent and none is derived from another, so an absent
// committer stays absent even when an author is given.
struct OperationAttribution {
    std::optional<OperationActor> actor;
    std::optional<GitObjectIdentity> git_author;
    std::optional<GitObjectIdentity> git_committer;
    std::optional<std::string> credential_ref;

    static constexpr auto fields = fields_list{
        field<1>(&OperationAttribution::actor),
        field<2>(&OperationAttribution::git_author),
        field<3>(&OperationAttribution::git_committer),
        field<4>(&OperationAttribution::credential_ref),
    };
    friend bool operator==(const OperationAttribution&, const OperationAttribution&) = default;
};

// Field-by-field copies between the wire attribution and the core's; neither validates.
[[nodiscard]] OperationAttribution attribution_to_wire(const model::OperationAttribution& attribution);
// Undoes `attribution_to_wire`: absent members stay absent in both directions, so copying there
// and back keeps which ones were given.
[[nodiscard]] model::OperationAttribution attribution_to_model(const OperationAttribution& attribution);

// Seconds of a signature time: milliseconds divided by 1000 rounded toward minus infinity, so
// -1500 ms is -2 s, not -1 s.
[[nodiscard]] constexpr std::int64_t signature_seconds(std::int64_t time_ms) {
    // C++ division drops the fraction toward zero, so only a negative remainder needs the extra
    // step down. 1500 gives 1, -1 gives quotient 0 and so -1, and -2000 has remainder 0 and stays
    // -2. The subtraction cannot overflow, as the quotient is a thousandth of the range.
    const std::int64_t quotient = time_ms / 1000;
    return (time_ms % 1000 < 0) ? quotient - 1 : quotient;
}

// Ties one identity path to one remote. The entries form a list, so the same remote can occur
// twice, and nothing here decides which one wins.
struct RemoteSshIdentity {
    std::string remote;
    std::string identity_path;

    static constexpr auto fields = fields_list{
        field<1>(&RemoteSshIdentity::remote),
        field<2>(&RemoteSshIdentity::identity_path),
    };
    friend bool operator==(const RemoteSshIdentity&, const RemoteSshIdentity&) = default;
};

// Holds one general SSH identity beside those given per remote; either kind alone makes
// `names_ssh_identity` true. An `ssh_identity` that is present but empty counts too, since only
// its presence is tested.
struct TransportOptions {
    std::optional<std::string> ssh_identity;
    std::vector<RemoteSshIdentity> remote_ssh_identities;
    std::optional<UrlScheme> url_scheme;

    static constexpr auto fields = fields_list{
        field<1>(&TransportOptions::ssh_identity),
        field<2>(&TransportOptions::remote_ssh_identities),
        field<3>(&TransportOptions::url_scheme),
    };
    friend bool operator==(const TransportOptions&, const TransportOptions&) = default;

    // A URL-scheme preference alone is no SSH identity option.
    [[nodiscard]] bool names_ssh_identity() const { return ssh_identity.has_value() || !remote_ssh_identities.empty(); }
};

// The path is a required string, so an invocation without one shows up as empty, not absent.
struct InvocationContext {
    std::string caller_cwd;

    static constexpr auto fields = fields_list{field<1>(&InvocationContext::caller_cwd)};
    friend bool operator==(const InvocationContext&, const InvocationContext&) = default;
};

// The first two members are always present and the rest may be missing. Test an optional record
// before reading it, or go through the helper methods below.
struct RequestMeta {
    std::string request_id;
    std::string schema_version;
    std::optional<WorkspaceRef> workspace;
    std::optional<Selection> selection;
    std::optional<OperationPolicy> policy;
    std::optional<bool> dry_run;
    std::optional<OperationAttribution> attribution;
    std::optional<TransportOptions> transport;
    std::optional<InvocationContext> invocation;

    static constexpr auto fields = fields_list{
        field<1>(&RequestMeta::request_id), field<2>(&RequestMeta::schema_version),
        field<3>(&RequestMeta::workspace),  field<4>(&RequestMeta::selection),
        field<5>(&RequestMeta::policy),     field<6>(&RequestMeta::dry_run),
        field<7>(&RequestMeta::attribution), field<8>(&RequestMeta::transport),
        field<9>(&RequestMeta::invocation),
    };
    // Compares what was sent, not what it means: an absent `dry_run` and an explicit false are
    // unequal here, though `is_dry_run` returns false for both.
    friend bool operator==(const RequestMeta&, const RequestMeta&) = default;

    [[nodiscard]] bool is_dry_run() const { return dry_run.value_or(false); }
    // The presence test comes first, so a request without transport options gives false and is
    // never dereferenced.
    [[nodiscard]] bool carries_ssh_identity() const { return transport && transport->names_ssh_identity(); }
    // The identifier the request's operation runs under: "op_" and the request id, unchecked.
    [[nodiscard]] std::string operation_id() const { return "op_" + request_id; }
};

// One source of `InitFromSourcesRequest` and `CloneRepoMemberRequest`.
struct SourceUrl {
    // The one required member, and it is not parsed or checked here. Path, remote and branch stay
    // absent when not given, leaving the choice of a default to the code that handles the request.
    std::string url;
    std::optional<std::string> path;
    std::optional<std::string> remote;
    std::optional<std::string> branch;

    static constexpr auto fields = fields_list{
        field<1>(&SourceUrl::url),
        field<2>(&SourceUrl::path),
        field<3>(&SourceUrl::remote),
        field<4>(&SourceUrl::branch),
    };
    friend bool operator==(const SourceUrl&, const SourceUrl&) = default;
};

}  // namespace qvt::protocol
