// Staging named paths into the index, each call re-reading the index file it wrote.

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "base/strings.hpp"
#include "git/git2_repository.hpp"
#include "git/stage_check.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;

namespace {

using PathspecPtr = std::unique_ptr<git_pathspec, decltype(&git_pathspec_free)>;

std::string work_tree_path(git_repository* repository, const std::string& path, const std::string& relative) {
    const char* work_dir = git_repository_workdir(repository);
    std::string base = work_dir != nullptr ? work_dir : path;
    if (!base.empty() && base.back() != '/') {
        base += '/';
    }
    return base + relative;
}

// The characters that make a pathspec a pattern for `git add` (a backslash escapes the next one).
bool is_glob(std::string_view pathspec) { return pathspec.find_first_of("*?[\\") != std::string_view::npos; }

// libgit2 reads a pathspec as a line of an ignore file: a leading '#' makes it a comment (dropped,
// so that nothing limits the match), a leading '!' a negation, a newline, vertical tab or form
// feed ends it and trailing white space is cut. A pattern handed to it is escaped so that it reads
// the whole text, as git does.
std::string libgit2_pattern(std::string_view pathspec) {
    std::string pattern;
    if (pathspec.starts_with('#') || pathspec.starts_with('!')) {
        pattern += '\\';
    }
    bool escaped = false;
    for (const char c : pathspec) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        if (space && !escaped) {
            pattern += '\\';
        }
        pattern += c;
        escaped = c == '\\' && !escaped;
    }
    return pattern;
}

// The pathspecs of one `git add`, matched as git matches them: each one names the path it spells
// and everything below it, byte for byte (ASCII case folded where the index folds case); one
// holding a glob character matches as a pattern too. Literal names never go through libgit2's
// pattern reader.
class AddPathspecs {
public:
    static Result<AddPathspecs> compile(const std::vector<std::string>& pathspecs, bool ignore_case) {
        AddPathspecs compiled;
        compiled.ignore_case_ = ignore_case;
        std::vector<std::string> patterns;
        for (const std::string& pathspec : pathspecs) {
            std::string literal = pathspec;
            while (literal.ends_with('/')) {
                literal.pop_back();
            }
            if (literal.empty() || literal == ".") {
                compiled.everything_ = true;
            }
            if (is_glob(pathspec)) {
                patterns.push_back(libgit2_pattern(pathspec));
            }
            compiled.literals_.push_back(ignore_case ? base::ascii_lowered(literal) : literal);
        }
        if (!patterns.empty()) {
            const BorrowedStrarray texts(patterns);
            git_pathspec* raw = nullptr;
            if (git_pathspec_new(&raw, texts.get()) < 0) {
                return std::unexpected(git_error());
            }
            compiled.patterns_.reset(raw);
        }
        return compiled;
    }

    [[nodiscard]] bool matches(std::string_view path) const {
        if (everything_) {
            return true;
        }
        const std::string folded = ignore_case_ ? base::ascii_lowered(path) : std::string(path);
        for (const std::string& literal : literals_) {
            if (folded == literal || (folded.starts_with(literal) && folded[literal.size()] == '/')) {
                return true;
            }
        }
        const std::uint32_t flags = ignore_case_ ? GIT_PATHSPEC_IGNORE_CASE : GIT_PATHSPEC_USE_CASE;
        return patterns_ && git_pathspec_matches_path(patterns_.get(), flags, std::string(path).c_str()) == 1;
    }

    // A directory (or file) every match lies in, when libgit2 can be given it as a pathspec that
    // it reads whole, to limit the walk of the work tree; none walks it all.
    [[nodiscard]] std::optional<std::string> scope() const {
        if (everything_) {
            return std::nullopt;
        }
        std::optional<std::string> common;
        for (std::size_t i = 0; i < literals_.size(); ++i) {
            // A pattern's literal leading directories.
            std::string own = literals_[i];
            if (const std::size_t glob = own.find_first_of("*?[\\"); glob != std::string::npos) {
                const std::size_t slash = own.rfind('/', glob);
                own = slash == std::string::npos ? std::string() : own.substr(0, slash);
            }
            if (!common) {
                common = own;
                continue;
            }
            std::size_t same = 0;
            while (same < common->size() && same < own.size() && (*common)[same] == own[same]) {
                ++same;
            }
            const bool whole = same == common->size() && (same == own.size() || own[same] == '/');
            const bool own_whole = same == own.size() && (same == common->size() || (*common)[same] == '/');
            if (whole) {
                continue;
            }
            if (own_whole) {
                common = own;
                continue;
            }
            const std::size_t slash = common->rfind('/', same);
            common = slash == std::string::npos ? std::string() : common->substr(0, slash);
        }
        if (!common || common->empty() || ignore_case_ || common->starts_with('#') || common->starts_with('!') ||
            common->find_first_of(" \t\n\v\f\r") != std::string::npos) {
            return std::nullopt;
        }
        return common;
    }

private:
    AddPathspecs() : patterns_(nullptr, &git_pathspec_free) {}

