#include "local_clone/inventory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "local_clone/copy_record.hpp"
#include "local_clone/git_config.hpp"
#include "filesystem/native.hpp"
#include "records/store.hpp"
#include "repo_inspect/inspector.hpp"
#include "support/git_fixture.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/hand_workspace.hpp"
#include "support/temp_dir.hpp"
#include "support/services.hpp"

namespace qvt::local_clone {
namespace {

namespace fs = std::filesystem;
using repo_inspect::RepoKey;

void init_repo(const fs::path& path, bool bare = false) {
    fs::create_directories(path);
    std::vector<std::string> args{"init", "-q", "-b", "main"};
    if (bare) {
        args.emplace_back("--bare");
    }
    args.push_back(path.string());
    qvt::test::git_output(args);
}

std::vector<std::pair<std::string, std::string>> found(const fs::path& root, std::vector<Exclusion> exclusions = {}) {
    const auto manifest = records::store::read_manifest_in(test::native_file_system(), root);
    auto included = included_repositories(root, exclusions, manifest ? &*manifest : nullptr);
    EXPECT_TRUE(included) << included.error();
    std::vector<std::pair<std::string, std::string>> out;
    for (const IncludedRepository& r : *included) {
        out.emplace_back(r.label(), r.relative_git_dir().string());
    }
    return out;
}

TEST(IncludedRepositories, RootMembersNestedAndBare) {
    qvt::test::HandWorkspace workspace;
    const fs::path root = workspace.root();
    workspace.declare("mem_core", "libs/core");
    workspace.declare("mem_empty", "empty-member");
    workspace.write_manifest_only();
    init_repo(root / "a" / "b");
    init_repo(root / "a-b");
    init_repo(root / "libs" / "core");
    init_repo(root / "libs" / "core" / "inner");  // a member's own business
    init_repo(root / "store.git", true);
    init_repo(root / "store.git" / "below");  // never walked: inside a bare repository
    init_repo(root / "nested");
    init_repo(root / "nested" / "deeper");
    fs::create_directories(root / "empty-member");
    init_repo(root / "empty-member" / "sub");  // a member without a repository is not walked either
    init_repo(root / ".qvt" / "merge" / "x");  // excluded
    init_repo(root / ".qvt" / "other");
    fs::create_directory_symlink(root / "nested", root / "link");
    const std::vector<std::pair<std::string, std::string>> expected{
        {"@root", ".git"},
        {"nested:.qvt/other", ".qvt/other/.git"},
        {"nested:a/b", "a/b/.git"},  // a/b sorts before a-b by components
        {"nested:a-b", "a-b/.git"},
        {"mem_core", "libs/core/.git"},
        {"nested:nested", "nested/.git"},
        {"nested:nested/deeper", "nested/deeper/.git"},
        {"nested:store.git", "store.git"},
    };
    EXPECT_EQ(found(root, {Exclusion{".qvt/merge"}}), expected);

    // Without a readable manifest every repository but the root is nested.
    fs::remove(root / "qvt.conf" / "qvt.yml");
    auto without = found(root, {Exclusion{".qvt/merge"}});
    ASSERT_GE(without.size(), 6U);
    EXPECT_EQ(without[4].first, "nested:empty-member/sub");
    EXPECT_EQ(without[5].first, "nested:libs/core");
}

TEST(Exclusions, TheTenFixedPathsThenWorktrees) {
    auto none = verbatim_exclusions({});
    ASSERT_EQ(none.size(), 10U);
    EXPECT_EQ(none.front().path, fs::path(".qvt/local-family.yml"));
    EXPECT_EQ(none.back().path, fs::path("qvt.conf/qvt.yml"));
    auto some = verbatim_exclusions({".git", "libs/core/.git"});
    ASSERT_EQ(some.size(), 12U);
    EXPECT_EQ(some[10].path, fs::path(".git/worktrees"));
    EXPECT_EQ(some[11].path, fs::path("libs/core/.git/worktrees"));
}

class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override { qvt::test::isolate_libgit2_configuration(); }
};

TEST_F(SnapshotTest, CapturesAndRechecks) {
    qvt::test::GitFixture repo("ws");
    const fs::path root = repo.path();
    qvt::test::write_file(root / "qvt.conf" / "qvt.yml", "schema: qvt.workspace/v0\n");
    repo.commit_all("first");
    repo.git({"branch", "zeta"});
    repo.git({"remote", "add", "origin", "/somewhere"});
    const repo_inspect::LocalRepoInspector inspector;
    const auto manifest_bytes = [&] { return filesystem::NativeFileSystem::create()->read(root / "qvt.conf" / "qvt.yml"); };
    auto included = included_repositories(root, {}, nullptr);
    ASSERT_TRUE(included);
    auto before = snapshot(test::native_file_system(), inspector, root, *included, std::nullopt, manifest_bytes());
    ASSERT_TRUE(before) << before.error().display();
    ASSERT_EQ(before->captured.size(), 1U);
    EXPECT_EQ(before->captured[0].branches, (std::vector<std::string>{"main", "zeta"}));
    EXPECT_EQ(before->captured[0].remotes, std::vector<std::string>{"origin"});
    EXPECT_EQ(before->captured[0].head->to_hex(), repo.rev("HEAD"));
    EXPECT_TRUE(before->configuration_digest.starts_with("sha256:"));
    EXPECT_EQ(before->configuration_digest.size(), 71U);
    EXPECT_TRUE(recheck(*before, *before));

    struct Case {
        std::function<void()> change;
        std::string message;
    };
    const std::vector<Case> cases{
        {[&] { repo.git({"branch", "later"}); }, "source drift: repository @root changed"},
        {[&] { qvt::test::write_file(root / "qvt.conf" / "qvt.lock.yml", "x"); },
         "source drift: the source manifest or lock changed"},
    };
    for (const Case& c : cases) {
        c.change();
        auto after = snapshot(test::native_file_system(), inspector, root, *included, std::nullopt, manifest_bytes());
        ASSERT_TRUE(after);
        auto drift = recheck(*before, *after);
        ASSERT_FALSE(drift);
        EXPECT_EQ(drift.error().display(), c.message);
    }
    auto merged = *before;
    merged.open_merge = "m1";
    EXPECT_EQ(recheck(*before, merged).error().display(), "source drift: the source's open qvt merge state changed");
    auto reordered = *before;
    reordered.captured.push_back(before->captured[0]);
    reordered.captured[1].key = RepoKey::member("mem_x");
    EXPECT_EQ(recheck(*before, reordered).error().display(), "source drift: repository mem_x appeared");
    EXPECT_EQ(recheck(reordered, *before).error().display(), "source drift: repository mem_x is gone");
}

TEST(OriginIsKept, UrlTable) {
    struct Case {
        const char* url;
        bool kept;
    } cases[] = {
        {"git@example.com:team/repo.git", true},
        {"https://example.com/repo.git", true},
        {"https://user@example.com/repo.git", true},
        {"https://user:secret@example.com/repo.git", false},
        {"ssh://a:b@host/x?y@z", false},
        {"https://host/path:with@colon", true},
        {"/abs/path", false},
        {"~/repo", false},
        {"./rel", false},
        {"../rel", false},
        {"C:/repo", false},
        {"c:\\repo", false},
        {"relative", false},
        {"", false},
        {"FILE:///x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(origin_is_kept(c.url), c.kept) << c.url;
    }
}

TEST_F(SnapshotTest, DestinationGitRemovesLocalAndPasswordUrlsOnly) {
    qvt::test::GitFixture repo("clone");
    repo.git({"remote", "add", "upstream", "/local/up"});
    repo.git({"remote", "add", "origin", "../sibling"});
    repo.git({"config", "remote.origin.pushurl", "/also/local"});
    repo.git({"remote", "add", "public", "git@example.com:x.git"});
    repo.git({"config", "--add", "remote.multi.url", "/one"});
    repo.git({"config", "--add", "remote.multi.url", "/two"});
    auto removed = install_destination_git(repo.path(), {DestinationRepository{"@root", ""}});
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_EQ(*removed, (std::vector<std::string>{"@root: multi", "@root: origin", "@root: upstream"}));
    EXPECT_EQ(repo.try_git({"config", "--get-all", "remote.multi.url"}).exit_code, 1);
    EXPECT_EQ(repo.try_git({"config", "--get", "remote.origin.pushurl"}).exit_code, 1);
    EXPECT_EQ(repo.git({"config", "--get", "remote.public.url"}), "git@example.com:x.git");
    EXPECT_FALSE(repo.git({"config", "--get", "remote.origin.fetch"}).empty());  // the remote stays, without a URL

    auto missing = install_destination_git(repo.path(), {DestinationRepository{"mem_x", "nowhere"}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().display().starts_with("configuration: " + (repo.path() / "nowhere").string() + ": "));
}

TEST(CopyRecord, EscapesSpellsAndWrites) {
    EXPECT_EQ(copy_record::escape_path("a b%c\td\xC3\xA9"), "a b%25c%09d%C3%A9");
    EXPECT_EQ(copy_record::encode_source({repo_inspect::RootSource::Reflog{"refs/heads/main", 3}}),
              "reflog:3:refs/heads/main");
    EXPECT_EQ(copy_record::encode_source({repo_inspect::RootSource::Stash{0}}), "stash:0");
    EXPECT_EQ(copy_record::encode_source({repo_inspect::RootSource::CoordinationRecord{"r", "o"}}), "record:o:r");
    EXPECT_EQ(copy_record::entry_path("/w", "/"), std::nullopt);
    EXPECT_EQ(copy_record::entry_path("/w", "dir/"), std::optional<fs::path>("/w/dir"));

    qvt::test::TempDir dir;
    copy_record::CopyRecord record{"fam_1", "alloc_1", ".", "verbatim", {}};
    ASSERT_TRUE(copy_record::write(qvt::test::native_file_system(), dir.path(), record));
    EXPECT_EQ(qvt::test::read_file(dir.path() / ".qvt" / "local-clone-copy.yml"),
              "schema: qvt.local-clone-copy/v1\nfamily_id: fam_1\nallocation_id: alloc_1\nsource_path: .\n"
              "mode: verbatim\nrepositories: []\n");
    auto id = repo_inspect::ObjectId::parse_hex(repo_inspect::ObjectFormat::Sha1, std::string(40, 'a'));
    record.repositories.push_back(copy_record::RepositoryCopy{
        RepoKey::root(), {repo_inspect::ProtectedRoot{*id, {repo_inspect::RootSource::Head{}}}},
        {copy_record::CopiedEntry{"new file", copy_record::Fingerprint{12, -1, 500000000, 7},
                                  repo_inspect::WorkKind::Untracked}}});
    record.repositories.push_back(copy_record::RepositoryCopy{RepoKey::member("nested:x"), {}, {}});
    auto text = copy_record::encode(record);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("- key: '@root'\n  roots:\n  - source: head\n    format: sha1\n    oid: "
                         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n  entries:\n  - path: new file\n    kind: "
                         "untracked\n    size: 12\n    mtime_secs: -1\n    mtime_nanos: 500000000\n    inode: 7\n"),
              std::string::npos)
        << *text;
    EXPECT_NE(text->find("- key: nested:x\n  roots: []\n  entries: []\n"), std::string::npos) << *text;

    // A planted link at the record's name is replaced, never written through.
    qvt::test::write_file(dir.path() / "outside.txt", "keep");
    fs::remove(dir.path() / ".qvt" / "local-clone-copy.yml");
    fs::create_symlink(dir.path() / "outside.txt", dir.path() / ".qvt" / "local-clone-copy.yml");
    ASSERT_TRUE(copy_record::write(qvt::test::native_file_system(), dir.path(), record));
    EXPECT_EQ(qvt::test::read_file(dir.path() / "outside.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir.path() / ".qvt" / "local-clone-copy.yml"));
}

TEST(Fingerprint, BeforeTheEpoch) {
    qvt::test::TempDir dir;
    qvt::test::write_file(dir.path() / "f", "abc");
    const struct timespec times[2] = {{-2, 500000000}, {-2, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "f").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    auto print = copy_record::Fingerprint::of(dir.path() / "f");
    ASSERT_TRUE(print);
    EXPECT_EQ(print->size, 3U);
    EXPECT_EQ(print->mtime_secs, -1);
    EXPECT_EQ(print->mtime_nanos, 500000000U);
    EXPECT_FALSE(copy_record::Fingerprint::of(dir.path() / "missing"));
}

}  // namespace
}  // namespace qvt::local_clone
