#pragma once

// The managed parents a checked action may create: a closed set of purposes, each a fixed path
// below the workspace root, the request that asks for some of them, and what a provider saw of
// one of them before the action was admitted. Pure values; nothing here touches the disk.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "checked/catalog/codec.hpp"
#include "checked/catalog/durable_identity.hpp"
#include "checked/catalog/path.hpp"
#include "filesystem/checked_fs_error.hpp"

namespace qvt::checked::control {

using catalog::AsciiComponent;
using catalog::Bytes;
using catalog::CanonicalComponent;
using catalog::Digest32;
using catalog::DurableObjectIdentityV1;
using filesystem::CheckedFsError;
using filesystem::CheckedFsResult;

// The byte is the canonical order and what digests and records carry.
enum class ManagedParentPurpose : std::uint8_t { MergeRecords = 0, MergeArchive = 1, StashBundles = 2, ConfMarkers = 3 };

inline constexpr std::size_t managed_parent_spec_bound = 8;
inline constexpr std::uint64_t managed_parent_depth_bound = 8;

struct ManagedParentSpec {
    std::vector<AsciiComponent> components;
    ManagedParentPurpose purpose = ManagedParentPurpose::MergeRecords;

    [[nodiscard]] static ManagedParentSpec for_purpose(ManagedParentPurpose purpose);
    friend bool operator==(const ManagedParentSpec&, const ManagedParentSpec&) = default;
};

struct ManagedParentPrerequisite {
    std::uint8_t tag = 0;  // 0 none, 2 an archive source
    Digest32 owner_digest{};  // with tag 2
    Digest32 source_digest{};  // with tag 2
    friend bool operator==(const ManagedParentPrerequisite&, const ManagedParentPrerequisite&) = default;
};

struct ManagedParentBootstrapRequest {
    std::vector<ManagedParentSpec> specs;
    ManagedParentPrerequisite prerequisite;

    // `.qvt/merge` and `.qvt/stash/bundles`, no prerequisite.
    [[nodiscard]] static ManagedParentBootstrapRequest for_merge_start();
    // Count, canonical order, then the merge-start owner class (purposes 0 and 2 only).
    [[nodiscard]] static CheckedFsResult<ManagedParentBootstrapRequest> from_purposes(
        std::span<const ManagedParentPurpose> purposes, ManagedParentPrerequisite prerequisite = {});
    friend bool operator==(const ManagedParentBootstrapRequest&, const ManagedParentBootstrapRequest&) = default;
};

struct ManagedParentObservationV1 {
    std::vector<CanonicalComponent> retained_path;
    DurableObjectIdentityV1 retained_identity;
    std::uint64_t retained_depth = 0;
    std::uint8_t retained_mode = 0;
    ManagedParentPurpose purpose = ManagedParentPurpose::MergeRecords;

    [[nodiscard]] static CheckedFsResult<ManagedParentObservationV1> make(ManagedParentPurpose purpose,
                                                                          std::uint64_t retained_depth,
                                                                          DurableObjectIdentityV1 retained_identity,
                                                                          std::uint8_t retained_mode,
                                                                          std::vector<CanonicalComponent> retained_path);
    friend bool operator==(const ManagedParentObservationV1&, const ManagedParentObservationV1&) = default;
};

[[nodiscard]] inline std::uint8_t purpose_byte(ManagedParentPurpose purpose) { return static_cast<std::uint8_t>(purpose); }

}  // namespace qvt::checked::control
