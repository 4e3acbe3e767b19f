/*
 * Describes requests and responses as plain data, together with the numbering that maps their
 * members to wire keys. A message or nested struct pairs its data members with a `fields` table,
 * where `field<N>` ties key N to a member pointer, so generic code can walk it without knowing the
 * type. In the requests defined here key 1 holds the `RequestMeta`, in the responses the
 * `ResponseEnvelope`; command data starts at key 2. Structs with a `wire_name` are whole messages,
 * the others are nested inside them. Commands without data of their own share one common type
 * through aliases, with their wire names in separate constants.
 */
#pragma once

// Messages of the membership commands (`ls`, `resolve_forall_targets`, `repo_sync`,
// `create_repo`, `add_existing_repo`, `create_workspace`, `init_from_sources`,
// `clone_repo_member`, `attach_repo_member`, `detach_repo_member`), of `status` with its
// workspace Git summary, and of `remote_identity`.

#include "protocol/envelope.hpp"
#include "protocol/message.hpp"
#include "protocol/messages_common.hpp"
#include "protocol/messages_materialize.hpp"
#include "protocol/request_meta.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvt::protocol {

// Both values ask for the same summary.
enum class StatusMode : std::uint8_t { Summary = 0, Detail = 1 };
// `StatusRequest::path_style` keeps this optional, so a request that names no style differs from
// one that asks for `RepoRelative`, although that is value 0.
enum class StatusPathStyle : std::uint8_t { RepoRelative = 0, WorkspaceRelative = 1 };
enum class RemoteIdentityOp : std::uint8_t { Show = 0, Set = 1, Clear = 2 };

// Gives generic code the wire name and the number of values. The enumerators run from 0 without
// gaps, so `count` is one past the highest: with 2, the values 0 and 1 are in range. Nothing
// derives it from the enum, so adding an enumerator means raising `count` by hand.
template <>
struct WireEnum<StatusMode> {
    static constexpr std::string_view name = "StatusMode";
    static constexpr std::size_t count = 2;
};
template <>
struct WireEnum<StatusPathStyle> {
    static constexpr std::string_view name = "StatusPathStyle";
    static constexpr std::size_t count = 2;
};
template <>
struct WireEnum<RemoteIdentityOp> {
    static constexpr std::string_view name = "RemoteIdentityOp";
    static constexpr std::size_t count = 3;
};

// ---- ls, resolve_forall_targets ----------------------------------------------------------------

struct LsRequest {
    static constexpr std::string_view wire_name = "LsRequest";
    RequestMeta meta;
    // Three states: absent, false and true. The struct supplies no default for absent, so the code
    // that handles the request decides what it means.
    std::optional<bool> include_unmaterialized;

    // The table has to stand below the data members, because the initializer of a static member
    // sees only the members declared before it. Keys identify members on the wire, so a new member
    // takes the next free key; renumbering would make data written under the old keys land in the
    // wrong members.
    static constexpr auto fields = fields_list{
        field<1>(&LsRequest::meta), field<2>(&LsRequest::include_unmaterialized),
    };
    // The defaulted comparison covers the data members and leaves out `wire_name` and `fields`,
    // which are static. A new member therefore joins the comparison by itself, but gets a wire key
    // only once it is added to `fields`.
    friend bool operator==(const LsRequest&, const LsRequest&) = default;
};

// One row of `LsResponse::members`. Only `note` can be absent; both paths are plain strings even
// for an entry that is not materialized, so `materialized` is the member to test, not an empty
// path.
struct MemberEntry {
    std::string member_id;
    std::string member_path;
    std::string absolute_path;
    bool materialized = false;
    model::TargetKind target_kind = model::TargetKind::Member;
    std::optional<std::string> note;

    static constexpr auto fields = fields_list{
        field<1>(&MemberEntry::member_id),    field<2>(&MemberEntry::member_path),
        field<3>(&MemberEntry::absolute_path), field<4>(&MemberEntry::materialized),
        field<5>(&MemberEntry::target_kind),  field<6>(&MemberEntry::note),
    };
    friend bool operator==(const MemberEntry&, const MemberEntry&) = default;
};

struct LsResponse {
    static constexpr std::string_view wire_name = "LsResponse";
    ResponseEnvelope envelope;
    std::optional<std::vector<MemberEntry>> members;  // both builders fill it, possibly empty

