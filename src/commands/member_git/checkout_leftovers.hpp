#pragma once

// What a checkout of the system's own leaves when its process is stopped half-way: the files of the
// target it already wrote (new files untracked, tracked files rewritten or removed, with exactly
// the target's bytes and mode; all of them staged when it got as far as the index but not HEAD),
// and Git's lock files of the stopped process. Materialize and pull tell these from the user's own
// changes, so that the next run finishes the checkout rather than refusing it as uncommitted work:
// what the checkout wrote is taken back (the target holds its bytes, so nothing is lost) and the
// checkout made anew; a lock file cannot be told from a running Git process's, so it is named with
// the command that removes it. A change that is neither HEAD's nor the target's is the user's.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/git_local_work.hpp"
#include "git/git_reader.hpp"
#include "model/error.hpp"
#include "records/manifest.hpp"

namespace qvt::commands::member_git {

struct CheckoutLeftovers {
    // Where HEAD still is.
    std::string head;
    // Untracked files whose bytes and mode are the target's at that path, relative to the checkout.
    std::vector<std::string> written;
    // Paths HEAD or the index holds that the checkout already brought to the target's: the file
    // (or its absence) and any staged entry are exactly the target's.
    std::vector<std::string> rewritten;
    // Git's lock files in the checkout's Git directory.
    std::vector<std::filesystem::path> locks;
    // Whether every change the status shows is one of `written` or `rewritten`: nothing of the
    // user's is there.
    bool only_written = false;

    [[nodiscard]] bool any() const { return !written.empty() || !rewritten.empty(); }
};

// The leftovers of a checkout from `head` (where HEAD still is) to `target` in the checkout at
// `checkout`, given its status. A change counts as the checkout's only where the target differs
// from HEAD and the change gives the path exactly the target's content, in the work tree and in
// the index alike.
[[nodiscard]] model::Result<CheckoutLeftovers> find_checkout_leftovers(const filesystem::FileSystem& fs,
                                                                      const git::GitReader& git,
                                                                      const std::filesystem::path& checkout,
                                                                      const std::string& head,
                                                                      const std::string& target,
                                                                      const git::GitStatus& status);

// The status without the written files: clean when nothing else is there.
[[nodiscard]] git::GitStatus without_written(git::GitStatus status, const CheckoutLeftovers& leftovers);

// Fails with the refusal that names the files, the lock files and what to run (`command` is the
// command to run again, as "materialize") when lock files are beside the leftovers: a lock file is
// removed only by the user.
[[nodiscard]] model::Result<void> refuse_beside_locks(std::string_view shown, const CheckoutLeftovers& leftovers,
                                                      std::string_view command);

// Takes what the checkout wrote back again, so that the checkout can be made anew: the written
// files removed, the rewritten paths brought back to HEAD's through `work`. Refused as
// `refuse_beside_locks` says, changing nothing.
[[nodiscard]] model::Result<void> clear_checkout_leftovers(const filesystem::FileSystem& fs,
                                                           const git::GitLocalWork& work,
                                                           const std::filesystem::path& checkout,
                                                           std::string_view shown, const CheckoutLeftovers& leftovers,
                                                           std::string_view command);

// Settles, in the root (where `with_root`) and in every member checkout of `manifest` the workspace
// holds, what a process stopped inside a write of that work tree left (`settle_stopped_writes`):
// each file a stopped checkout was rewriting gets its old bytes back, each it wrote whole stays. A
// command that checks out members or the root does this, holding the workspace, before it reads
// their work trees to plan: a half-written file of its own stopped run then reads as HEAD's, and
// the files it wrote whole as its checkout's leftovers (`find_checkout_leftovers`), never as the
// user's changes. A checkout that is missing, no repository or not confined to the workspace is
// left as it is, for the command to report.
[[nodiscard]] model::Result<void> settle_stopped_checkouts(const filesystem::FileSystem& fs,
                                                           const git::GitReader& git,
                                                           const git::GitLocalWork& work,
                                                           const std::filesystem::path& root,
                                                           const records::ManifestArtifact& manifest, bool with_root);

}  // namespace qvt::commands::member_git
