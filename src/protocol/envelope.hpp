/*
 * Defines the records and enumerations that make up a command response, together with their wire
 * numbers. Each record lists its members in a `fields` table, which the generic codec walks to
 * write a CBOR map; each enumeration defined here gets a WireEnum entry with its name and count.
 * ResponseEnvelope is the root, holding ResponseMeta, the MemberResponse rows and the errors, and
 * the rows in turn hold the state, status, plan and URL records. GitTransferProgress and
 * GitFileChange are not members of any record here. The functions declared at the end add
 * transport observations to an envelope or carry its metadata through an error.
 */
#pragma once

// `ResponseEnvelope`, key 1 of every command response: the response metadata, one row per
// target and the operation-level errors, with the records and enumerations nested in them.
// These records are only written; every key is present and an absent value is null.

#include "protocol/errors.hpp"
#include "protocol/message.hpp"
#include "protocol/request_meta.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvt::protocol {

// The numbers travel on the wire, so existing ones must stay as they are. A new action takes the
// next number, and both the count below and the name array behind action_kind_name must grow with
// it.
enum class ActionKind : std::uint8_t {
    CreateWorkspace = 0,
    InitFromSources = 1,
    AddExistingRepo = 2,
    CreateRepo = 3,
    Materialize = 4,
    Status = 5,
    Snapshot = 6,
    Tag = 7,
    PullHead = 8,
    PullSnapshot = 9,
    Push = 10,
    Capture = 11,
    Commit = 12,
    Stage = 13,
    Ls = 14,
    Forall = 15,
    RepoSync = 16,
    Stash = 17,
    Branch = 18,
    CloneWorkspace = 19,
    ListSnapshots = 20,
    Diff = 21,
    CloneRepoMember = 22,
    DetachRepoMember = 23,
    AttachRepoMember = 24,
    Merge = 25,
    Log = 26,
    CloneLocalWorkspace = 27,
    LocalFamily = 28,
    RemoteIdentity = 29,
};

// The returned view refers to a string literal, so it stays valid for the whole run of the
// program.
[[nodiscard]] std::string_view action_kind_name(ActionKind kind);

// Outcome of the whole operation. Its numbers do not line up with MemberStatus: Rejected is 3 here
// and 4 there, Conflicted is 7 here and 6 there, so convert by name and never by cast.
enum class AggregateStatus : std::uint8_t {
    Accepted = 0, Ok = 1, Noop = 2, Rejected = 3, Partial = 4, Failed = 5, Dirty = 6, Conflicted = 7,
};
// Outcome of a single row. Planned and Skipped exist only at this level, just as Accepted, Partial
// and Dirty exist only in the aggregate.
enum class MemberStatus : std::uint8_t {
    Planned = 0, Ok = 1, Noop = 2, Skipped = 3, Rejected = 4, Failed = 5, Conflicted = 6,
};
enum class SourceKind : std::uint8_t { Git = 0, Archive = 1, Package = 2, Local = 3, Generated = 4 };
// NotMaterialized is 0 here but 5 in LockDifferenceReason, so the two enumerations cannot be
// exchanged by number.
enum class LockState : std::uint8_t { NotMaterialized = 0, Matches = 1, Differs = 2, Unlocked = 3 };
// A row can hold several of these at once, as a list in MemberResponse::lock_differences next to
// its single LockState.
enum class LockDifferenceReason : std::uint8_t {
    Dirty = 0, CommitDiffers = 1, BranchDiffers = 2, DetachedDiffers = 3, NotLocked = 4, NotMaterialized = 5,
};
// Values 4 and 7 to 11 belong to the range but nothing produces them.
enum class PlannedChangeKind : std::uint8_t {
    // The reserved enumerators keep the range 0 to 16 free of gaps, which the count-based range
    // check relies on.
    NoChange = 0, Clone = 1, Fetch = 2, FastForward = 3, Reserved4 = 4, Create = 5, Register = 6,
    Reserved7 = 7, Reserved8 = 8, Reserved9 = 9, Reserved10 = 10, Reserved11 = 11,
    Merge = 12, Rebase = 13, Reset = 14, Deactivate = 15, Reactivate = 16,
};
// Says where the scheme in a MemberUrlResolution came from, and is stored beside it as
// scheme_source.
enum class UrlSchemeSource : std::uint8_t { Default = 0, Request = 1, Recorded = 2 };
// Values 0 to 2 belong to the range but nothing produces them.
enum class TransferPhase : std::uint8_t {
    // The phases in use start at 3, so a zero-initialised TransferPhase would be a reserved value.
    // GitTransferProgress therefore names its default explicitly.
    Reserved0 = 0, Reserved1 = 1, Reserved2 = 2, ReceivingObjects = 3, ResolvingDeltas = 4,
};
enum class TransportOperation : std::uint8_t { Clone = 0, Fetch = 1, Push = 2, ReadAdvertisement = 3 };
// Unknown is 0, so a value-initialised observation claims no particular method.
enum class TransportCredentialMethod : std::uint8_t { Unknown = 0, File = 1, Agent = 2, Helper = 3 };
enum class TransportSelectionSource : std::uint8_t {
    Ambient = 0, InvocationRemote = 1, InvocationDefault = 2, LocalConfiguration = 3,
};

