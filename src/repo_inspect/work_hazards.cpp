/*
 * Turns a work observation and the qvt records into hazards, reasons for doubt and one verdict.
 * classify_observed_work feeds both inputs to a Builder, which appends to two lists: hazards for
 * work known to exist, and unknown for what could not be judged. The verdict is drawn from which
 * of the lists are empty, so each branch that picks a list also influences the outcome. Long lists
 * keep their items but lose detail text past a limit.
 */
#include "repo_inspect/work_hazards.hpp"

#include <unordered_set>

#include "repo_inspect/detail/text.hpp"

namespace qvt::repo_inspect {

namespace {

using detail::Overloaded;

// The switch has no default, so a compiler can warn when a new kind lacks a label. The empty text
// after it is reached only by a value outside the enumerators.
std::string_view label(WorkKind kind) {
    switch (kind) {
        case WorkKind::Staged: return "staged change";
        case WorkKind::Unstaged: return "unstaged change";
        case WorkKind::Untracked: return "untracked file";
        case WorkKind::Ignored: return "ignored user data (ignored does not mean disposable)";
        case WorkKind::Conflict: return "conflict stages in the index";
        case WorkKind::ModeChange: return "file mode change";
        case WorkKind::LinkChange: return "symbolic link change";
        case WorkKind::Renamed: return "rename";
        case WorkKind::Deleted: return "deletion";
    }
    return "";
}

std::string_view label(SuppressionFlag flag) {
    switch (flag) {
        case SuppressionFlag::AssumeUnchanged: return "assume-unchanged";
        case SuppressionFlag::SkipWorktree: return "skip-worktree";
        case SuppressionFlag::Other: return "uninterpreted index flag";
    }
    return "";
}

std::string_view text_of(NativeOperation operation) {
    switch (operation) {
        case NativeOperation::Merge: return "unfinished native git merge";
        case NativeOperation::Rebase: return "unfinished native git rebase";
        case NativeOperation::CherryPick: return "unfinished native git cherry-pick";
        case NativeOperation::Revert: return "unfinished native git revert";
        case NativeOperation::Bisect: return "unfinished native git bisect";
        case NativeOperation::ApplyMailbox: return "unfinished native git mailbox application";
        case NativeOperation::Other: return "unfinished native git operation";
    }
    return "unfinished native git operation";
}

class Builder {
public:
    void observation(const WorkObservation& seen) {
        for (const WorkEntry& entry : seen.entries) {
            std::string detail(label(entry.kind));
            // `binary` has three states. When it is empty the content was not read, and the text
            // claims neither form; otherwise the detail reads, for example, "staged change, binary
            // content".
            if (entry.binary) {
                detail += *entry.binary ? ", binary content" : ", text content";
            }
            hazards.push_back({{HazardKind::Work{entry.kind}}, entry.path, std::move(detail)});
        }
        // Copied into a set because every suppressed entry may need a lookup by path.
        const std::unordered_set<std::string> sparse(seen.sparse_absent.begin(), seen.sparse_absent.end());
        for (const SuppressedEntry& entry : seen.suppressed) {
            suppressed(entry, sparse);
        }
        if (seen.native_operation) {
            hazards.push_back({{HazardKind::OpenNativeOperation{}}, std::nullopt,
                               std::string(text_of(*seen.native_operation))});
        }
        // The count is spelled out with its plural: 1 gives "1 native stash entry", 3 gives "3
        // native stash entries".
        if (seen.stash_count > 0) {
            hazards.push_back({{HazardKind::NativeStash{}}, std::nullopt,
                               std::to_string(seen.stash_count) + " native stash entr" +
                                   (seen.stash_count == 1 ? "y" : "ies")});
        }
        // Gaps in the observation carry over unchanged, and a single one is enough to make the
        // verdict Unknown.
        unknown.insert(unknown.end(), seen.unknown.begin(), seen.unknown.end());
    }

    // An absent record adds nothing and a present one adds a hazard of the given kind. One that
    // cannot be interpreted goes into both lists: the hazard keeps it visible under its own kind
    // in place of `kind`, and the reason forces the verdict to Unknown.
    void record(const std::string& name, const EvidenceState& state, HazardKind kind) {
        std::visit(Overloaded{
                       [](const EvidenceState::Absent&) {},
                       [&](const EvidenceState::Present& present) {
                           // Moving from `kind` is fine because std::visit calls exactly one of
                           // the handlers.
                           hazards.push_back({std::move(kind), std::nullopt, name + ": " + present.text});
                       },
                       [&](const EvidenceState::Uninterpretable& broken) {
                           const std::string detail = name + ": " + broken.text;
                           hazards.push_back({{HazardKind::UninterpretableEvidence{}}, std::nullopt, detail});
                           unknown.push_back({UnknownKind::UnsupportedEvidence, std::nullopt, detail});
                       },
                   },
                   state.value);
    }

