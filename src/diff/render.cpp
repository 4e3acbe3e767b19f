#include "diff/render.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "git/diff_repository.hpp"
#include "git/repository_support.hpp"

namespace qvt::diff {

namespace {

// Printed bytes are kept per delta, so that one print of a target's diff serves all its files.
struct PrintState {
    const RenderOptions* render = nullptr;
    std::unordered_map<const git_diff_delta*, std::string> by_delta;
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

int patch_line(const git_diff_delta* delta, const git_diff_hunk*, const git_diff_line* line, void* payload) {
    auto& state = *static_cast<PrintState*>(payload);
    std::string& out = state.by_delta[delta];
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
                            out += marker;
                            out += scope;
                            out += '/';
                            out += piece.substr(marker.size());
                            scoped = true;
                            break;
                        }
                    }
                }
                if (!scoped) {
                    put_header_piece(out, delta, piece);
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

void put_field(const PrintState& state, std::string& out, std::string_view field) {
    const std::string& scope = state.render->scope.scope_path;
    if (!scope.empty() && !field.empty()) {
        out += scope;
        out += '/';
    }
    out += field;
}

int raw_line(const git_diff_delta* delta, const git_diff_hunk*, const git_diff_line* line, void* payload) {
    auto& state = *static_cast<PrintState*>(payload);
    std::string& out = state.by_delta[delta];
    const bool nul = state.render->null_terminated;
    for (const std::string_view piece : split_inclusive_nl({line->content, line->content_len})) {
        const bool had_newline = piece.ends_with('\n');
        const std::string_view body = had_newline ? piece.substr(0, piece.size() - 1) : piece;
        if (state.render->line_prefix) {
            out += *state.render->line_prefix;
        }
        const std::size_t tab = body.find('\t');
        if (tab == std::string_view::npos) {
            out += body;
            if (nul) {
                out += '\0';
            } else if (had_newline) {
                out += '\n';
            }
            continue;
        }
        // libgit2 marks abbreviated ids with "..."; Git prints them bare.
        std::string head(body.substr(0, tab));
        for (std::size_t at = head.find("... "); at != std::string::npos; at = head.find("... ", at)) {
            head.erase(at, 3);
        }
        out += head;
        std::vector<std::string_view> fields;
        const std::string_view rest = body.substr(tab + 1);
        // libgit2 writes a rename's two paths as one field joined by a space; Git writes two.
        const bool two_paths = delta != nullptr && delta->old_file.path != nullptr && delta->new_file.path != nullptr &&
                               (delta->status == GIT_DELTA_RENAMED || delta->status == GIT_DELTA_COPIED) &&
                               rest == std::string(delta->old_file.path) + " " + delta->new_file.path;
        if (two_paths) {
            fields.emplace_back(rest.substr(0, std::string_view(delta->old_file.path).size()));
            fields.emplace_back(rest.substr(std::string_view(delta->old_file.path).size() + 1));
        } else {
            std::size_t start = 0;
            for (;;) {
                const std::size_t next = rest.find('\t', start);
                fields.push_back(rest.substr(start, next == std::string_view::npos ? rest.npos : next - start));
                if (next == std::string_view::npos) break;
                start = next + 1;
            }
        }
        if (nul) {
            out += '\0';
            for (const std::string_view field : fields) {
                put_field(state, out, field);
                out += '\0';
            }
        } else {
            for (const std::string_view field : fields) {
                out += '\t';
                put_field(state, out, field);
            }
            if (had_newline) {
                out += '\n';
            }
        }
    }
    return 0;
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
    std::vector<std::string> paths;
    if (entry.old_path) {
        paths.push_back(*entry.old_path);
    }
    if (entry.new_path && entry.new_path != entry.old_path) {
        paths.push_back(*entry.new_path);
    }
    return paths;
}

model::Result<TargetRendering> TargetRendering::make(git_repository* repository,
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
        choices.old_prefix = render.scope.old_prefix();
        choices.new_prefix = render.scope.new_prefix();
        choices.show_binary = render.binary;
        // Git prints a type change as a deletion followed by an addition.
        choices.split_typechange = true;
    }
    const git::detail::DiffPtr diff = QVT_TRY(git::make_diff(repository, comparison, inputs, raw ? nullptr : &choices));
    PrintState state{&render, {}};
    if (git_diff_print(diff.get(), raw ? GIT_DIFF_FORMAT_RAW : GIT_DIFF_FORMAT_PATCH, raw ? &raw_line : &patch_line,
                       &state) < 0) {
        return std::unexpected(git::git_error());
    }
    const std::size_t count = git_diff_num_deltas(diff.get());
    for (std::size_t index = 0; index < count; ++index) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), index);
        Printed printed;
        if (delta->old_file.path != nullptr) printed.old_path = delta->old_file.path;
        if (delta->new_file.path != nullptr) printed.new_path = delta->new_file.path;
        if (auto found = state.by_delta.find(delta); found != state.by_delta.end()) {
            printed.bytes = std::move(found->second);
        }
        out.printed_.push_back(std::move(printed));
    }
    return out;
}

std::string TargetRendering::bytes_for(const git::GitDiffEntry& entry) const {
    const std::vector<std::string> paths = entry_pathspecs(entry);
    auto named = [&](const std::string& path) { return std::find(paths.begin(), paths.end(), path) != paths.end(); };
    std::string out;
    for (const Printed& printed : printed_) {
        if (named(printed.old_path) || named(printed.new_path)) {
            out += printed.bytes;
        }
    }
    return out;
}

model::Result<std::string> render_entry(git_repository* repository, const git::GitResolvedComparison& comparison,
                                        const git::GitDiffInputs& options, const git::GitDiffEntry& entry,
                                        const RenderOptions& render) {
    const TargetRendering rendering = QVT_TRY(TargetRendering::make(repository, comparison, options, {entry}, render, false));
    return rendering.bytes_for(entry);
}

model::Result<std::string> render_raw_entry(git_repository* repository, const git::GitResolvedComparison& comparison,
                                            const git::GitDiffInputs& options, const git::GitDiffEntry& entry,
                                            const RenderOptions& render) {
    const TargetRendering rendering = QVT_TRY(TargetRendering::make(repository, comparison, options, {entry}, render, true));
    return rendering.bytes_for(entry);
}

}  // namespace qvt::diff
