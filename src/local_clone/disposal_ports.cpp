/*
 * Collects the facts on which deleting a family member's directory depends, and carries out the
 * deletion. observe_target looks up the member's family row and builds an evidence row for each
 * repository whose layout it can inspect. It also leaves two values in the object: the resolved
 * target path and the admitted marker head. check_history uses the first to stop the tree from
 * acting as its own witness, and remove_directory compares the second with the disk before it
 * removes anything. observe_target therefore has to run first on the same object, or neither
 * comparison takes place.
 */
#include "local_clone/disposal_ports.hpp"

#include <algorithm>
#include <cerrno>

#include "filesystem/io_error.hpp"
#include "local_clone/inventory.hpp"
#include "local_clone/removal.hpp"
#include "records/store.hpp"
#include "repo_inspect/disk.hpp"
#include "repo_inspect/generated_marker.hpp"
#include "repo_inspect/history.hpp"
#include "repo_inspect/history_check.hpp"

namespace qvt::local_clone {
namespace fs = std::filesystem;
using repo_inspect::EvidenceState;
using repo_inspect::UnknownKind;
using repo_inspect::UnknownReason;

namespace {

UnknownReason unknown_reason(UnknownKind kind, std::string detail) { return UnknownReason{kind, std::nullopt, std::move(detail)}; }

// An error that is neither unreadable nor unimplemented falls through to UnsupportedLayout, so a
// new alternative in LayoutError lands there until it gets a branch of its own.
UnknownKind layout_kind(const repo_inspect::LayoutError& error) {
    if (std::holds_alternative<repo_inspect::LayoutError::Unreadable>(error.value)) {
        return UnknownKind::Unreadable;
    }
    if (std::holds_alternative<repo_inspect::LayoutError::Unimplemented>(error.value)) {
        return UnknownKind::Unimplemented;
    }
    return UnknownKind::UnsupportedLayout;
}

// Records under the clone's stash bundle directory, counted by the extension "yaml" alone.
EvidenceState stash_records(const fs::path& target, const family::MemberName& member) {
    const fs::path directory = target / ".qvt" / "stash" / "bundles";
    auto listed = repo_inspect::list_directory(directory);
    if (!listed) {
        // A missing directory just means there are no records. Any other listing error could hide
        // records, so it becomes uninterpretable evidence instead of absent.
        if (listed.error() == ENOENT) {
            return {EvidenceState::Absent{}};
        }
        return {EvidenceState::Uninterpretable{directory.string() + ": " + filesystem::IoError::from_os(listed.error()).text()}};
    }
    std::size_t count = 0;
    for (const auto& entry : *listed) {
        const fs::path name(entry.name);
        // Only the last extension counts: "a.yaml" is a record, "a.yaml.tmp" is not, and a bare
        // ".yaml" is not either, because std::filesystem gives a leading-dot name no extension.
        // The entry's type is not looked at.
        if (name.has_stem() && name.extension() == ".yaml" && name.stem() != "") {
            ++count;
        }
    }
    if (count == 0) {
        return {EvidenceState::Absent{}};
    }
    return {EvidenceState::Uninterpretable{
        std::to_string(count) + " qvt stash record(s) under " + directory.string() +
        ": this build does not decode qvt stash coordination records (design §5.1 needs their surviving copies and "
        "referenced objects verified), so the lane cannot be deleted while any exists; pop or drop the qvt stash in "
        "the lane first, or `qvt local dispose " + member.text() + " --keep` detaches the lane and retains every "
        "file"}};
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here. store_
// is built from the member file_system_, because the parameter has been moved from by then, so
// file_system_ has to stay declared above store_.
CoreDisposalPorts::CoreDisposalPorts(filesystem::FileSystemPtr file_system, fs::path family_root,
                                     family::FamilyView view, family::MemberName member, OpenMergeProbe probe)
    : file_system_(std::move(file_system)),
      family_root_(std::move(family_root)),
      view_(std::move(view)),
      member_(std::move(member)),
      probe_(std::move(probe)),
      store_(file_system_) {}

std::expected<TargetEvidence, PortError> CoreDisposalPorts::observe_target(const fs::path& target) {
    auto row = view_.members.find(member_);
    if (row == view_.members.end()) {
        return std::unexpected(PortError{PortErrorKind::Evidence, {}, "no family row named `" + member_.text() + "`"});
    }
    TargetEvidence evidence{{}, {}, store_.observe_member_target(family_root_, view_.family_id, row->second)};
    if (std::holds_alternative<family::TargetMissing>(evidence.observation)) {
        return evidence;
    }
    // check_history compares this path with canonical witness paths, so it is stored resolved. If
    // it cannot be made canonical, resolve() supplies the fallback and the exclusion still has a
    // path to work with.
    if (auto resolved = repo_inspect::canonical(target)) {
        observed_target_ = *resolved;
    } else {
        observed_target_ = resolve(target);
    }
    // The target's own manifest, when it decodes, names its members.
    const auto manifest = records::store::read_manifest_in(*file_system_, target);
    auto included = included_repositories(target, {}, manifest ? &*manifest : nullptr);
    // Without the list of repositories nothing can be inspected, so the evidence goes back with
    // the reason in its unknown list and no repository rows. This is not a PortError; the caller
    // has to read that list.
    if (!included) {
        evidence.unknown.push_back(unknown_reason(UnknownKind::Unreadable, included.error()));
        return evidence;
    }
    // The merge probe and the stash count describe the clone as a whole. They are taken once,
    // before the loop, and attached to the root repository's row alone; the other rows say absent.
    // A probe that fails becomes uninterpretable evidence, never absent.
    EvidenceState open_merge{EvidenceState::Absent{}};
    if (auto open = probe_(target); !open) {
        open_merge = {EvidenceState::Uninterpretable{open.error().message()}};
    } else if (*open) {
        open_merge = {EvidenceState::Present{"merge `" + **open + "` is open"}};
    }
    const EvidenceState stash = stash_records(target, member_);
    for (const IncludedRepository& repository : *included) {
        auto layout = inspector_.inspect_layout(repository.absolute);
        // One unreadable layout does not end the observation: it is noted as unknown and the
        // remaining repositories are still examined.
        if (!layout) {
            evidence.unknown.push_back(
                unknown_reason(layout_kind(layout.error()), repository.label() + ": " + layout.error().message()));
            continue;
        }
        const bool root = repository.key == repo_inspect::RepoKey::root();
        repo_inspect::QvtEvidence qvt{root ? open_merge : EvidenceState{EvidenceState::Absent{}},
                                      root ? stash : EvidenceState{EvidenceState::Absent{}},
                                      {}};
        auto work = inspector_.observe_work(*layout);
        // The head returned here is kept so that remove_directory can check that the marker still
        // matches. This step and the structural one below edit work in place, so both have to come
        // before work is moved into the evidence row.
        if (root) {
            admitted_marker_head_ = repo_inspect::discount_generated_marker(*file_system_, layout->root, work);
        }
        strip_structural_work(work, structural_paths(repository, *included));
        auto history = inspector_.inventory_history(*layout);
        evidence.repositories.push_back(
            RepositoryEvidence{std::move(qvt), *layout, repository.key, std::move(work), std::move(history)});
    }
    return evidence;
}

// Looks for the query's protected roots in the surviving repositories, one witness after another,
// and crosses off those each witness holds. A root must be whole in a single witness; parts found
// in two different witnesses are not added together.
HistoryVerdict CoreDisposalPorts::check_history(const HistoryQuery& query) {
    if (!query.unknown.empty()) {
        return HistoryUnknown{query.unknown};
    }
    auto own = view_.members.find(member_);
    const bool verbatim = own != view_.members.end() && own->second.mode == family::CloneMode::Verbatim;
    struct Candidate {
        std::string name;
        fs::path path;
    };
    // The family root is asked first, then each Ready member other than the one being disposed of.
    // Rows in another state are not relied on as survivors.
    std::vector<Candidate> candidates{{"root", family_root_}};
    for (const auto& [name, row] : view_.members) {
        if (name == member_ || row.state != family::RowState::Ready) {
            continue;
        }
        candidates.push_back({name.text(), family_root_ / row.path});
    }
    std::vector<Candidate> witnesses;
    const auto* member_key = std::get_if<repo_inspect::RepoKey::Member>(&query.repository.value);
    for (const Candidate& candidate : candidates) {
        // For a key that is not a Member, the candidate directory itself is the witness. For a
        // Member, each candidate's own manifest is searched for the same id, since the path
        // recorded there may differ between clones. A candidate whose manifest cannot be read is
        // passed over.
        if (!member_key) {
            witnesses.push_back(candidate);
            continue;
        }
        auto manifest = records::store::read_manifest_in(*file_system_, candidate.path);
        if (!manifest) {
            continue;
        }
        for (const auto& member : manifest->members) {
            if (member.id == member_key->id) {
                witnesses.push_back({candidate.name, candidate.path / member.path});
                break;
            }
        }
    }
    if (witnesses.empty()) {
        return HistoryUnpreserved{"no surviving family repository is paired with " + query.repository.display()};
    }
    std::vector<repo_inspect::ProtectedRoot> remaining = query.roots.roots;
    std::vector<UnknownReason> reasons;
    const repo_inspect::VerificationLimits limits{100000, 268435456, 67108864};
    for (const Candidate& witness : witnesses) {
        if (remaining.empty()) {
            break;
        }
        // A family path may lead back into the tree about to be deleted, for instance through a
        // symbolic link. Such a witness would vanish together with the history it vouches for, so
        // it is skipped.
        if (observed_target_) {
            auto resolved = repo_inspect::canonical(witness.path);
            if (resolved && lies_inside(*resolved, *observed_target_)) {
                continue;
            }
        }
        auto layout = inspector_.inspect_layout(witness.path);
        if (!layout) {
            reasons.push_back(unknown_reason(UnknownKind::Unreadable, "witness `" + witness.name + "` at " +
                                                                  witness.path.string() + ": " +
                                                                  layout.error().message()));
            continue;
        }
        repo_inspect::LocalObjectReader reader(*layout);
        const std::vector<repo_inspect::Witness> label{
            {witness.name + " (" + witness.path.string() + ")", query.repository}};
        const repo_inspect::HistoryOutcome outcome =
            repo_inspect::check_history_under(repo_inspect::ProtectedRoots{remaining, {}}, label, reader, limits,
                                              repo_inspect::NeverCancelled{}, verbatim);
        if (std::holds_alternative<repo_inspect::HistoryOutcome::Preserved>(outcome.value)) {
            remaining.clear();
        } else if (const auto* unpreserved = std::get_if<repo_inspect::HistoryOutcome::Unpreserved>(&outcome.value)) {
            // Only the roots this witness reports as unpreserved stay. With roots A, B and C, a
            // first witness lacking A and B leaves those two; a second lacking only B leaves B,
            // and the verdict names one root.
            std::erase_if(remaining, [&](const repo_inspect::ProtectedRoot& root) {
                return std::none_of(unpreserved->items.begin(), unpreserved->items.end(),
                                    [&](const repo_inspect::UnpreservedItem& item) { return item.root.id == root.id; });
            });
        } else {
            const auto& unknown = std::get<repo_inspect::HistoryOutcome::Unknown>(outcome.value);
            reasons.insert(reasons.end(), unknown.reasons.begin(), unknown.reasons.end());
        }
    }
    // The order of these tests matters. Full preservation wins even if some witness could not be
    // read; otherwise a collected reason gives unknown, because the unread witness might hold the
    // missing roots. Only when every consulted witness gave a clear answer is the history called
    // unpreserved.
    if (remaining.empty()) {
        return HistoryPreserved{};
    }
    if (!reasons.empty()) {
        return HistoryUnknown{std::move(reasons)};
    }
    std::string list;
    for (const repo_inspect::ProtectedRoot& root : remaining) {
        list += (list.empty() ? "" : ", ") + root.source.debug() + " " + root.id.to_hex();
    }
    return HistoryUnpreserved{std::to_string(remaining.size()) + " protected root(s) of " +
                              query.repository.display() +
                              " are preserved whole in no surviving family repository: " + list};
}

std::expected<void, RemovalFailure> CoreDisposalPorts::check_removable(const fs::path& target) {
    return removal::check_one_filesystem(target);
}

std::expected<void, RemovalFailure> CoreDisposalPorts::remove_directory(const fs::path& target) {
    // The marker is read again just before removal and compared with the head admitted at
    // observation. A difference, including a marker that no longer yields a head, stops the call
    // before the first file goes. When no head was admitted, the comparison is skipped.
    if (admitted_marker_head_ && repo_inspect::admitted_marker_head(*file_system_, target) != admitted_marker_head_) {
        return std::unexpected(RemovalFailure{
            {target},
            PortError{PortErrorKind::Io, target, "generated marker evidence changed after observation; no files removed"}});
    }
    return removal::remove_tree(target);
}

}  // namespace qvt::local_clone