    std::vector<Hazard> hazards;
    std::vector<UnknownReason> unknown;

private:
    // Weighs the flag against the observed work tree state. A proven difference is a hazard, a
    // state or flag that cannot be judged is a reason, and a match under a known flag adds
    // nothing, as the index already holds the same bytes.
    void suppressed(const SuppressedEntry& entry, const std::unordered_set<std::string>& sparse) {
        const std::string flag(label(entry.flag));
        const bool other = entry.flag == SuppressionFlag::Other;
        auto hazard = [&](std::string detail) {
            hazards.push_back({{HazardKind::Suppressed{}}, entry.path, std::move(detail)});
        };
        auto reason = [&](UnknownKind kind, std::string detail) {
            unknown.push_back({kind, entry.path, std::move(detail)});
        };
        switch (entry.worktree) {
            case WorktreeState::Matches:
                if (other) {
                    reason(UnknownKind::UnsupportedIndexFlag,
                           flag + ": the bytes match the index, but what else the flag suppresses is not interpreted");
                }
                return;
            case WorktreeState::Differs: hazard(flag + " path: the worktree bytes differ from the index"); return;
            case WorktreeState::Absent:
                // The order of the tests matters. An uninterpreted flag stays a reason even for a
                // path listed as a sparse absence, and once that list and assume-unchanged are
                // ruled out, only skip-worktree reaches the last branch.
                if (other) {
                    reason(UnknownKind::UnsupportedIndexFlag, flag + ": the path is absent and the flag is not interpreted");
                } else if (sparse.contains(entry.path)) {
                    // A valid sparse absence is not lost work.
                } else if (entry.flag == SuppressionFlag::AssumeUnchanged) {
                    hazard(flag + " path: absent from the worktree");
                } else {
                    reason(UnknownKind::UnsupportedIndexFlag, flag + " path: absent with no recorded valid sparse absence");
                }
                return;
            case WorktreeState::Unobserved:
                reason(UnknownKind::Unreadable, flag + " path: the worktree bytes could not be observed");
                return;
        }
    }
};

// Clears only the text of items from `detail_limit` on; their number, kinds and paths stay, so the
// verdict is not affected. With a limit of 2, a list of 5 would lose three details and return
// true, while a list of exactly 2 returns false.
template <typename T>
bool truncate_details(std::vector<T>& items) {
    for (std::size_t i = detail_limit; i < items.size(); ++i) {
        items[i].detail.clear();
    }
    return items.size() > detail_limit;
}

}  // namespace

// Work is the one alternative that prints its payload, in parentheses; the others print just their
// name. std::visit needs a handler for each alternative, so adding one to the variant without
// extending this list fails to compile.
std::string HazardKind::debug() const {
    return std::visit(Overloaded{
                          [](const Work& work) { return "Work(" + std::string(debug_text(work.kind)) + ")"; },
                          [](const Suppressed&) { return std::string("Suppressed"); },
                          [](const OpenNativeOperation&) { return std::string("OpenNativeOperation"); },
                          [](const OpenQvtMerge&) { return std::string("OpenQvtMerge"); },
                          [](const OpenQvtStash&) { return std::string("OpenQvtStash"); },
                          [](const UninterpretableEvidence&) { return std::string("UninterpretableEvidence"); },
                          [](const NativeStash&) { return std::string("NativeStash"); },
                          [](const OpenQvtRecord&) { return std::string("OpenQvtRecord"); },
                      },
                      value);
}

WorkClassification classify_observed_work(const Observation<WorkObservation>& observation,
                                          const QvtEvidence& evidence) {
    Builder builder;
    // An observation holds either a result or the reasons for having none, so `reasons` is
    // dereferenced only after `seen` returned null.
    if (const WorkObservation* seen = observation.seen()) {
        builder.observation(*seen);
    } else {
        const std::vector<UnknownReason>& reasons = *observation.reasons();
        builder.unknown.insert(builder.unknown.end(), reasons.begin(), reasons.end());
    }
    // Runs even when the observation failed, so open qvt records are still listed beside the
    // reasons.
    builder.record("qvt merge record", evidence.merge, {HazardKind::OpenQvtMerge{}});
    builder.record("qvt stash record", evidence.stash, {HazardKind::OpenQvtStash{}});
    for (const EvidenceItem& item : evidence.records) {
        builder.record(item.name, item.state, {HazardKind::OpenQvtRecord{}});
    }
    WorkClassification result;
    result.hazards = std::move(builder.hazards);
    result.unknown = std::move(builder.unknown);
    // Two separate calls, because || between them would skip the second list whenever the first
    // had been cut.
    const bool hazards_cut = truncate_details(result.hazards);
    const bool unknown_cut = truncate_details(result.unknown);
    result.details_truncated = hazards_cut || unknown_cut;
    // Doubt outweighs findings: three hazards and one reason give Unknown, three hazards alone
    // give Hazardous, and Clear needs both lists empty.
    result.verdict = !result.unknown.empty()   ? WorkVerdict::Unknown
                     : !result.hazards.empty() ? WorkVerdict::Hazardous
                                               : WorkVerdict::Clear;
    return result;
}

}  // namespace qvt::repo_inspect
