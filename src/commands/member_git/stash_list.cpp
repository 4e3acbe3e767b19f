// Stash list: every bundle checked against the native stashes of the selected repositories in
// both directions. Reads only; the corrections live in the answer alone.

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "commands/member_git/stash.hpp"
#include "commands/framework/selection.hpp"
#include "records/stash/store.hpp"

namespace qvt::commands::member_git {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
namespace st = records::stash;

using KnownPairs = std::set<std::pair<std::string, std::string>>;  // (stash id, member id)

// Each repository's native stash list, read once however many bundles name the repository and
// whether or not it is also scanned for orphans.
class StashLists {
public:
    explicit StashLists(const git::GitReader& git) : git_(git) {}

    // The pointer leads into a map node, which later insertions never move, so a list stays usable
    // while other directories are read, for as long as this object lives. A failed read returns
    // before the emplace, so no empty list is remembered in its place.
    model::Result<const std::vector<git::GitStashEntry>*> of(const fs::path& dir) {
        const std::string key = dir.string();
        if (const auto found = lists_.find(key); found != lists_.end()) {
            return &found->second;
        }
        std::vector<git::GitStashEntry> entries = QVT_TRY(git_.stash_list(key));
        return &lists_.emplace(key, std::move(entries)).first->second;
    }

    [[nodiscard]] const git::GitReader& git() const { return git_; }

private:
    // Held by reference, so the reader must outlive this object.
    const git::GitReader& git_;
    std::map<std::string, std::vector<git::GitStashEntry>> lists_;
};

// Gives orphans whose identifier no bundle carries a place in the answer. It has no members, and
// its creation time is given as "unknown" because nothing passed in tells it.
st::StashBundle orphan_warning_bundle(const std::string& workspace_id, const std::string& stash_id,
                                      st::StashWarning warning) {
    st::StashBundle bundle;
    bundle.schema = std::string(st::stash_bundle_schema_v0);
    bundle.workspace_id = workspace_id;
    bundle.stash_id = stash_id;
    bundle.created_at = "unknown";
    bundle.message_suffix = "orphan native stash";
    bundle.warnings.push_back(std::move(warning));
    return bundle;
}

// `members` must be sorted and must not hold the root, whose scope is given by `root_flag` alone.
// Members out of scope keep their recorded state, and the first error ends the whole listing.
model::Result<void> reconcile_bundle(StashLists& lists, const fs::path& root,
                                     const records::ManifestArtifact& manifest,
                                     const std::vector<std::string>& members, bool root_flag,
                                     st::StashBundle& bundle) {
    for (st::StashBundleMember& member : bundle.members) {
        const bool is_root = member.member_id == framework::root_target_key;
        const bool in_scope = is_root ? root_flag
                                      : std::binary_search(members.begin(), members.end(), member.member_id);
        // A push cut short (or running now) leaves a member at saving: once its native stash
        // exists, that stash is the member's work, shown as saved and pending for a pop to take.
        const bool saving = member.push_lifecycle == st::StashPushLifecycle::Saving ||
                            member.push_lifecycle == st::StashPushLifecycle::Unattempted;
        // An applied member is checked as well as a pending one, so a stash that has gone since it
        // was applied also turns to missing. Saved members in other restore states stay as
        // recorded.
        const bool checked = member.push_lifecycle == st::StashPushLifecycle::Saved &&
                             (member.restore_state == st::StashRestoreState::Pending ||
                              member.restore_state == st::StashRestoreState::Applied);
        if (!in_scope || !(checked || saving)) {
            continue;
        }
        fs::path dir = root;
        if (is_root) {
            // A root member recorded under another path fails the listing instead of being looked
            // up elsewhere.
            if (member.path != ".") {
                return std::unexpected(model::ModelError(ErrorCode::StashIncomplete,
                                                         "root preservation stash path must be '.'")
                                           .with_member(std::string(framework::root_target_key), "."));
            }
        } else {
            // The directory comes from the manifest, not from the path in the bundle, so a member
            // whose manifest path has changed since the push is looked up at its present place.
            dir = root / QVT_TRY(framework::manifest_member(manifest, member.member_id))->path;
        }
        if (saving) {
            if (!QVT_TRY(lists.git().is_repository(dir.string()))) {
                continue;
            }
            // Searched by prefix because push records the commit only after the native stash is
            // made. The closing colon keeps identifiers apart: "qvt:stash_unix_ms_5:" does not
            // match a message that starts with "qvt:stash_unix_ms_50:".
            if (const auto made = prefixed_native_stash(*QVT_TRY(lists.of(dir)), stash_prefix(bundle.stash_id))) {
                member.participation = st::StashParticipation::Stashed;
                member.push_lifecycle = st::StashPushLifecycle::Saved;
                member.restore_state = st::StashRestoreState::Pending;
                member.native_stash_object_id = made->oid;
                // Index 0 gives "stash@{0}". Git renumbers entries as stashes come and go, so this
                // is for display and the object id above is the lasting identity.
                member.native_stash_display_ref = "stash@{" + std::to_string(made->index) + "}";
            }
            // Without a native stash the member stays at its recorded stage and no drift is noted,
            // since the push may not have reached it yet.
            continue;
        }
        if (!native_stash_exists_in(*QVT_TRY(lists.of(dir)), stash_target(bundle.stash_id, member))) {
            bundle.drift.push_back({"missing_native_stash",
                                    "registered stash payload is missing from native Git stash list",
                                    member.member_id});
            member.restore_state = st::StashRestoreState::Missing;
        }
    }
    return {};
}

// Findings go to `noted` rather than straight into the bundles, so the caller can merge them by
// stash identifier across repositories. A directory that is not a repository adds nothing and is
// no error.
model::Result<void> scan_orphans(StashLists& lists, const fs::path& dir, const std::string& member_id,
                                 const KnownPairs& known,
                                 std::vector<std::pair<std::string, st::StashWarning>>& noted) {
    if (!QVT_TRY(lists.git().is_repository(dir.string()))) {
        return {};
    }
    for (const git::GitStashEntry& entry : *QVT_TRY(lists.of(dir))) {
        const std::optional<std::string> id = native_qvt_stash_id(entry.message);
        // Both halves of the pair must match. If bundle stash_a lists only m1, a native stash
        // marked stash_a in m2 is still noted, because (stash_a, m2) is not known. Messages
        // without the mark yield no identifier and are passed over.
        if (id && !known.contains({*id, member_id})) {
            noted.emplace_back(*id, st::StashWarning{"orphan_native_stash",
                                                     "native QVT stash '" + *id + "' has no local bundle metadata",
                                                     member_id});
        }
    }
    return {};
}

model::Result<void> append_orphan_warnings(StashLists& lists, const fs::path& root,
                                           const records::ManifestArtifact& manifest,
                                           const std::vector<std::string>& members, bool root_flag,
                                           const KnownPairs& known, std::vector<st::StashBundle>& bundles) {
    std::vector<std::pair<std::string, st::StashWarning>> noted;
    for (const std::string& id : members) {
        const records::ManifestMember* member = QVT_TRY(framework::manifest_member(manifest, id));
        QVT_TRY(scan_orphans(lists, root / member->path, id, known, noted));
    }
    if (root_flag) {
        QVT_TRY(scan_orphans(lists, root, std::string(framework::root_target_key), known, noted));
    }
    for (auto& [stash_id, warning] : noted) {
        // Looked up afresh each round in the growing vector, so a bundle added for one orphan is
        // found by the next: orphans of stash_x in m1 and m2 end as one bundle with two warnings.
        const auto bundle = std::find_if(bundles.begin(), bundles.end(),
                                         [&](const st::StashBundle& b) { return b.stash_id == stash_id; });
        if (bundle == bundles.end()) {
            bundles.push_back(orphan_warning_bundle(manifest.workspace.id, stash_id, std::move(warning)));
            continue;
        }
        // Several native stashes with one identifier in the same member give a single warning.
        const bool already = std::any_of(bundle->warnings.begin(), bundle->warnings.end(),
                                         [&](const st::StashWarning& w) {
                                             return w.code == warning.code && w.member_id == warning.member_id;
                                         });
        if (!already) {
            bundle->warnings.push_back(std::move(warning));
        }
    }
    return {};
}

}  // namespace