// The `#Type` operator turns the enumeration's name into the text that unknown_enum errors show.
// The macro leaves out the final semicolon, which each use supplies, and it has to be used inside
// this namespace because it specialises WireEnum.
#define QVT_COUNTED_WIRE_ENUM(Type, Count)                   \
    template <>                                              \
    struct WireEnum<Type> {                                  \
        static constexpr std::string_view name = #Type;      \
        static constexpr std::size_t count = Count;          \
    }

// Each count is the highest enumerator plus one: RemoteIdentity is 29, so the count is 30. Nothing
// compares the two at compile time. If an enumerator is added without raising its count, writing
// still sends the number but reading refuses it as unknown.
QVT_COUNTED_WIRE_ENUM(ActionKind, 30);
QVT_COUNTED_WIRE_ENUM(AggregateStatus, 8);
QVT_COUNTED_WIRE_ENUM(MemberStatus, 7);
QVT_COUNTED_WIRE_ENUM(SourceKind, 5);
QVT_COUNTED_WIRE_ENUM(LockState, 4);
QVT_COUNTED_WIRE_ENUM(LockDifferenceReason, 6);
// Counts the reserved numbers as well: Reactivate is 16, giving 17.
QVT_COUNTED_WIRE_ENUM(PlannedChangeKind, 17);
QVT_COUNTED_WIRE_ENUM(UrlSchemeSource, 3);
// ResolvingDeltas is 4, giving 5, although only two phases are in use.
QVT_COUNTED_WIRE_ENUM(TransferPhase, 5);
QVT_COUNTED_WIRE_ENUM(TransportOperation, 4);
QVT_COUNTED_WIRE_ENUM(TransportCredentialMethod, 4);
QVT_COUNTED_WIRE_ENUM(TransportSelectionSource, 4);

#undef QVT_COUNTED_WIRE_ENUM

// Describes one transport attempt against one remote of one repository. It is collected in
// ResponseMeta::transport.
struct TransportObservation {
    std::string repository_path;
    std::string remote;
    // The empty braces set value 0, so an observation that is not filled in reads as Clone,
    // Unknown and Ambient. Code that builds one must set all three to say something else.
    TransportOperation operation{};
    TransportCredentialMethod credential_method{};
    TransportSelectionSource selection_source{};
    bool credential_offered = false;
    // Has three states: empty is written as null, which keeps the lack of an answer apart from an
    // explicit false.
    std::optional<bool> authenticated;
    std::optional<std::string> public_key_fingerprint;

