#pragma once

// What a checkout of the system's own leaves when its process is stopped half-way: the files of the
// target it already wrote, not yet in the index (untracked, with exactly the target's bytes and
// mode), and Git's lock files of the stopped process. Materialize and pull tell these from the
// user's own changes, so that the next run finishes the checkout rather than refusing it as
// uncommitted work: a written file is taken away again (the target holds its bytes, so nothing is
// lost) and the checkout made anew; a lock file cannot be told from a running Git process's, so it
// is named with the command that removes it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "model/error.hpp"

namespace qvt::commands::member_git {

struct CheckoutLeftovers {
    // Untracked files whose bytes and mode are the target's at that path, relative to the checkout.
    std::vector<std::string> written;
    // Git's lock files in the checkout's Git directory.
    std::vector<std::filesystem::path> locks;
    // Whether every change the status shows is one of `written`: nothing of the user's is there.
    bool only_written = false;
};

// The leftovers of a checkout from `head` (where HEAD still is) to `target` in the checkout at
// `checkout`, given its status. A file counts as written only while the index has nothing staged
// (HEAD and index say the checkout had not got further) and the target differs from HEAD there.
[[nodiscard]] model::Result<CheckoutLeftovers> find_checkout_leftovers(const filesystem::FileSystem& fs,
                                                                      const git::GitReader& git,
                                                                      const std::filesystem::path& checkout,
                                                                      const std::string& head,
                                                                      const std::string& target,
                                                                      const git::GitStatus& status);

// The status without the written files: clean when nothing else is there.
[[nodiscard]] git::GitStatus without_written(git::GitStatus status, const CheckoutLeftovers& leftovers);

// Takes the written files away again, so that the checkout can be made anew. Fails with the
// refusal that names the files, the lock files and what to run (`command` is the command to run
// again, as "materialize") when lock files are there: a lock file is removed only by the user.
[[nodiscard]] model::Result<void> clear_checkout_leftovers(const filesystem::FileSystem& fs,
                                                           const std::filesystem::path& checkout,
                                                           std::string_view shown, const CheckoutLeftovers& leftovers,
                                                           std::string_view command);

}  // namespace qvt::commands::member_git
