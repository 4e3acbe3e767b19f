/*
 * Ties plain data structs to numeric keys: a `fields` list pairs each key with a member pointer,
 * so generic protocol code can walk a message without code written for its type. Requests carry
 * the shared `RequestMeta` at key 1 and responses the `ResponseEnvelope` at key 1, with the
 * command's own data from key 2 on. A struct with a `wire_name` is a whole message, while one
 * without, such as `TagInfo` or `StashBundle`, is nested in a message. The structs check nothing,
 * so whether the optional members fit the chosen `op` is left to the code that handles the
 * request.
 */
#pragma once

// Messages of the Git commands that act on members (`branch`, `commit`, `stage`, `tag`, `stash`)
// and of `push` and `pull_head`, with the protocol form of a stash bundle.

#include "protocol/envelope.hpp"
#include "protocol/message.hpp"
#include "protocol/messages_common.hpp"
#include "protocol/request_meta.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvt::protocol {

// `Merge` decodes and is refused before any work.
enum class BranchOp : std::uint8_t { List = 0, Create = 1, Delete = 2, Merge = 3 };
// What a branch command did in one repository (`BranchRepoSummary` key 4).
enum class BranchAction : std::uint8_t { Listed = 0, Created = 1, Existing = 2, Deleted = 3, Switched = 4 };
// The order differs from the other op enums: 0 is `Create` here, `List` in `BranchOp` and `Push`
// in `StashOp`. A number taken from one of them must not be cast to another, and renumbering would
// change the meaning of requests already encoded.
enum class TagOp : std::uint8_t { Create = 0, List = 1, Fetch = 2, Push = 3, Delete = 4 };
enum class StashOp : std::uint8_t { Push = 0, List = 1, Apply = 2, Pop = 3, Drop = 4 };
// `PushRequest` holds this as an optional, so leaving the key out and sending 0 ask for the same
// thing.
enum class RemoteCheck : std::uint8_t { Known = 0, Check = 1 };
// `Empty` is 1 here but 3 in `StashPushLifecycle`, so converting between the two needs a mapping,
// not a cast.
enum class StashParticipation : std::uint8_t { Stashed = 0, Empty = 1, Skipped = 2 };
// `Saving` lies between `Unattempted` and the outcomes, so a bundle can describe a member whose
// save had begun but not yet ended.
enum class StashPushLifecycle : std::uint8_t { Unattempted = 0, Saving = 1, Saved = 2, Empty = 3, Failed = 4 };
// Runs apart from the push lifecycle: a member keeps its saved state at key 4 while this value
// moves on from `Pending`, the value a new `StashBundleMember` starts with.
enum class StashRestoreState : std::uint8_t { Pending = 0, Applied = 1, Popped = 2, Dropped = 3, Noop = 4, Missing = 5 };

// Gives generic code the enum's name and number of values. The enum values run from 0 without a
// gap, so `count` is also one above the highest value: 4 values, 0 to 3. The compiler does not
// compare the two, so adding a value means raising `count` by hand.
template <>
struct WireEnum<BranchOp> {
    static constexpr std::string_view name = "BranchOp";
    // `Merge` is included although no command carries it out. With 3 here, its value 3 would lie
    // outside the counted range.
    static constexpr std::size_t count = 4;
};
template <>
struct WireEnum<BranchAction> {
    static constexpr std::string_view name = "BranchAction";
    static constexpr std::size_t count = 5;
};
template <>
struct WireEnum<TagOp> {
    static constexpr std::string_view name = "TagOp";
    static constexpr std::size_t count = 5;
};
template <>
struct WireEnum<StashOp> {
    static constexpr std::string_view name = "StashOp";
    static constexpr std::size_t count = 5;
};
template <>
struct WireEnum<RemoteCheck> {
    static constexpr std::string_view name = "RemoteCheck";
    static constexpr std::size_t count = 2;
};
template <>
struct WireEnum<StashParticipation> {
    static constexpr std::string_view name = "StashParticipation";
    static constexpr std::size_t count = 3;
};
template <>
struct WireEnum<StashPushLifecycle> {
    static constexpr std::string_view name = "StashPushLifecycle";
    static constexpr std::size_t count = 5;
};
template <>
struct WireEnum<StashRestoreState> {
    static constexpr std::string_view name = "StashRestoreState";
    static constexpr std::size_t count = 6;
};