    // The keys are the wire identity of the members, so members may be reordered or renamed but a
    // key must keep its meaning. The table has to follow the members it names, because a static
    // member's initialiser sees only earlier declarations.
    static constexpr auto fields = fields_list{
        field<1>(&TransportObservation::repository_path),
        field<2>(&TransportObservation::remote),
        field<3>(&TransportObservation::operation),
        field<4>(&TransportObservation::credential_method),
        field<5>(&TransportObservation::selection_source),
        field<6>(&TransportObservation::credential_offered),
        field<7>(&TransportObservation::authenticated),
        field<8>(&TransportObservation::public_key_fingerprint),
    };
    // Compares every data member, whether or not the field table lists it, so a member forgotten
    // in the table still affects equality.
    friend bool operator==(const TransportObservation&, const TransportObservation&) = default;
};

// All counters are optional so that a progress record can leave some out as null. The
// transfer_progress function fills all five, so a zero from there is written as 0.
struct GitTransferProgress {
    TransferPhase phase = TransferPhase::ReceivingObjects;
    std::optional<std::int64_t> received_objects;
    std::optional<std::int64_t> total_objects;
    std::optional<std::int64_t> received_bytes;
    std::optional<std::int64_t> indexed_deltas;
    std::optional<std::int64_t> total_deltas;

    static constexpr auto fields = fields_list{
        field<1>(&GitTransferProgress::phase),
        field<2>(&GitTransferProgress::received_objects),
        field<3>(&GitTransferProgress::total_objects),
        field<4>(&GitTransferProgress::received_bytes),
        field<5>(&GitTransferProgress::indexed_deltas),
        field<6>(&GitTransferProgress::total_deltas),
    };
    friend bool operator==(const GitTransferProgress&, const GitTransferProgress&) = default;
};

// One indexer report of the Git library: deltas are resolved once every object has arrived.
[[nodiscard]] GitTransferProgress transfer_progress(std::int64_t received_objects, std::int64_t total_objects,
                                                    std::int64_t received_bytes, std::int64_t indexed_deltas,
                                                    std::int64_t total_deltas);

// For fetch and push an empty optional is sent as null, which is distinct from an explicit false.
struct RemoteSpec {
    std::string name;
    std::string url;
    std::optional<bool> fetch;
    std::optional<bool> push;

    static constexpr auto fields = fields_list{
        field<1>(&RemoteSpec::name), field<2>(&RemoteSpec::url), field<3>(&RemoteSpec::fetch),
        field<4>(&RemoteSpec::push),
    };
    friend bool operator==(const RemoteSpec&, const RemoteSpec&) = default;
};

// State of one member as resolved. The optional values can each be null on their own, whereas
// materialized is a plain bool and is always definite.
struct ResolvedMemberState {
    std::string member_id;
    std::string path;
    std::string source_id;
    SourceKind source_kind = SourceKind::Git;
    std::optional<std::string> commit;
    std::optional<std::string> branch;
    std::optional<bool> detached;
    std::optional<std::string> upstream;
    std::optional<bool> dirty;
    bool materialized = false;
    // A member without remotes is written with an empty array under key 11, not null.
    std::vector<RemoteSpec> remotes;

    static constexpr auto fields = fields_list{
        field<1>(&ResolvedMemberState::member_id),  field<2>(&ResolvedMemberState::path),
        field<3>(&ResolvedMemberState::source_id),  field<4>(&ResolvedMemberState::source_kind),
        field<5>(&ResolvedMemberState::commit),     field<6>(&ResolvedMemberState::branch),
        field<7>(&ResolvedMemberState::detached),   field<8>(&ResolvedMemberState::upstream),
        field<9>(&ResolvedMemberState::dirty),      field<10>(&ResolvedMemberState::materialized),
        field<11>(&ResolvedMemberState::remotes),
    };
    friend bool operator==(const ResolvedMemberState&, const ResolvedMemberState&) = default;
};

