// Detach, publish and finish: the only steps that change the managed leaf or retire evidence.
// Each re-inspects the family first and requires the authority on disk to be the driver's; every
// move is a verified no-replace rename, so a file keeps its identity (and the evidence names that
// carry its digest keep pointing at it); the destination directory is flushed before the origin.

#include "checked/artifact.hpp"
#include "checked/publication.hpp"

namespace qvt::checked {

using filesystem::FsDirectory;

// Flushes the file's contents before the directory entry that names it. `detach_existing` runs
// this on the leaf before moving it. The file is reopened by name through the directory handle, so
// no earlier handle is needed.
Result<void> CheckedArtifact::make_durable(const FsDirectory& dir, std::string_view name) const {
    auto file = fs().open_file_at(dir, name);
    if (!file) {
        return std::unexpected(step_error("reopen managed source no-follow", file.error()));
    }
    if (auto synced = fs().sync_file(*file); !synced) {
        return std::unexpected(step_error("sync managed source", synced.error()));
    }
    return sync_dir(dir);
}

// Common entry check of detach and publish: the private directory, then the family in it, then the
// leaf. The leaf is read only once the residue is unambiguous and its authority equals the
// caller's. The directory handle travels in the `Opening`, so the caller's later moves use the
// directory that was inspected. `changed_text` tells which step was refused.
Result<CheckedArtifact::Opening> CheckedArtifact::open_step(const CheckedArtifactAuthority& authority,
                                                            const Request& request,
                                                            std::string_view changed_text) const {
    FsDirectory private_dir = QVT_TRY(existing_private("private authority directory disappeared"));
    FamilyResidue residue = QVT_TRY(inspect_in(private_dir, request));
    if (residue.ambiguous || residue.authority != authority) {
        return std::unexpected(error(changed_text));
    }
    LeafObservation leaf = QVT_TRY(observe_leaf());
    return Opening{std::move(private_dir), std::move(residue), std::move(leaf)};
}

// Builds the request from source and goal for a caller that has none. `replace_exact` and
// `remove_exact` build one request and hand it to each step directly.
Result<void> CheckedArtifact::detach_existing(const CheckedArtifactAuthority& authority,
                                              const CheckedArtifactFact& source, Goal goal) const {
    return detach_existing(authority, QVT_TRY(request(source, goal)));
}

// Leaves the source under its evidence name and the leaf vacant, or accepts a leaf that already
// holds the goal. It can be repeated after an interruption: the residue tells whether the move has
// yet to happen, is complete, or left the same file under both names. Any other combination is an
// error and leaves the files as they are.
Result<void> CheckedArtifact::detach_existing(const CheckedArtifactAuthority& authority,
                                              const Request& request) const {
    const CheckedArtifactFact& source = request.source;
    const Goal goal = request.goal;
    if (!parent_present()) {
        return std::unexpected(error("canonical parent is unavailable"));
    }
    // An authority made for a missing source carries no identity. `replace_exact` does not call
    // this step then, and the later dereferences of `source_identity` rely on this check.
    if (!authority.source_identity) {
        return std::unexpected(error("authority has no existing source"));
    }
    const Opening opening = QVT_TRY(open_step(authority, request, "source authority changed before detach"));
    const LeafObservation& leaf = opening.leaf;
    const CheckedArtifactFact& goal_as_fact = request.goal_fact;

    // No quarantined source: either the move has not happened yet, or the leaf is already at the
    // goal and there is nothing left to move.
    if (!opening.residue.source) {
        if (leaf.fact == goal_as_fact) {
            return {};
        }
        // Equal bytes are not enough. A file rewritten with the same contents but under another
        // durable identity is not the source the authority recorded, and is refused.
        const bool source_ok = leaf.identity && leaf.fact == source &&
                               leaf.identity->durable == *authority.source_identity;
        if (!source_ok || !QVT_TRY(pinned_parent_is_current()) ||
            parent_.identity->durable != authority.parent_identity) {
            return std::unexpected(error("source or retained parent changed before detach"));
        }
        // The digest of the leaf's identity becomes part of the evidence name, so the name is tied
        // to this particular file and not just to the family and action keys.
        auto digest = leaf.identity->name_digest();
        if (!digest) {
            return std::unexpected(residue_unsupported(label_, "source identity", digest.error()));
        }
        const std::string name = source_name(authority.family_key, authority.action_key, *digest);
        // The original bytes must survive a power loss once they live only under the evidence name.
        QVT_TRY(make_durable(parent_dir(), leaf_name_));
        QVT_TRY(publish_verified_filesystem_leaf_no_replace(parent_dir(), leaf_name_, opening.private_dir, name,
                                                            *leaf.identity, source.bytes(), code_, label_));
        // The private directory gains the name, so it is flushed first. With the reverse order, a
        // power loss between the two flushes could keep the removal from the parent but lose the
        // new entry, leaving the file without a name.
        QVT_TRY(sync_private(opening.private_dir));
        QVT_TRY(sync_dir(parent_dir()));
        // Looks at both ends again instead of relying on the move's result: the evidence name must
        // hold the same file and bytes, the leaf must be vacant and the parent still current. A
        // file created at the leaf in the meantime fails here.
        const LeafObservation moved = QVT_TRY(observe_leaf_exact(fs(), opening.private_dir, name, code_, label_));
        const LeafObservation vacated = QVT_TRY(observe_leaf());
        if (moved.identity != leaf.identity || moved.fact != source || !vacated.fact.is_missing() ||
            !QVT_TRY(pinned_parent_is_current())) {
            return std::unexpected(error("source detach failed exact durable reobservation"));
        }
        return {};
    }

    // From here an earlier run has already quarantined the source. The authority stores just the
    // durable part of the identity, so only that part can be compared.
    const FamilyFile& quarantined = *opening.residue.source;
    if (quarantined.identity.durable != *authority.source_identity) {
        return std::unexpected(error("quarantined source identity changed"));
    }
    // A missing leaf means the detach is complete; a leaf equal to the goal means publication has
    // happened as well. Both let a resumed run go on.
    if (leaf.fact.is_missing() || (goal && leaf.fact == goal_as_fact)) {
        return {};
    }
    // The leaf and the evidence name refer to one file, so removing the leaf name takes away a
    // name and not the contents. The full identity is compared here, since a separate file with
    // equal bytes must not be deleted.
    if (leaf.identity && leaf.fact == source && *leaf.identity == quarantined.identity) {
        if (auto removed = fs().remove_file_at(parent_dir(), leaf_name_); !removed) {
            return std::unexpected(step_error("remove managed source leaf", removed.error()));
        }
        return sync_dir(parent_dir());
    }
    return std::unexpected(error("managed source conflicts with quarantined source"));
}

Result<void> CheckedArtifact::publish_goal(const CheckedArtifactAuthority& authority,
                                           const CheckedArtifactFact& source, Goal goal) const {
    return publish_goal(authority, QVT_TRY(request(source, goal)));
}

// Moves the staged goal file into the vacant leaf. The source has to be detached first, because an
// occupied leaf is accepted only if it already holds the goal.
Result<void> CheckedArtifact::publish_goal(const CheckedArtifactAuthority& authority, const Request& request) const {
    const Goal goal = request.goal;
    if (!parent_present()) {
        return std::unexpected(error("canonical parent is unavailable"));
    }
    const Opening opening = QVT_TRY(open_step(authority, request, "goal authority changed before publication"));
    const LeafObservation& leaf = opening.leaf;
    const CheckedArtifactFact& goal_as_fact = request.goal_fact;
    // Already published. A staged name may still exist if an earlier run stopped between the move
    // and the last flush; it is accepted when it is the same file as the leaf, and `finish` then
    // drops it. Equal bytes in two different files are refused.
    if (goal && leaf.fact == goal_as_fact) {
        if (!opening.residue.goal || (leaf.identity && *leaf.identity == opening.residue.goal->identity)) {
            return {};
        }
        return std::unexpected(error("managed goal is a different-identity duplicate"));
    }
    if (!leaf.fact.is_missing() || !QVT_TRY(pinned_parent_is_current())) {
        return std::unexpected(error("replacement destination changed before goal publication"));
    }
    // A removal has no goal and also ends here, so the dereference of `goal` in the move below is
    // covered.
    if (!opening.residue.goal || !goal) {
        return std::unexpected(error("checked replacement lost its staged goal"));
    }
    const FamilyFile& staged = *opening.residue.goal;
    // A resumed run publishes a goal staged by an earlier one: make it durable again first.
    QVT_TRY(rebarrier_exact(opening.private_dir, staged.name));
    QVT_TRY(publish_verified_filesystem_leaf_no_replace(opening.private_dir, staged.name, parent_dir(), leaf_name_,
                                                        staged.identity, *goal, code_, label_));
    // The parent is the destination this time, so the flush order is the reverse of the one in
    // `detach_existing`, for the same reason.
    QVT_TRY(sync_dir(parent_dir()));
    QVT_TRY(sync_private(opening.private_dir));
    const LeafObservation published = QVT_TRY(observe_leaf());
    if (published.identity != staged.identity || published.fact != goal_as_fact ||
        !QVT_TRY(pinned_parent_is_current())) {
        return std::unexpected(error("managed goal failed exact post-publication verification"));
    }
    return {};
}

Result<void> CheckedArtifact::finish(const CheckedArtifactAuthority& authority, const CheckedArtifactFact& source,
                                     Goal goal) const {
    return finish(authority, QVT_TRY(request(source, goal)));
}

// Retires evidence in a fixed order: staged goal, quarantined source, authority. Each removal is
// flushed before the next begins, and evidence that is already gone is skipped, so a run stopped
// between the removals can be continued while the authority remains.
Result<void> CheckedArtifact::finish(const CheckedArtifactAuthority& authority, const Request& request) const {
    if (!parent_present()) {
        return std::unexpected(error("canonical parent is missing or invalid during cleanup"));
    }
    if (!QVT_TRY(pinned_parent_is_current()) || parent_.identity->durable != authority.parent_identity) {
        return std::unexpected(error("retained parent changed before checked-artifact cleanup"));
    }
    const CheckedArtifactFact& goal_as_fact = request.goal_fact;
    // Checked before anything is deleted, because the quarantined source still holds the original
    // bytes. After a removal the matching state is a vacant leaf.
    if (QVT_TRY(observe_durable()) != goal_as_fact) {
        return std::unexpected(error("managed destination is not the exact durable goal"));
    }
    const FsDirectory private_dir = QVT_TRY(existing_private("private authority disappeared before cleanup"));
    const FamilyResidue residue = QVT_TRY(inspect_in(private_dir, request));
    if (residue.ambiguous || residue.authority != authority) {
        return std::unexpected(error("family authority changed before cleanup"));
    }

    // A completed move leaves no staged name. One that remains may be dropped only if the leaf is
    // the very same file; a leaf without an identity fails too.
    if (residue.goal) {
        const LeafObservation leaf = QVT_TRY(observe_leaf());
        if (!leaf.identity || *leaf.identity != residue.goal->identity) {
            return std::unexpected(error("staged goal is a different-identity duplicate"));
        }
        if (auto removed = fs().remove_file_at(private_dir, residue.goal->name); !removed) {
            return std::unexpected(checked_io_error(code_, label_, removed.error()));
        }
        QVT_TRY(sync_private(private_dir));
    }

    // Deleting the quarantined source gives up the original bytes, so the family, the goal and the
    // parent are all checked again right before it. The first inspection predates the removal of
    // the staged goal and is not relied on alone.
    if (residue.source) {
        const FamilyResidue again = QVT_TRY(inspect_in(private_dir, request));
        const bool same_source = again.source && again.source->name == residue.source->name &&
                                 again.source->identity == residue.source->identity;
        if (again.ambiguous || again.authority != authority || !same_source ||
            QVT_TRY(observe_durable()) != goal_as_fact || !QVT_TRY(pinned_parent_is_current())) {
            return std::unexpected(error("cleanup evidence changed before source retirement"));
        }
        if (auto removed = fs().remove_file_at(private_dir, residue.source->name); !removed) {
            return std::unexpected(checked_io_error(code_, label_, removed.error()));
        }
        QVT_TRY(sync_private(private_dir));
    }

    // A third inspection confirms that both kinds of evidence are gone and the goal still stands.
    // A source or goal file that turned up meanwhile keeps the authority in place.
    const FamilyResidue closing = QVT_TRY(inspect_in(private_dir, request));
    if (closing.ambiguous || closing.authority != authority || closing.source || closing.goal ||
        QVT_TRY(observe_durable()) != goal_as_fact) {
        return std::unexpected(error("family is not closed for authority retirement"));
    }
    // The authority goes last, and only once it is durable again: while any other evidence
    // exists, the authority exists too.
    const std::string name = authority_name(authority.family_key, authority.action_key);
    QVT_TRY(rebarrier_exact(private_dir, name));
    if (auto removed = fs().remove_file_at(private_dir, name); !removed) {
        return std::unexpected(checked_io_error(code_, label_, removed.error()));
    }
    return sync_private(private_dir);
}

// Runs the whole replacement: authority, staged goal, detach, publish, finish. With source A and
// goal B, B is staged privately, A moves to its evidence name, B moves into the leaf, and then the
// evidence is retired. Calling it again after an interruption repeats the sequence, and steps
// already done return early.
Result<void> CheckedArtifact::replace_exact(const CheckedArtifactFact& source,
                                            std::span<const std::uint8_t> goal) const {
    const Request wanted = QVT_TRY(request(source, goal));
    const ExactClassification start = QVT_TRY(classify_replace_exact(wanted));
    if (start == ExactClassification::NoopComplete || start == ExactClassification::AlreadyGoal) {
        return {};
    }
    if (start == ExactClassification::Ambiguous) {
        return std::unexpected(error("replacement evidence is ambiguous"));
    }
    if (!parent_present()) {
        return std::unexpected(error("canonical parent is missing or invalid"));
    }
    const LeafObservation observed = QVT_TRY(observe_leaf_exact_current());
    // Existing evidence has to fit the request and the observed leaf before `ensure_authority` is
    // reached.
    QVT_TRY(require_evidence_fits(wanted, observed));
    const CheckedArtifactAuthority authority = QVT_TRY(ensure_authority(wanted, observed));
    if (authority.operation != AuthorityOperation::WriteGoal) {
        return std::unexpected(error("replacement authority has the wrong operation"));
    }
    const CheckedArtifactFact& goal_as_fact = wanted.goal_fact;
    // When the leaf already holds the goal, staging again could produce a second file with the
    // same bytes but another identity, which `publish_goal` and `finish` both refuse.
    if (QVT_TRY(observe_leaf_exact_current()).fact != goal_as_fact) {
        QVT_TRY(ensure_goal(authority, wanted));
    }
    if (authority.source_identity) {
        QVT_TRY(detach_existing(authority, wanted));
    } else {
        // With a missing source there is nothing to quarantine, so the leaf must be vacant or
        // already at the goal. Any other file there is left untouched.
        const LeafObservation leaf = QVT_TRY(observe_leaf_exact_current());
        if (!leaf.fact.is_missing() && leaf.fact != goal_as_fact) {
            return std::unexpected(error("missing-source replacement destination changed before publication"));
        }
    }
    QVT_TRY(publish_goal(authority, wanted));
    QVT_TRY(finish(authority, wanted));
    // Success is reported from a fresh classification of what is on disk, not from the steps
    // having returned without error.
    if (public_state(QVT_TRY(classify_replace_exact(wanted))) != CheckedArtifactState::Complete) {
        return std::unexpected(error("replacement failed exact durable verification"));
    }
    return {};
}

// Same sequence as a replacement but with no goal: nothing is staged or published, and the leaf
// that `detach_existing` vacates is itself the state `finish` verifies. The original bytes stay
// under the evidence name until `finish` retires them.
Result<void> CheckedArtifact::remove_exact(const CheckedArtifactFact& source) const {
    if (!source.is_exact()) {
        return std::unexpected(error("checked removal requires exact existing source bytes"));
    }
    const Request wanted = QVT_TRY(request(source, std::nullopt));
    const ExactClassification start = QVT_TRY(classify_exact(wanted));
    if (start == ExactClassification::AlreadyGoal) {
        return {};
    }
    if (start == ExactClassification::Ambiguous) {
        return std::unexpected(error("removal evidence is ambiguous"));
    }
    const LeafObservation observed = QVT_TRY(observe_leaf_exact_current());
    QVT_TRY(require_evidence_fits(wanted, observed));
    const CheckedArtifactAuthority authority = QVT_TRY(ensure_authority(wanted, observed));
    // Both conditions matter: a write authority must not drive a removal, and `detach_existing`
    // needs the identity to recognise the file it moves.
    if (authority.operation != AuthorityOperation::Remove || !authority.source_identity) {
        return std::unexpected(error("removal authority has invalid source semantics"));
    }
    QVT_TRY(detach_existing(authority, wanted));
    QVT_TRY(finish(authority, wanted));
    if (public_state(QVT_TRY(classify_exact(wanted))) != CheckedArtifactState::Complete) {
        return std::unexpected(error("removal failed exact durable verification"));
    }
    return {};
}

}  // namespace qvt::checked
