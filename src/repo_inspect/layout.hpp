#pragma once

// Layout inspection: open the repository that sits exactly at a path, collect every hazard that
// makes copying or removing it as one directory tree unsafe, and describe it only when there is
// none. Reads the environment, the disk and the repository's own configuration files.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "repo_inspect/contract.hpp"
#include "repo_inspect/paths.hpp"

namespace qvt::repo_inspect {

// Where the inspector looks up environment variables: the process environment, read afresh at
// every inspection, or a fixed table (for callers that must not depend on the process).
class Environment {
public:
    [[nodiscard]] static Environment process() { return Environment(); }
    [[nodiscard]] static Environment fixed(std::map<std::string, std::string> variables) {
        return Environment(std::move(variables));
    }

    // Set means present with a non-empty value.
    [[nodiscard]] bool is_set(const std::string& name) const;
    // One EnvironmentOverride per set variable: GIT_DIR, GIT_COMMON_DIR, GIT_OBJECT_DIRECTORY,
    // GIT_ALTERNATE_OBJECT_DIRECTORIES, GIT_WORK_TREE, in that order.
    [[nodiscard]] std::vector<LayoutHazard> overrides() const;

private:
    Environment() = default;
    explicit Environment(std::map<std::string, std::string> variables) : fixed_(std::move(variables)) {}
    std::optional<std::map<std::string, std::string>> fixed_;
};

// `git_dir` alone when both are the same path, else both in this order.
[[nodiscard]] std::vector<std::filesystem::path> dedup_bases(const std::filesystem::path& git_dir,
                                                             const std::filesystem::path& common_dir);
[[nodiscard]] std::vector<LayoutHazard> alternates_hazards(const std::filesystem::path& git_dir,
                                                           const std::filesystem::path& common_dir);
[[nodiscard]] std::vector<LayoutHazard> metadata_link_hazards(const std::filesystem::path& root,
                                                              const std::filesystem::path& git_dir,
                                                              const std::filesystem::path& common_dir);
[[nodiscard]] std::vector<LayoutHazard> partial_clone_hazards(const std::filesystem::path& common_dir);
[[nodiscard]] std::optional<LayoutHazard> hazard_for(const std::string& key, const std::string& value,
                                                     const paths::Resolution& resolution);

namespace config_scan {

// Hazards of the repository's own configuration files ("config" of the common directory and
// "config.worktree" of the Git directory); consecutive duplicates removed. Never fails.
[[nodiscard]] std::vector<LayoutHazard> hazards(const std::filesystem::path& root, const std::filesystem::path& git_dir,
                                                const std::filesystem::path& common_dir,
                                                const std::optional<std::filesystem::path>& work_dir);
void scan_file(std::vector<LayoutHazard>& out, const std::filesystem::path& root, const std::filesystem::path& git_dir,
               const std::optional<std::filesystem::path>& work_dir, const std::filesystem::path& file);
[[nodiscard]] std::vector<LayoutHazard> check(const std::string& key, const std::string& value,
                                              const std::filesystem::path& root,
                                              const std::vector<std::filesystem::path>& bases);
[[nodiscard]] std::vector<std::filesystem::path> hook_bases(const std::filesystem::path& root,
                                                            const std::filesystem::path& git_dir,
                                                            const std::optional<std::filesystem::path>& work_dir);
[[nodiscard]] LayoutHazard unresolvable(const std::string& key, const std::string& detail);

}  // namespace config_scan

// Describes the repository whose top directory (work tree, or the bare directory itself) is
// `path`, or refuses it with every hazard at once.
[[nodiscard]] std::expected<RepositoryInfo, LayoutError> inspect_layout(const Environment& environment,
                                                                        const std::filesystem::path& path);

}  // namespace qvt::repo_inspect
