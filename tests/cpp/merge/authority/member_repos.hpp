#pragma once

// Member repositories of a workspace built with `git`, with the rows and pending actions a merge
// record would hold for them, for the tests of the forward lane's live reads.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "git/git2_repository.hpp"
#include "merge_record/integration/intent.hpp"
#include "merge_record/v1/record.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qvt::test::member_repos {

namespace mv1 = merge_record::v1;
namespace integration = merge_record::integration;

inline const std::string kMergeMessage = "Merge feature into mem_a\n\nQVT-Merge-ID: merge-1";

// A workspace root holding member repositories at relative paths.
class Workspace {
public:
    Workspace() : root_(std::filesystem::canonical(tmp_.path())) { isolate_git_environment(); }

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }

    // `git init` on branch main at `relative`, with one commit of a.txt ("base").
    std::string init(const std::string& relative) {
        const std::filesystem::path repo = root_ / relative;
        git_output({"init", "-q", "-b", "main", repo.string()});
        git(relative, {"config", "user.name", "Member User"});
        git(relative, {"config", "user.email", "member@example.invalid"});
        return commit(relative, "a.txt", "base\n", "base");
    }
    std::string git(const std::string& relative, const std::vector<std::string>& arguments,
                    std::vector<std::string> environment = {}) const {
        std::vector<std::string> full = {"-C", (root_ / relative).string()};
        full.insert(full.end(), arguments.begin(), arguments.end());
        if (environment.empty()) {
            const std::string date = next_git_date();
            environment = {"GIT_AUTHOR_DATE=" + date, "GIT_COMMITTER_DATE=" + date};
        }
        return git_output(full, environment);
    }
    [[nodiscard]] GitCommandResult try_git(const std::string& relative, const std::vector<std::string>& arguments) const {
        std::vector<std::string> full = {"-C", (root_ / relative).string()};
        full.insert(full.end(), arguments.begin(), arguments.end());
        const std::string date = next_git_date();
        return run_git_command(full, {"GIT_AUTHOR_DATE=" + date, "GIT_COMMITTER_DATE=" + date});
    }
    void write(const std::string& relative, const std::string& file, const std::string& contents) const {
        write_file(root_ / relative / file, contents);
    }
    std::string commit(const std::string& relative, const std::string& file, const std::string& contents,
                       const std::string& message) const {
        write(relative, file, contents);
        git(relative, {"add", "-A"});
        git(relative, {"commit", "-q", "-m", message});
        return git(relative, {"rev-parse", "HEAD"});
    }
    // A commit of `file` on a new branch `branch` started at `from`; HEAD stays on main.
    std::string side_commit(const std::string& relative, const std::string& branch, const std::string& from,
                            const std::string& file, const std::string& contents) const {
        git(relative, {"checkout", "-q", "-b", branch, from});
        const std::string made = commit(relative, file, contents, "side " + file);
        git(relative, {"checkout", "-q", "main"});
        return made;
    }

private:
    TempDir tmp_;
    std::filesystem::path root_;
};

// A planned member row for `relative`, merging `source` into main at `before`.
inline mv1::MergeParticipantRecord planned_row(const std::string& relative, const std::string& before,
                                               const std::string& source) {
    mv1::MergeParticipantRecord row;
    row.path = relative;
    row.target_kind = mv1::MergeTargetKind::Member;
    row.target_branch = "main";
    row.before_commit = before;
    row.source_commit = source;
    row.commit_message = kMergeMessage;
    row.state = mv1::ParticipantState::Planned;
    return row;
}

// The pending action the lifecycle journals for a planned row: the backend's own analysis and
// preparation, under `no_ff` when asked.
inline mv1::PendingMergeAction prepared_action(const git::GitRepository& git, const std::filesystem::path& repo,
                                               const mv1::MergeParticipantRecord& row, bool no_ff = false) {
    const auto analysis = git.merge_analysis(repo.string(), row.target_branch, row.source_commit);
    EXPECT_TRUE(analysis.has_value());
    const auto prepared = git.prepare_merge_upstream_mode_checked(
        repo.string(), git::GitPrepareMergeInputs{row.target_branch, row.before_commit, row.source_commit, std::nullopt,
                                         1'600'000'000'000},
        no_ff);
    EXPECT_TRUE(prepared.has_value()) << (prepared ? "" : prepared.error().message());
    git::GitMergeClass merge_class = analysis ? analysis->merge_class : git::GitMergeClass::UpToDate;
    if (no_ff && merge_class == git::GitMergeClass::FastForward) {
        merge_class = git::GitMergeClass::TrueMerge;
    }
    const auto integration = integration::PreparedIntegration::from_merge(
        integration::IntegrationIntent::from_record(row), merge_class,
        prepared ? *prepared : git::GitPreparedMerge::up_to_date());
    EXPECT_TRUE(integration.has_value());
    return integration ? integration->to_pending() : mv1::PendingMergeAction{};
}

// GIT_AUTHOR_* and GIT_COMMITTER_* that make `git` write the signatures a commit spec froze,
// the committer's time moved by `committer_shift` seconds.
inline std::vector<std::string> frozen_signature_environment(const mv1::PendingCommitSpec& spec,
                                                             std::int64_t committer_shift = 0) {
    const auto date = [](std::int64_t seconds, std::int32_t offset) {
        const std::int32_t magnitude = offset < 0 ? -offset : offset;
        char zone[24];
        std::snprintf(zone, sizeof zone, "%c%02d%02d", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
        return "@" + std::to_string(seconds) + " " + zone;
    };
    return {"GIT_AUTHOR_NAME=" + spec.author.name,
            "GIT_AUTHOR_EMAIL=" + spec.author.email,
            "GIT_AUTHOR_DATE=" + date(spec.author.time_seconds, spec.author.timezone_offset_minutes),
            "GIT_COMMITTER_NAME=" + spec.committer.name,
            "GIT_COMMITTER_EMAIL=" + spec.committer.email,
            "GIT_COMMITTER_DATE=" + date(spec.committer.time_seconds + committer_shift,
                                         spec.committer.timezone_offset_minutes)};
}

// Writes, with `git commit-tree`, the commit `spec` froze over the current index with parents
// `first` and `second` and the merge message, without moving any ref; answers its id.
inline std::string write_frozen_commit(const Workspace& ws, const std::string& relative,
                                       const mv1::PendingCommitSpec& spec, const std::string& first,
                                       const std::string& second, std::int64_t committer_shift = 0) {
    ws.write(relative, ".git/qvt-test-message", kMergeMessage);
    const std::string tree = ws.git(relative, {"write-tree"});
    EXPECT_EQ(tree, spec.tree_oid);
    return ws.git(relative,
                  {"commit-tree", tree, "-p", first, "-p", second, "-F",
                   (ws.root() / relative / ".git" / "qvt-test-message").string()},
                  frozen_signature_environment(spec, committer_shift));
}

}  // namespace qvt::test::member_repos
