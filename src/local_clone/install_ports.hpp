/*
 * Declares the frozen view of a source workspace and the port class that installs from it. A
 * caller first obtains a SourceCapture from capture_source and moves it into CoreInstallPorts,
 * which answers the pipeline's calls from it. The object carries state between calls:
 * observe_destination fills the verification list that verifications() exposes, and recheck_source
 * repeats the capture with the stored probe.
 */
#pragma once

// The core's install ports: the source capture before the install, and the nine port operations
// of the install pipeline over the disk, repository inspection, the workspace documents and Git.
// Only verbatim clones are built; the clean and bare operations answer `Unimplemented`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "family/model.hpp"
#include "family/store.hpp"
#include "git/git_reader.hpp"
#include "local_clone/git_config.hpp"
#include "local_clone/disposal_ports.hpp"
#include "local_clone/install.hpp"
#include "local_clone/inventory.hpp"
#include "model/error.hpp"
#include "records/manifest.hpp"
#include "repo_inspect/census.hpp"
#include "repo_inspect/inspector.hpp"

namespace qvt::local_clone {

// The probe that tells a workspace's open merge record through `file_system`.
[[nodiscard]] OpenMergeProbe open_merge_probe(filesystem::FileSystemPtr file_system);

// The decoded manifest, its text and the snapshot's configuration digest stem from a single read
// of the manifest file, so they belong together and must not be replaced one by one.
struct SourceCapture {
    std::vector<IncludedRepository> included;
    // What a verbatim copy leaves out: the fixed paths plus the worktrees directory of each
    // included repository.
    std::vector<Exclusion> exclusions;
    SourceSnapshot snapshot;
    records::ManifestArtifact manifest;
    // Kept beside the decoded form because publish_manifest writes these bytes back unchanged.
    std::string manifest_text;
    // Has no value when the marker file does not exist, which differs from a file without content.
    std::optional<std::string> marker_bytes;
    // Decides whether publish_manifest refreshes the destination's marker. If false,
    // capture_source has already required the source configuration to verify as Unchanged.
    bool marker_committed = false;
};

// Exists only for a destination repository whose protected roots were found connected; one that
// failed before that point has no entry.
struct RepositoryVerification {
    repo_inspect::RepoKey key;
    std::chrono::nanoseconds elapsed{0};
    std::uint64_t roots = 0;
    std::uint64_t objects = 0;  // the objects verified
    repo_inspect::ObjectCensus census;
};

[[nodiscard]] PortResult<SourceCapture> capture_source(const filesystem::FileSystem& file_system,
                                                       const std::filesystem::path& source,
                                                       const OpenMergeProbe& probe);
[[nodiscard]] std::vector<DestinationRepository> destination_repositories(
    const std::vector<IncludedRepository>& included);
// The root's managed exclude block, from its lock (or an empty one) and the given manifest.
[[nodiscard]] PortResult<void> ensure_managed_exclude(const filesystem::FileSystem& file_system,
                                                      const git::GitReader& backend,
                                                      const std::filesystem::path& root,
                                                      const records::ManifestArtifact& manifest);

// Serves the install of one captured source. Nothing here is synchronized, and observe_destination
// rewrites member state, so concurrent calls need a lock outside the class.
class CoreInstallPorts final : public InstallPorts {
public:
    CoreInstallPorts(filesystem::FileSystemPtr file_system, const git::GitReader& backend,
                     family::FamilyId family_id, OpenMergeProbe probe, SourceCapture capture,
                     const InstallRequest& request);

    [[nodiscard]] PortResult<SourceSnapshot> snapshot_source(
        const std::filesystem::path& source) override;
    [[nodiscard]] PortResult<DestinationObservation> observe_destination(
        const std::filesystem::path& destination) override;
    [[nodiscard]] PortResult<void> allocate_destination(const std::filesystem::path& destination) override;
    [[nodiscard]] PortResult<void> construct_repositories(
        const ConstructionRequest& request) override;
    [[nodiscard]] PortResult<GitInstallReport> install_destination_git(
        const std::filesystem::path& destination) override;
    [[nodiscard]] PortResult<CopyRecordSummary> record_copy(
        const std::filesystem::path& destination) override;
    [[nodiscard]] PortResult<void> recheck_source(const SourceSnapshot& snapshot) override;
    [[nodiscard]] PortResult<ConfigurationReport> recapture_configuration(
        const ConfigurationPlan& plan) override;
    [[nodiscard]] PortResult<bool> publish_manifest(const ConfigurationPlan& plan) override;

    // The reference points into this object, and its contents are replaced by the next observation
    // of a destination that is not empty.
    [[nodiscard]] const std::vector<RepositoryVerification>& verifications() const { return verifications_; }

private:
    void check_repository(const IncludedRepository& repository, const std::filesystem::path& destination,
                          DestinationObservation& observation);

    filesystem::FileSystemPtr file_system_;
    repo_inspect::LocalRepoInspector inspector_;
    std::filesystem::path family_root_;
    family::FamilyId family_id_;
    family::AllocationId allocation_;
    std::filesystem::path source_root_;
    SourceCapture capture_;
    std::string source_label_;
    std::vector<RepositoryVerification> verifications_;
    // Not owned: the reader given to the constructor must outlive this object.
    const git::GitReader& backend_;
    OpenMergeProbe probe_;
    family::CloneMode mode_;
};

}  // namespace qvt::local_clone
