// Evidence preparation: the authority record and the staged goal, each written into a scratch
// file, flushed, moved to its final name without replacing, and proven durable; or found and
// reused when an interrupted run already published it.

#include "checked/artifact.hpp"
#include "checked/publication.hpp"

namespace qvt::checked {

using filesystem::FsDirectory;

namespace {

// A scratch file this run made and could not move to its final name (a write the disk refused, a
// file system without no-replace renames) is removed again while its name still holds the file
// made here, so an attempt that fails leaves no file behind. What a crash leaves there is emptied
// and reused by the next run, so a removal that fails too changes nothing that matters.
void remove_unpublished_scratch(const filesystem::FileSystem& fs, const FsDirectory& dir, std::string_view name,
                                const filesystem::FsFile& file) {
    if (auto ours = fs.file_entry_matches(dir, name, file); ours && *ours) {
        static_cast<void>(fs.remove_file_at(dir, name));
    }
}

}  // namespace

Result<void> CheckedArtifact::rebarrier_exact(const FsDirectory& private_dir, std::string_view name) const {
    const LeafObservation before = QVT_TRY(observe_leaf_exact(fs(), private_dir, name, code_, label_));
    auto file = fs().open_file_at(private_dir, name);
    if (!file) {
        return std::unexpected(step_error("reopen family entry no-follow", file.error()));
    }
    if (auto synced = fs().sync_file(*file); !synced) {
        return std::unexpected(step_error("sync family entry", synced.error()));
    }
    QVT_TRY(sync_private(private_dir));
    const LeafObservation after = QVT_TRY(observe_leaf_exact(fs(), private_dir, name, code_, label_));
    if (!before.same_as(after)) {
        return std::unexpected(error("family entry changed while re-establishing durability"));
    }
    return {};
}

Result<filesystem::FsLegacyObjectIdentity> CheckedArtifact::fill_scratch(const filesystem::FsFile& file,
                                                                         std::span<const std::uint8_t> bytes,
                                                                         std::string_view kind,
                                                                         std::string_view identity_label) const {
    if (auto written = fs().write_all(file, bytes); !written) {
        return std::unexpected(step_error("write " + std::string(kind) + " scratch bytes", written.error()));
    }
    if (auto synced = fs().sync_file(file); !synced) {
        return std::unexpected(step_error("sync " + std::string(kind) + " scratch file", synced.error()));
    }
    auto identity = filesystem_file_identity(file);
    if (!identity) {
        return std::unexpected(residue_unsupported(label_, identity_label, identity.error()));
    }
    return std::move(*identity);
}

Result<void> CheckedArtifact::publish_scratch(const FsDirectory& private_dir, std::string_view scratch,
                                              std::string_view final_name, std::span<const std::uint8_t> bytes) const {
    const filesystem::FsFile file = QVT_TRY(open_staging(private_dir, scratch));
    auto published = [&]() -> Result<void> {
        const filesystem::FsLegacyObjectIdentity identity =
            QVT_TRY(fill_scratch(file, bytes, "authority", "authority record identity"));
        // The source of a publication is durable before it moves: its bytes above, its entry here.
        QVT_TRY(sync_private(private_dir));
        return publish_verified_filesystem_leaf_no_replace(private_dir, scratch, private_dir, final_name, identity,
                                                           bytes, code_, label_);
    }();
    if (!published) {
        remove_unpublished_scratch(fs(), private_dir, scratch, file);
        return published;
    }
    return sync_private(private_dir);
}

Result<CheckedArtifactAuthority> CheckedArtifact::ensure_authority(const CheckedArtifactFact& source, Goal goal,
                                                                   const LeafObservation& observation) const {
    return ensure_authority(QVT_TRY(request(source, goal)), observation);
}

Result<CheckedArtifactAuthority> CheckedArtifact::ensure_authority(const Request& request,
                                                                   const LeafObservation& observation) const {
    const CheckedArtifactFact& source = request.source;
    const FsDirectory private_dir = QVT_TRY(existing_or_created_private());
    const FamilyResidue residue = QVT_TRY(inspect_in(private_dir, request));
    if (residue.ambiguous) {
        return std::unexpected(error("foreign family state prevents authority publication"));
    }
    if (residue.authority) {
        const CheckedArtifactAuthority& held = *residue.authority;
        QVT_TRY(rebarrier_exact(private_dir, authority_name(held.family_key, held.action_key)));
        const FamilyResidue again = QVT_TRY(inspect_in(private_dir, request));
        if (again.ambiguous || again.authority != held) {
            return std::unexpected(error("retained authority changed while re-establishing durability"));
        }
        return held;
    }
    if (!parent_present()) {
        return std::unexpected(error("canonical parent is missing or invalid"));
    }
    const LeafObservation now = QVT_TRY(observe_leaf_exact_current());
    const bool current = QVT_TRY(pinned_parent_is_current());
    if (!current || observation.fact != source || !now.same_as(observation)) {
        return std::unexpected(error("source changed before authority publication"));
    }
    const std::string& action = request.action;
    CheckedArtifactAuthority built = QVT_TRY(authority_for(request, observation));
    auto bytes = built.encode();
    if (!bytes) {
        return std::unexpected(error("authority record exceeds bounds"));
    }
    const std::string final_name = authority_name(family_key_, action);
    QVT_TRY(publish_scratch(private_dir, scratch_name(family_key_, action, "authority"), final_name, *bytes));
    QVT_TRY(rebarrier_exact(private_dir, final_name));
    const FamilyResidue published = QVT_TRY(inspect_in(private_dir, request));
    if (published.ambiguous || published.authority != built) {
        return std::unexpected(error("published authority failed exact verification"));
    }
    return built;
}

Result<CheckedArtifactAuthority> CheckedArtifact::authority_for(const Request& request,
                                                                const LeafObservation& observation) const {
    const CheckedArtifactFact& source = request.source;
    std::optional<filesystem::FsLegacyDurableIdentity> source_identity;
    if (source.is_invalid()) {
        return std::unexpected(error("source cannot authorize checked-artifact mutation"));
    }
    if (source.is_exact()) {
        source_identity = observation.identity->durable;
    }
    auto built = CheckedArtifactAuthority::for_source(family_key_, request.action, request.source_value,
                                                      request.goal_value, path_identity_, root_identity_.durable,
                                                      parent_.identity->durable, std::move(source_identity));
    if (!built) {
        return std::unexpected(error("source cannot authorize checked-artifact mutation"));
    }
    return std::move(*built);
}

Result<void> CheckedArtifact::require_evidence_fits(const Request& request,
                                                    const LeafObservation& observation) const {
    // A leaf that no longer holds the source has been detached (or already holds the goal): all
    // the evidence this action will ever have already lies in the family, which inspection found
    // within the bound, and from here on the family only shrinks.
    if (observation.fact != request.source) {
        return {};
    }
    const auto record = QVT_TRY(authority_for(request, observation)).encode();
    if (!record) {
        return std::unexpected(error("authority record exceeds bounds"));
    }
    // Before the source leaves the managed name, the authority, the staged goal and the detached
    // source lie in the family together; the family's bound is part of the on-disk protocol, so a
    // request that cannot fit under it is refused while nothing has been written.
    std::uint64_t total = record->size();
    std::string parts = "authority record " + std::to_string(record->size());
    if (request.source.is_exact()) {
        total += request.source.bytes().size();
        parts += ", source " + std::to_string(request.source.bytes().size());
    }
    if (request.goal) {
        total += request.goal->size();
        parts += ", goal " + std::to_string(request.goal->size());
    }
    if (total <= family_byte_limit) {
        return {};
    }
    return std::unexpected(error(std::string(request.goal ? "replacement" : "removal") + " evidence of " +
                                 std::to_string(total) + " bytes (" + parts + ") exceeds the 1 MiB (" +
                                 std::to_string(family_byte_limit) + "-byte) evidence family limit"));
}

Result<FamilyFile> CheckedArtifact::ensure_goal(const CheckedArtifactAuthority& authority,
                                                const CheckedArtifactFact& source,
                                                std::span<const std::uint8_t> goal) const {
    return ensure_goal(authority, QVT_TRY(request(source, goal)));
}

Result<FamilyFile> CheckedArtifact::ensure_goal(const CheckedArtifactAuthority& authority,
                                                const Request& request) const {
    const std::span<const std::uint8_t> goal = *request.goal;  // a replacement always has one
    const FsDirectory private_dir = QVT_TRY(existing_or_created_private());
    const FamilyResidue residue = QVT_TRY(inspect_in(private_dir, request));
    if (residue.ambiguous || residue.authority != authority) {
        return std::unexpected(error("authority changed before goal staging"));
    }
    if (residue.goal) {
        QVT_TRY(rebarrier_exact(private_dir, residue.goal->name));
        return *residue.goal;
    }
    const std::string scratch = scratch_name(authority.family_key, authority.action_key, "goal");
    const filesystem::FsFile file = QVT_TRY(open_staging(private_dir, scratch));
    auto published = [&]() -> Result<FamilyFile> {
        const filesystem::FsLegacyObjectIdentity identity =
            QVT_TRY(fill_scratch(file, goal, "goal", "staged goal identity"));
        auto digest = identity.name_digest();
        if (!digest) {
            return std::unexpected(residue_unsupported(label_, "staged goal identity", digest.error()));
        }
        FamilyFile staged{goal_name(authority.family_key, authority.action_key, *digest), identity};
        QVT_TRY(sync_private(private_dir));
        QVT_TRY(publish_verified_filesystem_leaf_no_replace(private_dir, scratch, private_dir, staged.name, identity,
                                                            goal, code_, label_));
        return staged;
    }();
    if (!published) {
        remove_unpublished_scratch(fs(), private_dir, scratch, file);
        return std::unexpected(std::move(published).error());
    }
    const std::string& name = published->name;
    QVT_TRY(sync_private(private_dir));
    QVT_TRY(rebarrier_exact(private_dir, name));
    const LeafObservation staged = QVT_TRY(observe_leaf_exact(fs(), private_dir, name, code_, label_));
    if (staged.identity != published->identity || staged.fact != request.goal_fact) {
        return std::unexpected(error("staged goal failed exact identity verification"));
    }
    return *published;
}

}  // namespace qvt::checked
