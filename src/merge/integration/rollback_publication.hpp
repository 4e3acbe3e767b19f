#pragma once

// Taking a publication back at the workspace root, one journalled step at a time: the evidence
// commit first (the root branch moved back to the commit it was made on), then the exclude
// file's boundary, the lock, the merge marker (after the conf-integrity marker is back at its
// baseline) and the index. Every step is observed as exactly before it, exactly after it, or
// neither; it is executed only from before, so a step cut short by a crash is found again and
// finished, and a finished one is never run twice.
//
// Also the root's own files as the rollback reads and writes them: one exact read, and the
// crash-safe replacement and removal of the checked artifact layer. Callers hold the merge's
// mutation lease and the workspace mutator lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/git_local_work.hpp"
#include "git/git_reader.hpp"
#include "git/merge/git_preservation.hpp"
#include "merge/integration/rollback_participant.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"

namespace qvt::merge::integration {

namespace artifact_facts {

// What one exact read found at a root path: nothing, a regular file's stable bytes, or anything
// else (a directory, a link, a file that changed while read).
struct ArtifactFact {
    struct Missing {
        friend bool operator==(const Missing&, const Missing&) = default;
    };
    struct Present {
        std::string bytes;
        friend bool operator==(const Present&, const Present&) = default;
    };
    struct Other {
        friend bool operator==(const Other&, const Other&) = default;
    };
    std::variant<Missing, Present, Other> value;
    friend bool operator==(const ArtifactFact&, const ArtifactFact&) = default;
};

[[nodiscard]] model::Result<ArtifactFact> observe(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                  std::string_view path);
// Replaces the file whose bytes are exactly `source` by `goal`, crash-safely.
[[nodiscard]] model::Result<void> write_checked(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                std::string_view path, std::string_view source,
                                                std::string_view goal);
[[nodiscard]] model::Result<void> remove_exact(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                               std::string_view path, std::string_view source);
// The replacement's class: finished is After, not begun or finishable by running it again is
// Before.
[[nodiscard]] model::Result<participants::RollbackClass> classify_write(const filesystem::FileSystem& fs,
                                                                        const std::filesystem::path& root,
                                                                        std::string_view path, std::string_view source,
                                                                        std::string_view goal);

}  // namespace artifact_facts

namespace evidence {

using participants::RollbackClass;
using Step = merge_record::v1::EvidenceRollbackStepV1;

struct EvidenceFileStates {
    bool boundary_unchanged = false;
    bool lock_unchanged = false;
    RollbackClass boundary = RollbackClass::Ambiguous;
    RollbackClass lock = RollbackClass::Ambiguous;
    RollbackClass marker = RollbackClass::Ambiguous;
    friend bool operator==(const EvidenceFileStates&, const EvidenceFileStates&) = default;
};

// The decision table of one step over what was read; no I/O.
[[nodiscard]] RollbackClass classify_v1_evidence_rollback(Step step, bool head_at_composition, bool head_at_parent,
                                                          const EvidenceFileStates& files, RollbackClass index);

[[nodiscard]] model::Result<RollbackClass> observe_v1_evidence_rollback(const filesystem::FileSystem& fs,
                                                                        const git::GitReader& git,
                                                                        const std::filesystem::path& root,
                                                                        const merge_record::v1::MergeOperationRecordV1& record,
                                                                        Step step);
// Runs `step` from its exact before state; anything else is refused before a write. The branch
// moved back by the evidence commit's step logs the move at `signed_at_ms` (the request's clock).
[[nodiscard]] model::Result<void> execute_v1_evidence_rollback(const filesystem::FileSystem& fs,
                                                               const git::GitReader& git,
                                                               const git::GitLocalWork& work,
                                                               const git::GitPreservation& preservation,
                                                               const std::filesystem::path& root,
                                                               const merge_record::v1::MergeOperationRecordV1& record,
                                                               Step step, std::int64_t signed_at_ms);
// Whether the root's publication evidence is in a form these steps can take back; nothing to
// check without an evidence commit, or once it is rolled back.
[[nodiscard]] model::Result<void> preflight_v1_evidence(const filesystem::FileSystem& fs, const git::GitReader& git,
                                                        const std::filesystem::path& root,
                                                        const merge_record::v1::MergeOperationRecordV1& record);
// The boundary is back at its baseline text and the merge marker gone.
[[nodiscard]] model::Result<bool> v1_evidence_residue_after_selected_root_is_exact(
    const filesystem::FileSystem& fs, const std::filesystem::path& root,
    const merge_record::v1::MergeOperationRecordV1& record);

}  // namespace evidence

}  // namespace qvt::merge::integration
