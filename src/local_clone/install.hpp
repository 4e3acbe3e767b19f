#pragma once

// The install pipeline: makes one member of a local family in fourteen fixed steps, from the
// reservation of its row to the row made ready. The pipeline only decides and orders; every side
// effect goes through the ports, the locked family session and the tree copier it is handed.
// Nothing is rolled back: a failure names its step and lists the effects that happened, and
// once a row exists the failure is written into it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "family/model.hpp"
#include "family/store.hpp"
#include "family/transition.hpp"
#include "local_clone/tree_copier.hpp"
#include "repo_inspect/contract.hpp"

namespace qvt::local_clone {

// ---- the captured source -----------------------------------------------------------------

struct CapturedRepository {
    repo_inspect::RepositoryInfo layout;
    std::vector<std::string> branches;  // sorted
    std::vector<std::string> remotes;   // sorted
    repo_inspect::RepoKey key;
    std::optional<repo_inspect::ObjectId> head;
};
// Every field, the layout's paths and head state included.
[[nodiscard]] bool operator==(const CapturedRepository& a, const CapturedRepository& b);

struct SourceSnapshot {
    std::vector<CapturedRepository> captured;  // root first
    std::string configuration_digest;          // "sha256:<hex>" of manifest, one zero byte, lock
    std::optional<std::string> open_merge;
};

struct InstallRequest {
    family::MemberName name;
    std::filesystem::path family_root;
    std::filesystem::path source;
    std::filesystem::path destination;
    std::string path;  // the member path the row records
    family::AllocationId allocation;
    std::vector<Exclusion> exclusions;
    std::optional<std::string> source_member;
    std::optional<std::string> branch;
    std::optional<family::OwnerToken> owner;
    bool ordinary_only = false;
    family::CloneMode mode = family::CloneMode::Verbatim;

    [[nodiscard]] family::MemberRow row() const;
};

// ---- what the ports report ---------------------------------------------------------------

struct DestinationObservation {
    std::vector<std::string> residual;
    std::vector<std::string> dependency_problems;
    bool not_empty = false;
    bool is_workspace = false;
    bool holds_index = false;
    bool merge_store = false;
    family::PointerObservation pointer = family::PointerObservation::Absent;
};

struct ConstructionRequest {
    SourceSnapshot snapshot;
    std::filesystem::path destination;
    std::optional<std::string> branch;
    family::CloneMode mode = family::CloneMode::Verbatim;
};

struct ConfigurationPlan {
    std::filesystem::path destination;
    SourceSnapshot snapshot;
    std::optional<std::string> branch;
    family::CloneMode mode = family::CloneMode::Verbatim;
};

struct GitInstallReport {
    std::vector<std::string> removed_remotes;
};

struct ConfigurationReport {
    std::vector<std::string> changes;
    bool lock_recaptured = false;
};

struct CopyRecordSummary {
    std::uint64_t repositories = 0;
    std::uint64_t roots = 0;
    std::uint64_t entries = 0;
};

enum class InstallPortErrorKind : std::uint8_t { Layout, SourceDrift, Construction, Configuration, Io, Unimplemented };

struct InstallPortError {
    InstallPortErrorKind kind = InstallPortErrorKind::Io;
    std::optional<repo_inspect::LayoutError> layout;  // Layout
    std::filesystem::path path;                       // Io
    std::string text;

