/*
 * Runs the repository code and the git program side by side and requires both to take their
 * settings from the same sources. Environment variables apply to the whole process, so the git
 * child processes and the library calls see the same values, and git's answer serves as the
 * expected one. The holder objects that set the variables must outlive every call being compared;
 * scopes are arranged so that they end with the case. One test crosses a table of settings with a
 * table of ways to give them, and the others open a repository directly to compare values, writes
 * and refusals.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "git/repository_support.hpp"
#include "git_test_env.hpp"
#include "support/environment_variable.hpp"

namespace qvt::git::test {
namespace {

using model::ErrorCode;
using qvt::test::EnvironmentVariableSetting;
using qvt::test::GitCommandResult;
using qvt::test::GitFixture;

using Row = std::tuple<std::string, std::string>;  // "XY", path

// Each porcelain line is two status characters, a space and the path, so the path starts at index
// 3. `-uall` names the files inside untracked directories one by one, and a set makes the order of
// the lines irrelevant.
std::set<Row> git_rows(const GitFixture& repo) {
    std::set<Row> rows;
    for (const std::string& line : lines_of(repo.git({"status", "--porcelain=v1", "-uall", "--ignored"}))) {
        std::string code = line.substr(0, 2);
        if (code == "??" || code == "!!") code[0] = ' ';
        rows.emplace(code, line.substr(3));
    }
    return rows;
}

// Builds rows comparable with those of `git_rows`. A failed status is recorded with `ADD_FAILURE`,
// because the fatal assertions cannot be used in a function that returns a value; the empty set
// then goes on to the caller's comparison.
std::set<Row> core_rows(const Git2Repository& backend, const GitFixture& repo) {
    std::set<Row> rows;
    const Result<GitStatus> status = backend.status_with_options(repo.str(), true);
    if (!status) {
        ADD_FAILURE() << status.error().display();
        return rows;
    }
    for (const GitFileStatus& entry : status->entries) {
        rows.emplace(entry.index_status + entry.worktree_status, entry.path);
    }
    return rows;
}

// A setting that changes what git does to a work tree, the change in it it acts on, and what
// git leaves after a stash of it.
struct Setting {
    const char* name;
    const char* key;
    // The value, given the repository beside whose directory a file it names is written.
    std::function<std::string(const GitFixture&)> value;
    std::function<void(const GitFixture&)> disturb;
    std::function<void(const GitFixture&)> expect_after_stash;
};

// One way git takes a setting from beyond the repository's own file; it holds while its result lives.
struct Way {
    const char* name;
    // `std::shared_ptr<void>` lets one signature return holders of different types and still run
    // the right destructor. The result is null when the way leaves its setting in the repository
    // and there is nothing to hold.
    std::function<std::shared_ptr<void>(const GitFixture&, const std::string& key, const std::string& value)> give;
};

// The committed file has the two lines with LF endings. After a stash the third line must be gone
// and the checkout must have converted the endings to CRLF, which happens only if the setting was
// honoured.
void expect_crlf_lines(const GitFixture& repo) {
    EXPECT_EQ(qvt::test::read_file(repo.path() / "lines.txt"), "one\r\ntwo\r\n");
}

std::vector<Setting> settings() {
    return {
        {"autocrlf", "core.autocrlf", [](const GitFixture&) { return std::string("true"); },
         [](const GitFixture& repo) { repo.write("lines.txt", "one\r\ntwo\r\nthree\r\n"); }, expect_crlf_lines},
        {"attributesFile", "core.attributesFile",
         [](const GitFixture& repo) {
             // The file is written beside the repository, not in its work tree, so it does not
             // appear as an untracked row.
             const auto file = repo.dir() / "attributes";
             qvt::test::write_file(file, "*.txt text eol=crlf\n");
             return file.string();
         },
         [](const GitFixture& repo) { repo.write("lines.txt", "one\r\ntwo\r\nthree\r\n"); }, expect_crlf_lines},
        {"excludesFile", "core.excludesFile",
         [](const GitFixture& repo) {
             const auto file = repo.dir() / "ignore";
             qvt::test::write_file(file, "*.tmp\n");
             return file.string();
         },
         [](const GitFixture& repo) { repo.write("hidden.tmp", "scratch\n"); },
         [](const GitFixture& repo) {
             // The excludes file makes `hidden.tmp` ignored, and a stash with untracked files
             // leaves ignored ones in place. If the setting were missed, the file would count as
             // untracked and be taken into the stash.
             EXPECT_EQ(qvt::test::read_file(repo.path() / "hidden.tmp"), "scratch\n");
         }},
    };
}

std::vector<Way> ways() {
    return {
        {"GIT_CONFIG_GLOBAL",
         [](const GitFixture& repo, const std::string& key, const std::string& value) -> std::shared_ptr<void> {
             const std::string file = (repo.dir() / "global-config").string();
             // Git writes the file itself, so any quoting the value needs is git's own.
             qvt::test::git_output({"config", "--file", file, key, value});
             return std::make_shared<EnvironmentVariableSetting>("GIT_CONFIG_GLOBAL", file.c_str());
         }},
        {"GIT_CONFIG_COUNT",
         [](const GitFixture&, const std::string& key, const std::string& value) -> std::shared_ptr<void> {
             // The five variables share one holder, so they stay set together and end together.
             auto held = std::make_shared<std::vector<std::unique_ptr<EnvironmentVariableSetting>>>();
             // Two pairs are announced, with indexes 0 and 1, and the tested setting is the
             // second. A reader that stopped after the first pair would see only `qvt.unrelated`.
             held->push_back(std::make_unique<EnvironmentVariableSetting>("GIT_CONFIG_COUNT", "2"));
             held->push_back(std::make_unique<EnvironmentVariableSetting>("GIT_CONFIG_KEY_0", "qvt.unrelated"));
             held->push_back(std::make_unique<EnvironmentVariableSetting>("GIT_CONFIG_VALUE_0", "x"));
             held->push_back(std::make_unique<EnvironmentVariableSetting>("GIT_CONFIG_KEY_1", key.c_str()));
             held->push_back(std::make_unique<EnvironmentVariableSetting>("GIT_CONFIG_VALUE_1", value.c_str()));
             return held;
         }},
        {"GIT_CONFIG_PARAMETERS",
         [](const GitFixture&, const std::string& key, const std::string& value) -> std::shared_ptr<void> {
             // Key and value are quoted separately, as in `'core.autocrlf'='true'`. Nothing is
             // escaped here, so neither may contain a single quote.
             const std::string text = "'" + key + "'='" + value + "'";
             return std::make_shared<EnvironmentVariableSetting>("GIT_CONFIG_PARAMETERS", text.c_str());
         }},
        {"worktree config",
         [](const GitFixture& repo, const std::string& key, const std::string& value) -> std::shared_ptr<void> {
             // The extension must be on first: without it `--worktree` writes to the repository's
             // ordinary configuration, and the worktree's own file would go untested.
             repo.git({"config", "extensions.worktreeConfig", "true"});
             repo.git({"config", "--worktree", key, value});
             return nullptr;
         }},
    };
}

// A repository with an edit and the setting's own change, the setting given `way`.
void prepare(const GitFixture& repo, const Setting& setting) {
    repo.write("lines.txt", "one\ntwo\n");
    repo.write("kept.txt", "kept\n");
    repo.commit_all("base");
    // The repository's own `core.autocrlf` would outweigh a global one.
    repo.git({"config", "--unset", "core.autocrlf"});
    // This edit gives the stash a tracked change under every setting. With `core.excludesFile` it
    // is the only thing to stash, since `hidden.tmp` is then ignored.
    repo.write("kept.txt", "edited\n");
    setting.disturb(repo);
}

// Every setting given every way: the core lists what `git status` lists under the same
// environment (one backend asked before and after the setting answering each time as git does),
// and its stash leaves the work tree as `git stash push -u` leaves a twin.
TEST(GitConfigurationSources, StatusAndStashAgreeWithGitForEverySettingAndWay) {
    for (const Setting& setting : settings()) {
        // Both repositories are made afresh for each of the twelve combinations, so no stash or
        // worktree setting carries over to the next.
        for (const Way& way : ways()) {
            SCOPED_TRACE(std::string(setting.name) + " by " + way.name);
            GitFixture repo("core");
            GitFixture twin("git");
            prepare(repo, setting);
            prepare(twin, setting);
            // The same backend answers before and after the setting is given, so an answer based
            // on configuration remembered from the first call would show up as a difference.
            const Git2Repository backend = test::backend();
            EXPECT_EQ(core_rows(backend, repo), git_rows(repo));
            const std::shared_ptr<void> given = way.give(repo, setting.key, setting.value(repo));
            // The twin gets the value made for `repo`, so both name the same attributes or
            // excludes file. With `GIT_CONFIG_GLOBAL` the variable now points to the twin's file,
            // which holds the same key and value, so `repo` is still asked under the same setting.
            const std::shared_ptr<void> given_twin = way.give(twin, setting.key, setting.value(repo));
            EXPECT_EQ(core_rows(backend, repo), git_rows(repo));

            twin.git({"stash", "push", "-u", "-m", "twin"});
            // The expectation is checked on git's own stash first; a failure here means that the
            // expectation is wrong for this git, not that the core differs.
            setting.expect_after_stash(twin);
            const Result<GitStashPushResult> stashed =
                backend.stash_push(repo.str(), "qvt:stash: core", {.include_untracked = true, .signed_at_ms = signed_at_ms});
            ASSERT_TRUE(stashed) << stashed.error().display();
            setting.expect_after_stash(repo);
            // The contents of one file are not enough: the rows also show whether the edit to
            // `kept.txt` was put away and which files remain untracked or ignored.
            EXPECT_EQ(git_rows(repo), git_rows(twin));
            EXPECT_EQ(core_rows(backend, repo), git_rows(repo));
        }
    }
}

// The value the core reads is git's wherever two sources give a key: the command level over the
// worktree's file over the repository's over the global one; `GIT_CONFIG_PARAMETERS` after the
// counted pairs; git's quoting, a bare key and the older one-word form.
TEST(GitConfigurationSources, ValuesAreGitsWhereSourcesOverlap) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> environment;
        bool worktree = false;
    };
    GitFixture repo;
    repo.commit_file("kept.txt", "kept\n", "base");
    repo.git({"config", "qvt.probe", "local"});
    const std::string global = (repo.dir() / "global-config").string();
    qvt::test::git_output({"config", "--file", global, "qvt.probe", "global"});
    // `qvt.only` has no local value, so it shows whether the global file is read at all, even
    // where the local `qvt.probe` wins.
    qvt::test::git_output({"config", "--file", global, "qvt.only", "global"});
    // Names are matched without regard to case in section and key, so `QVT.Probe` and `qvt.PROBE`
    // both set `qvt.probe`. In the quoted form, `'it'\''s'` reads as `it's`. The older form splits
    // at the first equals sign, so `'qvt.PROBE=a=b'` gives `a=b`, and the extra spaces between and
    // after the entries are accepted. An empty `GIT_CONFIG_GLOBAL` leaves `qvt.only` unfound.
    const std::vector<Case> cases = {
        {"global under local", {{"GIT_CONFIG_GLOBAL", global}}},
        {"worktree over local", {}, true},
        {"count over worktree",
         {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "QVT.Probe"}, {"GIT_CONFIG_VALUE_0", "count"}},
         true},
        {"parameters after count",
         {{"GIT_CONFIG_COUNT", "1"},
          {"GIT_CONFIG_KEY_0", "qvt.probe"},
          {"GIT_CONFIG_VALUE_0", "count"},
          {"GIT_CONFIG_PARAMETERS", "'qvt.probe'='it'\\''s'"}}},
        {"older form", {{"GIT_CONFIG_PARAMETERS", "'qvt.other=x'  'qvt.PROBE=a=b'  "}}},
        {"bare key", {{"GIT_CONFIG_PARAMETERS", "'qvt.probe'"}}},
        {"empty global", {{"GIT_CONFIG_GLOBAL", ""}}},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // Lives for one pass of the loop, so each case starts without the variables of the one
        // before.
        std::vector<std::unique_ptr<EnvironmentVariableSetting>> held;
        for (const auto& [name, value] : test_case.environment) {
            held.push_back(std::make_unique<EnvironmentVariableSetting>(name, value.c_str()));
        }
        if (test_case.worktree) {
            repo.git({"config", "extensions.worktreeConfig", "true"});
            repo.git({"config", "--worktree", "qvt.probe", "worktree"});
        }
        // The repository is opened anew after the environment and the worktree file are in place,
        // so each case reads its own sources.
        const RepositoryPtr opened = QVT_ASSERT_OK(open_repo(repo.str()));
        git_config* raw = nullptr;
        // `git_config_get_string` works only on a snapshot, and the string it returns belongs to
        // that snapshot, so `config` must outlive `value`.
        ASSERT_EQ(git_repository_config_snapshot(&raw, opened.get()), 0);
        const ConfigPtr config(raw);
        for (const char* key : {"qvt.probe", "qvt.only"}) {
            // A key that is not set makes git exit with a nonzero code, which is an expected
            // answer here, hence `try_git`.
            const GitCommandResult git = repo.try_git({"config", "--get", key});
            const char* value = nullptr;
            const int code = git_config_get_string(&value, config.get(), key);
            if (git.exit_code != 0) {
                EXPECT_EQ(code, GIT_ENOTFOUND) << key;
            } else {
                ASSERT_EQ(code, 0) << key;
                // `git config --get` shows a bare key as true's empty value.
                EXPECT_EQ(std::string(value), git.output.substr(0, git.output.size() - 1)) << key;
            }
        }
        if (test_case.worktree) {
            // The key goes before the extension. With the extension already off, `--worktree`
            // would address the repository's own file and remove the `local` value that later
            // cases rely on.
            repo.git({"config", "--worktree", "--unset", "qvt.probe"});
            repo.git({"config", "--unset", "extensions.worktreeConfig"});
        }
    }
}

// What the core writes into the configuration goes to the repository's own file, as `git config`
// writes it, whatever the environment adds above it.
TEST(GitConfigurationSources, WritesGoToTheRepositorysOwnFile) {
    GitFixture repo;
    repo.commit_file("kept.txt", "kept\n", "base");
    // This puts a command level above the repository's file, so the write below has a higher
    // source it must pass over.
    const EnvironmentVariableSetting given("GIT_CONFIG_PARAMETERS", "'qvt.probe'='command'");
    const RepositoryPtr opened = QVT_ASSERT_OK(open_repo(repo.str()));
    git_config* raw = nullptr;
    // The live configuration is needed here, since a snapshot is read-only.
    ASSERT_EQ(git_repository_config(&raw, opened.get()), 0);
    const ConfigPtr config(raw);
    ASSERT_EQ(git_config_set_string(config.get(), "qvt.written", "yes"), 0);
    // Naming the file keeps every other source out of the answer, so `yes` can only come from
    // `.git/config`.
    EXPECT_EQ(qvt::test::git_output({"config", "--file", (repo.path() / ".git" / "config").string(), "qvt.written"}),
              "yes");
}

// A malformed environment, which every `git` refuses, refuses the opening with git's words.
TEST(GitConfigurationSources, MalformedEnvironmentIsRefusedAsGitRefusesIt) {
    GitFixture repo;
    // The commit is made before the variable is set, because git would refuse to run it
    // afterwards.
    repo.commit_file("kept.txt", "kept\n", "base");
    struct Case {
        const char* name;
        const char* value;
        const char* message;
    };
    // The cases are a count that is not a number, a count of 1 with no key 0, a value without
    // quotes after a quoted key, a leading space, and a key without a dot. Each message gives the
    // specific cause first and then git's general one.
    for (const Case& test_case : std::vector<Case>{
             {"GIT_CONFIG_COUNT", "x", "bogus count in GIT_CONFIG_COUNT; unable to parse command-line config"},
             {"GIT_CONFIG_COUNT", "1", "missing config key GIT_CONFIG_KEY_0; unable to parse command-line config"},
             {"GIT_CONFIG_PARAMETERS", "'qvt.probe'=x",
              "bogus format in GIT_CONFIG_PARAMETERS; unable to parse command-line config"},
             {"GIT_CONFIG_PARAMETERS", " 'qvt.probe'='x'",
              "bogus format in GIT_CONFIG_PARAMETERS; unable to parse command-line config"},
             {"GIT_CONFIG_PARAMETERS", "'probe'", "key does not contain a section: probe; unable to parse command-line config"},
         }) {
        SCOPED_TRACE(std::string(test_case.name) + "=" + test_case.value);
        const EnvironmentVariableSetting given(test_case.name, test_case.value);
        // Git must refuse the environment too, or the case would hold the core to a rule git does
        // not have.
        EXPECT_NE(repo.try_git({"status"}).exit_code, 0);
        const auto opened = open_repo(repo.str());
        ASSERT_FALSE(opened);
        expect_error(opened.error(), ErrorCode::GitCommandFailed, test_case.message);
        // The backend's own status call must fail as well, not just a direct `open_repo`.
        ASSERT_FALSE(test::backend().status(repo.str()));
    }
}

}  // namespace
}  // namespace qvt::git::test
