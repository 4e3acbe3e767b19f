#pragma once

// `CheckedArtifact`: the handle through which one managed workspace file is observed, replaced or
// removed exactly, crash-safely. Acquiring it pins what the relative path leads to (the root's
// and the parent's identities, an open parent handle) and where the private evidence directory
// lies (".qvt/checked-artifacts"). A mutation leaves an authority record, a staged goal and the
// detached source there, so that a run interrupted at any point is finished by the same call.
//
//   auto artifact = QVT_TRY(CheckedArtifact::acquire_with_escape_in(
//       fs, {CatalogPrivateLocationV1::Workspace, root}, ".qvt/merge/m1.yaml", code, label, false));
//   QVT_TRY(artifact.replace_exact(CheckedArtifactFact::missing(), bytes));
//
// Callers hold the workspace mutator lock; the handle starts no threads and takes no locks.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checked/authority.hpp"
#include "checked/catalog_names.hpp"
#include "checked/classification.hpp"
#include "checked/observation.hpp"

namespace qvt::checked {

struct CheckedArtifactRoot {
    CatalogPrivateLocationV1 location = CatalogPrivateLocationV1::Workspace;
    std::filesystem::path root_path;  // absolute
};

using Goal = std::optional<std::span<const std::uint8_t>>;

class CheckedArtifact {
public:
    struct ParentState {
        enum class Kind : std::uint8_t { Missing, Invalid, Present };
        Kind kind = Kind::Missing;
        std::optional<filesystem::FsLegacyObjectIdentity> identity;  // Present only
        std::optional<filesystem::FsDirectory> directory;  // Present only
    };

    [[nodiscard]] static Result<CheckedArtifact> acquire_with_escape_in(const filesystem::FileSystem& fs,
                                                                        const CheckedArtifactRoot& root,
                                                                        std::string_view relative_path,
                                                                        ErrorCode code, std::string label,
                                                                        bool escape);
    // Makes every component of `relative_dir` exist as a directory, creating (and flushing the
    // parent of) the missing ones.
    [[nodiscard]] static Result<void> prepare_parent_in(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& root_path,
                                                        std::string_view relative_dir, ErrorCode code,
                                                        std::string_view label);

    [[nodiscard]] const FsBytes& path_identity() const { return path_identity_; }
    [[nodiscard]] const std::vector<std::string>& parent_path() const { return parent_path_; }
    [[nodiscard]] const std::string& leaf_name() const { return leaf_name_; }
    [[nodiscard]] const std::filesystem::path& private_path() const { return private_path_; }
    [[nodiscard]] const std::string& label() const { return label_; }
    [[nodiscard]] ErrorCode code() const { return code_; }
    [[nodiscard]] const filesystem::FsLegacyObjectIdentity& root_identity() const { return root_identity_; }
    [[nodiscard]] const ParentState& parent() const { return parent_; }

    // --- the handle's own checks (parent, leaf, private directory) ---
    [[nodiscard]] Result<bool> parent_is_current(const filesystem::FsLegacyObjectIdentity& expected) const;
    [[nodiscard]] Result<LeafObservation> observe_leaf_exact_current() const;
    // Two observations around a flush of the parent; Invalid unless they agree.
    [[nodiscard]] Result<CheckedArtifactFact> observe_durable() const;
    // Nothing only without `create`, when a component does not exist yet.
    [[nodiscard]] Result<std::optional<filesystem::FsDirectory>> open_private(bool create) const;
    // An empty file open for writing under `name` in `dir` (a stale one is emptied, not appended).
    [[nodiscard]] Result<filesystem::FsFile> open_staging(const filesystem::FsDirectory& dir,
                                                          std::string_view name) const;
    [[nodiscard]] Result<void> sync_private(const filesystem::FsDirectory& private_dir) const;
    [[nodiscard]] Result<void> sync_dir(const filesystem::FsDirectory& dir) const;

    // --- keys ---
    [[nodiscard]] const std::string& family_key() const { return family_key_; }
    [[nodiscard]] Result<std::string> action_key(const CheckedArtifactFact& source, Goal goal) const;

    // --- inspection and classification (nothing is written) ---
    [[nodiscard]] Result<FamilyResidue> inspect_family(const CheckedArtifactFact& source, Goal goal) const;
    [[nodiscard]] Result<ExactClassification> classify_exact(const CheckedArtifactFact& source, Goal goal) const;
    [[nodiscard]] Result<ExactClassification> classify_replace_exact(const CheckedArtifactFact& source,
                                                                     std::span<const std::uint8_t> goal) const;
    [[nodiscard]] Result<CheckedArtifactState> classify_replace(const CheckedArtifactFact& source,
                                                                std::span<const std::uint8_t> goal) const;
    [[nodiscard]] Result<CheckedArtifactState> classify_remove(const CheckedArtifactFact& source) const;

    // --- evidence preparation ---
    [[nodiscard]] Result<CheckedArtifactAuthority> ensure_authority(const CheckedArtifactFact& source, Goal goal,
                                                                    const LeafObservation& observation) const;
    [[nodiscard]] Result<FamilyFile> ensure_goal(const CheckedArtifactAuthority& authority,
                                                 const CheckedArtifactFact& source,
                                                 std::span<const std::uint8_t> goal) const;
    [[nodiscard]] Result<void> publish_scratch(const filesystem::FsDirectory& private_dir, std::string_view scratch,
                                               std::string_view final_name, std::span<const std::uint8_t> bytes) const;
    // `bytes` written into the staging `file` and flushed; the file's identity. `kind` ("authority",
    // "goal") and `identity_label` name the steps in errors.
    [[nodiscard]] Result<filesystem::FsLegacyObjectIdentity> fill_scratch(const filesystem::FsFile& file,
                                                                          std::span<const std::uint8_t> bytes,
                                                                          std::string_view kind,
                                                                          std::string_view identity_label) const;
    [[nodiscard]] Result<void> rebarrier_exact(const filesystem::FsDirectory& private_dir,
                                               std::string_view name) const;