    std::vector<std::string> literals_;
    PathspecPtr patterns_;
    bool everything_ = false;
    bool ignore_case_ = false;
};

bool index_ignores_case(git_index* index) {
    return (static_cast<unsigned>(git_index_caps(index)) & GIT_INDEX_CAPABILITY_IGNORE_CASE) != 0;
}

bool stage_path_is_tracked(git_index* index, const std::string& relative) {
    // At any stage: a conflicted path has no stage 0 entry and is still Git's to stage.
    std::size_t found = 0;
    if (git_index_find(&found, index, relative.c_str()) == 0) {
        return true;
    }
    // A directory is tracked when any entry lies below it; entries are sorted by path.
    const std::string below = relative + "/";
    std::size_t position = 0;
    static_cast<void>(git_index_find_prefix(&position, index, below.c_str()));
    const git_index_entry* entry = git_index_get_byindex(index, position);
    return entry != nullptr && std::string_view(entry->path).starts_with(below);
}


// Whether a pattern (a glob or a deleted tracked file) matches anything of the work tree or
// the index.
Result<bool> stage_pathspec_matches(git_repository* repository, git_index* index, const std::string& pathspec) {
    if (!is_glob(pathspec)) {
        // A name matches only itself and what lies below it, which the caller looked for.
        return false;
    }
    const std::vector<std::string> pattern_texts{libgit2_pattern(pathspec)};
    const BorrowedStrarray patterns(pattern_texts);
    git_pathspec* raw = nullptr;
    if (git_pathspec_new(&raw, patterns.get()) < 0) {
        return std::unexpected(git_error());
    }
    const std::unique_ptr<git_pathspec, decltype(&git_pathspec_free)> compiled(raw, &git_pathspec_free);
    for (const bool in_index : {true, false}) {
        git_pathspec_match_list* matches = nullptr;
        const int code = in_index ? git_pathspec_match_index(&matches, index, GIT_PATHSPEC_NO_MATCH_ERROR,
                                                             compiled.get())
                                  : git_pathspec_match_workdir(&matches, repository, GIT_PATHSPEC_NO_MATCH_ERROR,
                                                               compiled.get());
        git_pathspec_match_list_free(matches);
        if (code == 0) {
            return true;
        }
        if (!is_not_found(code)) {
            return std::unexpected(git_error());
        }
    }
    return false;
}

// `git add` of the changes of the work tree against the index: each changed, new or removed path
// that `matched` takes is added, or removed where the work tree no longer has it. libgit2's own
// add-all reads the whole work tree and filters only afterwards, checking every directory it
// meets (in a workspace root, every member's) against every ignore rule; here the walk is kept to
// `scope`, a literal path given to the diff as one, when there is one. With `ignored` the paths an
// ignore rule matches are added too, as `git add -f` adds them.
Result<void> add_work_tree_changes(git_repository* repository, git_index* index, const std::vector<std::string>& scope,
                                   const AddPathspecs& matched, bool ignored = false) {
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
    if (ignored) {
        options.flags |= GIT_DIFF_INCLUDE_IGNORED | GIT_DIFF_RECURSE_IGNORED_DIRS;
    }
    const BorrowedStrarray pathspec(scope);
    if (!scope.empty()) {
        options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
        options.pathspec = *pathspec.get();
    }
    git_diff* raw = nullptr;
    if (git_diff_index_to_workdir(&raw, repository, index, &options) < 0) {
        return std::unexpected(git_error());
    }
    const std::unique_ptr<git_diff, decltype(&git_diff_free)> diff(raw, &git_diff_free);
    const std::size_t count = git_diff_num_deltas(diff.get());
    for (std::size_t position = 0; position < count; ++position) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), position);
        if (!matched.matches(delta->old_file.path)) {
            continue;
        }
        const int code = (delta->new_file.flags & GIT_DIFF_FLAG_EXISTS) == 0
                             ? git_index_remove_bypath(index, delta->old_file.path)
                             : git_index_add_bypath(index, delta->new_file.path);
        if (code < 0) {
            return std::unexpected(git_error());
        }
    }
    return {};
}

}  // namespace

