#include "merge/lifecycle/reduce.hpp"

#include <algorithm>
#include <optional>

#include "merge/lifecycle/detail/reduce_rules.hpp"
#include "merge/lifecycle/overlay.hpp"
#include "merge_record/v1/validate.hpp"

namespace qvt::merge::lifecycle {
namespace {

using PS = v1::ParticipantState;

// A transition kind this build does not reduce is refused with nothing written.
model::ModelError not_reduced(std::uint8_t kind) {
    return model::ModelError(model::ErrorCode::UnsupportedOperation,
                             "v1 transition kind " + std::to_string(kind) +
                                 " is not reduced by this qvt-core build; nothing was written");
}

}  // namespace

// The effect of a prepared transition as the record store asks it. Its footprint is checked once
// per transition: a rewrite prepare already checked over the snapshot the store commits it from is
// not compared field by field a second time.
class EffectFootprint final : public merge_record::store::RewriteFootprint {
public:
    EffectFootprint(TransitionEffect effect, std::optional<base::Sha256Digest> checked_over)
        : effect_(std::move(effect)), checked_over_(checked_over) {}
    [[nodiscard]] model::Result<void> verify_known_diff(const StoredV1Record& from,
                                                        const v1::MergeOperationRecordV1& next) const override {
        if (checked_over_ && *checked_over_ == from.source_sha256 && next.writer_version == current_writer_version()) {
            return {};
        }
        return effect_.verify_known_diff(from.record, next);
    }
    [[nodiscard]] model::Result<merge_record::unknown_fields::UnknownFieldManifest> overlay_unknown(
        const StoredV1Record& from, yaml::Value& next_value) const override {
        return unknown::overlay(from, effect_, next_value);
    }

private:
    TransitionEffect effect_;
    std::optional<base::Sha256Digest> checked_over_;
};

merge_record::store::PreparedOpenRewrite PreparedV1Rewrite::into_store_rewrite() && {
    std::optional<base::Sha256Digest> checked_over;
    if (footprint_checked) {
        checked_over = predecessor_sha256;
    }
    return {std::move(record), predecessor_sha256,
            std::make_shared<const EffectFootprint>(std::move(effect), checked_over)};
}

namespace reduce {

namespace {

// A run's records differ from one another in a row or two, and each one a run is done with is the
// buffer its next transition is built in: copying a record over its own predecessor's buffers
// costs the rows that changed, where a fresh copy and the old record's release cost every row.
// Per thread, as a run is.
thread_local std::optional<v1::MergeOperationRecordV1> spare;

v1::MergeOperationRecordV1 copy_over_spare(const v1::MergeOperationRecordV1& from) {
    if (!spare) {
        return from;
    }
    v1::MergeOperationRecordV1 into = std::move(*spare);
    spare.reset();
    v1::assign_reusing(into, from);
    return into;
}

}  // namespace

void recycle(v1::MergeOperationRecordV1&& done) { spare.emplace(std::move(done)); }

model::ModelError mismatch() {
    return model::ModelError(model::ErrorCode::MergeRecoveryRequired, "v1 transition predecessor or authority mismatch");
}

bool no_forward(const v1::MergeOperationRecordV1& record) {
    return std::ranges::none_of(record.participants, [](const auto& entry) { return entry.second.pending_action.has_value(); });
}

bool has_halt_cause(const v1::MergeOperationRecordV1& record) {
    return std::ranges::any_of(record.participants, [](const auto& entry) {
        return entry.second.state == PS::Failed || (entry.second.state == PS::Conflicted && entry.second.error.has_value());
    });
}

model::Result<ReducedRecord> apply(const StoredV1Record& predecessor, V1Transition transition) {
    const std::uint8_t kind = transition.kind_number();
    v1::MergeOperationRecordV1 clone = copy_over_spare(predecessor.record);
    auto effect = std::visit(
        [&](const auto& family) -> model::Result<TransitionEffect> {
            using T = std::decay_t<decltype(family)>;
            if constexpr (std::is_same_v<T, authority::OperationTransition>) {
                QVT_TRY(detail::reduce_operation(predecessor, clone, family));
                return TransitionEffect::operation_wide(kind);
            } else if constexpr (std::is_same_v<T, authority::RecoveryTransition>) {
                QVT_TRY(detail::reduce_recovery(predecessor, clone, family));
                return TransitionEffect::operation_wide(kind);
            } else if constexpr (std::is_same_v<T, authority::AcceptanceTransition>) {
                QVT_TRY(detail::reduce_acceptance(predecessor, clone, family));
                return TransitionEffect::operation_wide(kind);
            } else if constexpr (std::is_same_v<T, authority::DriftTransition>) {
                return detail::reduce_drift(predecessor, clone, family, kind);
            } else if constexpr (std::is_same_v<T, authority::ParticipantTransition>) {
                return detail::reduce_participant(predecessor, clone, family, kind);
            } else if constexpr (std::is_same_v<T, authority::RollbackTransition>) {
                return detail::journal::rollback(predecessor, clone, family, kind);
            } else if constexpr (std::is_same_v<T, authority::PreservationTransition>) {
                return detail::preserve_journal::preserve(predecessor, clone, family, kind);
            } else if constexpr (std::is_same_v<T, authority::PublicationTransition>) {
                QVT_TRY(detail::publication::reduce(predecessor, clone, family));
                return TransitionEffect::operation_wide(kind);
            } else {
                return std::unexpected(not_reduced(kind));
            }
        },
        transition.value);
    if (!effect) {
        return std::unexpected(std::move(effect).error());
    }
    clone.writer_version = std::string(current_writer_version());
    // Validated in place of a copy: the record handed back is the one the passes judged. Within a
    // run the last record this thread found valid is the predecessor, so only what the transition
    // changed, and what reads it, is judged again.
    auto validated = v1::validate_v1_record(std::move(clone));
    if (!validated) {
        return std::unexpected(std::move(validated).error());
    }
    return ReducedRecord{std::move(*validated).into_record(), std::move(*effect)};
}

}  // namespace reduce

namespace transition {

model::Result<PreparedV1Rewrite> prepare(const OpenRecordWriteLease& lease, const StoredV1Record& snapshot,
                                         V1Transition transition) {
    if (!lease.covers(snapshot)) {
        return std::unexpected(model::ModelError(model::ErrorCode::MergeRecoveryRequired,
                                                 "v1 transition rejected: mutation lease does not cover the checked record"));
    }
    auto reduced = reduce::apply(snapshot, std::move(transition));
    if (!reduced) {
        return std::unexpected(std::move(reduced).error());
    }
    if (reduced->record.writer_version != current_writer_version()) {
        return std::unexpected(footprint::rejected("transition did not install the current writer version"));
    }
    QVT_TRY(footprint::verify(reduced->effect, snapshot.record, reduced->record));
    return PreparedV1Rewrite{std::move(reduced->record), std::move(reduced->effect), snapshot.source_sha256, true};
}

}  // namespace transition
}  // namespace qvt::merge::lifecycle
