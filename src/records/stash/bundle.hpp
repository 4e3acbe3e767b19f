#pragma once

// The stash bundle `.qvt/stash/bundles/{stash_id}.yaml`: the workspace's record of one
// multi-member stash and how far saving and restoring got.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.hpp"

namespace qvt::records::stash {

inline constexpr std::string_view stash_bundle_schema_v0 = "qvt.stash-bundle/v0";

enum class StashParticipation : std::uint8_t { Stashed = 0, Empty = 1, Skipped = 2 };
enum class StashPushLifecycle : std::uint8_t { Unattempted = 0, Saving = 1, Saved = 2, Empty = 3, Failed = 4 };
enum class StashRestoreState : std::uint8_t { Pending = 0, Applied = 1, Popped = 2, Dropped = 3, Noop = 4, Missing = 5 };

struct StashDirtySummary {
    bool staged = false;
    bool unstaged = false;
    bool untracked = false;
    bool ignored = false;
    friend bool operator==(const StashDirtySummary&, const StashDirtySummary&) = default;
};

struct StashErrorDetail {
    std::string code;  // the ErrorCode variant's name, e.g. "StashIncomplete"
    std::string message;
    [[nodiscard]] model::Result<void> validate() const;
    friend bool operator==(const StashErrorDetail&, const StashErrorDetail&) = default;
};

struct StashWarning {
    std::string code;
    std::string message;
    std::optional<std::string> member_id;
    [[nodiscard]] model::Result<void> validate() const;
    friend bool operator==(const StashWarning&, const StashWarning&) = default;
};

struct StashDrift {
    std::string code;
    std::string message;
    std::string member_id;
    [[nodiscard]] model::Result<void> validate() const;
    friend bool operator==(const StashDrift&, const StashDrift&) = default;
};

struct StashBundleMember {
    std::string member_id;
    std::string path;
    StashParticipation participation = StashParticipation::Empty;
    StashPushLifecycle push_lifecycle = StashPushLifecycle::Unattempted;
    StashRestoreState restore_state = StashRestoreState::Noop;
    std::optional<std::string> branch_before;  // written as null when absent
    std::optional<std::string> head_before;    // written as null when absent
    std::string full_stash_message;
    StashDirtySummary dirty_summary;
    std::optional<std::string> native_stash_object_id;
    std::optional<std::string> native_stash_display_ref;
    std::optional<StashErrorDetail> error;
    friend bool operator==(const StashBundleMember&, const StashBundleMember&) = default;
};

struct StashBundle {
    std::string schema;
    std::string workspace_id;
    std::string stash_id;
    std::string created_at;
    std::string message_suffix;
    bool include_untracked = false;
    bool include_ignored = false;
    std::vector<std::string> selected_members;
    std::vector<StashBundleMember> members;
    std::vector<StashWarning> warnings;
    std::vector<StashDrift> drift;

    [[nodiscard]] model::Result<void> validate() const;
    // Validate, then the bundle's text; equal bundles give the same bytes.
    [[nodiscard]] model::Result<std::string> to_yaml() const;
    // Read ("failed to parse stash bundle YAML: {}", ManifestInvalid; unknown keys refused),
    // then validate.
    [[nodiscard]] static model::Result<StashBundle> from_yaml(std::string_view text);

    friend bool operator==(const StashBundle&, const StashBundle&) = default;
};

// The stash module's field rules; they behave as the workspace documents' rules do.
[[nodiscard]] model::Result<void> parse_id(std::string_view field, std::string_view prefix, std::string_view value);
[[nodiscard]] model::Result<void> require_non_empty(std::string_view field, std::string_view value);
// 40 or 64 hexadecimal digits of either case: "{} must be a 40 or 64 character Git object id".
[[nodiscard]] model::Result<void> validate_object_id(std::string_view field, std::string_view value);
// Absent, or non-blank under the name `native_stash_display_ref`.
[[nodiscard]] model::Result<void> validate_optional_text(const std::optional<std::string>& value);

}  // namespace qvt::records::stash
