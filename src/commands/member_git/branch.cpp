/*
 * Lists local branches, or creates or deletes one, across the workspace root and the selected
 * members. handle_branch resolves the root, takes the guard and passes the conf check for
 * everything but a listing, turns the selection into BranchRepo entries and hands them to the
 * function for the operation. Creation plans all repositories before it changes one, and touches
 * the lock only if members were switched. Deletion keeps a record on disk while it runs, so that a
 * stopped run can be continued. preflight_branch_switch also serves materialize when it moves
 * members to a branch.
 */
#include "commands/member_git/branch.hpp"

#include <algorithm>
#include <utility>

#include "base/utf8.hpp"
#include "records/durable_write.hpp"
#include "records/store.hpp"
#include "commands/framework/conf_gate.hpp"
#include "commands/framework/workspace_boundary.hpp"
#include "commands/framework/guard.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/member_rows.hpp"
#include "commands/framework/dirty_refusal.hpp"
#include "commands/framework/membership_checks.hpp"
#include "git/operation_services.hpp"
#include "commands/framework/selection.hpp"
#include "commands/member_git/stash.hpp"
#include "git/ref_names.hpp"
#include "yaml/document.hpp"
#include "yaml/node.hpp"

namespace qvt::commands::member_git {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using protocol::BranchAction;
using protocol::BranchRepoSummary;

// Given by validate_root_branch_participants whether the target manifest has no usable text,
// belongs to another workspace or disagrees about a member.
constexpr std::string_view identity_refusal =
    "combined root/member branch switch changes selected member identities; switch the root separately, inspect "
    "its manifest and materialize the intended workspace";

BranchRepoSummary summary_base(const BranchRepo& repo, BranchAction action) {
    BranchRepoSummary row;
    row.member_id = repo.id;
    row.member_path = repo.path;
    row.action = action;
    return row;
}

// The commit here is HEAD's. `branch` is the name the action was about, which need not be the
// branch checked out; a missing commit is what marks HEAD as unborn.
BranchRepoSummary summary_from_head(const BranchRepo& repo, BranchAction action, std::optional<std::string> branch,
                                    const git::GitHeadState& head) {
    BranchRepoSummary row = summary_base(repo, action);
    row.branch = std::move(branch);
    row.head_branch = head.branch;
    row.detached = head.detached;
    row.unborn = !head.commit.has_value();
    row.commit = head.commit;
    return row;
}

// Mixes two sources: the commit is the tip of the listed branch, the other state is that of HEAD.
// With HEAD on `main` at A and `topic` at B, the row for `topic` has commit B and head branch
// `main`.
BranchRepoSummary summary_from_branch(const BranchRepo& repo, BranchAction action, const git::GitBranch& branch,
                                      const git::GitHeadState& head) {
    BranchRepoSummary row = summary_base(repo, action);
    row.branch = branch.name;
    row.head_branch = head.branch;
    row.detached = head.detached;
    row.unborn = !head.commit.has_value();
    row.commit = branch.commit;
    return row;
}

// An empty commit leaves the field unset, as for a planned delete, which names no commit. The HEAD
// fields are not filled, since nothing has been switched.
BranchRepoSummary dry_run_summary(const BranchRepo& repo, const std::string& branch, const std::string& commit,
                                  BranchAction action) {
    BranchRepoSummary row = summary_base(repo, action);
    row.branch = branch;
    if (!commit.empty()) {
        row.commit = commit;
    }
    return row;
}

protocol::BranchResponse branch_response_with_members(const operation::OperationContext& context,
                                                      protocol::AggregateStatus status,
                                                      std::vector<BranchRepoSummary> rows,
                                                      std::vector<protocol::MemberResponse> members,
                                                      std::vector<protocol::QvtError> errors) {
    protocol::BranchResponse response;
    response.envelope = operation::response_envelope(context, status, std::move(members));
    response.envelope.errors = std::move(errors);
    response.repos = std::move(rows);
    return response;
}

// For answers that have no member rows to show: listings, dry runs, finished deletes, and
// creations after which the lock stays as it is.
protocol::BranchResponse branch_response(const operation::OperationContext& context, protocol::AggregateStatus status,
                                         std::vector<BranchRepoSummary> rows) {
    return branch_response_with_members(context, status, std::move(rows), {}, {});
}

model::Result<std::string> require_branch_name(const protocol::BranchRequest& request) {
    if (!request.name) {
        return model::fail(ErrorCode::InvalidRequest, "a branch name is required");
    }
    return *request.name;
}

// Puts the repository's identifier and path on an error; a success comes back unchanged.
template <typename T>
model::Result<T> named(model::Result<T> result, const BranchRepo& repo) {
    if (!result) {
        return std::unexpected(std::move(result).error().with_member(repo.id, repo.path));
    }
    return result;
}

model::Result<protocol::BranchResponse> list_branches(const git::GitReader& git,
                                                      const operation::OperationContext& context,
                                                      const std::vector<BranchRepo>& repos) {
    std::vector<BranchRepoSummary> rows;
    for (const BranchRepo& repo : repos) {
        const git::GitHeadState head = QVT_TRY(git.head(repo.repository.string()));
        const std::vector<git::GitBranch> branches = QVT_TRY(git.branch_list(repo.repository.string()));
        // A repository without a local branch, such as a newly initialised one, still gets one
        // row, made from HEAD and without a branch name. Otherwise it would drop out of the
        // listing unnoticed.
        if (branches.empty()) {
            rows.push_back(summary_from_head(repo, BranchAction::Listed, std::nullopt, head));
            continue;
        }
        for (const git::GitBranch& branch : branches) {
            rows.push_back(summary_from_branch(repo, BranchAction::Listed, branch, head));
        }
    }
    return branch_response(context, protocol::AggregateStatus::Ok, std::move(rows));
}

// What planning found out about one repository. `repo` points into the caller's vector, which must
// stay unchanged while plans exist; failures are later matched to plans by this very address.
struct CreatePlan {
    const BranchRepo* repo = nullptr;
    std::string start_commit;
    // True only for a branch that already sits at the start commit, because planning refuses one
    // that is anywhere else.
    bool existing = false;
};

// Switching the root changes its committed manifest: every member switched with it must keep
// its identity under the manifest at the root's start commit.
model::Result<void> validate_root_branch_participants(const filesystem::FileSystem& fs_service,
                                                      const git::GitReader& git, const fs::path& root,
                                                      const std::vector<CreatePlan>& plans) {
    // The root is the entry without a manifest member; this is how it is told apart throughout the
    // file.
    const CreatePlan* root_plan = nullptr;
    bool has_member = false;
    for (const CreatePlan& plan : plans) {
        if (plan.repo->member == nullptr) {
            root_plan = &plan;
        } else {
            has_member = true;
        }
    }
    // The root alone or members alone can't disagree, as no checkout is switched together with the
    // manifest that describes it.
    if (root_plan == nullptr || !has_member) {
        return {};
    }
    const auto refuse = [] { return model::fail(ErrorCode::SourceIdentityMismatch, std::string(identity_refusal)); };
    // Read from the commit, because the work tree still holds the manifest from before the switch.
    // Without text in valid UTF-8 there is nothing to compare identities with, so the switch is
    // refused.
    const std::optional<std::string> text =
        QVT_TRY(git.read_file_at_commit(root.string(), root_plan->start_commit, "qvt.conf/qvt.yml"));
    if (!text || !base::valid_utf8(*text)) {
        return refuse();
    }
    // Text that does not parse as a manifest returns the parser's error, not the identity refusal.
    const records::ManifestArtifact target = QVT_TRY(records::ManifestArtifact::from_yaml(*text));
    const records::ManifestArtifact current = QVT_TRY(records::store::read_manifest_in(fs_service, root));
    if (target.workspace.id != current.workspace.id) {
        return refuse();
    }
    for (const CreatePlan& plan : plans) {
        const records::ManifestMember* member = plan.repo->member;
        if (member == nullptr) {
            continue;
        }
        // The member is looked up by identifier on both sides: `now` in the work tree's manifest,
        // `then` in the one the root is about to have.
        const records::ManifestMember* now = nullptr;
        for (const records::ManifestMember& candidate : current.members) {
            if (candidate.id == member->id) {
                now = &candidate;
                break;
            }
        }
        const records::ManifestMember* then = nullptr;
        for (const records::ManifestMember& candidate : target.members) {
            if (candidate.id == member->id) {
                then = &candidate;
                break;
            }
        }
        // The checkout stays where it is during the switch, so the new manifest must still
        // describe it there. A member that goes from `libs/a` to `ext/a` at the start commit is
        // refused, and so is one that is missing, inactive, or has another source or type.
        if (now == nullptr || then == nullptr || !then->active || then->path != now->path ||
            then->source_id != now->source_id || then->type != now->type) {
            return refuse();
        }
    }
    return {};
}

// The first loop only reads, so a refusal in any repository returns before a branch has been made.
// The second loop creates, and also switches if asked; only with a switch can part of the work
// remain after a failure.
model::Result<protocol::BranchResponse> create_branch(const filesystem::FileSystem& fs_service,
                                                      const git::GitReader& git, const git::GitLocalWork& work,
                                                      const fs::path& root,
                                                      const protocol::BranchRequest& request,
                                                      const operation::OperationContext& context,
                                                      const std::vector<BranchRepo>& repos) {
    const std::string name = QVT_TRY(require_branch_name(request));
    // Checked before the name reaches a Git call.
    if (!git::valid_branch_name(name)) {
        return model::fail(ErrorCode::InvalidRequest, "'" + name + "' is not a valid branch name");
    }
    // The start point is resolved in each repository separately, so the default `HEAD` can stand
    // for a different commit in each of them.
    const std::string start = request.start_point.value_or("HEAD");
    const bool switch_to = request.switch_.value_or(false);

    std::vector<CreatePlan> plans;
    for (const BranchRepo& repo : repos) {
        const std::string path = repo.repository.string();
        const git::GitStatus status = QVT_TRY(named(git.status(path), repo));
        // Peeled, so that an annotated tag names the commit it tags.
        const std::optional<std::string> start_commit = QVT_TRY(named(git.read_ref(path, start + "^{commit}"), repo));
        if (!start_commit) {
            return std::unexpected(
                model::ModelError(ErrorCode::GitCommandFailed, "start ref '" + start + "' not found")
                    .with_member(repo.id, repo.path));
        }
        // Looked up by exact name among the local branches, never through revision syntax: a
        // name such as "main@{1}" must not be read as a reflog entry of another branch.
        std::optional<std::string> existing;
        for (const git::GitBranch& branch : QVT_TRY(named(git.branch_list(path), repo))) {
            if (branch.name == name) {
                existing = branch.commit;
            }
        }
        // The start commit is the right target to judge by: a new branch is created there, and an
        // existing one has to be there already to pass the check below.
        if (switch_to) {
            QVT_TRY(preflight_branch_switch(git, repo.repository, repo.id, repo.path, *start_commit, status));
        }
        // A branch that already points at the start commit is accepted, so the same creation can
        // be run again. One that points elsewhere is refused and not moved.
        if (existing && *existing != *start_commit) {
            return std::unexpected(model::ModelError(ErrorCode::DivergedMember, "branch '" + name + "' is at " +
                                                                                    *existing + ", not " +
                                                                                    *start_commit)
                                       .with_member(repo.id, repo.path));
        }
        // The address stays valid because `repos` is constant for the whole call.
        plans.push_back(CreatePlan{&repo, *start_commit, existing.has_value()});
    }
    // Needs the start commit of the root and the list of members beside it, so it can run only
    // once all plans are made.
    if (switch_to) {
        QVT_TRY(validate_root_branch_participants(fs_service, git, root, plans));
    }

    if (context.dry_run) {
        std::vector<BranchRepoSummary> rows;
        for (const CreatePlan& plan : plans) {
            // The switch outranks the other two: with it, a new and an existing branch are both
            // reported as Switched.
            const BranchAction action = switch_to        ? BranchAction::Switched
                                        : plan.existing ? BranchAction::Existing
                                                        : BranchAction::Created;
            rows.push_back(dry_run_summary(*plan.repo, name, plan.start_commit, action));
        }
        return branch_response(context, protocol::AggregateStatus::Accepted, std::move(rows));
    }

    std::vector<BranchRepoSummary> rows;
    // Holds only the repositories where this run made the branch. One that had it before is left
    // out, so that taking back never deletes it.
    std::vector<fs::path> created;
    // Members only: the root is described by no row in the lock.
    records::ResolvedMembers switched;
    // With a switch, a repository that fails leaves the others switched: each keeps its switch,
    // the lock follows them and the answer has a row per member. Without one, the branches made
    // so far are taken back and the failure is the answer.
    std::vector<std::pair<const BranchRepo*, model::ModelError>> failures;
    for (const CreatePlan& plan : plans) {
        const BranchRepo& repo = *plan.repo;
        const std::string path = repo.repository.string();
        // Also run where planning found the branch already there; the `created` flag of the result
        // tells the two apart.
        auto made = work.branch_create(path, name, plan.start_commit);
        if (!made) {
            if (!switch_to) {
                rollback_created_branches(work, created, name);
                return std::unexpected(std::move(made).error().with_member(repo.id, repo.path));
            }
            failures.emplace_back(&repo, std::move(made).error());
            continue;
        }
        if (made->created) {
            created.push_back(repo.repository);
        }
        if (!switch_to) {
            const git::GitHeadState head = QVT_TRY(git.head(path));
            rows.push_back(summary_from_head(repo, made->created ? BranchAction::Created : BranchAction::Existing,
                                             name, head));
            continue;
        }
        // Planning did not keep its status, so null is passed and the switch reads the work tree
        // itself.
        if (auto moved = work.switch_branch(path, name, nullptr); !moved) {
            // Only a branch made a moment ago is taken back; one that was there before survives
            // the failed switch.
            if (made->created) {
                rollback_created_branches(work, {repo.repository}, name);
            }
            failures.emplace_back(&repo, std::move(moved).error());
            continue;
        }
        // HEAD and status are read after the switch, so the lock row records where the checkout
        // really ended up.
        const git::GitHeadState head = QVT_TRY(git.head(path));
        const git::GitStatus status = QVT_TRY(git.status(path));
        if (repo.member != nullptr) {
            switched.insert_or_assign(repo.id, framework::resolved_member(*repo.member, head, status));
        }
        rows.push_back(summary_from_head(repo, BranchAction::Switched, name, head));
    }
    // Failures are collected only with a switch, where each success adds a row; no rows therefore
    // means that no repository was switched.
    if (!failures.empty() && rows.empty()) {
        // Nothing was switched anywhere: the first failure is the answer, not a partial one.
        auto& [repo, error] = failures.front();
        return std::unexpected(std::move(error).with_member(repo->id, repo->path));
    }

    // True for a creation without a switch and for a switch of the root alone. No member row has
    // changed, so the lock is not written.
    if (switched.empty() && failures.empty()) {
        return branch_response(context, protocol::AggregateStatus::Ok, std::move(rows));
    }
    // If the root was among the repositories, its switch has replaced the manifest in the work
    // tree. Manifest and lock are therefore read now and not carried over from before the loop.
    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(fs_service, root));
    records::LockArtifact lock = QVT_TRY(records::store::read_lock_or_empty_in(fs_service, root, manifest.workspace.id));
    for (const auto& [id, row] : switched) {
        lock.members.insert_or_assign(id, row);
    }
    // Skipped when the root was switched but every member failed: there is no new row to write,
    // and the answer is still Partial below.
    if (!switched.empty()) {
        QVT_TRY(records::store::write_lock_in(fs_service, root, lock));
        QVT_TRY(framework::sync_workspace_boundary_in(fs_service, git, work, root, manifest, lock));
    }
    if (failures.empty()) {
        return branch_response_with_members(context, protocol::AggregateStatus::Ok, std::move(rows),
                                            framework::locked_member_responses(manifest, switched), {});
    }
    // A row per member in target order: the switched ones as the lock now holds them, the failed
    // ones naming member, path and cause.
    std::vector<protocol::MemberResponse> members;
    std::vector<protocol::QvtError> errors;
    for (const CreatePlan& plan : plans) {
        const BranchRepo& repo = *plan.repo;
        // Compares addresses, which works because plans and failures both point into the same
        // `repos` vector.
        const auto failed = std::find_if(failures.begin(), failures.end(),
                                         [&](const auto& failure) { return failure.first == &repo; });
        if (failed != failures.end()) {
            members.push_back(framework::failed_member_response(repo.id, repo.path, failed->second));
            // Taken from the row just added, so the error list and the row say the same. This
            // relies on failed_member_response setting the error.
            errors.push_back(*members.back().error);
            continue;
        }
        // A switched root is found in neither list; it appears among the repository rows only.
        if (const auto row = switched.find(repo.id); row != switched.end()) {
            // A map of one lets the shared function build a single response at its place in plan
            // order. Given the whole map at once, it could not put the failed members in between.
            records::ResolvedMembers one;
            one.insert_or_assign(row->first, row->second);
            for (protocol::MemberResponse& response : framework::locked_member_responses(manifest, one)) {
                members.push_back(std::move(response));
            }
        }
    }
    return branch_response_with_members(context, protocol::AggregateStatus::Partial, std::move(rows),
                                        std::move(members), std::move(errors));
}

