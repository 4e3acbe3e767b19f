#include "diff/render.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_map>
#include <vector>

#include "diff/detail/plain_patch.hpp"
#include "diff/detail/repository_impl.hpp"
#include "git/diff_repository.hpp"
#include "git/id_abbreviation.hpp"
#include "git/libgit2.hpp"
#include "git/repository_support.hpp"

namespace qvt::diff {

namespace {

// Printed bytes are kept per delta, so that one print of a target's diff serves all its files.
struct PrintState {
    const RenderOptions* render = nullptr;
    std::unordered_map<const git_diff_delta*, std::string> by_delta;
    // Where one patch's print goes, when a single file is printed.
    std::string* sink = nullptr;
    // How git shortens the ids it prints; nothing where `core.abbrev` holds a value git refuses.
    std::optional<git::IdAbbreviation> ids;
    // The side a raw row names the work tree on, whose id git prints as zeros: 0 none, 1 the
    // old side, 2 the new side.
    int worktree_side = 0;

    std::string& out_for(const git_diff_delta* delta) { return sink != nullptr ? *sink : by_delta[delta]; }
};

void put_line_prefix(const PrintState& state, std::string& out) {
    if (state.render->line_prefix) {
        out += *state.render->line_prefix;
    }
}

// Git ends a "---" or "+++" line with a tab when the file's name holds a space, so that tools
// can tell the name from a trailing timestamp; libgit2 does not.
void put_header_piece(std::string& out, const git_diff_delta* delta, std::string_view piece) {
    const char* name = nullptr;
    if (delta != nullptr && piece.starts_with("--- ") && piece != "--- /dev/null\n") {
        name = delta->old_file.path;
    } else if (delta != nullptr && piece.starts_with("+++ ") && piece != "+++ /dev/null\n") {
        name = delta->new_file.path;
    }
    if (name != nullptr && std::string_view(name).find(' ') != std::string_view::npos && piece.ends_with('\n')) {
        out += piece.substr(0, piece.size() - 1);
        out += "\t\n";
        return;
    }
    out += piece;
}

int worktree_side(const git::GitResolvedComparison& comparison, const git::GitDiffInputs& inputs) {
    if (comparison.kind != git::ComparisonKind::IndexToWorktree && comparison.kind != git::ComparisonKind::TreeToWorktree) {
        return 0;
    }
    return inputs.reverse ? 1 : 2;
}

// An id libgit2 printed whole, shortened as git shortens it.
std::string as_git_shortens(const PrintState& state, std::string_view printed, const git_oid& id) {
    if (!state.ids || git::oid_hex(id) != printed) {
        return std::string(printed);
    }
    auto shortened = state.ids->shorten(id);
    return shortened ? *shortened : std::string(printed);
}

// "index <old>..<new>[ <mode>]" with both ids as git prints them.
std::string index_line(const PrintState& state, const git_diff_delta* delta, std::string_view piece) {
    constexpr std::string_view head = "index ";
    const std::size_t dots = piece.find("..");
    // A binary patch names its blobs whole, as git's does.
    const bool whole = state.render->binary && (delta == nullptr || (delta->flags & GIT_DIFF_FLAG_BINARY) != 0);
    if (delta == nullptr || whole || !piece.starts_with(head) || dots == std::string_view::npos) {
        return std::string(piece);
    }
    const std::size_t end = piece.find_first_of(" \n", dots + 2);
    const std::size_t new_end = end == std::string_view::npos ? piece.size() : end;
    std::string out(head);
    out += as_git_shortens(state, piece.substr(head.size(), dots - head.size()), delta->old_file.id);
    out += "..";
    out += as_git_shortens(state, piece.substr(dots + 2, new_end - dots - 2), delta->new_file.id);
    out += piece.substr(new_end);
    return out;
}

int patch_line(const git_diff_delta* delta, const git_diff_hunk*, const git_diff_line* line, void* payload) {
    auto& state = *static_cast<PrintState*>(payload);
    std::string& out = state.out_for(delta);
    const std::string_view content(line->content, line->content_len);
    switch (line->origin) {
        case GIT_DIFF_LINE_ADDITION:
        case GIT_DIFF_LINE_DELETION:
        case GIT_DIFF_LINE_CONTEXT:
            put_line_prefix(state, out);
            out += line->origin;
            out += content;
            break;
        case GIT_DIFF_LINE_CONTEXT_EOFNL:
        case GIT_DIFF_LINE_ADD_EOFNL:
        case GIT_DIFF_LINE_DEL_EOFNL:
        case GIT_DIFF_LINE_BINARY:
        case GIT_DIFF_LINE_HUNK_HDR:
            put_line_prefix(state, out);
            out += content;
            break;
        case GIT_DIFF_LINE_FILE_HDR: {
            static constexpr std::array<std::string_view, 4> markers{"rename from ", "rename to ", "copy from ",
                                                                     "copy to "};
            const std::string& scope = state.render->scope.scope_path;
            for (const std::string_view piece : split_inclusive_nl(content)) {
                put_line_prefix(state, out);
                bool scoped = false;
                if (!scope.empty()) {
                    for (const std::string_view marker : markers) {
                        if (piece.starts_with(marker)) {
                            // A quoted name takes the member path inside its quotes.
                            std::string_view name = piece.substr(marker.size());
                            out += marker;
                            if (name.starts_with('"')) {
                                out += '"';
                                name.remove_prefix(1);
                            }
                            out += scope;
                            out += '/';
                            out += name;
                            scoped = true;
                            break;
                        }
                    }
                }
                if (!scoped) {
                    put_header_piece(out, delta, index_line(state, delta, piece));
                }
            }
            break;
        }
        default:
            put_line_prefix(state, out);
            out += ' ';
            out += content;
            break;
    }
    return 0;
}

std::string scoped_path(const PrintState& state, std::string_view path) {
    const std::string& scope = state.render->scope.scope_path;
    std::string out;
    if (!scope.empty() && !path.empty()) {
        out += scope;
        out += '/';
    }
    out += path;
    return out;
}

// One raw row per delta. Only the row's head (modes, ids, status) is taken from libgit2: its
// paths are printed from the delta's own bytes, since libgit2 writes them bare (a tab or a line
// feed in a name would split it) and joins a rename's two paths with a space.
int raw_line(const git_diff_delta* delta, const git_diff_hunk*, const git_diff_line* line, void* payload) {
    auto& state = *static_cast<PrintState*>(payload);
    std::string& out = state.out_for(delta);
    const bool nul = state.render->null_terminated;
    const std::string_view content(line->content, line->content_len);
    const std::size_t tab = content.find('\t');
    if (delta == nullptr || tab == std::string_view::npos) {
        return 0;
    }
    if (state.render->line_prefix) {
        out += *state.render->line_prefix;
    }
    // ":<old mode> <new mode> <old id> <new id> <status>": libgit2 marks shortened ids with "...",
    // git prints them bare and as it shortens them.
    const std::string_view head = content.substr(0, tab);
    std::size_t start = 0;
    for (std::size_t at = 0; start <= head.size(); ++at) {
        const std::size_t space = std::min(head.find(' ', start), head.size());
        std::string_view field = head.substr(start, space - start);
        start = space + 1;
        if (at > 0) out += ' ';
        if (at == 2 || at == 3) {
            if (field.ends_with("...")) field.remove_suffix(3);
            const git_oid& id = at == 2 ? delta->old_file.id : delta->new_file.id;
            if (state.worktree_side == static_cast<int>(at) - 1) {
                // git names a work-tree file in a raw row by no id: zeros, shortened as any id.
                const git_oid zero{};
                out += as_git_shortens(state, git::oid_hex(zero), zero);
            } else {
                out += as_git_shortens(state, field, id);
            }
        } else {
            out += field;
        }
    }
    std::vector<std::string_view> paths;
    const char* old_path = delta->old_file.path;
    const char* new_path = delta->new_file.path;
    if ((delta->status == GIT_DELTA_RENAMED || delta->status == GIT_DELTA_COPIED) && old_path != nullptr &&
        new_path != nullptr) {
        paths = {old_path, new_path};
    } else if (const char* path = delta->status == GIT_DELTA_ADDED || old_path == nullptr ? new_path : old_path;
               path != nullptr) {
        paths = {path};
    }
    for (const std::string_view path : paths) {
        const std::string full = scoped_path(state, path);
        if (nul) {
            out += '\0';
            out += full;
        } else {
            out += '\t';
            out += git_quoted_path(full);
        }
    }
    out += nul ? '\0' : '\n';
    return 0;
}

// The rows of a printed patch diff, or nothing when they may differ from those of the same diff
// made with type changes kept whole: a type change printed as a deletion and an addition leaves
// one path on the old side of one delta and the new side of another (also once rename detection
// has paired either half with another file). Conflicts are left to the full check too.
std::optional<std::vector<git::GitDiffEntry>> printed_rows(git_diff* diff, const std::vector<bool>& binary) {
    std::vector<git::GitDiffEntry> rows;
    std::unordered_map<std::string_view, std::size_t> old_side;
    std::unordered_map<std::string_view, std::size_t> new_side;
    const std::size_t count = git_diff_num_deltas(diff);
    rows.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        const git_diff_delta& delta = *git_diff_get_delta(diff, index);
        if (delta.status == GIT_DELTA_TYPECHANGE || delta.status == GIT_DELTA_CONFLICTED) {
            return std::nullopt;
        }
        const bool has_old = delta.status == GIT_DELTA_DELETED || delta.status == GIT_DELTA_RENAMED ||
                             delta.status == GIT_DELTA_MODIFIED;
        const bool has_new = delta.status == GIT_DELTA_ADDED || delta.status == GIT_DELTA_RENAMED ||
                             delta.status == GIT_DELTA_MODIFIED;
        if (has_old && delta.old_file.path != nullptr) {
            const std::string_view path = delta.old_file.path;
            if (auto other = new_side.find(path); other != new_side.end() && other->second != index) {
                return std::nullopt;
            }
            old_side.emplace(path, index);
        }
        if (has_new && delta.new_file.path != nullptr) {
            const std::string_view path = delta.new_file.path;
            if (auto other = old_side.find(path); other != old_side.end() && other->second != index) {
                return std::nullopt;
            }
            new_side.emplace(path, index);
        }
        std::optional<git::GitDiffEntry> row = git::delta_entry(delta);
        if (!row) {
            continue;
        }
        row->binary = binary[index];
        rows.push_back(std::move(*row));
    }
    return rows;
}

}  // namespace

