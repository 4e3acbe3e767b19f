#include "diff/render.hpp"

#include <array>

#include "git/diff_repository.hpp"
#include "git/repository_support.hpp"

namespace qvt::diff {

namespace {

struct PrintState {
    const RenderOptions* render = nullptr;
    std::string out;
};

void put_line_prefix(PrintState& state) {
    if (state.render->line_prefix) {
        state.out += *state.render->line_prefix;
    }
}

// Git ends a "---" or "+++" line with a tab when the file's name holds a space, so that tools
// can tell the name from a trailing timestamp; libgit2 does not.
void put_header_piece(PrintState& state, const git_diff_delta* delta, std::string_view piece) {
    const char* name = nullptr;
    if (delta != nullptr && piece.starts_with("--- ") && piece != "--- /dev/null\n") {
        name = delta->old_file.path;
    } else if (delta != nullptr && piece.starts_with("+++ ") && piece != "+++ /dev/null\n") {
        name = delta->new_file.path;
    }
    if (name != nullptr && std::string_view(name).find(' ') != std::string_view::npos && piece.ends_with('\n')) {
        state.out += piece.substr(0, piece.size() - 1);
        state.out += "\t\n";
        return;
    }
    state.out += piece;
}

int patch_line(const git_diff_delta* delta, const git_diff_hunk*, const git_diff_line* line, void* payload) {
    auto& state = *static_cast<PrintState*>(payload);
    const std::string_view content(line->content, line->content_len);
    switch (line->origin) {
        case GIT_DIFF_LINE_ADDITION:
        case GIT_DIFF_LINE_DELETION:
        case GIT_DIFF_LINE_CONTEXT:
            put_line_prefix(state);
            state.out += line->origin;
            state.out += content;
            break;
        case GIT_DIFF_LINE_CONTEXT_EOFNL:
        case GIT_DIFF_LINE_ADD_EOFNL:
        case GIT_DIFF_LINE_DEL_EOFNL:
        case GIT_DIFF_LINE_BINARY:
        case GIT_DIFF_LINE_HUNK_HDR:
            put_line_prefix(state);
            state.out += content;
            break;
        case GIT_DIFF_LINE_FILE_HDR: {
            static constexpr std::array<std::string_view, 4> markers{"rename from ", "rename to ", "copy from ",
                                                                     "copy to "};
            const std::string& scope = state.render->scope.scope_path;
            for (const std::string_view piece : split_inclusive_nl(content)) {
                put_line_prefix(state);
                bool scoped = false;
                if (!scope.empty()) {
                    for (const std::string_view marker : markers) {
                        if (piece.starts_with(marker)) {
                            state.out += marker;
                            state.out += scope;
                            state.out += '/';
                            state.out += piece.substr(marker.size());
                            scoped = true;
                            break;
                        }
                    }
                }
                if (!scoped) {
                    put_header_piece(state, delta, piece);
                }
            }
            break;
        }
        default:
            put_line_prefix(state);
            state.out += ' ';
            state.out += content;
            break;
    }
    return 0;
}

struct RawState {
    const RenderOptions* render = nullptr;
    std::string out;
};

void put_field(RawState& state, std::string_view field) {
    const std::string& scope = state.render->scope.scope_path;
    if (!scope.empty() && !field.empty()) {
        state.out += scope;
        state.out += '/';
    }
    state.out += field;
}

int raw_line(const git_diff_delta* delta, const git_diff_hunk*, const git_diff_line* line, void* payload) {
    auto& state = *static_cast<RawState*>(payload);
    const bool nul = state.render->null_terminated;
    for (const std::string_view piece : split_inclusive_nl({line->content, line->content_len})) {
        const bool had_newline = piece.ends_with('\n');
        const std::string_view body = had_newline ? piece.substr(0, piece.size() - 1) : piece;
        if (state.render->line_prefix) {
            state.out += *state.render->line_prefix;
        }
        const std::size_t tab = body.find('\t');
        if (tab == std::string_view::npos) {
            state.out += body;
            if (nul) {
                state.out += '\0';
            } else if (had_newline) {
                state.out += '\n';
            }
            continue;
        }
        // libgit2 marks abbreviated ids with "..."; Git prints them bare.
        std::string head(body.substr(0, tab));
        for (std::size_t at = head.find("... "); at != std::string::npos; at = head.find("... ", at)) {
            head.erase(at, 3);
        }
        state.out += head;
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
            state.out += '\0';
            for (const std::string_view field : fields) {
                put_field(state, field);
                state.out += '\0';
            }
        } else {
            for (const std::string_view field : fields) {
                state.out += '\t';
                put_field(state, field);
            }
            if (had_newline) {
                state.out += '\n';
            }
        }
    }
    return 0;
}

git::GitDiffInputs per_file_inputs(const git::GitDiffInputs& options, const git::GitDiffEntry& entry) {
    git::GitDiffInputs inputs = options;
    inputs.pathspecs = entry_pathspecs(entry);
    inputs.literal_pathspecs = true;
    return inputs;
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

model::Result<std::string> render_entry(git_repository* repository, const git::GitResolvedComparison& comparison,
                                        const git::GitDiffInputs& options, const git::GitDiffEntry& entry,
                                        const RenderOptions& render) {
    git::DiffPrintChoices choices;
    choices.old_prefix = render.scope.old_prefix();
    choices.new_prefix = render.scope.new_prefix();
    choices.show_binary = render.binary;
    choices.split_typechange = true;
    const git::detail::DiffPtr diff =
        QVT_TRY(git::make_diff(repository, comparison, per_file_inputs(options, entry), &choices));
    PrintState state{&render, {}};
    if (git_diff_print(diff.get(), GIT_DIFF_FORMAT_PATCH, &patch_line, &state) < 0) {
        return std::unexpected(git::git_error());
    }
    return std::move(state.out);
}

model::Result<std::string> render_raw_entry(git_repository* repository, const git::GitResolvedComparison& comparison,
                                            const git::GitDiffInputs& options, const git::GitDiffEntry& entry,
                                            const RenderOptions& render) {
    const git::detail::DiffPtr diff = QVT_TRY(git::make_diff(repository, comparison, per_file_inputs(options, entry)));
    RawState state{&render, {}};
    if (git_diff_print(diff.get(), GIT_DIFF_FORMAT_RAW, &raw_line, &state) < 0) {
        return std::unexpected(git::git_error());
    }
    return std::move(state.out);
}

}  // namespace qvt::diff
