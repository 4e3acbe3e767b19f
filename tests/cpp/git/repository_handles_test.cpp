#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "git/git2_repository.hpp"
#include "git_test_env.hpp"
#include "support/environment_variable.hpp"
#include "support/ext4_image.hpp"
#include "support/temp_dir.hpp"

namespace qvt::git::test {
namespace {

using qvt::test::GitFixture;

// A kept opening is trusted only once the files it read have settled (their change time a tick
// behind the opening); a fixture made a moment ago has to wait that long.
void let_files_settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
}

struct Facts {
    std::optional<std::string> head;
    std::optional<std::string> branch;
    std::optional<std::string> main_ref;
    std::size_t staged = 0;
    std::size_t untracked = 0;
    bool repository = false;
};

Facts read_facts(const Git2Repository& git, const std::string& path) {
    Facts facts;
    facts.repository = git.is_repository(path).value();
    if (!facts.repository) {
        return facts;
    }
    const GitHeadState head = git.head(path).value();
    facts.head = head.commit;
    facts.branch = head.branch;
    facts.main_ref = git.read_ref(path, "refs/heads/main").value();
    const GitStatus status = git.status(path).value();
    facts.staged = status.staged;
    facts.untracked = status.untracked;
    return facts;
}

struct Change {
    std::string name;
    // Changes the repository with plain git (or the file system) between two reads of one backend.
    std::function<void(const GitFixture&)> make;
    // What the second read must see.
    std::function<void(const Facts& before, const Facts& after, const GitFixture&)> seen;
    // Variables set for the second read, after `make` (and put back when the test ends)...
    std::function<std::vector<std::pair<std::string, std::string>>()> environment = {};
    // ...or for both reads.
    bool environment_from_the_start = false;
};

std::vector<Change> changes() {
    return {
        {"CommitByPlainGit",
         [](const GitFixture& repo) { repo.commit_file("next.txt", "next\n", "next"); },
         [](const Facts& before, const Facts& after, const GitFixture& repo) {
             EXPECT_NE(after.head, before.head);
             EXPECT_EQ(after.head, repo.rev("HEAD"));
             EXPECT_EQ(after.main_ref, repo.rev("HEAD"));
         }},
        {"BranchRefMovedBack",
         [](const GitFixture& repo) { repo.git({"update-ref", "refs/heads/main", "HEAD~1"}); },
         [](const Facts& before, const Facts& after, const GitFixture& repo) {
             EXPECT_NE(after.main_ref, before.main_ref);
             EXPECT_EQ(after.main_ref, repo.rev("HEAD"));
             EXPECT_EQ(after.head, repo.rev("HEAD"));
         }},
        {"OtherBranchCheckedOut",
         [](const GitFixture& repo) { repo.git({"checkout", "-q", "-b", "other", "HEAD~1"}); },
         [](const Facts&, const Facts& after, const GitFixture& repo) {
             EXPECT_EQ(after.branch, "other");
             EXPECT_EQ(after.head, repo.rev("other"));
         }},
        {"FileStaged",
         [](const GitFixture& repo) {
             repo.write("staged.txt", "staged\n");
             repo.git({"add", "staged.txt"});
         },
         [](const Facts& before, const Facts& after, const GitFixture&) {
             EXPECT_EQ(before.staged, 0U);
             EXPECT_EQ(after.staged, 1U);
         }},
        {"IgnoreRuleAddedToTheConfiguration",
         [](const GitFixture& repo) {
             repo.write(".git/extra-excludes", "loose.tmp\n");
             repo.git({"config", "core.excludesFile", (repo.path() / ".git" / "extra-excludes").string()});
         },
         [](const Facts& before, const Facts& after, const GitFixture&) {
             EXPECT_EQ(before.untracked, 1U);
             EXPECT_EQ(after.untracked, 0U);
         }},
        {"IgnoreFileChanged",
         [](const GitFixture& repo) { repo.write(".git/info/exclude", "loose.tmp\n"); },
         [](const Facts& before, const Facts& after, const GitFixture&) {
             EXPECT_EQ(before.untracked, 1U);
             EXPECT_EQ(after.untracked, 0U);
         }},
        // libgit2 takes the user's and the system's configuration from the isolated home: its
        // `.gitconfig` (which the fixtures' git commands write too) and `gitconfig`, absent until
        // a test makes it.
        {"IgnoreRuleAddedToTheUserConfiguration",
         [](const GitFixture& repo) {
             repo.write(".git/user-excludes", "loose.tmp\n");
             std::ofstream(qvt::test::isolated_home() / ".gitconfig", std::ios::app)
                 << "[core]\n\texcludesFile = " << (repo.path() / ".git" / "user-excludes").string() << "\n";
         },
         [](const Facts& before, const Facts& after, const GitFixture&) {
             EXPECT_EQ(before.untracked, 1U);
             EXPECT_EQ(after.untracked, 0U);
         }},
        // Read as git reads it: only where `GIT_CONFIG_NOSYSTEM` does not turn it off.
        {"IgnoreRuleInASystemConfigurationMadeSinceTheOpening",
         [](const GitFixture& repo) {
             repo.write(".git/system-excludes", "loose.tmp\n");
             std::ofstream(qvt::test::isolated_home() / "gitconfig")
                 << "[core]\n\texcludesFile = " << (repo.path() / ".git" / "system-excludes").string() << "\n";
         },
         [](const Facts& before, const Facts& after, const GitFixture&) {
             EXPECT_EQ(before.untracked, 1U);
             EXPECT_EQ(after.untracked, 0U);
         },
         [] { return std::vector<std::pair<std::string, std::string>>{{"GIT_CONFIG_NOSYSTEM", "0"}}; }, true},
        // A read under a configuration the environment gives is not served by an opening made
        // without it.
        {"IgnoreRuleGivenByTheEnvironment",
         [](const GitFixture&) {
             std::ofstream(qvt::test::isolated_home() / "environment-excludes") << "loose.tmp\n";
         },
         [](const Facts& before, const Facts& after, const GitFixture&) {
             EXPECT_EQ(before.untracked, 1U);
             EXPECT_EQ(after.untracked, 0U);
         },
         [] {
             return std::vector<std::pair<std::string, std::string>>{
                 {"GIT_CONFIG_PARAMETERS", "'core.excludesFile'='~/environment-excludes'"}};
         }},
        // The file the environment names appears since the opening.
        {"IgnoreRuleInTheGlobalFileTheEnvironmentNames",
         [](const GitFixture&) {
             std::ofstream(qvt::test::isolated_home() / "environment-excludes") << "loose.tmp\n";
             std::ofstream(qvt::test::isolated_home() / "environment-config")
                 << "[core]\n\texcludesFile = ~/environment-excludes\n";
         },
         [](const Facts& before, const Facts& after, const GitFixture&) {
             EXPECT_EQ(before.untracked, 1U);
             EXPECT_EQ(after.untracked, 0U);
         },
         [] {
             return std::vector<std::pair<std::string, std::string>>{
                 {"GIT_CONFIG_GLOBAL", (qvt::test::isolated_home() / "environment-config").string()}};
         },
         true},
        {"RepositoryRemoved",
         [](const GitFixture& repo) { std::filesystem::remove_all(repo.path() / ".git"); },
         [](const Facts&, const Facts& after, const GitFixture&) { EXPECT_FALSE(after.repository); }},
        {"ReplacedByAnotherRepository",
         [](const GitFixture& repo) {
             std::filesystem::remove_all(repo.path() / ".git");
             repo.git({"init", "-q", "-b", "main"});
             repo.git({"config", "user.name", "Other"});
             repo.git({"config", "user.email", "other@example.invalid"});
             repo.commit_file("other.txt", "another history\n", "another root");
         },
         [](const Facts& before, const Facts& after, const GitFixture& repo) {
             EXPECT_NE(after.head, before.head);
             EXPECT_EQ(after.head, repo.rev("HEAD"));
             EXPECT_EQ(after.main_ref, repo.rev("HEAD"));
         }},
    };
}

// The shared configuration files as a test found them, put back when it ends: a change to them
// must not reach the tests after it.
class SharedConfigurationRestored {
public:
    SharedConfigurationRestored() {
        for (const char* name : {".gitconfig", "gitconfig", "config"}) {
            const std::filesystem::path path = qvt::test::isolated_home() / name;
            std::optional<std::string> text;
            if (std::filesystem::exists(path)) {
                std::ifstream in(path);
                text.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            saved_.emplace_back(path, std::move(text));
        }
    }
    SharedConfigurationRestored(const SharedConfigurationRestored&) = delete;
    SharedConfigurationRestored& operator=(const SharedConfigurationRestored&) = delete;
    ~SharedConfigurationRestored() {
        for (const auto& [path, text] : saved_) {
            if (text) {
                std::ofstream(path, std::ios::trunc) << *text;
            } else {
                std::filesystem::remove(path);
            }
        }
    }

private:
    std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> saved_;
};

class RepositoryHandlesSeeChanges : public ::testing::TestWithParam<Change> {};

// One backend, as one command holds it: its reads keep the repository open between them, and a
// change made by plain git in between is read as a fresh opening would read it.
TEST_P(RepositoryHandlesSeeChanges, ASecondReadSeesWhatPlainGitChanged) {
    const SharedConfigurationRestored restored;
    // The user's configuration is there before the first opening, so that a change to it is a
    // change to a file the opening read.
    std::ofstream(qvt::test::isolated_home() / ".gitconfig", std::ios::app).flush();
    GitFixture repo;
    repo.commit_file("a.txt", "alpha\n", "first");
    repo.commit_file("b.txt", "bravo\n", "second");
    repo.write("loose.tmp", "untracked\n");
    let_files_settle();
    const Git2Repository git = Git2Repository::create();
    std::vector<std::unique_ptr<qvt::test::EnvironmentVariableSetting>> given;
    const auto give_environment = [&] {
        if (GetParam().environment) {
            for (const auto& [name, value] : GetParam().environment()) {
                given.push_back(std::make_unique<qvt::test::EnvironmentVariableSetting>(name, value.c_str()));
            }
        }
    };
    if (GetParam().environment_from_the_start) {
        give_environment();
    }

    const Facts before = read_facts(git, repo.str());
    ASSERT_TRUE(before.repository);
    EXPECT_EQ(before.untracked, 1U);
    // The reads after the first took the kept opening: what follows tests a reused handle.
    const RepositoryHandles::Counts kept = git.repository_handle_counts();
    EXPECT_EQ(kept.opened, 1U);
    EXPECT_GE(kept.reused, 3U);

    GetParam().make(repo);
    if (!GetParam().environment_from_the_start) {
        give_environment();
    }
    const Facts after = read_facts(git, repo.str());
    GetParam().seen(before, after, repo);
}

INSTANTIATE_TEST_SUITE_P(Changes, RepositoryHandlesSeeChanges, ::testing::ValuesIn(changes()),
                         [](const ::testing::TestParamInfo<Change>& param) { return param.param.name; });

TEST(RepositoryHandles, AConfigurationThatIncludesAnotherFileIsNeverKept) {
    GitFixture repo;
    repo.commit_file("a.txt", "alpha\n", "first");
    repo.write(".git/included", "[core]\n\tfilemode = true\n");
    repo.git({"config", "include.path", "included"});
    let_files_settle();
    const Git2Repository git = Git2Repository::create();
    ASSERT_TRUE(git.head(repo.str()).has_value());
    ASSERT_TRUE(git.head(repo.str()).has_value());
    EXPECT_EQ(git.repository_handle_counts().reused, 0U);
}

// Each handle kept counts its repository's pack files against the files the handles may hold open:
// a repository of two packs takes the room of two of one, and the least recently used goes first.
TEST(RepositoryHandles, APackedRepositoryCountsEachOfItsPacksAgainstTheOpenFiles) {
    GitFixture two("two_packs");
    two.commit_file("a.txt", "alpha\n", "first");
    two.git({"repack", "-q", "-a", "-d"});
    two.commit_file("b.txt", "bravo\n", "second");
    two.git({"repack", "-q", "-d"});
    GitFixture one("one_pack");
    one.commit_file("a.txt", "alpha\n", "first");
    one.git({"repack", "-q", "-a", "-d"});
    GitFixture other("other_pack");
    other.commit_file("a.txt", "alpha\n", "first");
    other.git({"repack", "-q", "-a", "-d"});
    let_files_settle();
    const auto handles = RepositoryHandles::create_within(3, 0);
    const auto read = [&](const GitFixture& repo) { ASSERT_TRUE(handles->lease(repo.str()).has_value()); };
    read(two);
    read(one);  // three files: both kept
    read(two);
    read(one);
    EXPECT_EQ(handles->counts().reused, 2U);
    read(other);  // four: the least recently used, `two`, closed
    read(one);
    read(other);
    EXPECT_EQ(handles->counts().reused, 4U);
    read(two);
    const RepositoryHandles::Counts counts = handles->counts();
    EXPECT_EQ(counts.opened, 4U);
    EXPECT_EQ(counts.reused, 4U);
}

// By default the handles hold a workspace of more members than the least figure kept, so a second
// read over all of them in turn (as every command over the members makes) opens none again.
TEST(RepositoryHandles, ByDefaultAReadOverMoreRepositoriesThanTheLeastCapacityKeepsThemAll) {
    ensure_libgit2();
    constexpr std::size_t repositories = RepositoryHandles::least_capacity + 100;
    if (RepositoryHandles::kept_descriptors(open_file_limit()) < repositories) {
        GTEST_SKIP() << "the open-file limit " << open_file_limit() << " leaves no room for " << repositories
                     << " kept repositories";
    }
    const qvt::test::TempDir where;
    std::vector<std::string> paths;
    for (std::size_t index = 0; index < repositories; ++index) {
        // The least a Git directory is: its HEAD, objects and refs.
        const std::filesystem::path git_dir = where.path() / ("r" + std::to_string(index)) / ".git";
        std::filesystem::create_directories(git_dir / "objects");
        std::filesystem::create_directory(git_dir / "refs");
        qvt::test::write_file(git_dir / "HEAD", "ref: refs/heads/main\n");
        paths.push_back(git_dir.parent_path().string());
    }
    let_files_settle();
    const auto handles = RepositoryHandles::create();
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::string& path : paths) {
            ASSERT_TRUE(handles->lease(path).has_value()) << path;
        }
    }
    const RepositoryHandles::Counts counts = handles->counts();
    EXPECT_EQ(counts.opened, repositories);
    EXPECT_EQ(counts.reused, repositories);
}