std::string ScopeRender::old_prefix() const {
    switch (prefix.kind) {
        case PrefixPolicy::Kind::Default: return join_nonempty("a", scope_path);
        case PrefixPolicy::Kind::Custom: return join_nonempty(trim_slashes(prefix.src), scope_path);
        case PrefixPolicy::Kind::NoPrefix: return scope_path;
    }
    return scope_path;
}

std::string ScopeRender::new_prefix() const {
    switch (prefix.kind) {
        case PrefixPolicy::Kind::Default: return join_nonempty("b", scope_path);
        case PrefixPolicy::Kind::Custom: return join_nonempty(trim_slashes(prefix.dst), scope_path);
        case PrefixPolicy::Kind::NoPrefix: return scope_path;
    }
    return scope_path;
}

std::string trim_slashes(std::string_view text) {
    while (text.starts_with('/')) text.remove_prefix(1);
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

std::string join_nonempty(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty()) {
        return std::string(a) + "/" + std::string(b);
    }
    return std::string(a.empty() ? b : a);
}

std::vector<std::string_view> split_inclusive_nl(std::string_view bytes) {
    std::vector<std::string_view> pieces;
    while (!bytes.empty()) {
        const std::size_t newline = bytes.find('\n');
        const std::size_t length = newline == std::string_view::npos ? bytes.size() : newline + 1;
        pieces.push_back(bytes.substr(0, length));
        bytes.remove_prefix(length);
    }
    return pieces;
}

