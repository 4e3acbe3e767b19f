#include "merge/lifecycle/rollback_access.hpp"

#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.hpp"
#include "git/case_names.hpp"
#include "git/lock_failure.hpp"
#include "merge/authority/way_back.hpp"

namespace qvt::merge::lifecycle::rollback {
namespace {

using model::ErrorCode;
using PS = v1::ParticipantState;

std::string octal_mode(std::uint32_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777U);
    return text;
}

// The directories of one participant's rollback, each asked once.
class AccessCheck {
public:
    AccessCheck(const filesystem::FileSystem& fs, const std::string& target, const v1::MergeParticipantRecord& row)
        : fs_(fs), target_(target), row_(row) {}

    // The directory a change of `relative` (a path under `base`, by '/') is made in: its parent, or
    // the nearest ancestor that exists where the rest is to be created. A file or link standing
    // where a directory is needed blocks the change, unless the rollback itself removes it first
    // (it is among `removed`). A regular file of the checkout that is there now is either
    // rewritten, which a writable file allows in place, or removed, which only its directory
    // allows: that is told apart only where the directory is not writable (`verify`). Everything
    // else the rollback does in a directory (a name created or removed, the Git directory's
    // files, which are replaced by renames) needs the directory.
    model::Result<void> path_under(const std::filesystem::path& base, const std::string& shown_base,
                                   std::string_view relative, const std::set<std::string, std::less<>>& removed,
                                   bool checkout_file) {
        std::filesystem::path at = base;
        std::string shown = shown_base;
        std::string prefix;
        bool parent_found = true;
        for (std::size_t start = 0;;) {
            const std::size_t slash = relative.find('/', start);
            if (slash == std::string_view::npos) {
                break;
            }
            const std::string_view component = relative.substr(start, slash - start);
            start = slash + 1;
            if (component.empty()) {
                continue;
            }
            prefix = prefix.empty() ? std::string(component) : prefix + "/" + std::string(component);
            const std::filesystem::path next = at / std::string(component);
            auto found = fs_.metadata(next);
            if (!found) {
                // Missing: created from here. Not searchable: this directory is the one to name.
                if (found.error().kind() == filesystem::IoErrorKind::NotFound ||
                    found.error().kind() == filesystem::IoErrorKind::PermissionDenied) {
                    parent_found = false;
                    break;
                }
                return model::fail(ErrorCode::IoError, found.error().text());
            }
            if (found->kind != filesystem::FsKind::Directory) {
                if (removed.contains(prefix)) {
                    parent_found = false;
                    break;
                }
                const std::string what = found->kind == filesystem::FsKind::Symlink ? "a symbolic link" : "not a directory";
                const std::string named = join(shown, std::string(component));
                return std::unexpected(
                    model::ModelError(ErrorCode::MergeRecoveryRequired,
                                      "the rollback must write '" + base::bounded_operand(join(shown_base, relative)) +
                                          "', but '" + base::bounded_operand(named) + "' is " + what +
                                          "; move it out of the way (`mv -- " + git::shell_quoted(named) + " " +
                                          git::shell_quoted(named + ".moved") + "` in " +
                                          git::shell_quoted(row_.path) +
                                          "), then run the same command again; nothing was changed")
                        .with_member(target_, row_.path));
            }
            at = next;
            shown = join(shown, std::string(component));
        }
        Needs& needs = places_[at.string()];
        needs.shown = shown;
        if (checkout_file && parent_found) {
            auto found = fs_.metadata(base / std::string(relative));
            if (found && found->kind == filesystem::FsKind::File) {
                needs.files.emplace_back(relative);
                return {};
            }
            if (!found && found.error().kind() != filesystem::IoErrorKind::NotFound) {
                return model::fail(ErrorCode::IoError, found.error().text());
            }
        }
        needs.always = true;
        return {};
    }

