#pragma once

// The ways a merge's texts name, told on the volume where they must run. Taking a merge back
// (`qvt merge --abort`, with or without `--preserve`) reverses it through checked artifacts, which
// need the persistent file handles of the volume the workspace is on; a volume without them
// (overlayfs, as a container's workspace is) refuses every such abort, however its work was kept
// first. There the one way that works is the abort run in a whole copy of the workspace on a volume
// that has them: every text that names an abort is worded through here where it is built, with the
// command that makes the copy.
//
//   const checked::AbortVolume volume = checked::AbortVolume::of(fs, root);
//   text += volume.abort("`qvt merge --abort`") + " takes the merge back";

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "filesystem/filesystem.hpp"

namespace qvt::checked {

class AbortVolume {
public:
    // A volume an abort runs on, as every one with persistent file handles is.
    AbortVolume() = default;
    // The volume of the workspace at `root`.
    [[nodiscard]] static AbortVolume of(const filesystem::FileSystem& fs, const std::filesystem::path& root);

    // Whether an abort runs only in a copy of the workspace on another volume.
    [[nodiscard]] bool elsewhere() const { return copy_of_.has_value(); }
    // `command` (an abort in backquotes) as run where it works: as it is here, else followed by
    // where, with the command that makes the copy.
    [[nodiscard]] std::string abort(std::string_view command) const;
    // `text` with each abort it names (`qvt merge --abort`, with or without `--preserve`) as run
    // where it works, for a text built below the place that knows the volume. A text that already
    // names the copy of the workspace was built where the volume was known, and is left as it is.
    [[nodiscard]] std::string worded(std::string_view text) const;
    // "`cp -a -- '<root>' <new path there>`": the copy of the workspace at `root`, its destination
    // the user's to choose.
    [[nodiscard]] static std::string copy_command(const std::filesystem::path& root);

private:
    std::optional<std::filesystem::path> copy_of_;
};

// The workspace root of the repository at `repository`, the participant at `member_path` ("." is
// the root itself).
[[nodiscard]] std::filesystem::path workspace_of(const std::filesystem::path& repository, std::string_view member_path);

}  // namespace qvt::checked
