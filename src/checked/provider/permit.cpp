/*
 * Turns the observed catalog rows into the one step that may be taken next, or into a refusal.
 * `classify_roles` goes over the evidence twice: the first time to find the single record that all
 * of it agrees on, which is needed to judge the staging and final directories, and the second time
 * to refuse faults and choose the edge. It changes nothing on disk, so the same rows and binding
 * give the same decision. `expected_for` repeats the classification for a step about to run and
 * hands over its record.
 */
#include "checked/provider/permit.hpp"

namespace qvt::checked::provider {

namespace {

// How far the scratch file has got, compared with the canonical encoding its name calls for;
// content that is neither equal to it nor a prefix of it has no state here and is refused.
enum class ScratchState : std::uint8_t { None, Partial, Complete };

// Returns none both for a row that is not a bounded file and for bytes that do not decode, so
// callers treat the two alike, as unusable evidence.
std::optional<CatalogBootstrapRecordV1> decoded_record(const RawCatalogRoleRowV1& row) {
    const auto* file = row.bounded_file();
    if (file == nullptr) return std::nullopt;
    auto decoded = catalog::decode_catalog_bootstrap_record(catalog::memory_reader(*file->record));
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

// The owner token is not among the values compared, so records of two different attempts on the
// same target can both match. It is `adopt` that requires them to be equal.
bool matches_binding(const CatalogBootstrapRecordV1& record, const CatalogAttemptBindingV1& binding) {
    return record.matches_attempt(binding.root_kind, binding.profile, binding.target_digest, binding.parent_identity,
                                  binding.parent_path.components());
}

// Takes `candidate` as the expected record or requires it to equal the one already taken.
bool adopt(std::optional<CatalogBootstrapRecordV1>& expected, const CatalogBootstrapRecordV1& candidate) {
    if (!expected) {
        expected = candidate;
        return true;
    }
    return *expected == candidate;
}

}  // namespace

// Refusal is the default: an edge is returned only for the combinations spelled out at the end,
// and whatever fits none of them falls through to `Unauthorized`.
PermitDecision classify_roles(const RawCatalogRoleObservationV1& roles, const CatalogAttemptBindingV1& binding) {
    const PermitDecision refused{std::nullopt, CatalogOwnerEdgeV1::Unauthorized};
    std::vector<const RawCatalogRoleRowV1*> scratches;
    const RawCatalogRoleRowV1* active = nullptr;
    const RawCatalogRoleRowV1* staging = nullptr;
    const RawCatalogRoleRowV1* final_row = nullptr;
    for (const auto& row : roles.rows) {
        switch (row.role.role) {
            // Scratch names carry a token, so several can exist side by side; they are collected
            // in a list so that more than one can be noticed and refused.
            case CatalogRoleV1::BootstrapScratch: scratches.push_back(&row); break;
            case CatalogRoleV1::BootstrapActive: active = &row; break;
            case CatalogRoleV1::BootstrapStaging: staging = &row; break;
            case CatalogRoleV1::CatalogFinal: final_row = &row; break;
        }
    }
    // The retired record inside `catalog-final`: absent, decoded, or unusable (none).
    bool retired_present = false;
    std::optional<CatalogBootstrapRecordV1> retired;
    if (final_row != nullptr) {
        if (const auto* dir = final_row->directory()) {
            const RetiredRecordObservation observed = retired_record(dir->interior);
            retired_present = observed.kind != RetiredRecordObservation::Kind::Absent;
            retired = observed.record;
        } else {
            // Counting this as present while `retired` stays empty makes it fail every later
            // check. Calling it absent would let an unreadable final row pass for one that merely
            // lacks its retired record.
            retired_present = true;  // an unusable fact
        }
    }

    // Which record this attempt carries, judged from every piece of evidence in order.
    std::optional<CatalogBootstrapRecordV1> expected;
    bool consistent = true;
    // Once a piece of evidence is missing, foreign or different from the record already taken,
    // `consistent` stays false and later candidates are ignored, so good evidence cannot make up
    // for bad.
    const auto consider = [&](const std::optional<CatalogBootstrapRecordV1>& candidate) {
        if (!consistent) return;
        if (!candidate || !matches_binding(*candidate, binding) || !adopt(expected, *candidate)) consistent = false;
    };
    for (const auto* scratch : scratches) {
        if (!consistent) break;
        if (scratch->bounded_file() == nullptr || !scratch->role.scratch) {
            consistent = false;
            break;
        }
        consider(binding.record_from_scratch(*scratch->role.scratch));
    }
    if (active != nullptr) consider(decoded_record(*active));
    if (retired_present) consider(retired);
    // Empty in two cases, contradictory evidence and no evidence at all. In both, a staging or
    // final directory cannot be judged and gets class 3 below.
    const std::optional<CatalogBootstrapRecordV1> first_pass = consistent ? expected : std::nullopt;

    // 0 is absent, 1 can still be built, 2 is complete and 3 is unusable. No edge accepts 3, so it
    // always ends in a refusal.
    std::uint8_t staging_class = 0;
    if (staging != nullptr) {
        const auto* dir = staging->directory();
        if (dir == nullptr || !first_pass) {
            staging_class = 3;
        } else {
            const StagingPlan plan = staging_plan(dir->durable_identity, dir->interior, *first_pass);
            staging_class = plan.kind == StagingPlan::Kind::Complete  ? 2
                            : plan.kind == StagingPlan::Kind::Refused ? 3
                                                                      : 1;
        }
    }
    // Uses the same numbers without 1: a final directory is either complete for this record or
    // refused, since it is never built in place.
    std::uint8_t final_class = 0;
    if (final_row != nullptr) {
        const auto* dir = final_row->directory();
        if (dir == nullptr || !first_pass) {
            final_class = 3;
        } else {
            final_class = completed_record(dir->durable_identity, dir->interior, *first_pass) ? 2 : 3;
        }
    }

    // The decision, from the evidence again.
    expected.reset();
    ScratchState scratch_state = ScratchState::None;
    if (scratches.size() > 1) return refused;
    if (scratches.size() == 1) {
        const auto* scratch = scratches.front();
        const auto* file = scratch->bounded_file();
        if (file == nullptr || !scratch->role.scratch) return refused;
        auto record = binding.record_from_scratch(*scratch->role.scratch);
        if (!record) return refused;
        const Bytes encoded = record->encode_canonical();
        // The file is compared with the whole encoding that its name determines. Equal bytes mean
        // a finished write and a proper beginning of them means a write cut short, which may be
        // repeated; any other content was not left by this step.
        const auto cls = catalog::classify_expected_prefix(*file->record, encoded);
        if (cls == catalog::ExpectedPrefixClass::Identical) {
            scratch_state = ScratchState::Complete;
        } else if (cls == catalog::ExpectedPrefixClass::Prefix) {
            scratch_state = ScratchState::Partial;
        } else {
            return refused;
        }
        expected = std::move(*record);
    }
    if (active != nullptr) {
        auto record = decoded_record(*active);
        if (!record || !matches_binding(*record, binding) || !adopt(expected, *record)) return refused;
    }
    if (retired_present) {
        if (!retired || !matches_binding(*retired, binding) || !adopt(expected, *retired)) return refused;
    }
    const bool a = active != nullptr;
    const bool t = retired_present;
    const auto decide = [&](CatalogOwnerEdgeV1 edge) { return PermitDecision{expected, edge}; };
    // Nothing exists yet, so the decision carries no record, and the caller takes that as the sign
    // to draw a new token.
    if (scratch_state == ScratchState::None && !a && !t && staging_class == 0 && final_class == 0 && !expected) {
        return decide(CatalogOwnerEdgeV1::WriteScratch);
    }
    // The same edge as above but with a record, which makes the caller rewrite this scratch under
    // its old token.
    if (scratch_state == ScratchState::Partial && !a && !t && staging_class == 0 && final_class == 0) {
        return decide(CatalogOwnerEdgeV1::WriteScratch);
    }
    if (scratch_state == ScratchState::Complete && !a && !t && staging_class == 0 && final_class == 0) {
        return decide(CatalogOwnerEdgeV1::PublishActive);
    }
    // With only the active record present, staging 0 or 1 gives `BuildStaging`. Once staging
    // reaches 2 the edge is `PublishFinal`, which leaves staging 0 and final 2, and that gives
    // `RetireActive`. Staging and final present together match none of these.
    if (scratch_state == ScratchState::None && a && !t) {
        if ((staging_class == 0 || staging_class == 1) && final_class == 0) return decide(CatalogOwnerEdgeV1::BuildStaging);
        if (staging_class == 2 && final_class == 0) return decide(CatalogOwnerEdgeV1::PublishFinal);
        if (staging_class == 0 && final_class == 2) return decide(CatalogOwnerEdgeV1::RetireActive);
    }
    // The end state: the record is now found only inside the final directory, and the active row
    // is gone.
    if (scratch_state == ScratchState::None && !a && t && staging_class == 0 && final_class == 2) {
        return decide(CatalogOwnerEdgeV1::CompletedCatalog);
    }
    return refused;
}

// Does not rely on an earlier decision but classifies again, and fails if the edge differs from
// the one the caller is about to take.
CheckedFsResult<CatalogBootstrapRecordV1> CatalogPermitV1::expected_for(CatalogOwnerEdgeV1 edge,
                                                                        std::string_view label) const {
    PermitDecision decision = classify_observed();
    if (decision.edge != edge) {
        return std::unexpected(CheckedFsError::ambiguous(std::string(label), "ready permit does not authorize this owner edge"));
    }
    // `WriteScratch` can be authorized without a record, so the edge alone does not prove that
    // there is one to return.
    if (!decision.record) {
        return std::unexpected(
            CheckedFsError::ambiguous(std::string(label), "authorized owner edge has no expected record"));
    }
    return std::move(*decision.record);
}

}  // namespace qvt::checked::provider
