/*
 * Freezes the state of a source workspace and then carries out the steps that turn a destination
 * into a verbatim clone of it. capture_source produces the frozen view, and CoreInstallPorts keeps
 * it as the yardstick: destination repositories are checked against the captured HEADs, the
 * manifest is written from the captured bytes, and recheck_source captures the source again to see
 * whether it moved. Failures of a step come back as InstallPortError values, whereas faults found
 * in single destination repositories are gathered as text in the observation, so that one call can
 * report several.
 */
#include "local_clone/install_ports.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/arithmetic.hpp"
#include "base/utf8.hpp"
#include "filesystem/document_read.hpp"
#include "filesystem/io_error.hpp"
#include "local_clone/copy_record.hpp"
#include "merge_record/open_record.hpp"
#include "records/conf_integrity.hpp"
#include "records/durable_write.hpp"
#include "records/exclude_block.hpp"
#include "records/store.hpp"
#include "repo_inspect/disk.hpp"
#include "repo_inspect/generated_marker.hpp"
#include "repo_inspect/history.hpp"
#include "repo_inspect/history_check.hpp"

namespace qvt::local_clone {
namespace fs = std::filesystem;

namespace {

// Looks at the entry itself, so a dangling symlink counts as present. Any failure to read the
// status, not just a missing entry, reads as absent.
bool exists_no_follow(const fs::path& path) { return repo_inspect::link_status(path).has_value(); }

// Here stat resolves symlinks, so a link counts only when its target can be reached; a dangling
// link gives false here but true in exists_no_follow.
bool exists_following(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

std::string head_text(const std::optional<repo_inspect::ObjectId>& id) { return id ? id->to_hex() : "unborn"; }

// Any head state other than a branch or a detached HEAD gives nullopt, which head_text prints as
// "unborn". CapturedRepository::head is derived by the same rule, so the two can be compared
// directly.
std::optional<repo_inspect::ObjectId> head_of(const repo_inspect::RepositoryInfo& layout) {
    if (const auto* branch = std::get_if<repo_inspect::HeadState::Branch>(&layout.head.value)) {
        return branch->id;
    }
    if (const auto* detached = std::get_if<repo_inspect::HeadState::Detached>(&layout.head.value)) {
        return detached->id;
    }
    return std::nullopt;
}

// The opening bracket makes a length of 1 the sign that nothing has been added yet, so the comma
// goes before each reason but the first: two reasons a and b give "[a, b]", and an empty list
// gives "[]".
std::string reasons_text(const std::vector<repo_inspect::UnknownReason>& reasons) {
    std::string out = "[";
    for (const repo_inspect::UnknownReason& reason : reasons) {
        out += (out.size() > 1 ? ", " : "") + reason.debug();
    }
    return out + "]";
}

std::string_view mode_text(family::CloneMode mode) { return family::word(mode); }

}  // namespace

OpenMergeProbe open_merge_probe(filesystem::FileSystemPtr file_system) {
    // The closure holds its own FileSystemPtr, so the probe stays usable after this function has
    // returned.
    return [file_system = std::move(file_system)](const fs::path& root) -> model::Result<std::optional<std::string>> {
        auto open = QVT_TRY(merge_record::classify_open_record(*file_system, root));
        if (!open) {
            // Having no open record is a successful answer and distinct from a failed
            // classification. The empty optional ends up in SourceSnapshot::open_merge, where
            // recheck compares it.
            return std::optional<std::string>{};
        }
        return std::optional<std::string>(open->merge_id);
    };
}

// Reads the source without changing it and stops at the first failure. The order of the steps
// decides which error a caller sees: the walk, the merge probe and the snapshot come before the
// manifest's decoding error, and the integrity marker is judged last.
PortResult<SourceCapture> capture_source(const filesystem::FileSystem& file_system, const fs::path& source,
                                         const OpenMergeProbe& probe) {
    // The walk can use only the fixed exclusions. The worktrees directories are added later by
    // verbatim_exclusions, because their paths are known only once the walk has found the Git
    // directories.
    std::vector<Exclusion> walk_exclusions;
    for (fs::path& path : fixed_exclusion_paths()) {
        walk_exclusions.push_back(Exclusion{std::move(path)});
    }
    // The manifest file is read once: its members steer the walk, its bytes go into the
    // configuration digest and are published verbatim, and it is decoded for the capture.
    const filesystem::FsResult<filesystem::FsBytes> manifest_bytes =
        filesystem::read_document(file_system, source / "qvt.conf" / "qvt.yml");
    auto manifest = records::store::manifest_from_read(source, manifest_bytes);
    // A manifest that did not decode does not stop the walk. It then knows no members, so
    // repositories below the root get "nested:" keys; those keys never leave this function, since
    // the decoding error is returned further down.
    auto included = included_repositories(source, walk_exclusions, manifest ? &*manifest : nullptr);
    if (!included) {
        return std::unexpected(InstallPortError::of_layout(
            repo_inspect::LayoutError{repo_inspect::LayoutError::Unreadable{source, included.error()}}));
    }
    SourceCapture capture;
    capture.included = std::move(*included);
    std::vector<fs::path> git_dirs;
    for (const IncludedRepository& repository : capture.included) {
        git_dirs.push_back(repository.relative_git_dir());
    }
    capture.exclusions = verbatim_exclusions(git_dirs);
    auto open = probe(source);
    if (!open) {
        return std::unexpected(InstallPortError::configuration("source merge store: " + open.error().message()));
    }
    const repo_inspect::LocalRepoInspector inspector;
    auto snapshot = local_clone::snapshot(file_system, inspector, source, capture.included, *open, manifest_bytes);
    if (!snapshot) {
        return std::unexpected(std::move(snapshot).error());
    }
    capture.snapshot = std::move(*snapshot);
    // Tested only now so that an unsupported layout, a failed merge probe or an unreadable file is
    // reported ahead of a decoding error.
    if (!manifest) {
        return std::unexpected(InstallPortError::configuration("source manifest: " + manifest.error().message()));
    }
    capture.manifest = std::move(*manifest);
    // Decoding succeeded, so the bytes were read and are UTF-8.
    capture.manifest_text.assign(manifest_bytes->begin(), manifest_bytes->end());
    // A missing marker is a legal state and leaves marker_bytes without a value. Any other read
    // failure ends the capture, because recheck_source could not compare bytes that were never
    // obtained.
    auto marker = file_system.read(source / "qvt.conf" / "markers" / "conf-integrity.yml");
    if (marker) {
        capture.marker_bytes = std::string(marker->begin(), marker->end());
    } else if (marker.error().kind() != filesystem::IoErrorKind::NotFound) {
        return std::unexpected(
            InstallPortError::configuration("source configuration bytes: " + marker.error().text()));
    }
    capture.marker_committed = repo_inspect::source_marker_is_committed(source);
    // An uncommitted marker is accepted only if the source configuration verifies as Unchanged. A
    // committed one skips this test, since publish_manifest regenerates the marker in the
    // destination in that case.
    if (!capture.marker_committed &&
        !std::holds_alternative<records::ConfIntegrityVerdict::Unchanged>(
            records::conf_integrity::inspect_conf_integrity_in(file_system, source).value)) {
        return std::unexpected(InstallPortError::configuration(
            "source integrity marker is not verified and cannot be regenerated without overwriting source work; "
            "reconcile the source configuration before cloning"));
    }
    return capture;
}

// Keeps the order of the walk and drops the absolute source path, leaving a label and a
// root-relative path that can be applied to another root.
std::vector<DestinationRepository> destination_repositories(const std::vector<IncludedRepository>& included) {
    std::vector<DestinationRepository> out;
    for (const IncludedRepository& repository : included) {
        out.push_back(DestinationRepository{repository.label(), repository.relative});
    }
    return out;
}

PortResult<void> ensure_managed_exclude(const filesystem::FileSystem& file_system, const git::GitReader& backend,
                                        const fs::path& root, const records::ManifestArtifact& manifest) {
    // Only the presence of the entry counts; it may be a directory, a file or a link.
    if (!exists_no_follow(root / ".git")) {
        return std::unexpected(
            InstallPortError::configuration(root.string() + ": no root repository to hold the managed exclude block"));
    }
    auto lock = records::store::read_lock_or_empty_in(file_system, root, manifest.workspace.id);
    if (!lock) {
        return std::unexpected(InstallPortError::configuration(root.string() + ": lock: " + lock.error().message()));
    }
    if (auto written = records::ensure_workspace_exclude_in(file_system, backend, root, manifest, *lock); !written) {
        return std::unexpected(
            InstallPortError::configuration(root.string() + ": managed exclude block: " + written.error().message()));
    }
    return {};
}

// request.source has to be canonical already, because snapshot_source compares it by components
// with a canonicalized path. When the request names no source member, the copy record labels the
// source ".".
CoreInstallPorts::CoreInstallPorts(filesystem::FileSystemPtr file_system, const git::GitReader& backend,
                                   family::FamilyId family_id, OpenMergeProbe probe, SourceCapture capture,
                                   const InstallRequest& request)
    : file_system_(std::move(file_system)),
      family_root_(request.family_root),
      family_id_(std::move(family_id)),
      allocation_(request.allocation),
      source_root_(request.source),
      capture_(std::move(capture)),
      source_label_(request.source_member.value_or(".")),
      backend_(backend),
      probe_(std::move(probe)),
      mode_(request.mode) {}

// Answers from the capture and does not read the repositories again, so the caller gets the state
// that the later steps are measured against. A path that cannot be canonicalized is refused with
// the same error as a different workspace.
PortResult<SourceSnapshot> CoreInstallPorts::snapshot_source(const fs::path& source) {
    auto resolved = repo_inspect::canonical(source);
    // The form of std::equal with both end iterators also compares lengths, so /a/b does not pass
    // for /a/b/c.
    if (resolved && std::equal(resolved->begin(), resolved->end(), source_root_.begin(), source_root_.end())) {
        return capture_.snapshot;
    }
    return std::unexpected(
        InstallPortError::io(source, "the source is not the captured workspace " + source_root_.string()));
}

// Describes the destination and leaves the verdict to the caller. Problems with single
// repositories become text in the observation; an error is returned only when the destination
// itself or its family documents cannot be read.
PortResult<DestinationObservation> CoreInstallPorts::observe_destination(const fs::path& destination) {
    DestinationObservation observation;
    auto status = repo_inspect::link_status(destination);
    if (!status) {
        // Only ENOENT proves that nothing is there. Another error, such as EACCES, leaves the
        // state unknown and must not pass for a free destination.
        if (status.error() == ENOENT) {
            return observation;
        }
        return std::unexpected(InstallPortError::io(destination, filesystem::IoError::from_os(status.error()).text()));
    }
    // The status is that of the entry itself, so a symlink counts as occupied even if it points to
    // an empty directory.
    if (!S_ISDIR(status->st_mode)) {
        observation.not_empty = true;
        return observation;
    }
    auto listed = repo_inspect::list_directory(destination);
    if (!listed) {
        return std::unexpected(InstallPortError::io(destination, filesystem::IoError::from_os(listed.error()).text()));
    }
    observation.not_empty = !listed->empty();
    // The manifest must be reachable through any links, but a .qvt entry of any kind is enough,
    // even a dangling link.
    observation.is_workspace =
        exists_following(destination / "qvt.conf" / "qvt.yml") || exists_no_follow(destination / ".qvt");
    const family::YamlFamilyStore store(file_system_);
    const family::WorkspaceObservation seen = store.observe_workspace(destination, family_id_, family_root_, allocation_);
    // Unreadable family documents end the observation. An outcome that is neither unreadable nor
    // observed leaves holds_index and pointer at their defaults.
    if (const auto* unreadable = std::get_if<family::WorkspaceUnreadable>(&seen)) {
        return std::unexpected(InstallPortError::io(destination, unreadable->detail));
    }
    if (const auto* observed = std::get_if<family::WorkspaceObserved>(&seen)) {
        observation.holds_index = observed->index_present;
        observation.pointer = observed->pointer;
    }
    observation.merge_store = exists_no_follow(destination / ".qvt" / "merge");
    // An empty directory has no leftovers and no repositories, so it returns before the checks
    // below would report each captured repository as absent.
    if (!observation.not_empty) {
        return observation;
    }
    // These paths are also named by the verbatim exclusions, as are the worktrees directories
    // added below. Finding one means that the destination holds something which a copy made under
    // those exclusions would not have brought along.
    std::vector<std::string> candidates{".qvt/local-family.lock", ".qvt/catalog-final", ".qvt/checked-artifacts",
                                        ".qvt/stash/bundles"};
    for (const IncludedRepository& repository : capture_.included) {
        candidates.push_back(worktrees_of(repository.relative_git_dir()).string());
    }
    for (const std::string& candidate : candidates) {
        if (exists_no_follow(destination / candidate)) {
            observation.residual.push_back(candidate);
        }
    }
    // Cleared first so that observing the destination again replaces the earlier results instead
    // of adding to them.
    verifications_.clear();
    for (const IncludedRepository& repository : capture_.included) {
        check_repository(repository, destination, observation);
    }
    return observation;
}

// Appends problems to the observation instead of returning an error, so that one broken repository
// does not hide the state of the next. A RepositoryVerification is stored only when the
// connectivity check has succeeded.
void CoreInstallPorts::check_repository(const IncludedRepository& repository, const fs::path& destination,
                                        DestinationObservation& observation) {
    const std::string key = repository.label();
    // Appending an empty path would leave a trailing separator, so the root repository uses the
    // destination as it is.
    const fs::path dir = repository.relative.empty() ? destination : destination / repository.relative;
    auto problem = [&](std::string text) { observation.dependency_problems.push_back(key + ": " + std::move(text)); };
    // A bare repository has no .git entry, so its directory itself is tested.
    if (!exists_no_follow(repository.bare ? dir : dir / ".git")) {
        return problem("no repository at " + dir.string());
    }
    auto layout = inspector_.inspect_layout(dir);
    if (!layout) {
        return problem(layout.error().message());
    }
    for (const CapturedRepository& captured : capture_.snapshot.captured) {
        if (captured.key == repository.key) {
            const std::optional<repo_inspect::ObjectId> head = head_of(*layout);
            if (head != captured.head) {
                // This problem does not return, unlike the others here: the object check still
                // runs, so the report can hold both a differing HEAD and missing objects.
                problem("HEAD " + head_text(head) + " is not the frozen source HEAD " + head_text(captured.head));
            }
            break;
        }
    }
    auto history = inspector_.inventory_history(*layout);
    const repo_inspect::ProtectedRoots* roots = history.seen();
    if (!roots) {
        return problem("the protected-root inventory is unknown: " + reasons_text(*history.reasons()));
    }
    // With a partial list of roots the connectivity check could succeed while objects below the
    // unlisted roots went unexamined, so an incomplete inventory is a problem in itself.
    if (!roots->unknown.empty()) {
        return problem("the protected-root inventory is incomplete: " + reasons_text(roots->unknown));
    }
    auto census = repo_inspect::census_of(layout->common_dir);
    if (!census) {
        return problem("the destination object store could not be counted: " + census.error());
    }
    // The ceiling is worked out from the number of roots and the object census, which is why the
    // store is counted before the check starts.
    const repo_inspect::ConnectivityLimits limits = repo_inspect::connectivity_limits(roots->roots.size(), *census);
    repo_inspect::LocalObjectReader reader(*layout);
    const auto started = std::chrono::steady_clock::now();
    const repo_inspect::ConnectivityOutcome outcome =
        repo_inspect::check_connectivity(*roots, reader, limits, repo_inspect::NeverCancelled{});
    // Saturating addition stays at the largest value instead of wrapping round. The sum appears
    // only in the messages below.
    const std::uint64_t objects = base::saturating_add(census->loose_objects, census->packed_objects);
    const std::string counts = std::to_string(objects) + " objects in the store, " +
                               std::to_string(roots->roots.size()) + " roots";
    if (const auto* missing = std::get_if<repo_inspect::ConnectivityOutcome::Disconnected>(&outcome.value)) {
        std::string list;
        for (const repo_inspect::MissingObject& item : missing->missing) {
            list += list.empty() ? "" : ", ";
            // When the missing object is the root itself, the root's source says best what is
            // lost. Otherwise the object is listed along with the root it was expected below.
            if (item.object == item.root.id) {
                list += item.root.source.debug() + " at " + item.root.id.to_hex();
            } else {
                list += item.object.to_hex() + " (below " + item.root.id.to_hex() + ")";
            }
        }
        return problem("objects missing from the destination store (" + counts + "): " + list);
    }
    if (const auto* unknown = std::get_if<repo_inspect::ConnectivityOutcome::Unknown>(&outcome.value)) {
        return problem("object connectivity could not be established within the verification ceiling (" + counts +
                       ", " + std::to_string(limits.max_bookkeeping_bytes) +
                       " bytes of bookkeeping allowed): " + reasons_text(unknown->reasons));
    }
    // Disconnected and Unknown have returned above, so std::get relies on Connected being the one
    // alternative left. It would throw std::bad_variant_access for a further alternative that is
    // not handled before this point.
    const auto& connected = std::get<repo_inspect::ConnectivityOutcome::Connected>(outcome.value);
    // The elapsed time covers the connectivity check alone, because the clock was started after
    // the inventory and the census.
    verifications_.push_back(RepositoryVerification{
        repository.key,
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started),
        connected.roots, connected.objects, *census});
}

// Succeeds for a directory created here and for an existing empty one. The parent must already
// exist, as no missing ancestors are created.
PortResult<void> CoreInstallPorts::allocate_destination(const fs::path& destination) {
    auto parent = file_system_->open_directory(destination.parent_path());
    if (!parent) {
        return std::unexpected(InstallPortError::io(destination, parent.error().text()));
    }
    auto created = file_system_->create_directory_at(*parent, destination.filename().string());
    if (created) {
        return {};
    }
    // Creation is tried before looking, and only AlreadyExists leads to the inspection below.
    // Checking first would leave a gap in which another process could create the entry.
    if (created.error().kind() != filesystem::IoErrorKind::AlreadyExists) {
        return std::unexpected(InstallPortError::io(destination, created.error().text()));
    }
    auto status = repo_inspect::link_status(destination);
    // A symlink fails this test even if it leads to an empty directory, and a directory that
    // cannot be listed is refused like one with content.
    if (status && S_ISDIR(status->st_mode)) {
        auto listed = repo_inspect::list_directory(destination);
        if (listed && listed->empty()) {
            return {};
        }
    }
    return std::unexpected(InstallPortError::io(destination, "the destination exists and is not an empty directory"));
}

PortResult<void> CoreInstallPorts::construct_repositories(const ConstructionRequest&) {
    return std::unexpected(
        InstallPortError::unimplemented("construct_repositories (clean and bare clones belong to later work)"));
}

PortResult<GitInstallReport> CoreInstallPorts::install_destination_git(const fs::path& destination) {
    auto removed = local_clone::install_destination_git(destination, destination_repositories(capture_.included));
    if (!removed) {
        return std::unexpected(std::move(removed).error());
    }
    // The managed block goes in after the Git directories have been dealt with. The manifest is
    // taken from the capture because qvt.conf/qvt.yml is among the verbatim exclusions, so the
    // destination need not have it yet.
    if (auto exclude = ensure_managed_exclude(*file_system_, backend_, destination, capture_.manifest); !exclude) {
        return std::unexpected(std::move(exclude).error());
    }
    return GitInstallReport{std::move(*removed)};
}

// Records what can be observed in the destination and passes over the rest: a repository that
// cannot be inspected is left out, and an unseen history or work state leaves its roots or entries
// empty. Only a failed write makes the call fail.
PortResult<CopyRecordSummary> CoreInstallPorts::record_copy(const fs::path& destination) {
    copy_record::CopyRecord record{family_id_.text(), allocation_.text(), source_label_,
                                       std::string(mode_text(mode_)), {}};
    CopyRecordSummary summary;
    for (const IncludedRepository& repository : capture_.included) {
        auto layout = inspector_.inspect_layout(repository.relative.empty() ? destination
                                                                            : destination / repository.relative);
        if (!layout) {
            continue;
        }
        copy_record::RepositoryCopy copy{repository.key, {}, {}};
        auto history = inspector_.inventory_history(*layout);
        if (const repo_inspect::ProtectedRoots* roots = history.seen()) {
            copy.roots = roots->roots;
        }
        auto work = inspector_.observe_work(*layout);
        // Repositories nested inside this one, and the workspace's own .qvt directory at the root,
        // can turn up as work entries of the containing repository. They are removed so that they
        // are not recorded as copied work.
        strip_structural_work(work, structural_paths(repository, capture_.included));
        if (const repo_inspect::WorkObservation* seen = work.seen()) {
            for (const repo_inspect::WorkEntry& entry : seen->entries) {
                // An entry whose path cannot be resolved or fingerprinted is skipped, so
                // summary.entries counts the entries recorded and not all those observed.
                auto path = copy_record::entry_path(layout->root, entry.path);
                if (!path) {
                    continue;
                }
                auto fingerprint = copy_record::Fingerprint::of(*path);
                if (!fingerprint) {
                    continue;
                }
                copy.entries.push_back(copy_record::CopiedEntry{entry.path, *fingerprint, entry.kind});
            }
        }
        // The totals are taken before copy is moved into the record, since its vectors must not be
        // relied on afterwards.
        summary.repositories += 1;
        summary.roots += copy.roots.size();
        summary.entries += copy.entries.size();
        record.repositories.push_back(std::move(copy));
    }
    if (auto written = copy_record::write(*file_system_, destination, record); !written) {
        return std::unexpected(
            InstallPortError::io(destination / copy_record::relative_path, std::move(written).error()));
    }
    return summary;
}

// Repeats the whole capture, including its refusals, so a source that could no longer be captured
// at all fails here before anything is compared.
PortResult<void> CoreInstallPorts::recheck_source(const SourceSnapshot& snapshot) {
    auto fresh = capture_source(*file_system_, source_root_, probe_);
    if (!fresh) {
        return std::unexpected(std::move(fresh).error());
    }
    // The marker is not part of SourceSnapshot, so recheck could not notice a change in it. A
    // changed manifest is also caught here and reported as a configuration error; a change to the
    // lock alone passes on to recheck, where the digest reveals it.
    if (fresh->manifest_text != capture_.manifest_text || fresh->marker_bytes != capture_.marker_bytes ||
        fresh->marker_committed != capture_.marker_committed) {
        return std::unexpected(
            InstallPortError::configuration("source configuration changed during clone; retry from a stable source"));
    }
    return recheck(snapshot, fresh->snapshot);
}

PortResult<ConfigurationReport> CoreInstallPorts::recapture_configuration(const ConfigurationPlan& plan) {
    if (plan.mode != family::CloneMode::Verbatim) {
        return std::unexpected(InstallPortError::unimplemented("recapture_configuration for clean and bare clones"));
    }
    if (exists_following(plan.destination / "qvt.conf" / "qvt.lock.yml")) {
        // The lock is decoded only to prove that it can be, and the value is dropped. A
        // destination without a lock is accepted.
        if (auto lock = records::store::read_lock_in(*file_system_, plan.destination); !lock) {
            return std::unexpected(
                InstallPortError::configuration("the copied lock does not decode: " + lock.error().message()));
        }
    }
    return ConfigurationReport{};
}

PortResult<bool> CoreInstallPorts::publish_manifest(const ConfigurationPlan& plan) {
    if (plan.mode != family::CloneMode::Verbatim) {
        return std::unexpected(InstallPortError::unimplemented("publish_manifest for clean and bare clones"));
    }
    // The captured bytes are written instead of a fresh read of the source, so the destination
    // gets the very manifest that was decoded and digested, even if the source file has changed
    // since.
    const std::string& text = capture_.manifest_text;
    if (auto written = records::write_atomic_bytes_in(
            *file_system_, plan.destination / "qvt.conf" / "qvt.yml",
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        !written) {
        return std::unexpected(InstallPortError::configuration("destination manifest: " + written.error().message()));
    }
    // The refresh has to follow the manifest write, because a marker made earlier would not
    // account for the new file. With an uncommitted source marker, the destination's marker is
    // left as it is.
    if (capture_.marker_committed) {
        if (auto refreshed = records::conf_integrity::refresh_conf_integrity_marker_in(*file_system_, plan.destination); !refreshed) {
            return std::unexpected(InstallPortError::configuration(refreshed.error().message()));
        }
    }
    // False is not a failure: the manifest is in place, but the destination configuration does not
    // verify as Unchanged against its marker.
    return std::holds_alternative<records::ConfIntegrityVerdict::Unchanged>(
        records::conf_integrity::inspect_conf_integrity_in(*file_system_, plan.destination).value);
}

}  // namespace qvt::local_clone
