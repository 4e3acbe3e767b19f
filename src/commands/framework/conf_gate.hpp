#pragma once

// The conf gate: `qvt.conf/qvt.yml` and `qvt.conf/qvt.lock.yml` are written only by this
// system, which records their digests in the conf-integrity marker. A mutating command passes
// the gate right after the mutation guard:
//
//   auto guarded = QVT_TRY(guarded_workspace_root_at(services, root, GatedCommand::Repo, dry_run));
//   QVT_TRY(assert_conf_unmodified_for(*services.file_system, backend, guarded.root, GatedCommand::Repo,
//                                      reconcile_authority(guarded.guard ? &*guarded.guard : nullptr, dry_run)));
//
// A document whose digest differs and whose change is not committed in the root is a hand edit:
// PermissionDenied, nothing written. A committed change is adopted when the caller holds the
// workspace (an authority): the marker is rewritten and staged.

#include <filesystem>

#include "filesystem/filesystem.hpp"
#include "git/git_local_work.hpp"
#include "git/git_reader.hpp"
#include "model/error.hpp"
#include "commands/framework/guard.hpp"

namespace qvt::commands::framework {

[[nodiscard]] model::Result<void> assert_conf_unmodified_for(const filesystem::FileSystem& fs,
                                                             const git::GitReader& git,
                                                             const git::GitLocalWork& work,
                                                             const std::filesystem::path& root,
                                                             GatedCommand command,
                                                             const WorkspaceMutationGuard* authority);

// A dry run never hands the conf gate an authority.
template <typename Authority>
[[nodiscard]] const Authority* reconcile_authority(const Authority* authority, bool dry_run) {
    return dry_run ? nullptr : authority;
}

}  // namespace qvt::commands::framework
