/*
 * Answers a status request by turning the manifest's selected targets into member rows, an
 * optional root report and one aggregate status. handle_status resolves the workspace, reads
 * manifest and lock, splits the targets into members and root, and passes both to observe_targets,
 * which runs observe_member and root_status in parallel. A member's trouble travels inside its own
 * row, while the root's trouble travels as a Result and ends the request. Only after the parallel
 * run are the rows collected, the workspace summary built on request and a notice about
 * interrupted stashes attached.
 */
#include "commands/status/status.hpp"

#include <utility>
#include <variant>

#include "base/strings.hpp"
#include "records/stash/store.hpp"
#include "records/store.hpp"
#include "filesystem/native.hpp"
#include "operation/context.hpp"
#include "commands/framework/lock_comparison.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/framework/optional_lock.hpp"
#include "commands/framework/selection.hpp"
#include "runtime/par_map.hpp"

namespace qvt::commands::status {
namespace {

// The cast carries the number across unchanged, so both enums must number the same kinds alike.
// Reordering one of them would still compile, and rows would then report the wrong kind.
protocol::SourceKind protocol_kind(records::ArtifactSourceKind kind) {
    return static_cast<protocol::SourceKind>(std::to_underlying(kind));
}

// Every way out returns a report, never an error, so one bad member cannot stop the others in the
// parallel run. On the early ways out the head and status stay empty and only the row tells what
// happened: Rejected for a kind that is not Git, Failed for an error.
StatusMemberReport observe_member(const git::GitReader& backend, const commands::framework::MemberCheckouts& checkouts,
                                  const records::ManifestMember& member,
                                  const std::optional<records::LockArtifact>& lock) {
    if (member.type != records::ArtifactSourceKind::Git) {
        return {member_error(member, protocol_kind(member.type),
                             model::ModelError(model::ErrorCode::UnsupportedSourceKind,
                                               "status supports git members only"),
                             protocol::MemberStatus::Rejected),
                std::nullopt, std::nullopt};
    }
    const auto failed = [&](const model::ModelError& error) {
        return StatusMemberReport{member_error(member, protocol::SourceKind::Git, error, protocol::MemberStatus::Failed),
                                  std::nullopt, std::nullopt};
    };
    // Confinement comes before the backend touches the path, so a checkout that fails this check
    // is never opened.
    auto confined = checkouts.confined(member);
    if (!confined) {
        return failed(confined.error());
    }
    // One opening of the repository answers whether it is one, its HEAD and its status.
    auto observed = backend.observe(confined->string());
    if (!observed) {
        return failed(observed.error());
    }
    // The Result and the optional inside it are separate answers: an error means the observation
    // failed, an empty optional means there is no repository at the path. The second gets the
    // not-materialized row, which also takes the lock into account, instead of a Failed row.
    if (!*observed) {
        return {framework::member_not_materialized(member, protocol::SourceKind::Git, lock), std::nullopt, std::nullopt};
    }
    git::GitObservation& seen = **observed;

    StatusMemberReport report;
    report.row.member_id = member.id;
    report.row.member_path = member.path;
    report.row.source_kind = protocol::SourceKind::Git;
    report.row.status = protocol::MemberStatus::Ok;
    report.row.git_status = protocol_git_status(member, seen.head, seen.status);
    report.row.target_kind = model::TargetKind::Member;
    // Both this comparison and the git status above read seen.head and seen.status, so they have
    // to run before the two moves below empty them.
    framework::apply_lock_comparison(report.row,
                                     framework::lock_comparison_from_lock(lock, member, seen.head, seen.status));
    report.head = std::move(seen.head);
    report.status = std::move(seen.status);
    return report;
}

// A stash push cut short leaves its bundle with members still being saved; their work may be
// only in a native stash, so status says where to look. A bundle that cannot be read says nothing
// here: the stash command names it.
std::optional<std::string> cut_short_stashes(const std::filesystem::path& root) {
    auto bundles = records::stash::list_bundles(root);
    if (!bundles) {
        return std::nullopt;
    }
    // Ids and paths come from the bundle on disk, so they pass through shown_name before they
    // enter the message.
    const auto named = [](const records::stash::StashBundleMember& member) {
        return "member '" + base::shown_name(member.member_id) + "' at '" + base::shown_name(member.path) + "'";
    };
    std::vector<std::string> notices;
    for (const records::stash::StashBundle& bundle : *bundles) {
        // Members in any other push state are ignored, so a bundle in which no member is Saving or
        // Unattempted yields no notice.
        std::vector<std::string> saving;
        std::vector<std::string> unreached;
        for (const records::stash::StashBundleMember& member : bundle.members) {
            if (member.push_lifecycle == records::stash::StashPushLifecycle::Saving) {
                saving.push_back(named(member));
            } else if (member.push_lifecycle == records::stash::StashPushLifecycle::Unattempted) {
                unreached.push_back(named(member));
            }
        }
        if (saving.empty() && unreached.empty()) {
            continue;
        }
        const std::string id = base::shown_name(bundle.stash_id);
        // The notice is built in up to two parts. With a saving and b unreached in stash s1 it
        // reads "stash 's1' was cut short while saving member 'a' at ...; the work of member 'b'
        // at ... was not reached". With only b, nothing precedes the second part, so it is joined
        // by a colon: "stash 's1' was cut short: the work of ...".
        std::string notice = "stash '" + id + "' was cut short";
        if (!saving.empty()) {
            notice += " while saving " + base::join(saving, ", ") +
                      ": a stash list shows where that work is, and a stash pop of '" + id + "' gives it back";
        }
        if (!unreached.empty()) {
            notice += std::string(saving.empty() ? ": " : "; ") + "the work of " + base::join(unreached, ", ") +
                      " was not reached and is still in its work tree";
        }
        notices.push_back(notice + "; the next stash push settles it");
    }
    if (notices.empty()) {
        return std::nullopt;
    }
    return base::join(notices, "; ");
}

// An empty root has two causes: it was not asked for, or its directory is not a Git repository. A
// caller that must tell them apart has to remember what it asked.
struct ObservedTargets {
    std::vector<StatusMemberReport> reports;
    std::optional<RootStatusReport> root;
};

// The members and, when `root` is given, the root, observed side by side. The root's status is
// the longest single observation (its work tree holds every member's directory, each checked
// against the exclude rules), so it starts first, beside the members rather than after them. A
// failure of the parallel run comes before the root's own. Nearly all the time goes into one stat
// per tracked file. The backend holds no repository and no state that `is_repository`, `head` or
// `status` change: each call opens its own libgit2 repository object, which no other thread sees,
// and libgit2 keeps its last error per thread.
model::Result<ObservedTargets> observe_targets(const git::GitReader& backend,
                                               const commands::framework::MemberCheckouts& checkouts,
                                               const std::vector<const records::ManifestMember*>& members,
                                               const std::optional<records::LockArtifact>& lock,
                                               const std::optional<std::filesystem::path>& root, std::size_t threads) {
    using Observation = std::variant<StatusMemberReport, model::Result<std::optional<RootStatusReport>>>;
    // Root and members share one work list, with a null pointer standing for the root. The members
    // must therefore never contain a null pointer, or it would be taken for the root and *root
    // read without a value.
    std::vector<const records::ManifestMember*> items;
    items.reserve(members.size() + 1);
    if (root) {
        items.push_back(nullptr);  // the root
    }
    items.insert(items.end(), members.begin(), members.end());
    std::vector<Observation> observed =
        QVT_TRY(runtime::par_map_bounded(std::move(items), threads, [&](const records::ManifestMember* member) {
            // The variant alternative is named by index, so the root's whole Result, error
            // included, is stored as a value. It is unwrapped only in the loop after the run,
            // which is why an error of the run itself is reported first.
            if (member == nullptr) {
                return Observation(std::in_place_index<1>, root_status(backend, *root));
            }
            return Observation(std::in_place_index<0>, observe_member(backend, checkouts, *member, lock));
        }));
    ObservedTargets out;
    out.reports.reserve(members.size());
    // Reports are appended in the order of the observations, and the root's entry is taken out on
    // the way. With a root and members a and b, three observations give two reports, a then b,
    // plus out.root.
    for (Observation& observation : observed) {
        if (auto* report = std::get_if<0>(&observation)) {
            out.reports.push_back(std::move(*report));
        } else {
            out.root = QVT_TRY(std::move(std::get<1>(observation)));
        }
    }
    return out;
}

}  // namespace

model::Result<std::vector<StatusMemberReport>> observe_members(
    const git::GitReader& backend, const commands::framework::MemberCheckouts& checkouts,
    const std::vector<const records::ManifestMember*>& members, const std::optional<records::LockArtifact>& lock,
    std::size_t threads) {
    // Without a root no null item enters the work list, so only member reports come back.
    return QVT_TRY(observe_targets(backend, checkouts, members, lock, std::nullopt, threads)).reports;
}

model::Result<std::optional<RootStatusReport>> root_status(const git::GitReader& backend,
                                                           const std::filesystem::path& root) {
    // An observation error is passed on here, unlike in observe_member, where it becomes a row. No
    // repository is a success holding an empty optional.
    std::optional<git::GitObservation> observed = QVT_TRY(backend.observe(root.string()));
    if (!observed) {
        return std::optional<RootStatusReport>{};
    }
    return std::optional<RootStatusReport>{RootStatusReport{std::move(observed->status), std::move(observed->head)}};
}

protocol::MemberResponse member_error(const records::ManifestMember& member, protocol::SourceKind kind,
                                      const model::ModelError& error, protocol::MemberStatus status) {
    // The same row as a failed member of repo sync.
    return commands::framework::repo_sync_member_error(member, kind, error, status);
}

model::Result<protocol::StatusResponse> handle_status(const git::OperationServices& services,
                                                      const std::filesystem::path& caller_dir,
                                                      const protocol::StatusRequest& request,
                                                      const std::string& fallback_operation_id) {
    // Status only reads.
    const git::GitReader& backend = *services.repository;
    // The context comes first, so a request whose metadata it refuses ends before the workspace is
    // looked up or read.
    const operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::Status, request.meta)
                    .context(fallback_operation_id));
    const std::filesystem::path root = QVT_TRY(commands::framework::resolve_request_workspace_root(caller_dir, request.meta));
    const filesystem::FileSystem& native = *services.file_system;
    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(native, root));
    // The id check stands before the lock is read and any repository is opened, so a request meant
    // for another workspace ends without observing this one.
    QVT_TRY(commands::framework::assert_workspace_id(manifest, request.meta.workspace));
    const std::optional<records::LockArtifact> lock = QVT_TRY(commands::framework::read_lock_optional(native, root));
    const std::vector<commands::framework::SelectedTarget> targets =
        QVT_TRY(commands::framework::resolve_action_targets(manifest, request.meta.selection, protocol::ActionKind::Status));

    // Only pointers are gathered here, so the records behind the targets must stay alive until the
    // parallel run has finished.
    std::vector<const records::ManifestMember*> members;
    bool root_selected = false;
    for (const commands::framework::SelectedTarget& target : targets) {
        if (target.is_root()) {
            root_selected = true;
            continue;
        }
        members.push_back(target.member);
    }
    // The root path is handed over only when the root was selected; otherwise the root is not
    // observed at all. The temporary MemberCheckouts lives until the call has returned, which is
    // long enough for the worker threads that use it by reference.
    ObservedTargets observed = QVT_TRY(observe_targets(
        backend, commands::framework::MemberCheckouts(native, backend, root, manifest), members, lock,
        root_selected ? std::optional<std::filesystem::path>(root) : std::nullopt, runtime::hardware_threads()));
    const std::vector<StatusMemberReport>& reports = observed.reports;
    const std::optional<RootStatusReport>& root_report = observed.root;
    std::vector<protocol::MemberResponse> rows;
    rows.reserve(reports.size());
    // Rows are copied, not moved, because workspace_git_status below still reads the full reports.
    for (const StatusMemberReport& report : reports) {
        rows.push_back(report.row);
    }

    protocol::StatusResponse response;
    // The summary is made only when the request carries a mode. Unset options mean the fuller
    // answer: files and branches are included and paths are relative to the workspace.
    if (request.mode) {
        response.git_status = workspace_git_status(
            root_report, reports, request.include_files.value_or(true), request.include_branches.value_or(true),
            request.path_style.value_or(protocol::StatusPathStyle::WorkspaceRelative) ==
                protocol::StatusPathStyle::WorkspaceRelative);
    }
    // The aggregate is computed before the rows are moved into the envelope; afterwards the vector
    // could no longer be relied on.
    const protocol::AggregateStatus aggregate = aggregate_status(rows);
    response.envelope = operation::response_envelope(context, aggregate, std::move(rows));
    // This follows the envelope assignment, which would otherwise overwrite the message. The
    // notice changes neither the rows nor the aggregate status.
    if (std::optional<std::string> notice = cut_short_stashes(root)) {
        response.envelope.meta.message = std::move(notice);
    }
    return response;
}

}  // namespace qvt::commands::status
