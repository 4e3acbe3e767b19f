/*
 * Builds the message in one pass over the status entries, naming the first few and counting the
 * rest.
 */
#include "commands/framework/dirty_refusal.hpp"

#include <utility>

#include "base/strings.hpp"

namespace qvt::commands::framework {

model::ModelError dirty_member_error(std::string id, std::string path, const git::GitStatus& status,
                                     std::string_view consequence) {
    std::string files;
    std::size_t listed = 0;
    std::size_t more = 0;
    for (const git::GitFileStatus& entry : status.entries) {
        if (entry.repository || entry.worktree_status == "!") {
            continue;
        }
        // Skipped entries never reach this count. Eight listable files give five names and "and 3
        // more files"; six give "and 1 more file"; exactly five add no such ending.
        if (listed == dirty_files_shown) {
            ++more;
            continue;
        }
        files += (listed == 0 ? " in '" : ", '") + base::shown_name(entry.path) + "'";
        ++listed;
    }
    if (more > 0) {
        files += " and " + std::to_string(more) + (more == 1 ? " more file" : " more files");
    }
    return model::ModelError(model::ErrorCode::DirtyMember,
                             "has uncommitted changes" + files + std::string(consequence))
        .with_member(std::move(id), std::move(path));
}

}  // namespace qvt::commands::framework
