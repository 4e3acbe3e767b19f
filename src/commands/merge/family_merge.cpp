/*
 * Merges from another member of the local family by importing the chosen commits under a fresh ref
 * and running the ordinary merge on that ref. handle opens the event stream and calls
 * run_family_merge, which validates, resolves the member first without the family lock and again
 * under it, pairs the repositories of both workspaces, imports, and passes a rewritten request to
 * handle_merge_with_events. The handed_over flag tells handle which side reports the finish. The
 * checks come before the import because import refs stay behind even when the merge then fails, so
 * the texts list what was retained.
 */
#include "commands/merge/family_merge.hpp"

#include <memory>

#include "base/strings.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/framework/selection.hpp"
#include "commands/local_family/local_family.hpp"
#include "commands/merge/dispatch.hpp"
#include "commands/merge/validate.hpp"
#include "family/store.hpp"
#include "local_clone/install_ports.hpp"
#include "local_clone/member_paths.hpp"
#include "operation/context.hpp"
#include "records/store.hpp"

namespace qvt::commands::merge::family_merge {
namespace fs = std::filesystem;
namespace lc = qvt::local_clone;
using model::ErrorCode;
using model::ModelError;

namespace {

// Appended by summary when the import left the root repository out. It opens with a semicolon
// because it continues a sentence already written.
constexpr std::string_view partial_root_notice =
    "; root history was not integrated by this partial merge. Before disposing the source lane, select @root in a "
    "family merge from the same source/ref to integrate its root commits, or preserve that history in another "
    "retained lane. Disposal still checks all history";

ModelError family_invalid(std::string message) { return ModelError(ErrorCode::InvalidRequest, std::move(message)); }

bool family_text_blank(const std::string& text) { return family::is_blank(text); }

// Every refusal names the request it refuses; one that already does is left as it is.
ModelError labelled(std::string_view label, ModelError error) {
    // Errors built inside run_family_merge often carry the label already, so handle can pass any
    // of them through here without doubling it.
    if (error.message().starts_with(label)) {
        return error;
    }
    // The new text is complete before the error is moved from; building it inside the with_message
    // call could read a message that is already gone.
    std::string text = std::string(label) + ": " + error.message();
    return std::move(error).with_message(std::move(text));
}

// An incomplete pairing gets the same code as the identity mismatch in run_family_merge, and a
// cancelled transfer the same code as a failed one, so a caller that looks at the code alone
// cannot tell those apart.
ErrorCode import_code(lc::ImportErrorKind kind) {
    switch (kind) {
        case lc::ImportErrorKind::InvalidRequest: return ErrorCode::InvalidRequest;
        case lc::ImportErrorKind::Incomplete: return ErrorCode::PairingMismatch;
        case lc::ImportErrorKind::SourceMissing: return ErrorCode::MergeValidationFailed;
        case lc::ImportErrorKind::RefExists: return ErrorCode::PathCollision;
        case lc::ImportErrorKind::TransferFailed: return ErrorCode::ImportIncomplete;
        case lc::ImportErrorKind::Mismatch: return ErrorCode::SourceDrift;
        case lc::ImportErrorKind::Cancelled: return ErrorCode::ImportIncomplete;
    }
    // Reached only by a value outside the enumerators above. The switch has no default, so a
    // compiler can still warn when a new kind is added without a code.
    return ErrorCode::InternalError;
}

// The ref as a refusal names it; the caller's selector is bounded there as every echoed operand is.
std::string family_ref_text(const std::optional<std::string>& qualified_ref) {
    // No qualified ref means the source's HEAD, as qualify_selector defines it.
    return base::bounded_operand(qualified_ref.value_or("HEAD"));
}

// The workspace's directory of the bound member: the family root itself, or the member's recorded
// path below it.
model::Result<fs::path> family_source_directory(const fs::path& family_root, const family::BoundMember& member) {
    // The root is returned as it came because the caller has already made it canonical; a member
    // path is joined to it and made canonical here.
    if (member.is_root) {
        return family_root;
    }
    return lc::member_paths::canonical(family_root / member.path);
}

}  // namespace

// The name is the caller's own text and is bounded before it is echoed. labelled compares by
// prefix, so a change of this wording must stay in one place.
std::string label(std::string_view local_source_name) {
    return "local family merge from `" + base::bounded_operand(local_source_name) + "`";
}

// Works on the request alone and reads nothing from disk. The family's own field rules come first,
// then the ordinary validation on a rewritten copy, then the dry-run refusal and the wait, so the
// first failing rule decides the error.
model::Result<FamilyMergeSelector> validate_family_merge(const protocol::MergeRequest& request) {
    if (!request.local_source_name) {
        return std::unexpected(family_invalid("a family merge needs local_source_name"));
    }
    // Continue, abort, status and gc act on a merge record, not on a family member, so a member
    // name is refused with any operation but a start.
    if (request.op != protocol::MergeOp::Start) {
        return std::unexpected(family_invalid("local_source_name is accepted only when starting a merge"));
    }
    if (family_text_blank(*request.local_source_name)) {
        return std::unexpected(family_invalid("local_source_name must not be empty"));
    }
    if (request.merge_id) {
        return std::unexpected(family_invalid("merge_id is not accepted for merge start"));
    }
    if (request.preserve) {
        return std::unexpected(family_invalid("preserve is not accepted for merge start"));
    }
    if (request.source_ref && family_text_blank(*request.source_ref)) {
        return std::unexpected(family_invalid("source_ref must not be empty when supplied"));
    }
    // The request the ordinary merge will see, with the import ref still to be minted: what it
    // would refuse is refused now, before anything is imported.
    protocol::MergeRequest handed = request;
    // The placeholder stands where the minted ref will be, so the ordinary validation judges the
    // request in the shape it will really have.
    handed.source_ref = std::string(pending_import_ref);
    handed.merge_id.reset();
    handed.preserve.reset();
    handed.local_source_name.reset();
    // The wait concerns the family lock and is checked separately below; run_family_merge clears
    // it from the real request in the same way.
    handed.wait_secs.reset();
    handed.op = protocol::MergeOp::Start;
    QVT_TRY(validate_merge_request(handed));
    // An import writes refs that outlive the request, so a dry run is refused before the workspace
    // is touched.
    if (request.meta.is_dry_run()) {
        return std::unexpected(local_family::unsupported("local family merge with dry_run"));
    }
    const std::optional<std::chrono::seconds> wait = QVT_TRY(local_family::validate_wait(request.wait_secs));
    // The ref is kept as the caller gave it, untrimmed; qualify_selector normalizes it later.
    return FamilyMergeSelector{*request.local_source_name, request.source_ref, wait};
}

// Called twice in one run, on the view read without the lock and on the one reread under it, so it
// must depend on its arguments only.
model::Result<family::BoundMember> resolve_family_merge(const std::optional<family::FamilyView>& view,
                                                        const FamilyMergeSelector& selector) {
    family::Resolution resolved = family::resolve_remote_token(view, selector.local_source_name);
    if (auto* bound = std::get_if<family::BoundMember>(&resolved)) {
        return std::move(*bound);
    }
    const std::string name = base::bounded_operand(selector.local_source_name);
    std::string text;
    const auto* not_member = std::get_if<family::NotAMember>(&resolved);
    // A member that exists but is not ready gets its row state in the refusal, which tells the
    // caller to wait or repair rather than to look for a typing error.
    if (not_member && not_member->state) {
        text = "`" + name + "` is a family member whose row is " + std::string(family::word(*not_member->state)) +
               ", not ready; only a ready member is a merge source";
    } else {
        text = "no ready family member is named `" + name +
               "`; `merge --remote` resolves family names only and never falls back to a Git remote";
    }
    return std::unexpected(ModelError(ErrorCode::UnknownLocal, label(selector.local_source_name) + ": " + text));
}

// For example " main " becomes "refs/heads/main", "refs/tags/v1" stays as it is, and "HEAD" gives
// no value. A tag or remote branch must be written in full, since a short name is taken as a
// branch.
std::optional<std::string> qualify_selector(const std::optional<std::string>& source_ref) {
    if (!source_ref) {
        return std::nullopt;
    }
    std::string trimmed(base::trim(*source_ref));
    if (trimmed == "HEAD") {
        return std::nullopt;
    }
    if (trimmed.size() >= 5 && trimmed.starts_with("refs/")) {
        return trimmed;
    }
    return "refs/heads/" + trimmed;
}

std::vector<IdentityMismatch> identity_mismatches(const records::LockArtifact& here,
                                                  const records::LockArtifact& there) {
    std::vector<IdentityMismatch> out;
    for (const auto& [id, row] : here.members) {
        auto other = there.members.find(id);
        // A member found on one side only, or without a source id on either side, cannot be
        // compared and is passed over. Only two recorded ids that differ count as a mismatch.
        if (other == there.members.end() || !row.source_id || !other->second.source_id) {
            continue;
        }
        if (*row.source_id != *other->second.source_id) {
            out.push_back({id, *row.source_id, *other->second.source_id});
        }
    }
    return out;
}

// The key carries the member id while the path comes from the given lock, so one member can lie at
// different paths in the two workspaces and still have the same key.
std::vector<lc::Participant> participants_of(const fs::path& root, const records::LockArtifact& lock) {
    std::vector<lc::Participant> out;
    out.push_back({lc::RepoKey::root(), ".", root});
    for (const auto& [id, row] : lock.members) {
        out.push_back({lc::RepoKey::member(id), row.path, root / row.path});
    }
    return out;
}

// Used after failures as well as after a finished import, so an empty list is a normal case and
// says plainly that nothing was written.
std::string retained_clause(const std::vector<lc::ImportEffect>& effects) {
    if (effects.empty()) {
        return "no import ref was created; nothing was written";
    }
    std::string listed;
    for (const lc::ImportEffect& effect : effects) {
        listed += (listed.empty() ? "" : ", ") + effect.key.display() + " " + effect.import_ref + " = " +
                  effect.commit.to_hex();
    }
    return "retained import refs (ordinary Git refs, never pruned by qvt): " + listed;
}

// Every imported commit shares the one import ref, so the list differs only in key and commit. It
// brings a successful import into the form that retained_clause reads.
std::vector<lc::ImportEffect> effects_of(const lc::ImportedSource& imported) {
    std::vector<lc::ImportEffect> out;
    for (const lc::ImportedCommit& commit : imported.commits) {
        out.push_back({commit.key, imported.import_ref, commit.commit});
    }
    return out;
}

std::string summary(const std::optional<std::string>& qualified_ref, std::string_view member_name,
                    const lc::ImportedSource& imported) {
    std::string commits;
    bool root_imported = false;
    for (const lc::ImportedCommit& commit : imported.commits) {
        commits += (commits.empty() ? "" : ", ") + commit.key.display() + "=" + commit.commit.to_hex();
        // The flag is set by any root commit in the list, wherever it stands; the notice below
        // depends on it.
        root_imported = root_imported || commit.key == lc::RepoKey::root();
    }
    // The ref resolved in every repository: a real ref name, reported whole.
    std::string text = "imported " + qualified_ref.value_or("HEAD") + " of family member `" + std::string(member_name) +
                       "` as " + imported.import_ref + " (" + commits +
                       "); the import ref is retained in every receiver and never pruned by qvt";
    if (!root_imported) {
        text += partial_root_notice;
    }
    return text;
}

// The effects in the error name the refs that were created before the failure, so a partly
// finished import is reported in full. The caller passes the minted ref because a failed import
// returns none.
ModelError import_error(std::string_view label, const std::optional<std::string>& qualified_ref,
                        std::string_view member_name, std::string_view import_ref, const lc::ImportError& error) {
    return ModelError(import_code(error.kind),
                      std::string(label) + ": import of " + family_ref_text(qualified_ref) + " from `" +
                          std::string(member_name) + "` as " + std::string(import_ref) + " failed: " + error.message +
                          "; " + retained_clause(error.effects) +
                          "; the merge engine was not entered; a retry mints a fresh transfer id");
}

void AfterStarted::deliver(protocol::OperationEvent event) {
    // The kind is tested first, so other events leave the flag alone. The atomic exchange lets
    // exactly one start event be dropped even when two arrive at once; a second start is passed
    // on.
    if (event.kind == protocol::OperationEventKind::OperationStarted && !started_.exchange(true)) {
        return;
    }
    inner_.deliver(std::move(event));
}

namespace {

// Everything between the validation and the hand-over, and the hand-over itself, with the family
// lock held from before the import until the ordinary merge returns.
model::Result<protocol::MergeResponse> run_family_merge(const git::OperationServices& services,
                                                        const fs::path& caller_dir,
                                                        const protocol::MergeRequest& request,
                                                        const std::string& operation_id, std::string_view name,
                                                        bool& handed_over) {
    const FamilyMergeSelector selector = QVT_TRY(validate_family_merge(request));
    const fs::path root = QVT_TRY(framework::resolve_request_workspace_root(caller_dir, request.meta));
    const family::YamlFamilyStore store(services.file_system);
    // This first read takes no lock. It refuses an unknown member early, without waiting for the
    // lock, but the answer that counts is the reread below.
    auto seen = store.read_view(root);
    if (!seen) {
        return std::unexpected(local_family::store_error_in(name, seen.error()));
    }
    std::optional<family::FamilyView> unlocked_view;
    if (*seen) {
        unlocked_view = (*seen)->view;
    }
    (void)QVT_TRY(resolve_family_merge(unlocked_view, selector));
    // Outside a family the resolution above has refused; the family root is known from here on.
    const fs::path family_root = QVT_TRY(lc::member_paths::canonical((*seen)->root));

    // The manifest decides which targets are selected and the lock file which repositories take
    // part. Both belong to the receiving workspace; the source's lock is read later, once the
    // member is known.
    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(*services.file_system, root));
    QVT_TRY(framework::assert_workspace_id(manifest, request.meta.workspace));
    const records::LockArtifact here = QVT_TRY(records::store::read_lock_in(*services.file_system, root));
    std::vector<lc::RepoKey> selected;
    for (const framework::SelectedTarget& target :
         QVT_TRY(framework::resolve_action_targets(manifest, request.meta.selection, protocol::ActionKind::Merge))) {
        selected.push_back(target.is_root() ? lc::RepoKey::root() : lc::RepoKey::member(target.member->id));
    }

