#pragma once

// Whether the root's publication stands where an open record says it does, answered on the
// record's status view without changing anything: the candidate's files and composition message,
// the digests of the three root files publication writes, the state of the root's evidence commit,
// and whether a root finalization or an interrupted evidence rollback stands exactly.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "git/merge/merge_types.hpp"
#include "merge_record/status_view.hpp"
#include "merge_record/v1/enums.hpp"
#include "merge_record/v1/publication.hpp"
#include "model/error.hpp"

namespace qvt::merge::integration {

// The root's evidence commit: HEAD verified as the composition commit of exactly the candidate
// files on the expected parent, or anything else. No value means there is none (HEAD is the
// evidence parent, or unborn without one).
struct RootEvidenceObservation {
    struct Exact {
        git::GitScopedCommitResult commit;
        friend bool operator==(const Exact&, const Exact&) = default;
    };
    struct Mismatch {
        friend bool operator==(const Mismatch&, const Mismatch&) = default;
    };
    std::variant<Exact, Mismatch> value;
    friend bool operator==(const RootEvidenceObservation&, const RootEvidenceObservation&) = default;
};

// Lowercase hexadecimal SHA-256 of the whole file; none when it cannot be read.
[[nodiscard]] std::optional<std::string> file_sha256(const filesystem::FileSystem& fs, const std::filesystem::path& path);

// The frozen candidate; MergeRecordUnreadable without progress or candidate.
[[nodiscard]] model::Result<const merge_record::v1::PublicationCandidate*> candidate_view(
    const merge_record::v1::PublicationProgress* progress);
[[nodiscard]] model::Result<std::vector<git::GitCandidateFile>> candidate_files_view(
    const merge_record::MergeStatusRecordView& view);
[[nodiscard]] std::string composition_message_view(const merge_record::MergeStatusRecordView& view);

// Which prefix of the candidate's publication the root's lock, commit marker and exclude file
// show; none when they show none.
[[nodiscard]] model::Result<std::optional<merge_record::v1::PublicationPrefixV1>> classify_candidate_publication_view(
    const filesystem::FileSystem& fs, const std::filesystem::path& root, const merge_record::MergeStatusRecordView& view);

// The commit the evidence commit sits on: the selected root's result, else the baseline's HEAD.
[[nodiscard]] model::Result<std::optional<std::string>> evidence_parent_view(
    const merge_record::MergeStatusRecordView& view);

[[nodiscard]] model::Result<std::optional<RootEvidenceObservation>> observe_root_evidence_view(
    const git::GitReader& git, const std::filesystem::path& root, const merge_record::MergeStatusRecordView& view);

// The root is exactly finalized: evidence commit verified, files at an allowed prefix, no
// operation in progress, and nothing in its status but candidate files.
[[nodiscard]] model::Result<bool> root_finalization_is_exact_view(const filesystem::FileSystem& fs,
                                                                  const git::GitReader& git,
                                                                  const std::filesystem::path& root,
                                                                  const merge_record::MergeStatusRecordView& view);

// A rollback stopped after undoing the evidence commit and before recording it: no evidence
// commit, the files at some prefix, and nothing in the status (renames' old paths included) but
// candidate files.
[[nodiscard]] model::Result<bool> interrupted_evidence_rollback_is_exact_view(
    const filesystem::FileSystem& fs, const git::GitReader& git, const std::filesystem::path& root,
    const merge_record::MergeStatusRecordView& view);

}  // namespace qvt::merge::integration