// The deletes begun and not finished, `.qvt/branch-delete-in-progress.yml`: each branch name with
// the repositories its delete set out to reach. A delete stopped part-way (killed, or answered
// Partial) leaves its entry, so that the same delete run again takes a repository whose branch is
// already gone as one it deleted, and goes on with the others. A repository that never had the
// branch stays a refusal: it is in no entry.
constexpr std::string_view pending_deletes_relative_path = ".qvt/branch-delete-in-progress.yml";
// Compared as a whole on reading: a record with any other schema text is refused, not interpreted.
constexpr std::string_view pending_deletes_schema = "qvt.branch-delete-in-progress/v0";

using PendingDeletes = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Malformed records are all reported through here, so that the message names the file and the way
// out. Removing it also forgets which repositories were reached, so one whose branch is already
// gone is then refused as not having it.
model::ModelError pending_deletes_error(const fs::path& path, const std::string& what) {
    return model::ModelError(ErrorCode::InvalidRequest,
                             "branch delete record " + what + " (" + path.string() +
                                 "); an interrupted branch delete left it: remove it to delete again");
}

model::Result<PendingDeletes> read_pending_deletes(const filesystem::FileSystem& fs_service, const fs::path& root) {
    const fs::path path = root / pending_deletes_relative_path;
    auto bytes = fs_service.read(path);
    if (!bytes) {
        // No file is the usual case and means that nothing is pending. Other read failures must
        // not pass as empty, because the next write would then replace entries that were never
        // read.
        if (bytes.error().kind() == filesystem::IoErrorKind::NotFound) {
            return PendingDeletes{};
        }
        return std::unexpected(filesystem::io_error(bytes.error()));
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto bad = base::utf8_error(text)) {
        return std::unexpected(pending_deletes_error(path, "is not UTF-8: " + *bad));
    }
    auto parsed = yaml::parse_document(text);
    if (!parsed) {
        return std::unexpected(pending_deletes_error(path, "is not YAML: " + parsed.error()));
    }
    // Returns the first value under the key, or null if there is none. The pointer leads into the
    // parsed document and is valid only as long as that is.
    const auto entry = [](const yaml::Node& mapping, std::string_view key) -> const yaml::Node* {
        for (const auto& [field, value] : mapping.entries) {
            if (field.is_scalar() && field.text == key) {
                return &value;
            }
        }
        return nullptr;
    };
    // A document that is not a mapping yields null for both keys, and so ends in the same refusal
    // as one that lacks them.
    const yaml::Node* schema = parsed->is_mapping() ? entry(*parsed, "schema") : nullptr;
    const yaml::Node* deletes = parsed->is_mapping() ? entry(*parsed, "deletes") : nullptr;
    if (schema == nullptr || !schema->is_scalar() || schema->text != pending_deletes_schema || deletes == nullptr ||
        !deletes->is_sequence()) {
        return std::unexpected(pending_deletes_error(path, "is not a branch delete record"));
    }
    PendingDeletes pending;
    for (const yaml::Node& item : deletes->items) {
        const yaml::Node* name = item.is_mapping() ? entry(item, "name") : nullptr;
        const yaml::Node* repositories = item.is_mapping() ? entry(item, "repositories") : nullptr;
        // Null is ruled out on top of the scalar test: an entry with nothing after `name:` has no
        // branch a delete could be matched with.
        if (name == nullptr || !name->is_scalar() || name->is_null() || repositories == nullptr ||
            !repositories->is_sequence()) {
            return std::unexpected(pending_deletes_error(path, "holds an entry without a name and repositories"));
        }
        std::vector<std::string> ids;
        for (const yaml::Node& id : repositories->items) {
            // One unusable identifier refuses the whole record. If it were skipped, its repository
            // would look as if no delete had ever set out to reach it.
            if (!id.is_scalar() || id.is_null()) {
                return std::unexpected(pending_deletes_error(path, "holds a repository that is not a text"));
            }
            ids.push_back(id.text.str());
        }
        pending.emplace_back(name->text.str(), std::move(ids));
    }
    return pending;
}

