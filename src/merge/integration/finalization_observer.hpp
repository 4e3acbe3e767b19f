#pragma once

// The finalization observer: whether a merge whose participants all reached their outcome may
// enter finalizing (every participant exactly at its successful outcome) and freeze its accepted
// workspace (built from exactly the inputs the record names). It only reads; a step that matches
// is a fact sealed to the record, one that does not is refused and the record stays as it was.
// Also the exact checks publication and recovery re-use: participant outcomes, the accepted root,
// the frozen manifest, managed root files and the real directories the system writes under.

#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "checked/volume_ways.hpp"
#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "git/merge/merge_types.hpp"
#include "merge/authority/bound_value.hpp"
#include "merge/authority/observation.hpp"
#include "merge/integration/publication_observer.hpp"
#include "model/attribution.hpp"
#include "model/error.hpp"

namespace qvt::merge::integration::finalization {

// ParticipantsComplete, Acceptance or Publication (the publication observer's, which draws the
// candidate's marker identifier from `marker_ids`); any other kind is MergePhaseUnsupported.
// Repositories are found under the snapshot's canonical root through `fs`.
[[nodiscard]] model::Result<authority::BoundExactObservation> observe_finalization(
    const git::GitReader& git, const filesystem::FileSystem& fs,
    const std::optional<model::OperationAttribution>& attribution, const authority::StoredV1Record& snapshot,
    const authority::BoundObservationRequest& request, const publication::MarkerIdSource& marker_ids,
    ExactMembers* members = nullptr);

// The accepted workspace as a freeze transition, or, when the selected root committed metadata
// that cannot be accepted, that drift (once: a drift already recorded returns the error).
// `members` as `verify_participant_outcomes` takes it.
[[nodiscard]] model::Result<authority::ExactObservationFact> acceptance(const git::GitReader& git,
                                                                        const filesystem::FileSystem& fs,
                                                                        const authority::StoredV1Record& snapshot,
                                                                        ExactMembers* members = nullptr);

// What keeps the user's work made on top of a member's merge result when the merge is taken back,
// as run where it works from `volume`.
[[nodiscard]] inline std::string preserve_keeps_work_on_top(const checked::AbortVolume& volume = {}) {
    return volume.abort("`qvt merge --abort --preserve`") +
           " keeps it (commits under a backup ref, uncommitted changes in a stash) and takes the merge back";
}

// Why a plain abort refuses a member with work on top of its merge result, and the command that
// keeps the work, as run where it works from `volume`.
[[nodiscard]] inline std::string work_on_top_would_be_lost(const checked::AbortVolume& volume = {}) {
    return "work made on top of the merge result would be discarded; " + preserve_keeps_work_on_top(volume);
}

// Every selected participant (the root too when asked) settled in a success state and its live
// repository exactly there: no operation in progress, HEAD attached to its branch at its result,
// nothing staged, changed, untracked or conflicted. With `LeftToReverseLane`, a member other than
// the root may have moved on from its result on its branch, committed or not. With `members`, the
// members a finding of this request covers as far as `reuse` goes are not opened again (the root
// always is), and a scan that finds every member exact is noted there.
[[nodiscard]] model::Result<void> verify_participant_outcomes(const git::GitReader& git,
                                                              const filesystem::FileSystem& fs,
                                                              const authority::StoredV1Record& snapshot,
                                                              bool include_root,
                                                              MemberWork work = MemberWork::Drift,
                                                              ExactMembers* members = nullptr,
                                                              MemberReuse reuse = MemberReuse::SameVersion);

// The root still stands exactly where the frozen acceptance found it: HEAD at its base, manifest
// and lock (index and worktree) the accepted bytes.
[[nodiscard]] model::Result<void> verify_accepted_root(const git::GitReader& git, const filesystem::FileSystem& fs,
                                                       const authority::StoredV1Record& snapshot);
[[nodiscard]] model::Result<void> verify_frozen_manifest(const git::GitReader& git,
                                                         const filesystem::FileSystem& fs,
                                                         const authority::StoredV1Record& snapshot);

// The index entries and the worktree files under `root` hold exactly `files`.
[[nodiscard]] model::Result<bool> exact_files(const filesystem::FileSystem& fs, const git::GitReader& git,
                                              const std::filesystem::path& root,
                                              const std::vector<git::GitCandidateFile>& files);

// The UTF-8 text of `path` in `commit`; missing or not text is AcceptanceInputDrift naming the root.
[[nodiscard]] model::Result<std::string> committed_text(const git::GitReader& git, const std::filesystem::path& root,
                                                        const std::string& commit, const std::string& path);

// No existing component of "qvt.conf" (resp. "qvt.conf/markers" and ".git/info") below the root
// is anything but a real directory.
[[nodiscard]] model::Result<void> verify_metadata_path_parent(const filesystem::FileSystem& fs,
                                                              const std::filesystem::path& root);
[[nodiscard]] model::Result<void> verify_publication_path_parents(const filesystem::FileSystem& fs,
                                                                  const std::filesystem::path& root);

// A merge in recovery from finalizing stands exactly where it left: without a frozen acceptance,
// the acceptance can still be built (its drift becomes RecoveryEvidenceMismatch with the same
// message); with one, the publication stands exactly at its recorded step.
[[nodiscard]] model::Result<void> verify_finalization_recovery_origin(const git::GitReader& git,
                                                                      const filesystem::FileSystem& fs,
                                                                      const authority::StoredV1Record& snapshot);
// The recovery observation of a finalizing origin: the verified origin, bound to the request.
[[nodiscard]] model::Result<authority::BoundExactObservation> observe_finalization_recovery(
    const git::GitReader& git, const filesystem::FileSystem& fs, const authority::StoredV1Record& snapshot,
    const authority::BoundObservationRequest& request);

// The ambiguous fact: the merge enters recovery from its current state. Terminal and recovery
// states have none.
[[nodiscard]] model::Result<authority::ExactObservationFact> ambiguity(const authority::StoredV1Record& snapshot);

}  // namespace qvt::merge::integration::finalization
