#pragma once

// The front door of the checked-artifact layer for the merge engine: each operation names one
// workspace file by the workspace root and a relative path, acquires its handle with a fixed
// label, code and escape choice, and observes, classifies or changes it exactly. Callers hold the
// workspace mutator lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "checked/artifact.hpp"
#include "checked/crash_recovery.hpp"

namespace qvt::checked {

using Bytes = std::span<const std::uint8_t>;

// The largest open merge record `create_merge_store_record` can create: its evidence family holds
// the record's bytes beside an authority record of at most `authority_record_limit` bytes.
inline constexpr std::uint64_t merge_store_record_create_limit = family_byte_limit - authority_record_limit;

// Creates the open merge record. Without usable identities (an unsupported decision without a
// legacy identity) by a plain verified write that never replaces an existing record; otherwise
// by the checked exact replacement of a missing file.
[[nodiscard]] Result<void> create_merge_store_record(const filesystem::FileSystem& fs,
                                                     const std::filesystem::path& root, std::string_view relative,
                                                     Bytes bytes, const std::optional<CrashRecoveryDecision>& decision);

[[nodiscard]] Result<void> replace_merge_root_artifact(const filesystem::FileSystem& fs,
                                                       const std::filesystem::path& root, std::string_view relative,
                                                       Bytes source, Bytes goal);
[[nodiscard]] Result<void> remove_merge_root_artifact(const filesystem::FileSystem& fs,
                                                      const std::filesystem::path& root, std::string_view relative,
                                                      Bytes source);
[[nodiscard]] Result<CheckedArtifactState> classify_replace_merge_root_artifact(const filesystem::FileSystem& fs,
                                                                                const std::filesystem::path& root,
                                                                                std::string_view relative,
                                                                                Bytes source, Bytes goal);
[[nodiscard]] Result<CheckedArtifactState> classify_remove_merge_root_artifact(const filesystem::FileSystem& fs,
                                                                               const std::filesystem::path& root,
                                                                               std::string_view relative,
                                                                               Bytes source);

// True when the bundle is durably in the expected state (absent when no bytes are given).
[[nodiscard]] Result<bool> observe_merge_preservation_bundle(const filesystem::FileSystem& fs,
                                                             const std::filesystem::path& root,
                                                             std::string_view relative,
                                                             std::optional<Bytes> expected);
// No source: the bundle must not exist yet.
[[nodiscard]] Result<void> replace_merge_preservation_bundle(const filesystem::FileSystem& fs,
                                                             const std::filesystem::path& root,
                                                             std::string_view relative, std::optional<Bytes> source,
                                                             Bytes goal);
[[nodiscard]] Result<CheckedArtifactState> classify_merge_preservation_bundle(const filesystem::FileSystem& fs,
                                                                              const std::filesystem::path& root,
                                                                              std::string_view relative,
                                                                              std::optional<Bytes> source, Bytes goal);

// One exact observation without a handle; identities the volume cannot give fail with the escape
// text.
[[nodiscard]] Result<CheckedArtifactFact> observe_filesystem_artifact_in(const filesystem::FileSystem& fs,
                                                                         const std::filesystem::path& root,
                                                                         std::string_view relative, ErrorCode code,
                                                                         std::string_view label);

}  // namespace qvt::checked
