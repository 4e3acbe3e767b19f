/*
 * Puts a cloned repository at its target in one rename, so the target never holds a clone in
 * progress. A command first takes a claim, which records what already exists on the way to the
 * target. Staging then clears what dead runs left and picks a hidden name beside the target.
 * clone_into_place_in fills that staging directory, lets the caller prepare it and hands it to
 * place_staged_in. The claim must be taken before anything is written, because release_checkout_in
 * relies on it to tell new directories from old ones.
 */
#include "commands/membership/clone_support.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "base/process.hpp"
#include "base/strings.hpp"
#include "base/url_credentials.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/response.hpp"
#include "git/url/url.hpp"

namespace qvt::commands::membership {

namespace fs = std::filesystem;

namespace {

// Walks `below` from `base` (which exists) down to the target.
model::Result<CheckoutClaim> claim_below(const filesystem::FileSystem& fs, const fs::path& base,
                                         const fs::path& below) {
    // With base /ws and below a/b/c, where only /ws/a exists, the walk stops at b: created_top is
    // /ws/a/b, the target is /ws/a/b/c and target_existed stays false.
    CheckoutClaim claim;
    claim.target = base / below;
    fs::path walked = base;
    for (const fs::path& component : below) {
        walked /= component;
        auto found = fs.metadata(walked);
        if (found) {
            continue;
        }
        // Only a missing component ends the walk normally. Any other failure, such as a file
        // standing where a directory is needed, is returned, since guessing here would give
        // release_checkout_in a wrong directory to delete.
        if (found.error().kind() != filesystem::IoErrorKind::NotFound) {
            return std::unexpected(filesystem::io_error(found.error()));
        }
        claim.created_top = walked;
        return claim;
    }
    // Every component was found. Neither the kind nor the emptiness of the target is checked here,
    // so the caller must have made sure it is an empty directory: release_checkout_in later
    // deletes whatever it contains.
    claim.created_top = claim.target;
    claim.target_existed = true;
    return claim;
}

// Keeps the staging names of one process apart; the pid in the name does the same between
// processes.
std::atomic<std::uint64_t> clone_staging_seq{0};

// The target's own name; a target given with a trailing separator has an empty last component.
std::string target_leaf(const fs::path& target) {
    // For both /ws/lib and /ws/lib/ the result is "lib".
    return target.has_filename() ? target.filename().string() : target.parent_path().filename().string();
}

// For /ws/lib/ a single parent_path() only strips the separator and gives /ws/lib, so a second one
// is needed to reach /ws.
fs::path target_directory(const fs::path& target) {
    return target.has_filename() ? target.parent_path() : target.parent_path().parent_path();
}

// ".{leaf}.qvt-clone-{pid}-{seq}" beside the target: hidden, and tied to the target's name, so only
// what a run cloning this same target left is ever taken for a leftover.
std::string staging_prefix(const fs::path& target) {
    // The text after the leaf must stay equal to the marker in remove_leftover_clones_in, or
    // leftovers are no longer recognised.
    return "." + target_leaf(target) + ".qvt-clone-";
}

// A staging directory whose process still runs may be another run's clone in progress (a clone
// of a workspace root runs before any workspace lock exists): only a dead process's is a leftover.
bool left_by_a_dead_process(std::string_view suffix) {
    // For the suffix "4242-0" the digits are "4242". The whole part before the dash must parse as
    // a positive number, so a name like "12x-0" is taken for someone else's directory and kept.
    const std::size_t dash = suffix.find('-');
    long pid = 0;
    const std::string_view digits = suffix.substr(0, dash);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc{} || end != digits.data() + digits.size() || pid <= 0) {
        return false;
    }
    return base::process_ended(pid);
}

// A path that is already gone counts as removed, so this can follow a clone that failed before it
// created its directory.
model::Result<void> remove_tree_if_present(const filesystem::FileSystem& fs, const fs::path& path) {
    auto removed = fs.remove_tree(path);
    if (!removed && removed.error().kind() != filesystem::IoErrorKind::NotFound) {
        return std::unexpected(filesystem::io_error(removed.error()));
    }
    return {};
}

// Removes from `parent` what killed runs cloning any of the targets named `leaves` left there.
model::Result<void> remove_leftover_clones_in(const filesystem::FileSystem& fs, const fs::path& parent,
                                              const std::set<std::string, std::less<>>& leaves) {
    auto directory = fs.open_directory(parent);
    if (!directory) {
        // A target several levels deep may have no parent directory yet, and then there is nothing
        // to clean.
        if (directory.error().kind() == filesystem::IoErrorKind::NotFound) {
            return {};
        }
        return std::unexpected(filesystem::io_error(directory.error()));
    }
    auto names = fs.directory_names(*directory);
    if (!names) {
        return std::unexpected(filesystem::io_error(names.error()));
    }
    constexpr std::string_view marker = ".qvt-clone-";
    // Names are collected first and removed after the listing ends, so the directory does not
    // change while it is being read.
    std::vector<std::string> leftovers;
    while (auto name = (*names)->next()) {
        if (!*name) {
            return std::unexpected(filesystem::io_error(name->error()));
        }
        const std::string_view text = **name;
        if (!text.starts_with('.')) {
            continue;
        }
        // ".{leaf}.qvt-clone-{pid}-{seq}": each place the marker stands may end a leaf.
        for (std::size_t at = text.find(marker, 1); at != std::string_view::npos; at = text.find(marker, at + 1)) {
            // In ".lib.qvt-clone-4242-0" the marker stands at 4, so the leaf is "lib" and the
            // suffix "4242-0". If the leaf contains the marker itself, an early match fails and
            // the search moves on to the next one.
            if (leaves.contains(text.substr(1, at - 1)) && left_by_a_dead_process(text.substr(at + marker.size()))) {
                leftovers.push_back(std::move(**name));
                // Leaving the loop here is required: the name has been moved away, and text still
                // views its old storage.
                break;
            }
        }
    }
    for (const std::string& leftover : leftovers) {
        QVT_TRY(remove_tree_if_present(fs, parent / leftover));
    }
    return {};
}

// Only chooses a name and creates nothing. For the target /ws/lib, pid 4242 and counter 0 it gives
// /ws/.lib.qvt-clone-4242-0. Sharing the target's parent keeps the final move a rename within one
// directory.
StagedClone staged_beside(CheckoutClaim claim) {
    fs::path staging = target_directory(claim.target) / (staging_prefix(claim.target) + std::to_string(::getpid()) +
                                                         "-" + std::to_string(clone_staging_seq.fetch_add(1)));
    return StagedClone{std::move(claim), std::move(staging)};
}

}  // namespace

