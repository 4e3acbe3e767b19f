/*
 * Runs the backend's tag calls on a throwaway repository and compares the outcome with what `git`
 * itself says about the same refs. The tests go from results (names, object kinds, order, error
 * text) to the exact argument lists and environment that the backend gives `git`, read back from a
 * `GitArgvLog`. The last test puts a fake signing program in place so that a signed tag can be
 * made, then checks that a signed tag without a message fails instead of waiting for an editor.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "git_test_env.hpp"

namespace qvt::git::test {
namespace {

using model::ErrorCode;
using qvt::test::GitArgvLog;
using qvt::test::GitFixture;

// Compares whole entries, so "GIT_EDITOR=true" is not found in a call that holds just "GIT_EDITOR"
// or a longer value.
bool has_fact(const GitArgvLog::Call& call, const std::string& fact) {
    return std::find(call.facts.begin(), call.facts.end(), fact) != call.facts.end();
}

TEST(GitTags, CreateListAndKindsMatchGit) {
    GitFixture repo;
    // Asked before the first commit: having no tags is a success with an empty list, not an error.
    EXPECT_TRUE(QVT_ASSERT_OK(backend().tag_list(repo.str())).empty());
    const std::string commit = repo.commit_file("a.txt", "a\n", "one");
    const GitTagCreate light = QVT_ASSERT_OK(backend().tag_create(repo.str(), "v1", std::nullopt, false));
    EXPECT_EQ(light.name, "v1");
    EXPECT_EQ(light.commit, commit);
    const GitTagCreate annotated = QVT_ASSERT_OK(backend().tag_create(repo.str(), "V2", "release two", false));
    EXPECT_EQ(annotated.commit, commit);
    // The name reaches `git` as a name, never as an option, and `git` refuses it.
    const auto dash = backend().tag_create(repo.str(), "-dash", std::nullopt, false);
    ASSERT_FALSE(dash);
    EXPECT_EQ(dash.error().message(), "git tag failed: fatal: '-dash' is not a valid tag name.");
    QVT_ASSERT_OK(backend().tag_create(repo.str(), "a/b", "nested", false));

    // `cat-file -t` names the kind of object the ref points at directly. A tag without a message
    // is a bare ref to the commit, while one with a message points at a tag object, although
    // `tag_create` reports the same commit for both.
    EXPECT_EQ(repo.git({"cat-file", "-t", "refs/tags/v1"}), "commit");
    EXPECT_EQ(repo.git({"cat-file", "-t", "refs/tags/V2"}), "tag");
    EXPECT_EQ(repo.git({"tag", "-l", "--format=%(contents:subject)", "V2"}), "release two");

    std::vector<std::string> oracle;
    for (const std::string& line : lines_of(repo.git({"for-each-ref", "--format=%(refname)", "refs/tags/"}))) {
        // Cuts the ten characters of "refs/tags/", so "refs/tags/a/b" becomes "a/b" and the slash
        // inside the name stays.
        oracle.push_back(line.substr(std::string("refs/tags/").size()));
    }
    // Byte order puts capitals first: 'V' sorts before 'a', and 'a' before 'v', hence V2, a/b, v1.
    // A listing in creation order or without regard to case would fail here.
    std::sort(oracle.begin(), oracle.end());
    EXPECT_EQ(QVT_ASSERT_OK(backend().tag_list(repo.str())), oracle);
    EXPECT_EQ(oracle, (std::vector<std::string>{"V2", "a/b", "v1"}));
}

TEST(GitTags, GitRefusalIsReportedWithItsErrorText) {
    GitFixture repo;
    repo.commit_file("a.txt", "a\n", "one");
    QVT_ASSERT_OK(backend().tag_create(repo.str(), "v1", std::nullopt, false));
    const auto again = backend().tag_create(repo.str(), "v1", std::nullopt, false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), ErrorCode::GitCommandFailed);
    EXPECT_EQ(again.error().message(), "git tag failed: fatal: tag 'v1' already exists");

    const auto missing = backend().tag_delete(repo.str(), "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "git tag -d failed: error: tag 'nope' not found.");

    QVT_ASSERT_OK(backend().tag_delete(repo.str(), "v1"));
    EXPECT_TRUE(QVT_ASSERT_OK(backend().tag_list(repo.str())).empty());
}

TEST(GitTags, ArgumentVectorsAreExact) {
    GitFixture repo;
    repo.commit_file("a.txt", "a\n", "one");
    // Created after the fixture's commit. Four entries are expected from it, one `git` run for
    // each of the four backend calls below.
    GitArgvLog log;
    QVT_ASSERT_OK(backend().tag_create(repo.str(), "plain", std::nullopt, false));
    QVT_ASSERT_OK(backend().tag_create(repo.str(), "annotated", "with message", false));
    QVT_ASSERT_OK(backend().tag_delete(repo.str(), "annotated"));
    // The result is dropped because this test sets up no signing key; what counts is the argument
    // list, which is recorded whether or not git manages to sign.
    static_cast<void>(backend().tag_create(repo.str(), "signed", "signed message", true));
    const auto calls = log.calls();
    ASSERT_EQ(calls.size(), 4U);
    const std::string path = repo.str();
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"-C", path, "tag", "--", "plain"}));
    EXPECT_EQ(calls[1].arguments,
              (std::vector<std::string>{"-C", path, "tag", "-a", "-m", "with message", "--", "annotated"}));
    EXPECT_EQ(calls[2].arguments, (std::vector<std::string>{"-C", path, "tag", "-d", "--", "annotated"}));
    EXPECT_EQ(calls[3].arguments,
              (std::vector<std::string>{"-C", path, "tag", "-s", "-m", "signed message", "--", "signed"}));
    // `true` as the editor ends at once without writing anything, the prompt setting makes git
    // fail rather than ask on a terminal, and the empty standard input leaves nothing to wait for.
    for (const auto& call : calls) {
        EXPECT_TRUE(has_fact(call, "GIT_EDITOR=true"));
        EXPECT_TRUE(has_fact(call, "GIT_TERMINAL_PROMPT=0"));
        EXPECT_TRUE(has_fact(call, "stdin=/dev/null"));
    }
}

// A stand-in for gpg that signs anything, so that signed tags can be made without keys.
void install_fake_gpg(const GitFixture& repo) {
    const std::filesystem::path script = repo.dir() / "fake-gpg";
    // Git hands the tag text to the program on standard input, so the script reads that to its end
    // first. Git accepts the result only when the status output holds a SIG_CREATED line, which is
    // why one goes to standard error, and it takes the signature block from standard output.
    qvt::test::write_file(script,
                          "#!/bin/sh\n"
                          "cat >/dev/null\n"
                          "echo '[GNUPG:] SIG_CREATED D 1 8 00 1700000000 FAKE' >&2\n"
                          "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nZmFrZQ==\\n-----END PGP SIGNATURE-----\\n'\n");
    // Git starts the program directly, so the script needs its execute bit.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    repo.git({"config", "gpg.program", script.string()});
    repo.git({"config", "user.signingkey", "FAKE"});
}

TEST(GitTags, SignedTagWithoutMessageNeverOpensAnEditor) {
    GitFixture repo;
    repo.commit_file("a.txt", "a\n", "one");
    install_fake_gpg(repo);
    // An editor that would hang the call if it were ever started.
    repo.git({"config", "core.editor", "sleep 600"});
    const GitTagCreate signed_tag = QVT_ASSERT_OK(backend().tag_create(repo.str(), "s1", "signed", true));
    EXPECT_EQ(repo.git({"cat-file", "-t", "refs/tags/s1"}), "tag");
    EXPECT_NE(repo.git({"cat-file", "tag", "refs/tags/s1"}).find("BEGIN PGP SIGNATURE"), std::string::npos);
    // The tag has an object id of its own; the reported commit is the one that the tag points at.
    EXPECT_EQ(signed_tag.commit, repo.rev("HEAD"));

    GitArgvLog log;
    // Git wants a message for a signed tag and would open an editor to get it. GIT_EDITOR wins
    // over the `core.editor` set above, `true` writes nothing, and git refuses the empty message,
    // so the call ends with an error instead of sleeping for ten minutes.
    const auto without_message = backend().tag_create(repo.str(), "s2", std::nullopt, true);
    ASSERT_FALSE(without_message);
    EXPECT_TRUE(without_message.error().message().starts_with("git tag failed: "));
    const auto calls = log.calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"-C", repo.str(), "tag", "-s", "--", "s2"}));
    EXPECT_TRUE(has_fact(calls[0], "GIT_EDITOR=true"));
}

}  // namespace
}  // namespace qvt::git::test
