/*
 * Lists a local family, disbands it, or disposes of one member by deleting or detaching it, and
 * turns store and disposal errors into the command's codes and texts. handle_local_family checks
 * the request, resolves the workspace root and reads the family once without a lock. That reading
 * is enough for a list; for the other forms it only tells whether there is a family to lock.
 * Disposal and disband then take the lock and read again, and act on the second reading. Errors
 * from these steps carry a label or prefix naming the form that stopped.
 */
#include "commands/local_family/local_family.hpp"

#include <algorithm>
#include <thread>

#include "base/utf8.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/guard.hpp"
#include "local_clone/install_ports.hpp"
#include "local_clone/disposal_ports.hpp"
#include "operation/context.hpp"

namespace qvt::commands::local_family {
namespace fs = std::filesystem;
using model::ErrorCode;
using model::ModelError;

namespace {

// These labels open the error texts of the four forms; label_of picks one from the validated
// request, and store_error_in puts it in front of the store's message.
constexpr std::string_view list_label = "local family list";
constexpr std::string_view disband_label = "local disband";
constexpr std::string_view keep_label = "local dispose --keep";
constexpr std::string_view delete_label = "local dispose";

// Resolves symbolic links and relative parts, which needs the path to exist. The error_code
// overload reports failure as a value, so a missing root becomes an IoError with the system's text
// and number instead of an exception.
model::Result<fs::path> canonical_root(const fs::path& root) {
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec);
    if (ec) {
        return model::fail(ErrorCode::IoError, "cannot resolve workspace root " + root.string() + ": " +
                                                   ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    }
    return canonical;
}

// The three casts carry the number of the enumerator across, so the family and protocol enums must
// keep the same values in the same order. Adding or moving an enumerator on one side alone would
// mislabel rows without an error.
protocol::LocalFamilyMemberEntry entry(const family::ListRow& row) {
    protocol::LocalFamilyMemberEntry out;
    out.name = row.name;
    out.kind = static_cast<protocol::FamilyMemberKind>(row.kind);
    out.state = static_cast<protocol::FamilyMemberState>(row.state);
    out.list_state = static_cast<protocol::ListState>(row.list_state);
    out.path = row.path;
    out.last_error = row.last_error;
    // A row without an owner leaves the field unset instead of sending an empty text.
    if (row.owner) {
        out.owner = row.owner->text();
    }
    return out;
}

// Works in two passes: every member's recorded target is observed first, then project_list
// combines those observations with the recorded rows. No lock is held, so the answer describes the
// moment of looking and may be outdated once it is returned.
model::Result<std::vector<protocol::LocalFamilyMemberEntry>> list_members(const family::YamlFamilyStore& store,
                                                                          const family::FamilyObservation& seen) {
    std::map<family::MemberName, family::TargetObservation> observations;
    for (const auto& [name, row] : seen.view.members) {
        observations.emplace(name, store.observe_member_target(seen.root, seen.view.family_id, row));
    }
    std::vector<protocol::LocalFamilyMemberEntry> out;
    for (const family::ListRow& row : family::project_list(seen.view, observations)) {
        out.push_back(entry(row));
    }
    return out;
}

// The family opened under its lock for one disposal.
struct OpenedFamily {
    // Owned here so that the locked session outlives open_family and lasts until delete_member or
    // keep_member returns. Letting go of it earlier would end the protection before the disposal
    // has run.
    std::unique_ptr<family::LockedFamilySession> session;
    fs::path root;
    // Serves the messages only; the disposal itself is given the root and the member name.
    fs::path target;
    family::FamilyView view;  // read under the lock
};

// `in_family`: what the command's own reading of the workspace found, before any lock.
model::Result<OpenedFamily> open_family(const family::YamlFamilyStore& store, const fs::path& workspace,
                                        bool in_family, const family::MemberName& name,
                                        std::optional<std::chrono::seconds> wait, std::string_view label) {
    // Resolved before the family check so that the refusal names the real path.
    const fs::path canonical = QVT_TRY(canonical_root(workspace));
    // A workspace already seen to be in no family is refused without trying for the lock.
    if (!in_family) {
        return std::unexpected(store_error_in(
            label, family::StoreError{family::StoreErrorKind::NotInFamily, canonical.string() + " is in no local family",
                                      {}, {}}));
    }
    // This may block for as long as `wait` allows.
    auto session = lock_family(store, canonical, wait);
    if (!session) {
        return std::unexpected(store_error_in(label, session.error()));
    }
    OpenedFamily opened{std::move(*session), {}, {}, {}};
    // The root comes from the session and not from `workspace`, because the recorded member paths
    // are relative to the family root.
    opened.root = QVT_TRY(canonical_root(opened.session->root()));
    auto view = opened.session->reread();
    if (!view) {
        return std::unexpected(store_error_in(label, view.error()));
    }
    // Reached when the family was disbanded between the first reading and the taking of the lock:
    // `in_family` was true, yet nothing is recorded any more.
    if (!*view) {
        return std::unexpected(store_error_in(
            label, family::StoreError{family::StoreErrorKind::NotInFamily,
                                      opened.root.string() + " is in no local family", {}, {}}));
    }
    // A name without a row is not refused here; that is left to the dispose or keep call that
    // follows. The path is then only a stand-by for messages: with root /w/main and name `a` it is
    // /w/main/a, while a row with path ../a is resolved from /w/main/../a.
    auto row = (*view)->members.find(name);
    opened.target = row != (*view)->members.end() ? local_clone::resolve(opened.root / row->second.path)
                                                  : opened.root / name.text();
    // Moved only after the lookup above, because `row` points into this view.
    opened.view = std::move(**view);
    return opened;
}

// Keeps error texts bounded: 16 items are written out and the rest are counted, so 18 items end in
// ", and 2 more". An empty list gives an empty text.
std::string short_list(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < 16; ++i) {
        out += (i == 0 ? "" : ", ") + items[i];
    }
    if (items.size() > 16) {
        out += ", and " + std::to_string(items.size() - 16) + " more";
    }
    return out;
}

// A finding's own detail, when present, replaces its list of hazards. The waiver's spelling goes
// in angle brackets so that the reader can match it with the --force advice in failure_error.
std::string render(const local_clone::HazardFinding& finding) {
    std::vector<std::string> items;
    if (finding.detail) {
        items.push_back(*finding.detail);
    } else {
        for (const repo_inspect::Hazard& hazard : finding.hazards) {
            // File names need not be valid UTF-8, while the message must be text, hence the lossy
            // conversion.
            items.push_back(hazard.path ? hazard.detail + " (" + base::lossy_utf8(*hazard.path) + ")" : hazard.detail);
        }
    }
    return "`" + finding.repository.display() + "` <" + std::string(local_clone::spelling(finding.waiver)) +
           ">: " + short_list(items);
}

// The path is optional: with one the text reads kind `path`: detail, without one kind: detail.
std::string render(const repo_inspect::UnknownReason& reason) {
    const std::string kind(repo_inspect::debug_text(reason.kind));
    return reason.path ? kind + " `" + base::lossy_utf8(*reason.path) + "`: " + reason.detail
                       : kind + ": " + reason.detail;
}

// Builds one error from a failed delete or keep: the caller's prefix, then the text for the error
// kind, then the effects already carried out. The effects are listed even when there are none, as
// "effects: []", so the reader can tell a clean refusal from one that stopped halfway.
ModelError failure_error(const std::string& prefix, const local_clone::DisposeFailure& failure) {
    using local_clone::DisposeErrorKind;
    std::string effects;
    for (local_clone::DisposeEffect effect : failure.effects) {
        effects += (effects.empty() ? "" : ", ") + std::string(local_clone::word(effect));
    }
    const local_clone::DisposeError& error = failure.error;
    // InvalidRequest stands for the kinds that set no code of their own, such as RootNeverDisposed
    // and NotRecordedTarget.
    ErrorCode code = ErrorCode::InvalidRequest;
    std::string text = error.message;
    // The refusal, store and port parts are dereferenced in the case of the same name, so a
    // DisposeError must carry the part its kind calls for.
    switch (error.kind) {
        case DisposeErrorKind::Refusal:
            code = refusal_code(error.refusal->kind);
            // Only a wrong state gets this advice, since detaching is no way out of the other
            // refusals, such as an unknown member name.
            if (error.refusal->kind == family::RefusalKind::WrongState) {
                text += "; ordinary deletion needs an intact ready target and is not forced past an incomplete or "
                        "interrupted one; nothing was removed; --keep detaches it and retains every file, which "
                        "can then be removed by hand";
            }
            break;
        case DisposeErrorKind::RootNeverDisposed:
        case DisposeErrorKind::ContainsWorkingDirectory: break;
        case DisposeErrorKind::NotRecordedTarget:
            text += "; nothing was removed; `qvt local list` shows what was observed at the recorded path; --keep "
                    "detaches the row and retains every file";
            break;
        case DisposeErrorKind::UnwaivedHazards: {
            code = ErrorCode::UnwaivedHazard;
            std::string findings;
            for (const local_clone::HazardFinding& finding : error.findings) {
                findings += (findings.empty() ? "" : "; ") + render(finding);
            }
            // Replaces the error's own message, unlike the cases above that append to it, because
            // the rendered findings already say what was found.
            text = "unwaived hazard(s): " + findings +
                   "; name each accepted loss with --force <hazard,...> to delete, or --keep to detach and retain "
                   "every file; nothing was removed";
            break;
        }
        case DisposeErrorKind::UnknownEvidence: {
            code = ErrorCode::UnknownEvidence;
            std::vector<std::string> reasons;
            for (const repo_inspect::UnknownReason& reason : error.reasons) {
                reasons.push_back(render(reason));
            }
            // Kept apart from hazards because a waiver accepts a known loss, and here the loss
            // could not be established.
            text = "unknown evidence: " + short_list(reasons) +
                   "; no force name waives unknown evidence: make it interpretable, or --keep to detach and retain "
                   "every file; nothing was removed";
            break;
        }
        case DisposeErrorKind::Store:
            code = store_code(*error.store);
            // The stale-row advice holds only if the directory was removed before the store
            // failed, so the effects decide whether it is added. Without that effect the store's
            // message stands alone.
            if (std::find(failure.effects.begin(), failure.effects.end(),
                          local_clone::DisposeEffect::DirectoryRemoved) != failure.effects.end()) {
                text += "; the directory is gone and the row is `disposing`: an explicit dispose removes the stale "
                        "row";
            }
            break;
        case DisposeErrorKind::Port:
            // A port that could not read its evidence is reported like UnknownEvidence; other port
            // failures count as plain I/O errors.
            code = error.port->kind == local_clone::PortErrorKind::Evidence ? ErrorCode::UnknownEvidence
                                                                             : ErrorCode::IoError;
            break;
        // Part of the tree is already gone, so the text lists every remaining path without the cap
        // of short_list: the user has to clean up exactly these by hand.
        case DisposeErrorKind::RemovalStopped: {
            code = ErrorCode::DisposalIncomplete;
            std::string remaining;
            for (const fs::path& path : error.remaining) {
                remaining += (remaining.empty() ? "" : ", ") + path.string();
            }
            text = "removal stopped (" + error.detail + "); remaining: " + remaining +
                   "; the row is `disposing` and the remainder is retained for inspection; there is no replay and a "
                   "repeat is refused: clean up by hand, then an explicit dispose removes the stale row, or --keep "
                   "detaches the remainder";
            break;
        }
    }
    return ModelError(code, prefix + ": " + text + "; effects: [" + effects + "]");
}

// Gives the disposal a path in the same resolved form as the family root. If it cannot be
// resolved, the path is used as it was given, so this step does not fail the command.
fs::path caller_directory(const fs::path& caller_dir) {
    std::error_code ec;
    fs::path cwd = fs::canonical(caller_dir, ec);
    return ec ? caller_dir : cwd;
}

// Opens the family under its lock, runs the disposal, and words the result by the effects that
// came back. The lock is held through `opened` for the whole call.
model::Result<std::string> delete_member(const filesystem::FileSystemPtr& file_system, const family::YamlFamilyStore& store,
                                         const fs::path& caller_dir,
                                         const fs::path& workspace, bool in_family, const family::MemberName& name,
                                         const std::vector<local_clone::HazardWaiver>& waivers,
                                         std::optional<std::chrono::seconds> wait) {
    OpenedFamily opened = QVT_TRY(open_family(store, workspace, in_family, name, wait, delete_label));
    // The ports work from the view read under the lock, not from the handler's earlier reading.
    local_clone::CoreDisposalPorts ports(file_system, opened.root, opened.view, name,
                                         local_clone::open_merge_probe(file_system));
    auto effects = local_clone::dispose(
        local_clone::DisposeRequest{name, opened.root, caller_directory(caller_dir), waivers}, *opened.session, ports);
    if (!effects) {
        return std::unexpected(
            failure_error("local dispose `" + name.text() + "` at " + opened.target.string(), effects.error()));
    }
    // Success without DirectoryRemoved means there was no directory to delete and only the row
    // went, so the message must not claim that files were removed.
    if (std::find(effects->begin(), effects->end(), local_clone::DisposeEffect::DirectoryRemoved) == effects->end()) {
        return "removed the stale row of local clone `" + name.text() + "`: nothing stood at " +
               opened.target.string() + "; no file was removed";
    }
    std::string text = "deleted local clone `" + name.text() + "`: " + opened.target.string() +
                       " removed, its row removed";
    // Lists the waivers the request named, whether or not each one was needed.
    if (!waivers.empty()) {
        std::string forced;
        for (local_clone::HazardWaiver waiver : waivers) {
            forced += (forced.empty() ? "" : ", ") + std::string(local_clone::spelling(waiver));
        }
        text += "; forced past: " + forced;
    }
    return text;
}

// Takes the same locked path as delete_member but calls keep, which needs no disposal ports, and
// tells the user where the retained files are.
model::Result<std::string> keep_member(const family::YamlFamilyStore& store, const fs::path& caller_dir,
                                       const fs::path& workspace, bool in_family, const family::MemberName& name,
                                       std::optional<std::chrono::seconds> wait) {
    OpenedFamily opened = QVT_TRY(open_family(store, workspace, in_family, name, wait, keep_label));
    // The waivers are nullopt here, whereas a delete passes its list even when that list is empty.
    auto effects = local_clone::keep(
        local_clone::DisposeRequest{name, opened.root, caller_directory(caller_dir), std::nullopt}, *opened.session);
    if (!effects) {
        return std::unexpected(failure_error(
            "local dispose `" + name.text() + "` --keep at " + opened.target.string(), effects.error()));
    }
    // The member's directory may hold no pointer of this family, for example when it was removed
    // by hand, so the message follows the effects instead of assuming one.
    bool pointer = std::find(effects->begin(), effects->end(), local_clone::DisposeEffect::PointerRemoved) !=
                   effects->end();
    return "detached local clone `" + name.text() + "`: row removed, " +
           (pointer ? "its pointer and marker removed" : "no pointer of this family stood there") +
           "; every file at " + opened.target.string() + " is retained";
}

// Nothing when the workspace is in no family (`in_family` as the command read it before any lock).
model::Result<std::optional<std::string>> disband(const family::YamlFamilyStore& store, const fs::path& workspace,
                                                  bool in_family, std::optional<std::chrono::seconds> wait) {
    // Resolved first, so an unreadable root is an error even where there would be nothing to
    // disband.
    const fs::path canonical = QVT_TRY(canonical_root(workspace));
    if (!in_family) {
        return std::optional<std::string>{};
    }
    auto session = lock_family(store, canonical, wait);
    if (!session) {
        return std::unexpected(store_error_in(disband_label, session.error()));
    }
    auto view = (*session)->reread();
    if (!view) {
        return std::unexpected(store_error_in(disband_label, view.error()));
    }
    // The family vanished before the lock was taken. Unlike open_family this is no error, because
    // the wanted end state is already reached, and the handler reports a no-op.
    if (!*view) {
        return std::optional<std::string>{};
    }
    // Pointers and markers are counted separately, and a member counts as `held_none` only if it
    // had neither. Three members, one with both, one with a marker only and one with nothing, give
    // 1 pointer, 2 markers and 1 that held none.
    std::size_t pointers = 0;
    std::size_t markers = 0;
    std::size_t held_none = 0;
    // Every member's pointer goes before the index does. The index is the only list of the
    // members, so removing it first would leave no way to find the remaining pointers after a
    // failure.
    for (const auto& [name, row] : (*view)->members) {
        auto removed = (*session)->remove_pointer(name);
        if (!removed) {
            // The first failure ends the loop before Disband is applied, so the members stay
            // recorded for a repeat.
            return model::fail(store_code(removed.error()),
                               std::string(disband_label) + ": removing member `" + name.text() +
                                   "`'s pointer stopped: " + removed.error().message +
                                   "; the index is retained and an explicit repeat may finish the disband");
        }
        auto has = [&](family::MetadataEffectKind kind) {
            return std::any_of(removed->effects.begin(), removed->effects.end(),
                               [kind](const family::MetadataEffect& e) { return e.kind == kind; });
        };
        bool pointer = has(family::MetadataEffectKind::PointerRemoved);
        bool marker = has(family::MetadataEffectKind::MarkerRemoved);
        pointers += pointer ? 1 : 0;
        markers += marker ? 1 : 0;
        held_none += (!pointer && !marker) ? 1 : 0;
    }
    // The last step, reached only when each remove_pointer call has succeeded.
    auto applied = (*session)->apply(family::Disband{});
    if (!applied) {
        return std::unexpected(store_error_in(disband_label, applied.error()));
    }
    return std::optional<std::string>("disbanded local family " + (*view)->family_id.text() + ": " +
                                      std::to_string(pointers) + " pointer(s) and " + std::to_string(markers) +
                                      " marker(s) removed, " + std::to_string(held_none) +
                                      " member(s) held none, index removed; every tree is retained");
}

// Whatever is neither a list nor a disband is read as a DisposeForm, and std::get throws for
// another alternative, so a new form needs a branch here as well as in handle_local_family.
std::string_view label_of(const ValidatedLocalFamily& validated) {
    if (std::holds_alternative<ListForm>(validated.form)) {
        return list_label;
    }
    if (std::holds_alternative<DisbandForm>(validated.form)) {
        return disband_label;
    }
    return std::get<DisposeForm>(validated.form).keep ? keep_label : delete_label;
}

}  // namespace