    // Every directory collected, each once, in path order: the first this user may not write in
    // refuses, unless all the rollback does there is rewrite files this user may write, each of
    // them in the before commit (`before_has`) and so not removed.
    template <typename BeforeHas>
    model::Result<void> verify(const std::filesystem::path& repo, const BeforeHas& before_has) const {
        for (const auto& [path, needs] : places_) {
            auto access = fs_.access_writable(path);
            if (!access) {
                if (access.error().kind() == filesystem::IoErrorKind::NotFound) {
                    continue;  // gone since it was found: the rollback creates it
                }
                return model::fail(ErrorCode::IoError, access.error().text());
            }
            if (access->writable) {
                continue;
            }
            bool in_place = !needs.always;
            for (const std::string& file : needs.files) {
                if (!in_place) {
                    break;
                }
                auto file_access = fs_.access_writable(repo / file);
                if (!file_access) {
                    return model::fail(ErrorCode::IoError, file_access.error().text());
                }
                in_place = file_access->writable && QVT_TRY(before_has(file));
            }
            if (!in_place) {
                return std::unexpected(denied(needs.shown, *access));
            }
        }
        return {};
    }

private:
    static std::string join(const std::string& base, std::string_view name) {
        if (base.empty() || base == ".") {
            return std::string(name);
        }
        return base + "/" + std::string(name);
    }

    model::ModelError denied(const std::string& shown, const filesystem::FsWriteAccess& access) const {
        const std::string named = base::bounded_operand(shown);
        const std::string quoted = git::shell_quoted(shown);
        const std::string wanted = access.directory ? "wx" : "w";
        const std::string kind = access.directory ? "directory" : "file";
        const std::string mode = octal_mode(access.mode);
        const std::string in_member = " in " + git::shell_quoted(row_.path);
        std::string text = "permission denied: the rollback must write in the " + kind + " '" + named + "' (mode " +
                           mode + ", owner uid " + std::to_string(access.owner) + ", group gid " +
                           std::to_string(access.group) + "), and this user (uid " + std::to_string(access.user) +
                           ") may not; ";
        const std::uint32_t owner_bits = access.directory ? 0300U : 0200U;
        if (access.owner == access.user && (access.mode & owner_bits) != owner_bits) {
            text += "`chmod u+" + wanted + " " + quoted + "`" + in_member + " lets its owner, this user, write there";
        } else if (access.owner == access.user) {
            text += "its mode lets its owner write there, so what keeps this user out is the filesystem (mounted "
                    "read-only) or an access list: make '" +
                    named + "' writable for this user";
        } else {
            text += "change its owner to this user (`chown " + std::to_string(access.user) + " " + quoted + "`" +
                    in_member + ", as root) or its mode (`chmod a+" + wanted + " " + quoted + "`" + in_member +
                    ", as its owner) so that this user may write there";
        }
        text += ", then run the same command again; nothing was changed";
        return model::ModelError(ErrorCode::PermissionDenied, std::move(text)).with_member(target_, row_.path);
    }

    const filesystem::FileSystem& fs_;
    const std::string& target_;
    const v1::MergeParticipantRecord& row_;
    struct Needs {
        std::string shown;  // as the user names it from the member
        bool always = false;
        std::vector<std::string> files;  // regular files there now, rewritten or removed
    };
    std::map<std::string, Needs> places_;
};

// How a path of the repository's Git directory is named from the member: below its checkout when
// it is there, else as it is.
std::string shown_from(const std::filesystem::path& repo, const std::filesystem::path& path) {
    const std::filesystem::path relative = path.lexically_normal().lexically_relative(repo.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") {
        return path.lexically_normal().string();
    }
    const std::string text = relative.generic_string();
    return text.empty() || text == "." ? "." : text;
}

std::filesystem::path directory_of(const std::string& text) {
    std::filesystem::path path(text);
    if (!path.has_filename()) {
        path = path.parent_path();  // libgit2 ends a directory with '/'
    }
    return path;
}

}  // namespace