// A configuration rewritten in place within one second on a file system that keeps times in whole
// seconds keeps its stamp: an opening taken between the two writes is not given for the second.
TEST(RepositoryHandles, AConfigurationRewrittenWithinItsSecondIsReadAgain) {
    qvt::test::WholeSecondsImage image;
    std::string why;
    if (!image.make_with_repository(why)) {
        GTEST_SKIP() << "no loop image: " << why;
    }
    const std::filesystem::path repo = image.repository();
    std::ofstream(repo / "loose.tmp") << "untracked\n";
    // Two exclude files of names of one length: the configurations naming them are of one length too.
    std::ofstream(image.root() / "ex-a") << "loose.tmp\n";
    std::ofstream(image.root() / "ex-b") << "";
    std::string plain;
    {
        std::ifstream in(repo / ".git" / "config");
        plain.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto configure = [&](const char* excludes) {
        std::ofstream(repo / ".git" / "config", std::ios::trunc)
            << plain << "[core]\n\texcludesFile = " << (image.root() / excludes).string() << "\n";
    };
    const auto stamp = qvt::test::seen_stamp;
    // Everything else the opening reads settled long before.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Early in a second, so that both writes and the read between them fall within it.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        std::this_thread::sleep_for(std::chrono::seconds(1) - (now % std::chrono::seconds(1)) +
                                    std::chrono::milliseconds(20));
        configure("ex-a");
        const auto written = stamp(repo / ".git" / "config");
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        const Git2Repository git = Git2Repository::create();
        ASSERT_EQ(QVT_ASSERT_OK(git.status(repo.string())).untracked, 0U);
        configure("ex-b");
        if (stamp(repo / ".git" / "config") != written) {
            continue;  // the second turned in between
        }
        EXPECT_EQ(QVT_ASSERT_OK(git.status(repo.string())).untracked, 1U);
        EXPECT_EQ(qvt::test::git_output({"-C", repo.string(), "status", "--porcelain"}), "?? loose.tmp");
        return;
    }
    GTEST_SKIP() << "the second turned between every two writes";
}

}  // namespace
}  // namespace qvt::git::test