// ---- branch ------------------------------------------------------------------------------------

struct BranchRequest {
    static constexpr std::string_view wire_name = "BranchRequest";
    RequestMeta meta;
    BranchOp op = BranchOp::List;
    // Optional for every `op` as far as the type goes: a `Create` without a name can be built and
    // compared like other requests, so the handler has to test for it.
    std::optional<std::string> name;
    std::optional<std::string> start_point;
    // The underscore is needed because `switch` is a C++ keyword. Null, false and true are three
    // different values, so the code that reads it must decide what null means.
    std::optional<bool> switch_;  // `switch` on the wire

    // An entry holds a key and a member pointer but no member name. Renaming a member therefore
    // leaves its key alone, while changing a number moves the value to another key and breaks
    // peers that use the present numbering.
    static constexpr auto fields = fields_list{
        field<1>(&BranchRequest::meta),        field<2>(&BranchRequest::op), field<3>(&BranchRequest::name),
        field<4>(&BranchRequest::start_point), field<5>(&BranchRequest::switch_),
    };
    // Compares member by member, so each member type needs an `==` of its own, which is why the
    // nested structs define one too. An absent optional is not equal to a present default: a null
    // `switch_` differs from false.
    friend bool operator==(const BranchRequest&, const BranchRequest&) = default;
};

// Keys 3 and 10 to 16 carry nothing in this system: `state` is 0, the optional ones are null
// and `paths` is empty.
struct BranchRepoSummary {
    std::string member_id;
    std::string member_path;
    std::int64_t state = 0;
    BranchAction action = BranchAction::Listed;
    std::optional<std::string> branch;
    std::optional<std::string> head_branch;
    // In Git a detached HEAD points at a commit without a branch, and an unborn one names a branch
    // that has no commit yet. The two therefore exclude each other, and `head_branch` and `commit`
    // can be null to match.
    bool detached = false;
    bool unborn = false;
    std::optional<std::string> commit;
    std::optional<std::string> upstream;
    std::optional<std::int64_t> ahead;
    std::optional<std::int64_t> behind;
    std::optional<std::string> spare_text_1;
    std::optional<std::string> spare_text_2;
    std::optional<std::string> spare_text_3;
    std::vector<std::string> paths;

    static constexpr auto fields = fields_list{
        field<1>(&BranchRepoSummary::member_id),     field<2>(&BranchRepoSummary::member_path),
        field<3>(&BranchRepoSummary::state),         field<4>(&BranchRepoSummary::action),
        field<5>(&BranchRepoSummary::branch),        field<6>(&BranchRepoSummary::head_branch),
        field<7>(&BranchRepoSummary::detached),      field<8>(&BranchRepoSummary::unborn),
        field<9>(&BranchRepoSummary::commit),        field<10>(&BranchRepoSummary::upstream),
        field<11>(&BranchRepoSummary::ahead),        field<12>(&BranchRepoSummary::behind),
        field<13>(&BranchRepoSummary::spare_text_1), field<14>(&BranchRepoSummary::spare_text_2),
        field<15>(&BranchRepoSummary::spare_text_3), field<16>(&BranchRepoSummary::paths),
    };
    friend bool operator==(const BranchRepoSummary&, const BranchRepoSummary&) = default;
};

struct BranchResponse {
    static constexpr std::string_view wire_name = "BranchResponse";
    ResponseEnvelope envelope;
    // Has two empty forms that compare unequal: null, meaning no list was given, and an empty
    // array, meaning a list with nothing in it.
    std::optional<std::vector<BranchRepoSummary>> repos;

    static constexpr auto fields = fields_list{field<1>(&BranchResponse::envelope), field<2>(&BranchResponse::repos)};
    friend bool operator==(const BranchResponse&, const BranchResponse&) = default;
};