// Durable before the first delete; the file goes once no delete is pending.
model::Result<void> write_pending_deletes(const filesystem::FileSystem& fs_service, const fs::path& root,
                                          const PendingDeletes& pending) {
    const fs::path path = root / pending_deletes_relative_path;
    if (pending.empty()) {
        return records::remove_durably_in(fs_service, path);
    }
    // For `topic` in the members `a` and `b`, the document holds the schema and a `deletes`
    // sequence with one mapping, whose name is `topic` and whose repositories are `a` and `b`.
    // read_pending_deletes expects exactly these keys, so the two must change together.
    yaml::Node document = yaml::Node::mapping();
    document.add("schema", yaml::Node::string(std::string(pending_deletes_schema)));
    yaml::Node deletes = yaml::Node::sequence();
    for (const auto& [name, ids] : pending) {
        yaml::Node item = yaml::Node::mapping();
        item.add("name", yaml::Node::string(name));
        yaml::Node repositories = yaml::Node::sequence();
        for (const std::string& id : ids) {
            repositories.push(yaml::Node::string(id));
        }
        item.add("repositories", std::move(repositories));
        deletes.push(std::move(item));
    }
    document.add("deletes", std::move(deletes));
    // The text is complete before the file is touched, so a failure to emit it leaves the previous
    // record in place.
    auto text = yaml::emit_document(document);
    if (!text) {
        return model::fail(ErrorCode::InternalError, "failed to write the branch delete record: " + text.error());
    }
    return records::write_atomic_in(fs_service, path, *text);
}