model::Result<void> check_rollback_access(const git::GitReader& git, const filesystem::FileSystem& fs,
                                          const std::filesystem::path& repo_path, const std::string& target,
                                          const v1::MergeParticipantRecord& row, RollbackWrites writes) {
    const std::string repo = repo_path.string();
    // What the checkout holds that the before commit does not: the commits since (a result, the
    // user's commits on top), and a stopped merge's incoming side, which it may have written
    // anywhere the source differs from the before commit.
    std::set<std::string, std::less<>> changed;
    const git::GitHeadState head = QVT_TRY(git.head(repo));
    if (head.commit && *head.commit != row.before_commit) {
        for (std::string& path : QVT_TRY(git.changed_paths_between(repo, *head.commit, row.before_commit))) {
            changed.insert(std::move(path));
        }
    }
    if (row.state == PS::Conflicted && QVT_TRY(git.repository_state(repo)) == git::GitRepositoryState::Merge) {
        const std::string& incoming = row.expected_merge_head.value_or(row.source_commit);
        if (incoming != row.before_commit) {
            for (std::string& path : QVT_TRY(git.changed_paths_between(repo, row.before_commit, incoming))) {
                changed.insert(std::move(path));
            }
        }
    }
    AccessCheck check(fs, target, row);
    for (const std::string& path : changed) {
        QVT_TRY(check.path_under(repo_path, ".", path, changed, true));
    }
    const git::GitRepositoryPaths paths = QVT_TRY(git.repository_paths(repo));
    const std::filesystem::path git_dir = directory_of(paths.git_dir);
    const std::filesystem::path common_dir = directory_of(paths.common_dir);
    const std::string shown_git = shown_from(repo_path, git_dir);
    const std::string shown_common = shown_from(repo_path, common_dir);
    const std::set<std::string, std::less<>> none;
    // The index and its lock, the merge's state files, ORIG_HEAD: all in the Git directory itself.
    QVT_TRY(check.path_under(git_dir, shown_git, "index", none, false));
    if (writes != RollbackWrites::AbortMerge) {
        const std::string ref = "refs/heads/" + row.target_branch;
        QVT_TRY(check.path_under(common_dir, shown_common, ref, none, false));
        QVT_TRY(check.path_under(common_dir, shown_common, "logs/" + ref, none, false));
        QVT_TRY(check.path_under(git_dir, shown_git, "logs/HEAD", none, false));
    }
    if (writes == RollbackWrites::KeepWorkThenReset) {
        // The stash's objects, its ref and reflog, and the backup ref under refs/qvt.
        QVT_TRY(check.path_under(common_dir, shown_common, "objects/pack", none, false));
        QVT_TRY(check.path_under(common_dir, shown_common, "refs/stash", none, false));
        QVT_TRY(check.path_under(common_dir, shown_common, "logs/refs/stash", none, false));
        QVT_TRY(check.path_under(common_dir, shown_common, "refs/qvt/merge/backup", none, false));
    }
    return check.verify(repo_path, [&](const std::string& file) -> model::Result<bool> {
        return QVT_TRY(git.read_file_at_commit(repo, row.before_commit, file)).has_value();
    });
}

model::Result<void> refuse_case_only_moves_back(const git::GitReader& git, const filesystem::FileSystem& fs,
                                                const std::filesystem::path& repo_path, const std::string& target,
                                                const v1::MergeParticipantRecord& row) {
    const std::vector<git::CaseOnlyRename> renames = QVT_TRY(git.case_only_renames(repo_path, row.before_commit));
    if (renames.empty()) {
        return {};
    }
    const std::string said = git::case_only_renames_said(renames) + ": nothing was changed";
    return std::unexpected(
        model::ModelError(model::ErrorCode::UnsupportedOperation,
                          QVT_TRY(authority::way_back::explain(git, fs, repo_path, target, row,
                                                               authority::way_back::Command::Abort, said,
                                                               row.before_commit)))
            .with_member(target, row.path));
}

}  // namespace qvt::merge::lifecycle::rollback