// ---- commit, stage -----------------------------------------------------------------------------

struct CommitRequest {
    static constexpr std::string_view wire_name = "CommitRequest";
    RequestMeta meta;
    // Not optional, unlike the `message` of a tag or stash request: a default-made request carries
    // an empty text, not null.
    std::string message;
    std::optional<bool> all;
    // Has to be read with `value_or(true)`. Reading it with `value_or(false)` would turn the
    // marker off for each sender that leaves the key out; an explicit false is the one way to ask
    // for that.
    std::optional<bool> marker;  // absent: true

    static constexpr auto fields = fields_list{
        field<1>(&CommitRequest::meta), field<2>(&CommitRequest::message), field<3>(&CommitRequest::all),
        field<4>(&CommitRequest::marker),
    };
    friend bool operator==(const CommitRequest&, const CommitRequest&) = default;
};

struct StageRequest {
    static constexpr std::string_view wire_name = "StageRequest";
    RequestMeta meta;
    std::string cwd;
    // A plain vector, so the absence of paths has one form, the empty list. Nothing here ties that
    // case to `all`.
    std::vector<std::string> paths;
    std::optional<bool> all;

    static constexpr auto fields = fields_list{
        field<1>(&StageRequest::meta), field<2>(&StageRequest::cwd), field<3>(&StageRequest::paths),
        field<4>(&StageRequest::all),
    };
    friend bool operator==(const StageRequest&, const StageRequest&) = default;
};

// ---- tag ---------------------------------------------------------------------------------------

struct TagRequest {
    static constexpr std::string_view wire_name = "TagRequest";
    RequestMeta meta;
    // A default-made request is a `Create`, not a `List` as in `BranchRequest`, so code that
    // builds one should set `op` itself.
    TagOp op = TagOp::Create;
    std::optional<std::string> name;
    std::optional<std::string> message;
    // Named with an underscore because `signed` is a C++ keyword.
    std::optional<bool> signed_;  // `signed` on the wire
    std::optional<std::string> remote;
    std::optional<bool> unread_flag;

    static constexpr auto fields = fields_list{
        field<1>(&TagRequest::meta),    field<2>(&TagRequest::op),      field<3>(&TagRequest::name),
        field<4>(&TagRequest::message), field<5>(&TagRequest::signed_), field<6>(&TagRequest::remote),
        field<7>(&TagRequest::unread_flag),
    };
    friend bool operator==(const TagRequest&, const TagRequest&) = default;
};

// Holds no member id, so a row alone does not tell which repositories it concerns.
struct TagInfo {
    std::string name;
    std::int64_t count = 0;

    static constexpr auto fields = fields_list{field<1>(&TagInfo::name), field<2>(&TagInfo::count)};
    friend bool operator==(const TagInfo&, const TagInfo&) = default;
};

struct TagResponse {
    static constexpr std::string_view wire_name = "TagResponse";
    ResponseEnvelope envelope;
    // The other four ops leave it null, so a reader must test it first: dereferencing an empty
    // optional is undefined behaviour.
    std::optional<std::vector<TagInfo>> tags;  // filled by `List` only

    static constexpr auto fields = fields_list{field<1>(&TagResponse::envelope), field<2>(&TagResponse::tags)};
    friend bool operator==(const TagResponse&, const TagResponse&) = default;
};

// ---- stash -------------------------------------------------------------------------------------

struct StashRequest {
    static constexpr std::string_view wire_name = "StashRequest";
    RequestMeta meta;
    StashOp op = StashOp::Push;
    // Can be null here, while `StashBundle::stash_id` is a plain string: a request may leave the
    // stash unnamed, but a bundle has a text for it.
    std::optional<std::string> stash_id;
    std::optional<std::string> message;
    // This flag and the next may be null here but are plain bools in `StashBundle`, so code that
    // makes a bundle from a request must first settle null to true or false.
    std::optional<bool> include_untracked;
    std::optional<bool> include_ignored;
    std::optional<bool> unread_flag;
    std::optional<bool> keep_index;

