#include "checked/entry.hpp"

#include <algorithm>

#include "records/durable_write.hpp"

namespace qvt::checked {

using filesystem::FsDirectory;
using filesystem::FsKind;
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

std::string quoted_label(std::string_view what, std::string_view relative) {
    std::string out(what);
    out.append(" '").append(relative).append("'");
    return out;
}

std::string root_label(std::string_view relative) { return quoted_label("workspace artifact", relative); }

Result<CheckedArtifact> acquire(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                std::string_view relative, ErrorCode code, std::string label, bool escape) {
    return CheckedArtifact::acquire_with_escape_in(fs, {CatalogPrivateLocationV1::Workspace, root}, relative, code,
                                                   std::move(label), escape);
}

// The parent must be there and still be the one pinned, before anything is written.
Result<void> require_parent(const CheckedArtifact& artifact, std::string_view missing_text) {
    const auto& parent = artifact.parent();
    if (parent.kind != CheckedArtifact::ParentState::Kind::Present ||
        !QVT_TRY(artifact.parent_is_current(*parent.identity))) {
        return std::unexpected(ModelError(artifact.code(), std::string(missing_text)));
    }
    return {};
}

CheckedArtifactFact fact_of(std::optional<Bytes> bytes) {
    return bytes ? CheckedArtifactFact::exact(*bytes) : CheckedArtifactFact::missing();
}

ModelError artifact_io(ErrorCode code, std::string_view label, std::string_view step, const IoError& error) {
    return io_op_error(code, label, step, error);
}

ModelError escape_error(std::string_view label) {
    return checked_error(ErrorCode::UnsupportedOperation, label, escape_identity_text());
}

Result<FsLegacyObjectIdentity> escaped_directory_identity(const FsDirectory& dir, std::string_view label) {
    auto identity = filesystem_directory_identity(dir);
    if (!identity) {
        return std::unexpected(escape_error(label));
    }
    return std::move(*identity);
}

Result<TraverseOutcome> traverse_filesystem_parent(const filesystem::FileSystem& fs, const FsDirectory& root,
                                                   std::span<const std::string> components, ErrorCode code,
                                                   std::string_view label) {
    auto cloned = fs.clone_directory(root);
    if (!cloned) {
        return std::unexpected(artifact_io(code, label, "retain artifact parent", cloned.error()));
    }
    FsDirectory current = std::move(*cloned);
    const auto diverged = [] { return TraverseOutcome{TraverseOutcome::Kind::Diverged, std::nullopt}; };
    for (const std::string& name : components) {
        if (!is_plain_name(name)) {
            return diverged();
        }
        auto metadata = fs.metadata_at(current, name);
        if (!metadata) {
            if (metadata.error().kind() == IoErrorKind::NotFound) {
                return TraverseOutcome{TraverseOutcome::Kind::Missing, std::nullopt};
            }
            return std::unexpected(artifact_io(code, label, "traverse to artifact parent", metadata.error()));
        }
        if (metadata->kind != FsKind::Directory) {
            return diverged();
        }
        auto next = fs.open_directory_at(current, name);
        if (!next) {
            if (next.error().kind() == IoErrorKind::PermissionDenied) {
                return std::unexpected(artifact_io(code, label, "traverse to artifact parent", next.error()));
            }
            return diverged();
        }
        auto bound = fs.directory_entry_matches(current, name, *next);
        if (!bound) {
            return std::unexpected(artifact_io(code, label, "bind artifact parent component", bound.error()));
        }
        if (!*bound) {
            return diverged();
        }
        current = std::move(*next);
    }
    return TraverseOutcome{TraverseOutcome::Kind::Reached, std::move(current)};
}

Result<bool> filesystem_parent_is_current(const filesystem::FileSystem& fs, const FsDirectory& root,
                                          std::span<const std::string> components, ErrorCode code,
                                          std::string_view label, const FsLegacyObjectIdentity& expected) {
    auto walked = QVT_TRY(traverse_filesystem_parent(fs, root, components, code, label));
    if (walked.kind != TraverseOutcome::Kind::Reached) {
        return false;
    }
    return QVT_TRY(escaped_directory_identity(*walked.directory, label)) == expected;
}

// The ancestors of `dir` that do not exist yet, deepest first.
std::vector<std::filesystem::path> missing_ancestors(const filesystem::FileSystem& fs,
                                                     const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
        auto metadata = fs.metadata(p);
        if (metadata || metadata.error().kind() != IoErrorKind::NotFound) {
            break;
        }
        missing.push_back(p);
        if (p == p.parent_path()) {
            break;
        }
    }
    return missing;
}

ModelError plain_io(const IoError& error) { return ModelError(ErrorCode::IoError, error.text()); }