    // --- the steps that change the leaf or retire evidence ---
    [[nodiscard]] Result<void> detach_existing(const CheckedArtifactAuthority& authority,
                                               const CheckedArtifactFact& source, Goal goal) const;
    [[nodiscard]] Result<void> publish_goal(const CheckedArtifactAuthority& authority,
                                            const CheckedArtifactFact& source, Goal goal) const;
    [[nodiscard]] Result<void> finish(const CheckedArtifactAuthority& authority, const CheckedArtifactFact& source,
                                      Goal goal) const;

    // --- the drivers ---
    // `source` Missing creates the file; Exact(bytes) replaces exactly those bytes.
    [[nodiscard]] Result<void> replace_exact(const CheckedArtifactFact& source,
                                             std::span<const std::uint8_t> goal) const;
    [[nodiscard]] Result<void> remove_exact(const CheckedArtifactFact& source) const;

private:
    CheckedArtifact() = default;

    // A request's two sides, their digests and its action key, taken once per operation: every
    // check of one operation compares against these instead of hashing the bytes again.
    struct Request {
        const CheckedArtifactFact& source;
        Goal goal;
        ExactValue source_value;
        ExactValue goal_value;
        std::string action;
        CheckedArtifactFact goal_fact;  // Exact(goal), or Missing for a removal
    };
    [[nodiscard]] Result<Request> request(const CheckedArtifactFact& source, Goal goal) const;
    [[nodiscard]] Result<FamilyResidue> inspect_family(const Request& request) const;
    [[nodiscard]] Result<ExactClassification> classify_exact(const Request& request) const;
    [[nodiscard]] Result<ExactClassification> classify_replace_exact(const Request& request) const;
    [[nodiscard]] Result<CheckedArtifactAuthority> ensure_authority(const Request& request,
                                                                    const LeafObservation& observation) const;
    // The authority record this request publishes while the leaf is `observation`.
    [[nodiscard]] Result<CheckedArtifactAuthority> authority_for(const Request& request,
                                                                 const LeafObservation& observation) const;
    // Refuses a request whose authority, source and goal cannot lie in the family together, before
    // anything is written.
    [[nodiscard]] Result<void> require_evidence_fits(const Request& request,
                                                     const LeafObservation& observation) const;
    // `request` has a goal.
    [[nodiscard]] Result<FamilyFile> ensure_goal(const CheckedArtifactAuthority& authority,
                                                 const Request& request) const;
    [[nodiscard]] Result<void> detach_existing(const CheckedArtifactAuthority& authority,
                                               const Request& request) const;
    [[nodiscard]] Result<void> publish_goal(const CheckedArtifactAuthority& authority, const Request& request) const;
    [[nodiscard]] Result<void> finish(const CheckedArtifactAuthority& authority, const Request& request) const;

    [[nodiscard]] ModelError error(std::string_view detail) const { return checked_error(code_, label_, detail); }
    [[nodiscard]] ModelError step_error(std::string_view step, const filesystem::IoError& io) const {
        return io_op_error(code_, label_, step, io);
    }
    [[nodiscard]] const filesystem::FileSystem& fs() const { return *root_->fs(); }
    [[nodiscard]] const filesystem::FsDirectory& parent_dir() const { return *parent_.directory; }
    [[nodiscard]] bool parent_present() const { return parent_.kind == ParentState::Kind::Present; }
    [[nodiscard]] Result<bool> pinned_parent_is_current() const;
    [[nodiscard]] Result<LeafObservation> observe_leaf() const;
    // The private directory, which must exist; `missing_text` when it does not.
    [[nodiscard]] Result<filesystem::FsDirectory> existing_private(std::string_view missing_text) const;
    [[nodiscard]] Result<filesystem::FsDirectory> existing_or_created_private() const;
    // The opening detach and publish share: the authority on disk must be `authority`.
    struct Opening {
        filesystem::FsDirectory private_dir;
        FamilyResidue residue;
        LeafObservation leaf;
    };
    [[nodiscard]] Result<Opening> open_step(const CheckedArtifactAuthority& authority, const Request& request,
                                            std::string_view changed_text) const;
    // Flushes an entry and its directory, so that it is durable before it moves.
    [[nodiscard]] Result<void> make_durable(const filesystem::FsDirectory& dir, std::string_view name) const;
    [[nodiscard]] Result<FamilyResidue> inspect_in(const filesystem::FsDirectory& private_dir,
                                                   const Request& request) const;
    [[nodiscard]] Result<ExactClassification> classify_noop(const Request& request) const;

    FsBytes path_identity_;
    std::vector<std::string> parent_path_;
    std::string leaf_name_;
    std::filesystem::path root_path_;
    std::filesystem::path private_path_;
    std::string label_;
    filesystem::FsLegacyObjectIdentity root_identity_;
    ParentState parent_;
    std::optional<filesystem::FsDirectory> root_;  // always present once acquired
    ErrorCode code_ = ErrorCode::IoError;
    std::string family_key_;
};

}  // namespace qvt::checked
