// Commit-log entries read from real commits, and the history streams that produce them: the
// in-process walk, the path-limited `git rev-list` child, filters, and the degradations a
// stream ends with.

#include "commit_log/history.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "commit_log/detail/git_history.hpp"
#include "git/repository_support.hpp"
#include "support/git_fixture.hpp"

namespace qvt::commit_log {
namespace {

// Reads commits from real fixture repositories and checks the history streams built over them. The
// ready helper makes a history from resolved commit ids, RepositoryMessages::open starts the
// stream, and drain calls next until it gives nothing more, sorting commits from degradations.
// Histories with pathspecs depend on a git child process, the others are walked in process. When a
// history cannot be read, open still returns a stream, and the problem arrives as a degradation
// event.
const CommitLogTarget target{"lib", "libs/lib", records::ArtifactSourceKind::Git};

git::RepositoryPtr open(const test::GitFixture& repo) {
    auto opened = git::open_repo(repo.str());
    EXPECT_TRUE(opened.has_value());
    return std::move(*opened);
}

// Converts one commit without any stream, so the field checks do not depend on walking or
// filtering.
CommitLogEntry read_entry(const test::GitFixture& repo, const std::string& revision) {
    auto repository = open(repo);
    const git_oid oid = *git::resolve_commit_oid(repository.get(), revision);
    git_commit* raw = nullptr;
    EXPECT_EQ(git_commit_lookup(&raw, repository.get(), &oid), 0);
    // Takes over the raw pointer and is declared after the repository, so it is released first. A
    // libgit2 commit must not be used once its repository is gone.
    const git::CommitPtr commit(raw);
    return entry(target, *commit);
}

TEST(CommitLogEntry, KeepsRawBytesParentsOffsetsAndTheEncodingHeader) {
    test::GitFixture repo;
    const std::string root = repo.commit_file("a.txt", "1", "root");
    EXPECT_TRUE(read_entry(repo, root).parents.empty());

    repo.git({"checkout", "-q", "-b", "side"});
    const std::string side = repo.commit_file("b.txt", "2", "side");
    repo.git({"checkout", "-q", "main"});
    const std::string main = repo.commit_file("c.txt", "3", "main");
    repo.git({"merge", "-q", "--no-ff", "-m", "merge", "side"});
    const CommitLogEntry merge = read_entry(repo, "HEAD");
    // The merge ran on main, so main is the first parent and side the second. First-parent walks
    // depend on this order.
    EXPECT_EQ(merge.parents, (std::vector{main, side}));
    EXPECT_EQ(merge.message, "merge\n");
    EXPECT_EQ(merge.target, target);
    EXPECT_EQ(merge.commit, repo.rev("HEAD"));

    repo.write("d.txt", "4");
    repo.git({"add", "d.txt"});
    // The byte 0xe9 is an accented e in ISO-8859-1 but not valid UTF-8 when a space follows. The
    // entry must hold the bytes as stored, with no conversion.
    const std::string latin = "caf\xe9 subject\n";
    // The setting makes git write an encoding header into the commit. The author name is passed
    // through the environment, so its raw byte reaches the commit as well.
    test::git_output({"-C", repo.str(), "-c", "i18n.commitEncoding=ISO-8859-1", "commit", "-q", "-m", latin},
                     {"GIT_AUTHOR_NAME=Jos\xe9"});
    const CommitLogEntry encoded = read_entry(repo, "HEAD");
    EXPECT_EQ(encoded.message, latin);
    EXPECT_EQ(encoded.encoding, std::optional<std::string>("ISO-8859-1"));
    EXPECT_EQ(encoded.author.name, "Jos\xe9");

    repo.write("e.txt", "5");
    repo.git({"add", "e.txt"});
    test::git_output({"-C", repo.str(), "commit", "-q", "-m", "west"},
                     {"GIT_AUTHOR_DATE=@1700000000 -0330", "GIT_COMMITTER_DATE=@1700000100 -0330"});
    const CommitLogEntry west = read_entry(repo, "HEAD");
    // Offsets are held in minutes: -0330 is -(3 * 60 + 30) = -210. The minutes take the sign too.
    EXPECT_EQ(west.author.offset, -210);
    EXPECT_EQ(west.author.time, 1700000000);
    EXPECT_EQ(west.committer.time, 1700000100);
    // Git writes no encoding header for a default commit, and the entry reports it as absent
    // instead of filling in UTF-8.
    EXPECT_FALSE(west.encoding.has_value());
}

TEST(CommitLogEntry, HeaderEncodingTakesTheFirstEncodingLine) {
    // The first of two encoding lines wins. A value may also end with the text instead of a
    // newline, and the key must be followed by a space, so "encodingX" does not count.
    EXPECT_EQ(header_encoding("tree x\nencoding UTF-16\nencoding B\n"), std::optional<std::string>("UTF-16"));
    EXPECT_EQ(header_encoding("tree x\nencoding last"), std::optional<std::string>("last"));
    EXPECT_EQ(header_encoding("tree x\nencodingX\n"), std::nullopt);
}

// Returns commit ids in stream order. Degradations are silently dropped unless the caller passes a
// list, so a test that expects one must pass it.
std::vector<std::string> drain(RepositoryMessages& messages,
                               std::vector<CommitLogDegradation>* degradations = nullptr) {
    std::vector<std::string> commits;
    while (auto event = messages.next()) {
        if (auto* e = std::get_if<CommitLogEntry>(&*event)) {
            commits.push_back(e->commit);
        } else if (degradations != nullptr) {
            degradations->push_back(std::get<CommitLogDegradation>(*event));
        }
    }
    // A stream that has ended must stay ended: two further calls still give nothing. This also
    // catches a degradation that is handed out twice.
    EXPECT_FALSE(messages.next().has_value());
    EXPECT_FALSE(messages.next().has_value());
    return commits;
}

RepositoryHistory ready(const test::GitFixture& repo, std::vector<std::string> include,
                        std::vector<std::string> pathspecs = {}, CommitLogFilters filters = {}) {
    RepositoryHistory history;
    history.target = target;
    history.filters = std::move(filters);
    history.pathspecs = std::move(pathspecs);
    RepositoryHistory::Ready state;
    state.repository = std::make_shared<const HistoryRepository>(open(repo));
    for (const std::string& revision : include) {
        // Names such as HEAD are resolved here, so the plan holds full hexadecimal ids and does
        // not follow a branch that moves later.
        WalkPlan::add(state.plan.include, git::oid_hex(*git::resolve_commit_oid(state.repository->get(), revision)));
    }
    history.state = std::move(state);
    return history;
}

// Builds a small diamond: base adds a file under src, side adds another under src, main_only adds
// one under doc, and merge joins them with main_only as first parent. The expected lists below
// follow from which commit touches which directory.
struct Branchy {
    test::GitFixture repo;
    std::string base, side, main_only, merge;
    Branchy() {
        base = repo.commit_file("src/a.txt", "1", "base");
        repo.git({"checkout", "-q", "-b", "side"});
        side = repo.commit_file("src/b.txt", "2", "side");
        repo.git({"checkout", "-q", "main"});
        main_only = repo.commit_file("doc/c.txt", "3", "main only");
        repo.git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
        merge = repo.rev("HEAD");
    }
};

TEST(RepositoryMessages, UnlimitedHistoryWalksEveryCommitAndFirstParentSimplifies) {
    Branchy b;
    RepositoryHistory all = ready(b.repo, {"HEAD"});
    auto messages = RepositoryMessages::open(all);
    const auto commits = drain(messages);
    // Only the count and the two ends are checked, because side and main_only lie on parallel
    // branches and neither must come before the other.
    EXPECT_EQ(commits.size(), 4U);
    EXPECT_EQ(commits.front(), b.merge);
    EXPECT_EQ(commits.back(), b.base);

    CommitLogFilters first_parent;
    first_parent.first_parent = true;
    RepositoryHistory simplified = ready(b.repo, {"HEAD"}, {}, first_parent);
    auto walked = RepositoryMessages::open(simplified);
    // The commit side can be reached only through the second parent of the merge, so it drops out.
    EXPECT_EQ(drain(walked), (std::vector{b.merge, b.main_only, b.base}));
}

TEST(RepositoryMessages, PathLimitedHistoryFollowsGitsRulesAndSkipsFilteredCommits) {
    Branchy b;
    // The same ids whether the child hands them over one by one (a limited read) or in blocks.
    for (const bool read_to_end : {false, true}) {
        // Names the read mode in each failure, since both rounds run the same checks.
        SCOPED_TRACE(read_to_end ? "read to the end" : "limited read");
        const auto history = [&](std::vector<std::string> pathspecs, CommitLogFilters filters = {}) {
            RepositoryHistory made = ready(b.repo, {"HEAD"}, std::move(pathspecs), std::move(filters));
            made.read_to_end = read_to_end;
            return made;
        };
        // The merge takes src from side unchanged: Git simplifies it away.
        RepositoryHistory src = history({"src"});
        auto messages = RepositoryMessages::open(src);
        // The commit main_only touches only doc, so it is missing here as well.
        EXPECT_EQ(drain(messages), (std::vector{b.side, b.base}));

        // Along first parents the merge brings src/b.txt, and no-merges drops it.
        CommitLogFilters along;
        along.first_parent = true;
        RepositoryHistory first = history({"src"}, along);
        auto first_messages = RepositoryMessages::open(first);
        // Seen from main_only, its first parent, the merge does change src and is therefore
        // listed. The commit side lies off this line and does not appear.
        EXPECT_EQ(drain(first_messages), (std::vector{b.merge, b.base}));

        CommitLogFilters filters;
        filters.no_merges = true;
        // With both filters the merge is dropped, but side does not come in for it, because the
        // walk still follows first parents. Only base is left.
        filters.first_parent = true;
        RepositoryHistory narrowed = history({"src"}, filters);
        auto stepped = RepositoryMessages::open(narrowed);
        EXPECT_EQ(drain(stepped), (std::vector{b.base}));

        // The pathspec reaches Git with its glob prefix intact; taken as a plain file name it
        // would match nothing.
        RepositoryHistory docs = history({":(glob)doc/*.txt"});
        auto globbed = RepositoryMessages::open(docs);
        EXPECT_EQ(drain(globbed), (std::vector{b.main_only}));
    }
}

TEST(RepositoryMessages, AMissingGitProgramEndsThePathHistoryWithOneDegradation) {
    Branchy b;
    // Copied into a string because a pointer from getenv may become invalid once setenv changes
    // the variable.
    const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    RepositoryHistory src = ready(b.repo, {"HEAD"}, {"src"});
    ::setenv("PATH", "/nonexistent", 1);
    // PATH is broken only while open runs and is restored before the stream is read. The failure
    // must therefore arise when the child is started in open and be held until next is called.
    auto messages = RepositoryMessages::open(src);
    ::setenv("PATH", saved.c_str(), 1);
    std::vector<CommitLogDegradation> degradations;
    EXPECT_TRUE(drain(messages, &degradations).empty());
    ASSERT_EQ(degradations.size(), 1U);
    EXPECT_EQ(degradations[0].reason, CommitLogDegradationReason::HistoryFailure);
    // Only the beginning is compared, because the rest of the message gives the cause, which can
    // vary by system.
    EXPECT_TRUE(degradations[0].message.starts_with("could not run local path history cursor: "))
        << degradations[0].message;
    EXPECT_EQ(degradations[0].target, target);
}

TEST(RepositoryMessages, AFailingRevListEndsWithItsExitStatus) {
    Branchy b;
    RepositoryHistory src = ready(b.repo, {"HEAD"}, {"src"});
    // An object that does not exist makes `git rev-list` fail before it prints anything.
    std::get<RepositoryHistory::Ready>(src.state).plan.exclude.emplace_back("1234567890123456789012345678901234567890");
    auto messages = RepositoryMessages::open(src);
    std::vector<CommitLogDegradation> degradations;
    EXPECT_TRUE(drain(messages, &degradations).empty());
    ASSERT_EQ(degradations.size(), 1U);
    // Git exits with 128 on a fatal error. The child did start this time, so the message gives its
    // exit status and differs from the one for a program that cannot be run.
    EXPECT_EQ(degradations[0].message, "local path history cursor exited with exit status: 128");
}

TEST(RepositoryMessages, ADegradedHistoryGivesItsDegradationOnce) {
    RepositoryHistory history;
    history.target = target;
    // The state holds a degradation in place of a repository and plan, so open has nothing to walk
    // and only passes the event on.
    history.state =
        CommitLogDegradation{target, "repository HEAD is unborn", std::nullopt, CommitLogDegradationReason::UnbornHead};
    auto messages = RepositoryMessages::open(history);
    std::vector<CommitLogDegradation> degradations;
    EXPECT_TRUE(drain(messages, &degradations).empty());
    ASSERT_EQ(degradations.size(), 1U);
    EXPECT_EQ(degradations[0].reason, CommitLogDegradationReason::UnbornHead);
}

TEST(RepositoryMessages, AFilterThatCannotFinishDegradesTheHistory) {
    test::GitFixture repo;
    repo.commit_file("a.txt", "1", std::string(40, 'a') + "b");
    CommitLogFilters filters;
    // The nested repeats can split the 40 letters in a huge number of ways, and the b after them
    // makes each attempt fail, so PCRE2 stops at its match limit. The commit is then neither
    // listed nor quietly skipped: the history ends with a HistoryFailure.
    filters.message = *filter::compile("--grep", std::string("(a+)+$"));
    RepositoryHistory history = ready(repo, {"HEAD"}, {}, filters);
    auto messages = RepositoryMessages::open(history);
    std::vector<CommitLogDegradation> degradations;
    EXPECT_TRUE(drain(messages, &degradations).empty());
    ASSERT_EQ(degradations.size(), 1U);
    EXPECT_EQ(degradations[0].reason, CommitLogDegradationReason::HistoryFailure);
}

}  // namespace
}  // namespace qvt::commit_log