Result<void> check_stage_pathspecs(const std::string& path, const std::vector<std::string>& pathspecs) {
    auto repository = QVT_TRY(open_repo(path));
    auto index = QVT_TRY(repository_index_of(repository.get()));
    for (const std::string& pathspec : pathspecs) {
        std::string relative = pathspec;
        while (relative.ends_with('/')) {
            relative.pop_back();
        }
        if (relative.empty() || relative == ".") {
            continue;
        }
        for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
            struct stat info {};
            if (::lstat(work_tree_path(repository.get(), path, relative.substr(0, slash)).c_str(), &info) == 0 &&
                S_ISLNK(info.st_mode)) {
                return fail(ErrorCode::InvalidRequest, "pathspec '" + pathspec + "' is beyond a symbolic link");
            }
        }
        struct stat info {};
        if (::lstat(work_tree_path(repository.get(), path, relative).c_str(), &info) == 0) {
            if (stage_path_is_tracked(index.get(), relative)) {
                continue;
            }
            int ignored = 0;
            if (git_ignore_path_is_ignored(&ignored, repository.get(), relative.c_str()) < 0) {
                return std::unexpected(git_error());
            }
            if (ignored != 0) {
                return fail(ErrorCode::InvalidRequest, "path '" + pathspec +
                                                           "' is ignored by one of your .gitignore files; nothing "
                                                           "was staged");
            }
            continue;
        }
        if (!stage_path_is_tracked(index.get(), relative) &&
            !QVT_TRY(stage_pathspec_matches(repository.get(), index.get(), pathspec))) {
            return fail(ErrorCode::InvalidRequest, "pathspec '" + pathspec + "' did not match any files");
        }
    }
    return check_tracked_file_kinds(path, pathspecs, "staged");
}

Result<void> check_tracked_file_kinds(const std::string& path, const std::vector<std::string>& pathspecs,
                                      std::string_view not_done) {
    auto repository = QVT_TRY(open_repo(path));
    auto index = QVT_TRY(repository_index_of(repository.get()));
    const AddPathspecs matched = QVT_TRY(AddPathspecs::compile(pathspecs, index_ignores_case(index.get())));
    const std::size_t count = git_index_entrycount(index.get());
    for (std::size_t position = 0; position < count; ++position) {
        const git_index_entry* entry = git_index_get_byindex(index.get(), position);
        if (entry == nullptr || !matched.matches(entry->path)) {
            continue;
        }
        struct stat info {};
        if (::lstat(work_tree_path(repository.get(), path, entry->path).c_str(), &info) != 0) {
            continue;
        }
        if (const std::optional<std::string_view> kind = unsupported_file_kind(info.st_mode)) {
            return fail(ErrorCode::DirtyMember, "'" + base::shown_name(entry->path) + "' is " + std::string(*kind) +
                                                    " where a file is tracked, and Git adds only regular files, "
                                                    "symbolic links and Git directories; nothing was " +
                                                    std::string(not_done));
        }
    }
    return {};
}

