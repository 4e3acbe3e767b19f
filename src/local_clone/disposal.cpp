/*
 * Decides whether one family member may be detached or deleted, then carries it out through the
 * session and the ports. Both keep and dispose start with plan, which checks the request against
 * the freshly read family view and yields the row and its target directory. A deletion then
 * observes the target, inspects its repositories for hazards and asks whether removal could
 * finish, and only after that marks the row, removes the tree and drops the row. The order
 * matters: completed effects collect in one list, and a failure returns that list with the error,
 * so the caller can tell how far the run came.
 */
#include "local_clone/disposal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

namespace qvt::local_clone {
namespace fs = std::filesystem;
using family::MemberName;
using family::Refusal;
using family::RefusalKind;

namespace {

// The table parse_all searches. A waiver that is added to the enum but not here has a spelling and
// is still refused as unknown.
constexpr std::array<HazardWaiver, 3> all_waivers{HazardWaiver::OpenMerge, HazardWaiver::Dirty,
                                                  HazardWaiver::UnpreservedHistory};

DisposeError error_of(DisposeErrorKind kind, std::string message) {
    DisposeError error;
    error.kind = kind;
    error.message = std::move(message);
    return error;
}

// The message is copied out of the refusal before the refusal itself is moved into the error, so
// both fields are filled.
DisposeError refusal_error(Refusal refusal) {
    DisposeError error = error_of(DisposeErrorKind::Refusal, refusal.message);
    error.refusal = std::move(refusal);
    return error;
}

// A store error that carries a refusal is reported as kind Refusal instead of Store, so callers
// find refusals in one place whether they arose here or in the store. The Store error built first
// is dropped in that case.
DisposeError store_error(family::StoreError store) {
    DisposeError error = error_of(DisposeErrorKind::Store, store.message);
    if (store.refusal) {
        return refusal_error(*store.refusal);
    }
    error.store = std::move(store);
    return error;
}

DisposeError root_never_disposed() {
    return error_of(DisposeErrorKind::RootNeverDisposed, "root is never disposed; use disband");
}

// Turns the path text of a row into its validated form, or into the error fitting the way it
// failed. A path that is the root or contains it gives the same error as a request to dispose the
// root; the other failures become refusals that name the row.
std::expected<std::string, DisposeError> member_path(const MemberName& name, const std::string& text) {
    auto valid = family::path::validate(text);
    if (valid) {
        return std::move(*valid);
    }
    switch (valid.error().kind) {
        case family::PathErrorKind::RootItself:
        case family::PathErrorKind::ContainsRoot: return std::unexpected(root_never_disposed());
        case family::PathErrorKind::NotNormalised:
            return std::unexpected(refusal_error(Refusal{RefusalKind::NotNormalised,
                                                         "row `" + name.text() + "`: member path `" + text +
                                                             "` is not normalised (`" + valid.error().normal_form +
                                                             "`)"}));
        default:
            return std::unexpected(
                refusal_error(Refusal{RefusalKind::RowInvalid, "row `" + name.text() + "`: " + valid.error().message()}));
    }
}

Refusal nested(const std::string& path, const std::string& other) {
    return Refusal{RefusalKind::PathNested, "path `" + path + "` is nested with family member path `" + other + "`"};
}

}  // namespace

// The comparison in parse_all and the error listings both use these texts, and
// UnknownHazard::message repeats them by hand, so a changed spelling has to be changed there too.
std::string_view spelling(HazardWaiver waiver) {
    switch (waiver) {
        case HazardWaiver::OpenMerge: return "open-merge";
        case HazardWaiver::Dirty: return "dirty";
        case HazardWaiver::UnpreservedHistory: return "unpreserved-history";
    }
    // Reached only with a value outside the enumerators; the result is then an empty view.
    return {};
}

std::string UnknownHazard::message() const {
    return "unknown hazard `" + text + "`; known hazards: open-merge, dirty, unpreserved-history";
}

// Keeps the order of the input and stops at the first bad name. An empty input gives an empty
// list, which in a request still means delete, with nothing waived.
std::expected<std::vector<HazardWaiver>, UnknownHazard> parse_all(const std::vector<std::string>& names) {
    std::vector<HazardWaiver> out;
    for (const std::string& name : names) {
        auto found = std::find_if(all_waivers.begin(), all_waivers.end(),
                                  [&](HazardWaiver w) { return spelling(w) == name; });
        if (found == all_waivers.end()) {
            return std::unexpected(UnknownHazard{name});
        }
        // A repeat travels in the same error type, with its text marked: for dirty given twice the
        // text is "dirty (repeated)".
        if (std::find(out.begin(), out.end(), *found) != out.end()) {
            return std::unexpected(UnknownHazard{name + " (repeated)"});
        }
        out.push_back(*found);
    }
    return out;
}

std::string_view word(DisposeEffect effect) {
    switch (effect) {
        case DisposeEffect::PointerRemoved: return "PointerRemoved";
        case DisposeEffect::RowDetached: return "RowDetached";
        case DisposeEffect::RowDisposing: return "RowDisposing";
        case DisposeEffect::DirectoryRemoved: return "DirectoryRemoved";
        case DisposeEffect::RowRemoved: return "RowRemoved";
    }
    return {};
}

// Works on the components alone, so symbolic links are not followed. "/a/../../b" becomes "/b",
// because ".." at the root directory is dropped, while "a/../../b" becomes "../b", because a
// relative path may climb above its start. The empty last component of "a/" is skipped, so a
// trailing slash makes no difference to later comparisons.
fs::path resolve(const fs::path& path) {
    fs::path out;
    for (const fs::path& part : path) {
        std::string text = part.string();
        if (text == "/") {
            out = "/";
        } else if (text == "." || text.empty()) {
            continue;
        } else if (text == "..") {
            // With nothing left to cancel, the ".." is kept; one already kept must not be
            // cancelled by the next, or "../.." would shrink to nothing.
            if (out.empty() || out.filename() == "..") {
                out /= "..";
            } else if (out != out.root_path()) {
                out = out.parent_path();
            }
        } else {
            out /= part;
        }
    }
    return out;
}

// Comparing components instead of text keeps "/a/bc" from counting as inside "/a/b". Equal paths
// count as inside, and an empty outer path contains every path.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

namespace {

// Whether `directory` or one of its ancestors is the directory `target` by device and inode: a
// bind mount or link of the target reaches the same directory under another path.
bool same_directory_above(const fs::path& directory, const fs::path& target) {
    struct stat wanted {};
    // A target that cannot be examined gives no identity to compare with, so only the lexical
    // check in plan applies then.
    if (::stat(target.c_str(), &wanted) != 0) {
        return false;
    }
    for (fs::path at = directory; !at.empty(); at = at.parent_path()) {
        struct stat seen {};
        if (::stat(at.c_str(), &seen) == 0 && seen.st_dev == wanted.st_dev && seen.st_ino == wanted.st_ino) {
            return true;
        }
        // The parent of "/" is "/" itself, so an absolute path needs this exit; a relative one
        // ends when its parent becomes empty.
        if (at == at.parent_path()) {
            break;
        }
    }
    return false;
}

// Holds a copy of the row, since the family view it was found in ends with plan.
struct Plan {
    family::MemberRow row;
    fs::path target;
};

// Steps shared by keep and delete: the session's root, the row, its path and the target's place
// among the root, the caller's directory and the other members. Nothing is changed.
std::expected<Plan, DisposeError> plan(const DisposeRequest& request, family::FamilySession& session) {
    // The search covers only the waivers before position i, so a hit means a repeat. A request can
    // be filled without parse_all, hence the second check here.
    if (request.waivers) {
        const auto& waivers = *request.waivers;
        for (std::size_t i = 0; i < waivers.size(); ++i) {
            if (std::find(waivers.begin(), waivers.begin() + static_cast<std::ptrdiff_t>(i), waivers[i]) !=
                waivers.begin() + static_cast<std::ptrdiff_t>(i)) {
                return std::unexpected(refusal_error(
                    Refusal{RefusalKind::RowInvalid, "row `" + request.member.text() + "`: repeated hazard waiver"}));
            }
        }
    }
    // Both roots are normalised first, so "/w/main/" and "/w/main" match. The session holds the
    // lock for its own root; going on with a different one would change a family that is not
    // locked.
    const fs::path root = resolve(request.root);
    if (root != resolve(session.root())) {
        return std::unexpected(error_of(DisposeErrorKind::NotRecordedTarget,
                                            request.root.string() +
                                                " is not the recorded target: the family lock is held on " +
                                                session.root().string() + ", not this root"));
    }
    // Read again through the session, so the decisions below rest on the current rows. There are
    // two layers to test: the read may fail, or it may succeed and find no family.
    auto view = session.reread();
    if (!view) {
        return std::unexpected(store_error(std::move(view).error()));
    }
    if (!*view) {
        return std::unexpected(store_error(family::StoreError{family::StoreErrorKind::NotInFamily,
                                                              request.root.string() + " is in no local family", {}, {}}));
    }
    auto row = (*view)->members.find(request.member);
    if (row == (*view)->members.end()) {
        return std::unexpected(refusal_error(
            Refusal{RefusalKind::NoSuchMember, "no family member named `" + request.member.text() + "`"}));
    }
    auto own_path = member_path(request.member, row->second.path);
    if (!own_path) {
        return std::unexpected(std::move(own_path).error());
    }
    // The member path is taken relative to the root: root "/w/main" with "../copy" gives
    // "/w/copy".
    const fs::path target = resolve(request.root / *own_path);
    // Deleting the target would take the root along if the target is the root or an ancestor of
    // it. This repeats on full paths what member_path checks on the text.
    if (target == root || lies_inside(root, target)) {
        return std::unexpected(root_never_disposed());
    }
    // A member below the root counts as nested with the root, which the message shows as ".".
    if (lies_inside(target, root)) {
        return std::unexpected(refusal_error(nested(row->second.path, ".")));
    }
    // The lexical test also covers a directory that no longer exists; the test by device and inode
    // covers one reached through a link or another mount.
    if (lies_inside(resolve(request.cwd), target) || same_directory_above(request.cwd, target)) {
        return std::unexpected(error_of(DisposeErrorKind::ContainsWorkingDirectory,
                                            target.string() + " contains the working directory"));
    }
    // Overlap with any other member is refused, since deleting one tree would then reach into the
    // other. A row of another member whose path does not validate also stops the disposal, because
    // overlap cannot be ruled out for it.
    for (const auto& [other_name, other] : (*view)->members) {
        if (other_name == request.member) {
            continue;
        }
        auto other_path = member_path(other_name, other.path);
        if (!other_path) {
            return std::unexpected(std::move(other_path).error());
        }
        if (family::path::relate(*own_path, *other_path) != family::PathRelation::Disjoint) {
            return std::unexpected(refusal_error(nested(row->second.path, other.path)));
        }
    }
    return Plan{row->second, target};
}

// How the target's files ended up: left in place, already gone before the run, or deleted by it.
// This decides how detach removes the row and which effect it reports.
enum class Outcome : std::uint8_t { Kept, Absent, Removed };

// Takes the pointer away first and the row second. The effects go into the caller's list as they
// happen, so if removing the row fails, the pointer removal is still reported.
std::expected<void, DisposeError> detach(const DisposeRequest& request, family::FamilySession& session,
                                         std::vector<DisposeEffect>& effects, Outcome outcome) {
    auto detached = session.remove_pointer(request.member);
    if (!detached) {
        return std::unexpected(store_error(std::move(detached).error()));
    }
    // The call can succeed without having removed a pointer, so the effect is listed only when the
    // session reports it.
    if (std::any_of(detached->effects.begin(), detached->effects.end(), [](const family::MetadataEffect& e) {
            return e.kind == family::MetadataEffectKind::PointerRemoved;
        })) {
        effects.push_back(DisposeEffect::PointerRemoved);
    }
    // The flag is true for Kept and Absent and false once this run has deleted the directory.
    auto removed = session.apply(family::RemoveRow{request.member, outcome != Outcome::Removed});
    if (!removed) {
        return std::unexpected(store_error(std::move(removed).error()));
    }
    // Only Kept leaves files behind and counts as detached; Absent and Removed both report the row
    // as removed.
    effects.push_back(outcome == Outcome::Kept ? DisposeEffect::RowDetached : DisposeEffect::RowRemoved);
    return {};
}

DisposeError not_recorded(const fs::path& target, const std::string& detail) {
    return error_of(DisposeErrorKind::NotRecordedTarget, target.string() + " is not the recorded target: " + detail);
}

std::string_view pointer_name(family::PointerObservation pointer) {
    switch (pointer) {
        case family::PointerObservation::Matches: return "Matches";
        case family::PointerObservation::Absent: return "Absent";
        case family::PointerObservation::OtherFamily: return "OtherFamily";
        case family::PointerObservation::IsIndex: return "IsIndex";
        case family::PointerObservation::Malformed: return "Malformed";
    }
    return {};
}

std::string_view marker_name(family::MarkerObservation marker) {
    switch (marker) {
        case family::MarkerObservation::Matches: return "Matches";
        case family::MarkerObservation::Absent: return "Absent";
        case family::MarkerObservation::Mismatch: return "Mismatch";
        case family::MarkerObservation::Malformed: return "Malformed";
    }
    return {};
}

// Interrupted operations and open records need the open-merge waiver. Evidence that could not be
// interpreted has no waiver at all, and inspect turns it into unknown evidence. Every remaining
// kind falls under dirty, and so would a newly added one unless it is listed here.
std::optional<HazardWaiver> waiver_of(const repo_inspect::HazardKind& kind) {
    using K = repo_inspect::HazardKind;
    if (std::holds_alternative<K::OpenNativeOperation>(kind.value) || std::holds_alternative<K::OpenQvtMerge>(kind.value) ||
        std::holds_alternative<K::OpenQvtStash>(kind.value) || std::holds_alternative<K::OpenQvtRecord>(kind.value)) {
        return HazardWaiver::OpenMerge;
    }
    if (std::holds_alternative<K::UninterpretableEvidence>(kind.value)) {
        return std::nullopt;
    }
    return HazardWaiver::Dirty;
}

repo_inspect::UnknownReason reason(repo_inspect::UnknownKind kind, std::string detail) {
    return repo_inspect::UnknownReason{kind, std::nullopt, std::move(detail)};
}

std::string listing(const std::vector<HazardFinding>& findings) {
    std::string out = "[";
    for (const HazardFinding& finding : findings) {
        // The text starts as "[", so a size above 1 means an entry is already there and a comma is
        // due. Two findings for a repository shown as "a" give "[open-merge a, dirty a]".
        out += (out.size() > 1 ? ", " : "") + std::string(spelling(finding.waiver)) + " " +
               finding.repository.display();
    }
    return out + "]";
}

std::string listing(const std::vector<repo_inspect::UnknownReason>& reasons) {
    std::string out = "[";
    for (const repo_inspect::UnknownReason& r : reasons) {
        out += (out.size() > 1 ? ", " : "") + r.debug();
    }
    return out + "]";
}

// The message is built from the reasons before they are moved into the error.
DisposeError unknown_evidence(std::vector<repo_inspect::UnknownReason> reasons) {
    DisposeError error = error_of(DisposeErrorKind::UnknownEvidence, "unknown evidence: " + listing(reasons));
    error.reasons = std::move(reasons);
    return error;
}

// Every repository inside the target, every hazard waived and the history of each preserved
// elsewhere; unknown evidence wins over findings.
std::expected<void, DisposeError> inspect(const fs::path& target, const std::vector<RepositoryEvidence>& repositories,
                                          const std::vector<HazardWaiver>& waivers, DisposalPorts& ports) {
    // Without this check an empty list would skip the loop below and pass as a target with nothing
    // to lose.
    if (repositories.empty()) {
        return std::unexpected(unknown_evidence({reason(repo_inspect::UnknownKind::UnsupportedLayout,
                                                        "no repository was observed in " + target.string() +
                                                            "; the target is not a recognised clone")}));
    }
    std::vector<repo_inspect::UnknownReason> unknown;
    std::vector<HazardFinding> findings;
    for (const RepositoryEvidence& repository : repositories) {
        const std::string key = repository.key.display();
        // A worktree can keep its git directory or its objects elsewhere. All three places must
        // lie in the target, since otherwise the tree about to be deleted is not a self-contained
        // clone. The first place outside ends the inspection at once, ahead of unknowns gathered
        // from earlier repositories.
        const std::pair<const char*, fs::path> places[] = {{"worktree", repository.layout.root},
                                                           {"git directory", repository.layout.git_dir},
                                                           {"object store", repository.layout.common_dir / "objects"}};
        for (const auto& [label, path] : places) {
            if (!lies_inside(resolve(path), target)) {
                return std::unexpected(not_recorded(target, "the " + std::string(label) + " of `" + key + "` is " +
                                                                path.string() + ", outside the deletion tree"));
            }
        }
        const repo_inspect::WorkClassification classified =
            repo_inspect::classify_observed_work(repository.work, repository.evidence);
        // An unknown verdict without reasons would add nothing to the list and slip through, so a
        // reason is made up for it here.
        if (classified.verdict == repo_inspect::WorkVerdict::Unknown && classified.unknown.empty()) {
            unknown.push_back(reason(repo_inspect::UnknownKind::Unimplemented,
                                     "`" + key + "`: an unknown verdict with no reason"));
        }
        unknown.insert(unknown.end(), classified.unknown.begin(), classified.unknown.end());
        std::vector<repo_inspect::Hazard> open_merge;
        std::vector<repo_inspect::Hazard> dirty;
        for (const repo_inspect::Hazard& hazard : classified.hazards) {
            auto waiver = waiver_of(hazard.kind);
            if (!waiver) {
                // Recorded as unknown instead of as a finding, so that no waiver in the request
                // can lift it.
                unknown.push_back(reason(repo_inspect::UnknownKind::UnsupportedEvidence,
                                         "`" + key + "`: " + hazard.kind.debug() + " has no waiver (" + hazard.detail +
                                             ")"));
            } else {
                (*waiver == HazardWaiver::OpenMerge ? open_merge : dirty).push_back(hazard);
            }
        }
        // Hazards are grouped by waiver, giving at most one open-merge and one dirty finding for
        // each repository.
        if (!open_merge.empty()) {
            findings.push_back(HazardFinding{HazardWaiver::OpenMerge, repository.key, std::move(open_merge), {}});
        }
        if (!dirty.empty()) {
            findings.push_back(HazardFinding{HazardWaiver::Dirty, repository.key, std::move(dirty), {}});
        }
        const repo_inspect::ProtectedRoots* roots = repository.history.seen();
        // History that could not be observed passes on its reasons, and the port is not asked, as
        // there are no roots to ask about.
        if (!roots) {
            const auto* reasons = repository.history.reasons();
            unknown.insert(unknown.end(), reasons->begin(), reasons->end());
            continue;
        }
        // The unknowns found with the roots go along in the query, so the port can weigh them in
        // its verdict. A preserved history adds nothing to either list.
        HistoryVerdict verdict = ports.check_history(HistoryQuery{*roots, roots->unknown, repository.key});
        if (auto* unpreserved = std::get_if<HistoryUnpreserved>(&verdict)) {
            findings.push_back(
                HazardFinding{HazardWaiver::UnpreservedHistory, repository.key, {}, std::move(unpreserved->detail)});
        } else if (auto* undecided = std::get_if<HistoryUnknown>(&verdict)) {
            unknown.insert(unknown.end(), undecided->reasons.begin(), undecided->reasons.end());
        }
    }
    // Tested before the waivers are applied: a waiver covers a known loss, not something that
    // could not be determined.
    if (!unknown.empty()) {
        return std::unexpected(unknown_evidence(std::move(unknown)));
    }
    // With dirty waived, findings for dirty and unpreserved-history shrink to the second, and the
    // disposal is still refused.
    std::erase_if(findings, [&](const HazardFinding& finding) {
        return std::find(waivers.begin(), waivers.end(), finding.waiver) != waivers.end();
    });
    if (!findings.empty()) {
        DisposeError error = error_of(DisposeErrorKind::UnwaivedHazards, "unwaived hazards: " + listing(findings));
        error.findings = std::move(findings);
        return std::unexpected(std::move(error));
    }
    return {};
}

}  // namespace

std::string PortError::text() const {
    return kind == PortErrorKind::Evidence ? "evidence: " + detail : path.string() + ": " + detail;
}

std::expected<std::vector<DisposeEffect>, DisposeFailure> keep(const DisposeRequest& request,
                                                               family::FamilySession& session) {
    std::vector<DisposeEffect> effects;
    // Works on a copy with the waivers cleared, so a direct call with a waiver list, even one with
    // repeats, still only detaches.
    DisposeRequest kept = request;
    kept.waivers.reset();
    auto planned = plan(kept, session);
    if (!planned) {
        return std::unexpected(DisposeFailure{effects, std::move(planned).error()});
    }
    if (auto detached = detach(kept, session, effects, Outcome::Kept); !detached) {
        return std::unexpected(DisposeFailure{effects, std::move(detached).error()});
    }
    return effects;
}

// Everything up to BeginDisposal only checks, apart from the branch for a missing target, which
// goes straight to detach. A failure among those checks therefore carries an empty effect list.
std::expected<std::vector<DisposeEffect>, DisposeFailure> dispose(const DisposeRequest& request,
                                                                  family::FamilySession& session,
                                                                  DisposalPorts& ports) {
    if (!request.waivers) {
        return keep(request, session);
    }
    std::vector<DisposeEffect> effects;
    // Captures the list by reference and copies it when called, so each failure carries the
    // effects done up to that point.
    auto fail = [&](DisposeError error) { return std::unexpected(DisposeFailure{effects, std::move(error)}); };
    auto planned = plan(request, session);
    if (!planned) {
        return fail(std::move(planned).error());
    }
    const fs::path& target = planned->target;
    auto evidence = ports.observe_target(target);
    if (!evidence) {
        DisposeError error = error_of(DisposeErrorKind::Port, evidence.error().text());
        error.port = std::move(evidence).error();
        return fail(std::move(error));
    }
    // Unknowns about the target as a whole stop the run before its observed state is used, even
    // when the target was reported missing.
    if (!evidence->unknown.empty()) {
        return fail(unknown_evidence(std::move(evidence->unknown)));
    }
    // With no directory left, only the pointer and the row remain to be cleared. This comes before
    // the row state check, so a row that is no longer ready can still be dropped once its tree is
    // gone.
    if (std::holds_alternative<family::TargetMissing>(evidence->observation)) {
        // Repositories seen inside a missing directory contradict each other, so the evidence is
        // not acted on.
        if (!evidence->repositories.empty()) {
            const std::size_t count = evidence->repositories.size();
            return fail(not_recorded(target, "the target is absent, yet " + std::to_string(count) +
                                                 (count == 1 ? " repository was" : " repositories were") +
                                                 " observed in it"));
        }
        if (auto detached = detach(request, session, effects, Outcome::Absent); !detached) {
            return fail(std::move(detached).error());
        }
        return effects;
    }
    if (const auto* malformed = std::get_if<family::TargetMalformed>(&evidence->observation)) {
        return fail(not_recorded(target, "its family metadata could not be decoded: " + malformed->detail));
    }
    // The missing and malformed cases have returned above; std::get would throw on an alternative
    // not handled there.
    const auto& present = std::get<family::TargetPresent>(evidence->observation);
    // While the directory exists, a row in any state but ready is refused before its contents are
    // inspected.
    if (planned->row.state != family::RowState::Ready) {
        return fail(refusal_error(Refusal{RefusalKind::WrongState,
                                          "member `" + request.member.text() + "` is " +
                                              std::string(family::word(planned->row.state)) + " (expected ready)"}));
    }
    // The state `local list` shows for the same observation, so the two never disagree.
    const family::ListState listed = family::present_target_state(present);
    // Split from the general mismatch below so that the message can name the interrupted detach as
    // the cause.
    if (listed == family::ListState::PointerRemoved) {
        return fail(not_recorded(target, "its family pointer is gone; an interrupted detach left the tree in place"));
    }
    if (listed != family::ListState::Ready) {
        return fail(not_recorded(target, "its family pointer or allocation marker does not belong to this row "
                                         "(pointer " + std::string(pointer_name(present.pointer)) + ", marker " +
                                             std::string(marker_name(present.marker)) + ")"));
    }
    if (auto inspected = inspect(target, evidence->repositories, *request.waivers, ports); !inspected) {
        return fail(std::move(inspected).error());
    }
    // The last question before the first change: a tree that could be removed only in part is
    // refused while it is still whole.
    if (auto removable = ports.check_removable(target); !removable) {
        DisposeError error = error_of(DisposeErrorKind::Port, removable.error().error.text());
        error.port = std::move(removable.error().error);
        return fail(std::move(error));
    }
    // The row is marked before the first file goes, so an interrupted removal leaves a trace in
    // the family store. The allocation id from the planned row ties the mark to the allocation
    // that was checked.
    if (auto begun = session.apply(family::BeginDisposal{request.member, planned->row.allocation_id}); !begun) {
        return fail(store_error(std::move(begun).error()));
    }
    effects.push_back(DisposeEffect::RowDisposing);
    // If the removal stops partway, the row stays marked and the effects hold just RowDisposing.
    // The error lists the paths that remain.
    if (auto removed = ports.remove_directory(target); !removed) {
        DisposeError error = error_of(DisposeErrorKind::RemovalStopped,
                           "removal stopped (" + removed.error().error.text() + "); " +
                               std::to_string(removed.error().remaining.size()) + " path(s) remain");
        error.remaining = std::move(removed.error().remaining);
        error.detail = removed.error().error.text();
        return fail(std::move(error));
    }
    effects.push_back(DisposeEffect::DirectoryRemoved);
    // A failure here comes after the tree is gone; the list then shows RowDisposing and
    // DirectoryRemoved, plus PointerRemoved if that step was reported.
    if (auto detached = detach(request, session, effects, Outcome::Removed); !detached) {
        return fail(std::move(detached).error());
    }
    return effects;
}

}  // namespace qvt::local_clone
