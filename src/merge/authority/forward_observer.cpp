#include "merge/authority/forward_observer.hpp"

namespace qvt::merge::authority::forward {

using model::ErrorCode;
using OK = ObservationKind::Kind;

namespace {

model::ModelError forward_not_built(std::string_view what) {
    return model::ModelError(ErrorCode::UnsupportedOperation,
                             std::string(what) + " is not supported by this qvt-core build");
}

}  // namespace

model::Result<BoundExactObservation> observe_forward(const git::GitRepository& /*git*/,
                                                     const filesystem::FileSystem& /*fs*/,
                                                     const std::optional<model::OperationAttribution>& /*attribution*/,
                                                     const StoredV1Record& /*snapshot*/,
                                                     const BoundObservationRequest& request,
                                                     bool /*keep_conflict_evidence*/) {
    switch (request.key().kind.kind) {
        case OK::ParticipantPreparation:
        case OK::ParticipantAction:
        case OK::Recovery:
            return std::unexpected(forward_not_built("forward observation"));
        default:
            return model::fail(ErrorCode::MergePhaseUnsupported, "v1 forward runtime received a non-forward observation");
    }
}

model::Result<std::optional<ParticipantActionFinish>> verify_participant_action(const git::GitRepository& /*git*/, const filesystem::FileSystem& /*fs*/,
                                              const StoredV1Record& /*snapshot*/, std::string_view /*member_id*/,
                                              const merge_record::v1::PendingMergeAction& /*action*/) {
    return std::unexpected(forward_not_built("participant action verification"));
}

model::Result<void> preflight_continue_siblings(const git::GitRepository& /*git*/, const filesystem::FileSystem& /*fs*/,
                                                const StoredV1Record& /*snapshot*/, std::string_view /*member_id*/) {
    return std::unexpected(forward_not_built("continue preflight"));
}

}  // namespace qvt::merge::authority::forward