model::Result<protocol::StashResponse> handle_stash_list(const StashServices& services, const fs::path& root,
                                                         const records::ManifestArtifact& manifest,
                                                         const records::LockArtifact& lock,
                                                         const protocol::StashRequest& request,
                                                         const operation::OperationContext& context) {
    const std::vector<std::string> keys = QVT_TRY(resolve_stash_selection(manifest, lock, request.meta.selection));
    // Without an explicit selection the keys name only active members, so the root is brought in
    // here; an explicit selection covers it only when it names it.
    const bool root_flag = !framework::has_explicit_target_selection(request.meta.selection) ||
                           std::find(keys.begin(), keys.end(), framework::root_target_key) != keys.end();
    std::vector<std::string> members;
    for (const std::string& key : keys) {
        if (key != framework::root_target_key) {
            members.push_back(key);
        }
    }
    // reconcile_bundle's binary search relies on this order, and dropping repeats keeps a member
    // from being scanned twice.
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());

    std::vector<st::StashBundle> bundles = QVT_TRY(st::list_bundles(root));
    StashLists lists(services.git);
    for (st::StashBundle& bundle : bundles) {
        QVT_TRY(reconcile_bundle(lists, root, manifest, members, root_flag, bundle));
    }
    // Taken from every bundle and every member, whatever the selection or push state, so a stash
    // whose bundle names its member is never reported as an orphan.
    KnownPairs known;
    for (const st::StashBundle& bundle : bundles) {
        for (const st::StashBundleMember& member : bundle.members) {
            known.emplace(bundle.stash_id, member.member_id);
        }
    }
    QVT_TRY(append_orphan_warnings(lists, root, manifest, members, root_flag, known, bundles));
    // The status is Ok even when stashes are missing or orphaned; those findings travel in the
    // bundles' drift and warnings, and no member rows are given.
    return stash_response(context, protocol::AggregateStatus::Ok, {}, bundles);
}

}  // namespace qvt::commands::member_git
