/*
 * Looks through a repository's config files for settings that could lead Git outside a given root
 * directory and reports them as hazards. A file is first listed completely into memory, then each
 * entry is matched by its lowercased name, and a path value is resolved from the directories it
 * could be relative to. What cannot be decided, such as a key without a value or an include with
 * an unknown base, is reported as well. Hazards collect in one vector in scan order, and equal
 * neighbours are merged.
 */
#include <algorithm>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "repo_inspect/disk.hpp"
#include "repo_inspect/git_support.hpp"
#include "repo_inspect/detail/text.hpp"
#include "repo_inspect/layout.hpp"

namespace qvt::repo_inspect::config_scan {

namespace fs = std::filesystem;

namespace {

// An owned copy of a config entry, needed because the strings libgit2 hands out last only until
// the iterator's next step. A disengaged value means the key was written without "=", which
// differs from an empty string.
struct ScannedEntry {
    std::string name;
    std::optional<std::string> value;
    unsigned include_depth = 0;
};

// Only neighbours are compared, so equal hazards with another between them both stay, and the
// order found is kept.
void drop_consecutive_duplicates(std::vector<LayoutHazard>& hazards) {
    hazards.erase(std::unique(hazards.begin(), hazards.end()), hazards.end());
}

void append(std::vector<LayoutHazard>& out, std::vector<LayoutHazard> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// The value problem of a path-valued entry, if any.
std::optional<std::string> value_problem(const std::optional<std::string>& value) {
    if (!value) {
        return "the key has no value";
    }
    // Values are copied byte for byte, unlike names, so bad encoding is still visible here.
    if (!base::valid_utf8(*value)) {
        return "the value is not valid UTF-8";
    }
    if (value->empty()) {
        return "the value is empty";
    }
    return std::nullopt;
}

// The local path a URL rewrite base names, or none for a remote URL.
std::optional<std::string> local_path_of(const std::string& base_url) {
    if (base_url.starts_with("file://")) {
        return base_url.substr(7);
    }
    if (base_url.starts_with("/") || base_url.starts_with("~") || base_url.starts_with("./") ||
        base_url.starts_with("../")) {
        return base_url;
    }
    return std::nullopt;
}

void examine(std::vector<LayoutHazard>& out, const ScannedEntry& entry, const fs::path& root, const fs::path& git_dir,
             const std::optional<fs::path>& work_dir, const fs::path& file) {
    // Git ignores case in section and key names but not in the subsection between them. Matching
    // therefore uses the lowered copy, while subsections are cut from entry.name at the same
    // offsets, which relies on lowering to keep the length.
    const std::string lowered = base::ascii_lowered(entry.name);
    const fs::path file_dir = file.has_parent_path() ? file.parent_path() : git_dir;

    auto path_valued = [&](const std::string& key, const std::vector<fs::path>& bases, bool is_include) {
        if (const std::optional<std::string> problem = value_problem(entry.value)) {
            out.push_back(unresolvable(key, *problem));
            return;
        }
        const std::string& value = *entry.value;
        // The base of a relative include inside an included file is that file's directory,
        // which libgit2 does not tell; absolute and home-relative values need no base.
        if (is_include && entry.include_depth > 0 && !value.starts_with("/") && !value.starts_with("~")) {
            out.push_back(unresolvable(key, "a relative include inside an included file has no knowable base"));
            return;
        }
        append(out, check(key, value, root, bases));
    };

    // Git takes a relative hooks path from the directory the hook runs in, which is the work tree
    // or, without one, the Git directory, so both are tried.
    if (lowered == "core.hookspath") {
        path_valued("core.hooksPath", hook_bases(root, git_dir, work_dir), false);
        return;
    }
    if (lowered == "core.worktree") {
        path_valued("core.worktree", {git_dir}, false);
        return;
    }
    if (lowered == "include.path") {
        path_valued("include.path", {file_dir}, true);
        return;
    }
    if (lowered.starts_with("includeif.") && lowered.ends_with(".path")) {
        const std::size_t start = std::string_view("includeif.").size();
        const std::size_t end = entry.name.size() - std::string_view(".path").size();
        // For "includeif.path" the start is 10 and the end is 14 - 5 = 9, because prefix and
        // suffix share the dot; the comparison keeps the unsigned subtraction from wrapping. The
        // condition is used only to name the key and is not evaluated.
        const std::string condition = end > start ? entry.name.substr(start, end - start) : std::string();
        path_valued("includeIf." + condition + ".path", {file_dir}, true);
        return;
    }
    // In a URL rewrite the replacement base is the subsection of the key, so the path is looked
    // for there and entry.value is not consulted.
    for (const auto& [suffix, spelled] : {std::pair<std::string_view, std::string_view>{".insteadof", "insteadOf"},
                                          {".pushinsteadof", "pushInsteadOf"}}) {
        if (!lowered.starts_with("url.") || !lowered.ends_with(suffix)) {
            continue;
        }
        const std::size_t start = 4;
        const std::size_t end = entry.name.size() - suffix.size();
        // The name "url.insteadof" gives 13 - 10 = 3, which is below 4, so there is no subsection
        // to cut.
        if (end < start) {
            out.push_back(unresolvable("url." + std::string(spelled), "the url subsection could not be read"));
            return;
        }
        const std::string subsection = entry.name.substr(start, end - start);
        const std::optional<std::string> local = subsection.empty() ? std::nullopt : local_path_of(subsection);
        if (local) {
            append(out, check("url." + subsection + "." + std::string(spelled), *local, root,
                              hook_bases(root, git_dir, work_dir)));
        }
        return;
    }
}

}  // namespace

LayoutHazard unresolvable(const std::string& key, const std::string& detail) {
    return {LayoutHazard::UnresolvableConfig{key, detail}};
}

// Candidates outside root or already kept are left out, and the work tree goes first. The result
// is never empty: if neither directory lies inside root, root itself stands in, so check always
// has a base to resolve from.
std::vector<fs::path> hook_bases(const fs::path& root, const fs::path& git_dir, const std::optional<fs::path>& work_dir) {
    std::vector<fs::path> bases;
    auto keep = [&](const fs::path& candidate) {
        if (!paths::contains(root, candidate)) {
            return;
        }
        for (const fs::path& kept : bases) {
            if (paths::same_path(kept, candidate)) {
                return;
            }
        }
        bases.push_back(candidate);
    };
    if (work_dir) {
        keep(*work_dir);
    }
    keep(git_dir);
    if (bases.empty()) {
        bases.push_back(root);
    }
    return bases;
}

std::vector<LayoutHazard> check(const std::string& key, const std::string& value, const fs::path& root,
                                const std::vector<fs::path>& bases) {
    if (value.starts_with("~")) {
        // A home-relative path always leaves the tree.
        return {LayoutHazard{LayoutHazard::EscapingConfig{key, value}}};
    }
    std::vector<LayoutHazard> hazards;
    // A relative value can stay inside root from one base and leave it from another, so the bases
    // are tried in turn. With root /r, "../x" names /r/x from /r/a but /x from /r.
    for (const fs::path& base : bases) {
        const paths::Resolution resolution = paths::resolve_within(root, base, value);
        if (std::optional<LayoutHazard> hazard = hazard_for(key, value, resolution)) {
            hazards.push_back(std::move(*hazard));
        }
        if (std::holds_alternative<paths::Resolution::Unresolvable>(resolution.value)) {
            break;
        }
    }
    drop_consecutive_duplicates(hazards);
    return hazards;
}

void scan_file(std::vector<LayoutHazard>& out, const fs::path& root, const fs::path& git_dir,
               const std::optional<fs::path>& work_dir, const fs::path& file) {
    git::ensure_libgit2();
    auto failed = [&](int rc) {
        out.push_back(unresolvable("config", detail::path_display(file) + ": " + last_failure(rc).message));
    };
    git_config* raw = nullptr;
    if (const int rc = git_config_open_ondisk(&raw, file.c_str()); rc != 0) {
        failed(rc);
        return;
    }
    // Owned from here on, so each return below frees it. It is declared before the iterator and
    // therefore destroyed after it.
    const ConfigPtr config(raw);
    git_config_iterator* raw_iterator = nullptr;
    if (const int rc = git_config_iterator_new(&raw_iterator, config.get()); rc != 0) {
        failed(rc);
        return;
    }
    const ConfigIteratorPtr iterator(raw_iterator);
    std::vector<ScannedEntry> entries;
    while (true) {
        git_config_entry* entry = nullptr;
        const int rc = git_config_next(&entry, iterator.get());
        if (rc == GIT_ITEROVER) {
            break;
        }
        if (rc != 0) {
            // A partial listing could hide the one entry that matters.
            failed(rc);
            return;
        }
        ScannedEntry scanned;
        scanned.name = base::lossy_utf8(entry->name);
        if (entry->value != nullptr) {
            scanned.value = std::string(entry->value);
        }
        scanned.include_depth = entry->include_depth;
        entries.push_back(std::move(scanned));
    }
    // Entries are judged only once the listing is complete, so a file that fails midway adds one
    // "config" hazard and nothing from its entries.
    for (const ScannedEntry& entry : entries) {
        examine(out, entry, root, git_dir, work_dir, file);
    }
}

std::vector<LayoutHazard> hazards(const fs::path& root, const fs::path& git_dir, const fs::path& common_dir,
                                  const std::optional<fs::path>& work_dir) {
    std::vector<LayoutHazard> found;
    const fs::path config = common_dir / "config";
    // The shared config is expected to exist, so a failed status is itself a hazard.
    if (auto status = link_status(config); !status) {
        found.push_back(unresolvable("config", detail::path_error(config, status.error())));
    } else {
        scan_file(found, root, git_dir, work_dir, config);
    }
    const fs::path worktree_config = git_dir / "config.worktree";
    // This file is optional and is scanned whether or not extensions.worktreeConfig is set. Its
    // hazards follow those of the shared config, so the merge below can also join the last of one
    // file with the first of the other.
    if (link_status(worktree_config)) {
        scan_file(found, root, git_dir, work_dir, worktree_config);
    }
    drop_consecutive_duplicates(found);
    return found;
}

}  // namespace qvt::repo_inspect::config_scan