// The four kinds about a name, allocation or path already in use share PathCollision. The default
// also takes in WrongState, for which failure_error adds its own advice.
ErrorCode refusal_code(family::RefusalKind kind) {
    switch (kind) {
        case family::RefusalKind::NameTaken:
        case family::RefusalKind::AllocationHeld:
        case family::RefusalKind::PathTaken:
        case family::RefusalKind::PathNested: return ErrorCode::PathCollision;
        case family::RefusalKind::NoSuchMember: return ErrorCode::MemberNotFound;
        default: return ErrorCode::InvalidRequest;
    }
}

// The switch has no default, so compilers that check enum switches can warn when a new kind is
// added; the InternalError at the end answers for a value that no case lists.
ErrorCode store_code(const family::StoreError& error) {
    using K = family::StoreErrorKind;
    switch (error.kind) {
        // This is also what a caller sees when lock_family has used up its wait.
        case K::LockHeld: return ErrorCode::OpenOperation;
        case K::LockUnsupported:
        case K::NotImplemented: return ErrorCode::UnsupportedOperation;
        case K::Malformed:
        case K::TooLarge:
        case K::IndexAndPointer:
        case K::PointerMismatch: return ErrorCode::ManifestInvalid;
        case K::NotInFamily: return ErrorCode::MemberNotFound;
        // A refusal's own kind decides the code, so NameTaken arrives as PathCollision; a refusal
        // without details falls back to InvalidRequest.
        case K::Refused: return error.refusal ? refusal_code(error.refusal->kind) : ErrorCode::InvalidRequest;
        case K::Io:
        case K::Partial: return ErrorCode::IoError;
        case K::PointerInstalled:
        case K::RecordedElsewhere: return ErrorCode::InvalidRequest;
    }
    return ErrorCode::InternalError;
}

