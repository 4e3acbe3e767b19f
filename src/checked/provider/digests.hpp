#pragma once

// The digests of one pre-catalog observation: the snapshot of everything observed, and either
// the three ready digests (fresh observation, durable catalog target, historical collision) or
// the missing-parent digest. The target and collision digests bind a bootstrap attempt; once an
// attempt left evidence in the parent, the collision digest is taken from that evidence.

#include <optional>

#include "checked/catalog/path.hpp"
#include "checked/catalog/private_domain.hpp"
#include "checked/provider/index.hpp"
#include "checked/provider/roles.hpp"

namespace qvt::checked::provider {

struct ReadyDigests {
    Digest32 fresh_observation{};
    Digest32 catalog_target{};
    Digest32 historical_collision{};
    // The parent holds nothing but a completed catalog made for other directories: the catalog a
    // copy of a whole workspace carries from where it was copied, of no use to the copy's own.
    bool copied_catalog = false;
    friend bool operator==(const ReadyDigests&, const ReadyDigests&) = default;
};

// (binding digest a, binding digest b, owner token) of one attempt.
struct RecoverySource {
    Digest32 target{};
    Digest32 collision{};
    Digest32 owner_token{};
    friend bool operator==(const RecoverySource&, const RecoverySource&) = default;
};

[[nodiscard]] Digest32 snapshot_digest(std::uint8_t root_kind, const catalog::PrivateControlDomain& domain,
                                       const RetainedPlatformRoot& root, const catalog::CanonicalPathIdentityV1& path,
                                       const std::optional<IndexSnapshotFacts>& index,
                                       const RawCatalogRoleObservationV1& roles);
[[nodiscard]] CheckedFsResult<ReadyDigests> derive_ready_digests(std::uint8_t root_kind, std::uint8_t flag,
                                                                const RetainedPlatformRoot& root,
                                                                const catalog::PrivateControlDomain& domain,
                                                                const catalog::CanonicalPathIdentityV1& path,
                                                                const std::optional<IndexSnapshotFacts>& index,
                                                                const RawCatalogRoleObservationV1& roles);
[[nodiscard]] Digest32 derive_missing_digest(std::uint8_t root_kind, std::uint8_t flag, const RetainedPlatformRoot& root,
                                             const catalog::CanonicalPathIdentityV1& path);
[[nodiscard]] CheckedFsResult<RecoverySource> decode_source(std::span<const std::uint8_t> bytes);
[[nodiscard]] CheckedFsResult<void> merge_source(std::optional<RecoverySource>& found, const RecoverySource& next);

}  // namespace qvt::checked::provider