    static constexpr auto fields = fields_list{field<1>(&LsResponse::envelope), field<2>(&LsResponse::members)};
    friend bool operator==(const LsResponse&, const LsResponse&) = default;
};

// ---- status ------------------------------------------------------------------------------------

struct StatusRequest {
    static constexpr std::string_view wire_name = "StatusRequest";
    RequestMeta meta;
    std::optional<StatusMode> mode;  // present (either value): the response carries `git_status`
    // Absence has to be handled before the value is read, here and for `include_branches`:
    // dereferencing an empty optional is undefined behaviour.
    std::optional<bool> include_files;
    std::optional<bool> include_branches;
    std::optional<StatusPathStyle> path_style;

    static constexpr auto fields = fields_list{
        field<1>(&StatusRequest::meta),          field<2>(&StatusRequest::mode),
        field<3>(&StatusRequest::include_files), field<4>(&StatusRequest::include_branches),
        field<5>(&StatusRequest::path_style),
    };
    friend bool operator==(const StatusRequest&, const StatusRequest&) = default;
};

// Git state of the workspace root itself. A detached HEAD names a commit but no branch, while an
// unborn branch has a name but no commit yet, so either `branch` or `head_commit` can be null
// while the other is set.
struct WorkspaceRootGitStatus {
    std::optional<std::string> branch;
    bool detached = false;
    std::optional<std::string> head_commit;
    // In Git one path can be staged and then changed again in the worktree, so `staged` plus
    // `unstaged` need not equal the number of changed paths.
    std::int64_t staged = 0;
    std::int64_t unstaged = 0;
    std::int64_t untracked = 0;
    // Stored, not computed from the three numbers above, so whoever fills the struct has to keep
    // them consistent.
    bool dirty = false;
    bool unborn = false;

    static constexpr auto fields = fields_list{
        field<1>(&WorkspaceRootGitStatus::branch),    field<2>(&WorkspaceRootGitStatus::detached),
        field<3>(&WorkspaceRootGitStatus::head_commit), field<4>(&WorkspaceRootGitStatus::staged),
        field<5>(&WorkspaceRootGitStatus::unstaged),  field<6>(&WorkspaceRootGitStatus::untracked),
        field<7>(&WorkspaceRootGitStatus::dirty),     field<8>(&WorkspaceRootGitStatus::unborn),
    };
    friend bool operator==(const WorkspaceRootGitStatus&, const WorkspaceRootGitStatus&) = default;
};

// There are two status texts because Git compares twice: the index against HEAD, and the worktree
// against the index. A file edited again after staging differs on both sides. Both are plain
// strings, so the type itself puts no limit on their values.
struct WorkspaceRootFileChange {
    std::string path;
    std::string display_path;
    std::string index_status;
    std::string worktree_status;
    std::optional<std::string> previous_path;

    static constexpr auto fields = fields_list{
        field<1>(&WorkspaceRootFileChange::path),          field<2>(&WorkspaceRootFileChange::display_path),
        field<3>(&WorkspaceRootFileChange::index_status),  field<4>(&WorkspaceRootFileChange::worktree_status),
        field<5>(&WorkspaceRootFileChange::previous_path),
    };
    friend bool operator==(const WorkspaceRootFileChange&, const WorkspaceRootFileChange&) = default;
};

// `upstream`, `ahead` and `behind` are always written as null by this system.
struct GitMemberBranchStatus {
    std::string member_id;
    std::string member_path;
    // Not optional, unlike `branch`, so a member with a detached HEAD still has a text to be
    // grouped under; `GitBranchGroup` and `GitBranchDifference` carry a `branch_label` too.
    std::string branch_label;
    std::optional<std::string> branch;
    bool detached = false;
    bool unborn = false;
    std::optional<std::string> head_commit;
    std::optional<std::string> upstream;
    // Null differs from 0 here: 0 would claim that the member is level with its upstream, while
    // null makes no claim.
    std::optional<std::int64_t> ahead;
    std::optional<std::int64_t> behind;

