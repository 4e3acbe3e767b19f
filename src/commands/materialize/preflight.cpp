#include "commands/materialize/preflight.hpp"

#include <system_error>
#include <utility>
#include <variant>

#include "commands/framework/dirty_refusal.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/framework/response.hpp"
#include "commands/member_git/branch.hpp"
#include "commands/member_git/checkout_leftovers.hpp"
#include "base/strings.hpp"
#include "git/url/url.hpp"
#include "records/member_path.hpp"

namespace qvt::commands::materialize {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;

// Whether anything answers at the path, links followed; an unreadable path counts as absent.
bool checkout_answers(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::status(path, ignored));
}

// A clone is made beside the checkout and renamed into place, which needs the path free: missing,
// or an empty directory. Anything else is named, not cloned over.
model::Result<std::optional<std::string>> clone_target_occupant(const filesystem::FileSystem& fs_service,
                                                                const fs::path& checkout) {
    auto found = fs_service.metadata(checkout);
    if (!found) {
        if (found.error().kind() == filesystem::IoErrorKind::NotFound) {
            return std::optional<std::string>();
        }
        return std::unexpected(filesystem::io_error(found.error()));
    }
    if (found->kind == filesystem::FsKind::Symlink) {
        return std::optional<std::string>("a symbolic link");
    }
    if (found->kind != filesystem::FsKind::Directory) {
        return std::optional<std::string>("a file");
    }
    auto directory = fs_service.open_directory(checkout);
    if (!directory) {
        return std::unexpected(filesystem::io_error(directory.error()));
    }
    auto names = fs_service.directory_names(*directory);
    if (!names) {
        return std::unexpected(filesystem::io_error(names.error()));
    }
    if (auto first = (*names)->next()) {
        if (!*first) {
            return std::unexpected(filesystem::io_error(first->error()));
        }
        return std::optional<std::string>("files but no Git repository");
    }
    return std::optional<std::string>();
}

protocol::MemberResponse preview_row(const records::ManifestMember& member, const std::string& id,
                                     const records::ResolvedMemberArtifact& target,
                                     const std::optional<std::string>& url,
                                     const std::optional<protocol::MemberUrlResolution>& resolution) {
    protocol::MemberResponse row;
    row.member_id = id;
    row.member_path = target.path;
    row.source_kind = protocol::SourceKind::Git;
    row.status = protocol::MemberStatus::Planned;
    protocol::PlannedChange change;
    if (url) {
        change.kind = protocol::PlannedChangeKind::Clone;
        change.branch = url;
    } else if (target.commit) {
        change.kind = protocol::PlannedChangeKind::Reserved4;
    } else {
        change.kind = protocol::PlannedChangeKind::NoChange;
    }
    row.planned = std::move(change);
    row.resolved = framework::protocol_state(member, target);
    row.lock_state = protocol::LockState::Differs;
    row.target_kind = model::TargetKind::Member;
    row.url_resolution = resolution;
    return row;
}

}  // namespace

model::Result<std::string> first_remote_url(const records::ManifestMember& member) {
    for (const records::RemoteArtifact& remote : member.remotes) {
        if (remote.fetch) {
            return remote.url;
        }
    }
    return model::fail(ErrorCode::MissingRemote, "member has no fetch remote");
}