// Checks all repositories, writes the record, deletes, and drops the record's entry. Say `topic`
// is deleted in `a`, `b` and `c` and the run is killed after `a`. The next run finds no branch in
// `a` but finds `a` in the record, reports it as deleted and goes on with `b` and `c`.
model::Result<protocol::BranchResponse> delete_branch(const filesystem::FileSystem& fs_service,
                                                      const git::GitReader& git, const git::GitLocalWork& work,
                                                      const fs::path& root, const protocol::BranchRequest& request,
                                                      const operation::OperationContext& context,
                                                      const std::vector<BranchRepo>& repos) {
    const std::string name = QVT_TRY(require_branch_name(request));
    PendingDeletes pending = QVT_TRY(read_pending_deletes(fs_service, root));
    // An iterator into `pending`, to be used only until that list changes. The append further down
    // invalidates it, but runs only when no entry was found, and nothing reads it afterwards.
    auto earlier = std::find_if(pending.begin(), pending.end(), [&](const auto& entry) { return entry.first == name; });
    const auto begun_earlier = [&](const BranchRepo& repo) {
        return earlier != pending.end() &&
               std::find(earlier->second.begin(), earlier->second.end(), repo.id) != earlier->second.end();
    };
    // The repositories whose branch an earlier run of this delete already removed.
    std::vector<const BranchRepo*> already_gone;
    for (const BranchRepo& repo : repos) {
        const std::vector<git::GitBranch> branches = QVT_TRY(git.branch_list(repo.repository.string()));
        const git::GitBranch* found = nullptr;
        for (const git::GitBranch& branch : branches) {
            if (branch.name == name) {
                found = &branch;
                break;
            }
        }
        // Has to come before the refusal below, which would otherwise stop each continued delete
        // at the first repository already done.
        if (found == nullptr && begun_earlier(repo)) {
            already_gone.push_back(&repo);
            continue;
        }
        if (found == nullptr) {
            return model::fail(ErrorCode::GitCommandFailed,
                               "branch '" + name + "' not found for member '" + repo.id + "'");
        }
        // Found out for all repositories before the record is written, so this refusal leaves
        // neither a record nor a deleted branch behind.
        if (found->is_head) {
            return model::fail(ErrorCode::InvalidRequest,
                               "cannot delete current branch '" + name + "' for member '" + repo.id + "'");
        }
    }
    const auto gone = [&](const BranchRepo& repo) {
        return std::find(already_gone.begin(), already_gone.end(), &repo) != already_gone.end();
    };
    std::vector<BranchRepoSummary> rows;
    // Returns ahead of the record, so a dry run leaves no trace on disk. Repositories whose branch
    // is already gone are listed as Deleted like the others.
    if (context.dry_run) {
        for (const BranchRepo& repo : repos) {
            rows.push_back(dry_run_summary(repo, name, "", BranchAction::Deleted));
        }
        return branch_response(context, protocol::AggregateStatus::Accepted, std::move(rows));
    }
    // Names the finished repositories too, so that a run interrupted a second time can still be
    // continued.
    std::vector<std::string> reached;
    for (const BranchRepo& repo : repos) {
        reached.push_back(repo.id);
    }
    // Keeps one entry for each branch name: a delete run again rewrites its own entry instead of
    // adding another.
    if (earlier != pending.end()) {
        earlier->second = reached;
    } else {
        pending.emplace_back(name, reached);
    }
    // A failure to write stops the command while all branches still exist. Deleting first could
    // leave a missing branch that no record accounts for.
    QVT_TRY(write_pending_deletes(fs_service, root, pending));
    for (const BranchRepo& repo : repos) {
        const std::string path = repo.repository.string();
        if (gone(repo)) {
            rows.push_back(summary_from_head(repo, BranchAction::Deleted, name, QVT_TRY(git.head(path))));
            continue;
        }
        if (auto deleted = work.branch_delete(path, name); !deleted) {
            // Nothing deleted yet: the failure is the answer, and no delete is left pending. Else
            // the members done keep their rows and the failed one is named beside them; the
            // record stays, so the same delete run again goes on from there. A delete can fail
            // after its branch is gone (the packed references rewritten, a file after it refused):
            // that member counts as begun.
            bool still_there = false;
            // The branches are listed again because the error alone doesn't tell whether this one
            // is gone.
            for (const git::GitBranch& branch : QVT_TRY(git.branch_list(path))) {
                still_there = still_there || branch.name == name;
            }
            // Both conditions are needed. With a row already made, or with the branch gone despite
            // the error, the entry has to stay for the next run.
            if (rows.empty() && still_there) {
                std::erase_if(pending, [&](const auto& entry) { return entry.first == name; });
                // The result is dropped on purpose: the caller is to learn why the delete failed,
                // not how tidying the record went.
                static_cast<void>(write_pending_deletes(fs_service, root, pending));
                return std::unexpected(std::move(deleted).error().with_member(repo.id, repo.path));
            }
            protocol::MemberResponse failed =
                framework::failed_member_response(repo.id, repo.path, std::move(deleted).error());
            // The error is copied out before the row that holds it is moved into the list.
            std::vector<protocol::QvtError> errors{*failed.error};
            std::vector<protocol::MemberResponse> members;
            members.push_back(std::move(failed));
            // The loop ends at the first failure. Repositories after it are not tried and have no
            // row, but the record still names them.
            return branch_response_with_members(context, protocol::AggregateStatus::Partial, std::move(rows),
                                                std::move(members), std::move(errors));
        }
        const git::GitHeadState head = QVT_TRY(git.head(path));
        rows.push_back(summary_from_head(repo, BranchAction::Deleted, name, head));
    }
    // Entries for other branch names stay, and the file is removed only when none is left. Should
    // this write fail, the entry is still there, and the same delete run again finds each branch
    // accounted for.
    std::erase_if(pending, [&](const auto& entry) { return entry.first == name; });
    QVT_TRY(write_pending_deletes(fs_service, root, pending));
    return branch_response(context, protocol::AggregateStatus::Ok, std::move(rows));
}

}  // namespace