// The file counts and dirty are separate values. Nothing in the record derives dirty from the
// counts, so whoever fills it must keep them consistent.
struct GitStatus {
    std::string member_id;
    std::optional<std::string> branch;
    bool detached = false;
    std::optional<std::string> commit;
    std::optional<std::string> upstream;
    // Null and 0 differ here: an empty value means no number was given, while 0 is a real count.
    // The staged, unstaged and untracked counts have no such state and start at 0.
    std::optional<std::int64_t> ahead;
    std::optional<std::int64_t> behind;
    std::int64_t staged = 0;
    std::int64_t unstaged = 0;
    std::int64_t untracked = 0;
    bool dirty = false;

    static constexpr auto fields = fields_list{
        field<1>(&GitStatus::member_id), field<2>(&GitStatus::branch),    field<3>(&GitStatus::detached),
        field<4>(&GitStatus::commit),    field<5>(&GitStatus::upstream),  field<6>(&GitStatus::ahead),
        field<7>(&GitStatus::behind),    field<8>(&GitStatus::staged),    field<9>(&GitStatus::unstaged),
        field<10>(&GitStatus::untracked), field<11>(&GitStatus::dirty),
    };
    friend bool operator==(const GitStatus&, const GitStatus&) = default;
};

// The two status members are free text, so unlike the enumerations they get no range check from
// the codec. Apart from rename_path, an unset string is sent as empty text and not as null.
struct GitFileChange {
    std::string member_id;
    std::string member_path;
    std::string path;
    std::string display_path;
    std::string index_status;
    std::string worktree_status;
    std::optional<std::string> rename_path;

    static constexpr auto fields = fields_list{
        field<1>(&GitFileChange::member_id),    field<2>(&GitFileChange::member_path),
        field<3>(&GitFileChange::path),         field<4>(&GitFileChange::display_path),
        field<5>(&GitFileChange::index_status), field<6>(&GitFileChange::worktree_status),
        field<7>(&GitFileChange::rename_path),
    };
    friend bool operator==(const GitFileChange&, const GitFileChange&) = default;
};

// A default-constructed value says NoChange, with the three details null.
struct PlannedChange {
    PlannedChangeKind kind = PlannedChangeKind::NoChange;
    std::optional<std::string> commit;
    std::optional<std::string> branch;
    std::optional<std::string> summary;

    static constexpr auto fields = fields_list{
        field<1>(&PlannedChange::kind), field<2>(&PlannedChange::commit), field<3>(&PlannedChange::branch),
        field<4>(&PlannedChange::summary),
    };
    friend bool operator==(const PlannedChange&, const PlannedChange&) = default;
};

// Holds the URL from the manifest beside the one in effect. The rewritten flag is stored, not
// computed by comparing the two URLs, so it must be set together with them.
struct MemberUrlResolution {
    std::string manifest_url;
    std::string effective_url;
    UrlScheme scheme = UrlScheme::Manifest;
    UrlSchemeSource scheme_source = UrlSchemeSource::Default;
    bool rewritten = false;
    bool known_host = false;

    static constexpr auto fields = fields_list{
        field<1>(&MemberUrlResolution::manifest_url), field<2>(&MemberUrlResolution::effective_url),
        field<3>(&MemberUrlResolution::scheme),       field<4>(&MemberUrlResolution::scheme_source),
        field<5>(&MemberUrlResolution::rewritten),    field<6>(&MemberUrlResolution::known_host),
    };
    friend bool operator==(const MemberUrlResolution&, const MemberUrlResolution&) = default;
};

