/*
 * Drives the catalog bootstrap as a loop in which a pass takes at most one step and the next pass
 * starts from a new observation. `recover_or_create` observes the target, first deals with a
 * missing Git parent or a copied catalog, and otherwise lets the permit's classification choose
 * the edge. `PassChecks::run` comes before every edge, so a step is taken only on facts that still
 * hold. No progress is kept in memory between passes: the rows on disk are the state, which is why
 * a later call can carry on after a crash. Only the `CompletedCatalog` edge returns an owner.
 */
#include "checked/provider/owner.hpp"

#include "base/random.hpp"

namespace qvt::checked::provider {

namespace {

CheckedFsError owner_refusal(std::string_view fact, std::string_view detail) {
    return CheckedFsError::ambiguous(std::string(fact), std::string(detail));
}

// Holds references only, so it must not outlive the provider or the bound observation it is given.
// In `recover_or_create` it is made after the observation has moved into the permit, and refers to
// it there.
struct PassChecks {
    const FilesystemPreCatalogProvider& provider;
    const BoundObservation& bound;

    // Nothing changed since the observation, and the entry of the catalog parent is durable.
    [[nodiscard]] CheckedFsResult<void> run() const {
        // The comparison with the observation comes before the flush, so a target that has changed
        // is refused without anything being synced on its behalf.
        QVT_TRY(provider.revalidate_ready_observation(bound.witness, bound.observation.root,
                                                      bound.observation.ready->fresh_observation));
        const auto& root = bound.observation.root.root.directory;
        if (auto synced = root.fs()->sync_directory_at(root); !synced) {
            return std::unexpected(CheckedFsError::io("flush private-parent containing dirent", synced.error()));
        }
        return {};
    }
};

// Where a copied catalog goes before it is removed: under this name, which no catalog role has,
// a removal cut short is finished by the next owner.
constexpr std::string_view copied_catalog_name = "catalog-final.copied";

// A path is needed besides the retained handle because `remove_tree` is called with a path; the
// lookups, renames and flushes go through the handle.
std::filesystem::path catalog_parent_path(const RetainedPlatformRoot& root, std::uint8_t kind) {
    return kind == workspace_target ? root.root_path / ".qvt" : root.git_dir_path / "qvt";
}

// Removes what an owner cut short left of a copied catalog it set aside; whether there was any.
CheckedFsResult<bool> remove_set_aside_catalog(const RetainedPlatformRoot& root, std::uint8_t kind) {
    // Without a catalog parent there is nowhere for a leftover to be, so this is a plain "nothing
    // removed" and not an error.
    if (!root.catalog_parent) return false;
    const filesystem::FsDirectory& parent = root.catalog_parent->directory;
    auto found = parent.fs()->metadata_at(parent, copied_catalog_name);
    if (!found) {
        // A missing entry is the ordinary case. Any other error must stop the caller, since it
        // leaves open whether a leftover exists.
        if (found.error().kind() == filesystem::IoErrorKind::NotFound) return false;
        return std::unexpected(CheckedFsError::io("observe a copied catalog set aside", found.error()));
    }
    const std::filesystem::path aside = catalog_parent_path(root, kind) / std::string(copied_catalog_name);
    if (auto removed = root.fs->remove_tree(aside); !removed) {
        return std::unexpected(CheckedFsError::io("remove a copied catalog set aside", removed.error()));
    }
    // Removing the tree changes the parent's entries, so the parent is flushed before true is
    // returned; otherwise a crash could bring the removed name back.
    if (auto synced = parent.fs()->sync_directory_at(parent); !synced) {
        return std::unexpected(CheckedFsError::io("flush the catalog parent", synced.error()));
    }
    return true;
}

// The catalog a copied workspace carries was made for the directories it was copied from, whose
// identities it holds; the copy's own is made afresh in its place. Renamed aside first, so that a
// stop at any point leaves either that catalog whole or none.
CheckedFsResult<void> set_aside_copied_catalog(const RetainedPlatformRoot& root, std::uint8_t kind) {
    // A leftover of an earlier run may still hold the name that the rename below needs, so it is
    // cleared first. Whether there was one makes no difference here, and the result is dropped.
    QVT_TRY(remove_set_aside_catalog(root, kind));
    // Relies on the caller having checked that `catalog_parent` is present; `recover_or_create`
    // does so before it calls.
    const filesystem::FsDirectory& parent = root.catalog_parent->directory;
    if (auto renamed = parent.fs()->rename_at(parent, "catalog-final", parent, copied_catalog_name, true); !renamed) {
        return std::unexpected(CheckedFsError::io("set a copied catalog aside", renamed.error()));
    }
    // The rename must be durable before the removal starts. If it were not, a crash could leave a
    // half-removed tree under "catalog-final", where it would be taken for a damaged catalog
    // instead of a leftover.
    if (auto synced = parent.fs()->sync_directory_at(parent); !synced) {
        return std::unexpected(CheckedFsError::io("flush the catalog parent", synced.error()));
    }
    // A crash during this removal leaves only the set-aside name behind, which the first pass of a
    // later call looks for and clears.
    QVT_TRY(remove_set_aside_catalog(root, kind));
    return {};
}

}  // namespace

// Fills all of the token or returns an error. An all-zero result is not rejected here;
// `recover_or_create` does that, so the rule also holds for a substituted token source.
CheckedFsResult<Digest32> system_owner_token() {
    Digest32 token{};
    if (auto filled = base::fill_random(token); !filled) {
        return std::unexpected(CheckedFsError::io("generate catalog bootstrap ownership token",
                                                  filesystem::IoError::from_os(filled.error())));
    }
    return token;
}

// Safe to call again after an error or a crash, since each call works out its position from disk.
// Every pass ends in one of three ways: an error returned at once, another pass, or the finished
// owner.
CheckedFsResult<CatalogOwnerV1> CatalogOwnerV1::recover_or_create(const CatalogLeaseTargetWitnessV1& witness,
                                                                  const OwnerTokenSource& token_source) {
    QVT_TRY(witness.revalidate());
    const FilesystemPreCatalogProvider provider = FilesystemPreCatalogProvider::for_witness(witness);
    // Counts from 1 and includes the bound, so at most 24 passes run. Those ending in `continue`
    // count too: creating the Git parent, setting a copied catalog aside or clearing a leftover
    // each uses up one.
    for (std::size_t pass = 1; pass <= catalog_bootstrap_pass_bound; ++pass) {
        BoundObservation bound = QVT_TRY(provider.inspect_bound_catalog_target(witness));
        // Two conditions must both hold to go on without a ready target: the observation reports
        // the parent as missing, and the target is a Git directory. A missing parent for a
        // workspace target is refused.
        if (!bound.observation.ready) {
            if (!bound.observation.missing || witness.target_kind != git_directory_target) {
                return std::unexpected(owner_refusal("catalog preflight state",
                                                     "observation is neither a ready target nor a missing Git parent"));
            }
            // The Git directory's "qvt" is made here; the next pass observes it as any other parent.
            MissingCatalogParentPermitV1 permit{bound.witness, std::move(bound.observation.root), *bound.observation.missing};
            // The permit has taken the root out of `bound`, so this branch has to end in
            // `continue` or an error. The absence is confirmed once more just before the directory
            // is created.
            QVT_TRY(provider.revalidate_missing_observation(permit.target, permit.root, permit.missing));
            QVT_TRY(create_git_private_parent(permit.root));
            continue;
        }
        QVT_TRY(provider.revalidate_bound_target(bound.witness, bound.observation));
        if (!bound.observation.root.catalog_parent) {
            return std::unexpected(
                owner_refusal("catalog bootstrap owner", "ready permit requires the retained private parent"));
        }
        // Tested before any classification, because a copied catalog holds the identities of other
        // directories and could not match this attempt's binding. Once it is set aside, the next
        // pass sees a parent without it.
        if (bound.observation.ready->copied_catalog) {
            QVT_TRY(set_aside_copied_catalog(bound.observation.root, witness.target_kind));
            continue;
        }
        // The parent observed changes with the removal: the next pass observes it again.
        if (pass == 1 && QVT_TRY(remove_set_aside_catalog(bound.observation.root, witness.target_kind))) {
            continue;
        }
        const ReadyDigests ready = *bound.observation.ready;
        // The binding is built while `bound` is still whole. The next statement moves `bound` into
        // the permit, so everything below has to read the observation through `permit.bound`.
        CatalogAttemptBindingV1 binding = QVT_TRY(attempt_binding(bound, ready.catalog_target, ready.historical_collision));
        CatalogPermitV1 permit{std::move(bound), std::move(binding)};
        const PassChecks checks{provider, permit.bound};
        const RetainedPlatformRoot& root = permit.bound.observation.root;
        const auto& rows = permit.bound.observation.roles.rows;
        const PermitDecision decision = permit.classify_observed();
        switch (decision.edge) {
            case CatalogOwnerEdgeV1::WriteScratch: {
                Digest32 token{};
                // A record in the decision means that a scratch was already begun, and its token
                // is used again so that the same scratch is completed. A new token would give a
                // second scratch name, and two scratches are refused by the classification.
                if (decision.record) {
                    token = decision.record->owner_token;
                } else {
                    token = QVT_TRY(token_source());
                    // Zero is reserved, so it is refused rather than drawn again; this also
                    // catches a source that reports success without filling the token.
                    if (token == Digest32{}) {
                        return std::unexpected(owner_refusal("catalog bootstrap ownership token",
                                                             "cryptographic random source returned the reserved zero token"));
                    }
                }
                QVT_TRY(checks.run());
                const CatalogScratchNameV1 name =
                    CatalogScratchNameV1::make(permit.binding.target_digest, permit.binding.collision_digest, token);
                // The record is derived back from the name just made, which proves that name and
                // binding agree before anything is written under that name.
                const auto record = permit.binding.record_from_scratch(name);
                if (!record) {
                    return std::unexpected(
                        owner_refusal("catalog scratch", "scratch values do not match the retained attempt binding"));
                }
                const PermitDecision again = permit.classify_observed();
                // With a scratch already begun, its record must equal the one about to be written.
                // With none, the decision carries no record and only the edge is compared.
                if (again.edge != CatalogOwnerEdgeV1::WriteScratch || (again.record && *again.record != *record)) {
                    return std::unexpected(owner_refusal("catalog scratch", "ready permit does not authorize this scratch edge"));
                }
                // The last argument is true for a first write and false when an existing partial
                // scratch is to be rewritten.
                QVT_TRY(write_or_rewrite_scratch(root, rows, name, *record, !again.record.has_value()));
                break;
            }
            case CatalogOwnerEdgeV1::PublishActive: {
                QVT_TRY(checks.run());
                const PermitDecision again = permit.classify_observed();
                if (again.edge != CatalogOwnerEdgeV1::PublishActive) {
                    return std::unexpected(
                        owner_refusal("catalog active publication", "ready permit does not authorize active publication"));
                }
                if (!again.record) {
                    return std::unexpected(owner_refusal("catalog active publication", "published scratch has no expected record"));
                }
                // The scratch name is rebuilt from the record's two digests and token, so the
                // publication refers to the very scratch the record was derived from.
                const CatalogScratchNameV1 name = CatalogScratchNameV1::make(
                    again.record->binding_digest_a, again.record->binding_digest_b, again.record->owner_token);
                QVT_TRY(publish_active_record(root, rows, name, *again.record));
                break;
            }
            case CatalogOwnerEdgeV1::BuildStaging: {
                QVT_TRY(checks.run());
                // `expected_for` classifies again and fails unless the edge is still this one, so
                // the record handed to the step belongs to the step. The edges below follow the
                // same pattern.
                const CatalogBootstrapRecordV1 record =
                    QVT_TRY(permit.expected_for(CatalogOwnerEdgeV1::BuildStaging, "catalog staging"));
                QVT_TRY(prepare_or_rewrite_staging(root, rows, record));
                break;
            }
            case CatalogOwnerEdgeV1::PublishFinal: {
                QVT_TRY(checks.run());
                const CatalogBootstrapRecordV1 record =
                    QVT_TRY(permit.expected_for(CatalogOwnerEdgeV1::PublishFinal, "catalog final publication"));
                QVT_TRY(publish_final_directory(root, rows, record));
                break;
            }
            case CatalogOwnerEdgeV1::RetireActive: {
                QVT_TRY(checks.run());
                const CatalogBootstrapRecordV1 record =
                    QVT_TRY(permit.expected_for(CatalogOwnerEdgeV1::RetireActive, "catalog active retirement"));
                QVT_TRY(retire_active_record(root, rows, record));
                break;
            }
            case CatalogOwnerEdgeV1::CompletedCatalog: {
                QVT_TRY(checks.run());
                const CatalogBootstrapRecordV1 record =
                    QVT_TRY(permit.expected_for(CatalogOwnerEdgeV1::CompletedCatalog, "completed catalog"));
                if (!root.catalog_parent) {
                    return std::unexpected(owner_refusal("completed catalog", "retained private parent is missing"));
                }
                const auto* final_row = QVT_TRY(observed_directory(rows, CatalogRoleV1::CatalogFinal));
                if (final_row == nullptr) return std::unexpected(owner_refusal("completed catalog", "final catalog is missing"));
                const RetiredRecordObservation retired = retired_record(final_row->interior);
                // The layout and the retired record are tested separately, and the kind is tested
                // before `*retired.record` is read: an absent or unusable record must be refused,
                // not dereferenced.
                if (!completed_record(final_row->durable_identity, final_row->interior, record) ||
                    retired.kind != RetiredRecordObservation::Kind::Record || *retired.record != record) {
                    return std::unexpected(
                        owner_refusal("completed catalog", "final catalog does not have the exact retired layout"));
                }
                filesystem::FsDirectory final_dir = QVT_TRY(open_observed_directory(
                    root.catalog_parent->directory, "catalog-final", final_row->identity, "completed catalog"));
                RetainedCompletedCatalogV1 catalog = QVT_TRY(retain_completed_catalog(std::move(final_dir), record));
                // Must come before the return, because `root` refers into the observation that the
                // return statement moves away.
                QVT_TRY(catalog.revalidate(root));
                return CatalogOwnerV1{permit.bound.witness, std::move(permit.bound.observation),
                                      std::move(catalog), pass};
            }
            case CatalogOwnerEdgeV1::Unauthorized:
                return std::unexpected(owner_refusal("catalog bootstrap owner", "aggregate catalog facts are ambiguous"));
        }
    }
    // Reached when the last allowed pass took a step but no pass found the catalog complete. The
    // steps already taken stay on disk, and another call continues from them.
    return std::unexpected(owner_refusal("catalog bootstrap owner", "catalog bootstrap did not converge within its pass bound"));
}

}  // namespace qvt::checked::provider
