#pragma once

// The root's "qvt.conf" directory pinned for one root preservation step: open handles on the
// workspace root and on "qvt.conf", re-checked before and after every change, so a "qvt.conf"
// replaced meanwhile is reported, never followed. Through it a step observes the markers
// directory and creates it crash-safely: an empty staging directory named for the step is made
// inside "qvt.conf" and renamed, without replacing, to "markers". Only an absent "markers" takes
// that road; a "markers" that is a real directory is the parent, whatever else it holds (it keeps
// commit markers and the conf-integrity marker beside the merge marker).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "checked/classification.hpp"
#include "git/merge/merge_types.hpp"

namespace qvt::checked::root {

enum class MarkerParentState : std::uint8_t {
    // No "markers" and no staging directory.
    NoParent = 0,
    // "markers" is a directory without the merge marker; no staging directory.
    EmptyParent = 1,
    // "markers" is a directory holding the merge marker; no staging directory.
    MarkerOnly = 2,
    // No "markers"; this step's staging directory exists and is empty.
    StagedParent = 3,
    // Anything else, and always when "qvt.conf" is no longer the pinned directory or another
    // step's staging directory lies there.
    Unrecognized = 4,
};

// The state of the child `name` of `dir`: 0 absent, 1 an empty directory, 2 a directory holding
// exactly `expected` (when given), 3 anything else (a file or link is never followed). Only a
// not-found open counts as absence; permission denied and a failed listing are `IoError`.
[[nodiscard]] Result<std::uint8_t> directory_state(const filesystem::FileSystem& fs, const filesystem::FsDirectory& dir,
                                                   std::string_view name, const std::optional<std::string>& expected);

// The staging directory of the root preservation step that moves the managed files from form
// `from` to form `to` of `spec`: ".qvt-markers-", the SHA-256 of everything the step depends on
// in lowercase hex, ".stage". A directory left behind by another step or another specification
// therefore never carries the current step's name.
[[nodiscard]] Result<std::string> staging_name(const git::GitRootPreservationSpec& spec, std::uint8_t from, std::uint8_t to);

class PinnedConfig {
public:
    [[nodiscard]] static Result<PinnedConfig> open(const filesystem::FileSystem& fs, const std::filesystem::path& root);

    [[nodiscard]] Result<bool> is_current() const;
    // `marker_path` is the merge marker's repository-relative path; only its last name is used.
    [[nodiscard]] Result<MarkerParentState> observe(std::string_view marker_path, std::string_view staging_name) const;
    // Afterwards "qvt.conf/markers" exists; an interrupted earlier publish is continued.
    [[nodiscard]] Result<void> publish(std::string_view staging_name) const;
    // Flushes the entries of "qvt.conf".
    [[nodiscard]] Result<void> barrier() const;

    // Pins the root's "qvt.conf" afresh, observes once and lets go.
    [[nodiscard]] static Result<MarkerParentState> observe_once(const filesystem::FileSystem& fs,
                                                                const std::filesystem::path& root,
                                                                std::string_view marker_path,
                                                                std::string_view staging_name);

private:
    PinnedConfig(const filesystem::FileSystem& fs, filesystem::FsDirectory root, filesystem::FsDirectory config)
        : fs_(&fs), root_(std::move(root)), config_(std::move(config)) {}

    const filesystem::FileSystem* fs_;
    filesystem::FsDirectory root_;
    filesystem::FsDirectory config_;
};

}  // namespace qvt::checked::root