std::vector<std::string> entry_pathspecs(const git::GitDiffEntry& entry) {
    // The bytes Git holds, never the text shown: a name that is not UTF-8 reads differently
    // once made text and would match no file.
    const std::optional<std::string>& old_path = entry.old_path_bytes ? entry.old_path_bytes : entry.old_path;
    const std::optional<std::string>& new_path = entry.new_path_bytes ? entry.new_path_bytes : entry.new_path;
    std::vector<std::string> paths;
    if (old_path) {
        paths.push_back(*old_path);
    }
    if (new_path && new_path != old_path) {
        paths.push_back(*new_path);
    }
    return paths;
}

namespace {

git::DiffPrintChoices patch_print_choices(const RenderOptions& render) {
    git::DiffPrintChoices choices;
    choices.old_prefix = render.scope.old_prefix();
    choices.new_prefix = render.scope.new_prefix();
    choices.show_binary = render.binary;
    return choices;
}

}  // namespace

model::Result<PrintedManifest> print_manifest(const DiffRepository& repository, const git::GitResolvedComparison& comparison,
                                              const git::GitDiffInputs& options, const RenderOptions& render,
                                              bool raw) {
    // Prefixes and the binary print change what is printed, never which files differ or how much.
    const git::DiffPrintChoices choices = patch_print_choices(render);
    git_repository* const git_repository = libgit2_repository(repository);
    const git::DiffPrintChoices* const print = raw ? nullptr : &choices;
    const git::DiffPtr diff = QVT_TRY(git::make_diff(git_repository, comparison, options, print));
    const git::DiffPatchMaker plain = QVT_TRY(plain_patch_maker(git_repository, comparison, options, print));
    PrintedManifest out;
    std::vector<std::string> printed;
    bool type_change = false;
    PrintState state{&render, {}, nullptr, QVT_TRY(git::IdAbbreviation::of(git_repository)),
                     worktree_side(comparison, options)};
    git::DiffPatchVisitor print_patch;
    if (!raw) {
        print_patch = [&](git_patch* patch, const git::GitDiffEntry& entry) -> model::Result<void> {
            type_change = type_change || entry.status == git::GitDiffStatus::TypeChanged;
            std::string& bytes = printed.emplace_back();
            if (patch == nullptr || type_change) {
                return {};
            }
            state.sink = &bytes;
            if (git_patch_print(patch, &patch_line, &state) < 0) {
                return std::unexpected(git::git_error());
            }
            return {};
        };
    }
    out.manifest = QVT_TRY(git::manifest_of_diff(diff.get(), print_patch, plain));
    if (raw) {
        if (git_diff_print(diff.get(), GIT_DIFF_FORMAT_RAW, &raw_line, &state) < 0) {
            return std::unexpected(git::git_error());
        }
        // The manifest keeps the deltas that stand for a changed file, in order: the same ones here.
        const std::size_t count = git_diff_num_deltas(diff.get());
        for (std::size_t index = 0; index < count; ++index) {
            const git_diff_delta* delta = git_diff_get_delta(diff.get(), index);
            if (!git::delta_entry(*delta)) {
                continue;
            }
            auto found = state.by_delta.find(delta);
            printed.push_back(found == state.by_delta.end() ? std::string() : std::move(found->second));
        }
    }
    if (printed.size() != out.manifest.entries.size()) {
        return model::fail(model::ErrorCode::InternalError, "printed files align with the manifest");
    }
    // Git prints a type change as a deletion and an addition, which this diff does not hold.
    if (!type_change) {
        out.printed = std::move(printed);
    }
    return out;
}

