/*
 * Keeps the managed block of the root's exclude file in step with the manifest and the lock. The
 * member paths are collected into a sorted set, each becomes one ignore rule, the rules are
 * wrapped in the marker lines, and the block is spliced into the text already in the file.
 * `ensure_workspace_exclude_in` runs that whole chain and writes when the text changed. A caller
 * can also take the candidate first and hand its text to the publish function later, which writes
 * without comparing.
 */
#include "records/exclude_block.hpp"

#include <cstdint>
#include <span>
#include <vector>

#include "base/strings.hpp"
#include "records/durable_write.hpp"
#include "records/member_path.hpp"
#include "records/text_files.hpp"

namespace qvt::records {

using model::ErrorCode;

model::Result<std::string> member_exclude_rule(std::string_view member_path) {
    if (member_path.find_first_of("\n\r") != std::string_view::npos) {
        return model::fail(ErrorCode::InvalidRequest,
                           "member path '" + base::shown_name(member_path) +
                               "' holds a line break and cannot be listed in the exclude file");
    }
    // Trailing blanks are dropped by Git when a pattern ends in them; the final "/" already
    // protects them, but escaping keeps the rule exact if that ever changes.
    std::size_t trailing_start = member_path.size();
    // Walks back to where the final run of blanks begins. For "a b  " it stops at 3, so the blank
    // at index 1 stays bare and those at 3 and 4 are escaped.
    while (trailing_start > 0 && (member_path[trailing_start - 1] == ' ' || member_path[trailing_start - 1] == '\t')) {
        --trailing_start;
    }
    std::string rule = "/";
    for (std::size_t i = 0; i < member_path.size(); ++i) {
        const char c = member_path[i];
        const bool glob = c == '*' || c == '?' || c == '[' || c == ']' || c == '\\';
        // Tested at index 0 alone: "#a#b" gives "/\#a#b/".
        const bool leading_special = i == 0 && (c == '!' || c == '#');
        const bool trailing_blank = i >= trailing_start;
        if (glob || leading_special || trailing_blank) {
            rule.push_back('\\');
        }
        rule.push_back(c);
    }
    rule.push_back('/');
    return rule;
}

// The set's order and lack of duplicates make the text depend on the members alone, so an
// unchanged workspace gives an identical block and the comparison in `ensure_workspace_exclude_in`
// can skip the write.
model::Result<std::string> managed_exclude_block(const std::set<std::string>& member_paths) {
    std::string block(exclude_begin_marker);
    block += "\n/.qvt/\n/qvt.conf/.tmp/";
    // What a stopped run can leave in the root's own tree: the temporary of a file written through
    // a sibling ("{name}.{pid}.{start}.{seq}.tmp") and the probe file libgit2 makes in a work tree it
    // initialises. The next run removes them; until then the root must not take them in.
    for (std::string_view leftover : root_leftover_rules) {
        block += "\n";
        block += leftover;
    }
    for (const std::string& path : member_paths) {
        // One path that cannot be written as a rule fails the whole block, so no block with a
        // member left out reaches the file.
        block += "\n" + QVT_TRY(member_exclude_rule(path));
    }
    block += "\n";
    block += exclude_end_marker;
    return block;
}

namespace {

bool exclude_text_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

// Putting the same block in a second time gives the same text. With "a\n", an old block, "\n" and
// "b\n", the result is "a\n", the new block, "\n" and "b\n"; the text on both sides is copied
// unchanged.
std::string replace_managed_block(std::string_view existing, std::string_view block) {
    const std::size_t begin = existing.find(exclude_begin_marker);
    if (begin != std::string_view::npos) {
        const std::size_t end = existing.find(exclude_end_marker, begin);
        if (end != std::string_view::npos) {
            std::size_t after = end + exclude_end_marker.size();
            // The line break after END is taken in with the old block because one is added back
            // below. Without this step each replacement would leave one more empty line.
            if (after < existing.size() && existing[after] == '\n') {
                ++after;
            }
            std::string text(existing.substr(0, begin));
            text += block;
            text += "\n";
            text += existing.substr(after);
            return text;
        }
    }
    // A blank text is replaced outright rather than kept in front of the block. This also catches
    // the empty string, on which `text.back()` below would be undefined.
    if (exclude_text_blank(existing)) {
        return std::string(block) + "\n";
    }
    std::string text(existing);
    // Without this break the BEGIN line would be glued to the user's last rule and change what it
    // matches.
    if (text.back() != '\n') {
        text += "\n";
    }
    text += block;
    text += "\n";
    return text;
}

std::filesystem::path workspace_exclude_path(const std::filesystem::path& root) {
    return root / ".git" / "info" / "exclude";
}

model::Result<void> publish_workspace_exclude_candidate_in(const filesystem::FileSystem& fs,
                                                           const std::filesystem::path& root, std::string_view text) {
    const std::filesystem::path target = workspace_exclude_path(root);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // The target is untouched until the rename, so an error while staging returns with the old
    // exclude file still in place.
    const std::filesystem::path staged = QVT_TRY(durable_write::stage_durably(fs, target, bytes));
    return durable_write::publish_staged(fs, staged, target);
}

model::Result<std::set<std::string>> workspace_exclude_set(const git::GitReader& git,
                                                           const std::filesystem::path& root,
                                                           const ManifestArtifact& manifest,
                                                           const LockArtifact& lock) {
    // A recorded path may be spelled unnormalised ("a//b/", "a/./b"); Git would match the rule
    // only in the normal form, so that is the form listed.
    auto normal = [](const std::string& text) -> model::Result<std::string> {
        return QVT_TRY(MemberPath::parse(text)).as_str();
    };
    // Different spellings of one path meet here as one entry: "a//b/" and "a/./b" both become
    // "a/b". A path that `MemberPath::parse` refuses ends the whole computation with its error.
    std::set<std::string> paths;
    for (const auto& [id, row] : lock.members) {
        paths.insert(QVT_TRY(normal(row.path)));
    }
    for (const ManifestMember& member : manifest.members) {
        // An active member is listed without a look at the disk, so its rule can be in place
        // before the checkout exists.
        if (member.active) {
            paths.insert(QVT_TRY(normal(member.path)));
            continue;
        }
        // An inactive member's checkout may still be on disk, and without a rule the root
        // repository would see it as untracked content. A failed query is returned, not taken as
        // "no repository".
        if (QVT_TRY(git.is_repository((root / member.path).string()))) {
            paths.insert(QVT_TRY(normal(member.path)));
        }
    }
    return paths;
}

model::Result<ExcludeCandidate> workspace_exclude_candidate_in(const filesystem::FileSystem& fs,
                                                               const git::GitReader& git,
                                                               const std::filesystem::path& root,
                                                               const ManifestArtifact& manifest,
                                                               const LockArtifact& lock) {
    const std::set<std::string> paths = QVT_TRY(workspace_exclude_set(git, root, manifest, lock));
    const std::string block = QVT_TRY(managed_exclude_block(paths));
    std::optional<std::string> old_text = QVT_TRY(read_optional_text_in(fs, workspace_exclude_path(root)));
    ExcludeCandidate candidate;
    // An absent file and an empty one look the same from here on. The new text holds at least the
    // marker lines, so it differs from "" and the file gets written in both cases.
    candidate.old_text = old_text.value_or("");
    candidate.new_text = replace_managed_block(candidate.old_text, block);
    return candidate;
}

model::Result<void> ensure_workspace_exclude_in(const filesystem::FileSystem& fs, const git::GitReader& git,
                                                const std::filesystem::path& root,
                                                const ManifestArtifact& manifest,
                                                const LockArtifact& lock) {
    const ExcludeCandidate candidate = QVT_TRY(workspace_exclude_candidate_in(fs, git, root, manifest, lock));
    // An up-to-date file is left alone, which spares the temporary, the flushes and the rename.
    if (candidate.new_text == candidate.old_text) {
        return {};
    }
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(candidate.new_text.data()),
                                              candidate.new_text.size());
    return write_atomic_bytes_in(fs, workspace_exclude_path(root), bytes);
}

}  // namespace qvt::records
