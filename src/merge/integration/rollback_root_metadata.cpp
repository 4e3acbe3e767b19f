/*
 * Works out how far the workspace root's manifest and lock have been put back to the merge's
 * baseline, and replaces one of them at a time. Two pairs of texts drive it: the result texts,
 * found through the root participant's row, and the baseline texts in the record. Observation
 * compares the files on disk with both pairs and folds the two answers into one class for the
 * step; execution repeats that observation and writes only on Before. The manifest goes back
 * first, because the lock step accepts only a manifest already at its baseline text. The closing
 * proof takes another path, reading each file through directory handles and comparing it with the
 * baseline.
 */
#include "merge/integration/rollback_root_metadata.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.hpp"

namespace qvt::merge::integration::root_metadata {
namespace {

namespace v1 = merge_record::v1;
using artifact_facts::ArtifactFact;

constexpr std::string_view kRootManifestPath = "qvt.conf/qvt.yml";
constexpr std::string_view kRootLockPath = "qvt.conf/qvt.lock.yml";

// Gives the refusals built here one code, MergeRecoveryRequired, and ties them to the "@root"
// member, so callers can't tell them apart by code, only by message.
model::ModelError root_metadata_refusal(std::string message) {
    return model::ModelError(model::ErrorCode::MergeRecoveryRequired, std::move(message)).with_member("@root", ".");
}

model::ModelError noncanonical_artifact(std::string_view path) {
    return root_metadata_refusal("selected-root artifact '" + std::string(path) +
                                 "' is not a stable canonical regular file");
}

// Refers to the strings inside the record instead of copying them, so a value must not outlive the
// record or a change to its baseline texts.
struct BaselineTexts {
    const std::string& manifest;
    const std::string& lock;
};

// Tests both texts before dereferencing either; the first absent one is refused by name. A text
// that is present but empty passes.
model::Result<BaselineTexts> baseline_texts(const v1::MergeOperationRecordV1& record) {
    if (!record.baseline.manifest_yaml) {
        return std::unexpected(root_metadata_refusal("selected-root operation baseline has no manifest bytes"));
    }
    if (!record.baseline.lock_yaml) {
        return std::unexpected(root_metadata_refusal("selected-root operation baseline has no lock bytes"));
    }
    return BaselineTexts{*record.baseline.manifest_yaml, *record.baseline.lock_yaml};
}

// `path` picks the file, while `label` only words the refusal. A file absent from the commit is
// refused separately from one whose bytes are not UTF-8.
model::Result<std::string> text_at_result(const git::GitReader& git, const std::filesystem::path& root,
                                          const std::string& commit, std::string_view path, std::string_view label) {
    const std::optional<std::string> bytes = QVT_TRY(git.read_file_at_commit(root.string(), commit, std::string(path)));
    if (!bytes) {
        return std::unexpected(root_metadata_refusal("selected-root result has no " + std::string(label)));
    }
    if (!base::valid_utf8(*bytes)) {
        return std::unexpected(root_metadata_refusal("selected-root result " + std::string(label) + " is not UTF-8"));
    }
    return *bytes;
}

// The class of one file: the step's own file through the checked layer, so that a replacement cut
// short still counts as not done; any other file by one exact read.
model::Result<RollbackClass> file_class(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                        std::string_view path, bool executing, const std::string& result,
                                        const std::string& baseline) {
    // The result text is passed as the before side and the baseline as the after side, so Before
    // means the merge's text is still there and After means the file is restored.
    if (executing) {
        return artifact_facts::classify_write(fs, root, path, result, baseline);
    }
    return artifact_state(QVT_TRY(artifact_facts::observe(fs, root, path)), result, baseline);
}

// An I/O failure of the final read keeps the failure's own text.
model::ModelError io_refusal(const filesystem::IoError& error) { return root_metadata_refusal(error.text()); }

}  // namespace

RollbackClass artifact_state(const ArtifactFact& fact, std::string_view before, std::string_view after) {
    const auto* present = std::get_if<ArtifactFact::Present>(&fact.value);
    // Anything but a Present observation is Ambiguous at once, so a file that was not found
    // present never counts as either side.
    if (present == nullptr) {
        return RollbackClass::Ambiguous;
    }
    // The order matters when both texts are equal: with before and after both "a", a file holding
    // "a" answers After, and Before can't occur.
    if (present->bytes == after) {
        return RollbackClass::After;
    }
    if (present->bytes == before) {
        return RollbackClass::Before;
    }
    return RollbackClass::Ambiguous;
}

model::Result<RootResultArtifacts> selected_root_result_artifacts(const git::GitReader& git,
                                                                  const std::filesystem::path& root,
                                                                  const v1::MergeOperationRecordV1& record,
                                                                  ResultTexts* kept) {
    const auto row = record.participants.find("@root");
    if (row == record.participants.end()) {
        return std::unexpected(root_metadata_refusal("selected-root participant is missing"));
    }
    RootResultArtifacts result;
    // Without a resulting commit the baseline stands in as the result, so both pairs of texts are
    // equal and a file still holding them is classed After by `artifact_state`, though nothing was
    // rolled back.
    if (!row->second.resulting_commit) {
        if (!record.baseline.manifest_yaml) {
            return std::unexpected(root_metadata_refusal("selected-root baseline has no manifest bytes"));
        }
        if (!record.baseline.lock_yaml) {
            return std::unexpected(root_metadata_refusal("selected-root baseline has no lock bytes"));
        }
        result = {*record.baseline.manifest_yaml, *record.baseline.lock_yaml};
    } else {
        const std::string& commit = *row->second.resulting_commit;
        // A hit needs the same root and the same commit; the texts are copied out, so a later
        // `keep` that replaces the single entry doesn't disturb this result.
        if (const RootResultArtifacts* found = kept != nullptr ? kept->find(root, commit) : nullptr) {
            result = *found;
        } else {
            result.manifest = QVT_TRY(text_at_result(git, root, commit, kRootManifestPath, "manifest"));
            result.lock = QVT_TRY(text_at_result(git, root, commit, kRootLockPath, "lock"));
            // Reached only once both reads have succeeded, so a failed lock read can't leave a
            // manifest kept without its lock.
            if (kept != nullptr) {
                kept->keep(root, commit, result);
            }
        }
    }
    // Placed after both branches so that baseline and kept texts are checked too. The record is
    // passed in anew on each call, so its accepted texts are compared every time, byte for byte.
    if (record.accepted_workspace) {
        const v1::AcceptedMetadataBaseV1& accepted = record.accepted_workspace->metadata_base;
        if (accepted.manifest_exact_yaml != result.manifest || accepted.lock_exact_yaml != result.lock) {
            return std::unexpected(root_metadata_refusal("accepted root metadata does not match the selected-root result"));
        }
    }
    return result;
}

model::Result<RollbackClass> observe_v1_root_metadata_rollback(const filesystem::FileSystem& fs,
                                                               const git::GitReader& git,
                                                               const std::filesystem::path& root,
                                                               const v1::MergeOperationRecordV1& record, Step step,
                                                               ResultTexts* kept) {
    const RootResultArtifacts result = QVT_TRY(selected_root_result_artifacts(git, root, record, kept));
    const BaselineTexts baseline = QVT_TRY(baseline_texts(record));
    // The flag sends just the step's own file through the checked classification. For Complete
    // both flags are false, and both files get a plain observation.
    const RollbackClass manifest =
        QVT_TRY(file_class(fs, root, kRootManifestPath, step == Step::Manifest, result.manifest, baseline.manifest));
    const RollbackClass lock = QVT_TRY(file_class(fs, root, kRootLockPath, step == Step::Lock, result.lock, baseline.lock));
    using RC = RollbackClass;
    // Still what the merge left: not yet restored, or restored to bytes the merge never changed.
    const auto at_result = [](RC observed, const std::string& result_text, const std::string& baseline_text) {
        // Example: the merge changed only the lock, so the manifest is "m" in both texts and reads
        // After, yet counts as at the result. Had the merge made it "m2", a file holding "m" would
        // be restored and this would be false.
        return observed == RC::Before || (observed == RC::After && result_text == baseline_text);
    };
    const bool manifest_result = at_result(manifest, result.manifest, baseline.manifest);
    const bool lock_result = at_result(lock, result.lock, baseline.lock);
    const bool both_after = manifest == RC::After && lock == RC::After;
    switch (step) {
        case Step::Manifest:
            // The lock must still be as the merge left it. With result "L2" and baseline "L1", a
            // lock already holding "L1" makes `lock_result` false, and the step ends Ambiguous
            // whatever the manifest holds.
            if (lock_result && manifest == RC::Before) return RC::Before;
            if (lock_result && manifest == RC::After) return RC::After;
            break;
        case Step::Lock:
            // Requires the manifest to be at its baseline text already, which is what enforces the
            // order of the two writes.
            if (manifest == RC::After && lock == RC::Before) return RC::Before;
            if (both_after) return RC::After;
            break;
        case Step::Complete:
            // Tested before the next line because both hold when the merge changed neither file;
            // such a root answers After and needs no rollback. One changed file restored and the
            // other not matches neither line and ends Ambiguous.
            if (both_after) return RC::After;
            if (manifest_result && lock_result) return RC::Before;
            break;
    }
    return RC::Ambiguous;
}

model::Result<void> execute_v1_root_metadata_rollback(const filesystem::FileSystem& fs, const git::GitReader& git,
                                                      const std::filesystem::path& root,
                                                      const v1::MergeOperationRecordV1& record, Step step,
                                                      ResultTexts* kept) {
    // After is refused as well as Ambiguous, so a caller must observe first and skip a step that
    // is already done.
    if (QVT_TRY(observe_v1_root_metadata_rollback(fs, git, root, record, step, kept)) != RollbackClass::Before) {
        return std::unexpected(root_metadata_refusal("selected-root metadata rollback is not at its exact before state"));
    }
    // Comes after the observation, so a Complete step with both files restored is refused above
    // with the other message, and this one is seen only from Before.
    if (step == Step::Complete) {
        return std::unexpected(root_metadata_refusal("complete selected-root rollback has no physical mutation"));
    }
    // Derives the texts a second time, since the observation returns only a class. With `kept`
    // given, a result commit's texts now come from there instead of Git.
    const RootResultArtifacts result = QVT_TRY(selected_root_result_artifacts(git, root, record, kept));
    const BaselineTexts baseline = QVT_TRY(baseline_texts(record));
    if (step == Step::Manifest) {
        // Both texts are handed over: the one expected on disk and the one to put there.
        return artifact_facts::write_checked(fs, root, kRootManifestPath, result.manifest, baseline.manifest);
    }
    return artifact_facts::write_checked(fs, root, kRootLockPath, result.lock, baseline.lock);
}

model::Result<SelectedRootBaselineDigests> observe_v1_selected_root_baseline(const filesystem::FileSystem& fs,
                                                                             const std::filesystem::path& root,
                                                                             const v1::MergeOperationRecordV1& record) {
    const BaselineTexts baseline = QVT_TRY(baseline_texts(record));
    // The pairs hold pointers to the baseline texts, so neither text is copied; the manifest is
    // read first, and the first difference ends the check.
    for (const auto& [path, expected] : {std::pair{kRootManifestPath, &baseline.manifest}, std::pair{kRootLockPath, &baseline.lock}}) {
        if (QVT_TRY(observe_final_artifact(fs, root, path)) != *expected) {
            return std::unexpected(
                root_metadata_refusal("selected-root manifest and lock do not exactly match the operation baseline"));
        }
    }
    // These digests are the ones stored in the record, not computed from the bytes just read.
    return SelectedRootBaselineDigests{record.baseline.manifest_sha256, record.baseline.lock_sha256};
}

model::Result<std::string> observe_final_artifact(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                                  std::string_view path) {
    const std::filesystem::path relative(path);
    std::vector<std::string> components;
    for (const std::filesystem::path& component : relative) {
        const std::string name = component.string();
        // An emptied list is the sign of a bad path. For "qvt.conf/../x" the walk stops at ".."
        // and drops "qvt.conf"; a trailing slash gives an empty last component and is rejected the
        // same way.
        if (name.empty() || name == "." || name == ".." || component.has_root_path()) {
            components.clear();
            break;
        }
        components.push_back(name);
    }
    if (relative.empty() || relative.is_absolute() || components.empty()) {
        return std::unexpected(root_metadata_refusal("selected-root artifact path '" + std::string(path) + "' is not canonical"));
    }
    auto top = fs.open_directory(root);
    if (!top) {
        return std::unexpected(io_refusal(top.error()));
    }
    auto top_identity = fs.directory_identity(*top);
    if (!top_identity) {
        return std::unexpected(io_refusal(top_identity.error()));
    }
    // Each directory on the way with its identity, to be found again unchanged after the read.
    std::vector<std::pair<std::filesystem::path, filesystem::FsIdentity>> walked = {{root, *top_identity}};
    filesystem::FsDirectory parent = std::move(*top);
    std::filesystem::path so_far;
    // Stops short of the last component, which is the file itself. For "qvt.conf/qvt.yml" it runs
    // once and opens "qvt.conf"; for a single name it doesn't run, and the file is looked up in
    // the root.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        so_far /= components[i];
        auto next = fs.open_directory_at(parent, components[i]);
        if (!next) {
            return std::unexpected(root_metadata_refusal("failed to inspect selected-root parent '" +
                                                         so_far.generic_string() + "': " + next.error().text()));
        }
        auto identity = fs.directory_identity(*next);
        if (!identity) {
            return std::unexpected(root_metadata_refusal("failed to inspect selected-root parent '" +
                                                         so_far.generic_string() + "': " + identity.error().text()));
        }
        // The full path is stored with the identity because the closing check opens each directory
        // by path again, not through the handles used here.
        walked.emplace_back(root / so_far, *identity);
        parent = std::move(*next);
    }
    const std::string& leaf = components.back();
    auto first = fs.metadata_at(parent, leaf);
    if (!first) {
        return std::unexpected(io_refusal(first.error()));
    }
    // The kind is checked before the file is opened, so an entry of another kind is refused
    // without opening it.
    if (first->kind != filesystem::FsKind::File) {
        return std::unexpected(noncanonical_artifact(path));
    }
    auto file = fs.open_file_at(parent, leaf);
    if (!file) {
        return std::unexpected(io_refusal(file.error()));
    }
    auto identity = fs.file_identity(*file);
    if (!identity) {
        return std::unexpected(io_refusal(identity.error()));
    }
    const auto read_once = [&](const filesystem::FsFile& opened) -> std::optional<std::string> {
        // Confirms that the name still leads to the opened file before its bytes are read. A
        // failed check and a failed read both become nullopt, which the callers report as a file
        // that is not stable.
        auto matches = fs.file_entry_matches(parent, leaf, opened);
        if (!matches || !*matches) {
            return std::nullopt;
        }
        auto bytes = fs.read_all(opened);
        if (!bytes) {
            return std::nullopt;
        }
        return std::string(bytes->begin(), bytes->end());
    };
    const std::optional<std::string> bytes = read_once(*file);
    if (!bytes) {
        return std::unexpected(noncanonical_artifact(path));
    }
    auto again = fs.open_file_at(parent, leaf);
    auto second = fs.metadata_at(parent, leaf);
    // The failed handles are tested first, so the dereferences after them are valid. An equal
    // length alone would miss a replaced file, hence the identity comparison.
    if (!again || !second || second->kind != first->kind || second->len != first->len ||
        second->identity != first->identity) {
        return std::unexpected(noncanonical_artifact(path));
    }
    auto second_identity = fs.file_identity(*again);
    // `bytes` holds a value here, so a second read that fails gives nullopt, compares unequal and
    // is refused like changed content.
    if (!second_identity || *second_identity != *identity || read_once(*again) != bytes) {
        return std::unexpected(noncanonical_artifact(path));
    }
    // An open handle keeps pointing at its directory even after that directory is renamed or
    // replaced, so only opening by path again shows that the path still leads to the directories
    // that were read.
    for (const auto& [directory, recorded] : walked) {
        auto reopened = fs.open_directory(directory);
        if (!reopened) {
            return std::unexpected(noncanonical_artifact(path));
        }
        auto now = fs.directory_identity(*reopened);
        if (!now || *now != recorded) {
            return std::unexpected(noncanonical_artifact(path));
        }
    }
    return *bytes;
}

}  // namespace qvt::merge::integration::root_metadata