// Turns selection tokens into repositories in the same order, and refuses all of them if one is
// not there. The entries borrow their member from the manifest, which must outlive them.
model::Result<std::vector<BranchRepo>> selected_member_repos(const filesystem::FileSystem& fs_service,
                                                             const git::GitReader& git, const fs::path& root,
                                                             const records::ManifestArtifact& manifest,
                                                             const std::vector<std::string>& tokens) {
    std::vector<BranchRepo> repos;
    for (const std::string& token : tokens) {
        // The root is no member of the manifest, so it gets the path `.` and a null member, which
        // the other functions recognise it by.
        if (token == framework::root_target_key) {
            if (!QVT_TRY(git.is_repository(root.string()))) {
                return model::fail(ErrorCode::MemberNotFound, "workspace root is not a Git repository");
            }
            repos.push_back(BranchRepo{std::string(framework::root_target_key), ".", root, nullptr});
            continue;
        }
        const records::ManifestMember* member = QVT_TRY(framework::manifest_member(manifest, token));
        const fs::path checkout = root / member->path;
        // The file system is asked first, so Git is not started on a path that does not exist.
        if (!fs_service.metadata(checkout) || !QVT_TRY(git.is_repository(checkout.string()))) {
            return model::fail(ErrorCode::MemberNotFound, "member '" + token + "' is not materialized");
        }
        repos.push_back(BranchRepo{member->id, member->path, checkout, member});
    }
    return repos;
}