    static constexpr auto fields = fields_list{
        field<1>(&GitMemberBranchStatus::member_id),    field<2>(&GitMemberBranchStatus::member_path),
        field<3>(&GitMemberBranchStatus::branch_label), field<4>(&GitMemberBranchStatus::branch),
        field<5>(&GitMemberBranchStatus::detached),     field<6>(&GitMemberBranchStatus::unborn),
        field<7>(&GitMemberBranchStatus::head_commit),  field<8>(&GitMemberBranchStatus::upstream),
        field<9>(&GitMemberBranchStatus::ahead),        field<10>(&GitMemberBranchStatus::behind),
    };
    friend bool operator==(const GitMemberBranchStatus&, const GitMemberBranchStatus&) = default;
};

// Ids and paths are two lists, not one list of pairs, so the type cannot enforce that they match;
// code that fills a group has to keep them in step.
struct GitBranchGroup {
    std::string branch_label;
    std::vector<std::string> member_ids;
    std::vector<std::string> member_paths;

    static constexpr auto fields = fields_list{
        field<1>(&GitBranchGroup::branch_label), field<2>(&GitBranchGroup::member_ids),
        field<3>(&GitBranchGroup::member_paths),
    };
    friend bool operator==(const GitBranchGroup&, const GitBranchGroup&) = default;
};

// Names the label that departs from `majority_branch` and the members concerned. The ready-made
// `message` travels with the structured values, so a client can show the text without building it.
struct GitBranchDifference {
    std::string branch_label;
    std::string majority_branch;
    std::vector<std::string> member_ids;
    std::vector<std::string> member_paths;
    std::string message;

    static constexpr auto fields = fields_list{
        field<1>(&GitBranchDifference::branch_label), field<2>(&GitBranchDifference::majority_branch),
        field<3>(&GitBranchDifference::member_ids),   field<4>(&GitBranchDifference::member_paths),
        field<5>(&GitBranchDifference::message),
    };
    friend bool operator==(const GitBranchDifference&, const GitBranchDifference&) = default;
};

struct WorkspaceGitStatus {
    // A default-constructed summary reads as clean with no changes. Nothing derives the flag from
    // the lists, so code that records a change has to clear it as well.
    bool clean = true;
    std::vector<GitFileChange> file_changes;
    std::vector<GitMemberBranchStatus> member_branches;
    std::vector<GitBranchGroup> branch_groups;
    std::vector<GitBranchDifference> branch_differences;
    std::optional<WorkspaceRootGitStatus> root;  // absent when the root is not a Git repository
    // This is a plain list and can be empty both for a root without a repository and for one
    // without changes; test `root` to tell the two apart.
    std::vector<WorkspaceRootFileChange> root_file_changes;

    static constexpr auto fields = fields_list{
        field<1>(&WorkspaceGitStatus::clean),           field<2>(&WorkspaceGitStatus::file_changes),
        field<3>(&WorkspaceGitStatus::member_branches), field<4>(&WorkspaceGitStatus::branch_groups),
        field<5>(&WorkspaceGitStatus::branch_differences), field<6>(&WorkspaceGitStatus::root),
        field<7>(&WorkspaceGitStatus::root_file_changes),
    };
    friend bool operator==(const WorkspaceGitStatus&, const WorkspaceGitStatus&) = default;
};

struct StatusResponse {
    static constexpr std::string_view wire_name = "StatusResponse";
    ResponseEnvelope envelope;
    std::optional<WorkspaceGitStatus> git_status;  // present exactly when the request's `mode` was

    static constexpr auto fields = fields_list{field<1>(&StatusResponse::envelope), field<2>(&StatusResponse::git_status)};
    friend bool operator==(const StatusResponse&, const StatusResponse&) = default;
};

// ---- membership --------------------------------------------------------------------------------

struct RepoSyncRequest {
    static constexpr std::string_view wire_name = "RepoSyncRequest";
    RequestMeta meta;
    // The trailing underscore avoids the C++ keyword `private`. Collapsing absent to false would
    // turn a plain sync into a request to clear the flag, so the three states have to be kept
    // apart.
    std::optional<bool> private_;  // absent: leave the manifest's flag unchanged

    static constexpr auto fields = fields_list{field<1>(&RepoSyncRequest::meta), field<2>(&RepoSyncRequest::private_)};
    friend bool operator==(const RepoSyncRequest&, const RepoSyncRequest&) = default;
};

