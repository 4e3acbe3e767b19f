/*
 * Turns mentions of a merge abort into instructions that hold on the workspace's volume. The state
 * is one optional root path, set when the opened root yields no directory identity; while it is
 * unset, the wording methods return their input unchanged. The free function at the end is
 * independent of that state and climbs from a member's repository to the workspace root.
 */
#include "checked/volume_ways.hpp"

#include "git/lock_failure.hpp"

namespace qvt::checked {

AbortVolume AbortVolume::of(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    AbortVolume volume;
    auto top = fs.open_directory(root);
    // A root that cannot be opened leaves the path unset, so commands are worded as run in place.
    if (top && !fs.legacy_directory_identity(*top)) {
        volume.copy_of_ = root;
    }
    return volume;
}

std::string AbortVolume::abort(std::string_view command) const {
    if (!copy_of_) {
        return std::string(command);
    }
    return std::string(command) +
           " run in a copy of the whole workspace on a volume with persistent file handles (ext4, xfs or f2fs; this one "
           "has none), made with " +
           copy_command(*copy_of_) + ",";
}

std::string AbortVolume::worded(std::string_view text) const {
    if (!copy_of_ || text.find(copy_command(*copy_of_)) != std::string_view::npos) {
        return std::string(text);
    }
    static constexpr std::string_view commands[] = {"`qvt merge --abort`", "`qvt merge --abort --preserve`"};
    const std::string where = abort("");
    std::string said;
    std::size_t at = 0;
    while (true) {
        std::size_t next = std::string_view::npos;
        std::size_t length = 0;
        for (const std::string_view command : commands) {
            // The earliest mention wins. Each pattern includes its closing backquote, so the plain
            // abort does not match inside the `--preserve` form.
            if (const std::size_t here = text.find(command, at); here < next) {
                next = here;
                length = command.size();
            }
        }
        if (next == std::string_view::npos) {
            said.append(text.substr(at));
            return said;
        }
        const std::size_t after = next + length;
        said.append(text.substr(at, after - at));
        said += where;
        at = after;
    }
}

std::string AbortVolume::copy_command(const std::filesystem::path& root) {
    return "`cp -a -- " + git::shell_word(root.string()) + " <new path there>`";
}

std::filesystem::path workspace_of(const std::filesystem::path& repository, std::string_view member_path) {
    std::filesystem::path root = repository.lexically_normal();
    // Normalization keeps a trailing slash as an empty filename, which would use up one step of
    // the climb below: "/w/libs/a/" first becomes "/w/libs/a".
    if (!root.empty() && !root.has_filename()) {
        root = root.parent_path();
    }
    const std::filesystem::path member = std::filesystem::path(member_path).lexically_normal();
    for (auto part = member.begin(); part != member.end(); ++part) {
        // One step up per named part: "/w/libs/a" with member "libs/a" gives "/w", and "." climbs
        // nowhere.
        if (*part != "." && !part->empty()) {
            root = root.parent_path();
        }
    }
    return root;
}

}  // namespace qvt::checked