// One row of the envelope. Status starts as Ok and error as empty, and nothing links the two, so
// code that reports a failure has to set both. The optional records let a row carry only what
// applies, with null under the remaining keys.
struct MemberResponse {
    std::string member_id;
    std::string member_path;
    SourceKind source_kind = SourceKind::Git;
    MemberStatus status = MemberStatus::Ok;
    std::optional<QvtError> error;
    std::optional<PlannedChange> planned;
    std::optional<ResolvedMemberState> resolved;
    std::optional<GitStatus> git_status;
    std::optional<LockState> lock_state;
    std::optional<model::TargetKind> target_kind;
    // The optional and vector codecs combine here: empty gives null, an engaged empty vector gives
    // an empty array, and {Dirty, NotLocked} gives [0, 4].
    std::optional<std::vector<LockDifferenceReason>> lock_differences;
    std::optional<MemberUrlResolution> url_resolution;

    static constexpr auto fields = fields_list{
        field<1>(&MemberResponse::member_id),   field<2>(&MemberResponse::member_path),
        field<3>(&MemberResponse::source_kind), field<4>(&MemberResponse::status),
        field<5>(&MemberResponse::error),       field<6>(&MemberResponse::planned),
        field<7>(&MemberResponse::resolved),    field<8>(&MemberResponse::git_status),
        field<9>(&MemberResponse::lock_state),  field<10>(&MemberResponse::target_kind),
        field<11>(&MemberResponse::lock_differences), field<12>(&MemberResponse::url_resolution),
    };
    friend bool operator==(const MemberResponse&, const MemberResponse&) = default;
};

// The default action and status are ordinary valid values, CreateWorkspace and Ok, so a forgotten
// assignment produces a plausible but wrong response instead of an error.
struct ResponseMeta {
    std::string request_id;
    std::string schema_version;
    ActionKind action = ActionKind::CreateWorkspace;
    AggregateStatus aggregate_status = AggregateStatus::Ok;
    std::optional<std::string> operation_id;
    std::optional<std::string> message;
    std::optional<OperationAttribution> attribution;
    // Stays empty until there is something to report. The attach_transport function creates the
    // list on the first non-empty batch and appends to it afterwards.
    std::optional<std::vector<TransportObservation>> transport;

    static constexpr auto fields = fields_list{
        field<1>(&ResponseMeta::request_id),       field<2>(&ResponseMeta::schema_version),
        field<3>(&ResponseMeta::action),           field<4>(&ResponseMeta::aggregate_status),
        field<5>(&ResponseMeta::operation_id),     field<6>(&ResponseMeta::message),
        field<7>(&ResponseMeta::attribution),      field<8>(&ResponseMeta::transport),
    };
    friend bool operator==(const ResponseMeta&, const ResponseMeta&) = default;
};

// Members and errors are plain vectors, so having none is sent as empty arrays, unlike
// meta.transport, which is null in that case. Failures of a single target can go in that row's own
// error.
struct ResponseEnvelope {
    ResponseMeta meta;
    std::vector<MemberResponse> members;
    std::vector<QvtError> errors;

    static constexpr auto fields = fields_list{
        field<1>(&ResponseEnvelope::meta), field<2>(&ResponseEnvelope::members), field<3>(&ResponseEnvelope::errors),
    };
    friend bool operator==(const ResponseEnvelope&, const ResponseEnvelope&) = default;
};

// Appends a snapshot of a backend's transport attempts to a finished envelope: existing entries
// stay first, and an envelope that ends with none keeps null rather than an empty list.
void attach_transport(ResponseEnvelope& envelope, std::vector<TransportObservation> observations);

// The plov bytes of a response metadata record (what a failed operation's exception carries).
[[nodiscard]] cbor::Bytes encode_response_meta(const ResponseMeta& meta);

// Attaches the response metadata gathered before a failure, so that whoever reports the error
// can still say what had happened (transport attempts, the operation id). Replaces any earlier one.
[[nodiscard]] model::ModelError with_response_meta(model::ModelError error, ResponseMeta meta);
// The response metadata attached to `error`, or null when there is none.
[[nodiscard]] const ResponseMeta* response_meta_of(const model::ModelError& error);

}  // namespace qvt::protocol