// The plain road: for a volume that cannot give the identities the checked road needs.
Result<void> write_record_plainly(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                  std::string_view relative, Bytes bytes) {
    const std::filesystem::path target = root / std::filesystem::path(relative);
    const auto exists = [&] {
        return model::fail(ErrorCode::MergeRecoveryRequired, "merge record '" + std::string(relative) + "' already exists");
    };
    if (fs.metadata(target)) {
        return exists();
    }
    const std::filesystem::path parent = target.parent_path();
    if (parent.empty() || !target.has_filename()) {
        return model::fail(ErrorCode::MergeRecoveryRequired, "record path has no parent");
    }
    const std::vector<std::filesystem::path> created = missing_ancestors(fs, parent);
    if (auto made = fs.create_directories(parent); !made) {
        return std::unexpected(plain_io(made.error()));
    }
    // Each new directory's entry is flushed in its own parent, outermost first.
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        if (auto synced = fs.sync_directory(it->parent_path()); !synced) {
            return std::unexpected(plain_io(synced.error()));
        }
    }
    std::optional<std::filesystem::path> temp;
    std::optional<filesystem::FsFile> file;
    for (int attempt = 0; attempt < max_temp_attempts && !file; ++attempt) {
        const std::filesystem::path sequenced = QVT_TRY(records::durable_write::temp_path(target));
        // "{name}.{pid}.{seq}.tmp" from the shared counter, with the record's extension as "yaml".
        const std::string suffix = sequenced.filename().string().substr(target.filename().string().size());
        const std::filesystem::path candidate = parent / (target.stem().string() + ".yaml" + suffix);
        auto opened = fs.create_file(candidate);
        if (!opened) {
            if (opened.error().kind() == IoErrorKind::AlreadyExists) {
                continue;
            }
            return std::unexpected(plain_io(opened.error()));
        }
        temp = candidate;
        file = std::move(*opened);
    }
    if (!file) {
        return std::unexpected(plain_io(IoError::of_kind(IoErrorKind::AlreadyExists)));
    }
    const auto abandon = [&](const IoError& error) -> Result<void> {
        (void)fs.remove_file(*temp);
        return std::unexpected(plain_io(error));
    };
    if (auto written = fs.write_all(*file, bytes); !written) {
        return abandon(written.error());
    }
    if (auto synced = fs.sync_file(*file); !synced) {
        return abandon(synced.error());
    }
    file.reset();
    // Never replace a record: two writers racing leave exactly one record and one refusal.
    auto renamed = fs.rename(*temp, target, true);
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
        if (renamed.error().kind() == IoErrorKind::AlreadyExists) {
            (void)fs.remove_file(*temp);
            return exists();
        }
        return abandon(renamed.error());
    }
    if (auto synced = fs.sync_directory(parent); !synced) {
        return std::unexpected(plain_io(synced.error()));
    }
    auto read_back = fs.read(target);
    if (!read_back) {
        return std::unexpected(plain_io(read_back.error()));
    }
    if (!std::ranges::equal(*read_back, bytes)) {
        return model::fail(ErrorCode::MergeRecoveryRequired, "merge record bytes failed write verification");
    }
    return {};
}

}  // namespace

Result<void> create_merge_store_record(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                       std::string_view relative, Bytes bytes,
                                       const std::optional<CrashRecoveryDecision>& decision) {
    if (decision && decision->unsupported && !decision->unsupported->legacy_identity_available) {
        return write_record_plainly(fs, root, relative, bytes);
    }
    const CheckedArtifact artifact = QVT_TRY(
        acquire(fs, root, relative, ErrorCode::MergeRecoveryRequired, quoted_label("merge record", relative), false));
    QVT_TRY(require_parent(artifact, record_parent_text));
    return artifact.replace_exact(CheckedArtifactFact::missing(), bytes);
}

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

Result<CheckedArtifactState> classify_replace_merge_root_artifact(const filesystem::FileSystem& fs,
                                                                  const std::filesystem::path& root,
                                                                  std::string_view relative, Bytes source,
                                                                  Bytes goal) {
    const CheckedArtifact artifact =
        QVT_TRY(acquire(fs, root, relative, ErrorCode::MergeRecoveryRequired, root_label(relative), true));
    return artifact.classify_replace(CheckedArtifactFact::exact(source), goal);
}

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
    QVT_TRY(require_parent(artifact, bundle_parent_text));
    const CheckedArtifactFact seen = QVT_TRY(artifact.observe_durable());
    return seen == fact_of(expected);
}