// The target is a missing path, or an empty directory the staging directory replaces.
model::Result<void> place_staged_in(const filesystem::FileSystem& fs, const StagedClone& clone) {
    auto placed = [&]() -> model::Result<void> {
        // The last argument is true when the claim found no target, and false when an existing
        // directory has to give way to the clone.
        if (auto renamed = fs.rename(clone.staging, clone.claim.target, !clone.claim.target_existed); !renamed) {
            return std::unexpected(filesystem::io_error(renamed.error()));
        }
        // The rename changes the parent directory, so that is what gets synced. If the sync fails
        // the clone already stands at the target, and undoing it is left to release_checkout_in.
        if (auto synced = fs.sync_directory(target_directory(clone.claim.target)); !synced) {
            return std::unexpected(filesystem::io_error(synced.error()));
        }
        return {};
    }();
    if (!placed) {
        // The result is dropped so that the caller sees why placing failed, not how the cleanup
        // went.
        static_cast<void>(remove_tree_if_present(fs, clone.staging));
    }
    return placed;
}

// The root itself is taken to exist and is never part of what a release removes.
model::Result<CheckoutClaim> claim_checkout_in(const filesystem::FileSystem& fs, const fs::path& root,
                                               const records::MemberPath& path) {
    return claim_below(fs, root, fs::path(path.as_str()));
}

// For /home/u/ws the walk starts at / and tests home, u and ws in turn, so missing parents are
// covered by the claim too.
model::Result<CheckoutClaim> claim_clone_target_in(const filesystem::FileSystem& fs, const fs::path& target) {
    return claim_below(fs, target.root_path(), target.relative_path());
}

model::Result<StagedClone> stage_clone_in(const filesystem::FileSystem& fs, CheckoutClaim claim) {
    // Staging directories of this same process survive the cleanup, because its pid is still
    // running.
    QVT_TRY(remove_leftover_clones_in(fs, target_directory(claim.target), {target_leaf(claim.target)}));
    return staged_beside(std::move(claim));
}