    static constexpr auto fields = fields_list{
        field<1>(&StashRequest::meta),            field<2>(&StashRequest::op),
        field<3>(&StashRequest::stash_id),        field<4>(&StashRequest::message),
        field<5>(&StashRequest::include_untracked), field<6>(&StashRequest::include_ignored),
        field<7>(&StashRequest::unread_flag),     field<8>(&StashRequest::keep_index),
    };
    friend bool operator==(const StashRequest&, const StashRequest&) = default;
};

// Four separate flags, not one state, because one repository can be dirty in several ways at once.
// A file that was staged and then edited again accounts for both `staged` and `unstaged`.
struct StashDirtySummary {
    bool staged = false;
    bool unstaged = false;
    bool untracked = false;
    bool ignored = false;

    static constexpr auto fields = fields_list{
        field<1>(&StashDirtySummary::staged),    field<2>(&StashDirtySummary::unstaged),
        field<3>(&StashDirtySummary::untracked), field<4>(&StashDirtySummary::ignored),
    };
    friend bool operator==(const StashDirtySummary&, const StashDirtySummary&) = default;
};

// `code` is the error code's snake_case name ("dirty_member").
struct StashErrorDetail {
    // A text, not an enum number, so a code the reader does not know can still be decoded and
    // shown.
    std::string code;
    std::string message;

    static constexpr auto fields = fields_list{field<1>(&StashErrorDetail::code), field<2>(&StashErrorDetail::message)};
    friend bool operator==(const StashErrorDetail&, const StashErrorDetail&) = default;
};

// Describes one member's part in a bundle through three separate states: whether it took part, how
// far its save got and how far its restore got. No rule here ties them together, so `Skipped`
// beside `Saved` can be represented; the code that fills the struct must keep them consistent.
struct StashBundleMember {
    std::string member_id;
    std::string path;
    // A default-made member says `Stashed` while its lifecycle is still `Unattempted`, so
    // participation must be set explicitly and not left to the default.
    StashParticipation participation = StashParticipation::Stashed;
    StashPushLifecycle push_lifecycle = StashPushLifecycle::Unattempted;
    StashRestoreState restore_state = StashRestoreState::Pending;
    // Null can express a detached HEAD, and a null `head_before` a repository without a commit.
    std::optional<std::string> branch_before;
    std::optional<std::string> head_before;
    std::string full_stash_message;
    StashDirtySummary dirty_summary;
    // Git numbers stashes from the newest, so what is `stash@{0}` now becomes `stash@{1}` after
    // the next stash push, while its object id stays the same. Look a stash up by this id and keep
    // the display reference for showing to users.
    std::optional<std::string> native_stash_object_id;
    std::optional<std::string> native_stash_display_ref;
    std::optional<StashErrorDetail> error;

    static constexpr auto fields = fields_list{
        field<1>(&StashBundleMember::member_id),       field<2>(&StashBundleMember::path),
        field<3>(&StashBundleMember::participation),   field<4>(&StashBundleMember::push_lifecycle),
        field<5>(&StashBundleMember::restore_state),   field<6>(&StashBundleMember::branch_before),
        field<7>(&StashBundleMember::head_before),     field<8>(&StashBundleMember::full_stash_message),
        field<9>(&StashBundleMember::dirty_summary),   field<10>(&StashBundleMember::native_stash_object_id),
        field<11>(&StashBundleMember::native_stash_display_ref), field<12>(&StashBundleMember::error),
    };
    friend bool operator==(const StashBundleMember&, const StashBundleMember&) = default;
};

struct StashWarning {
    std::string code;
    std::string message;
    // Null lets a warning concern the bundle as a whole.
    std::optional<std::string> member_id;

    static constexpr auto fields = fields_list{
        field<1>(&StashWarning::code), field<2>(&StashWarning::message), field<3>(&StashWarning::member_id),
    };
    friend bool operator==(const StashWarning&, const StashWarning&) = default;
};

// Has the same keys as `StashWarning`, but `member_id` is a plain string here: a drift is reported
// against one member.
struct StashDrift {
    std::string code;
    std::string message;
    std::string member_id;