model::Result<std::vector<MaterializePlan>> materialize_preflight(const filesystem::FileSystem& fs_service,
                                                                  const git::GitReader& git, const fs::path& root,
                                                                  const records::ManifestArtifact& manifest,
                                                                  const records::LockArtifact& target,
                                                                  const std::vector<std::string>& member_ids,
                                                                  bool allow_dirty, framework::UrlSchemeChoice scheme) {
    std::vector<MaterializePlan> plans;
    plans.reserve(member_ids.size());
    const framework::MemberCheckouts checkouts(fs_service, git, root, manifest);
    const framework::ManifestMembersById by_id(manifest);
    for (const std::string& id : member_ids) {
        const records::ManifestMember* member = QVT_TRY(by_id.member(id));
        const auto row = target.members.find(id);
        if (row == target.members.end()) {
            return model::fail(ErrorCode::LockNotFound, "target state missing for member '" + id + "'");
        }
        MaterializePlan plan;
        plan.member_id = id;
        plan.target = row->second;
        // The member is where the manifest has it: a target row naming another path (a lock that
        // names the member twice, a hand edit) would clone or check it out in someone else's place.
        const records::MemberPath path = QVT_TRY(records::MemberPath::parse(plan.target.path));
        if (path != QVT_TRY(records::MemberPath::parse(member->path))) {
            return std::unexpected(
                model::ModelError(ErrorCode::InvalidRequest,
                                  "the target records the member at '" + base::shown_name(plan.target.path) +
                                      "', but the manifest has it at '" + base::shown_name(member->path) +
                                      "'; nothing was cloned or checked out")
                    .with_member(id, member->path));
        }
        // A link committed in the root (`ext -> ../outside`, or at the member path itself) would
        // carry a clone or a checkout out of the workspace, or into another member.
        const fs::path checkout = QVT_TRY(checkouts.confined(*member));

        bool clone = true;
        if (checkout_answers(checkout) && QVT_TRY(git.is_repository(checkout.string()))) {
            // A repository without a commit (what an interrupted clone of older builds left) cannot
            // be checked out at the target: it is named here rather than failing inside Git.
            const std::optional<std::string> head = QVT_TRY(git.head(checkout.string())).commit;
            if (plan.target.commit && !head) {
                return std::unexpected(
                    model::ModelError(ErrorCode::PathCollision,
                                      "the repository there has no commit (an interrupted clone leaves one like "
                                      "it); move it away and materialize again to clone the member")
                        .with_member(id, plan.target.path));
            }
            // As a switch to a branch refuses it: a checkout would move a rebase's or a bisect's HEAD.
            QVT_TRY(member_git::refuse_in_progress_operation(git, checkout, id, plan.target.path));
            git::GitStatus status = QVT_TRY(git.status(checkout.string()));
            // Files of the target a stopped checkout already wrote are its own, not the user's.
            if (status.dirty && plan.target.commit && *head != *plan.target.commit) {
                auto found = member_git::find_checkout_leftovers(fs_service, git, checkout, *head,
                                                                 *plan.target.commit, status);
                if (!found) {
                    return std::unexpected(std::move(found).error().with_member(id, plan.target.path));
                }
                if (found->only_written && found->any()) {
                    if (auto refused = member_git::refuse_beside_locks(plan.target.path, *found, "materialize");
                        !refused) {
                        return std::unexpected(std::move(refused).error().with_member(id, plan.target.path));
                    }
                    status = member_git::without_written(std::move(status), *found);
                    plan.checkout_leftovers = std::move(*found);
                }
            }
            if (!allow_dirty && status.dirty) {
                return std::unexpected(framework::dirty_member_error(id, plan.target.path, status));
            }
            if (!status.dirty && !plan.checkout_leftovers.any()) {
                plan.clean_status = status;
            }
            for (const git::GitFileStatus& entry : status.entries) {
                plan.local_edits.push_back(entry.path);
                if (entry.old_path) {
                    plan.local_edits.push_back(*entry.old_path);
                }
            }
            clone = false;
        }
        if (clone) {
            if (const auto occupant = QVT_TRY(clone_target_occupant(fs_service, checkout))) {
                return std::unexpected(model::ModelError(ErrorCode::PathCollision,
                                                         "the member path holds " + *occupant +
                                                             "; a clone lands only in a missing or empty directory")
                                           .with_member(id, plan.target.path));
            }
            // A relative path is the root's, as git reads a relative URL of the root's own remotes:
            // never the caller's working directory, which libgit2 would otherwise resolve it from.
            const std::string url = git::url_scheme::resolved_against(QVT_TRY(first_remote_url(*member)), root);
            auto derived = git::url_scheme::derive(url, scheme.scheme);
            if (auto* refusal = std::get_if<git::url_scheme::UrlSchemeRefusal>(&derived)) {
                return std::unexpected(framework::url_scheme_refusal_error(*refusal, id, plan.target.path));
            }
            const auto& resolution = std::get<git::url_scheme::UrlResolution>(derived);
            plan.url_resolution = framework::protocol_url_resolution(resolution, scheme.source);
            plan.clone_url = resolution.url;
        }
        plan.preview = preview_row(*member, id, plan.target, plan.clone_url, plan.url_resolution);
        plans.push_back(std::move(plan));
    }
    return plans;
}

}  // namespace qvt::commands::materialize
