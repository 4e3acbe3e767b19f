#pragma once

// The last rows of a rollback whose selected targets include the workspace root: its manifest and
// lock put back to the exact bytes the merge started from, one journalled step each, then proved
// complete. Each step is observed as exactly before it (the file still holds what the merge left,
// or a checked replacement of it was cut short), exactly after it, or neither; it is executed only
// from before. Also the final read that proves, at the rollback's end, that both files are the
// baseline's bytes, reading the root's directories by handle and twice. Nothing here journals;
// callers hold the merge's mutation lease and the workspace mutator lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "merge/integration/rollback_participant.hpp"
#include "merge/integration/rollback_publication.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"

namespace qvt::merge::integration::root_metadata {

using participants::RollbackClass;
using Step = merge_record::v1::RootMetadataRollbackStepV1;

// The root's manifest and lock as the merge left them: at the root participant's result commit,
// or the baseline's own texts when the root has none.
struct RootResultArtifacts {
    std::string manifest;
    std::string lock;
    friend bool operator==(const RootResultArtifacts&, const RootResultArtifacts&) = default;
};

// The manifest and lock read at one result commit of one root, kept for the rest of a command.
// A commit's files never change, so every later step of the rollback takes them from here rather
// than opening the root's repository and reading both from Git again: with the root rolled back
// first, each step of every member re-proves the root's metadata against them.
class ResultTexts {
public:
    [[nodiscard]] const RootResultArtifacts* find(const std::filesystem::path& root, const std::string& commit) const {
        return kept_ && kept_->root == root && kept_->commit == commit ? &kept_->texts : nullptr;
    }
    void keep(const std::filesystem::path& root, const std::string& commit, const RootResultArtifacts& texts) {
        kept_ = Kept{root, commit, texts};
    }

private:
    struct Kept {
        std::filesystem::path root;
        std::string commit;
        RootResultArtifacts texts;
    };
    std::optional<Kept> kept_;
};

struct SelectedRootBaselineDigests {
    std::string manifest_sha256;
    std::string lock_sha256;
};

// A present file holding `before` (when it differs from `after`) is Before, holding `after` is
// After; anything else Ambiguous.
[[nodiscard]] RollbackClass artifact_state(const artifact_facts::ArtifactFact& fact, std::string_view before,
                                           std::string_view after);

// With `kept`, the texts at the result commit are taken from it when it holds that commit's, and
// kept there once read.
[[nodiscard]] model::Result<RootResultArtifacts> selected_root_result_artifacts(
    const git::GitReader& git, const std::filesystem::path& root,
    const merge_record::v1::MergeOperationRecordV1& record, ResultTexts* kept = nullptr);

[[nodiscard]] model::Result<RollbackClass> observe_v1_root_metadata_rollback(
    const filesystem::FileSystem& fs, const git::GitReader& git, const std::filesystem::path& root,
    const merge_record::v1::MergeOperationRecordV1& record, Step step, ResultTexts* kept = nullptr);

// Runs `step` from its exact before state; anything else is refused before a write.
[[nodiscard]] model::Result<void> execute_v1_root_metadata_rollback(
    const filesystem::FileSystem& fs, const git::GitReader& git, const std::filesystem::path& root,
    const merge_record::v1::MergeOperationRecordV1& record, Step step, ResultTexts* kept = nullptr);

// Both files hold exactly the baseline's bytes, read without the checked layer; the baseline's
// digests are answered.
[[nodiscard]] model::Result<SelectedRootBaselineDigests> observe_v1_selected_root_baseline(
    const filesystem::FileSystem& fs, const std::filesystem::path& root,
    const merge_record::v1::MergeOperationRecordV1& record);

// One root file's bytes: every directory on the way opened by handle without following a link,
// the leaf a regular file, and metadata, identity and bytes the same when read a second time.
[[nodiscard]] model::Result<std::string> observe_final_artifact(const filesystem::FileSystem& fs,
                                                                const std::filesystem::path& root,
                                                                std::string_view path);

}  // namespace qvt::merge::integration::root_metadata