// Only the path is a plain string besides the meta data. The optional members let a sender leave a
// choice open, which is not the same as sending an empty string.
struct CreateRepoRequest {
    static constexpr std::string_view wire_name = "CreateRepoRequest";
    RequestMeta meta;
    std::string member_path;
    std::optional<std::string> initial_branch;
    std::optional<std::string> member_id;
    std::optional<std::string> source_id;

    static constexpr auto fields = fields_list{
        field<1>(&CreateRepoRequest::meta),      field<2>(&CreateRepoRequest::member_path),
        field<3>(&CreateRepoRequest::initial_branch), field<4>(&CreateRepoRequest::member_id),
        field<5>(&CreateRepoRequest::source_id),
    };
    friend bool operator==(const CreateRepoRequest&, const CreateRepoRequest&) = default;
};

// Here `repository_path` is the plain member and `member_path` the optional one. Keys count within
// one struct: key 2 is `member_path` in `CreateRepoRequest` but `repository_path` here, so the
// tables cannot be exchanged even though keys 4 and 5 agree.
struct AddExistingRepoRequest {
    static constexpr std::string_view wire_name = "AddExistingRepoRequest";
    RequestMeta meta;
    std::string repository_path;
    std::optional<std::string> member_path;
    std::optional<std::string> member_id;
    std::optional<std::string> source_id;

    static constexpr auto fields = fields_list{
        field<1>(&AddExistingRepoRequest::meta),        field<2>(&AddExistingRepoRequest::repository_path),
        field<3>(&AddExistingRepoRequest::member_path), field<4>(&AddExistingRepoRequest::member_id),
        field<5>(&AddExistingRepoRequest::source_id),
    };
    friend bool operator==(const AddExistingRepoRequest&, const AddExistingRepoRequest&) = default;
};

// The workspace id has key 3 here and key 5 in `InitFromSourcesRequest`, so code shared by the two
// has to go through the member, not the key.
struct CreateWorkspaceRequest {
    static constexpr std::string_view wire_name = "CreateWorkspaceRequest";
    RequestMeta meta;
    std::string root;
    std::optional<std::string> workspace_id;

    static constexpr auto fields = fields_list{
        field<1>(&CreateWorkspaceRequest::meta), field<2>(&CreateWorkspaceRequest::root),
        field<3>(&CreateWorkspaceRequest::workspace_id),
    };
    friend bool operator==(const CreateWorkspaceRequest&, const CreateWorkspaceRequest&) = default;
};

// The type accepts an empty `sources` list, so any minimum is for the handling code to check. An
// absent `target` is also distinct from a default-constructed `MaterializeTarget`.
struct InitFromSourcesRequest {
    static constexpr std::string_view wire_name = "InitFromSourcesRequest";
    RequestMeta meta;
    std::string root;
    std::vector<SourceUrl> sources;
    std::optional<MaterializeTarget> target;
    std::optional<std::string> workspace_id;

    static constexpr auto fields = fields_list{
        field<1>(&InitFromSourcesRequest::meta),   field<2>(&InitFromSourcesRequest::root),
        field<3>(&InitFromSourcesRequest::sources), field<4>(&InitFromSourcesRequest::target),
        field<5>(&InitFromSourcesRequest::workspace_id),
    };
    friend bool operator==(const InitFromSourcesRequest&, const InitFromSourcesRequest&) = default;
};

// Takes a single `SourceUrl` at key 2. The ids follow at keys 3 and 4, one lower than in the
// create and add requests, which have another member before them.
struct CloneRepoMemberRequest {
    static constexpr std::string_view wire_name = "CloneRepoMemberRequest";
    RequestMeta meta;
    SourceUrl source;
    std::optional<std::string> member_id;
    std::optional<std::string> source_id;

    static constexpr auto fields = fields_list{
        field<1>(&CloneRepoMemberRequest::meta),      field<2>(&CloneRepoMemberRequest::source),
        field<3>(&CloneRepoMemberRequest::member_id), field<4>(&CloneRepoMemberRequest::source_id),
    };
    friend bool operator==(const CloneRepoMemberRequest&, const CloneRepoMemberRequest&) = default;
};

