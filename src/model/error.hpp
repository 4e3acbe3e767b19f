#pragma once

// The core's one error value and the codes it carries. Every fallible core function returns
// `Result<T>`; only the extension module turns a `ModelError` into a Python exception.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvt::model {

// name, snake_case spelling used inside YAML records. The wire value is the row's position.
#define QVT_ERROR_CODES(X) \
    X(Ok, "ok") \
    X(InvalidRequest, "invalid_request") \
    X(WorkspaceNotFound, "workspace_not_found") \
    X(WorkspaceAlreadyExists, "workspace_already_exists") \
    X(NestedWorkspace, "nested_workspace") \
    X(ManifestNotFound, "manifest_not_found") \
    X(ManifestInvalid, "manifest_invalid") \
    X(SchemaUnsupported, "schema_unsupported") \
    X(MemberNotFound, "member_not_found") \
    X(MemberInactive, "member_inactive") \
    X(PathEscape, "path_escape") \
    X(PathCollision, "path_collision") \
    X(PathReserved, "path_reserved") \
    X(UnsupportedSourceKind, "unsupported_source_kind") \
    X(UnsupportedOperation, "unsupported_operation") \
    X(DirtyMember, "dirty_member") \
    X(DivergedMember, "diverged_member") \
    X(MissingRemote, "missing_remote") \
    X(SnapshotNotFound, "snapshot_not_found") \
    X(LockNotFound, "lock_not_found") \
    X(TagNotFound, "tag_not_found") \
    X(TagInvalid, "tag_invalid") \
    X(RemoteRejected, "remote_rejected") \
    X(GitCommandFailed, "git_command_failed") \
    X(ExternalToolMissing, "external_tool_missing") \
    X(OperationNotFound, "operation_not_found") \
    X(AttributionDenied, "attribution_denied") \
    X(PermissionDenied, "permission_denied") \
    X(IoError, "io_error") \
    X(InternalError, "internal_error") \
    X(BranchDetachedHead, "branch_detached_head") \
    X(BranchUnbornHead, "branch_unborn_head") \
    X(BranchMixed, "branch_mixed") \
    X(StashNotFound, "stash_not_found") \
    X(StashIncomplete, "stash_incomplete") \
    X(StashConflict, "stash_conflict") \
    X(SourceIdentityMismatch, "source_identity_mismatch") \
    X(DeprecatedOperation, "deprecated_operation") \
    X(MergeValidationFailed, "merge_validation_failed") \
    X(MergeIdMismatch, "merge_id_mismatch") \
    X(MergeDrift, "merge_drift") \
    X(OpenOperation, "open_operation") \
    X(MergeRecoveryRequired, "merge_recovery_required") \
    X(MergePhaseUnsupported, "merge_phase_unsupported") \
    X(RootMergeNotYetSupported, "root_merge_not_yet_supported") \
    X(MergeRecordUnreadable, "merge_record_unreadable") \
    X(UnsupportedRecordVersion, "unsupported_record_version") \
    X(UnsupportedLegacyMode, "unsupported_legacy_mode") \
    X(ArchivedRecordUnreadable, "archived_record_unreadable") \
    X(UnexpectedAcceptanceEvidence, "unexpected_acceptance_evidence") \
    X(AcceptanceInputDrift, "acceptance_input_drift") \
    X(CandidateIntegrityMismatch, "candidate_integrity_mismatch") \
    X(AmbiguousEvidenceCommit, "ambiguous_evidence_commit") \
    X(RecordedEvidenceDrift, "recorded_evidence_drift") \
    X(PublicationPrefixMismatch, "publication_prefix_mismatch") \
    X(PublishedCandidateMismatch, "published_candidate_mismatch") \
    X(PreservationEvidenceMismatch, "preservation_evidence_mismatch") \
    X(RollbackEvidenceMismatch, "rollback_evidence_mismatch") \
    X(UnexpectedPublicationEvidence, "unexpected_publication_evidence") \
    X(TerminalEvidenceMismatch, "terminal_evidence_mismatch") \
    X(RecoveryEvidenceMismatch, "recovery_evidence_mismatch") \
    X(TerminalRollbackMismatch, "terminal_rollback_mismatch") \
    X(UnknownLocal, "unknown_local") \
    X(UnsupportedSourceLayout, "unsupported_source_layout") \
    X(CopyFailed, "copy_failed") \
    X(SourceDrift, "source_drift") \
    X(DestinationIncomplete, "destination_incomplete") \
    X(PairingMismatch, "pairing_mismatch") \
    X(ImportIncomplete, "import_incomplete") \
    X(UnwaivedHazard, "unwaived_hazard") \
    X(UnknownEvidence, "unknown_evidence") \
    X(DisposalIncomplete, "disposal_incomplete") \
    X(UrlSchemeUnavailable, "url_scheme_unavailable")

enum class ErrorCode : std::uint8_t {
#define QVT_ERROR_CODE_ENUM(name, yaml) name,
    QVT_ERROR_CODES(QVT_ERROR_CODE_ENUM)
#undef QVT_ERROR_CODE_ENUM
};

inline constexpr std::size_t error_code_count = 73;

[[nodiscard]] std::string_view error_code_name(ErrorCode code);
[[nodiscard]] std::string_view error_code_yaml_name(ErrorCode code);
[[nodiscard]] std::optional<ErrorCode> error_code_from_yaml_name(std::string_view name);
[[nodiscard]] std::optional<ErrorCode> error_code_from_wire(std::int64_t value);