    // Checked before the family lock is awaited and before anything is imported, so a workspace
    // with an open merge gains no refs that its merge could not use.
    if (auto open = QVT_TRY(lc::open_merge_probe(services.file_system)(root))) {
        return model::fail(ErrorCode::OpenOperation,
                           std::string(name) + ": merge '" + *open +
                               "' is open in this workspace; use merge status, merge continue, or merge abort; "
                               "nothing was imported");
    }

    // The session keeps the lock until it is reset after the merge. On any earlier return its
    // destruction releases the lock, so no error path needs its own release.
    auto session = local_family::lock_family(store, root, selector.wait);
    if (!session) {
        return std::unexpected(local_family::store_error_in(name, session.error()));
    }
    auto locked_view = (*session)->reread();
    if (!locked_view) {
        return std::unexpected(local_family::store_error_in(name, locked_view.error()));
    }
    // The member may have moved, changed state or gone while the lock was awaited, so it is
    // resolved again and the source directory comes from this result.
    const family::BoundMember bound = QVT_TRY(resolve_family_merge(*locked_view, selector));
    const fs::path source_dir = QVT_TRY(family_source_directory(family_root, bound));

    auto there = records::store::read_lock_in(*services.file_system, source_dir);
    if (!there) {
        return model::fail(there.error().code(), std::string(name) + ": the lock of `" + bound.name + "` at " +
                                                     source_dir.string() + ": " + there.error().message() +
                                                     "; nothing was imported");
    }

