#pragma once

// Record-bound values: a payload bound to one loaded snapshot of the open merge record and to
// three labels (scope, action, phase). A value matches only the very snapshot it was bound to
// (same bytes, same file, same workspace root, same operation), under exactly its labels, with a
// payload that still hashes as it did. Any rewrite of the record makes every earlier value stale.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/sha256.hpp"
#include "merge/authority/payloads.hpp"
#include "merge_record/store/open_store.hpp"
#include "merge_record/unknown_fields/manifest.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"

namespace qvt::merge::authority {

// One loaded snapshot of the open record, as the record store reads it: the parsed record, where
// it was read and the SHA-256 of the exact bytes it was parsed from. Immutable once made.
using StoredV1Record = merge_record::store::StoredOpenRecord;

// The identity of a snapshot, copied into every bound value.
struct ProofBinding {
    std::filesystem::path canonical_root;
    std::filesystem::path open_path;
    std::string workspace_id;
    std::string merge_id;
    std::string operation_id;
    base::Sha256Digest source_sha256{};

    [[nodiscard]] static ProofBinding of(const StoredV1Record& snapshot);
    // Digest, root, open path and the three identifiers equal the snapshot's; paths compare
    // component by component, "." and empty components left out, no link resolved.
    [[nodiscard]] bool same_record(const StoredV1Record& snapshot) const;
};

// Paths equal as component lists without "." and empty components.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

template <typename Payload>
class BoundValue {
public:
    // Binds `payload` to the snapshot under the labels. The only failure is the payload's hash.
    [[nodiscard]] static model::Result<BoundValue> bind(const StoredV1Record& snapshot, std::string scope,
                                                        std::string action, std::string phase, Payload payload) {
        auto digest = payload_hash(payload);
        if (!digest) {
            return std::unexpected(std::move(digest).error());
        }
        return BoundValue(ProofBinding::of(snapshot), std::move(scope), std::move(action), std::move(phase), *digest,
                          std::move(payload));
    }

    // Cheap comparisons first, the payload hash last; never an error.
    [[nodiscard]] bool matches(const StoredV1Record& snapshot, std::string_view scope, std::string_view action,
                               std::string_view phase) const {
        if (!binding_.same_record(snapshot) || scope != scope_ || action != action_ || phase != phase_) {
            return false;
        }
        auto digest = payload_hash(payload_);
        return digest.has_value() && *digest == payload_sha256_;
    }

    [[nodiscard]] const Payload& payload() const { return payload_; }
    [[nodiscard]] Payload take_payload() && { return std::move(payload_); }
    [[nodiscard]] const ProofBinding& binding() const { return binding_; }
    [[nodiscard]] const base::Sha256Digest& payload_sha256() const { return payload_sha256_; }

    // Only for tests that must show a value whose payload was changed after binding.
    [[nodiscard]] Payload& payload_for_test() { return payload_; }

private:
    BoundValue(ProofBinding binding, std::string scope, std::string action, std::string phase,
               base::Sha256Digest payload_sha256, Payload payload)
        : binding_(std::move(binding)),
          scope_(std::move(scope)),
          action_(std::move(action)),
          phase_(std::move(phase)),
          payload_sha256_(payload_sha256),
          payload_(std::move(payload)) {}

    ProofBinding binding_;
    std::string scope_;
    std::string action_;
    std::string phase_;
    base::Sha256Digest payload_sha256_{};
    Payload payload_;
};

// Binds every proof an observer makes to the snapshot it has just observed.
class AuthorityIssuer {
public:
    explicit AuthorityIssuer(const StoredV1Record& snapshot) : snapshot_(&snapshot) {}

    template <typename Payload>
    [[nodiscard]] model::Result<BoundValue<Payload>> bind(std::string scope, std::string action, std::string phase,
                                                          Payload payload) const {
        return BoundValue<Payload>::bind(*snapshot_, std::move(scope), std::move(action), std::move(phase),
                                         std::move(payload));
    }

    [[nodiscard]] const StoredV1Record& snapshot() const { return *snapshot_; }

private:
    const StoredV1Record* snapshot_;
};

// "v1 transition authority rejected: {reason}" (MergeRecoveryRequired).
[[nodiscard]] model::ModelError authority_error(std::string_view reason);
// "v1 lifecycle dispatch rejected: {reason}" (MergeRecoveryRequired).
[[nodiscard]] model::ModelError dispatch_error(std::string_view reason);

}  // namespace qvt::merge::authority
