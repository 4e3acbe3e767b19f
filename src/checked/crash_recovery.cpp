/*
 * Asks a read-only probe whether a workspace can hold catalog leases and keeps the answer as a
 * CrashRecoveryDecision. The warning, the strict refusal and the protocol message are all built
 * from that decision's one optional, where empty means supported. A probe failure of the Ambiguous
 * kind skips the decision and goes to the caller as an error, worded by the same function that
 * renders checked-layer failures for other subjects.
 */
#include "checked/crash_recovery.hpp"

#include "checked/observation.hpp"
#include "checked/provider/lease.hpp"

namespace qvt::checked {

using model::ErrorCode;
using model::ModelError;

namespace {

// "crash recovery is unsupported on {} ({})"; a supported decision never asks.
std::string first_sentence(const CrashRecoveryDecision& decision) {
    // Both fallbacks keep the sentence whole: a volume whose type could not be named reads as
    // "unknown", and an empty optional is worded as NoDurableIdentity.
    const auto& unsupported = decision.unsupported;
    std::string out = "crash recovery is unsupported on ";
    out.append(unsupported && unsupported->filesystem ? *unsupported->filesystem : std::string("unknown"));
    out.append(" (");
    out.append(protocol::crash_recovery_reason_text(
        unsupported ? unsupported->reason : protocol::MergeCrashRecoveryReason::NoDurableIdentity));
    out.append(")");
    return out;
}

}  // namespace

model::Result<CrashRecoveryDecision> crash_recovery_decision_in(const runtime::OperationServices& services,
                                                               const std::filesystem::path& workspace_root) {
    const provider::WorkspaceAdmissionProbe probe = provider::probe_workspace_admission(services, workspace_root);
    if (!probe.failure) {
        return CrashRecoveryDecision::supported();
    }
    // Ambiguous is sorted out before any decision is built, so only the other failures can end up
    // as "unsupported" and let a merge continue with a warning.
    if (std::holds_alternative<filesystem::CheckedFsError::Ambiguous>(probe.failure->value)) {
        return std::unexpected(render_catalog_refusal("merge artifact catalog", *probe.failure));
    }
    CrashRecoveryDecision::Unsupported unsupported;
    // The order ranks the reasons: a volume that is both volatile and remote is reported as
    // volatile. With no volume description the defaults stay, that is no name and
    // NoDurableIdentity.
    if (probe.volume) {
        unsupported.filesystem = probe.volume->filesystem_type;
        unsupported.reason = probe.volume->volatile_ ? protocol::MergeCrashRecoveryReason::VolatileFilesystem
                             : probe.volume->remote  ? protocol::MergeCrashRecoveryReason::RemoteFilesystem
                                                     : protocol::MergeCrashRecoveryReason::NoDurableIdentity;
    }
    // Only a read: a root that cannot be opened or identified has no legacy identity.
    if (auto root = services.fs->open_directory(workspace_root)) {
        unsupported.legacy_identity_available = services.fs->legacy_directory_identity(*root).has_value();
    }
    return CrashRecoveryDecision{std::move(unsupported)};
}

std::string_view filesystem_hint() { return standard_identity_text(); }

std::string CrashRecoveryDecision::crash_recovery_warning() const {
    std::string out = first_sentence(*this) + ". Merge will continue. Use --filesystem-strict to refuse.";
    if (unsupported && !unsupported->legacy_identity_available) {
        out.append(" Selected-root and --preserve abort may refuse until the workspace is on a handle-capable volume.");
    }
    return out;
}

ModelError CrashRecoveryDecision::crash_recovery_strict_refusal() const {
    std::string message = "checked catalog: " + first_sentence(*this) + "; ";
    message.append(filesystem_hint());
    return ModelError(ErrorCode::UnsupportedOperation, std::move(message));
}

protocol::MergeCrashRecovery CrashRecoveryDecision::crash_recovery_protocol() const {
    protocol::MergeCrashRecovery out;
    // When recovery is supported, the other fields keep the defaults of the protocol type.
    out.supported = !unsupported;
    if (unsupported) {
        out.detail = unsupported->filesystem;
        out.reason = unsupported->reason;
        out.handle_capable = unsupported->legacy_identity_available;
    }
    return out;
}

ModelError render_catalog_refusal(std::string_view subject, const filesystem::CheckedFsError& error) {
    // With the subject "merge artifact catalog", a missing capability other than persistent
    // identity reads "checked merge artifact catalog is unsupported: " and the detail, while an
    // I/O failure reads "checked merge artifact catalog", the operation, a colon and the error
    // text.
    std::string message = "checked ";
    message.append(subject);
    if (const auto* unsupported = std::get_if<filesystem::CheckedFsError::Unsupported>(&error.value)) {
        // A volume without persistent identities gets the hint of what would work instead.
        if (unsupported->capability == filesystem::PlatformCapability::PersistentFilesystemIdentity) {
            message.append(": ").append(filesystem_hint()).append(" (detail: ").append(unsupported->detail).append(")");
        } else {
            message.append(" is unsupported: ").append(unsupported->detail);
        }
        return ModelError(ErrorCode::UnsupportedOperation, std::move(message));
    }
    if (const auto* io = std::get_if<filesystem::CheckedFsError::Io>(&error.value)) {
        message.append(" ").append(io->operation).append(": ").append(io->error.text());
        return ModelError(ErrorCode::IoError, std::move(message));
    }
    // std::get throws if the variant holds anything else, so a new kind of error needs its own
    // branch above this line.
    const auto& ambiguous = std::get<filesystem::CheckedFsError::Ambiguous>(error.value);
    message.append(" rejected ").append(ambiguous.fact).append(": ").append(ambiguous.detail);
    return ModelError(ErrorCode::IoError, std::move(message));
}

}  // namespace qvt::checked
