#pragma once

// What a checkout from one commit to another may leave when its process is stopped inside it: HEAD
// at either commit, and each path that differs from HEAD (in the index or the work tree) holding
// what one of the two commits holds there, or missing where that commit has nothing. Anything else
// in the work tree was made by someone else, or half-written.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/git_fixture.hpp"

namespace qvt::test {

// The blob `commit` holds at `file`, or "" when it holds none.
[[nodiscard]] inline std::string blob_at(const std::filesystem::path& repo, const std::string& commit,
                                         const std::string& file) {
    const std::string listed = git_output({"-C", repo.string(), "ls-tree", commit, "--", file});
    if (listed.empty()) {
        return "";
    }
    // "<mode> blob <id>\t<path>"
    std::istringstream words(listed);
    std::string mode;
    std::string kind;
    std::string id;
    words >> mode >> kind >> id;
    return id;
}

// The paths whose index or work-tree content differs from HEAD's, untracked files included.
[[nodiscard]] inline std::vector<std::string> changed_paths(const std::filesystem::path& repo) {
    const std::string listed =
        git_output({"-C", repo.string(), "status", "--porcelain", "--untracked-files=all", "--no-renames"});
    std::vector<std::string> paths;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > 3) {
            paths.push_back(line.substr(3));
        }
    }
    return paths;
}

// Fails the current test unless the repository at `repo` stands between `from` and `to` as a
// stopped checkout leaves it (see above), both in its index and in its work tree. Where the
// stopped process left the record of its work-tree writer (`writer_record_left`), a file it was
// writing holds only part of `to`'s bytes until the next writer of the work tree settles it by that
// record: such a file may be missing (its old name gone, the new file not yet made), or hold fewer
// bytes than `to` has there, never more.
inline void expect_checkout_between(const std::filesystem::path& repo, const std::string& from, const std::string& to,
                                    const std::string& what, bool writer_record_left = false) {
    const std::string head = git_output({"-C", repo.string(), "rev-parse", "HEAD"});
    EXPECT_TRUE(head == from || head == to) << what << ": HEAD at " << head;
    for (const std::string& file : changed_paths(repo)) {
        const std::string old_blob = blob_at(repo, from, file);
        const std::string new_blob = blob_at(repo, to, file);
        const bool present = std::filesystem::exists(repo / file);
        const std::string in_tree = present ? git_output({"-C", repo.string(), "hash-object", "--", file}) : "";
        const bool being_written =
            writer_record_left && !new_blob.empty() &&
            (!present || (std::filesystem::is_regular_file(repo / file) &&
                          std::filesystem::file_size(repo / file) <=
                              std::stoull(git_output({"-C", repo.string(), "cat-file", "-s", new_blob}))));
        EXPECT_TRUE(in_tree == old_blob || in_tree == new_blob || being_written)
            << what << ": '" << file << "' is neither commit's";
        const std::string staged = git_output({"-C", repo.string(), "ls-files", "-s", "--", file});
        std::string index_blob;
        if (!staged.empty()) {
            std::istringstream words(staged);
            std::string mode;
            words >> mode >> index_blob;
        }
        EXPECT_TRUE(index_blob == old_blob || index_blob == new_blob)
            << what << ": the index holds '" << file << "' as neither commit does";
    }
}

}  // namespace qvt::test
