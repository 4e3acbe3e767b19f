#pragma once

// Disposal of one family member: detach it (`--keep`: pointer, marker and row go, every file
// stays), or delete it (its whole tree, then its row) once the ports have shown that the target
// is the recorded intact clone and that nothing in it would be lost unless that loss was waived
// by name. The library touches neither the disk nor Git: the ports and the session do.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "family/model.hpp"
#include "family/store.hpp"
#include "family/transition.hpp"
#include "repo_inspect/contract.hpp"
#include "repo_inspect/work_hazards.hpp"

namespace qvt::local_clone {

enum class HazardWaiver : std::uint8_t { OpenMerge = 0, Dirty = 1, UnpreservedHistory = 2 };
[[nodiscard]] std::string_view spelling(HazardWaiver waiver);

struct UnknownHazard {
    std::string text;
    [[nodiscard]] std::string message() const;
};
// Each text is one spelling exactly; the first unknown or repeated one is refused.
[[nodiscard]] std::expected<std::vector<HazardWaiver>, UnknownHazard> parse_all(const std::vector<std::string>& names);

enum class DisposeEffect : std::uint8_t {
    PointerRemoved = 0, RowDetached = 1, RowDisposing = 2, DirectoryRemoved = 3, RowRemoved = 4
};
[[nodiscard]] std::string_view word(DisposeEffect effect);

struct HazardFinding {
    HazardWaiver waiver = HazardWaiver::Dirty;
    repo_inspect::RepoKey repository;
    std::vector<repo_inspect::Hazard> hazards;  // empty for a history finding
    std::optional<std::string> detail;          // history findings only
};

enum class PortErrorKind : std::uint8_t { Evidence, Io };
struct PortError {
    PortErrorKind kind = PortErrorKind::Io;
    std::filesystem::path path;  // Io
    std::string detail;
    // "evidence: {}" or "{path}: {detail}"
    [[nodiscard]] std::string text() const;
};

enum class DisposeErrorKind : std::uint8_t {
    Refusal, RootNeverDisposed, ContainsWorkingDirectory, NotRecordedTarget, UnwaivedHazards, UnknownEvidence, Store,
    Port, RemovalStopped
};
struct DisposeError {
    DisposeErrorKind kind = DisposeErrorKind::Refusal;
    std::string message;
    std::optional<family::Refusal> refusal;  // Refusal
    std::optional<family::StoreError> store;  // Store
    std::vector<HazardFinding> findings;               // UnwaivedHazards
    std::vector<repo_inspect::UnknownReason> reasons;  // UnknownEvidence
    std::optional<PortError> port;                     // Port
    std::vector<std::filesystem::path> remaining;      // RemovalStopped
    std::string detail;                                // RemovalStopped: the port error's text
};
struct DisposeFailure {
    std::vector<DisposeEffect> effects;
    DisposeError error;
};

struct DisposeRequest {
    family::MemberName member;
    std::filesystem::path root;  // the family root as the caller resolved it
    std::filesystem::path cwd;   // the caller's working directory
    // Absent: keep (detach only); present, even empty: delete, lifting the named hazard classes.
    std::optional<std::vector<HazardWaiver>> waivers;
};

struct RepositoryEvidence {
    repo_inspect::QvtEvidence evidence;
    repo_inspect::RepositoryInfo layout;
    repo_inspect::RepoKey key;
    repo_inspect::Observation<repo_inspect::WorkObservation> work;
    repo_inspect::Observation<repo_inspect::ProtectedRoots> history;
};

struct TargetEvidence {
    std::vector<RepositoryEvidence> repositories;
    std::vector<repo_inspect::UnknownReason> unknown;
    family::TargetObservation observation;
};

struct HistoryQuery {
    repo_inspect::ProtectedRoots roots;
    std::vector<repo_inspect::UnknownReason> unknown;
    repo_inspect::RepoKey repository;
};

struct HistoryPreserved {};
struct HistoryUnpreserved {
    std::string detail;
};
struct HistoryUnknown {
    std::vector<repo_inspect::UnknownReason> reasons;
};
using HistoryVerdict = std::variant<HistoryPreserved, HistoryUnpreserved, HistoryUnknown>;

struct RemovalFailure {
    std::vector<std::filesystem::path> remaining;
    PortError error;
};

// What the library sees of the member's tree; called in slot order, never owned.
class DisposalPorts {
public:
    virtual ~DisposalPorts() = default;
    [[nodiscard]] virtual std::expected<TargetEvidence, PortError> observe_target(const std::filesystem::path& target) = 0;
    [[nodiscard]] virtual HistoryVerdict check_history(const HistoryQuery& query) = 0;
    // Whether the removal could run to its end: nothing inside the target that it would refuse
    // to enter (a mount point). Asked before anything changes; nothing is removed.
    [[nodiscard]] virtual std::expected<void, RemovalFailure> check_removable(const std::filesystem::path& target) = 0;
    [[nodiscard]] virtual std::expected<void, RemovalFailure> remove_directory(const std::filesystem::path& target) = 0;
};

// Lexical normalisation: no filesystem access.
[[nodiscard]] std::filesystem::path resolve(const std::filesystem::path& path);
// Whether `inner` lies inside `outer` (or is it), component by component, both resolved.
[[nodiscard]] bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Detaches the member through the locked session after the target checks; nothing under the
// target is observed or touched.
[[nodiscard]] std::expected<std::vector<DisposeEffect>, DisposeFailure> keep(const DisposeRequest& request,
                                                                             family::FamilySession& session);

// Keep when the request names no waivers, delete otherwise. Nothing changes before every check
// has passed; a failure after a change lists the effects done.
[[nodiscard]] std::expected<std::vector<DisposeEffect>, DisposeFailure> dispose(const DisposeRequest& request,
                                                                                family::FamilySession& session,
                                                                                DisposalPorts& ports);

}  // namespace qvt::local_clone
