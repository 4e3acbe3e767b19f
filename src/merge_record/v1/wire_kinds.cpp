/*
 * Translates drift and target kinds between the record and the protocol by matching enumerator
 * names, so the numeric value on either side plays no part. The functions come in pairs, to_wire
 * and from_wire, chosen by argument type, and for the listed drift kinds each pair is an exact
 * inverse. The drift switches have no default label, which lets a compiler that checks switches
 * warn about an enumerator without a case. They keep no state and report no errors.
 */
#include "merge_record/v1/wire_kinds.hpp"

namespace qvt::merge_record::v1 {

// A new participant kind needs a case here and in the matching from_wire, otherwise it does not
// survive a round trip.
protocol::MergeParticipantDriftKind to_wire(ParticipantDriftKind kind) {
    using W = protocol::MergeParticipantDriftKind;
    switch (kind) {
        case ParticipantDriftKind::BranchChanged: return W::BranchChanged;
        case ParticipantDriftKind::HeadAdvanced: return W::HeadAdvanced;
        case ParticipantDriftKind::HeadRewound: return W::HeadRewound;
        case ParticipantDriftKind::HeadDiverged: return W::HeadDiverged;
        case ParticipantDriftKind::ObjectMissing: return W::ObjectMissing;
        case ParticipantDriftKind::TargetRefChanged: return W::TargetRefChanged;
        case ParticipantDriftKind::WorktreeModified: return W::WorktreeModified;
        case ParticipantDriftKind::IndexModified: return W::IndexModified;
        case ParticipantDriftKind::MergeStateMissing: return W::MergeStateMissing;
        case ParticipantDriftKind::MergeHeadChanged: return W::MergeHeadChanged;
        case ParticipantDriftKind::NewIntegrationState: return W::NewIntegrationState;
        case ParticipantDriftKind::ForeignIntegrationState: return W::ForeignIntegrationState;
        case ParticipantDriftKind::PendingActionAmbiguous: return W::PendingActionAmbiguous;
        case ParticipantDriftKind::RepositoryMissing: return W::RepositoryMissing;
    }
    // Reached only by a value that matches no case, such as an integer cast to the enum; it comes
    // out as BranchChanged without an error, so the caller cannot tell it from a real one.
    return W::BranchChanged;
}

// The cases stand in a different order from those in to_wire, which has no effect because each
// names both sides.
ParticipantDriftKind from_wire(protocol::MergeParticipantDriftKind kind) {
    using W = protocol::MergeParticipantDriftKind;
    switch (kind) {
        case W::BranchChanged: return ParticipantDriftKind::BranchChanged;
        case W::HeadAdvanced: return ParticipantDriftKind::HeadAdvanced;
        case W::HeadRewound: return ParticipantDriftKind::HeadRewound;
        case W::TargetRefChanged: return ParticipantDriftKind::TargetRefChanged;
        case W::WorktreeModified: return ParticipantDriftKind::WorktreeModified;
        case W::IndexModified: return ParticipantDriftKind::IndexModified;
        case W::MergeStateMissing: return ParticipantDriftKind::MergeStateMissing;
        case W::MergeHeadChanged: return ParticipantDriftKind::MergeHeadChanged;
        case W::NewIntegrationState: return ParticipantDriftKind::NewIntegrationState;
        case W::RepositoryMissing: return ParticipantDriftKind::RepositoryMissing;
        case W::HeadDiverged: return ParticipantDriftKind::HeadDiverged;
        case W::ObjectMissing: return ParticipantDriftKind::ObjectMissing;
        case W::ForeignIntegrationState: return ParticipantDriftKind::ForeignIntegrationState;
        case W::PendingActionAmbiguous: return ParticipantDriftKind::PendingActionAmbiguous;
    }
    // Same fallback as in the other direction: an unlisted protocol value reads as BranchChanged.
    return ParticipantDriftKind::BranchChanged;
}

protocol::MergeOperationDriftKind to_wire(OperationDriftKind kind) {
    using W = protocol::MergeOperationDriftKind;
    switch (kind) {
        case OperationDriftKind::BaselineLockChanged: return W::BaselineLockChanged;
        case OperationDriftKind::BaselineManifestChanged: return W::BaselineManifestChanged;
        case OperationDriftKind::RootCandidateMetadataInvalid: return W::RootCandidateMetadataInvalid;
        case OperationDriftKind::RootCandidateStateChanged: return W::RootCandidateStateChanged;
        case OperationDriftKind::RecordUnreadable: return W::RecordUnreadable;
    }
    // An unlisted operation kind is sent as BaselineLockChanged.
    return W::BaselineLockChanged;
}

OperationDriftKind from_wire(protocol::MergeOperationDriftKind kind) {
    using W = protocol::MergeOperationDriftKind;
    switch (kind) {
        case W::BaselineLockChanged: return OperationDriftKind::BaselineLockChanged;
        case W::BaselineManifestChanged: return OperationDriftKind::BaselineManifestChanged;
        case W::RootCandidateMetadataInvalid: return OperationDriftKind::RootCandidateMetadataInvalid;
        case W::RootCandidateStateChanged: return OperationDriftKind::RootCandidateStateChanged;
        case W::RecordUnreadable: return OperationDriftKind::RecordUnreadable;
    }
    // An unlisted protocol value reads as BaselineLockChanged, mirroring to_wire.
    return OperationDriftKind::BaselineLockChanged;
}

// Only Root is tested, so whatever is not Root becomes Member.
model::TargetKind to_wire(MergeTargetKind kind) {
    return kind == MergeTargetKind::Root ? model::TargetKind::Root : model::TargetKind::Member;
}

// The same test in reverse: Root maps to Root and any other protocol kind to Member.
MergeTargetKind from_wire(model::TargetKind kind) {
    return kind == model::TargetKind::Root ? MergeTargetKind::Root : MergeTargetKind::Member;
}

}  // namespace qvt::merge_record::v1
