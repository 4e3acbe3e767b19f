/*
 * Gathers hazards into one list, in a fixed order: environment variables, the .git entry, the
 * places libgit2 reports, alternates, links, promisor traces and finally configuration. A failure
 * to open the repository or to resolve its main directories returns at once and drops the hazards
 * found so far, except when no repository is found. HEAD is read only after the list has proved
 * empty, so an unreadable HEAD is reported only for a layout without hazards. The hazard functions
 * take resolved directories, which inspect_layout prepares before calling them.
 */
#include "repo_inspect/layout.hpp"

#include <cstdlib>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "repo_inspect/disk.hpp"
#include "repo_inspect/git_support.hpp"
#include "repo_inspect/detail/text.hpp"

namespace qvt::repo_inspect {

namespace fs = std::filesystem;

namespace {

// Git consults these to locate the repository, its objects or its work tree, so a set one can make
// Git act on something other than the inspected directory.
constexpr const char* override_variables[] = {
    "GIT_DIR", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_WORK_TREE",
};

LayoutError unreadable(const fs::path& path, std::string detail) {
    return {LayoutError::Unreadable{path, std::move(detail)}};
}

// The two paths play different parts: `inspected` is the repository named in the error, while
// `path` is the one being resolved and appears only in the detail text.
std::expected<fs::path, LayoutError> real_or_read_failed(const fs::path& inspected, const fs::path& path) {
    auto canonical = repo_inspect::canonical(path);
    if (!canonical) {
        return std::unexpected(unreadable(inspected, detail::path_error(path, canonical.error())));
    }
    return std::move(*canonical);
}

std::expected<ObjectId, LayoutError> head_id(const fs::path& path, const git_oid& oid, ObjectFormat format) {
    auto id = to_contract_oid(format, oid);
    if (!id) {
        return std::unexpected(unreadable(path, id.error()));
    }
    return std::move(*id);
}

// Looks HEAD up without following it, which keeps a branch apart from a detached commit even when
// both lead to the same object.
std::expected<HeadState, LayoutError> head_state(git_repository* repository, const fs::path& path,
                                                 ObjectFormat format) {
    git_reference* raw = nullptr;
    if (const int rc = git_reference_lookup(&raw, repository, "HEAD"); rc != 0) {
        return std::unexpected(unreadable(path, last_failure(rc).message));
    }
    const ReferencePtr head(raw);
    if (const char* target = git_reference_symbolic_target(head.get()); target != nullptr) {
        const std::string name = target;
        if (const std::optional<std::string> error = base::utf8_error(name)) {
            return std::unexpected(unreadable(path, *error));
        }
        git_oid oid{};
        const int rc = git_reference_name_to_id(&oid, repository, name.c_str());
        // In a new repository HEAD may name refs/heads/main before that reference exists. Only
        // this code means unborn; other failures stay errors, so a damaged reference is not taken
        // for an empty history.
        if (rc == GIT_ENOTFOUND) {
            return HeadState{HeadState::Unborn{name}};
        }
        if (rc != 0) {
            return std::unexpected(unreadable(path, last_failure(rc).message));
        }
        auto id = head_id(path, oid, format);
        if (!id) {
            return std::unexpected(std::move(id.error()));
        }
        return HeadState{HeadState::Branch{name, std::move(*id)}};
    }
    if (const git_oid* oid = git_reference_target(head.get()); oid != nullptr) {
        auto id = head_id(path, *oid, format);
        if (!id) {
            return std::unexpected(std::move(id.error()));
        }
        return HeadState{HeadState::Detached{std::move(*id)}};
    }
    return std::unexpected(unreadable(path, "HEAD is neither symbolic nor direct"));
}

}  // namespace

bool Environment::is_set(const std::string& name) const {
    // A fixed table replaces the process environment entirely: a name missing from it counts as
    // unset, even if the process defines it.
    if (fixed_) {
        const auto found = fixed_->find(name);
        return found != fixed_->end() && !found->second.empty();
    }
    const char* value = std::getenv(name.c_str());
    return value != nullptr && *value != '\0';
}

std::vector<LayoutHazard> Environment::overrides() const {
    std::vector<LayoutHazard> hazards;
    for (const char* variable : override_variables) {
        if (is_set(variable)) {
            hazards.push_back({LayoutHazard::EnvironmentOverride{variable}});
        }
    }
    return hazards;
}

// The two directories differ in a linked worktree and coincide in an ordinary clone, where
// visiting both would report each hazard twice.
std::vector<fs::path> dedup_bases(const fs::path& git_dir, const fs::path& common_dir) {
    if (paths::same_path(git_dir, common_dir)) {
        return {git_dir};
    }
    return {git_dir, common_dir};
}

std::vector<LayoutHazard> alternates_hazards(const fs::path& git_dir, const fs::path& common_dir) {
    std::vector<LayoutHazard> hazards;
    for (const fs::path& base : dedup_bases(git_dir, common_dir)) {
        for (const char* name : {"objects/info/alternates", "objects/info/http-alternates"}) {
            const fs::path path = base / name;
            // Any entry counts, empty or dangling: Git would consult it.
            if (link_status(path)) {
                hazards.push_back({LayoutHazard::Alternates{path}});
            }
        }
    }
    return hazards;
}

// Compares the resolved location of each entry with the root. With root /r and /r/.git/objects
// linked to /mnt/o, the resolved path /mnt/o lies outside /r, and the hazard records both the link
// and its target.
std::vector<LayoutHazard> metadata_link_hazards(const fs::path& root, const fs::path& git_dir,
                                                const fs::path& common_dir) {
    std::vector<LayoutHazard> hazards;
    for (const fs::path& base : dedup_bases(git_dir, common_dir)) {
        for (const char* name : {"", "objects", "objects/info", "objects/pack", "refs", "logs", "HEAD", "config",
                                 "index"}) {
            // The empty name stands for the base itself; joining it would leave a trailing
            // separator on the path.
            const fs::path path = *name == '\0' ? base : base / name;
            // An absent entry, such as the index of a bare repository, is no hazard. One that
            // exists but cannot be resolved is reported below.
            if (!link_status(path)) {
                continue;
            }
            auto canonical = repo_inspect::canonical(path);
            if (!canonical) {
                hazards.push_back(config_scan::unresolvable("metadata", detail::path_error(path, canonical.error())));
                continue;
            }
            if (!paths::contains(root, *canonical)) {
                hazards.push_back({LayoutHazard::EscapingMetadataLink{path, *canonical}});
            }
        }
    }
    return hazards;
}

// Uses two independent signs, configuration keys and promisor packs, so either one is enough and
// one clone can yield several hazards.
std::vector<LayoutHazard> partial_clone_hazards(const fs::path& common_dir) {
    std::vector<LayoutHazard> hazards;
    git::ensure_libgit2();
    git_config* raw = nullptr;
    // Opens this one file, leaving out the user's and the system's configuration.
    if (git_config_open_ondisk(&raw, (common_dir / "config").c_str()) == 0) {
        const ConfigPtr config(raw);
        git_config_iterator* raw_iterator = nullptr;
        if (git_config_iterator_new(&raw_iterator, config.get()) == 0) {
            // Declared after `config` so that it is released first.
            const ConfigIteratorPtr iterator(raw_iterator);
            git_config_entry* entry = nullptr;
            // An error ends the listing; what was found stays.
            while (git_config_next(&entry, iterator.get()) == 0) {
                const std::string name = base::ascii_lowered(base::lossy_utf8(entry->name));
                // Matching needs the lowered name, since the key is usually written
                // extensions.partialClone. The value is not examined: a promisor key set to false
                // still counts.
                if (name.starts_with("extensions.partialclone") ||
                    (name.starts_with("remote.") && name.ends_with(".promisor"))) {
                    hazards.push_back(
                        {LayoutHazard::PartialClone{name + " is configured; promised objects are not local"}});
                }
            }
        }
    }
    const fs::path pack = common_dir / "objects" / "pack";
    if (auto entries = list_directory(pack)) {
        for (const ListedEntry& entry : *entries) {
            if (entry.name.ends_with(".promisor")) {
                hazards.push_back({LayoutHazard::PartialClone{detail::path_display(pack / entry.name) +
                                                              " is a promisor pack"}});
            }
        }
    }
    return hazards;
}

// Returns nothing when the resolution is none of the three bad outcomes. For an escape through a
// link, the reported value takes the form "value (link -> target)", so the reader can see which
// link leads out.
std::optional<LayoutHazard> hazard_for(const std::string& key, const std::string& value,
                                       const paths::Resolution& resolution) {
    using R = paths::Resolution;
    if (std::holds_alternative<R::Outside>(resolution.value)) {
        return LayoutHazard{LayoutHazard::EscapingConfig{key, value}};
    }
    if (const auto* escapes = std::get_if<R::Escapes>(&resolution.value)) {
        return LayoutHazard{LayoutHazard::EscapingConfig{key, value + " (" + detail::path_display(escapes->link) +
                                                                   " -> " + detail::path_display(escapes->target) +
                                                                   ")"}};
    }
    if (const auto* failed = std::get_if<R::Unresolvable>(&resolution.value)) {
        return config_scan::unresolvable(key, failed->detail);
    }
    return std::nullopt;
}

std::expected<RepositoryInfo, LayoutError> inspect_layout(const Environment& environment, const fs::path& path) {
    std::vector<LayoutHazard> hazards = environment.overrides();
    const fs::path dot_git = path / ".git";
    // A regular file here is a pointer to a Git directory kept elsewhere, as in linked worktrees
    // and submodules. An ordinary .git directory passes.
    if (auto status = link_status(dot_git); status && S_ISREG(status->st_mode)) {
        hazards.push_back({LayoutHazard::GitFile{dot_git}});
    }
    // Without this flag a plain subdirectory of a repository would open its parent; with it, the
    // result is not found.
    auto opened = open_exact(path, GIT_REPOSITORY_OPEN_NO_SEARCH);
    if (!opened) {
        if (opened.error().code == GIT_ENOTFOUND) {
            // Hazards take precedence over "not a repository": if GIT_DIR is set, for example, the
            // caller learns of the override instead.
            if (!hazards.empty()) {
                return std::unexpected(LayoutError{LayoutError::UnsupportedLayout{path, std::move(hazards)}});
            }
            return std::unexpected(LayoutError{LayoutError::NotRepository{path}});
        }
        return std::unexpected(unreadable(path, opened.error().message));
    }
    // Borrowed: `opened` keeps ownership and must outlive every use below.
    git_repository* repository = opened->get();

    auto git_dir = real_or_read_failed(path, git_repository_path(repository));
    if (!git_dir) {
        return std::unexpected(std::move(git_dir.error()));
    }
    auto common_dir = real_or_read_failed(path, git_repository_commondir(repository));
    if (!common_dir) {
        return std::unexpected(std::move(common_dir.error()));
    }
    const char* work_dir_text = git_repository_workdir(repository);
    const bool bare = git_repository_is_bare(repository) != 0 || work_dir_text == nullptr;
    std::optional<fs::path> work_dir;
    if (work_dir_text != nullptr) {
        // Failure to resolve the work tree is not an error here; the configuration scan then runs
        // without one.
        if (auto canonical = repo_inspect::canonical(work_dir_text)) {
            work_dir = std::move(*canonical);
        }
    }
    // Containment is tested between resolved paths. If `path` is a link to /data/r, the Git
    // directory resolves to /data/r/.git, which would seem to lie outside the root if the link
    // itself were compared.
    auto root = real_or_read_failed(path, path);
    if (!root) {
        return std::unexpected(std::move(root.error()));
    }

    // A linked worktree usually gets two GitFile hazards, one above for its .git file and this one
    // for its private Git directory.
    if (git_repository_is_worktree(repository) == 1) {
        hazards.push_back({LayoutHazard::GitFile{*git_dir}});
    }
    // For a worktree at /w that belongs to /r, the common directory /r/.git falls outside the
    // root, so copying /w alone would leave the objects behind.
    if (!paths::contains(*root, *common_dir)) {
        hazards.push_back({LayoutHazard::ExternalCommonDir{*common_dir}});
    }
    auto append = [&hazards](std::vector<LayoutHazard> more) {
        hazards.insert(hazards.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    };
    append(alternates_hazards(*git_dir, *common_dir));
    append(metadata_link_hazards(*root, *git_dir, *common_dir));
    append(partial_clone_hazards(*common_dir));
    append(config_scan::hazards(*root, *git_dir, *common_dir, work_dir));
    // Tested only after every check has run, so one refusal lists all the hazards together.
    if (!hazards.empty()) {
        return std::unexpected(LayoutError{LayoutError::UnsupportedLayout{path, std::move(hazards)}});
    }

    // libgit2 1.5 opens SHA-1 repositories only.
    const ObjectFormat format = ObjectFormat::Sha1;
    auto head = head_state(repository, path, format);
    if (!head) {
        return std::unexpected(std::move(head.error()));
    }
    // The paths are moved out only here, since the checks above still read them.
    return RepositoryInfo{std::move(*root), std::move(*git_dir), std::move(*common_dir), std::move(*head), bare, format};
}

}  // namespace qvt::repo_inspect