ModelError unsupported(std::string_view what) {
    return ModelError(ErrorCode::UnsupportedOperation, std::string(what) + " is not supported by this qvt-core build");
}

ModelError store_error(const family::StoreError& error) {
    return ModelError(store_code(error), "local family: " + error.message);
}

// Same code and text as store_error, with the command's label in front.
ModelError store_error_in(std::string_view label, const family::StoreError& error) {
    return ModelError(store_code(error), std::string(label) + ": local family: " + error.message);
}

// Unset stays unset and zero is accepted; in lock_family both come to a single attempt. Large
// values pass here, because lock_family itself deals with a deadline the clock cannot hold.
model::Result<std::optional<std::chrono::seconds>> validate_wait(std::optional<std::int64_t> value) {
    if (!value) {
        return std::optional<std::chrono::seconds>{};
    }
    if (*value < 0) {
        return model::fail(ErrorCode::InvalidRequest, "--wait <secs> must not be negative");
    }
    return std::optional<std::chrono::seconds>(std::chrono::seconds(*value));
}

// Checks the whole request before the handler touches the workspace and returns the first problem
// found. The order is target selection, the fields of the operation, dry run, then the wait, so a
// malformed dispose with dry_run set is told about the dispose.
model::Result<ValidatedLocalFamily> validate_local_family(const protocol::LocalFamilyRequest& request) {
    if (request.meta.selection && request.meta.selection->names_something()) {
        return model::fail(ErrorCode::InvalidRequest,
                           "local operations address a whole workspace and do not accept target selection");
    }
    ValidatedLocalFamily out;
    if (request.op == protocol::LocalFamilyOp::Dispose) {
        if (!request.name) {
            return model::fail(ErrorCode::InvalidRequest, "dispose requires a member name");
        }
        auto target = family::classify_dispose_target(*request.name);
        if (!target) {
            return model::fail(ErrorCode::InvalidRequest, "invalid member name: " + target.error().message);
        }
        // The root has a spelling of its own among the dispose targets, so it is turned away here,
        // before any lock, and the user is pointed to disband.
        if (std::holds_alternative<family::DisposeRoot>(*target)) {
            return model::fail(ErrorCode::InvalidRequest,
                               "root is never disposed; `qvt local disband` retires the family");
        }
        auto waivers = local_clone::parse_all(request.force_hazards);
        if (!waivers) {
            return model::fail(ErrorCode::InvalidRequest, waivers.error().message());
        }
        bool keep = request.keep.value_or(false);
        // Keeping deletes nothing, so there is no loss to waive. An empty hazard list beside
        // --keep is fine.
        if (keep && !waivers->empty()) {
            return model::fail(ErrorCode::InvalidRequest, "--keep and --force <hazards> are mutually exclusive");
        }
        // The root alternative was returned above, which leaves the member name for std::get.
        out.form = DisposeForm{std::get<family::MemberName>(std::move(*target)), std::move(*waivers), keep};
    } else {
        // Tests whether a field is present, not what it holds: a list with keep set to false is
        // still refused, with "keep is not accepted". If several are present, the first in this
        // order is named.
        for (auto [present, field] : {std::pair{request.name.has_value(), "name"},
                                      std::pair{request.keep.has_value(), "keep"},
                                      std::pair{!request.force_hazards.empty(), "force_hazards"}}) {
            if (present) {
                return model::fail(ErrorCode::InvalidRequest,
                                   std::string(field) + " is not accepted for this local family operation");
            }
        }
        // Any operation other than Dispose and List is taken as a disband, so a new one needs its
        // own branch before this fallback.
        if (request.op == protocol::LocalFamilyOp::List) {
            out.form = ListForm{};
        } else {
            out.form = DisbandForm{};
        }
    }
    // Applies to a list too, although a list changes nothing.
    if (request.meta.is_dry_run()) {
        return std::unexpected(unsupported("local family operations with dry_run"));
    }
    // Also checked for a list, which takes no lock: a negative wait is refused there as well.
    out.wait = QVT_TRY(validate_wait(request.wait));
    return out;
}

