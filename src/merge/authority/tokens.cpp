/*
 * Binds payloads to labels through the issuer and decides whether the composite tokens hold for a
 * stored record. An issue function passes a bind error on unchanged, so a token exists only after
 * a successful bind. The composite checks ask their parts about the snapshot and also compare the
 * parts' payloads, which refuses parts that match one by one but belong to different requests.
 * `matches` compares anticipated digests only between the parts; comparing one with an actual
 * record is the separate `anticipated_model_matches` call.
 */
#include "merge/authority/tokens.hpp"

namespace qvt::merge::authority {
namespace {

// A record whose payload hash cannot be computed counts as a mismatch: the error is dropped and
// the caller sees only false.
bool digest_matches(const v1::MergeOperationRecordV1& record, const base::Sha256Digest& expected) {
    auto digest = payload_hash(record);
    return digest.has_value() && *digest == expected;
}

}  // namespace

model::Result<ReverseEntryInspectionPermit> ReverseEntryInspectionPermit::issue(const AuthorityIssuer& issuer) {
    // `matches` below repeats these three strings, so they have to change in both places together.
    auto bound = issuer.bind("@operation", "inspect_reverse_entry", "authorized", Unit{});
    if (!bound) {
        return std::unexpected(std::move(bound).error());
    }
    return ReverseEntryInspectionPermit{std::move(*bound)};
}

bool ReverseEntryInspectionPermit::matches(const StoredV1Record& snapshot) const {
    return bound.matches(snapshot, "@operation", "inspect_reverse_entry", "authorized");
}

model::Result<VerifiedRollbackPrefix> VerifiedRollbackPrefix::issue(const AuthorityIssuer& issuer,
                                                                    RollbackAggregatePayload payload) {
    auto bound = issuer.bind("@operation", "rollback_prefix", "aggregate_verified", std::move(payload));
    if (!bound) {
        return std::unexpected(std::move(bound).error());
    }
    return VerifiedRollbackPrefix{std::move(*bound)};
}

bool VerifiedRollbackPrefix::matches(const StoredV1Record& snapshot) const {
    return bound.matches(snapshot, "@operation", "rollback_prefix", "aggregate_verified");
}

model::Result<VerifiedRollbackEntryPreflight> VerifiedRollbackEntryPreflight::issue(
    const AuthorityIssuer& issuer, std::string scope, std::string action, std::string phase,
    ReverseEntryAuthorityPayload payload, VerifiedRollbackPrefix prefix) {
    // The labels come from the caller here, but `PreparedRollbackEntry::matches` accepts the
    // result only as ("@operation", "rollback_entry_preflight", "verified").
    auto bound = issuer.bind(std::move(scope), std::move(action), std::move(phase), std::move(payload));
    if (!bound) {
        return std::unexpected(std::move(bound).error());
    }
    return VerifiedRollbackEntryPreflight{std::move(*bound), std::move(prefix)};
}

bool authorities_agree(const ReverseEntryAuthorityPayload& a, const ReverseEntryAuthorityPayload& b) {
    // A field added to the payload takes no part in agreement until it is added here.
    return a.request == b.request && a.kind == b.kind && a.anticipated_model_sha256 == b.anticipated_model_sha256 &&
           a.publication == b.publication;
}

bool PreparedPreservationEntry::matches(const StoredV1Record& snapshot, std::string_view scope,
                                        std::string_view action, std::string_view phase) const {
    // The entry is compared with the handoff and with the preflight; since agreement is equality
    // of the same four fields, those two then agree with each other as well.
    return entry_.matches(snapshot, scope, action, phase) &&
           handoff_.matches(snapshot, "@publication", "handoff", "verified") &&
           preflight_.matches(snapshot, "@operation", "preservation_entry_preflight", "verified") &&
           authorities_agree(entry_.payload().authority, handoff_.payload()) &&
           authorities_agree(entry_.payload().authority, preflight_.payload());
}

bool PreparedPreservationEntry::anticipated_model_matches(const v1::MergeOperationRecordV1& record) const {
    return digest_matches(record, entry_.payload().authority.anticipated_model_sha256);
}

bool PreparedRollbackEntry::matches(const StoredV1Record& snapshot, std::string_view scope, std::string_view action,
                                    std::string_view phase) const {
    // The caller's labels apply to the entry alone; the handoff is held to fixed ones.
    if (!handoff_.matches(snapshot, "@publication", "handoff", "verified")) {
        return false;
    }
    // The aggregate is looked at only once the preflight that carries it holds.
    if (!preflight_.bound.matches(snapshot, "@operation", "rollback_entry_preflight", "verified") ||
        !preflight_.prefix.matches(snapshot)) {
        return false;
    }
    if (!entry_.matches(snapshot, scope, action, phase)) {
        return false;
    }
    const ReverseEntryAuthorityPayload& authority = entry_.payload().authority;
    if (!authorities_agree(authority, handoff_.payload()) || !authorities_agree(authority, preflight_.bound.payload())) {
        return false;
    }
    // The exhaustion proof must be present exactly when the rollback starts from preserving. An
    // entry with origin `FromPreserving` and no proof is refused, and so is an entry of another
    // origin that carries one.
    if (entry_.payload().origin == RollbackEntryOrigin::FromPreserving) {
        return exhaustion_.has_value() &&
               exhaustion_->matches(snapshot, "@operation", "preservation_exhausted", "verified");
    }
    return !exhaustion_.has_value();
}

bool PreparedRollbackEntry::anticipated_model_matches(const v1::MergeOperationRecordV1& record) const {
    return digest_matches(record, entry_.payload().authority.anticipated_model_sha256);
}

bool PreservationStepProof::matches(const StoredV1Record& snapshot, std::string_view scope, std::string_view action,
                                    std::string_view phase) const {
    // The cursor prefix shares the caller's scope but has its own action and phase. Comparing
    // owner and position ties the step to the cursor it was observed at: a prefix of the same
    // owner at another position is refused.
    return step_.matches(snapshot, scope, action, phase) &&
           cursor_prefix_.matches(snapshot, scope, "preservation_cursor", "prefix_verified") &&
           step_.payload().owner == cursor_prefix_.payload().owner &&
           step_.payload().observed_position == cursor_prefix_.payload().position;
}

}  // namespace qvt::merge::authority
