#pragma once

// Member paths, the upward search for the workspace root, and the check before a workspace is
// created. Both searches ask the operating system for file metadata directly, following links.

#include <filesystem>

#include "records/member_path.hpp"
#include "model/error.hpp"

namespace qvt::records {

using records::MemberPath;
using records::validate_member_path_set;

// `qvt.conf/qvt.yml`, joined to the directory under test.
inline constexpr std::string_view workspace_manifest_path = "qvt.conf/qvt.yml";

// The deepest directory at or above `start` (the parent of `start` when it is a regular file)
// holding `qvt.conf/qvt.yml` as a regular file, returned as spelled, without canonicalisation.
// None found: WorkspaceNotFound "qvt.conf/qvt.yml missing". A metadata failure other than "not
// found" or "not a directory" stops the search with IoError: an unreadable directory could hide
// the root.
[[nodiscard]] model::Result<std::filesystem::path> discover_workspace_root(const std::filesystem::path& start);

// WorkspaceAlreadyExists "target already contains a QVT workspace" when the target holds
// `qvt.conf/qvt.yml` as any entry; NestedWorkspace "cannot create a QVT workspace inside another
// QVT workspace" when an ancestor does. Metadata failures other than "not found" or "not a
// directory" are IoError, for the same reason as above.
[[nodiscard]] model::Result<void> preflight_create_workspace(const std::filesystem::path& target);

// The workspace's own directories, `qvt.conf` and `.qvt` and every directory below them, are
// used only as themselves: a symbolic link at either name, or one below them that leads to a
// directory, is refused with PathEscape naming it, so that no command reads from or writes to
// wherever it leads. Links to files are left to the reads, which never follow them either. Reads
// directory entries only, links not followed; a directory that cannot be opened is left to the
// command that needs it.
[[nodiscard]] model::Result<void> refuse_linked_workspace_directories(const std::filesystem::path& root);

}  // namespace qvt::records
