#pragma once

// The record as it will stand right before a reverse entry (an abort's rollback or a preserve),
// built once from the loaded snapshot: the entry may come with a participant step in the same
// transition, so the observers that authorise it must prove facts about that anticipated record,
// not the one on disk. The view is bound to the snapshot it came from, and an inspecting visitor
// sees it only together with a valid inspection permit.

#include <optional>
#include <string>
#include <variant>

#include "merge/authority/tokens.hpp"
#include "merge_record/v1/record.hpp"

namespace qvt::merge::lifecycle {

namespace v1 = merge_record::v1;
using authority::ReverseEntryKind;
using authority::StoredV1Record;
using authority::V1LifecycleRequest;

struct PreparedReverseEntryView {
    std::string workspace_id;
    std::string merge_id;
    std::string operation_id;
    v1::MergeOperationRecordV1 anticipated;
    base::Sha256Digest source_sha256{};
    base::Sha256Digest anticipated_model_sha256{};
    ReverseEntryKind kind = ReverseEntryKind::DirectRollback;
    V1LifecycleRequest request = V1LifecycleRequest::Abort;

    // Same source bytes and identity as the snapshot, and the anticipated record still hashes to
    // the digest it was prepared with.
    [[nodiscard]] bool matches(const StoredV1Record& snapshot) const;
};

// The participant step the entry comes with.
struct ReversePredecessor {
    struct None {};
    struct Outcome {
        const authority::VerifiedParticipantOutcome* proof = nullptr;
    };
    struct Abandonment {
        const authority::VerifiedParticipantNotStarted* proof = nullptr;
    };
    std::variant<None, Outcome, Abandonment> value;
};

// One inspection of a prepared entry; `Answer` is what the visitor proves.
template <typename Answer>
class SealedReverseEntryVisitor {
public:
    virtual ~SealedReverseEntryVisitor() = default;
    [[nodiscard]] virtual model::Result<Answer> inspect(const StoredV1Record& snapshot,
                                                        const v1::MergeOperationRecordV1& anticipated,
                                                        V1LifecycleRequest request, ReverseEntryKind kind,
                                                        const base::Sha256Digest& anticipated_model_sha256) const = 0;
};

namespace reverse_entry {

// "v1 reverse-entry preview rejected: {text}" (MergeRecoveryRequired).
[[nodiscard]] model::ModelError entry_error(std::string_view text);

[[nodiscard]] model::Result<PreparedReverseEntryView> preview_reverse_entry(const StoredV1Record& snapshot,
                                                                            V1LifecycleRequest request,
                                                                            const ReversePredecessor& predecessor);

// The permit is consumed whatever the outcome; a permit or view of another snapshot is refused
// before the visitor runs.
template <typename Answer>
[[nodiscard]] model::Result<Answer> visit_reverse_entry(authority::ReverseEntryInspectionPermit permit,
                                                        const StoredV1Record& snapshot,
                                                        const PreparedReverseEntryView& view,
                                                        const SealedReverseEntryVisitor<Answer>& visitor) {
    const authority::ReverseEntryInspectionPermit consumed = std::move(permit);
    if (!consumed.matches(snapshot) || !view.matches(snapshot)) {
        return std::unexpected(entry_error("reverse-entry inspection authority is stale"));
    }
    return visitor.inspect(snapshot, view.anticipated, view.request, view.kind, view.anticipated_model_sha256);
}

}  // namespace reverse_entry

}  // namespace qvt::merge::lifecycle