Result<void> replace_merge_preservation_bundle(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                               std::string_view relative, std::optional<Bytes> source, Bytes goal) {
    const CheckedArtifact artifact = QVT_TRY(acquire(fs, root, relative, ErrorCode::PreservationEvidenceMismatch,
                                                     std::string(bundle_label), true));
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
    return public_state(QVT_TRY(artifact.classify_replace_exact(fact_of(source), goal)));
}

Result<CheckedArtifactFact> observe_filesystem_artifact_in(const filesystem::FileSystem& fs,
                                                           const std::filesystem::path& root,
                                                           std::string_view relative, ErrorCode code,
                                                           std::string_view label) {
    std::vector<std::string> components = relative_components(relative);
    if (relative.starts_with('/') || !std::ranges::all_of(components, is_plain_name)) {
        return std::unexpected(checked_error(code, label, "path is not workspace-relative"));
    }
    if (components.empty()) {
        return std::unexpected(checked_error(code, label, "artifact has no leaf"));
    }
    const std::string leaf = std::move(components.back());
    components.pop_back();

    auto root_dir = fs.open_directory(root);
    if (!root_dir) {
        return std::unexpected(artifact_io(code, label, "open ambient artifact root", root_dir.error()));
    }
    const FsLegacyObjectIdentity root_identity = QVT_TRY(escaped_directory_identity(*root_dir, label));
    TraverseOutcome walked = QVT_TRY(traverse_filesystem_parent(fs, *root_dir, components, code, label));
    if (walked.kind == TraverseOutcome::Kind::Missing) {
        return CheckedArtifactFact::missing();
    }
    if (walked.kind == TraverseOutcome::Kind::Diverged) {
        return CheckedArtifactFact::invalid();
    }
    const FsDirectory& parent = *walked.directory;
    const FsLegacyObjectIdentity parent_identity = QVT_TRY(escaped_directory_identity(parent, label));

    const auto plain = [](const filesystem::FsMetadata& m) { return m.kind == FsKind::File && !m.executable; };
    auto first = fs.metadata_at(parent, leaf);
    if (!first) {
        if (first.error().kind() == IoErrorKind::NotFound) {
            return CheckedArtifactFact::missing();
        }
        return std::unexpected(artifact_io(code, label, "read artifact leaf metadata", first.error()));
    }
    if (!plain(*first)) {
        return CheckedArtifactFact::invalid();
    }
    auto file = fs.open_file_at(parent, leaf);
    if (!file) {
        const IoErrorKind kind = file.error().kind();
        if (kind == IoErrorKind::NotFound || kind == IoErrorKind::NotADirectory) {
            return CheckedArtifactFact::invalid();
        }
        return std::unexpected(artifact_io(code, label, "open artifact no-follow", file.error()));
    }
    auto file_identity = filesystem_file_identity(*file);
    if (!file_identity) {
        return std::unexpected(escape_error(label));
    }
    auto bound = fs.file_entry_matches(parent, leaf, *file);
    if (!bound) {
        return std::unexpected(artifact_io(code, label, "bind opened artifact to directory entry", bound.error()));
    }
    if (!*bound) {
        return CheckedArtifactFact::invalid();
    }
    auto bytes = fs.read_all(*file);
    if (!bytes) {
        return std::unexpected(artifact_io(code, label, "read artifact bytes", bytes.error()));
    }
    auto second = fs.metadata_at(parent, leaf);
    if (!second) {
        if (second.error().kind() == IoErrorKind::NotFound) {
            return CheckedArtifactFact::invalid();
        }
        return std::unexpected(artifact_io(code, label, "reread artifact leaf metadata", second.error()));
    }
    if (!plain(*second) || second->identity != first->identity || second->len != first->len ||
        second->len != bytes->size()) {
        return CheckedArtifactFact::invalid();
    }
    auto rebound = fs.file_entry_matches(parent, leaf, *file);
    if (!rebound) {
        return std::unexpected(artifact_io(code, label, "rebind artifact to directory entry", rebound.error()));
    }
    if (!*rebound) {
        return CheckedArtifactFact::invalid();
    }
    auto again = filesystem_file_identity(*file);
    if (!again) {
        return std::unexpected(escape_error(label));
    }
    if (*again != *file_identity) {
        return CheckedArtifactFact::invalid();
    }
    if (!QVT_TRY(filesystem_parent_is_current(fs, *root_dir, components, code, label, parent_identity))) {
        return CheckedArtifactFact::invalid();
    }
    auto reopened = fs.open_directory(root);
    if (!reopened) {
        return std::unexpected(artifact_io(code, label, "reopen ambient artifact root", reopened.error()));
    }
    if (QVT_TRY(escaped_directory_identity(*reopened, label)) != root_identity) {
        return CheckedArtifactFact::invalid();
    }
    return CheckedArtifactFact::exact(std::move(*bytes));
}

}  // namespace qvt::checked