// Refuses any state other than None, such as an unfinished merge, and also a state that can't be
// read. Both errors name the member.
model::Result<void> refuse_in_progress_operation(const git::GitReader& git, const fs::path& repository,
                                                 const std::string& member_id, const std::string& member_path) {
    auto state = git.repository_state(repository.string());
    if (!state) {
        return std::unexpected(std::move(state).error().with_member(member_id, member_path));
    }
    if (*state != git::GitRepositoryState::None) {
        return std::unexpected(model::ModelError(ErrorCode::GitCommandFailed, "has an in-progress Git operation")
                                   .with_member(member_id, member_path));
    }
    return {};
}

// Decides from the status it is given and does not read one, so that a caller can first take out
// files it is going to clear itself. The target is a commit, not a branch name, because it is the
// commit that decides whether files would change.
model::Result<void> preflight_branch_switch(const git::GitReader& git, const fs::path& repository,
                                            const std::string& member_id, const std::string& member_path,
                                            const std::string& target_commit, const git::GitStatus& status) {
    const auto prefixed = [&](model::ModelError error) {
        return std::unexpected(std::move(error).with_member(member_id, member_path));
    };
    // Comes before the shortcut for clean trees, since a repository can be in the middle of an
    // operation with nothing modified.
    QVT_TRY(refuse_in_progress_operation(git, repository, member_id, member_path));
    if (!status.dirty) {
        return {};
    }
    auto head = git.head(repository.string());
    if (!head) {
        return prefixed(std::move(head).error());
    }
    // Edits may stay when HEAD is already at the target: from A to a branch at A no file changes,
    // whereas from A to B the switch could run into them. An unborn HEAD has no commit to compare
    // and is refused when dirty.
    if (!head->commit || *head->commit != target_commit) {
        return std::unexpected(framework::dirty_member_error(member_id, member_path, status));
    }
    return {};
}