namespace {

// The named paths of the index, re-read after a staging: none in conflict, and each that is a
// regular file in the work tree present; answers how many were.
Result<std::size_t> check_staged(const std::string& path, const std::vector<std::string>& paths) {
    auto repository = QVT_TRY(open_repo(path));
    auto index = QVT_TRY(repository_index_of(repository.get()));
    if (git_index_has_conflicts(index.get()) != 0) {
        return fail(ErrorCode::GitCommandFailed, "index has conflicts after staging");
    }
    std::size_t checked = 0;
    for (const std::string& relative : paths) {
        struct stat info {};
        if (::stat(work_tree_path(repository.get(), path, relative).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        if (git_index_get_bypath(index.get(), relative.c_str(), 0) == nullptr) {
            return fail(ErrorCode::GitCommandFailed, "staged path missing from index after write: " + relative);
        }
        ++checked;
    }
    return checked;
}

}  // namespace

Result<std::size_t> Git2Repository::stage_paths(const std::string& path, const std::vector<std::string>& paths) const {
    {
        auto repository = QVT_TRY(open_repo(path));
        auto index = QVT_TRY(repository_index_of(repository.get()));
        const AddPathspecs matched = QVT_TRY(AddPathspecs::compile(paths, index_ignores_case(index.get())));
        // What is staged is decided here, by the pathspecs as git reads them. Where every match
        // lies in one literal path, only that path of the work tree is read.
        std::vector<std::string> scope;
        if (std::optional<std::string> within = matched.scope()) {
            scope.push_back(std::move(*within));
        }
        QVT_TRY(add_work_tree_changes(repository.get(), index.get(), scope, matched));
        if (git_index_write(index.get()) < 0) {
            return std::unexpected(index_write_error(index.get()));
        }
    }
    return check_staged(path, paths);
}

Result<std::size_t> Git2Repository::stage_paths_forced(const std::string& path,
                                                       const std::vector<std::string>& names) const {
    for (const std::string& name : names) {
        if (is_glob(name)) {
            return fail(ErrorCode::InvalidRequest, "a forced staging takes names, not patterns: '" +
                                                       base::shown_name(name) + "'");
        }
    }
    {
        auto repository = QVT_TRY(open_repo(path));
        auto index = QVT_TRY(repository_index_of(repository.get()));
        const AddPathspecs matched = QVT_TRY(AddPathspecs::compile(names, index_ignores_case(index.get())));
        // Only the named paths are read: every directory the rules ignore is walked below them.
        QVT_TRY(add_work_tree_changes(repository.get(), index.get(), names, matched, true));
        if (git_index_write(index.get()) < 0) {
            return std::unexpected(index_write_error(index.get()));
        }
    }
    return check_staged(path, names);
}

Result<std::size_t> Git2Repository::stage_paths_allowing_other_conflicts(const std::string& path,
                                                                         const std::vector<std::string>& paths) const {
    std::size_t count = 0;
    {
        auto repository = QVT_TRY(open_repo(path));
        auto index = QVT_TRY(repository_index_of(repository.get()));
        for (const std::string& relative : paths) {
            // libgit2 answers success when removing a path it never had, so whether the path
            // was in the index (at any stage) is asked before anything is removed.
            std::size_t position = 0;
            const bool in_index = git_index_find(&position, index.get(), relative.c_str()) == 0;
            const int removed = git_index_conflict_remove(index.get(), relative.c_str());
            if (removed < 0 && !is_not_found(removed)) {
                return std::unexpected(git_error());
            }
            // The path itself, not what a symbolic link points at: a tracked link whose target
            // is gone is still work to stage, and only a missing entry means the file was removed.
            struct stat info {};
            if (::lstat(work_tree_path(repository.get(), path, relative).c_str(), &info) != 0) {
                const int os_error = errno;
                if (os_error != ENOENT && os_error != ENOTDIR) {
                    return std::unexpected(io_error(os_error));
                }
                const int code = git_index_remove_bypath(index.get(), relative.c_str());
                if (code < 0 && !is_not_found(code)) {
                    return std::unexpected(git_error());
                }
                count += code == 0 && in_index ? 1 : 0;
                continue;
            }
            if (git_index_add_bypath(index.get(), relative.c_str()) < 0) {
                return std::unexpected(git_error());
            }
            ++count;
        }
        if (git_index_write(index.get()) < 0) {
            return std::unexpected(index_write_error(index.get()));
        }
    }
    auto repository = QVT_TRY(open_repo(path));
    auto index = QVT_TRY(repository_index_of(repository.get()));
    for (const std::string& relative : paths) {
        const git_index_entry* ancestor = nullptr;
        const git_index_entry* ours = nullptr;
        const git_index_entry* theirs = nullptr;
        const int code = git_index_conflict_get(&ancestor, &ours, &theirs, index.get(), relative.c_str());
        if (code == 0) {
            return fail(ErrorCode::GitCommandFailed, "staged path still has conflicts after write: " + relative);
        }
        if (!is_not_found(code)) {
            return std::unexpected(git_error());
        }
    }
    return count;
}

}  // namespace qvt::git