// Polls try_lock until it succeeds, fails for a reason other than a held lock, or the deadline
// passes. The last LockHeld error is returned as it is, so callers need no separate timeout case.
family::StoreResult<std::unique_ptr<family::LockedFamilySession>> lock_family(const family::YamlFamilyStore& store,
                                                                              const fs::path& workspace,
                                                                              std::optional<std::chrono::seconds> wait) {
    using Clock = std::chrono::steady_clock;
    // Read once, so the range check and the deadline rest on the same instant. The check subtracts
    // from the clock's maximum because adding a huge wait first could overflow.
    const Clock::time_point now = Clock::now();
    // A wait whose deadline the clock cannot hold is tried once, like no wait at all.
    if (!wait || *wait > std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now)) {
        return store.try_lock(workspace);
    }
    const Clock::time_point deadline = now + *wait;
    while (true) {
        auto session = store.try_lock(workspace);
        // Only a held lock can be cured by waiting; success and every other error go back at once.
        if (session || session.error().kind != family::StoreErrorKind::LockHeld) {
            return session;
        }
        // The clock is read after the attempt, so even a wait of zero tries once.
        const Clock::time_point at = Clock::now();
        if (at >= deadline) {
            return session;
        }
        // Sleeps 50 ms at most and never beyond the deadline. With 30 ms left it sleeps about 30
        // ms, tries one last time and then gives up.
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - at, std::chrono::milliseconds(50)));
    }
}