model::Result<TargetRendering> TargetRendering::make(const DiffRepository& repository,
                                                    const git::GitResolvedComparison& comparison,
                                                    const git::GitDiffInputs& options,
                                                    const std::vector<git::GitDiffEntry>& entries,
                                                    const RenderOptions& render, bool raw) {
    git::GitDiffInputs inputs = options;
    inputs.pathspecs.clear();
    for (const git::GitDiffEntry& entry : entries) {
        for (std::string& path : entry_pathspecs(entry)) inputs.pathspecs.push_back(std::move(path));
    }
    inputs.literal_pathspecs = true;
    TargetRendering out;
    if (inputs.pathspecs.empty()) {
        return out;
    }
    git::DiffPrintChoices choices;
    if (!raw) {
        choices = patch_print_choices(render);
        // Git prints a type change as a deletion followed by an addition.
        choices.split_typechange = true;
    }
    git_repository* const git_repository = libgit2_repository(repository);
    const git::DiffPtr diff = QVT_TRY(git::make_diff(git_repository, comparison, inputs, raw ? nullptr : &choices));
    PrintState state{&render, {}, nullptr, QVT_TRY(git::IdAbbreviation::of(git_repository)),
                     worktree_side(comparison, inputs)};
    const std::size_t count = git_diff_num_deltas(diff.get());
    // Whether each file printed as binary: known once its content was read for the patch.
    std::vector<bool> binary(count, false);
    if (raw) {
        if (git_diff_print(diff.get(), GIT_DIFF_FORMAT_RAW, &raw_line, &state) < 0) {
            return std::unexpected(git::git_error());
        }
    } else {
        // One patch per file, made where libgit2's own would not be safe or is not needed.
        const git::DiffPatchMaker plain = QVT_TRY(plain_patch_maker(git_repository, comparison, inputs, &choices));
        for (std::size_t index = 0; index < count; ++index) {
            const git_diff_delta* delta = git_diff_get_delta(diff.get(), index);
            std::shared_ptr<git_patch> patch;
            if (plain) {
                patch = QVT_TRY(plain(*delta));
            }
            if (!patch) {
                git_patch* made = nullptr;
                if (git_patch_from_diff(&made, diff.get(), index) < 0) {
                    return std::unexpected(git::git_error());
                }
                if (made == nullptr) {
                    continue;
                }
                patch = std::shared_ptr<git_patch>(made, git_patch_free);
            }
            binary[index] = (git_patch_get_delta(patch.get())->flags & GIT_DIFF_FLAG_BINARY) != 0;
            state.sink = &state.by_delta[delta];
            if (git_patch_print(patch.get(), &patch_line, &state) < 0) {
                return std::unexpected(git::git_error());
            }
        }
        state.sink = nullptr;
    }
    out.printed_.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), index);
        Printed printed;
        if (delta->old_file.path != nullptr) printed.old_path = delta->old_file.path;
        if (delta->new_file.path != nullptr) printed.new_path = delta->new_file.path;
        printed.added = delta->status == GIT_DELTA_ADDED;
        printed.deleted = delta->status == GIT_DELTA_DELETED;
        if (auto found = state.by_delta.find(delta); found != state.by_delta.end()) {
            printed.bytes = std::move(found->second);
        }
        out.by_path_[printed.old_path].push_back(index);
        if (printed.new_path != printed.old_path) {
            out.by_path_[printed.new_path].push_back(index);
        }
        out.printed_.push_back(std::move(printed));
    }
    if (!raw) {
        out.fresh_ = printed_rows(diff.get(), binary);
    }
    return out;
}