// Deletes in reverse order of creation and carries on past failures, which are dropped so that the
// caller can report the error that led here. Callers must pass only repositories where they made
// the branch themselves, or a branch that was there before would be lost.
void rollback_created_branches(const git::GitLocalWork& work, const std::vector<fs::path>& created,
                               const std::string& branch) {
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        static_cast<void>(work.branch_delete(it->string(), branch));
    }
}

model::Result<protocol::BranchResponse> handle_branch(const git::OperationServices& services, const fs::path& caller_cwd,
                                                         const protocol::BranchRequest& request,
                                                         const std::string& operation_id) {
    const filesystem::FileSystemPtr& fs_service = services.file_system;
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const protocol::RequestMeta& meta = request.meta;
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, meta));
    // Refused before the workspace is looked up or guarded.
    if (request.op == protocol::BranchOp::Merge) {
        return model::fail(ErrorCode::DeprecatedOperation,
                           "BranchOp.merge is deprecated; use the first-class merge service method");
    }
    const operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::Branch, meta).context(operation_id));
    const bool dry_run = meta.is_dry_run();

    // The guard (and with it the workspace mutator lock) lives until the answer is built.
    std::optional<framework::GuardedWorkspaceRoot> guarded;
    fs::path root;
    // A listing only reads, so it takes no guard and is not stopped by a modified conf.
    if (request.op == protocol::BranchOp::List) {
        root = QVT_TRY(framework::resolve_request_workspace_root(base, meta));
    } else {
        guarded = QVT_TRY(framework::guarded_workspace_root_for_request_in(services, base, meta,
                                                                framework::GatedCommand::Branch, dry_run));
        root = guarded->root;
        // The guard can be absent, in which case null is passed on together with the dry-run flag.
        // The pointer leads into `guarded`, which is not assigned again.
        const framework::WorkspaceMutationGuard* held = guarded->guard ? &*guarded->guard : nullptr;
        QVT_TRY(framework::assert_conf_unmodified_for(*fs_service, *git, *git, root, framework::GatedCommand::Branch, framework::reconcile_authority(held, dry_run)));
    }
    // For a creation or a delete this is read after the guard was taken and the conf was checked,
    // not before.
    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(*fs_service, root));
    QVT_TRY(framework::assert_workspace_id(manifest, meta.workspace));
    const records::LockArtifact lock = QVT_TRY(records::store::read_lock_in(*fs_service, root));
    const std::vector<std::string> tokens = QVT_TRY(
        framework::resolve_locked_action_selection(manifest, lock, meta.selection, protocol::ActionKind::Branch));
    // These entries point into `manifest`, which lives until the operation below has built its
    // answer.
    const std::vector<BranchRepo> repos = QVT_TRY(selected_member_repos(*fs_service, *git, root, manifest, tokens));

    switch (request.op) {
        case protocol::BranchOp::List:
            return list_branches(*git, context, repos);
        case protocol::BranchOp::Create:
            return create_branch(*fs_service, *git, *git, root, request, context, repos);
        case protocol::BranchOp::Delete:
            return delete_branch(*fs_service, *git, *git, root, request, context, repos);
        // Already answered at the top of the function; it is listed so that the switch names this
        // value as well. Control that gets past the switch ends in an internal error and doesn't
        // run off the end of the function.
        case protocol::BranchOp::Merge:
            break;
    }
    return model::fail(ErrorCode::InternalError, "unreachable branch operation");
}


}  // namespace qvt::commands::member_git