    // The ids come from the operation id, and the ref is minted before the import so that a
    // failure text can name it.
    const std::unique_ptr<operation::IdSource> ids = services.ids_for(operation_id);
    const lc::TransferId transfer = QVT_TRY(lc::member_paths::mint_transfer_id(*ids));
    const std::string import_ref = transfer.import_ref();
    const std::optional<std::string> qualified = qualify_selector(selector.source_ref);
    const lc::ImportRequest import{transfer, participants_of(root, here), participants_of(source_dir, *there),
                                   selected, qualified};
    // The pairing is tried on the very request that prepare_import will get, so a repository
    // without a counterpart is reported before any transfer.
    if (auto paired = lc::pair_participants(import); !paired) {
        return std::unexpected(import_error(name, qualified, bound.name, import_ref, paired.error()));
    }
    // Equal member ids do not prove equal repositories: two workspaces may record different
    // sources under one id. This check keeps unrelated history from being fetched into a receiver.
    if (const auto mismatches = identity_mismatches(here, *there); !mismatches.empty()) {
        std::string listed;
        for (const IdentityMismatch& m : mismatches) {
            listed += (listed.empty() ? "" : "; ") + m.member_id + " records source " + m.here + " here and " +
                      m.there + " there";
        }
        return model::fail(ErrorCode::PairingMismatch, std::string(name) + ": import pairing is incomplete; " +
                                                           listed + "; refused before any fetch; nothing was written");
    }
    const lc::BackendLocalTransport transport(*services.repository, *services.repository);
    auto imported = lc::prepare_import(import, transport, lc::NeverCancelled{});
    if (!imported) {
        return std::unexpected(import_error(name, qualified, bound.name, import_ref, imported.error()));
    }

