#include "base/strings.hpp"
#include "local_clone/install.hpp"

#include <algorithm>
#include <utility>

namespace qvt::local_clone {
namespace fs = std::filesystem;

namespace {


std::string_view pointer_word(family::PointerObservation pointer) {
    switch (pointer) {
        case family::PointerObservation::Matches: return "Matches";
        case family::PointerObservation::Absent: return "Absent";
        case family::PointerObservation::OtherFamily: return "OtherFamily";
        case family::PointerObservation::IsIndex: return "IsIndex";
        case family::PointerObservation::Malformed: return "Malformed";
    }
    return {};
}

CompletionFault fault(FaultKind kind, std::string message) { return CompletionFault{kind, std::move(message)}; }

InstallRefusal refusal(InstallRefusalKind kind, std::string message) { return InstallRefusal{kind, std::move(message), {}, {}}; }

// One install's effects so far and the reports gathered on the way.
struct Progress {
    InstallReport report;

    void record(InstallEffect effect) { report.effects.push_back(effect); }
    [[nodiscard]] bool has(InstallEffect effect) const {
        return std::find(report.effects.begin(), report.effects.end(), effect) != report.effects.end();
    }

    // Writes the failure into the row when one was reserved and is not ready; a failure to
    // write it is dropped: the install reports what ended it.
    InstallFailure stop(family::FamilySession& session, const InstallRequest& request, InstallStep step,
                        InstallError error) {
        if (has(InstallEffect::RowAllocated) && !has(InstallEffect::RowReady)) {
            // Escaped as the answer's text is, so that the family index, a UTF-8 document, can hold it.
            std::string detail = base::terminal_safe_text(std::string(text(step)) + ": " + error.display());
            if (session.apply(family::RecordError{request.name, std::move(detail)})) {
                record(InstallEffect::ErrorRecorded);
            }
        }
        return InstallFailure{std::move(error), std::move(report.effects), step};
    }
};

InstallError port_error(InstallErrorKind kind, InstallPortError port) {
    InstallError error;
    error.kind = kind;
    error.port = std::move(port);
    return error;
}

InstallError store_failure(family::StoreError store) {
    InstallError error;
    error.kind = InstallErrorKind::Store;
    error.store = std::move(store);
    return error;
}

InstallError incomplete(std::vector<CompletionFault> faults) {
    InstallError error;
    error.kind = InstallErrorKind::Incomplete;
    error.faults = std::move(faults);
    return error;
}

}  // namespace

bool operator==(const CapturedRepository& a, const CapturedRepository& b) {
    return a.layout.root == b.layout.root && a.layout.git_dir == b.layout.git_dir &&
           a.layout.common_dir == b.layout.common_dir && a.layout.head == b.layout.head &&
           a.layout.bare == b.layout.bare && a.layout.object_format == b.layout.object_format &&
           a.branches == b.branches && a.remotes == b.remotes && a.key == b.key && a.head == b.head;
}

family::MemberRow InstallRequest::row() const {
    family::MemberRow out;
    out.path = path;
    out.allocation_id = allocation;
    out.source_path = source_member.value_or(".");
    out.owner = owner;
    out.kind = mode == family::CloneMode::Bare ? family::MemberKind::Bare : family::MemberKind::Checkout;
    out.state = family::RowState::Creating;
    out.mode = mode;
    return out;
}

InstallPortError InstallPortError::of_layout(repo_inspect::LayoutError error) {
    InstallPortError out;
    out.kind = InstallPortErrorKind::Layout;
    out.text = error.message();
    out.layout = std::move(error);
    return out;
}
InstallPortError InstallPortError::drift(std::string text) {
    return InstallPortError{InstallPortErrorKind::SourceDrift, {}, {}, std::move(text)};
}
InstallPortError InstallPortError::configuration(std::string text) {
    return InstallPortError{InstallPortErrorKind::Configuration, {}, {}, std::move(text)};
}
InstallPortError InstallPortError::io(fs::path path, std::string text) {
    return InstallPortError{InstallPortErrorKind::Io, {}, std::move(path), std::move(text)};
}
InstallPortError InstallPortError::unimplemented(std::string operation) {
    return InstallPortError{InstallPortErrorKind::Unimplemented, {}, {}, std::move(operation)};
}

std::string InstallPortError::display() const {
    switch (kind) {
        case InstallPortErrorKind::Layout: return text;
        case InstallPortErrorKind::SourceDrift: return "source drift: " + text;
        case InstallPortErrorKind::Construction: return "construction: " + text;
        case InstallPortErrorKind::Configuration: return "configuration: " + text;
        case InstallPortErrorKind::Io: return base::shown_name(path.string()) + ": " + text;
        case InstallPortErrorKind::Unimplemented: return text + " is not implemented";
    }
    return text;
}

std::string InstallError::display() const {
    switch (kind) {
        case InstallErrorKind::Refused: {
            std::vector<std::string> texts;
            for (const InstallRefusal& r : refusals) {
                texts.push_back(r.message);
            }
            return "refused: " + base::join(texts, "; ");
        }
        case InstallErrorKind::Source:
        case InstallErrorKind::Destination: return port ? port->display() : std::string();
        case InstallErrorKind::Copy: return copy ? copy->text() : std::string();
        case InstallErrorKind::Store: return store ? store->message : std::string();
        case InstallErrorKind::Incomplete: {
            std::vector<std::string> texts;
            for (const CompletionFault& f : faults) {
                texts.push_back(f.message);
            }
            return "destination is incomplete: " + base::join(texts, "; ");
        }
        case InstallErrorKind::Cancelled: return "install cancelled";
    }
    return {};
}

std::string_view text(InstallStep step) {
    switch (step) {
        case InstallStep::InventorySource: return "inventory source";
        case InstallStep::ObserveDestination: return "observe destination";
        case InstallStep::Reserve: return "reserve";
        case InstallStep::AllocateDestination: return "allocate destination";
        case InstallStep::CopyTree: return "copy tree";
        case InstallStep::ConstructRepositories: return "construct repositories";
        case InstallStep::InstallDestinationGit: return "install destination git configuration";
        case InstallStep::RecordCopy: return "record what was copied";
        case InstallStep::InstallPointer: return "install pointer";
        case InstallStep::CheckDestination: return "check destination";
        case InstallStep::RecheckSource: return "recheck source";
        case InstallStep::RecaptureConfiguration: return "recapture configuration";
        case InstallStep::PublishManifest: return "publish manifest";
        case InstallStep::MarkReady: return "mark ready";
    }
    return {};
}

std::string_view word(InstallEffect effect) {
    switch (effect) {
        case InstallEffect::RowAllocated: return "RowAllocated";
        case InstallEffect::DestinationAllocated: return "DestinationAllocated";
        case InstallEffect::TreeCopied: return "TreeCopied";
        case InstallEffect::RepositoriesConstructed: return "RepositoriesConstructed";
        case InstallEffect::DestinationGitInstalled: return "DestinationGitInstalled";
        case InstallEffect::CopyRecorded: return "CopyRecorded";
        case InstallEffect::PointerInstalled: return "PointerInstalled";
        case InstallEffect::ConfigurationInstalled: return "ConfigurationInstalled";
        case InstallEffect::ManifestPublished: return "ManifestPublished";
        case InstallEffect::ErrorRecorded: return "ErrorRecorded";
        case InstallEffect::RowReady: return "RowReady";
    }
    return {};
}

std::string InstallFailure::display() const { return std::string(text(step)) + " failed: " + error.display(); }

namespace admit {

std::vector<InstallRefusal> source_refusals(const InstallRequest& request, const SourceSnapshot& snapshot) {
    std::vector<InstallRefusal> out;
    std::vector<std::pair<std::string, std::string>> remotes;
    for (const CapturedRepository& repository : snapshot.captured) {
        for (const std::string& remote : repository.remotes) {
            remotes.emplace_back(repository.key.display(), remote);
        }
    }
    if (auto collision = family::check_name_free_of_remotes(request.name, remotes)) {
        out.push_back(refusal(InstallRefusalKind::RemoteName, collision->message()));
    }
    if (request.mode == family::CloneMode::Verbatim) {
        if (snapshot.open_merge) {
            out.push_back(refusal(InstallRefusalKind::OpenMerge, "source has an open qvt merge (" + *snapshot.open_merge +
                                                              "); abort it or use --clean"));
        }
        if (request.branch) {
            out.push_back(refusal(InstallRefusalKind::BranchUnsupported,
                                  "`-b " + *request.branch + "` is not supported by --verbatim clones"));
        }
        return out;
    }
    bool root = std::any_of(snapshot.captured.begin(), snapshot.captured.end(),
                            [](const CapturedRepository& r) { return r.key == repo_inspect::RepoKey::root(); });
    if (!root) {
        out.push_back(
            refusal(InstallRefusalKind::RootNotCaptured, "the captured freeze vector does not include the root repository"));
    }
    if (request.branch) {
        for (const CapturedRepository& repository : snapshot.captured) {
            if (std::find(repository.branches.begin(), repository.branches.end(), *request.branch) !=
                repository.branches.end()) {
                out.push_back(refusal(InstallRefusalKind::BranchExists, "branch `" + *request.branch + "` already exists in " +
                                                                     repository.key.display()));
            }
        }
    }
    return out;
}

std::vector<CompletionFault> completion_faults(const DestinationObservation& observation) {
    using family::PointerObservation;
    std::vector<CompletionFault> out;
    if (observation.holds_index) {
        if (observation.pointer == PointerObservation::Absent) {
            out.push_back(fault(FaultKind::HoldsIndex, "the destination holds a family index"));
        } else {
            out.push_back(
                fault(FaultKind::HoldsIndexAndPointer, "the destination holds both a family index and a family pointer"));
        }
    } else if (observation.pointer == PointerObservation::Absent) {
        out.push_back(fault(FaultKind::NoPointer, "the destination has no family pointer"));
    } else if (observation.pointer != PointerObservation::Matches) {
        out.push_back(fault(FaultKind::Pointer,
                            "the destination's family pointer is " + std::string(pointer_word(observation.pointer))));
    }
    if (observation.merge_store) {
        out.push_back(fault(FaultKind::HoldsMergeStore, "the destination has a `.qvt/merge/` store"));
    }
    for (const std::string& path : observation.residual) {
        out.push_back(fault(FaultKind::MustBeAbsent, path + " must be absent at ready"));
    }
    for (const std::string& problem : observation.dependency_problems) {
        out.push_back(fault(FaultKind::NotIndependent, "not independent: " + problem));
    }
    return out;
}

}  // namespace admit

CopyRequest copy_request(const InstallRequest& request) {
    return CopyRequest{request.source, request.destination, request.exclusions, request.ordinary_only};
}

std::expected<InstallReport, InstallFailure> install(const InstallRequest& request, family::FamilySession& session,
                                                     const TreeCopier& copier, InstallPorts& ports,
                                                     const Cancellation& cancellation) {
    Progress progress;
    auto fail = [&](InstallStep step, InstallError error) {
        return std::unexpected(progress.stop(session, request, step, std::move(error)));
    };
    auto cancelled = [&]() { return cancellation.is_cancelled(); };
    const InstallError cancel_error{InstallErrorKind::Cancelled, {}, {}, {}, {}, {}};

    // Steps 0 to 2 gather every refusal before anything is written.
    std::vector<InstallRefusal> refusals;
    std::optional<SourceSnapshot> snapshot;
    auto captured = ports.snapshot_source(request.source);
    if (captured) {
        snapshot = std::move(*captured);
    } else if (captured.error().kind == InstallPortErrorKind::Layout && captured.error().layout) {
        InstallRefusal layout = refusal(InstallRefusalKind::Layout, captured.error().display());
        layout.layout = captured.error().layout;
        refusals.push_back(std::move(layout));
    } else {
        return fail(InstallStep::InventorySource, port_error(InstallErrorKind::Source, std::move(captured).error()));
    }

    auto observed = ports.observe_destination(request.destination);
    if (!observed) {
        return fail(InstallStep::ObserveDestination,
                    port_error(InstallErrorKind::Destination, std::move(observed).error()));
    }
    if (observed->not_empty) {
        refusals.push_back(refusal(InstallRefusalKind::DestinationNotEmpty, request.destination.string() + " is not empty"));
    }
    if (observed->is_workspace) {
        refusals.push_back(
            refusal(InstallRefusalKind::DestinationIsWorkspace, request.destination.string() + " is already a workspace"));
    }

    auto view = session.reread();
    if (!view) {
        return fail(InstallStep::Reserve, store_failure(std::move(view).error()));
    }
    if (*view) {
        for (auto check : {family::check_name_available(**view, request.name),
                           family::check_path_available(**view, request.path),
                           family::check_allocation_available(**view, request.name, request.allocation)}) {
            if (check) {
                InstallRefusal r = refusal(InstallRefusalKind::Family, check->message);
                r.family = std::move(*check);
                refusals.push_back(std::move(r));
            }
        }
    }
    if (snapshot) {
        for (InstallRefusal& r : admit::source_refusals(request, *snapshot)) {
            refusals.push_back(std::move(r));
        }
    }
    if (!refusals.empty()) {
        InstallError error;
        error.kind = InstallErrorKind::Refused;
        error.refusals = std::move(refusals);
        return fail(snapshot ? InstallStep::Reserve : InstallStep::InventorySource, std::move(error));
    }
    if (cancelled()) {
        return fail(InstallStep::Reserve, cancel_error);
    }
    if (auto reserved = session.apply(family::Reserve{request.name, request.row()}); !reserved) {
        return fail(InstallStep::Reserve, store_failure(std::move(reserved).error()));
    }
    progress.record(InstallEffect::RowAllocated);

    if (auto allocated = ports.allocate_destination(request.destination); !allocated) {
        return fail(InstallStep::AllocateDestination,
                    port_error(InstallErrorKind::Destination, std::move(allocated).error()));
    }
    progress.record(InstallEffect::DestinationAllocated);

    if (request.mode == family::CloneMode::Verbatim) {
        if (cancelled()) {
            return fail(InstallStep::CopyTree, cancel_error);
        }
        CopyResult copied = copier.copy_tree(copy_request(request), cancellation);
        if (auto* error = std::get_if<CopyError>(&copied)) {
            InstallError out;
            out.kind = InstallErrorKind::Copy;
            out.copy = std::move(*error);
            return fail(InstallStep::CopyTree, std::move(out));
        }
        progress.report.copy = std::get<CopyReport>(std::move(copied));
        progress.record(InstallEffect::TreeCopied);
    } else {
        if (cancelled()) {
            return fail(InstallStep::ConstructRepositories, cancel_error);
        }
        if (auto built = ports.construct_repositories(
                ConstructionRequest{*snapshot, request.destination, request.branch, request.mode});
            !built) {
            return fail(InstallStep::ConstructRepositories,
                        port_error(InstallErrorKind::Destination, std::move(built).error()));
        }
        progress.record(InstallEffect::RepositoriesConstructed);
    }

    auto git = ports.install_destination_git(request.destination);
    if (!git) {
        return fail(InstallStep::InstallDestinationGit, port_error(InstallErrorKind::Destination, std::move(git).error()));
    }
    progress.report.git = std::move(*git);
    progress.record(InstallEffect::DestinationGitInstalled);

    auto recorded = ports.record_copy(request.destination);
    if (!recorded) {
        return fail(InstallStep::RecordCopy, port_error(InstallErrorKind::Destination, std::move(recorded).error()));
    }
    progress.report.copy_record = *recorded;
    progress.record(InstallEffect::CopyRecorded);

    if (auto pointer = session.install_pointer(request.name, request.destination); !pointer) {
        return fail(InstallStep::InstallPointer, store_failure(std::move(pointer).error()));
    }
    progress.record(InstallEffect::PointerInstalled);

    auto checked = ports.observe_destination(request.destination);
    if (!checked) {
        return fail(InstallStep::CheckDestination, port_error(InstallErrorKind::Destination, std::move(checked).error()));
    }
    if (auto faults = admit::completion_faults(*checked); !faults.empty()) {
        return fail(InstallStep::CheckDestination, incomplete(std::move(faults)));
    }

    if (auto rechecked = ports.recheck_source(*snapshot); !rechecked) {
        return fail(InstallStep::RecheckSource, port_error(InstallErrorKind::Source, std::move(rechecked).error()));
    }

    const ConfigurationPlan plan{request.destination, std::move(*snapshot), request.branch, request.mode};
    auto configured = ports.recapture_configuration(plan);
    if (!configured) {
        return fail(InstallStep::RecaptureConfiguration,
                    port_error(InstallErrorKind::Destination, std::move(configured).error()));
    }
    const bool recaptured = configured->lock_recaptured;
    progress.report.configuration = std::move(*configured);
    progress.record(InstallEffect::ConfigurationInstalled);
    if (request.mode != family::CloneMode::Verbatim && !recaptured) {
        return fail(InstallStep::RecaptureConfiguration,
                    incomplete({fault(FaultKind::LockNotRecaptured,
                                      "the destination lock was not recaptured to the destination HEAD")}));
    }

    if (cancelled()) {
        return fail(InstallStep::PublishManifest, cancel_error);
    }
    auto published = ports.publish_manifest(plan);
    if (!published) {
        return fail(InstallStep::PublishManifest,
                    port_error(InstallErrorKind::Destination, std::move(published).error()));
    }
    progress.record(InstallEffect::ManifestPublished);
    if (!*published) {
        return fail(InstallStep::PublishManifest,
                    incomplete({fault(FaultKind::MarkerNotRegenerated,
                                      "the conf-integrity marker was not regenerated for the final manifest and lock "
                                      "bytes")}));
    }

    if (auto ready = session.apply(family::MarkReady{request.name, request.allocation}); !ready) {
        return fail(InstallStep::MarkReady, store_failure(std::move(ready).error()));
    }
    progress.record(InstallEffect::RowReady);
    return std::move(progress.report);
}

}  // namespace qvt::local_clone