using AttachRepoMemberRequest = MetaOnlyRequest;
// The attach and detach aliases name the same type, so overloads and template specialisations
// cannot tell them apart, and one `wire_name` inside the shared struct could not serve both. The
// name of the command has to come from these constants.
inline constexpr std::string_view attach_repo_member_request_wire_name = "AttachRepoMemberRequest";
using DetachRepoMemberRequest = MetaOnlyRequest;
inline constexpr std::string_view detach_repo_member_request_wire_name = "DetachRepoMemberRequest";

// ---- remote_identity ---------------------------------------------------------------------------

struct RemoteIdentityRequest {
    static constexpr std::string_view wire_name = "RemoteIdentityRequest";
    RequestMeta meta;
    std::string remote;
    // `Show` is both value 0 and the default, so a request whose `op` was not set asks for `Show`,
    // not for `Set` or `Clear`.
    RemoteIdentityOp op = RemoteIdentityOp::Show;
    // The type allows a path with any `op`; whether the two fit together is for the handling code
    // to decide.
    std::optional<std::string> key_path;

    static constexpr auto fields = fields_list{
        field<1>(&RemoteIdentityRequest::meta), field<2>(&RemoteIdentityRequest::remote),
        field<3>(&RemoteIdentityRequest::op),   field<4>(&RemoteIdentityRequest::key_path),
    };
    friend bool operator==(const RemoteIdentityRequest&, const RemoteIdentityRequest&) = default;
};

// A Git repository can have several remotes, so it takes the member and `remote` together to tell
// rows apart. A null `identity_path` is distinct from an empty path.
struct RemoteIdentityEntry {
    std::string member_id;
    std::string member_path;
    std::string remote;
    std::optional<std::string> identity_path;

    static constexpr auto fields = fields_list{
        field<1>(&RemoteIdentityEntry::member_id), field<2>(&RemoteIdentityEntry::member_path),
        field<3>(&RemoteIdentityEntry::remote),    field<4>(&RemoteIdentityEntry::identity_path),
    };
    friend bool operator==(const RemoteIdentityEntry&, const RemoteIdentityEntry&) = default;
};

struct RemoteIdentityResponse {
    static constexpr std::string_view wire_name = "RemoteIdentityResponse";
    ResponseEnvelope envelope;
    // Unlike `LsResponse::members` this list is not optional, so the struct has no way to mark it
    // as left out: it is merely empty.
    std::vector<RemoteIdentityEntry> identities;

    static constexpr auto fields = fields_list{
        field<1>(&RemoteIdentityResponse::envelope), field<2>(&RemoteIdentityResponse::identities),
    };
    friend bool operator==(const RemoteIdentityResponse&, const RemoteIdentityResponse&) = default;
};

using RepoSyncResponse = EnvelopeOnlyResponse;
// The eight response aliases from here on all name `EnvelopeOnlyResponse`, so responses of
// different commands compare equal when their envelopes do. A further command of this kind needs
// the pair of alias and constant.
inline constexpr std::string_view repo_sync_response_wire_name = "RepoSyncResponse";
using CreateRepoResponse = EnvelopeOnlyResponse;
inline constexpr std::string_view create_repo_response_wire_name = "CreateRepoResponse";
using AddExistingRepoResponse = EnvelopeOnlyResponse;
inline constexpr std::string_view add_existing_repo_response_wire_name = "AddExistingRepoResponse";
using CreateWorkspaceResponse = EnvelopeOnlyResponse;
inline constexpr std::string_view create_workspace_response_wire_name = "CreateWorkspaceResponse";
using InitFromSourcesResponse = EnvelopeOnlyResponse;
inline constexpr std::string_view init_from_sources_response_wire_name = "InitFromSourcesResponse";
using CloneRepoMemberResponse = EnvelopeOnlyResponse;
inline constexpr std::string_view clone_repo_member_response_wire_name = "CloneRepoMemberResponse";
using AttachRepoMemberResponse = EnvelopeOnlyResponse;
inline constexpr std::string_view attach_repo_member_response_wire_name = "AttachRepoMemberResponse";
using DetachRepoMemberResponse = EnvelopeOnlyResponse;
inline constexpr std::string_view detach_repo_member_response_wire_name = "DetachRepoMemberResponse";

}  // namespace qvt::protocol