    // Only these three fields change. merge_id and preserve need no reset here because
    // validate_family_merge has refused a request that carries them.
    protocol::MergeRequest handed = request;
    handed.wait_secs.reset();
    handed.source_ref = imported->import_ref;
    handed.local_source_name.reset();
    // Both texts are made from the import while it is at hand: the report goes with a successful
    // merge, the retained list with a failed one.
    const std::string report = summary(qualified, bound.name, *imported);
    const std::string retained = retained_clause(effects_of(*imported));

    // handle has already sent the start event, so the wrapper swallows the one from the ordinary
    // merge. It is a local that the copied services point to, and must outlive the call below.
    AfterStarted after_started(services.event_sink());
    git::OperationServices handed_services = services;
    handed_services.events = &after_started;
    // Set before the call, not after it, so that an error from the ordinary merge also counts as
    // handed over and handle does not send a second finish.
    handed_over = true;
    auto merged = handle_merge_with_events(handed_services, caller_dir, handed, operation_id);
    session->reset();  // the family lock, held from before the import to the end of the merge run
    if (!merged) {
        // The import refs remain although the merge failed, so the error tells the caller which
        // ones to look for.
        std::string text = merged.error().message() + "; " + retained;
        return std::unexpected(std::move(merged).error().with_message(std::move(text)));
    }
    std::optional<std::string>& text = merged->envelope.meta.message;
    // An existing message is kept and the report follows it after a semicolon; without one the
    // report stands alone.
    text = text ? *text + "; " + report : report;
    return merged;
}

}  // namespace