    [[nodiscard]] static InstallPortError of_layout(repo_inspect::LayoutError error);
    [[nodiscard]] static InstallPortError drift(std::string text);
    [[nodiscard]] static InstallPortError configuration(std::string text);
    [[nodiscard]] static InstallPortError io(std::filesystem::path path, std::string text);
    [[nodiscard]] static InstallPortError unimplemented(std::string operation);
    [[nodiscard]] std::string display() const;
};

template <typename T>
using PortResult = std::expected<T, InstallPortError>;

class InstallPorts {
public:
    virtual ~InstallPorts() = default;
    [[nodiscard]] virtual PortResult<SourceSnapshot> snapshot_source(const std::filesystem::path& source) = 0;
    [[nodiscard]] virtual PortResult<DestinationObservation> observe_destination(
        const std::filesystem::path& destination) = 0;
    [[nodiscard]] virtual PortResult<void> allocate_destination(const std::filesystem::path& destination) = 0;
    [[nodiscard]] virtual PortResult<void> construct_repositories(const ConstructionRequest& request) = 0;
    [[nodiscard]] virtual PortResult<GitInstallReport> install_destination_git(
        const std::filesystem::path& destination) = 0;
    [[nodiscard]] virtual PortResult<CopyRecordSummary> record_copy(const std::filesystem::path& destination) = 0;
    [[nodiscard]] virtual PortResult<void> recheck_source(const SourceSnapshot& snapshot) = 0;
    [[nodiscard]] virtual PortResult<ConfigurationReport> recapture_configuration(const ConfigurationPlan& plan) = 0;
    [[nodiscard]] virtual PortResult<bool> publish_manifest(const ConfigurationPlan& plan) = 0;
};

// ---- refusals, faults, errors ------------------------------------------------------------

enum class InstallRefusalKind : std::uint8_t {
    Family, Layout, RemoteName, DestinationNotEmpty, DestinationIsWorkspace, OpenMerge, RootNotCaptured,
    BranchExists, BranchUnsupported
};

struct InstallRefusal {
    InstallRefusalKind kind = InstallRefusalKind::Family;
    std::string message;
    std::optional<family::Refusal> family;            // Family
    std::optional<repo_inspect::LayoutError> layout;  // Layout
};

enum class FaultKind : std::uint8_t {
    HoldsIndex, HoldsIndexAndPointer, NoPointer, Pointer, HoldsMergeStore, MustBeAbsent, NotIndependent,
    LockNotRecaptured, MarkerNotRegenerated
};

struct CompletionFault {
    FaultKind kind = FaultKind::NoPointer;
    std::string message;
};

enum class InstallErrorKind : std::uint8_t { Refused, Source, Copy, Store, Destination, Incomplete, Cancelled };

struct InstallError {
    InstallErrorKind kind = InstallErrorKind::Cancelled;
    std::vector<InstallRefusal> refusals;    // Refused
    std::optional<InstallPortError> port;    // Source, Destination
    std::optional<CopyError> copy;           // Copy
    std::optional<family::StoreError> store;  // Store
    std::vector<CompletionFault> faults;     // Incomplete
    [[nodiscard]] std::string display() const;
};

enum class InstallStep : std::uint8_t {
    InventorySource, ObserveDestination, Reserve, AllocateDestination, CopyTree, ConstructRepositories,
    InstallDestinationGit, RecordCopy, InstallPointer, CheckDestination, RecheckSource, RecaptureConfiguration,
    PublishManifest, MarkReady
};
[[nodiscard]] std::string_view text(InstallStep step);

enum class InstallEffect : std::uint8_t {
    RowAllocated, DestinationAllocated, TreeCopied, RepositoriesConstructed, DestinationGitInstalled, CopyRecorded,
    PointerInstalled, ConfigurationInstalled, ManifestPublished, ErrorRecorded, RowReady
};
[[nodiscard]] std::string_view word(InstallEffect effect);

struct InstallReport {
    std::vector<InstallEffect> effects;
    std::optional<CopyRecordSummary> copy_record;
    std::optional<CopyReport> copy;
    std::optional<GitInstallReport> git;
    std::optional<ConfigurationReport> configuration;
};

struct InstallFailure {
    InstallError error;
    std::vector<InstallEffect> effects;
    InstallStep step = InstallStep::InventorySource;
    // "{step} failed: {error}"
    [[nodiscard]] std::string display() const;
};

namespace admit {
[[nodiscard]] std::vector<InstallRefusal> source_refusals(const InstallRequest& request,
                                                          const SourceSnapshot& snapshot);
[[nodiscard]] std::vector<CompletionFault> completion_faults(const DestinationObservation& observation);
}  // namespace admit

[[nodiscard]] CopyRequest copy_request(const InstallRequest& request);

[[nodiscard]] std::expected<InstallReport, InstallFailure> install(const InstallRequest& request,
                                                                   family::FamilySession& session,
                                                                   const TreeCopier& copier, InstallPorts& ports,
                                                                   const Cancellation& cancellation);

}  // namespace qvt::local_clone
