/*
 * Turns a local-clone request into a verbatim copy of a workspace, recorded as a member of the
 * source's family. The handler validates the request, then `clone_local` places the workspace in
 * its family, captures the source and takes the family lock before it changes the family index.
 * Under that lock it rereads the index, clears a stopped earlier attempt, founds a family if there
 * is none and hands the copy to `lc::install`. Failures from the lower layers are mapped to
 * `ErrorCode` by small translators, and the error text says what was kept on disk. The read-only
 * checks come before the lock, so their refusals leave nothing reserved.
 */
#include "base/strings.hpp"
#include "commands/local_family/create.hpp"

#include <algorithm>

#include "base/arithmetic.hpp"
#include "base/utf8.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/guard.hpp"
#include "commands/local_family/local_family.hpp"
#include "local_clone/disposal.hpp"
#include "local_clone/member_paths.hpp"
#include "local_clone/removal.hpp"
#include "operation/context.hpp"
#include "records/store.hpp"
#include "repo_inspect/disk.hpp"

namespace qvt::commands::local_family {
namespace fs = std::filesystem;
namespace lc = qvt::local_clone;
using model::ErrorCode;
using model::ModelError;

namespace {

constexpr std::string_view create_label = "local clone (verbatim mode)";

// Compares component by component, and the four-iterator `std::equal` also requires equal length,
// so `/a/b` does not match `/a/b/c`. Nothing is resolved here: links and `..` count as written,
// which is why `place` passes canonical paths on both sides.
bool same_path(const fs::path& a, const fs::path& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

bool blank(const std::string& text) { return family::is_blank(text); }


// Only two layout errors have codes of their own; any other alternative of the variant means the
// source was read but has a layout that cannot be cloned.
ErrorCode layout_code(const repo_inspect::LayoutError& error) {
    if (std::holds_alternative<repo_inspect::LayoutError::Unreadable>(error.value)) {
        return ErrorCode::IoError;
    }
    if (std::holds_alternative<repo_inspect::LayoutError::Unimplemented>(error.value)) {
        return ErrorCode::UnsupportedOperation;
    }
    return ErrorCode::UnsupportedSourceLayout;
}

// Each kind is expected to carry its own detail (`port`, `copy`, `store`, or the refusal's
// `family` or `layout`), which is dereferenced without a check. An error built with a kind must
// fill the matching field.
ErrorCode install_error_code(const lc::InstallError& error) {
    using K = lc::InstallErrorKind;
    switch (error.kind) {
        case K::Refused: {
            // One code has to stand for a whole list of refusals, so the first one decides it.
            // With an open merge listed before a non-empty destination the code is
            // `OpenOperation`; in the other order it is `PathCollision`.
            if (error.refusals.empty()) {
                return ErrorCode::InvalidRequest;
            }
            const lc::InstallRefusal& first = error.refusals.front();
            switch (first.kind) {
                case lc::InstallRefusalKind::Family: return refusal_code(first.family->kind);
                case lc::InstallRefusalKind::Layout: return layout_code(*first.layout);
                case lc::InstallRefusalKind::DestinationNotEmpty:
                case lc::InstallRefusalKind::DestinationIsWorkspace: return ErrorCode::PathCollision;
                case lc::InstallRefusalKind::OpenMerge: return ErrorCode::OpenOperation;
                default: return ErrorCode::InvalidRequest;
            }
        }
        case K::Source:
        case K::Destination: return port_error_code(*error.port);
        case K::Copy:
            switch (error.copy->category) {
                // A cancelled copy shares its code with `Incomplete` and `Cancelled` below,
                // because in these cases a partly built destination may be what the caller has to
                // deal with.
                case lc::CopyErrorCategory::Cancelled: return ErrorCode::DestinationIncomplete;
                case lc::CopyErrorCategory::DestinationNotEmpty: return ErrorCode::PathCollision;
                case lc::CopyErrorCategory::Unimplemented: return ErrorCode::UnsupportedOperation;
                default: return ErrorCode::CopyFailed;
            }
        case K::Store: return store_code(*error.store);
        case K::Incomplete:
        case K::Cancelled: return ErrorCode::DestinationIncomplete;
    }
    // The switch has no default, so a compiler can warn when a new kind is not handled; this
    // return covers a value outside the listed ones.
    return ErrorCode::InternalError;
}

// Reasons the family root cannot found or feed a family: no commit, or managed configuration
// that is not committed.
model::Result<void> ensure_source_is_ready_for_local_clone(const git::GitReader& backend, const fs::path& root,
                                                           const family::MemberName& name) {
    // Reasons are collected rather than returned at the first one, so a root with no commit and
    // uncommitted configuration reports both in a single error. A failing git call still returns
    // at once with its own error.
    std::vector<std::string> reasons;
    const git::GitHeadState head = QVT_TRY(backend.head(root.string()));
    if (!head.commit) {
        reasons.emplace_back("the workspace root has no committed HEAD");
    }
    const git::GitStatus status = QVT_TRY(backend.status(root.string()));
    std::vector<std::string> conf;
    for (const git::GitFileStatus& entry : status.entries) {
        // Only these two documents count. Other changed files in the root do not refuse the clone.
        if (entry.path == "qvt.conf/qvt.yml" || entry.path == "qvt.conf/qvt.lock.yml") {
            conf.push_back(entry.path);
        }
    }
    if (!conf.empty()) {
        reasons.push_back("managed workspace configuration is uncommitted (" + base::join(conf, ", ") + ")");
    }
    if (reasons.empty()) {
        return {};
    }
    return model::fail(ErrorCode::InvalidRequest, "local clone `" + name.text() +
                                                      "` refused before reservation: source workspace " +
                                                      root.string() + " is not ready for a local family because " +
                                                      base::join(reasons, "; "));
}

// Keeps the code that belongs to the port error while the caller supplies the whole text, so the
// message can name the clone, the destination and what was reserved.
ModelError port_failure(std::string text, const lc::InstallPortError& error) {
    return ModelError(port_error_code(error), std::move(text));
}

}  // namespace

// Checks the request by itself, without reading the disk, and returns the parsed values that
// `clone_local` relies on. The order of the checks decides which error a request with several
// faults gets.
model::Result<ValidatedCloneLocal> validate_clone_local(const protocol::CloneLocalWorkspaceRequest& request) {
    if (request.meta.selection && request.meta.selection->names_something()) {
        return model::fail(ErrorCode::InvalidRequest,
                           "local operations address a whole workspace and do not accept target selection");
    }
    auto name = family::MemberName::parse(request.name);
    if (!name) {
        return model::fail(ErrorCode::InvalidRequest, "invalid clone name: " + name.error().message);
    }
    // The cast carries the numeric value over, so the protocol enum and `family::CloneMode` must
    // keep the same values for the same modes. A reordering on one side would silently select
    // another mode.
    const auto mode = static_cast<family::CloneMode>(request.mode);
    // Clean and bare modes pass here with their branch and are turned down later by `clone_local`
    // as unsupported; only the verbatim mode makes a branch an invalid request.
    if (request.branch) {
        if (mode == family::CloneMode::Verbatim) {
            return model::fail(ErrorCode::InvalidRequest, "-b <branch> is accepted only with --clean or --bare");
        }
        if (blank(*request.branch)) {
            return model::fail(ErrorCode::InvalidRequest, "-b <branch> must not be empty");
        }
    }
    if (request.dest && blank(*request.dest)) {
        return model::fail(ErrorCode::InvalidRequest, "dest must not be empty when supplied");
    }
    // A blank source is an invalid request, while a real one is well formed but unsupported.
    // Either way the function returns inside this block, so the dry-run check below is reached
    // only without a copy source.
    if (request.copy_source) {
        if (blank(*request.copy_source)) {
            return model::fail(ErrorCode::InvalidRequest,
                               "copy_source (--from <name|path>) must not be empty when supplied");
        }
        return std::unexpected(unsupported(request.meta.is_dry_run()
                                               ? "local create with dry_run"
                                               : "local create from an explicit copy source (--from <name|path>)"));
    }
    if (request.meta.is_dry_run()) {
        return std::unexpected(unsupported("local create with dry_run"));
    }
    std::optional<family::OwnerToken> owner;
    if (request.owner) {
        auto parsed = family::OwnerToken::parse(*request.owner);
        if (!parsed) {
            return model::fail(ErrorCode::InvalidRequest, "invalid --owner: " + parsed.error().message);
        }
        owner = std::move(*parsed);
    }
    const std::optional<std::chrono::seconds> wait = QVT_TRY(validate_wait(request.wait));
    return ValidatedCloneLocal{std::move(*name), request.dest, request.branch, std::move(owner), mode, wait};
}

// Finds where the workspace stands in its family. There are three good outcomes: no family yet (it
// is its own root, with no id), the family root itself, or a ready member, the one case where
// `source_member_path` is set. The read takes no lock here, so the caller must read the index
// again under the lock before acting on it.
model::Result<Placement> place(const family::YamlFamilyStore& store, const fs::path& workspace_root) {
    const fs::path workspace = QVT_TRY(lc::member_paths::canonical(workspace_root));
    auto seen = store.read_view(workspace_root);
    if (!seen) {
        return model::fail(store_code(seen.error()), "local clone: " + store_error(seen.error()).message());
    }
    if (!*seen) {
        return Placement{workspace, workspace, std::nullopt, std::nullopt};
    }
    const family::FamilyObservation& family = **seen;
    // Both sides of the comparisons below are canonical, so a workspace reached through a symlink
    // is still recognised as the root or as a member.
    const fs::path root = QVT_TRY(lc::member_paths::canonical(family.root));
    if (same_path(root, workspace)) {
        return Placement{root, workspace, std::nullopt, family.view.family_id};
    }
    for (const auto& [name, row] : family.view.members) {
        // A row whose path cannot be resolved, such as one whose directory is gone, is passed
        // over: it cannot be the workspace that was just resolved, and one stale row must not
        // block clones from the others.
        auto resolved = repo_inspect::canonical(root / row.path);
        if (!resolved || !same_path(*resolved, workspace)) {
            continue;
        }
        // The state is checked after the path has matched, so an unfinished member elsewhere in
        // the family does not matter; only the copy source itself has to be ready.
        if (row.state != family::RowState::Ready) {
            return model::fail(ErrorCode::InvalidRequest, "local clone: `" + name.text() + "` is " +
                                                              std::string(family::word(row.state)) +
                                                              ", not ready; only the root or a ready family member "
                                                              "is a copy source");
        }
        // The recorded path is validated before it leaves this function, because it goes on into
        // the install request as the source member's path.
        auto valid = family::path::validate(row.path);
        if (!valid) {
            return model::fail(ErrorCode::InvalidRequest, "member `" + name.text() +
                                                              "` has an unusable recorded path: " +
                                                              valid.error().message());
        }
        return Placement{root, workspace, std::move(*valid), family.view.family_id};
    }
    // Reached when the workspace leads to a family in which no row resolves to it. Going on would
    // give the clone a source the family does not know, so the mismatch is reported instead.
    return model::fail(ErrorCode::InvalidRequest, "local clone: " + workspace.string() + " reaches family " +
                                                      root.string() +
                                                      " through its pointer but is not a recorded member of it; "
                                                      "repair the family before cloning from here");
}

// Depends on the label prefix `nested:` that the capture gives to such repositories; a changed
// prefix would let them through unnoticed. The error lists each path found, not just the first.
model::Result<void> reject_unregistered_workspace_repositories(const std::vector<lc::IncludedRepository>& included,
                                                               const fs::path& source,
                                                               const family::MemberName& name) {
    std::vector<std::string> nested;
    for (const lc::IncludedRepository& repository : included) {
        if (repository.label().starts_with("nested:")) {
            nested.push_back(repository.relative.string());
        }
    }
    if (nested.empty()) {
        return {};
    }
    return model::fail(ErrorCode::InvalidRequest,
                       "local clone `" + name.text() + "` refused before reservation: source workspace " +
                           source.string() + " contains unregistered Git repositories at " + base::join(nested, ", ") +
                           "; a QVT workspace may contain only its root and registered member repositories. Nested "
                           "repositories and submodules inside a registered member remain that member's "
                           "responsibility");
}

ErrorCode port_error_code(const lc::InstallPortError& error) {
    switch (error.kind) {
        // The layout detail is optional here, unlike in the refusals above, so a layout error
        // without it falls back to `IoError`.
        case lc::InstallPortErrorKind::Layout: return error.layout ? layout_code(*error.layout) : ErrorCode::IoError;
        case lc::InstallPortErrorKind::SourceDrift: return ErrorCode::SourceDrift;
        case lc::InstallPortErrorKind::Construction:
        case lc::InstallPortErrorKind::Configuration:
        case lc::InstallPortErrorKind::Io: return ErrorCode::IoError;
        case lc::InstallPortErrorKind::Unimplemented: return ErrorCode::UnsupportedOperation;
    }
    return ErrorCode::InternalError;
}

// The closing words follow from the recorded effects, not from the error kind. An allocated row
// takes precedence: the row and destination are then kept, and the user is told how to detach
// them. Without a row, `founded_kept` separates a family left with an empty index from a run that
// left nothing behind.
ModelError failure_error(const family::MemberName& name, const fs::path& destination,
                         const lc::InstallFailure& failure, bool founded_kept) {
    std::vector<std::string> effects;
    for (lc::InstallEffect effect : failure.effects) {
        effects.emplace_back(lc::word(effect));
    }
    std::string closing;
    if (std::find(failure.effects.begin(), failure.effects.end(), lc::InstallEffect::RowAllocated) !=
        failure.effects.end()) {
        closing = "the `creating` row `" + name.text() + "` and " + destination.string() +
                  " are retained for inspection (`qvt local list` reports it; `qvt local dispose " + name.text() +
                  " --keep` detaches it)";
    } else if (founded_kept) {
        closing = "nothing was reserved; the family founded for this create keeps its empty index";
    } else {
        closing = "nothing was reserved";
    }
    return ModelError(install_error_code(failure.error), "local clone `" + name.text() + "` -> " +
                                                             destination.string() + ": " + failure.display() +
                                                             "; effects: [" + base::join(effects, ", ") + "]; " + closing);
}

// Builds the one-line summary the response carries. Copy and git details are optional in the
// install result and fall back to `no copy report` and 0 removed URLs. With 120 native and 5
// ordinary files it reads "125 files copied (120 natively, 5 ordinarily)".
std::string CreateReport::message(const family::MemberName& name) const {
    std::string copy_part = "no copy report";
    if (install.copy) {
        const lc::CopyReport& c = *install.copy;
        copy_part = std::to_string(c.native_files + c.ordinary_files) + " files copied (" +
                    std::to_string(c.native_files) + " natively, " + std::to_string(c.ordinary_files) +
                    " ordinarily), " + std::to_string(c.directories) + " directories, " +
                    std::to_string(c.symlinks) + " symlinks, " + std::to_string(c.logical_bytes) + " logical bytes";
    }
    const std::size_t removed = install.git ? install.git->removed_remotes.size() : 0;
    std::uint64_t verified = 0;
    std::uint64_t in_store = 0;
    std::chrono::nanoseconds elapsed{0};
    for (const lc::RepositoryVerification& v : verifications) {
        // Saturating sums stop at the maximum instead of wrapping, so a huge count cannot show up
        // as a small one.
        verified = base::saturating_add(verified, v.objects);
        in_store = base::saturating_add(in_store, base::saturating_add(v.census.loose_objects, v.census.packed_objects));
        elapsed += v.elapsed;
    }
    const std::string check_part =
        "dest-complete: " + std::to_string(verifications.size()) +
        (verifications.size() == 1 ? " repository" : " repositories") + ", " + std::to_string(verified) +
        " objects verified of " + std::to_string(in_store) + " in store, " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + " ms";
    return "created local clone `" + name.text() + "` at " + destination.string() + " (verbatim; recorded as " +
           recorded_path + "; " + copy_part + "; " + std::to_string(removed) + " remote URL(s) removed; " +
           check_part + "; family " + family_id.text() + (founded ? ", founded" : "") + ")";
}

// A `creating` row of this very clone (its name and its path), seen under the family lock: the run
// that reserved it holds the lock while it installs, so it was cut short (killed, or failed on a
// write the disk refused, its error recorded) and nobody is finishing it. Its destination holds
// nothing but what that run copied from the source; the retry takes the destination and the row
// away and starts again. The tree goes first, so a retry stopped in between finds the row and goes
// on.
model::Result<bool> take_away_stopped_clone(family::LockedFamilySession& session, const family::FamilyView& view,
                                            const fs::path& caller_dir, const fs::path& family_root,
                                            const fs::path& destination, const std::string& recorded,
                                            const family::MemberName& name) {
    // Name, state and path must all agree before anything is deleted. A ready member, or an
    // unfinished clone of the same name at another path, returns false and stays untouched.
    const auto row = view.members.find(name);
    if (row == view.members.end() || row->second.state != family::RowState::Creating ||
        row->second.path != recorded) {
        return false;
    }
    const std::string label = "local clone `" + name.text() + "` -> " + destination.string() +
                              ": the clone a stopped run left unfinished could not be taken away: ";
    const std::string way = "; `qvt local dispose " + name.text() + " --keep` detaches it, then remove " +
                            destination.string() + " and clone again";
    // If the status cannot be read, as when an earlier retry already removed the tree, the work
    // goes straight on to the row. Otherwise the destination must be a directory, so a plain file
    // put there since is refused rather than deleted.
    if (auto status = repo_inspect::link_status(destination); status) {
        if (!S_ISDIR(status->st_mode)) {
            return model::fail(ErrorCode::PathCollision, label + destination.string() + " is not a directory" + way);
        }
        // Runs before the removal, so a tree that fails the check is refused while it is still
        // whole.
        if (auto checked = lc::removal::check_one_filesystem(destination); !checked) {
            return model::fail(ErrorCode::IoError, label + checked.error().error.text() + way);
        }
        if (auto removed = lc::removal::remove_tree(destination); !removed) {
            return model::fail(ErrorCode::IoError, label + removed.error().error.text() + way);
        }
    }
    // The row is dropped through the session already held, so the lock is not released between
    // removing the tree and detaching the row. On success the caller's `view` is out of date and
    // has to be read again.
    auto detached = lc::keep(lc::DisposeRequest{name, family_root, caller_dir, std::nullopt}, session);
    if (!detached) {
        return model::fail(ErrorCode::IoError, label + detached.error().error.message + way);
    }
    return true;
}

// Expects a request from `validate_clone_local`. Up to the lock it only inspects and computes
// paths; from there on it may change the root's exclude block, the family index and the
// destination, in that order for a fresh clone.
model::Result<CreateReport> clone_local(const filesystem::FileSystemPtr& file_system, const git::GitReader& backend,
                                        operation::IdSource& ids, const fs::path& caller_dir,
                                        const fs::path& workspace_root, const ValidatedCloneLocal& request,
                                        const lc::OpenMergeProbe& probe, const lc::Cancellation& cancellation) {
    if (request.mode != family::CloneMode::Verbatim) {
        return std::unexpected(unsupported("local clone (" + std::string(family::word(request.mode)) + " mode)"));
    }
    const family::YamlFamilyStore store(file_system);
    // A pointer and marker the root's commit brings name someone else's family, never this clone's.
    QVT_TRY(framework::refuse_committed_local_state(backend, workspace_root));
    const Placement placement = QVT_TRY(place(store, workspace_root));
    // The family root is checked even when the copy source is a member, since the root holds the
    // family that the new row joins.
    QVT_TRY(ensure_source_is_ready_for_local_clone(backend, placement.family_root, request.name));
    const fs::path given =
        QVT_TRY(lc::member_paths::destination_path(caller_dir, request.dest, placement.family_root, request.name));
    const fs::path destination = QVT_TRY(lc::member_paths::intended_destination(given));
    // This is the form written to the family row and also the one `take_away_stopped_clone`
    // compares, so a retry finds its earlier row only if both come from the same computation.
    const std::string recorded = QVT_TRY(lc::member_paths::recorded_path(placement.family_root, destination));

    // The source is inventoried before the lock is taken, so other family commands do not wait for
    // it and a failure here has nothing to undo.
    auto captured = lc::capture_source(*file_system, placement.source, probe);
    if (!captured) {
        return std::unexpected(port_failure("local clone `" + request.name.text() + "` -> " + destination.string() +
                                                ": inventory source failed: " + captured.error().display() +
                                                "; nothing was reserved",
                                            captured.error()));
    }
    QVT_TRY(reject_unregistered_workspace_repositories(captured->included, placement.source, request.name));
    records::ManifestArtifact root_manifest = captured->manifest;
    // The exclude block refreshed below belongs to the family root. When the source is a member,
    // the captured manifest is that member's own and may differ, so the root's manifest is read in
    // its place.
    if (placement.source_member_path) {
        auto manifest = records::store::read_manifest_in(*file_system, placement.family_root);
        if (!manifest) {
            return model::fail(manifest.error().code(), "local clone `" + request.name.text() + "` -> " +
                                                            destination.string() + ": the family root's manifest at " +
                                                            placement.family_root.string() + ": " +
                                                            manifest.error().message() + "; nothing was reserved");
        }
        root_manifest = std::move(*manifest);
    }

    auto locked = lock_family(store, placement.source, request.wait);
    if (!locked) {
        return std::unexpected(store_error_in(create_label, locked.error()));
    }
    family::LockedFamilySession& session = **locked;
    // The index may have changed between `place` and the lock, for instance while waiting for
    // another clone to finish. Decisions from here on use this view.
    auto view = session.reread();
    if (!view) {
        return std::unexpected(store_error_in(create_label, view.error()));
    }
    if (auto boundary = lc::ensure_managed_exclude(*file_system, backend, placement.family_root, root_manifest); !boundary) {
        return std::unexpected(port_failure("local clone `" + request.name.text() + "` -> " + destination.string() +
                                                ": the family root's git boundary at " +
                                                placement.family_root.string() + ": " + boundary.error().display() +
                                                "; nothing was reserved",
                                            boundary.error()));
    }
    // Without a family there is no row to look for, so the call is skipped. After a removal the
    // view still shows the deleted row and must be read again before use.
    if (*view && QVT_TRY(take_away_stopped_clone(session, **view, caller_dir, placement.family_root, destination,
                                                 recorded, request.name))) {
        view = session.reread();
        if (!view) {
            return std::unexpected(store_error_in(create_label, view.error()));
        }
    }
    bool founded = false;
    family::FamilyId family_id;
    if (*view) {
        family_id = (*view)->family_id;
    } else {
        // An id seen by `place` is reused if the index is no longer there under the lock; a new
        // one is minted only when no family was seen. The root gets an allocation id of its own,
        // separate from the clone's below.
        family_id = placement.family_id ? *placement.family_id : QVT_TRY(lc::member_paths::mint_family_id(ids));
        const family::AllocationId root_allocation = QVT_TRY(lc::member_paths::mint_allocation_id(ids));
        if (auto found = session.found(family_id, root_allocation); !found) {
            return std::unexpected(store_error_in(create_label, found.error()));
        }
        founded = true;
    }
    const family::AllocationId allocation = QVT_TRY(lc::member_paths::mint_allocation_id(ids));

    // Must be built before `ports`, which takes `*captured` by move: the exclusions are read from
    // it here.
    const lc::InstallRequest install_request{request.name,
                                             placement.family_root,
                                             placement.source,
                                             destination,
                                             recorded,
                                             allocation,
                                             captured->exclusions,
                                             placement.source_member_path,
                                             std::nullopt,
                                             request.owner,
                                             false,
                                             family::CloneMode::Verbatim};
    lc::CoreInstallPorts ports(file_system, backend, family_id, probe, std::move(*captured), install_request);
    const lc::SystemTreeCopier copier;
    auto installed = lc::install(install_request, session, copier, ports, cancellation);
    if (!installed) {
        bool founded_kept = false;
        // A family founded by this run is disbanded again only if the install had no effect at
        // all. If disbanding fails, or some effect was recorded, the family stays and the message
        // may have to say so. A family that existed before is never disbanded here.
        if (founded && installed.error().effects.empty()) {
            founded_kept = !session.apply(family::Disband{}).has_value();
        } else if (founded) {
            founded_kept = true;
        }
        return std::unexpected(failure_error(request.name, destination, installed.error(), founded_kept));
    }
    // The verifications are fetched after the install, which is what runs the ports, so the report
    // describes the finished destination.
    return CreateReport{std::move(*installed),       destination, recorded, placement.family_root,
                        std::move(family_id),        ports.verifications(), founded};
}

// Entry point for the protocol request. Errors before `operation_started` return without events;
// after it, the result is held until the finish event has been sent.
model::Result<protocol::CloneLocalWorkspaceResponse> handle_clone_local_workspace(
    const git::OperationServices& services, const fs::path& caller_dir,
    const protocol::CloneLocalWorkspaceRequest& request, const std::string& fallback_operation_id) {
    const git::GitReader& backend = *services.repository;
    operation::EventSink& sink = services.event_sink();
    const fs::path base = QVT_TRY(framework::invocation_start(caller_dir, request.meta));
    const operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::CloneLocalWorkspace, request.meta)
                    .context(fallback_operation_id));
    operation::EventEmitter emitter(context, sink, 0);
    emitter.operation_started();
    // The lambda confines the early returns of `QVT_TRY`: a failure inside it ends the lambda, not
    // the handler, so `operation_finished` is emitted for failures too. Moving this code out of
    // the lambda would leave started operations without an end.
    auto run = [&]() -> model::Result<protocol::CloneLocalWorkspaceResponse> {
        const ValidatedCloneLocal validated = QVT_TRY(validate_clone_local(request));
        const fs::path root = QVT_TRY(framework::resolve_request_workspace_root(caller_dir, request.meta));
        const std::unique_ptr<operation::IdSource> ids = services.ids_for(context.operation_id);
        // `base`, not `caller_dir`, is the directory against which `clone_local` works out the
        // destination. The cancellation passed here never fires, so a clone started through this
        // handler runs until it succeeds or fails.
        const CreateReport report = QVT_TRY(clone_local(services.file_system, backend, *ids, base, root, validated,
                                                        lc::open_merge_probe(services.file_system),
                                                        lc::NeverCancelled{}));
        protocol::CloneLocalWorkspaceResponse response;
        response.envelope = operation::response_envelope(context, protocol::AggregateStatus::Ok, {});
        response.envelope.meta.message = report.message(validated.name);
        return response;
    };
    auto answer = run();
    emitter.operation_finished();
    return answer;
}

}  // namespace qvt::commands::local_family
