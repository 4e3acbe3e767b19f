#pragma once

// A root repository for the completed golden record, rewritten onto the root's real commits: the
// baseline lock committed, the baseline boundary in the exclude file, and the record's root result
// at that commit with no evidence commit recorded. Shared by the publication view tests and the
// open-merge status tests.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "merge/integration/candidate.hpp"
#include "merge/integration/publication_view.hpp"
#include "support/git_fixture.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/merge_records.hpp"

namespace qvt::merge::integration::test_support {

struct PublishedRoot {
    test::GitFixture repo{"root"};
    filesystem::FileSystemPtr service = filesystem::NativeFileSystem::create();
    git::Git2Repository git = (test::isolate_libgit2_configuration(), git::Git2Repository::create());
    merge_record::v1::MergeOperationRecordV1 record = test::completed_record();
    std::string parent;

    PublishedRoot() {
        const auto& candidate = *record.publication->candidate;
        repo.write("qvt.conf/qvt.lock.yml", candidate.baseline_lock_yaml);
        repo.write(".git/info/exclude", candidate.baseline_boundary_text);
        parent = repo.commit_all("baseline");
        auto& root_row = record.participants.at("@root");
        root_row.before_commit = parent;
        root_row.source_commit = parent;
        root_row.resulting_commit = parent;
        record.baseline.root_head = parent;
        record.publication->composition_commit.reset();
        record.publication->composition_tree.reset();
        record.publication->candidate_hashes.clear();
    }
    [[nodiscard]] merge_record::MergeStatusRecordView view() const {
        return merge_record::MergeStatusRecordView::of(record);
    }
    [[nodiscard]] std::vector<git::GitCandidateFile> files() const { return *candidate_files(record); }
    // The evidence commit of the candidate files on the parent, made without touching the
    // worktree, the index or the exclude file, as publication makes it first.
    std::string commit_evidence() {
        auto made =
            git.commit_qvt_paths_checked(repo.str(), {parent, std::nullopt, 1'600'000'000'000}, files(),
                                         composition_message(record));
        EXPECT_TRUE(made.has_value()) << made.error().display();
        return made ? made->commit : std::string();
    }
    // The candidate's files and boundary written to the root, then its evidence commit made.
    std::string publish() {
        for (const auto& file : files()) {
            repo.write(file.path, file.bytes);
        }
        repo.write(".git/info/exclude", record.publication->candidate->boundary_text);
        return commit_evidence();
    }
    [[nodiscard]] std::optional<RootEvidenceObservation> observe() const {
        auto observed = observe_root_evidence_view(git, repo.path(), view());
        EXPECT_TRUE(observed.has_value()) << observed.error().display();
        return observed ? *observed : std::nullopt;
    }
};

}  // namespace qvt::merge::integration::test_support