    static constexpr auto fields = fields_list{
        field<1>(&StashDrift::code), field<2>(&StashDrift::message), field<3>(&StashDrift::member_id),
    };
    friend bool operator==(const StashDrift&, const StashDrift&) = default;
};

// Joins the separate stashes of several repositories under one `stash_id`. Data that is the same
// for the whole bundle stands here once, and what differs by repository sits in `members`.
// `selected_members` holds texts, not records, and nothing in the struct checks them against
// `members`.
struct StashBundle {
    std::string schema;
    std::string workspace_id;
    std::string stash_id;
    // Kept as text, so neither the type nor its comparison knows about time: two spellings of the
    // same moment are unequal.
    std::string created_at;
    // The complete text is stored per member in `full_stash_message`, so a reader need not rebuild
    // it from this suffix.
    std::string message_suffix;
    bool include_untracked = false;
    bool include_ignored = false;
    std::vector<StashBundleMember> members;
    std::vector<StashWarning> warnings;
    std::vector<StashDrift> drift;
    std::vector<std::string> selected_members;

    static constexpr auto fields = fields_list{
        field<1>(&StashBundle::schema),           field<2>(&StashBundle::workspace_id),
        field<3>(&StashBundle::stash_id),         field<4>(&StashBundle::created_at),
        field<5>(&StashBundle::message_suffix),   field<6>(&StashBundle::include_untracked),
        field<7>(&StashBundle::include_ignored),  field<8>(&StashBundle::members),
        field<9>(&StashBundle::warnings),         field<10>(&StashBundle::drift),
        field<11>(&StashBundle::selected_members),
    };
    friend bool operator==(const StashBundle&, const StashBundle&) = default;
};

struct StashResponse {
    static constexpr std::string_view wire_name = "StashResponse";
    ResponseEnvelope envelope;
    // No bundles therefore shows as an empty array, though a reader still has an optional to
    // unwrap.
    std::optional<std::vector<StashBundle>> bundles;  // always filled by the handler

    static constexpr auto fields = fields_list{field<1>(&StashResponse::envelope), field<2>(&StashResponse::bundles)};
    friend bool operator==(const StashResponse&, const StashResponse&) = default;
};

// ---- push, pull_head ---------------------------------------------------------------------------

struct PushRequest {
    static constexpr std::string_view wire_name = "PushRequest";
    RequestMeta meta;
    std::optional<std::string> remote;
    // Independent of `remote` in the type: a refspec can be present while the remote is null, an
    // order of arguments Git's own command line does not offer.
    std::optional<std::string> refspec;
    std::optional<RemoteCheck> remote_check;  // absent: `Known`

    static constexpr auto fields = fields_list{
        field<1>(&PushRequest::meta), field<2>(&PushRequest::remote), field<3>(&PushRequest::refspec),
        field<4>(&PushRequest::remote_check),
    };
    friend bool operator==(const PushRequest&, const PushRequest&) = default;
};

using PullHeadRequest = MetaOnlyRequest;
// An alias is not a new type, so this request cannot have a `wire_name` of its own as the structs
// above do. The name stands beside it as a constant, and the code that sends or dispatches the
// command has to pick the right one.
inline constexpr std::string_view pull_head_request_wire_name = "PullHeadRequest";

using CommitResponse = EnvelopeOnlyResponse;
// The four responses from here on are one C++ type. An overload or template specialization written
// for one of them would apply to all four, so only these constants tell them apart.
inline constexpr std::string_view commit_response_wire_name = "CommitResponse";
using StageResponse = EnvelopeOnlyResponse;
inline constexpr std::string_view stage_response_wire_name = "StageResponse";
using PushResponse = EnvelopeOnlyResponse;
inline constexpr std::string_view push_response_wire_name = "PushResponse";
using PullHeadResponse = EnvelopeOnlyResponse;
inline constexpr std::string_view pull_head_response_wire_name = "PullHeadResponse";

}  // namespace qvt::protocol
