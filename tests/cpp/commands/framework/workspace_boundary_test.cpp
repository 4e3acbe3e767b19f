/*
 * Runs the workspace boundary sync on a real repository and checks its two results: the managed
 * exclude block for the manifest's members, and the staged configuration.
 */
#include <gtest/gtest.h>

#include "commands/framework/workspace_boundary.hpp"
#include "filesystem/native.hpp"
#include "git/git2_repository.hpp"
#include "records/exclude_block.hpp"
#include "support/git_fixture.hpp"

namespace qvt::commands::framework {
namespace {

TEST(WorkspaceBoundary, RefreshesTheExcludeBlockThenStagesConf) {
    test::GitFixture repo;
    const filesystem::FileSystemPtr fs = filesystem::NativeFileSystem::create();
    const git::Git2Repository git = git::Git2Repository::create();
    test::write_file(repo.path() / ".git/info/exclude", "*.log\n");
    test::write_file(repo.path() / "qvt.conf/qvt.yml", "x: 1\n");
    records::ManifestArtifact manifest;
    records::ManifestMember member;
    member.id = "mem_a";
    member.path = "app";
    member.source_id = "src_a";
    member.active = true;
    manifest.members = {member};

    ASSERT_TRUE(sync_workspace_boundary_in(*fs, git, git, repo.path(), manifest, {}).has_value());
    // The user's own *.log line stays in front, and the block listing the active member's path
    // follows it.
    EXPECT_EQ(test::read_file(repo.path() / ".git/info/exclude"),
              "*.log\n" + records::managed_exclude_block({"app"}).value() + "\n");
    // The A in the first column means the file is in the index as new; the blank after it means
    // that the working copy matches.
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "A  qvt.conf/qvt.yml");
}

}  // namespace
}  // namespace qvt::commands::framework
