/*
 * Undoes a publication's commit, files and index entries at the workspace root, and tells how far
 * each part has got. Observation turns HEAD, the files and the index into RollbackClass values and
 * hands them to a decision table that does no I/O; execution repeats that observation and goes on
 * only from Before. The merge operation record supplies the texts to compare with: the candidate's
 * form is the before side and the baseline's the after side. Steps run in the order commit,
 * boundary, lock, marker, index, because the later rows of the table require the earlier results.
 */
#include "merge/integration/rollback_publication.hpp"

#include <span>
#include <utility>

#include "checked/entry.hpp"
#include "merge/integration/candidate.hpp"
#include "merge/integration/conf_integrity.hpp"
#include "records/exclude_block.hpp"

namespace qvt::merge::integration {
namespace {

namespace v1 = merge_record::v1;
using model::ErrorCode;
using participants::RollbackClass;

// Relative to the root and written with forward slashes, since the same constant names the file on
// disk and the index entry that index_state compares.
constexpr std::string_view kLockPath = "qvt.conf/qvt.lock.yml";

// A view without a copy, so text must outlive every use of the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Every refusal built here carries the same code and the root member, so missing evidence and a
// wrong state both reach the caller as a merge that needs recovery.
model::ModelError evidence_refusal(std::string message) {
    return model::ModelError(ErrorCode::MergeRecoveryRequired, std::move(message)).with_member("@root", ".");
}

// Resumable counts as Before so that a write or removal cut short is run again by
// execute_v1_evidence_rollback, which acts on Before alone. As After, half-done work would pass
// for finished; as Ambiguous, it could not be resumed.
RollbackClass class_of_checked(checked::CheckedArtifactState state) {
    switch (state) {
        case checked::CheckedArtifactState::Complete: return RollbackClass::After;
        case checked::CheckedArtifactState::NotStarted:
        case checked::CheckedArtifactState::Resumable: return RollbackClass::Before;
        case checked::CheckedArtifactState::Ambiguous: break;
    }
    return RollbackClass::Ambiguous;
}

}  // namespace

namespace artifact_facts {

// A fact that is neither missing nor exact ends as Other, which classify_file turns into
// Ambiguous. A failed observation comes back as an error instead, so it cannot be mistaken for a
// state of the file.
model::Result<ArtifactFact> observe(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                    std::string_view path) {
    const std::string label = "workspace artifact '" + std::string(path) + "'";
    const checked::CheckedArtifactFact fact = QVT_TRY(
        checked::observe_filesystem_artifact_in(fs, root, path, ErrorCode::MergeRecoveryRequired, label));
    if (fact.is_missing()) {
        return ArtifactFact{ArtifactFact::Missing{}};
    }
    if (fact.is_exact()) {
        return ArtifactFact{ArtifactFact::Present{std::string(fact.bytes().begin(), fact.bytes().end())}};
    }
    return ArtifactFact{ArtifactFact::Other{}};
}

// The source is what must be there now, the goal what replaces it. Both are string views, so
// swapping them still compiles; in a rollback the source is the candidate's text and the goal the
// baseline's.
model::Result<void> write_checked(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                  std::string_view path, std::string_view source, std::string_view goal) {
    return checked::replace_merge_root_artifact(fs, root, path, bytes_of(source), bytes_of(goal));
}

model::Result<void> remove_exact(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                 std::string_view path, std::string_view source) {
    return checked::remove_merge_root_artifact(fs, root, path, bytes_of(source));
}

// Ask with the same path, source and goal that write_checked gets, so that the answer concerns
// that very replacement.
model::Result<RollbackClass> classify_write(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                            std::string_view path, std::string_view source, std::string_view goal) {
    return class_of_checked(
        QVT_TRY(checked::classify_replace_merge_root_artifact(fs, root, path, bytes_of(source), bytes_of(goal))));
}

}  // namespace artifact_facts

namespace evidence {
namespace {

using artifact_facts::ArtifactFact;

// The pointer refers into the record and is valid only while the record lives unchanged.
// candidate_v1 follows the same rule, while the marker path and composition commit helpers return
// copies.
model::Result<const v1::PublicationProgress*> publication_v1(const v1::MergeOperationRecordV1& record) {
    if (!record.publication) {
        return std::unexpected(evidence_refusal("publication progress is missing"));
    }
    return &*record.publication;
}

model::Result<const v1::PublicationCandidate*> candidate_v1(const v1::MergeOperationRecordV1& record) {
    const v1::PublicationProgress* publication = QVT_TRY(publication_v1(record));
    if (!publication->candidate) {
        return std::unexpected(evidence_refusal("publication evidence has no immutable candidate"));
    }
    return &*publication->candidate;
}

model::Result<std::string> marker_path_v1(const v1::MergeOperationRecordV1& record) {
    const v1::PublicationProgress* publication = QVT_TRY(publication_v1(record));
    if (!publication->candidate_marker_path) {
        return std::unexpected(evidence_refusal("publication evidence has no marker path"));
    }
    return *publication->candidate_marker_path;
}

model::Result<std::string> composition_commit_v1(const v1::MergeOperationRecordV1& record) {
    const v1::PublicationProgress* publication = QVT_TRY(publication_v1(record));
    if (!publication->composition_commit) {
        return std::unexpected(evidence_refusal("publication evidence has no composition commit"));
    }
    return *publication->composition_commit;
}

// The commit the composition commit was made on; none over an unborn root.
model::Result<std::optional<std::string>> evidence_parent_v1(const v1::MergeOperationRecordV1& record) {
    if (!record.accepted_workspace) {
        return std::unexpected(evidence_refusal("publication evidence has no accepted-workspace root base"));
    }
    const auto& base = record.accepted_workspace->root.base.value;
    if (const auto* attached = std::get_if<v1::AcceptedRootBaseV1::BornAttached>(&base)) {
        return std::optional<std::string>(attached->commit);
    }
    if (const auto* detached = std::get_if<v1::AcceptedRootBaseV1::BornDetached>(&base)) {
        return std::optional<std::string>(detached->commit);
    }
    // Success without a value, which is distinct from the error for a missing accepted workspace.
    // Callers pass it on as "no parent commit".
    return std::optional<std::string>();
}

// The comparison is purely lexical and resolves no links. With root /w, an exclude file at
// /w/a/exclude gives "a/exclude", while /x/exclude gives "../x/exclude" and is refused, so the
// later reads and writes get no path that climbs out of the root.
model::Result<std::string> boundary_relative(const std::filesystem::path& root) {
    const std::filesystem::path exclude = records::workspace_exclude_path(root);
    const std::filesystem::path relative = exclude.lexically_relative(root);
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
        return std::unexpected(evidence_refusal("workspace boundary escaped root"));
    }
    return relative.generic_string();
}

// After is tested first: a file whose before and after forms are equal is after.
RollbackClass classify_file(const ArtifactFact& fact, std::string_view before, std::string_view after,
                            bool absent_is_after) {
    // Absence is a finished state only for a file whose rollback is its removal. For the boundary
    // and the lock, which must return to a baseline text, a missing file matches neither side.
    if (std::holds_alternative<ArtifactFact::Missing>(fact.value)) {
        return absent_is_after ? RollbackClass::After : RollbackClass::Ambiguous;
    }
    if (const auto* present = std::get_if<ArtifactFact::Present>(&fact.value)) {
        // With absent_is_after set, the after text is ignored: a file that is still present cannot
        // be After, whatever its bytes.
        if (present->bytes == after && !absent_is_after) {
            return RollbackClass::After;
        }
        if (present->bytes == before) {
            return RollbackClass::Before;
        }
    }
    return RollbackClass::Ambiguous;
}

// The executing step is the one whose own file may hold a half-done write. That file is judged by
// the checked layer's classifier, which knows a resumable state; the others get a plain read and
// must match one of their two forms exactly. With no executing step, all three files get the plain
// read.
model::Result<EvidenceFileStates> file_states(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                              const v1::MergeOperationRecordV1& record, std::optional<Step> executing) {
    const v1::PublicationCandidate& candidate = *QVT_TRY(candidate_v1(record));
    const integrity::ConfIntegrityStates integrity = QVT_TRY(integrity::states(fs, root, candidate));
    EvidenceFileStates states;
    // Kept apart from the classes because equal texts leave nothing to write. The decision table
    // uses these flags to refuse Before for such a file.
    states.boundary_unchanged = candidate.boundary_text == candidate.baseline_boundary_text;
    states.lock_unchanged = candidate.lock_yaml == candidate.baseline_lock_yaml;

    const std::string boundary = QVT_TRY(boundary_relative(root));
    if (executing == Step::Boundary) {
        states.boundary = QVT_TRY(
            artifact_facts::classify_write(fs, root, boundary, candidate.boundary_text, candidate.baseline_boundary_text));
    } else {
        states.boundary = classify_file(QVT_TRY(artifact_facts::observe(fs, root, boundary)), candidate.boundary_text,
                                        candidate.baseline_boundary_text, false);
    }
    if (executing == Step::Lock) {
        states.lock = QVT_TRY(
            artifact_facts::classify_write(fs, root, kLockPath, candidate.lock_yaml, candidate.baseline_lock_yaml));
    } else {
        states.lock = classify_file(QVT_TRY(artifact_facts::observe(fs, root, kLockPath)), candidate.lock_yaml,
                                    candidate.baseline_lock_yaml, false);
    }
    const std::string marker = QVT_TRY(marker_path_v1(record));
    if (executing == Step::Marker) {
        states.marker = class_of_checked(
            QVT_TRY(checked::classify_remove_merge_root_artifact(fs, root, marker, bytes_of(candidate.marker_yaml))));
    } else {
        states.marker =
            classify_file(QVT_TRY(artifact_facts::observe(fs, root, marker)), candidate.marker_yaml, "", true);
    }
    // The merge marker may be gone only once the conf-integrity marker is back at its baseline.
    const bool marker_stands = integrity.matches_baseline ||
                               (integrity.matches_candidate && states.marker != RollbackClass::After);
    // With the conf-integrity marker at its baseline, the merge marker's class stands, present or
    // gone. With it still at the candidate form, a present marker stays Before but a missing one
    // becomes Ambiguous, as the Marker step cannot leave that combination. If it matches neither
    // form, the class is Ambiguous too.
    if (!marker_stands) {
        states.marker = RollbackClass::Ambiguous;
    }
    return states;
}

// Asks two separate questions of the index: does it hold the published files, and does it hold the
// baseline with the merge marker absent. The working tree plays no part here.
model::Result<RollbackClass> index_state(const git::GitReader& git, const std::filesystem::path& root,
                                         const v1::MergeOperationRecordV1& record) {
    const v1::PublicationCandidate& candidate = *QVT_TRY(candidate_v1(record));
    const std::string marker = QVT_TRY(marker_path_v1(record));
    const std::vector<git::GitCandidateFile> published = candidate_files_of(candidate, marker);
    const bool before = QVT_TRY(git.index_entries_match_candidate_files(root.string(), published, {}));
    // The after form is the baseline lock with no merge marker entry; append_baseline adds what
    // the conf-integrity marker needs to whichever of the two lists fits.
    std::vector<git::GitCandidateFile> restored = {{std::string(kLockPath), candidate.baseline_lock_yaml}};
    std::vector<std::string> absent = {marker};
    integrity::append_baseline(candidate, restored, absent);
    const bool after = QVT_TRY(git.index_entries_match_candidate_files(root.string(), restored, absent));
    // Equal answers decide nothing. Two false answers mean the index fits neither form, two true
    // ones that it fits both, so the step could not tell whether it had run.
    if (before == after) {
        return RollbackClass::Ambiguous;
    }
    return before ? RollbackClass::Before : RollbackClass::After;
}

// True only for an attached HEAD on the candidate's root branch, at the expected commit, with no
// git operation in progress. At the composition commit the commit itself is checked as well; at
// the parent its identity is enough.
model::Result<bool> exact_evidence_head(const git::GitReader& git, const std::filesystem::path& root,
                                        const v1::MergeOperationRecordV1& record, bool at_composition) {
    if (QVT_TRY(git.repository_state(root.string())) != git::GitRepositoryState::None) {
        return false;
    }
    const v1::PublicationProgress& publication = *QVT_TRY(publication_v1(record));
    const v1::PublicationCandidate& candidate = *QVT_TRY(candidate_v1(record));
    const std::optional<std::string> expected =
        at_composition ? publication.composition_commit : QVT_TRY(evidence_parent_v1(record));
    const git::GitHeadState head = QVT_TRY(git.head(root.string()));
    if (head.detached || head.branch != candidate.root_branch || head.commit != expected) {
        return false;
    }
    if (!at_composition) {
        return true;
    }
    const std::string composition = QVT_TRY(composition_commit_v1(record));
    const std::optional<std::string> parent = QVT_TRY(evidence_parent_v1(record));
    const std::vector<git::GitCandidateFile> files = QVT_TRY(candidate_files(record));
    // A matching commit id is not sufficient: parent, files and message must also be those the
    // record implies, because the rollback is about to move the branch off this commit.
    auto verified = git.verify_qvt_paths_commit(root.string(), git::GitScopedCommitInputs{parent, std::nullopt, std::nullopt},
                                                composition, files, composition_message(record));
    if (!verified) {
        // These three codes mean that the commit is not the expected one, which is an answer of
        // false. Other errors leave the question open and are returned, so that they do not turn
        // into a classification.
        const ErrorCode code = verified.error().code();
        if (code == ErrorCode::MergeDrift || code == ErrorCode::MergeRecoveryRequired ||
            code == ErrorCode::MergeRecordUnreadable) {
            return false;
        }
        return std::unexpected(std::move(verified).error());
    }
    return true;
}

// Both HEAD questions are asked for each step, since the table needs to see when both or neither
// hold. The reads are separate and form no single snapshot, so they rely on the locks the callers
// hold.
model::Result<RollbackClass> observe_with(const filesystem::FileSystem& fs, const git::GitReader& git,
                                          const std::filesystem::path& root, const v1::MergeOperationRecordV1& record,
                                          Step step, std::optional<Step> executing) {
    const bool at_composition = QVT_TRY(exact_evidence_head(git, root, record, true));
    const bool at_parent = QVT_TRY(exact_evidence_head(git, root, record, false));
    const EvidenceFileStates files = QVT_TRY(file_states(fs, root, record, executing));
    const RollbackClass index = QVT_TRY(index_state(git, root, record));
    return classify_v1_evidence_rollback(step, at_composition, at_parent, files, index);
}

}  // namespace

// Each row demands the results of the steps before it. Take HEAD at the parent, the boundary
// After, and lock, marker and index all Before with differing lock texts: EvidenceCommit and
// Boundary answer After, Lock answers Before, and Marker, Index and Complete answer Ambiguous
// because their predecessors are not done.
RollbackClass classify_v1_evidence_rollback(Step step, bool head_at_composition, bool head_at_parent,
                                            const EvidenceFileStates& files, RollbackClass index) {
    using RC = RollbackClass;
    const bool all_after = files.boundary == RC::After && files.lock == RC::After && files.marker == RC::After &&
                           index == RC::After;
    // The forms an interrupted publication can leave: the marker not yet removed with nothing
    // else unclassifiable, or everything already back.
    const bool publishable = (files.marker == RC::Before && files.boundary != RC::Ambiguous &&
                              files.lock != RC::Ambiguous && index != RC::Ambiguous) ||
                             all_after;
    // If both HEAD flags are set, neither the commit row's before condition nor this one holds, so
    // every step comes out Ambiguous.
    const bool parent = head_at_parent && !head_at_composition;
    // After wins when both conditions hold, and neither gives Ambiguous. A step that could count
    // as done is therefore not run again.
    const auto pick = [](bool before, bool after) {
        return after ? RC::After : (before ? RC::Before : RC::Ambiguous);
    };
    switch (step) {
        case Step::EvidenceCommit:
            return pick(head_at_composition && !head_at_parent && publishable, parent && publishable);
        case Step::Boundary:
            // A boundary whose two texts are equal can be After but not Before, so execution does
            // not rewrite it. The lock row below follows the same rule.
            return pick(parent && publishable && files.boundary == RC::Before && !files.boundary_unchanged,
                        parent && publishable && files.boundary == RC::After);
        case Step::Lock: {
            const bool ready = parent && files.boundary == RC::After && publishable;
            return pick(ready && files.lock == RC::Before && !files.lock_unchanged, ready && files.lock == RC::After);
        }
        // The publishable test is left out here on purpose of the sequence: once the marker is
        // gone and the index is still Before, publishable is false, yet this step is After and
        // Index is Before. In that window the three earlier rows answer Ambiguous, so a caller
        // must ask about the step it stands at, not about one already passed.
        case Step::Marker: {
            const bool ready = parent && files.boundary == RC::After && files.lock == RC::After && index != RC::Ambiguous;
            return pick(ready && files.marker == RC::Before, ready && files.marker == RC::After);
        }
        case Step::Index: {
            const bool ready =
                parent && files.boundary == RC::After && files.lock == RC::After && files.marker == RC::After;
            return pick(ready && index == RC::Before, ready && index == RC::After);
        }
        // An observation without a mutation: it is After or Ambiguous, so
        // execute_v1_evidence_rollback refuses it at its first check.
        case Step::Complete: return pick(false, parent && all_after);
    }
    return RC::Ambiguous;
}

model::Result<RollbackClass> observe_v1_evidence_rollback(const filesystem::FileSystem& fs, const git::GitReader& git,
                                                          const std::filesystem::path& root,
                                                          const v1::MergeOperationRecordV1& record, Step step) {
    const v1::PublicationProgress& publication = *QVT_TRY(publication_v1(record));
    if (!publication.candidate) {
        return std::unexpected(evidence_refusal("publication-evidence rollback has no immutable candidate"));
    }
    // The step is passed twice: first to pick the row of the table, then to say whose file may
    // hold an interrupted write.
    return observe_with(fs, git, root, record, step, step);
}

model::Result<void> execute_v1_evidence_rollback(const filesystem::FileSystem& fs, const git::GitReader& git,
                                                 const git::GitLocalWork& work, const git::GitPreservation& preservation,
                                                 const std::filesystem::path& root,
                                                 const v1::MergeOperationRecordV1& record, Step step,
                                                 std::int64_t signed_at_ms) {
    // The state is read again right before acting, even if the caller has just observed it. After
    // is refused like Ambiguous, so a caller that finds a step finished must move on without
    // calling this.
    if (QVT_TRY(observe_v1_evidence_rollback(fs, git, root, record, step)) != RollbackClass::Before) {
        return std::unexpected(evidence_refusal("publication-evidence rollback is not at the exact before state"));
    }
    const v1::PublicationCandidate& candidate = *QVT_TRY(candidate_v1(record));
    switch (step) {
        // Parent, files and message are obtained from the same helpers that exact_evidence_head
        // uses, so the commit handed over for rollback is the one just verified. Only here does
        // the signing time go along.
        case Step::EvidenceCommit: {
            const std::string composition = QVT_TRY(composition_commit_v1(record));
            const std::optional<std::string> parent = QVT_TRY(evidence_parent_v1(record));
            const std::vector<git::GitCandidateFile> files = QVT_TRY(candidate_files(record));
            return preservation.rollback_qvt_paths_commit_checked(
                root.string(), git::GitScopedCommitInputs{parent, std::nullopt, signed_at_ms}, candidate.root_branch,
                composition, files, composition_message(record));
        }
        // The same texts in the same order as in file_states, so a replacement interrupted here is
        // recognised as this one on the next observation.
        case Step::Boundary: {
            const std::string boundary = QVT_TRY(boundary_relative(root));
            return artifact_facts::write_checked(fs, root, boundary, candidate.boundary_text,
                                                 candidate.baseline_boundary_text);
        }
        case Step::Lock:
            return artifact_facts::write_checked(fs, root, kLockPath, candidate.lock_yaml, candidate.baseline_lock_yaml);
        // The conf-integrity marker goes back first. If a crash falls between the two changes,
        // file_states sees it at baseline with the merge marker still Before, and the step runs
        // again, calling restore a second time. In the reverse order the crash would leave a
        // missing marker beside the candidate form, which is Ambiguous and cannot be resumed.
        case Step::Marker: {
            // The checked layer's errors name their file; the conf-integrity marker's own do not.
            if (auto restored = integrity::restore(fs, root, candidate); !restored) {
                model::ModelError error = std::move(restored).error();
                // The text is built before error is moved from, because it includes the old
                // message.
                std::string message = "could not roll back '" + std::string(integrity::marker_path) +
                                      "': " + error.message();
                return std::unexpected(std::move(error).with_message(std::move(message)));
            }
            const std::string marker = QVT_TRY(marker_path_v1(record));
            return artifact_facts::remove_exact(fs, root, marker, candidate.marker_yaml);
        }
        // Stages the published paths after their files have been taken back; the table lets this
        // step start only when boundary, lock and marker are all After. Earlier staging would pick
        // up published content again. The list includes the merge marker's path, whose entry must
        // disappear for index_state to report After.
        case Step::Index: {
            const std::string marker = QVT_TRY(marker_path_v1(record));
            std::vector<std::string> paths;
            for (const git::GitCandidateFile& file : candidate_files_of(candidate, marker)) {
                paths.push_back(file.path);
            }
            QVT_TRY(work.stage_paths(root.string(), paths));
            return {};
        }
        case Step::Complete: break;
    }
    return std::unexpected(evidence_refusal("complete evidence rollback has no physical mutation"));
}

// Without a candidate or a composition commit, or with the evidence already marked as rolled back,
// this succeeds without reading the disk or git.
model::Result<void> preflight_v1_evidence(const filesystem::FileSystem& fs, const git::GitReader& git,
                                          const std::filesystem::path& root, const v1::MergeOperationRecordV1& record) {
    const auto& publication = record.publication;
    if (!publication || !publication->candidate || !publication->composition_commit ||
        publication->evidence_rolled_back) {
        return {};
    }
    // Both Before and After pass, so a root whose branch has already moved back is accepted as
    // long as its files and index are still in a recognised form. No step is named as executing,
    // so every file must match by its plain bytes.
    if (QVT_TRY(observe_with(fs, git, root, record, Step::EvidenceCommit, std::nullopt)) == RollbackClass::Ambiguous) {
        return std::unexpected(
            evidence_refusal("publication evidence is not at an exact rollback-representable state"));
    }
    return {};
}

// Looks at two files only; HEAD, the index, the lock and the conf-integrity marker do not enter
// the answer. A missing boundary gives false, not an error, whereas a record without a candidate
// or marker path is an error.
model::Result<bool> v1_evidence_residue_after_selected_root_is_exact(const filesystem::FileSystem& fs,
                                                                     const std::filesystem::path& root,
                                                                     const v1::MergeOperationRecordV1& record) {
    const v1::PublicationCandidate& candidate = *QVT_TRY(candidate_v1(record));
    const std::string boundary_path = QVT_TRY(boundary_relative(root));
    const ArtifactFact boundary = QVT_TRY(artifact_facts::observe(fs, root, boundary_path));
    const std::string marker_path = QVT_TRY(marker_path_v1(record));
    const ArtifactFact marker = QVT_TRY(artifact_facts::observe(fs, root, marker_path));
    const auto* present = std::get_if<ArtifactFact::Present>(&boundary.value);
    return present != nullptr && present->bytes == candidate.baseline_boundary_text &&
           std::holds_alternative<ArtifactFact::Missing>(marker.value);
}

}  // namespace evidence

}  // namespace qvt::merge::integration
