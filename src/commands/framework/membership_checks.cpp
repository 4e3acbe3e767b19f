/*
 * Checks that member ids, paths and checkouts fit the manifest and stay inside the workspace, and
 * derives the records kept about them. `MemberCheckouts::confined` joins the path checks: it
 * parses the path, refuses links the root has committed, walks the parent directories and last
 * judges a link at the path itself. The recorded paths and committed links it needs are computed
 * on first use and shared by later calls on the same object. The remaining functions turn heads,
 * remotes and stored snapshots or markers into rows, desired refs and commit evidence, and reduce
 * member rows to one status.
 */
#include "commands/framework/membership_checks.hpp"

#include <set>

#include "base/strings.hpp"
#include "base/url_credentials.hpp"
#include "base/utf8.hpp"
#include "commands/framework/clone_target.hpp"
#include "commands/framework/marker_time.hpp"
#include "records/store.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/response.hpp"
#include "git/lock_failure.hpp"

namespace qvt::commands::framework {

const records::ManifestMember* find_manifest_member(const records::ManifestArtifact& manifest, std::string_view id) {
    // Scans in manifest order and returns the first match, active or not. The pointer reaches into
    // `manifest.members`, so it must not be used after that list changes or the manifest is gone.
    for (const records::ManifestMember& member : manifest.members) {
        if (member.id == id) {
            return &member;
        }
    }
    return nullptr;
}

model::Result<const records::ManifestMember*> manifest_member(const records::ManifestArtifact& manifest,
                                                              std::string_view id) {
    if (const records::ManifestMember* member = find_manifest_member(manifest, id)) {
        return member;
    }
    return model::fail(model::ErrorCode::MemberNotFound, "member not found");
}

ManifestMembersById::ManifestMembersById(const records::ManifestArtifact& manifest) {
    // The index holds pointers to the manifest's members, so the manifest must outlive it and its
    // member list must not change meanwhile. For a repeated id `emplace` leaves the earlier entry
    // in place.
    by_id_.reserve(manifest.members.size());
    for (const records::ManifestMember& member : manifest.members) {
        by_id_.emplace(member.id, &member);  // the first of an id, as the scan finds it
    }
}

const records::ManifestMember* ManifestMembersById::find(std::string_view id) const {
    const auto found = by_id_.find(id);
    return found == by_id_.end() ? nullptr : found->second;
}

model::Result<const records::ManifestMember*> ManifestMembersById::member(std::string_view id) const {
    if (const records::ManifestMember* found = find(id)) {
        return found;
    }
    return model::fail(model::ErrorCode::MemberNotFound, "member not found");
}

using model::ErrorCode;
namespace fs = std::filesystem;

namespace {

// The remainder of `path` below `base`, by whole components; none when it is not below.
std::optional<fs::path> below(const fs::path& base, const fs::path& path) {
    // Whole components are compared, so `/ws/app2` is not below `/ws/app`. Equal paths give an
    // empty path, not none, and callers rely on telling these apart. A `..` would be compared like
    // an ordinary name, so both paths have to be normalized first.
    auto b = base.begin();
    auto p = path.begin();
    for (; b != base.end(); ++b, ++p) {
        if (p == path.end() || *b != *p) {
            return std::nullopt;
        }
    }
    fs::path rest;
    for (; p != path.end(); ++p) {
        rest /= *p;
    }
    return rest;
}

}  // namespace

model::Result<void> assert_workspace_id(const records::ManifestArtifact& manifest,
                                        const std::optional<protocol::WorkspaceRef>& workspace) {
    // A request without a workspace, or with one that has no id, passes. Only an id that is given
    // and differs is refused.
    if (workspace && workspace->workspace_id && *workspace->workspace_id != manifest.workspace.id) {
        return model::fail(ErrorCode::WorkspaceNotFound, "workspace id does not match manifest");
    }
    return {};
}

model::Result<void> reject_duplicate_member_id(const records::ManifestArtifact& manifest, std::string_view id) {
    // Inactive members are scanned too, so their ids stay taken.
    for (const records::ManifestMember& member : manifest.members) {
        if (member.id == id) {
            return model::fail(ErrorCode::InvalidRequest, "member id is already registered");
        }
    }
    return {};
}

model::Result<void> ensure_member_target_available_in(const filesystem::FileSystem& fs_service, const fs::path& path) {
    return ensure_clone_target_available_in(fs_service, path, "member path");
}

model::Result<void> ensure_clone_target_available_in(const filesystem::FileSystem& fs_service, const fs::path& path,
                                                     std::string_view what) {
    // A missing target is the plain success case. Other errors from `kind` are passed on, because
    // they do not show that the place is free.
    auto kind = fs_service.kind(path);
    if (!kind) {
        if (kind.error().kind() == filesystem::IoErrorKind::NotFound) {
            return {};
        }
        return std::unexpected(io_error(kind.error()));
    }
    // A symbolic link is a kind of its own, so a link to an empty directory is refused here as
    // well.
    if (*kind != filesystem::FsKind::Directory) {
        return model::fail(ErrorCode::PathCollision, std::string(what) + " exists and is not a directory");
    }
    auto directory = fs_service.open_directory(path);
    if (!directory) {
        return std::unexpected(io_error(directory.error()));
    }
    auto names = fs_service.directory_names(*directory);
    if (!names) {
        return std::unexpected(io_error(names.error()));
    }
    // One entry is enough to decide. An empty optional means the directory has no names, an error
    // inside it means the read failed, and a name means the target is occupied. The two layers
    // keep a failed read from passing as an empty directory.
    std::optional<filesystem::FsResult<std::string>> first = (*names)->next();
    if (!first) {
        return {};
    }
    if (!*first) {
        return std::unexpected(io_error(first->error()));
    }
    return model::fail(ErrorCode::PathCollision, std::string(what) + " is not empty");
}

model::Result<void> reject_existing_active_member_path_overlap(const records::ManifestArtifact& manifest,
                                                               const records::MemberPath& path) {
    // The new path is validated as one set with the paths of the active members. Inactive members
    // are left out and do not block it, but an active member whose stored path does not parse
    // makes the check fail.
    std::vector<records::MemberPath> paths;
    for (const records::ManifestMember& member : manifest.members) {
        if (member.active) {
            paths.push_back(QVT_TRY(records::MemberPath::parse(member.path)));
        }
    }
    paths.push_back(path);
    return records::validate_member_path_set(paths);
}

model::Result<RecordedCheckouts> recorded_checkouts(const records::ManifestArtifact& manifest) {
    RecordedCheckouts checkouts;
    // Inactive members are included, unlike in the overlap check above, so a path inside the
    // checkout of an inactive member still counts as nested. The parsed text is stored because the
    // parent walk looks up prefixes of parsed paths.
    for (const records::ManifestMember& member : manifest.members) {
        checkouts.insert(QVT_TRY(records::MemberPath::parse(member.path)).as_str());
    }
    return checkouts;
}

model::Result<void> ensure_member_parents_confined_in(const filesystem::FileSystem& fs_service, const fs::path& root,
                                                      const records::ManifestArtifact& manifest,
                                                      const records::MemberPath& path) {
    // Suits a single check; callers with many paths should build the recorded set once and use the
    // overload below.
    return ensure_member_parents_confined_in(fs_service, root, QVT_TRY(recorded_checkouts(manifest)), path);
}

model::Result<void> ensure_member_parents_confined_in(const filesystem::FileSystem& fs_service, const fs::path& root,
                                                      const RecordedCheckouts& checkouts,
                                                      const records::MemberPath& path) {
    const std::string& text = path.as_str();
    // Each slash ends one parent, from the top down: `a/b/c` tests `a`, then `a/b`. The full path
    // is not tested here, and a path without a slash has no parents and passes at once.
    for (std::size_t slash = text.find('/'); slash != std::string::npos; slash = text.find('/', slash + 1)) {
        const std::string parent = text.substr(0, slash);
        auto kind = fs_service.kind(root / parent);
        if (!kind) {
            if (kind.error().kind() == filesystem::IoErrorKind::NotFound) {
                return {};  // the rest is created below a real directory
            }
            return std::unexpected(io_error(kind.error()));
        }
        // A link in a parent position is refused whatever it leads to, since its kind is not
        // Directory.
        if (*kind != filesystem::FsKind::Directory) {
            return model::fail(ErrorCode::PathEscape, "member path '" + text + "' passes through '" + parent +
                                                          "', which is not a directory of the workspace");
        }
        // A member's own recorded path cannot block it, because each tested parent is shorter than
        // the full path.
        if (checkouts.contains(parent)) {
            return model::fail(ErrorCode::PathEscape,
                               "member path '" + text + "' lies inside the checkout of member path '" + parent + "'");
        }
    }
    return {};
}

CommittedLinks committed_links(const git::GitReader& git, const fs::path& root) {
    constexpr std::uint32_t link_mode = 0120000;
    CommittedLinks links;
    auto index = git.repository_index(root.string());
    if (!index) {
        return links;
    }
    for (const git::GitIndexEntry& entry : index->entries) {
        // The mask keeps the file-type bits of the mode and drops the permission bits, so the
        // comparison picks out symbolic links alone.
        if ((entry.mode & 0170000U) == link_mode) {
            links.insert(entry.path);
        }
    }
    return links;
}

model::Result<void> refuse_committed_link(const CommittedLinks& links, const records::MemberPath& path) {
    if (links.empty()) {
        return {};
    }
    const std::string& text = path.as_str();
    // Unlike the parent walk, this loop also tests the full path: for `a/b` the places are `a` and
    // then `a/b`. In the last round `end` is `npos`, which makes `substr` take the whole text. The
    // exit at the bottom must come before the loop's step, since `npos + 1` wraps to zero and the
    // search would start over.
    for (std::size_t end = text.find('/');; end = text.find('/', end + 1)) {
        const std::string place = text.substr(0, end);
        if (links.contains(place)) {
            const std::string where = place == text ? "is '" + base::shown_name(place) + "'"
                                                    : "passes through '" + base::shown_name(place) + "'";
            return model::fail(ErrorCode::PathEscape,
                               "member path '" + base::shown_name(text) + "' " + where +
                                   ", a symbolic link the workspace root's commit holds; a member is a directory of "
                                   "its own, so nothing was read or written through the link; remove it from the "
                                   "root with `" + git::command_on_paths("git rm -q", {place}) +
                                   "`, commit, and run the command again");
        }
        if (end == std::string::npos) {
            return {};
        }
    }
}

model::Result<fs::path> MemberCheckouts::confined(const records::ManifestMember& member) const {
    // The checks run in a lambda so that each early error leaves through the one place below that
    // adds the member's id and path.
    auto checked = [&]() -> model::Result<fs::path> {
        const records::MemberPath path = QVT_TRY(records::MemberPath::parse(member.path));
        // Bound by reference to the cached result. Its error is copied and not moved out, because
        // later calls on this object need it again.
        const model::Result<RecordedCheckouts>& checkouts = recorded();
        if (!checkouts) {
            return std::unexpected(checkouts.error());
        }
        // This has to be a check of its own: the later one accepts a link at the member's path if
        // its target is allowed, but a link that came with the root's commit is refused whatever
        // its target. Going before the parent walk, it also gives a committed parent link the
        // message that names the remedy.
        QVT_TRY(refuse_committed_link(links(), path));
        QVT_TRY(ensure_member_parents_confined_in(fs_, root_, *checkouts, path));
        const fs::path checkout = root_ / path.as_str();
        auto kind = fs_.kind(checkout);
        if (!kind) {
            // A missing checkout is no error here. The caller gets the path where it belongs and
            // decides what absence means.
            if (kind.error().kind() == filesystem::IoErrorKind::NotFound) {
                return checkout;
            }
            return std::unexpected(io_error(kind.error()));
        }
        // Below real directories only a link at the path itself can lead elsewhere.
        if (*kind == filesystem::FsKind::Symlink) {
            // Refuses a link that leads to the root itself, into its Git directory or into the
            // checkout of another member.
            QVT_TRY(reject_checkout_inside_workspace_internals(root_, checkout, manifest_, path));
            // The reverse direction: here the link's target is the base and the root is the path.
            // With the root at `/home/ws` and a link to `/home`, the remainder is `ws`, so the
            // member would contain the workspace and is refused.
            if (below(normalize_path(checkout), normalize_path(root_))) {
                return model::fail(ErrorCode::PathEscape, "the link at the member path leads to a directory that "
                                                          "holds the workspace root");
            }
        }
        return checkout;
    };
    auto checkout = checked();
    if (!checkout) {
        return std::unexpected(std::move(checkout).error().with_member(member.id, member.path));
    }
    return checkout;
}

const model::Result<RecordedCheckouts>& MemberCheckouts::recorded() const {
    // `call_once` lets several threads share one object. A failure is kept like a success, so one
    // unparsable path in the manifest makes each `confined` call on this object fail in the same
    // way.
    std::call_once(recorded_once_, [this] { recorded_.emplace(recorded_checkouts(manifest_)); });
    return *recorded_;
}

const CommittedLinks& MemberCheckouts::links() const {
    // The index is read once per object, so a link added to it later is not noticed until a new
    // `MemberCheckouts` is made.
    std::call_once(links_once_, [this] { links_ = committed_links(git_, root_); });
    return links_;
}

model::Result<fs::path> confined_member_checkout(const filesystem::FileSystem& fs_service, const git::GitReader& git,
                                                 const fs::path& root, const records::ManifestArtifact& manifest,
                                                 const records::ManifestMember& member) {
    // The caches last for this one call. Code that checks several members should keep one
    // `MemberCheckouts`, or the root's index is read again for each.
    return MemberCheckouts(fs_service, git, root, manifest).confined(member);
}

model::Result<void> refuse_unconfined_members(const filesystem::FileSystem& fs_service, const git::GitReader& git,
                                              const fs::path& root, const records::ManifestArtifact& manifest) {
    const MemberCheckouts checkouts(fs_service, git, root, manifest);
    for (const records::ManifestMember& member : manifest.members) {
        // Inactive members are not checked themselves, but their paths still count as recorded
        // checkouts when the active ones are. The first refusal ends the loop.
        if (member.active) {
            QVT_TRY(checkouts.confined(member));
        }
    }
    return {};
}

records::ResolvedMemberArtifact resolved_member(const records::ManifestMember& member, const git::GitHeadState& head,
                                                 const git::GitStatus& status) {
    records::ResolvedMemberArtifact row;
    // Path and source come from the manifest, the rest from Git. `detached` is set here in each
    // case, so `lock_comparison` does not need its default for such a row, and `upstream` is not
    // filled in.
    row.path = member.path;
    row.source_id = member.source_id;
    row.source_kind = records::ArtifactSourceKind::Git;
    row.commit = head.commit;
    row.branch = head.branch;
    row.detached = head.detached;
    row.dirty = status.dirty;
    row.materialized = true;
    return row;
}

std::string marker_time(std::int64_t unix_ms) { return "unix-ms:" + std::to_string(unix_ms < 0 ? 0 : unix_ms); }

std::string default_source_id(std::string_view member_id) {
    constexpr std::string_view member_prefix = "mem_";
    // `mem_app` gives `src_app`, and so does a plain `app`, which has no prefix to remove. Two
    // member ids can thus share a default, so the result is not unique by itself.
    if (member_id.starts_with(member_prefix)) {
        member_id.remove_prefix(member_prefix.size());
    }
    return "src_" + std::string(member_id);
}

std::vector<std::string> members_with_source_id(const records::ManifestArtifact& manifest,
                                                std::string_view source_id) {
    std::vector<std::string> ids;
    // Inactive members are included, and the ids come back in manifest order; the list is empty
    // when none has this source.
    for (const records::ManifestMember& member : manifest.members) {
        if (member.source_id == source_id) {
            ids.push_back(member.id);
        }
    }
    return ids;
}

records::DesiredRefArtifact desired_from_head(const git::GitHeadState& head) {
    records::DesiredRefArtifact desired;
    // The branch goes first: a head with both a branch and a commit is recorded by its branch
    // alone, so the desired ref is not pinned to today's commit. A branch without any commit yet
    // takes this way too. Only a head with neither becomes local only.
    if (head.branch) {
        desired.branch = head.branch;
    } else if (head.commit) {
        desired.commit = head.commit;
    } else {
        desired.local_only = true;
    }
    return desired;
}


model::Result<records::MemberPath> existing_repo_member_path(const fs::path& root, const fs::path& repository_path,
                                                              const std::optional<std::string>& member_path) {
    const fs::path normal_root = normalize_path(root);
    const fs::path normal_repository = normalize_path(repository_path);
    std::string text;
    if (member_path) {
        text = *member_path;
    } else {
        // With the root at `/ws` and the repository at `/ws/libs/x` the derived text is `libs/x`.
        // A repository outside the root needs a `member_path`, because no relative text can be
        // taken from it.
        const std::optional<fs::path> rest = below(normal_root, normal_repository);
        if (!rest) {
            return model::fail(ErrorCode::PathEscape,
                               "repository_path must be inside the workspace when member_path is omitted");
        }
        // A name that is not UTF-8 cannot be recorded; its replaced spelling names no existing
        // path, so the check below refuses it.
        text = base::lossy_utf8_by_sequence(rest->string());
    }
    records::MemberPath parsed = QVT_TRY(records::MemberPath::parse_new(text));
    // Ties the text that will be recorded to the repository it was given for. Without this, a
    // caller's `member_path` could name one place and `repository_path` another.
    if (normalize_path(normal_root / parsed.as_str()) != normal_repository) {
        return model::fail(ErrorCode::PathEscape, "member_path must point at repository_path");
    }
    return parsed;
}

model::Result<void> reject_checkout_inside_workspace_internals(const fs::path& root, const fs::path& repository_path,
                                                               const records::ManifestArtifact& manifest,
                                                               const records::MemberPath& path) {
    const fs::path normal_root = normalize_path(root);
    const fs::path checkout = normalize_path(repository_path);
    if (checkout == normal_root) {
        return model::fail(ErrorCode::PathEscape, "repository_path is the workspace root itself");
    }
    // The remainder is also set, though empty, when the checkout is the Git directory itself, so
    // that case is refused as well.
    if (below(normalize_path(root / ".git"), checkout)) {
        return model::fail(ErrorCode::PathEscape, "repository_path lies inside the workspace root's Git directory");
    }
    for (const records::ManifestMember& member : manifest.members) {
        const records::MemberPath recorded = QVT_TRY(records::MemberPath::parse(member.path));
        // Take a recorded member at `libs/a` under `/ws`. A checkout at `/ws/libs/a/sub` leaves
        // `sub` and is refused. One at `/ws/libs/a` leaves an empty remainder and passes only if
        // `path` is `libs/a` too; under another path it would register one checkout twice.
        // Inactive members count as well.
        const std::optional<fs::path> rest = below(normalize_path(normal_root / recorded.as_str()), checkout);
        // The recorded member's own checkout at its own path is the reattach case, decided later.
        if (rest && !(rest->empty() && recorded == path)) {
            return model::fail(ErrorCode::PathEscape,
                               "repository_path lies inside the checkout of member " + member.id);
        }
    }
    return {};
}

std::vector<records::RemoteArtifact> sync_member_remotes(const std::vector<records::RemoteArtifact>& recorded,
                                                          const std::vector<git::GitRemote>& checkout) {
    // Maps names to the live remotes; of a repeated name the first is kept. The pointers reach
    // into `checkout`, which does not change during the call.
    std::map<std::string, const git::GitRemote*> by_name;
    for (const git::GitRemote& remote : checkout) {
        by_name.emplace(remote.name, &remote);
    }
    std::vector<records::RemoteArtifact> rows;
    std::set<std::string> seen;
    for (const records::RemoteArtifact& remote : recorded) {
        records::RemoteArtifact row = remote;
        // A recorded remote takes the live URL but keeps its recorded fetch and push flags. One
        // that the checkout lacks, or has without a URL, stays in the list unchanged, so syncing
        // does not drop recorded remotes.
        if (auto found = by_name.find(remote.name); found != by_name.end() && found->second->url) {
            row.url = base::without_url_password(*found->second->url);
        }
        rows.push_back(std::move(row));
        seen.insert(remote.name);
    }
    for (const git::GitRemote& remote : checkout) {
        // The insert is also the test: it fails for a name that was recorded and for one met
        // earlier in this loop, so a name adds at most one row. New remotes follow the recorded
        // ones in checkout order.
        if (!seen.insert(remote.name).second) {
            continue;
        }
        // A remote with a push URL alone is one git pushes to and never fetches from.
        if (!remote.url && remote.push_url) {
            rows.push_back(records::RemoteArtifact{remote.name, base::without_url_password(*remote.push_url), false, true});
            continue;
        }
        // A remote with neither URL is still listed, with an empty URL.
        rows.push_back(
            records::RemoteArtifact{remote.name, base::without_url_password(remote.url.value_or("")), true, true});
    }
    return rows;
}

std::vector<records::RemoteArtifact> observed_remotes(const std::vector<git::GitRemote>& checkout) {
    // With nothing recorded, the rows come from the checkout alone, in its order and with
    // passwords removed from the URLs.
    return sync_member_remotes({}, checkout);
}

std::optional<std::string> remote_password_warning(const std::vector<git::GitRemote>& checkout) {
    std::vector<std::string> names;
    for (const git::GitRemote& remote : checkout) {
        if (remote.url && base::has_url_password(*remote.url)) {
            names.push_back("'" + remote.name + "'");
        }
    }
    // None, not an empty text, so callers can tell that there is nothing to warn about.
    if (names.empty()) {
        return std::nullopt;
    }
    return "the password in the URL of remote " + base::join(names, ", ") +
           " is not written to the workspace documents; the member's Git configuration keeps it";
}

protocol::MemberResponse repo_sync_member_error(const records::ManifestMember& member, protocol::SourceKind kind,
                                                const model::ModelError& error, protocol::MemberStatus status) {
    protocol::MemberResponse row;
    row.member_id = member.id;
    row.member_path = member.path;
    row.source_kind = kind;
    row.status = status;
    row.target_kind = model::TargetKind::Member;
    // Code and message are copied as they are, and the member goes into fields of its own.
    // `failed_member_response` instead runs the error through `with_member`.
    protocol::QvtError wire;
    wire.code = error.code();
    wire.message = error.message();
    wire.member_id = member.id;
    wire.member_path = member.path;
    wire.target_kind = model::TargetKind::Member;
    row.error = std::move(wire);
    return row;
}

protocol::AggregateStatus repo_sync_aggregate(const std::vector<protocol::MemberResponse>& rows) {
    auto any = [&](protocol::MemberStatus status) {
        for (const protocol::MemberResponse& row : rows) {
            if (row.status == status) {
                return true;
            }
        }
        return false;
    };
    // The order of the tests is the ranking: one Failed row outweighs any number of others, and
    // Rejected outweighs Planned. Rows of Ok and Planned together therefore give Accepted, not Ok.
    if (any(protocol::MemberStatus::Failed)) {
        return protocol::AggregateStatus::Failed;
    }
    if (any(protocol::MemberStatus::Rejected)) {
        return protocol::AggregateStatus::Rejected;
    }
    if (any(protocol::MemberStatus::Planned)) {
        return protocol::AggregateStatus::Accepted;
    }
    // No row is Failed, Rejected or Planned at this point, so one row other than Noop is enough
    // for Ok. An empty list passes through and gives Noop.
    for (const protocol::MemberResponse& row : rows) {
        if (row.status != protocol::MemberStatus::Noop) {
            return protocol::AggregateStatus::Ok;
        }
    }
    return protocol::AggregateStatus::Noop;
}

namespace {

using EvidenceMap = std::map<std::string, std::map<std::string, std::set<std::string>>>;

void collect_artifact_members(const std::set<std::string>& asked, EvidenceMap& building, const std::string& label,
                              const records::ResolvedMembers& members) {
    for (const auto& [id, row] : members) {
        // A row without a commit is no evidence and is skipped, as are members nobody asked about.
        // The set of labels drops repeats.
        if (asked.contains(id) && row.commit) {
            building[id][*row.commit].insert(label);
        }
    }
}

}  // namespace

model::Result<HistoricalCommits> historical_member_commits(const filesystem::FileSystem& fs_service,
                                                           const fs::path& root,
                                                           const std::vector<std::string>& member_ids) {
    const std::set<std::string> asked(member_ids.begin(), member_ids.end());
    EvidenceMap building;
    for (const std::string& id : asked) {
        // The lookup creates an empty entry, so a requested member without any history still
        // appears in the result, with an empty list.
        building[id];
    }
    // A failed listing ends the call, so evidence from snapshots alone is not returned as if it
    // were complete. Reading snapshots before markers does not shape the result, since the labels
    // are sorted: `marker:` texts come before `snapshot:` ones.
    for (const records::SnapshotArtifact& snapshot : QVT_TRY(records::store::list_snapshots_in(fs_service, root))) {
        collect_artifact_members(asked, building, "snapshot:" + snapshot.snapshot_id, snapshot.members);
    }
    for (const records::MarkerArtifact& marker : QVT_TRY(records::store::list_markers_in(fs_service, root))) {
        collect_artifact_members(asked, building, "marker:" + marker.qvt_commit_id, marker.members);
    }
    HistoricalCommits result;
    for (const auto& [id, commits] : building) {
        // The maps sort by key, so the evidence is ordered by commit text, not by time, and the
        // first entry is not the newest commit.
        std::vector<HistoricalCommitEvidence>& list = result[id];
        for (const auto& [commit, labels] : commits) {
            list.push_back(HistoricalCommitEvidence{commit, std::vector<std::string>(labels.begin(), labels.end())});
        }
    }
    return result;
}

}  // namespace qvt::commands::framework
