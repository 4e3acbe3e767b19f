/*
 * Carries out the merge engine's reads, checks and changes of single workspace files. Most calls
 * acquire a CheckedArtifact from the root and relative path, turn the bytes the caller expects
 * into a fact, and let the artifact compare or change the file against it. Records and bundles
 * must first pass a check of their parent directory, while root artifacts go straight to the
 * artifact. Two paths work without such a handle: the plain record write, and the exact
 * observation that does its own identity checks before and after the read. No state is kept
 * between calls, so each one acquires or opens what it needs again.
 */
#include "checked/entry.hpp"

#include <algorithm>

#include "records/durable_write.hpp"

namespace qvt::checked {

using filesystem::FsDirectory;
using filesystem::FsLegacyObjectIdentity;
using filesystem::IoError;
using filesystem::IoErrorKind;

namespace {

constexpr std::string_view record_parent_text =
    "merge record parent is missing or noncanonical; it is bootstrapped before the record";
constexpr std::string_view bundle_parent_text = "preservation bundle parent hierarchy is missing or noncanonical";
constexpr std::string_view bundle_label = "preservation bundle";

// A planted file at a temporary's name is skipped, never removed; this bounds the names tried.
constexpr int max_temp_attempts = 64;

// For example, "merge record" and "a/b.yaml" give: merge record 'a/b.yaml'.
std::string quoted_label(std::string_view what, std::string_view relative) {
    std::string out(what);
    out.append(" '").append(relative).append("'");
    return out;
}

std::string root_label(std::string_view relative) { return quoted_label("workspace artifact", relative); }

// Fixes the location to the workspace, so that callers differ just in path, code, label and
// escape. Escape is false for record creation and true for root artifacts and bundles.
Result<CheckedArtifact> acquire(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                std::string_view relative, ErrorCode code, std::string label, bool escape) {
    return CheckedArtifact::acquire_with_escape_in(fs, {CatalogPrivateLocationV1::Workspace, root}, relative, code,
                                                   std::move(label), escape);
}

// The parent must be there and still be the one pinned, before anything is written.
Result<void> require_parent(const CheckedArtifact& artifact, std::string_view missing_text) {
    // The kind is tested first because the identity is dereferenced only for a present parent. A
    // parent that was replaced gets the same text as a missing one, but a failure of the currency
    // check itself is passed on as its own error.
    const auto& parent = artifact.parent();
    if (parent.kind != CheckedArtifact::ParentState::Kind::Present ||
        !QVT_TRY(artifact.parent_is_current(*parent.identity))) {
        return std::unexpected(ModelError(artifact.code(), std::string(missing_text)));
    }
    return {};
}

// No bytes and zero bytes differ: an empty optional means the file must be absent, while an empty
// span means a file that exists with no content.
CheckedArtifactFact fact_of(std::optional<Bytes> bytes) {
    return bytes ? CheckedArtifactFact::exact(*bytes) : CheckedArtifactFact::missing();
}

// The walk's I/O failures all read as one step, whichever component they met.
Result<TraverseOutcome> traverse_parent(const filesystem::FileSystem& fs, const FsDirectory& root,
                                        std::span<const std::string> components, ErrorCode code,
                                        std::string_view label) {
    auto walked = traverse(fs, root, components);
    if (!walked) {
        return std::unexpected(io_op_error(code, label, "traverse to artifact parent", walked.error()));
    }
    return std::move(*walked);
}

// Walks the components again from the open root and compares the directory reached with the one
// pinned earlier. A component that is now missing or diverged gives false, so the caller can
// report a changed tree; an I/O failure stays an error.
Result<bool> filesystem_parent_is_current(const filesystem::FileSystem& fs, const FsDirectory& root,
                                          std::span<const std::string> components, ErrorCode code,
                                          std::string_view label, const FsLegacyObjectIdentity& expected) {
    auto walked = QVT_TRY(traverse_parent(fs, root, components, code, label));
    if (walked.kind != TraverseOutcome::Kind::Reached) {
        return false;
    }
    return QVT_TRY(durable_identity(*walked.directory, label, true)) == expected;
}

// The plain road: for a volume that cannot give the identities the checked road needs.
Result<void> write_record_plainly(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                  std::string_view relative, Bytes bytes) {
    const std::filesystem::path target = root / std::filesystem::path(relative);
    // One refusal serves the early check, the check before the plain rename and the rename that
    // finds the name taken, so a caller sees the same code whichever step met the record.
    const auto exists = [&] {
        return model::fail(ErrorCode::MergeRecoveryRequired, "merge record '" + std::string(relative) + "' already exists");
    };
    // Refuses before any directory or temporary is made. A record that appears after this check is
    // met by the no-replace rename below.
    if (fs.metadata(target)) {
        return exists();
    }
    const std::filesystem::path parent = target.parent_path();
    // An empty relative path leaves the target ending in a separator, with no file name, and is
    // refused here.
    if (parent.empty() || !target.has_filename()) {
        return model::fail(ErrorCode::MergeRecoveryRequired, "record path has no parent");
    }
    // The parents come first because the temporary is created beside the target, which keeps the
    // later rename inside one directory.
    QVT_TRY(records::durable_write::create_parents(fs, parent));
    std::optional<std::filesystem::path> temp;
    std::optional<filesystem::FsFile> file;
    for (int attempt = 0; attempt < max_temp_attempts && !file; ++attempt) {
        const std::filesystem::path sequenced = QVT_TRY(records::durable_write::temp_path(target));
        // "{name}.{pid}.{start}.{seq}.tmp" from the shared counter, with the record's extension as "yaml".
        const std::string suffix = sequenced.filename().string().substr(target.filename().string().size());
        // The suffix is whatever temp_path put after the target's full name, so this relies on
        // that name coming first. For a target "r.json" and a sequenced name "r.json.12.34.5.tmp"
        // the suffix is ".12.34.5.tmp" and the candidate is "r.yaml.12.34.5.tmp".
        const std::filesystem::path candidate = parent / (target.stem().string() + ".yaml" + suffix);
        auto opened = fs.create_file(candidate);
        if (!opened) {
            // Only a taken name is worth another try with the next sequence number; other failures
            // would meet the next name too, so they end the write.
            if (opened.error().kind() == IoErrorKind::AlreadyExists) {
                continue;
            }
            return std::unexpected(filesystem::io_error(opened.error()));
        }
        // The path and the open file are set together, so once the loop has yielded a file the
        // cleanup below may dereference the path.
        temp = candidate;
        file = std::move(*opened);
    }
    // Reached when all 64 names were taken.
    if (!file) {
        return std::unexpected(filesystem::io_error(IoError::of_kind(IoErrorKind::AlreadyExists)));
    }
    // Drops the temporary and reports the error that stopped the write; a removal that fails as
    // well is ignored so that it cannot hide the first cause.
    const auto abandon = [&](const IoError& error) -> Result<void> {
        (void)fs.remove_file(*temp);
        return std::unexpected(filesystem::io_error(error));
    };
    if (auto written = fs.write_all(*file, bytes); !written) {
        return abandon(written.error());
    }
    // The bytes are flushed before the rename. Otherwise a crash could leave the final name on a
    // file whose content never reached the disk.
    if (auto synced = fs.sync_file(*file); !synced) {
        return abandon(synced.error());
    }
    file.reset();
    // Never replace a record: two writers racing leave exactly one record and one refusal.
    auto renamed = fs.rename(*temp, target, true);
    // These two kinds are read as the no-replace mode being turned down, not as a verdict on the
    // target. Other failures, a taken name among them, skip the fallback and are sorted below.
    if (!renamed && (renamed.error().kind() == IoErrorKind::InvalidInput ||
                     renamed.error().kind() == IoErrorKind::Unsupported)) {
        // The kernel refuses the flag here: check absence once more, then rename plainly.
        if (fs.metadata(target)) {
            (void)fs.remove_file(*temp);
            return exists();
        }
        renamed = fs.rename(*temp, target, false);
    }
    if (!renamed) {
        // Another writer got there first: this is reported as an existing record that needs
        // recovery, not as an I/O error.
        if (renamed.error().kind() == IoErrorKind::AlreadyExists) {
            (void)fs.remove_file(*temp);
            return exists();
        }
        return abandon(renamed.error());
    }
    // Flushing the directory makes the new name itself durable. From here on the record stays in
    // place even if a later step fails, so a repeated call would be refused with "already exists".
    if (auto synced = fs.sync_directory(parent); !synced) {
        return std::unexpected(filesystem::io_error(synced.error()));
    }
    auto read_back = fs.read(target);
    if (!read_back) {
        return std::unexpected(filesystem::io_error(read_back.error()));
    }
    // The comparison covers length as well as content, so a truncated record fails it too.
    if (!std::ranges::equal(*read_back, bytes)) {
        return model::fail(ErrorCode::MergeRecoveryRequired, "merge record bytes failed write verification");
    }
    return {};
}

}  // namespace

Result<void> create_merge_store_record(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                       std::string_view relative, Bytes bytes,
                                       const std::optional<CrashRecoveryDecision>& decision) {
    // The plain write needs all three: a decision was given, it says unsupported, and there is no
    // legacy identity. With no decision, or with a legacy identity on an unsupported volume, the
    // checked path is taken.
    if (decision && decision->unsupported && !decision->unsupported->legacy_identity_available) {
        return write_record_plainly(fs, root, relative, bytes);
    }
    const CheckedArtifact artifact = QVT_TRY(
        acquire(fs, root, relative, ErrorCode::MergeRecoveryRequired, quoted_label("merge record", relative), false));
    // Unlike the plain write, this path does not create the parent here; a record whose directory
    // is not yet in place is refused.
    QVT_TRY(require_parent(artifact, record_parent_text));
    return artifact.replace_exact(CheckedArtifactFact::missing(), bytes);
}

// The source is always a file that exists: an empty span stands for an empty file, not for an
// absent one, so this call cannot be used to create an artifact.
Result<void> replace_merge_root_artifact(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                         std::string_view relative, Bytes source, Bytes goal) {
    const CheckedArtifact artifact =
        QVT_TRY(acquire(fs, root, relative, ErrorCode::MergeRecoveryRequired, root_label(relative), true));
    return artifact.replace_exact(CheckedArtifactFact::exact(source), goal);
}

Result<void> remove_merge_root_artifact(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                        std::string_view relative, Bytes source) {
    const CheckedArtifact artifact =
        QVT_TRY(acquire(fs, root, relative, ErrorCode::MergeRecoveryRequired, root_label(relative), true));
    return artifact.remove_exact(CheckedArtifactFact::exact(source));
}

// Builds the same handle, source fact and goal as replace_merge_root_artifact. Keep the two in
// step, or the state reported here would describe a different action from the one carried out.
Result<CheckedArtifactState> classify_replace_merge_root_artifact(const filesystem::FileSystem& fs,
                                                                  const std::filesystem::path& root,
                                                                  std::string_view relative, Bytes source,
                                                                  Bytes goal) {
    const CheckedArtifact artifact =
        QVT_TRY(acquire(fs, root, relative, ErrorCode::MergeRecoveryRequired, root_label(relative), true));
    return artifact.classify_replace(CheckedArtifactFact::exact(source), goal);
}

// The counterpart for remove_merge_root_artifact, with the same need to match its label, code and
// source fact.
Result<CheckedArtifactState> classify_remove_merge_root_artifact(const filesystem::FileSystem& fs,
                                                                 const std::filesystem::path& root,
                                                                 std::string_view relative, Bytes source) {
    const CheckedArtifact artifact =
        QVT_TRY(acquire(fs, root, relative, ErrorCode::MergeRecoveryRequired, root_label(relative), true));
    return artifact.classify_remove(CheckedArtifactFact::exact(source));
}

Result<bool> observe_merge_preservation_bundle(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                               std::string_view relative, std::optional<Bytes> expected) {
    const CheckedArtifact artifact = QVT_TRY(acquire(fs, root, relative, ErrorCode::PreservationEvidenceMismatch,
                                                     std::string(bundle_label), true));
    // A missing parent is an error even when the caller expects no bundle: absence counts as
    // evidence only inside a directory that is present and still the pinned one.
    QVT_TRY(require_parent(artifact, bundle_parent_text));
    const CheckedArtifactFact seen = QVT_TRY(artifact.observe_durable());
    return seen == fact_of(expected);
}

Result<void> replace_merge_preservation_bundle(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                               std::string_view relative, std::optional<Bytes> source, Bytes goal) {
    const CheckedArtifact artifact = QVT_TRY(acquire(fs, root, relative, ErrorCode::PreservationEvidenceMismatch,
                                                     std::string(bundle_label), true));
    // The hierarchy has to exist beforehand; without it the replacement fails before the artifact
    // is asked to write.
    QVT_TRY(require_parent(artifact, bundle_parent_text));
    return artifact.replace_exact(fact_of(source), goal);
}

Result<CheckedArtifactState> classify_merge_preservation_bundle(const filesystem::FileSystem& fs,
                                                                const std::filesystem::path& root,
                                                                std::string_view relative,
                                                                std::optional<Bytes> source, Bytes goal) {
    const CheckedArtifact artifact = QVT_TRY(acquire(fs, root, relative, ErrorCode::PreservationEvidenceMismatch,
                                                     std::string(bundle_label), true));
    QVT_TRY(require_parent(artifact, bundle_parent_text));
    // The artifact's exact classification is reduced to the state callers know by public_state, a
    // step the root classifiers above do not need.
    return public_state(QVT_TRY(artifact.classify_replace_exact(fact_of(source), goal)));
}

// Takes the identities of root and parent, reads the leaf, then checks both identities again. An
// exact fact is returned only if both still match, which ties the bytes to the path as it stood on
// either side of the read.
Result<CheckedArtifactFact> observe_filesystem_artifact_in(const filesystem::FileSystem& fs,
                                                           const std::filesystem::path& root,
                                                           std::string_view relative, ErrorCode code,
                                                           std::string_view label) {
    std::vector<std::string> components = relative_components(relative);
    // An empty component list passes this test, since all_of holds for an empty range, and is
    // caught by the next one.
    if (relative.starts_with('/') || !std::ranges::all_of(components, is_plain_name)) {
        return std::unexpected(checked_error(code, label, "path is not workspace-relative"));
    }
    if (components.empty()) {
        return std::unexpected(checked_error(code, label, "artifact has no leaf"));
    }
    // The leaf is taken off first so that the components left name just the parent directories,
    // which are walked twice.
    const std::string leaf = std::move(components.back());
    components.pop_back();

    auto root_dir = fs.open_directory(root);
    if (!root_dir) {
        return std::unexpected(io_op_error(code, label, "open ambient artifact root", root_dir.error()));
    }
    const FsLegacyObjectIdentity root_identity = QVT_TRY(durable_identity(*root_dir, label, true, root));
    TraverseOutcome walked = QVT_TRY(traverse_parent(fs, *root_dir, components, code, label));
    // No parent means no file, so this is a plain missing fact. A path that diverged says nothing
    // reliable about the file and becomes invalid instead.
    if (walked.kind == TraverseOutcome::Kind::Missing) {
        return CheckedArtifactFact::missing();
    }
    if (walked.kind == TraverseOutcome::Kind::Diverged) {
        return CheckedArtifactFact::invalid();
    }
    // Must be taken before the leaf is read; taken later, it could already belong to a replacement
    // and the recheck would compare that directory with itself.
    const FsLegacyObjectIdentity parent_identity = QVT_TRY(durable_identity(*walked.directory, label, true, root));
    LeafObservation seen = QVT_TRY(observe_leaf_exact(fs, *walked.directory, leaf, code, label, true, root));
    // Missing and invalid facts leave here without the rechecks, which guard exact content only.
    if (!seen.fact.is_exact()) {
        return std::move(seen.fact);
    }
    if (!QVT_TRY(filesystem_parent_is_current(fs, *root_dir, components, code, label, parent_identity))) {
        return CheckedArtifactFact::invalid();
    }
    // The open handle stays on the old directory even if the root path now leads elsewhere. If the
    // root was renamed and a new directory put in its place, the parent check above still succeeds
    // through that handle, and only opening the path again shows the change.
    auto reopened = fs.open_directory(root);
    if (!reopened) {
        return std::unexpected(io_op_error(code, label, "reopen ambient artifact root", reopened.error()));
    }
    if (QVT_TRY(durable_identity(*reopened, label, true, root)) != root_identity) {
        return CheckedArtifactFact::invalid();
    }
    return std::move(seen.fact);
}

}  // namespace qvt::checked