// Runs one request from start to finish and sends the started and finished events around it. The
// forms differ only after the family has been read.
model::Result<protocol::LocalFamilyResponse> handle_local_family(const git::OperationServices& services,
                                                                 const fs::path& caller_dir,
                                                                 const protocol::LocalFamilyRequest& request,
                                                                 const std::string& fallback_operation_id) {
    operation::EventSink& sink = services.event_sink();
    // An error here or in building the context returns before the emitter exists, so such a
    // request sends neither event.
    const fs::path base = QVT_TRY(framework::invocation_start(caller_dir, request.meta));
    const operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::LocalFamily, request.meta)
                    .context(fallback_operation_id));
    operation::EventEmitter emitter(context, sink, 0);
    emitter.operation_started();
    // The work sits in a lambda so that QVT_TRY and the early returns leave only the lambda.
    // Written straight into the function, they would skip operation_finished.
    auto run = [&]() -> model::Result<protocol::LocalFamilyResponse> {
        const ValidatedLocalFamily validated = QVT_TRY(validate_local_family(request));
        const fs::path root = QVT_TRY(framework::resolve_request_workspace_root(caller_dir, request.meta));
        // The family pointer and marker are this clone's own local state: ones the root's commit
        // brings name someone else's family, which no operation here may list, dispose or disband.
        if (services.repository) {
            // Has to come before read_view, so that a refused root is turned away before its
            // family data is used.
            QVT_TRY(framework::refuse_committed_local_state(*services.repository, root));
        }
        const family::YamlFamilyStore store(services.file_system);
        // Read without the lock. For disband and dispose only its presence is passed on, as
        // `in_family`; the rows are read again under the lock.
        auto seen = store.read_view(root);
        if (!seen) {
            return std::unexpected(store_error_in(label_of(validated), seen.error()));
        }
        protocol::LocalFamilyResponse response;
        // The status starts as Ok, and only a disband with nothing to do changes it.
        response.envelope = operation::response_envelope(context, protocol::AggregateStatus::Ok, {});
        if (std::holds_alternative<ListForm>(validated.form)) {
            // A workspace in no family is no error for a list: the answer is Ok with no members
            // and no root path.
            if (*seen) {
                response.members = QVT_TRY(list_members(store, **seen));
                response.root_path = base::lossy_utf8((*seen)->root.string());
            }
            return response;
        }
        if (std::holds_alternative<DisbandForm>(validated.form)) {
            std::optional<std::string> message = QVT_TRY(disband(store, root, seen->has_value(), validated.wait));
            // No message means there was no family, either in the first reading or once the lock
            // was held.
            if (!message) {
                response.envelope.meta.aggregate_status = protocol::AggregateStatus::Noop;
                message = root.string() + " is in no local family; nothing to disband";
            }
            response.envelope.meta.message = std::move(message);
            return response;
        }
        const DisposeForm& dispose = std::get<DisposeForm>(validated.form);
        if (!dispose.keep) {
            // `base` is where the caller stands and `root` is the workspace; the disposal needs
            // both, since it refuses to remove a directory containing the caller's own.
            response.envelope.meta.message =
                QVT_TRY(delete_member(services.file_system, store, base, root, seen->has_value(), dispose.target, dispose.waivers,
                                      validated.wait));
            return response;
        }
        response.envelope.meta.message =
            QVT_TRY(keep_member(store, base, root, seen->has_value(), dispose.target, validated.wait));
        return response;
    };
    auto answer = run();
    // Sent for success and failure alike, after the locked session inside `run` has been
    // destroyed.
    emitter.operation_finished();
    return answer;
}

}  // namespace qvt::commands::local_family