// Whether an error, a member row or an event concerns the workspace root or a member.
enum class TargetKind : std::uint8_t { Root = 0, Member = 1 };

[[nodiscard]] std::string_view target_kind_name(TargetKind kind);

// Root only for exactly ("@root", "."); Member when either field is present; nothing otherwise.
[[nodiscard]] std::optional<TargetKind> target_kind_of(const std::optional<std::string>& member_id,
                                                       const std::optional<std::string>& member_path);

// The implementation wave a newer merge record needs.
enum class MergeRecordRequiredWave : std::uint8_t { A1 = 0, A2 = 1, A3 = 2, A4 = 3 };

[[nodiscard]] std::string_view required_wave_name(MergeRecordRequiredWave wave);
// Exact schema text to wave: "qvt.merge-operation/v1" is A1 … v4 is A4; anything else has none.
[[nodiscard]] std::optional<MergeRecordRequiredWave> required_wave_for_schema(std::string_view schema);

// The merge record behind a merge-store failure.
struct MergeRecordCompatibilityContext {
    std::string merge_id;
    std::optional<std::string> schema;
    std::optional<std::uint32_t> record_schema_version;
    std::optional<MergeRecordRequiredWave> required_wave;
    std::optional<std::string> legacy_mode;

    friend bool operator==(const MergeRecordCompatibilityContext&,
                           const MergeRecordCompatibilityContext&) = default;
};

// Something a higher area attaches to an error and reads back with its own accessor (the
// protocol area attaches the response metadata gathered before a failure). The model only
// carries it; it is never changed once attached, so copies of an error share it.
struct ErrorDetail {
    virtual ~ErrorDetail() = default;
};

// A handle to a uniquely owned payload, so that returning an error (and every `Result<T>`) costs
// one pointer. Copies are deep; a default-constructed or moved-from error has no payload and
// reads as code Ok with an empty message.
class ModelError {
public:
    ModelError() = default;
    ModelError(ErrorCode error_code, std::string error_message);
    ModelError(const ModelError& other);
    ModelError(ModelError&& other) noexcept = default;
    ModelError& operator=(const ModelError& other);
    ModelError& operator=(ModelError&& other) noexcept = default;
    ~ModelError() = default;

    [[nodiscard]] ErrorCode code() const;
    [[nodiscard]] const std::string& message() const;
    [[nodiscard]] const std::optional<std::string>& member_id() const;
    [[nodiscard]] const std::optional<std::string>& member_path() const;
    [[nodiscard]] const std::optional<MergeRecordCompatibilityContext>& record_context() const;
    [[nodiscard]] const std::shared_ptr<const ErrorDetail>& detail() const;

    // Prefixes the message with "member '{id}' at '{path}': " (or the workspace-root form)
    // and sets both member fields, once: an error that already names a member is returned as
    // it is.
    [[nodiscard]] ModelError with_member(std::string id, std::string path) &&;
    // Sets the member fields as given, leaving the message alone (for errors rebuilt from a
    // recorded or wire form whose message already names the member).
    [[nodiscard]] ModelError with_member_fields(std::optional<std::string> id, std::optional<std::string> path) &&;
    [[nodiscard]] ModelError with_message(std::string message) &&;
    [[nodiscard]] ModelError with_record_context(MergeRecordCompatibilityContext context) &&;
    [[nodiscard]] ModelError with_detail(std::shared_ptr<const ErrorDetail> detail) &&;

    // "{code name}: {message}".
    [[nodiscard]] std::string display() const;
    // A structure named ModelError listing code, message, member_id, member_path, record_context
    // and whether response metadata is attached.
    [[nodiscard]] std::string debug() const;

private:
    struct Payload;
    // Out of line so that the payload can stay incomplete here.
    struct PayloadDelete {
        void operator()(Payload* payload) const noexcept;
    };

    Payload& payload();
    // The payload, or a shared empty one when there is none.
    [[nodiscard]] const Payload& view() const;

    std::unique_ptr<Payload, PayloadDelete> payload_;
};

static_assert(sizeof(ModelError) <= 16, "ModelError is a handle; its fields live behind it");

// `[[nodiscard]]` on the type makes every function returning a `Result` must-check without
// marking each one. Only constructors are added, so it is a `std::expected` in every other way.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, ModelError> {
public:
    using Base = std::expected<T, ModelError>;
    using Base::Base;
    Result() = default;
    // A plain expected converts as it always did.
    Result(const Base& other) : Base(other) {}
    Result(Base&& other) : Base(std::move(other)) {}
};

static_assert(sizeof(Result<void>) <= 16, "an error result is a flag and a handle");

[[nodiscard]] inline std::unexpected<ModelError> fail(ErrorCode code, std::string message) {
    return std::unexpected(ModelError(code, std::move(message)));
}

}  // namespace qvt::model

// Unwraps an expected value or returns its error from the enclosing function. Works for
// `std::expected<void, E>` too (the expression is then void).
#define QVT_TRY(expr)                                                   \
    __extension__({                                                     \
        auto&& qvt_try_result_ = (expr);                                \
        if (!qvt_try_result_) {                                         \
            return std::unexpected(std::move(qvt_try_result_).error()); \
        }                                                               \
        std::move(qvt_try_result_).value();                             \
    })
