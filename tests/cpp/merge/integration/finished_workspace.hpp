/*
 * Puts a workspace on disk and rewrites the finished record to describe it, so an observation can
 * compare record and live Git state. The constructor commits the baseline texts at the root,
 * creates both members inside it, then copies the commits it has just made into the participant
 * rows. snapshot() binds the current record to the root path, and observe() issues a resume-start
 * request against a fresh snapshot and passes both on to observe_finalization. A change to
 * `record` between two calls is therefore seen by the second.
 */
#pragma once

// The finished golden record's workspace on disk, shared by the finalization and publication
// observer tests.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "filesystem/native.hpp"
#include "finished_records.hpp"
#include "git/git2_repository.hpp"
#include "merge/integration/finalization_observer.hpp"
#include "support/git_fixture.hpp"
#include "support/git_libgit2_isolation.hpp"

namespace qvt::merge::integration::finalization {

namespace mv1 = merge_record::v1;
using authority::ObservationKind;

// A workspace on disk for the finished golden record: the root repository with the baseline
// manifest and lock committed, and one real repository per member whose merge result is its HEAD.
struct FinishedWorkspace {
    test::GitFixture root{"ws"};
    filesystem::FileSystemPtr service = filesystem::NativeFileSystem::create();
    // The comma operator runs the libgit2 isolation before the repository object is created; as a
    // member initializer it also runs ahead of the constructor body.
    git::Git2Repository git = (test::isolate_libgit2_configuration(), git::Git2Repository::create());
    mv1::MergeOperationRecordV1 record = test::integration::finished_record();
    std::optional<model::OperationAttribution> attribution;
    publication::MarkerIdSource marker_ids;

    explicit FinishedWorkspace(bool root_selected) {
        root.write("qvt.conf/qvt.yml", *record.baseline.manifest_yaml);
        root.write("qvt.conf/qvt.lock.yml", *record.baseline.lock_yaml);
        // Keeps the member repositories, created further down inside the root's working tree, from
        // showing up there as untracked files.
        root.write(".git/info/exclude", "/apps/\n/libs/\n");
        const std::string root_head = root.commit_all("workspace");
        record.baseline.root_head = root_head;
        for (const auto& [id, path] : {std::pair{"mem_a", "apps/a"}, std::pair{"mem_b", "libs/b"}}) {
            const std::string dir = (root.path() / path).string();
            test::git_output({"init", "-q", "-b", "main", dir});
            test::git_output({"-C", dir, "commit", "-q", "--allow-empty", "-m", "before"});
            const std::string before = test::git_output({"-C", dir, "rev-parse", "HEAD"});
            std::string result = before;
            // mem_a gets a second commit and ends as Merged, while mem_b stays at its first one
            // and ends as UpToDate, so both kinds of row are covered.
            if (std::string(id) == "mem_a") {
                test::git_output({"-C", dir, "commit", "-q", "--allow-empty", "-m", "merged"});
                result = test::git_output({"-C", dir, "rev-parse", "HEAD"});
            }
            auto& row = record.participants.at(id);
            row.target_branch = "main";
            row.before_commit = before;
            row.resulting_commit = result;
            row.state = result == before ? mv1::ParticipantState::UpToDate : mv1::ParticipantState::Merged;
        }
        auto& root_row = record.participants.at("@root");
        root_row.before_commit = root_head;
        root_row.resulting_commit = root_head;
        // Comes after the "@root" row was filled in, because members_only() erases that row and
        // at() would throw on it.
        if (!root_selected) {
            record = test::integration::members_only(record);
        }
    }
    [[nodiscard]] authority::StoredV1Record snapshot() const { return test::snapshot_of(record, root.path()); }
    [[nodiscard]] model::Result<authority::BoundExactObservation> observe(ObservationKind::Kind kind) const {
        const auto held = snapshot();
        auto request = authority::BoundObservationRequest::issue(held, authority::V1LifecycleRequest::ResumeStart,
                                                                 ObservationKind{kind, {}});
        EXPECT_TRUE(request.has_value());
        return observe_finalization(git, *service, attribution, held, *request, marker_ids);
    }
};

}  // namespace qvt::merge::integration::finalization
