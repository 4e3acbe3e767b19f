// Acquisition of the handle, its parent and leaf checks, the parent and private directories.

#include "checked/artifact.hpp"

#include "checked/publication.hpp"

#include <algorithm>

namespace qvt::checked {

using filesystem::FsDirectory;
using filesystem::FsKind;
using filesystem::FsLegacyObjectIdentity;
using filesystem::IoErrorKind;

namespace {

// Appending an absolute path would discard what came before it, so the names must be plain
// components. With {".qvt", "merge"} and "m1.yaml" the result is .qvt/merge/m1.yaml; with an empty
// parent it is the leaf alone.
std::filesystem::path joined(const std::vector<std::string>& parent, const std::string& leaf) {
    std::filesystem::path out;
    for (const auto& name : parent) {
        out /= name;
    }
    return out / leaf;
}

}  // namespace

// Nothing is created here. A parent that is missing or diverged is not an error: the handle is
// still returned, with that state in `parent_`, and the later methods decide what it means for
// them.
Result<CheckedArtifact> CheckedArtifact::acquire_with_escape_in(const filesystem::FileSystem& fs,
                                                                const CheckedArtifactRoot& root,
                                                                std::string_view relative, ErrorCode code,
                                                                std::string label, bool escape) {
    auto split = split_relative(relative);
    if (!split) {
        return std::unexpected(checked_error(code, label, split.error()));
    }
    CheckedArtifact out;
    out.code_ = code;
    // The parameter is moved from here, so the errors below must use `out.label_`.
    out.label_ = std::move(label);
    out.parent_path_ = std::move(split->parent);
    out.leaf_name_ = std::move(split->leaf);
    out.root_path_ = root.root_path;
    out.private_path_ = relative_path(CatalogPrivateNameV1::CheckedArtifacts, root.location);
    auto root_dir = fs.open_directory(root.root_path);
    if (!root_dir) {
        return std::unexpected(io_op_error(code, out.label_, "open ambient artifact root", root_dir.error()));
    }
    out.root_identity_ = QVT_TRY(durable_identity(*root_dir, out.label_, escape, root.root_path));
    auto path_identity = fs.legacy_path_identity(*root_dir, joined(out.parent_path_, out.leaf_name_));
    if (!path_identity) {
        return std::unexpected(identity_unsupported(out.label_, path_identity.error()));
    }
    out.path_identity_ = std::move(*path_identity);
    auto walked = traverse(fs, *root_dir, out.parent_path_);
    if (!walked) {
        return std::unexpected(io_op_error(code, out.label_, "traverse to artifact parent", walked.error()));
    }
    switch (walked->kind) {
        case TraverseOutcome::Kind::Missing: out.parent_.kind = ParentState::Kind::Missing; break;
        case TraverseOutcome::Kind::Diverged: out.parent_.kind = ParentState::Kind::Invalid; break;
        case TraverseOutcome::Kind::Reached:
            // The identity is read through the open handle before the next line moves that handle
            // away. The kind is set last, so Present implies that both optionals are filled.
            out.parent_.identity = QVT_TRY(durable_identity(*walked->directory, out.label_, escape, root.root_path));
            out.parent_.directory = std::move(walked->directory);
            out.parent_.kind = ParentState::Kind::Present;
            break;
    }
    // Only the root's durable identity and the path identity enter the family key; the parent
    // state recorded above does not.
    auto family = family_key_of(out.root_identity_.durable, out.path_identity_);
    if (!family) {
        return std::unexpected(checked_error(code, out.label_, "family key digest is unavailable"));
    }
    out.family_key_ = std::move(*family);
    // Moved last because the steps above still use the local handle. fs() dereferences `root_`, so
    // every method that goes through fs() relies on this line.
    out.root_ = std::move(*root_dir);
    return out;
}

// Descends one component at a time, resolving each name inside the directory handle opened just
// before rather than from the whole path again. Components that already exist as directories are
// kept, so repeating the call after an interruption continues where the earlier one stopped.
Result<void> CheckedArtifact::prepare_parent_in(const filesystem::FileSystem& fs,
                                                const std::filesystem::path& root_path, std::string_view relative_dir,
                                                ErrorCode code, std::string_view label) {
    const std::vector<std::string> names = relative_components(relative_dir);
    // All names are checked before the root is opened, so a bad name late in the path cannot leave
    // the earlier components newly created.
    if (relative_dir.starts_with('/') || !std::ranges::all_of(names, is_plain_name)) {
        return std::unexpected(checked_error(code, label, "parent path is noncanonical"));
    }
    auto current = fs.open_directory(root_path);
    if (!current) {
        return std::unexpected(io_op_error(code, label, "open root for parent preparation", current.error()));
    }
    for (const std::string& name : names) {
        auto metadata = fs.metadata_at(*current, name);
        if (!metadata) {
            // Only NotFound permits creation. Another error says nothing about whether the entry
            // exists, so it is returned.
            if (metadata.error().kind() != IoErrorKind::NotFound) {
                return std::unexpected(io_op_error(code, label, "read parent component metadata", metadata.error()));
            }
            if (auto created = fs.create_directory_at(*current, name); !created) {
                return std::unexpected(io_op_error(code, label, "create parent component", created.error()));
            }
            // The new entry must survive a crash before anything is put inside it.
            if (auto synced = fs.sync_directory_at(*current); !synced) {
                return std::unexpected(
                    io_op_error(code, label, "sync parent after creating component", synced.error()));
            }
            // The failed result above still holds an error, and the kind check below dereferences
            // it. Reading again also puts a new component through the same checks as an existing
            // one.
            metadata = fs.metadata_at(*current, name);
            if (!metadata) {
                return std::unexpected(
                    io_op_error(code, label, "reread created component metadata", metadata.error()));
            }
        }
        if (metadata->kind != FsKind::Directory) {
            return std::unexpected(checked_error(code, label, "parent component is noncanonical"));
        }
        auto next = fs.open_directory_at(*current, name);
        if (!next) {
            return std::unexpected(io_op_error(code, label, "open parent component no-follow", next.error()));
        }
        // The metadata read and the open are separate steps, so the name could have come to mean
        // another object in between. Comparing the entry with the opened handle detects that
        // before the walk descends.
        auto bound = fs.directory_entry_matches(*current, name, *next);
        if (!bound) {
            return std::unexpected(io_op_error(code, label, "stat opened parent component", bound.error()));
        }
        if (!*bound) {
            return std::unexpected(checked_error(code, label, "parent component changed while opening"));
        }
        current = std::move(next);
    }
    return {};
}

// Walks the parent path again from the pinned root handle and compares the identity found there. A
// parent that is gone or diverged gives false; an error means that the question could not be
// answered.
Result<bool> CheckedArtifact::parent_is_current(const FsLegacyObjectIdentity& expected) const {
    auto walked = traverse(fs(), *root_, parent_path_);
    if (!walked) {
        return std::unexpected(step_error("retraverse artifact parent", walked.error()));
    }
    if (walked->kind != TraverseOutcome::Kind::Reached) {
        return false;
    }
    auto identity = filesystem_directory_identity(*walked->directory);
    if (!identity) {
        return std::unexpected(identity_unsupported(label_, identity.error()));
    }
    return *identity == expected;
}

Result<bool> CheckedArtifact::pinned_parent_is_current() const {
    // The identity exists only for a Present parent, so this test must precede the dereference
    // below.
    if (!parent_present()) {
        return false;
    }
    return parent_is_current(*parent_.identity);
}

// Dereferences the pinned parent handle, so callers must have established parent_present() first.
Result<LeafObservation> CheckedArtifact::observe_leaf() const {
    return observe_leaf_exact(fs(), parent_dir(), leaf_name_, code_, label_);
}

// A missing, invalid or changed parent is an error here, whereas observe_durable() reports the
// same conditions as facts.
Result<LeafObservation> CheckedArtifact::observe_leaf_exact_current() const {
    if (!parent_present()) {
        return std::unexpected(error("canonical parent is missing or invalid"));
    }
    if (!QVT_TRY(pinned_parent_is_current())) {
        return std::unexpected(error("canonical parent changed while observing artifact"));
    }
    return observe_leaf();
}

Result<CheckedArtifactFact> CheckedArtifact::observe_durable() const {
    // This is the state pinned at acquisition, so a handle taken before the parent existed keeps
    // answering missing.
    if (parent_.kind == ParentState::Kind::Missing) {
        return CheckedArtifactFact::missing();
    }
    if (!parent_present() || !QVT_TRY(pinned_parent_is_current())) {
        return CheckedArtifactFact::invalid();
    }
    const LeafObservation first = QVT_TRY(observe_leaf());
    // The flush lies between the readings so that the fact returned, the second one, describes an
    // entry seen unchanged on both sides of it.
    QVT_TRY(sync_dir(parent_dir()));
    // The pinned handle could go on reading a directory that the path no longer leads to, so the
    // path is checked again after the flush.
    if (!QVT_TRY(pinned_parent_is_current())) {
        return CheckedArtifactFact::invalid();
    }
    LeafObservation second = QVT_TRY(observe_leaf());
    if (!first.same_as(second)) {
        return CheckedArtifactFact::invalid();
    }
    return std::move(second.fact);
}

// Opens the private directory component by component from the root, then requires it to share a
// rename domain with the managed parent. That comparison needs a Present parent, but it comes
// last: without `create`, an absent private directory yields nothing even when the parent is
// missing.
Result<std::optional<FsDirectory>> CheckedArtifact::open_private(bool create) const {
    if (create) {
        QVT_TRY(prepare_parent_in(fs(), root_path_, private_path_.generic_string(), code_, label_));
    }
    auto current = fs().open_directory(root_path_);
    if (!current) {
        return std::unexpected(step_error("open ambient private root", current.error()));
    }
    for (const auto& component : private_path_) {
        const std::string name = component.string();
        // Needed here as well because without `create` the name check in prepare_parent_in() has
        // not run.
        if (!is_plain_name(name)) {
            return std::unexpected(error("private recovery path is noncanonical"));
        }
        auto next = fs().open_directory_at(*current, name);
        if (!next) {
            // With `create` the components have just been prepared, so NotFound is then a failure
            // rather than a sign that the directory does not exist yet.
            if (!create && next.error().kind() == IoErrorKind::NotFound) {
                return std::optional<FsDirectory>();
            }
            return std::unexpected(step_error("open private component no-follow", next.error()));
        }
        current = std::move(next);
    }
    if (!parent_present()) {
        return std::unexpected(error("canonical parent is missing or invalid"));
    }
    auto managed_domain = fs().legacy_rename_domain(parent_dir());
    if (!managed_domain) {
        return std::unexpected(
            residue_unsupported(label_, "managed parent rename domain", identity_error(managed_domain.error())));
    }
    auto private_domain = fs().legacy_rename_domain(*current);
    if (!private_domain) {
        return std::unexpected(
            residue_unsupported(label_, "private parent rename domain", identity_error(private_domain.error())));
    }
    // Evidence moves between the two directories by no-replace renames, which must be atomic.
    if (*managed_domain != *private_domain) {
        return std::unexpected(checked_error(ErrorCode::UnsupportedOperation, label_,
                                             "managed and private parents are not in one atomic rename domain"));
    }
    return std::optional<FsDirectory>(std::move(*current));
}

Result<FsDirectory> CheckedArtifact::existing_private(std::string_view missing_text) const {
    auto opened = QVT_TRY(open_private(false));
    if (!opened) {
        return std::unexpected(error(missing_text));
    }
    return std::move(*opened);
}

Result<FsDirectory> CheckedArtifact::existing_or_created_private() const {
    auto opened = QVT_TRY(open_private(true));
    // With `create` set, open_private() reports a missing component as an error, so this test only
    // guards the dereference below.
    if (!opened) {
        return std::unexpected(error("private recovery path is noncanonical"));
    }
    return std::move(*opened);
}

Result<filesystem::FsFile> CheckedArtifact::open_staging(const FsDirectory& dir, std::string_view name) const {
    auto metadata = fs().metadata_at(dir, name);
    if (!metadata) {
        // As in prepare_parent_in(), only NotFound leads to creation; a file created this way
        // needs no truncation.
        if (metadata.error().kind() != IoErrorKind::NotFound) {
            return std::unexpected(step_error("read staging scratch metadata", metadata.error()));
        }
        auto created = fs().create_file_at(dir, name);
        if (!created) {
            return std::unexpected(step_error("create staging scratch file", created.error()));
        }
        return std::move(*created);
    }
    // A scratch file left by an interrupted run is reused from the start, never appended to.
    auto opened = fs().open_file_for_write_at(dir, name);
    if (!opened) {
        return std::unexpected(step_error("open staging scratch file", opened.error()));
    }
    // Without this, writing 40 bytes over a stale file of 100 would leave 60 old bytes at its end.
    if (auto truncated = fs().set_len(*opened, 0); !truncated) {
        return std::unexpected(step_error("truncate staging scratch file", truncated.error()));
    }
    return std::move(*opened);
}

Result<void> CheckedArtifact::sync_private(const FsDirectory& private_dir) const {
    return filesystem_private_barrier(private_dir, code_, label_);
}

// The error text names the managed parent whatever `dir` is, so another directory passed here
// would be reported under that name.
Result<void> CheckedArtifact::sync_dir(const FsDirectory& dir) const {
    if (auto synced = fs().sync_directory_at(dir); !synced) {
        return std::unexpected(step_error("sync managed parent directory", synced.error()));
    }
    return {};
}

// The result keeps a reference to `source` and a span over the goal bytes, so both must outlive
// it; a temporary fact would dangle. A goal without a value stands for removal.
Result<CheckedArtifact::Request> CheckedArtifact::request(const CheckedArtifactFact& source, Goal goal) const {
    auto source_value = ExactValue::from_fact(source);
    auto goal_value = ExactValue::from_goal(goal);
    // The action key is computed only when both sides have values. A failure of either one
    // therefore ends in the single error below, and the dereferences in the return are valid.
    auto action = source_value && goal_value ? action_key_of(family_key_, *source_value, *goal_value) : std::nullopt;
    if (!action) {
        return std::unexpected(error("action key digest is unavailable"));
    }
    return Request{source, goal, *source_value, *goal_value, std::move(*action), goal_fact(goal)};
}

// Takes the fact and goal directly, without building a Request, and fails with the same text as
// request(). The family key is part of the input, along with the source and the goal.
Result<std::string> CheckedArtifact::action_key(const CheckedArtifactFact& source, Goal goal) const {
    auto key = action_key_of(family_key_, source, goal);
    if (!key) {
        return std::unexpected(error("action key digest is unavailable"));
    }
    return std::move(*key);
}

}  // namespace qvt::checked