model::Result<protocol::MergeResponse> handle(const git::OperationServices& services, const fs::path& caller_dir,
                                              protocol::MergeRequest request, const std::string& operation_id) {
    // A request whose operation context cannot be built ends here, before any event.
    [[maybe_unused]] const operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::Merge, request.meta).context(operation_id));
    // The identity the ordinary merge's events carry, so that the whole request reads as one run.
    operation::EventEmitter emitter = operation::EventEmitter::from_request_meta(
        operation_id, request.meta, services.event_sink(), protocol::progress_interval_ms(request.meta.policy));
    // From here on a finish must follow on every path: from this function before the hand-over,
    // from the ordinary merge after it.
    emitter.operation_started();
    // Validation has not run yet, so the name may be absent; the refusal for that still needs a
    // label.
    const std::string name = label(request.local_source_name.value_or(""));
    bool handed_over = false;
    auto outcome = run_family_merge(services, caller_dir, request, operation_id, name, handed_over);
    // After the hand-over the ordinary merge has reported its own finish.
    if (!handed_over) {
        // Reached for refusals before the hand-over, since run_family_merge has no successful
        // return without one.
        emitter.operation_finished();
        if (!outcome) {
            return std::unexpected(labelled(name, std::move(outcome).error()));
        }
    }
    return outcome;
}

}  // namespace qvt::commands::merge::family_merge
