#pragma once

// A merge being preserved over repositories made with `git`, for the preservation tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpp/merge/authority/member_repos.hpp"
#include "git/git2_repository.hpp"
#include "merge/integration/preservation_owners.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/merge_records.hpp"
#include "support/services.hpp"

namespace qvt::test::preserving {

namespace mv1 = merge_record::v1;
using member_repos::Workspace;

inline const mv1::PreservationOwnerV1 kMemB{mv1::PreservationOwnerV1::Participant{"mem_b"}};

// A preserving merge over real repositories: mem_b (libs/b) was merged to `result` on main, mem_a
// (apps/a) stopped in a conflict and is no owner, @root is up to date and no owner either.
struct Preserving {
    Workspace ws;
    git::Git2Repository git = git::Git2Repository::create();
    mv1::MergeOperationRecordV1 record = preserving_record();
    std::string before;
    std::string result;

    Preserving() {
        isolate_libgit2_configuration();
        before = ws.init("libs/b");
        result = ws.commit("libs/b", "merged.txt", "from the merge\n", "merge result");
        auto& row = record.participants.at("mem_b");
        row.target_branch = "main";
        row.before_commit = before;
        row.resulting_commit = result;
    }
    [[nodiscard]] std::string b() const { return (ws.root() / "libs/b").string(); }
    [[nodiscard]] model::Result<std::vector<merge::integration::preserve::V1PreservationOwnerPlan>> owners() const {
        return merge::integration::preserve::v1_preservation_owners(native_file_system(), git, ws.root(), record);
    }
    // The stash a preservation of this merge makes of the member's uncommitted work.
    git::GitPreservationStashEvidence stash_work() const {
        ws.write("libs/b", "merged.txt", "edited by the user\n");
        const auto made = git.stash_for_merge_preservation(b(), {record.merge_id, true, 1700000000123});
        EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
        const auto listed = git.preservation_stashes(b(), record.merge_id);
        EXPECT_TRUE(listed && listed->size() == 1);
        return listed && listed->size() == 1 ? listed->front() : git::GitPreservationStashEvidence{};
    }
};

}  // namespace qvt::test::preserving
