/*
 * Rewrites user-facing texts so that an abort they suggest is told as run in a copy of the
 * workspace on another volume. One function edits a single string, and the two overloads apply it
 * to the texts of a response or to one error. The edit does not recognise its own result, so each
 * text should pass through once.
 */
#include "commands/merge/volume_ways.hpp"

#include <string_view>

#include "git/lock_failure.hpp"

namespace qvt::commands::merge {

namespace {

// The command that makes the copy, its destination the user's to choose.
std::string copy_command(const std::filesystem::path& root) {
    // The `--` ends the options, so a path that begins with a dash is still read as a path.
    return "`cp -a -- " + git::shell_word(root.string()) + " <new path there>`";
}

}  // namespace

bool abort_needs_another_volume(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    // A root that cannot be opened gives false, which claims nothing about its volume.
    auto top = fs.open_directory(root);
    return top && !fs.legacy_directory_identity(*top);
}

std::string ways_on_another_volume(std::string text, const std::filesystem::path& root) {
    // The escape the checked boundary itself names is the copy already: it gets its command.
    constexpr std::string_view copy_named = "copy the whole workspace onto a volume";
    // This case returns at once, so aborts named in the same text get no clause of their own.
    if (const std::size_t at = text.find(copy_named); at != std::string::npos) {
        text.insert(at + std::string_view("copy the whole workspace").size(), " with " + copy_command(root));
        return text;
    }
    const std::string where = " run in a copy of the whole workspace on a volume with persistent file handles (ext4, "
                              "xfs or f2fs; this one has none), made with " +
                              copy_command(root) + ",";
    constexpr std::string_view abort = "`qvt merge --abort";
    // The marker has no closing backtick, so it also matches an abort with further options. In
    // "`qvt merge --abort` now" the closing backtick is at 18 and the clause goes in at 19.
    for (std::size_t at = text.find(abort); at != std::string::npos; at = text.find(abort, at)) {
        const std::size_t close = text.find('`', at + 1);
        if (close == std::string::npos) {
            break;
        }
        text.insert(close + 1, where);
        // Resuming after the clause skips the backticks it contains.
        at = close + 1 + where.size();
    }
    return text;
}

void name_ways_on_another_volume(protocol::MergeResponse& response, const std::filesystem::path& root) {
    const auto told = [&](std::string& text) { text = ways_on_another_volume(std::move(text), root); };
    if (response.envelope.meta.message) {
        told(*response.envelope.meta.message);
    }
    for (protocol::QvtError& error : response.envelope.errors) {
        told(error.message);
    }
    for (protocol::MergeRepoSummary& row : response.participants) {
        for (protocol::MergeParticipantDrift& drift : row.drift) {
            told(drift.message);
        }
    }
    for (protocol::MergeOperationDrift& drift : response.operation_drift) {
        told(drift.message);
    }
}

// An error whose text names neither way is returned untouched.
model::ModelError name_ways_on_another_volume(model::ModelError error, const std::filesystem::path& root) {
    std::string text = ways_on_another_volume(error.message(), root);
    if (text == error.message()) {
        return error;
    }
    return std::move(error).with_message(std::move(text));
}

}  // namespace qvt::commands::merge
