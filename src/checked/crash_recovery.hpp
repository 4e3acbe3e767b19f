#pragma once

// Whether the workspace volume supports crash recovery of checked artifacts, as a merge start
// learns it, with the warning, the strict refusal and the protocol projection built from it; and
// the one translation of a checked-layer refusal into a user-facing error.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "filesystem/checked_fs_error.hpp"
#include "model/error.hpp"
#include "protocol/messages_merge_response.hpp"
#include "runtime/runtime_paths.hpp"

namespace qvt::checked {

struct CrashRecoveryDecision {
    struct Unsupported {
        std::optional<std::string> filesystem;  // the volume's type name, when it could be named
        bool legacy_identity_available = false;  // the root gives a legacy directory identity
        protocol::MergeCrashRecoveryReason reason = protocol::MergeCrashRecoveryReason::NoDurableIdentity;
        friend bool operator==(const Unsupported&, const Unsupported&) = default;
    };
    std::optional<Unsupported> unsupported;  // nothing: supported

    [[nodiscard]] static CrashRecoveryDecision supported() { return {}; }
    [[nodiscard]] bool is_supported() const { return !unsupported.has_value(); }

    // "crash recovery is unsupported on {fs} ({reason}). Merge will continue. Use
    // --filesystem-strict to refuse." and, without a legacy identity, the handle-capable note.
    [[nodiscard]] std::string crash_recovery_warning() const;
    // UnsupportedOperation "checked catalog: {first sentence}; {filesystem hint}".
    [[nodiscard]] model::ModelError crash_recovery_strict_refusal() const;
    [[nodiscard]] protocol::MergeCrashRecovery crash_recovery_protocol() const;
    friend bool operator==(const CrashRecoveryDecision&, const CrashRecoveryDecision&) = default;
};

// Whether the workspace at `workspace_root` admits catalog leases, learnt by reading only: a
// probe that fails for want of durable identities (or with an I/O error) is an unsupported
// decision describing the volume; a probe that finds a state no catalog step makes is the
// refusal, rendered for the merge artifact catalog, never downgraded to unsupported.
[[nodiscard]] model::Result<CrashRecoveryDecision> crash_recovery_decision_in(
    const runtime::OperationServices& services, const std::filesystem::path& workspace_root);

// The 717-byte hint both refusals of an unsupported volume carry.
[[nodiscard]] std::string_view filesystem_hint();

// A `CheckedFsError` as the user sees it; `subject` names what was being checked
// ("merge artifact catalog", "merge start parents").
[[nodiscard]] model::ModelError render_catalog_refusal(std::string_view subject,
                                                       const filesystem::CheckedFsError& error);

}  // namespace qvt::checked