model::Result<std::vector<StagedClone>> stage_clones_in(const filesystem::FileSystem& fs,
                                                        std::vector<CheckoutClaim> claims) {
    // The directories in the order their first target comes, each with the names of its targets.
    std::vector<std::pair<fs::path, std::set<std::string, std::less<>>>> parents;
    // Maps a directory to its index in parents. The vector keeps first-seen order, so cleanup
    // follows the order of the claims and not the sort order of paths.
    std::map<fs::path, std::size_t> parent_at;
    for (const CheckoutClaim& claim : claims) {
        const fs::path parent = target_directory(claim.target);
        // parents.size() is the index the new entry is about to get. Targets /ws/a, /ws/b and
        // /ws/x/c give two entries: /ws with a and b, and /ws/x with c.
        const auto [found, fresh] = parent_at.try_emplace(parent, parents.size());
        if (fresh) {
            parents.emplace_back(parent, std::set<std::string, std::less<>>{});
        }
        parents[found->second].second.insert(target_leaf(claim.target));
    }
    for (const auto& [parent, leaves] : parents) {
        QVT_TRY(remove_leftover_clones_in(fs, parent, leaves));
    }
    std::vector<StagedClone> staged;
    staged.reserve(claims.size());
    for (CheckoutClaim& claim : claims) {
        staged.push_back(staged_beside(std::move(claim)));
    }
    return staged;
}

model::Result<git::GitCloneResult> clone_into_place_in(const filesystem::FileSystem& fs, const git::GitPeerReader& peer,
                                                       const git::GitTransport& transport, const StagedClone& clone,
                                                       const std::string& url, const std::string& remote,
                                                       const git::GitProgressCallback& progress,
                                                       const StagedStep& before_placing) {
    auto cloned = transport.clone_repo_named(url, clone.staging.string(), remote, progress);
    // Done before the result is checked, so that the attempts of a failed clone are also reported
    // under the target's path.
    peer.transport_observations().clone_moved(clone.staging.string(), clone.claim.target.string());
    if (!cloned) {
        QVT_TRY(remove_tree_if_present(fs, clone.staging));
        model::ModelError error = std::move(cloned).error();
        // The transport's own words name no remote unless they start so.
        if (!error.message().starts_with("remote '")) {
            // The text is built before error is moved from, because it reads error.message(). The
            // URL goes through redact_url_passwords first, since this message reaches the user.
            std::string message = "cloning remote '" + base::shown_name(remote) + "' (" +
                                  base::shown_name(base::redact_url_passwords(url)) + ") failed: " + error.message();
            error = std::move(error).with_message(std::move(message));
        }
        return std::unexpected(std::move(error));
    }
    if (before_placing) {
        // The step works on the staging path, so when it fails the target has not been touched.
        if (auto prepared = before_placing(clone.staging); !prepared) {
            static_cast<void>(remove_tree_if_present(fs, clone.staging));
            return std::unexpected(std::move(prepared).error());
        }
    }
    QVT_TRY(place_staged_in(fs, clone));
    // The transport reported the staging path, which no longer exists after the rename.
    cloned->path = clone.claim.target.string();
    return cloned;
}

void release_checkout_in(const filesystem::FileSystem& fs, const CheckoutClaim& claim) {
    // created_top was missing when the claim was taken, so removing it also takes the parent
    // directories made for the clone.
    if (!claim.target_existed) {
        static_cast<void>(fs.remove_tree(claim.created_top));
        return;
    }
    // The directory was there, empty, before the clone: only its new contents go.
    auto directory = fs.open_directory(claim.target);
    if (!directory) {
        return;
    }
    auto names = fs.directory_names(*directory);
    if (!names) {
        return;
    }
    // Listed in full before anything is deleted. A read error ends the listing, but the entries
    // found so far are still removed.
    std::vector<std::string> entries;
    while (auto name = (*names)->next()) {
        if (!*name) {
            break;
        }
        entries.push_back(std::move(**name));
    }
    for (const std::string& entry : entries) {
        static_cast<void>(fs.remove_tree(claim.target / entry));
    }
}

}  // namespace qvt::commands::membership