std::string TargetRendering::bytes_for(const git::GitDiffEntry& entry) const {
    std::vector<std::size_t> named;
    for (const std::string& path : entry_pathspecs(entry)) {
        if (auto found = by_path_.find(path); found != by_path_.end()) {
            named.insert(named.end(), found->second.begin(), found->second.end());
        }
    }
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    // A type change printed in two: Git prints the deletion first, while libgit2's rename
    // detection may order the addition of the same path before it.
    if (named.size() == 2) {
        const Printed& first = printed_[named[0]];
        const Printed& second = printed_[named[1]];
        if (first.added && second.deleted && first.new_path == second.old_path) {
            std::swap(named[0], named[1]);
        }
    }
    std::string out;
    for (const std::size_t index : named) {
        out += printed_[index].bytes;
    }
    return out;
}

model::Result<std::string> render_entry(const DiffRepository& repository, const git::GitResolvedComparison& comparison,
                                        const git::GitDiffInputs& options, const git::GitDiffEntry& entry,
                                        const RenderOptions& render) {
    const TargetRendering rendering = QVT_TRY(TargetRendering::make(repository, comparison, options, {entry}, render, false));
    return rendering.bytes_for(entry);
}

model::Result<std::string> render_raw_entry(const DiffRepository& repository, const git::GitResolvedComparison& comparison,
                                            const git::GitDiffInputs& options, const git::GitDiffEntry& entry,
                                            const RenderOptions& render) {
    const TargetRendering rendering = QVT_TRY(TargetRendering::make(repository, comparison, options, {entry}, render, true));
    return rendering.bytes_for(entry);
}

}  // namespace qvt::diff
