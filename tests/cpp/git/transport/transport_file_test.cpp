// Transport operations over the local transport (file URLs and plain directories).

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "git/transport/transport_support.hpp"
#include "support/cost_growth.hpp"
#include "support/ended_process.hpp"
#include "support/held_ref_lock.hpp"
#include "support/environment_variable.hpp"
#include "support/under_mask.hpp"
#include "support/working_directory.hpp"
#include "transport_fixture.hpp"

namespace qvt::git::transport {
namespace {

using model::ErrorCode;
using protocol::TransportOperation;

// Gives each test a working repository with seeded history and a bare copy of it in `server_`,
// reached over the local transport. `head_` keeps the tip that the copy was made from, so a test
// can tell whether a ref has moved. `backend_` belongs to the fixture object, which is new for
// each test, so exact attempt counts can be asserted.
class FileTransport : public ::testing::Test {
protected:
    void SetUp() override {
        head_ = seed_history(source_);
        server_ = dir_ / "server.git";
        bare_copy(source_, server_);
    }
    // Writes the refs as `git ls-remote` prints them: id, tab, name, newline. `git_output` strips
    // the final newline, so callers add "\n" to its text before comparing.
    [[nodiscard]] std::string ls_remote_lines(const std::vector<GitRemoteRef>& refs) const {
        std::string out;
        for (const auto& ref : refs) {
            out += ref.oid + "\t" + ref.name + "\n";
        }
        return out;
    }

    Backend backend_;
    test::GitFixture source_{"source"};
    test::TempDir dir_;
    std::filesystem::path server_;
    std::string head_;
};

TEST_F(FileTransport, CloneChecksOutStoredBytesAndPinsLineEndings) {
    // With this setting git would turn LF into CRLF on checkout. The clone has to write the stored
    // bytes all the same, and it records `false` and `lf` in its own configuration so that later
    // git commands there behave alike.
    test::git_output({"config", "--global", "core.autocrlf", "true"});
    std::vector<GitTransferProgress> reports;
    const auto target = (dir_ / "clone").string();
    const auto result = clone_repo_named(backend_.context(), file_url(server_), target, "origin",
                                         [&](const GitTransferProgress& p) { reports.push_back(p); });
    // Unset before the first assertion: a failed ASSERT leaves the test at once and would carry
    // the global setting into the tests after it.
    test::git_output({"config", "--global", "--unset", "core.autocrlf"});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->path, target);
    EXPECT_EQ(result->head.branch, "main");
    EXPECT_EQ(result->head.commit, head_);
    for (const char* file : {"text.txt", "crlf.txt", "dir/nested.txt"}) {
        // Every file ends in a newline, which `git_output` strips.
        EXPECT_EQ(test::read_file(dir_ / "clone" / file),
                  test::git_output({"-C", target, "cat-file", "blob", std::string("HEAD:") + file}) + "\n")
            << file;
    }
    // The stored CRLF survives too, so line endings are left alone in both directions.
    EXPECT_EQ(test::read_file(dir_ / "clone" / "crlf.txt"), "a\r\nb\r\n");
    EXPECT_EQ(test::git_output({"-C", target, "config", "--local", "core.autocrlf"}), "false");
    EXPECT_EQ(test::git_output({"-C", target, "config", "--local", "core.eol"}), "lf");
    EXPECT_EQ(test::git_output({"-C", target, "remote"}), "origin");

    ASSERT_FALSE(reports.empty());
    // The phase follows from the counts: 5 of 5 objects means that deltas are being resolved, 4 of
    // 5 that objects are still arriving. A total of 0 means that the total is not known yet, so it
    // counts as receiving and not as done.
    for (const auto& report : reports) {
        const bool done = *report.total_objects > 0 && *report.received_objects >= *report.total_objects;
        EXPECT_EQ(report.phase,
                  done ? protocol::TransferPhase::ResolvingDeltas : protocol::TransferPhase::ReceivingObjects);
    }
    const auto attempts = backend_.attempts();
    ASSERT_EQ(attempts.size(), 1U);
    EXPECT_EQ(attempts[0].repository_path, target);
    EXPECT_EQ(attempts[0].operation, TransportOperation::Clone);
    // A file URL asks for no credentials. `authenticated` therefore stays unset, which is
    // different from false: the question never came up.
    EXPECT_FALSE(attempts[0].credential_offered);
    EXPECT_EQ(attempts[0].authenticated, std::nullopt);
    EXPECT_EQ(attempts[0].selection_source, protocol::TransportSelectionSource::Ambient);
}

TEST_F(FileTransport, NamedCloneHasNoOriginAndNonEmptyTargetIsRefusedFirst) {
    const auto target = (dir_ / "named").string();
    ASSERT_TRUE(clone_repo_named(backend_.context(), file_url(server_), target, "upstream", {}).has_value());
    EXPECT_EQ(test::git_output({"-C", target, "remote"}), "upstream");

    // One file is enough to make the target non-empty. The attempt count below stays at 1, from
    // the first clone, which shows that the target is checked before the remote is contacted.
    test::write_file(dir_ / "busy" / "file", "x");
    const auto refused = clone_repo_named(backend_.context(), file_url(server_), (dir_ / "busy").string(), "origin", {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(backend_.attempts().size(), 1U) << "no attempt for a refused target";
}

// Gives four octal digits, so 0644 becomes "0644" and a failed comparison shows readable modes.
// Callers pass permission bits alone, which fit the buffer with its closing null.
std::string mode_of_bits(unsigned bits) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", bits);
    return text;
}

// Uses `lstat`, so a symbolic link would report its own mode and not its target's. A path that
// does not exist gives the word "missing", which then fails the comparison like a wrong mode does.
std::string mode_of(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 ? "missing" : mode_of_bits(info.st_mode & 07777);
}

// A clone's checkout makes its files and folders as `git clone` does, under the user's mask.
TEST_F(FileTransport, CloneGivesFilesAndFoldersGitsModesUnderTheUsersMask) {
    source_.write("bin/run.sh", "#!/bin/sh\n");
    // Git stores no full mode for a file, only whether it is executable. This bit is what makes
    // `run.sh` come out as 0777 less the mask, where the other files start from 0666.
    ASSERT_EQ(::chmod((source_.path() / "bin/run.sh").c_str(), 0755), 0);
    source_.write("dir/deep/leaf.txt", "leaf\n");
    source_.commit_all("modes");
    const std::filesystem::path server = dir_ / "modes.git";
    bare_copy(source_, server);
    // `full` is the mode before the mask is applied. Under 022, 0666 becomes 0644 and 0777 becomes
    // 0755; under 077 they become 0600 and 0700.
    const struct {
        const char* path;
        unsigned full;
    } expected[] = {
        {"text.txt", 0666}, {"bin/run.sh", 0777}, {"dir/deep/leaf.txt", 0666},
        {".", 0777},        {"bin", 0777},        {"dir", 0777},
        {"dir/deep", 0777},
    };
    for (const mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}}) {
        SCOPED_TRACE("umask " + mode_of_bits(mask));
        // The mask is written in decimal here, so 022 gives "ours-18", 002 gives "ours-2" and 077
        // gives "ours-63". The names differ, and no clone meets the folder of another round.
        const std::filesystem::path ours = dir_ / ("ours-" + std::to_string(mask));
        const std::filesystem::path gits = dir_ / ("git-" + std::to_string(mask));
        // Both clones run inside one callback and so under the same mask. A failure comes back as
        // text, to be compared with "ok" out here where ASSERT can end the test.
        ASSERT_EQ(test::under_mask(mask,
                                   [&]() -> std::string {
                                       const auto cloned =
                                           clone_repo_named(backend_.context(), file_url(server), ours.string(), "origin", {});
                                       if (!cloned) {
                                           return cloned.error().display();
                                       }
                                       const auto ran = test::run_git_command(
                                           {"clone", "-q", file_url(server), gits.string()});
                                       return ran.exit_code == 0 ? std::string("ok") : "git clone: " + ran.error;
                                   }),
                  "ok");
        for (const auto& entry : expected) {
            SCOPED_TRACE(entry.path);
            const std::string mode = mode_of(ours / entry.path);
            // Checked against git's own clone and against the computed value. The second check
            // would notice a mask that had no effect on either clone.
            EXPECT_EQ(mode, mode_of(gits / entry.path));
            EXPECT_EQ(mode, mode_of_bits(entry.full & ~static_cast<unsigned>(mask)));
        }
    }
}

// A clone follows the user's url.<base>.insteadOf rules as `git clone` does: the rule with the
// longest matching value wins, and the remote keeps the URL as given.
TEST_F(FileTransport, CloneFollowsTheLongestInsteadOfRuleAndKeepsTheGivenUrl) {
    const std::string base = file_url(dir_.path()) + "/";
    // "short:server.git" begins with both "short" and "short:". The second is longer, so the URL
    // becomes `base` plus "server.git", the real server. Had the shorter rule won, the path would
    // lie under `missing/` and the clone would fail. The "other:" rule does not match at all.
    test::git_output({"config", "--global", "url." + base + "missing/.insteadOf", "short"});
    test::git_output({"config", "--global", "url." + base + ".insteadOf", "short:"});
    test::git_output({"config", "--global", "url." + base + "elsewhere/.insteadOf", "other:"});
    const auto ours = dir_ / "ours";
    const auto cloned = clone_repo_named(backend_.context(), "short:server.git", ours.string(), "origin", {});
    const auto gits = test::run_git_command({"clone", "-q", "short:server.git", (dir_ / "gits").string()});
    // The rules are global, so they are removed after both clones have used them and before an
    // assertion can end the test.
    for (const char* rule : {"missing/", "", "elsewhere/"}) {
        test::git_output({"config", "--global", "--remove-section", "url." + base + rule});
    }
    ASSERT_EQ(gits.exit_code, 0);
    ASSERT_TRUE(cloned.has_value()) << cloned.error().message();
    EXPECT_EQ(cloned->head.commit, head_);
    for (const auto& clone : {ours, dir_ / "gits"}) {
        EXPECT_EQ(test::git_output({"-C", clone.string(), "config", "remote.origin.url"}), "short:server.git");
    }
}

TEST_F(FileTransport, CloneFailureWithoutHostIsGitCommandFailed) {
    // The URL has no host that could have refused access, so the error is the general one. The
    // attempt is recorded although the clone failed.
    const auto result =
        clone_repo_named(backend_.context(), file_url(dir_ / "missing.git"), (dir_ / "c").string(), "origin", {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), ErrorCode::GitCommandFailed);
    const auto attempts = backend_.attempts();
    ASSERT_EQ(attempts.size(), 1U);
    EXPECT_EQ(attempts[0].authenticated, std::nullopt);
}

TEST(AccessRefusal, ClassifiesByCodeClassAndText) {
    struct Case {
        int code;
        int error_class;
        const char* message;
        bool refusal;
    };
    // The same text can fall on either side. Status 403 or 404 is a refusal under the HTTP class,
    // whatever the case or the blanks around it, but 500 is not, and 403 under the NET class is
    // not. GIT_EAUTH counts under HTTP and not for a proxy under NET. For SSH, "permission to"
    // needs its "denied to" as well.
    const Case cases[] = {
        {GIT_ERROR, GIT_ERROR_HTTP, "  Request failed with status code: 403 ", true},
        {GIT_ERROR, GIT_ERROR_HTTP, "unexpected HTTP status code: 404", true},
        {GIT_ERROR, GIT_ERROR_HTTP, "unexpected http status code: 500", false},
        {GIT_ERROR, GIT_ERROR_NET, "request failed with status code: 403", false},
        {GIT_EAUTH, GIT_ERROR_HTTP, "too many redirects or authentication replays", true},
        {GIT_EAUTH, GIT_ERROR_NET, "proxy authentication required", false},
        {GIT_ERROR, GIT_ERROR_SSH, "ERROR: Repository not found.", true},
        {GIT_ERROR, GIT_ERROR_SSH, "error: permission to a/b denied to c", true},
        {GIT_ERROR, GIT_ERROR_SSH, "error: permission to", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_access_refusal(c.code, c.error_class, c.message), c.refusal) << c.message;
    }
}

TEST(TransferProgress, PhaseFollowsTheObjectCounts) {
    // The second row has 5 objects received and a total of 0. Comparing the two counts alone would
    // call that complete, so a total of 0 has to be ruled out first.
    const struct {
        unsigned received;
        unsigned total;
        protocol::TransferPhase phase;
    } cases[] = {
        {0, 0, protocol::TransferPhase::ReceivingObjects},
        {5, 0, protocol::TransferPhase::ReceivingObjects},
        {4, 5, protocol::TransferPhase::ReceivingObjects},
        {5, 5, protocol::TransferPhase::ResolvingDeltas},
    };
    for (const auto& c : cases) {
        git_indexer_progress stats{};
        stats.received_objects = c.received;
        stats.total_objects = c.total;
        // The counts from here on differ from each other and from the object counts, so a field
        // copied from the wrong place would show.
        stats.received_bytes = 7;
        stats.indexed_deltas = 1;
        stats.total_deltas = 2;
        const auto progress = transport_support::transfer_progress(stats);
        EXPECT_EQ(progress.phase, c.phase) << c.received << "/" << c.total;
        EXPECT_EQ(progress.received_objects, c.received);
        EXPECT_EQ(progress.total_objects, c.total);
        EXPECT_EQ(progress.received_bytes, 7);
        EXPECT_EQ(progress.indexed_deltas, 1);
        EXPECT_EQ(progress.total_deltas, 2);
    }
}

TEST_F(FileTransport, LsRemoteMatchesGitLineForLineAndFetchAnswersTheRemoteName) {
    const auto target = (dir_ / "clone").string();
    ASSERT_TRUE(clone_repo_named(backend_.context(), file_url(server_), target, "origin", {}).has_value());
    const auto refs = ls_remote(backend_.context(), target, "origin");
    ASSERT_TRUE(refs.has_value()) << refs.error().message();
    // Names, ids and order must match git's own listing, as the whole text is compared.
    EXPECT_EQ(ls_remote_lines(*refs), test::git_output({"ls-remote", file_url(server_)}) + "\n");

    // Reads the same server by URL. "anon" is merely the name that the attempt is recorded under,
    // and the missing last argument means that no repository is consulted for an identity.
    const auto by_url = ls_remote_url(backend_.context(), target, file_url(server_), "anon", std::nullopt);
    ASSERT_TRUE(by_url.has_value());
    EXPECT_EQ(*by_url, *refs);

    source_.commit_file("later.txt", "later\n", "third");
    // Pushes straight from the source to the server, so the clone lags one commit behind and the
    // fetch has something to bring.
    test::git_output({"-C", source_.str(), "push", "-q", server_.string(), "main"});
    EXPECT_EQ(fetch(backend_.context(), target, "origin", signed_at_ms).value(), "origin");
    EXPECT_EQ(test::git_output({"-C", target, "rev-parse", "refs/remotes/origin/main"}), source_.rev("HEAD"));
    EXPECT_NE(test::git_output({"-C", target, "reflog", "refs/remotes/origin/main"}).find("qvt fetch"),
              std::string::npos);
    // The tag is made after the branch fetch and points at a commit the clone already has, so only
    // `tag_fetch` can bring it.
    test::git_output({"-C", source_.str(), "tag", "v2"});
    test::git_output({"-C", source_.str(), "push", "-q", server_.string(), "v2"});
    EXPECT_EQ(tag_fetch(backend_.context(), target, "origin").value(), "origin");
    EXPECT_EQ(test::git_output({"-C", target, "rev-parse", "v2"}), source_.rev("HEAD"));

    const auto attempts = backend_.attempts();
    // In order: the clone, `ls_remote`, `ls_remote_url`, `fetch` and `tag_fetch`.
    ASSERT_EQ(attempts.size(), 5U);
    EXPECT_EQ(attempts[1].operation, TransportOperation::ReadAdvertisement);
    EXPECT_EQ(attempts[1].repository_path, target);
    EXPECT_EQ(attempts[2].repository_path, "") << "ls_remote_url without an identity repository";
    EXPECT_EQ(attempts[2].remote, "anon");
    EXPECT_EQ(attempts[3].operation, TransportOperation::Fetch);

    // An unknown remote name fails while the configuration is read, before a connection is tried.
    // The remote added below exists but leads to no repository, so that fetch fails during the
    // attempt and is counted.
    EXPECT_EQ(fetch(backend_.context(), target, "nowhere", signed_at_ms).error().code(), ErrorCode::MissingRemote);
    test::git_output({"-C", target, "remote", "add", "gone", file_url(dir_ / "gone.git")});
    EXPECT_EQ(fetch(backend_.context(), target, "gone", signed_at_ms).error().code(), ErrorCode::GitCommandFailed);
    const auto after = backend_.attempts();
    ASSERT_EQ(after.size(), 6U) << "a missing remote records no attempt, a failed fetch does";
    EXPECT_EQ(after.back().remote, "gone");
}

TEST_F(FileTransport, RemotesAreListedAndAdded) {
    const auto target = (dir_ / "clone").string();
    ASSERT_TRUE(clone_repo_named(backend_.context(), file_url(server_), target, "origin", {}).has_value());
    const auto added = add_remote(target, "mirror", "https://example.org/m.git");
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(*added, (GitRemote{"mirror", "https://example.org/m.git", std::nullopt}));
    // Set through git and read back below, to show that a push URL is listed apart from the fetch
    // URL. A remote without one has an empty `push_url`, not a copy of its `url`.
    test::git_output({"-C", target, "remote", "set-url", "--push", "mirror", "git@example.org:m.git"});
    const auto listed = remotes(target).value();
    // The listing is ordered by name, so `mirror` comes before `origin` although it was added
    // later.
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0], (GitRemote{"mirror", "https://example.org/m.git", "git@example.org:m.git"}));
    EXPECT_EQ(listed[1], (GitRemote{"origin", file_url(server_), std::nullopt}));
    EXPECT_EQ(add_remote(target, "mirror", "x").error().code(), ErrorCode::GitCommandFailed);
}

TEST_F(FileTransport, ReadRemoteFileReadsHeadAndLeavesNothingBehind) {
    // The probe clones under TMPDIR: this test's own, so that no other run's probe is counted.
    const std::filesystem::path tmp = dir_ / "tmp";
    std::filesystem::create_directories(tmp);
    // Lists what is in the temporary folder now. It is called after the inner block, so a probe
    // that is not removed would show up by name.
    const auto left = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(tmp)) names.push_back(entry.path().filename());
        return names;
    };
    {
        const qvt::test::EnvironmentVariableSetting scoped("TMPDIR", tmp.c_str());
        EXPECT_EQ(read_remote_file(backend_.context(), file_url(server_), "origin", "dir/nested.txt").value(),
                  "nested\n");
        // A file that is not in HEAD is a success without a value. A path that names a directory
        // is an error, so a caller can tell "no such file" from "cannot be read as a file".
        EXPECT_EQ(read_remote_file(backend_.context(), file_url(server_), "origin", "absent.txt").value(), std::nullopt);
        const auto directory = read_remote_file(backend_.context(), file_url(server_), "origin", "dir");
        ASSERT_FALSE(directory.has_value());
        EXPECT_EQ(directory.error().code(), ErrorCode::GitCommandFailed);
    }
    EXPECT_EQ(left(), std::vector<std::string>{});
    const auto attempts = backend_.attempts();
    // One attempt for each of the three reads, including the one that found nothing and the one
    // that failed. The path is empty because the probe is not a repository of the user's.
    ASSERT_EQ(attempts.size(), 3U);
    EXPECT_EQ(attempts[0].repository_path, "");
    EXPECT_EQ(attempts[0].operation, TransportOperation::Clone);

    // Where TMPDIR cannot hold the probe the read fails: the probes above were made where they were counted.
    const qvt::test::EnvironmentVariableSetting missing("TMPDIR", (dir_ / "missing").c_str());
    const auto refused = read_remote_file(backend_.context(), file_url(server_), "origin", "dir/nested.txt");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::IoError);
}

// Adds a clone of the server with a branch `feature` and an annotated tag `v9` that the server
// lacks. `feature` starts at the same commit as `main`, so both give the same id in a plan. The
// clone's `origin` is the bare copy, reached by a file URL.
class PushPlanning : public FileTransport {
protected:
    void SetUp() override {
        // The base setup makes `server_`, so it has to run before the clone.
        FileTransport::SetUp();
        clone_ = (dir_ / "clone").string();
        ASSERT_TRUE(clone_repo_named(backend_.context(), file_url(server_), clone_, "origin", {}).has_value());
        test::git_output({"-C", clone_, "branch", "feature"});
        test::git_output({"-C", clone_, "tag", "-a", "v9", "-m", "nine"});
    }
    // For an annotated tag this gives the id of the tag object, not of the commit below it.
    [[nodiscard]] std::string rev(const std::string& revision) const {
        return test::git_output({"-C", clone_, "rev-parse", revision});
    }
    std::string clone_;
};

TEST_F(PushPlanning, PlansConcreteRefspecs) {
    const std::string main = rev("main");
    struct Case {
        std::string refspec;
        std::vector<std::string> planned;
    };
    // A plan replaces each source by an id and each destination by a full ref name. The kind of
    // the source decides where a short name goes: `feature` to refs/heads, `v9` to refs/tags. For
    // a deletion the name is looked up on the server, so `:v1` finds the tag there. The lone ":"
    // pushes the branches that both sides have, which leaves out `feature`. A wildcard is expanded
    // over the local refs, so "v*" to "w*" turns v1 into w1 and v9 into w9.
    const Case cases[] = {
        {"feature", {main + ":refs/heads/feature"}},
        {"+feature", {"+" + main + ":refs/heads/feature"}},
        {"main", {main + ":refs/heads/main"}},
        {"feature:other", {main + ":refs/heads/other"}},
        {"v9", {rev("v9") + ":refs/tags/v9"}},
        {":main", {":refs/heads/main"}},
        {":v1", {":refs/tags/v1"}},
        {"main:refs/for/x", {main + ":refs/for/x"}},
        {":", {main + ":refs/heads/main"}},
        {"refs/heads/*:refs/heads/*", {main + ":refs/heads/feature", main + ":refs/heads/main"}},
        {"refs/tags/v*:refs/tags/w*", {rev("v1") + ":refs/tags/w1", rev("v9") + ":refs/tags/w9"}},
    };
    for (auto c : cases) {
        // The plan is expected in sorted order. The refspecs begin with ids, so their order is not
        // known when the table is written, and the expected list is sorted here too.
        std::sort(c.planned.begin(), c.planned.end());
        const auto plan = prepare_push(backend_.context(), clone_, "origin", c.refspec);
        ASSERT_TRUE(plan.has_value()) << c.refspec << ": " << plan.error().message();
        EXPECT_EQ(plan->remote, "origin");
        EXPECT_EQ(plan->url, file_url(server_));
        EXPECT_EQ(plan->refspecs, c.planned) << c.refspec;
    }
    EXPECT_NE(rev("v9"), main) << "a tag pushes the tag object, not its commit";
}

TEST_F(PushPlanning, RefusesWhatCannotBeMadeConcrete) {
    // The server now has a branch and a tag called `main`, so the short destination `main` fits
    // two refs and the plain refspec is refused.
    test::git_output({"-C", server_.string(), "tag", "main", "main"});
    // After the ambiguous `main` come a deletion of something the server does not have, a second
    // colon, a second wildcard on one side, a wildcard destination outside refs/, a source that is
    // no ref and so gives no hint where `short` belongs, and a wildcard whose result, such as
    // "bad..main", is not a valid ref name.
    for (const char* refspec : {"main", ":nothing", "a:b:c", "refs/heads/*:refs/heads/*/*", "refs/*:x*",
                                "main~1:short", "refs/heads/*:refs/heads/bad..*"}) {
        const auto plan = prepare_push(backend_.context(), clone_, "origin", refspec);
        ASSERT_FALSE(plan.has_value()) << refspec;
        EXPECT_EQ(plan.error().code(), ErrorCode::InvalidRequest) << refspec;
        EXPECT_EQ(plan.error().message(),
                  "push refspec cannot resolve to concrete source objects and destination refs");
    }
    // A source that does not resolve is reported as a failed git operation, not as a malformed
    // request, even though its destination is complete.
    EXPECT_EQ(prepare_push(backend_.context(), clone_, "origin", "nope:refs/heads/x").error().code(),
              ErrorCode::GitCommandFailed);
    EXPECT_EQ(prepare_push(backend_.context(), clone_, "missing", "main").error().code(), ErrorCode::MissingRemote);
}

TEST_F(PushPlanning, MatchingRefspecWithNothingInCommonIsEmpty) {
    const auto empty_server = dir_ / "empty.git";
    // The new repository has no branches, so ":" finds none that both sides share. That is a valid
    // plan with nothing in it, not an error.
    test::git_output({"init", "-q", "--bare", empty_server.string()});
    test::git_output({"-C", clone_, "remote", "add", "empty", file_url(empty_server)});
    const auto plan = prepare_push(backend_.context(), clone_, "empty", ":");
    ASSERT_TRUE(plan.has_value());
    EXPECT_TRUE(plan->refspecs.empty());
    // Planning has already contacted the remote, so the count is taken after it; the check
    // concerns the push alone.
    const std::size_t before = backend_.attempts().size();
    EXPECT_EQ(push_prepared(backend_.context(), clone_, *plan).value(), (GitPushResult{"empty", ""}));
    EXPECT_EQ(backend_.attempts().size(), before) << "an empty plan connects nowhere";
}

TEST_F(PushPlanning, PushesAPlanAndReportsNonFastForward) {
    test::git_output({"-C", clone_, "commit", "-q", "--allow-empty", "-m", "ahead"});
    // At this point `main` is the commit "ahead". The next commit moves the branch on, which makes
    // the planned commit `main~1` by the time the server is checked.
    const auto plan = prepare_push(backend_.context(), clone_, "origin", "main").value();
    // Moving the branch after planning changes nothing: the plan holds ids.
    test::git_output({"-C", clone_, "commit", "-q", "--allow-empty", "-m", "later"});
    const auto pushed = push_prepared(backend_.context(), clone_, plan);
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
    EXPECT_EQ(pushed->refspecs, plan.refspecs.front());
    EXPECT_EQ(test::git_output({"-C", server_.string(), "rev-parse", "main"}), rev("main~1"));
    EXPECT_EQ(backend_.attempts().back().operation, TransportOperation::Push);
    EXPECT_EQ(backend_.attempts().back().remote, "origin");

    // `main~2` is the commit the clone started from, one behind what the server has now. Without a
    // leading `+` this would move the branch back, and the remote refuses.
    const auto old = push(backend_.context(), clone_, "origin", rev("main~2") + ":refs/heads/main");
    ASSERT_FALSE(old.has_value());
    EXPECT_EQ(old.error().code(), ErrorCode::RemoteRejected);
}

TEST_F(PushPlanning, LocalPushUrlIsPushedThroughAStandInAndTracksTheNamedRemote) {
    const auto other = dir_ / "other.git";
    test::git_output({"init", "-q", "--bare", other.string()});
    // From here on `origin` reads from the server and pushes to `other`, which is still empty. The
    // plan has to hold the push URL just as it was given, a plain path.
    test::git_output({"-C", clone_, "remote", "set-url", "--push", "origin", other.string()});
    test::git_output({"-C", clone_, "commit", "-q", "--allow-empty", "-m", "ahead"});
    const auto plan = prepare_push(backend_.context(), clone_, "origin", "main").value();
    EXPECT_EQ(plan.url, other.string());
    const auto pushed = push_prepared(backend_.context(), clone_, plan);
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
    EXPECT_EQ(test::git_output({"-C", other.string(), "rev-parse", "main"}), rev("main"));
    // The tracking ref moves as it does after `git push`, although the commit went to the push URL
    // and the server that `origin` fetches from was not changed.
    EXPECT_EQ(rev("refs/remotes/origin/main"), rev("main"));
    EXPECT_NE(test::git_output({"-C", clone_, "reflog", "-1", "refs/remotes/origin/main"}).find("update by push"),
              std::string::npos);
}

TEST_F(PushPlanning, PushInsteadOfOnALocalDestinationIsRefused) {
    const auto elsewhere = dir_ / "elsewhere.git";
    test::git_output({"init", "-q", "--bare", elsewhere.string()});
    test::git_output({"-C", clone_, "config", "url." + file_url(elsewhere) + ".pushInsteadOf", file_url(server_)});
    // Planning follows the rule, as Git does; a plan for the unrewritten URL cannot be pushed
    // through the local transport without writing somewhere else than it reads.
    EXPECT_EQ(prepare_push(backend_.context(), clone_, "origin", "feature").value().url, file_url(elsewhere));
    // Written by hand because `prepare_push` would put the rewritten URL in. It stands for a plan
    // whose URL the rule applies to only when it is pushed.
    const GitPreparedPush plan{"origin", file_url(server_), {rev("feature") + ":refs/heads/feature"}};
    const std::size_t before = backend_.attempts().size();
    const auto refused = push_prepared(backend_.context(), clone_, plan);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::UnsupportedOperation);
    EXPECT_EQ(refused.error().message(),
              "cannot push " + plan.refspecs.front() + " to " + file_url(server_) +
                  " through remote origin: a url.<base>.pushInsteadOf rule rewrites it to " + file_url(elsewhere) +
                  ", and the local transport would read that repository but write into " + file_url(server_) +
                  "; nothing was pushed");
    EXPECT_EQ(backend_.attempts().size(), before);
    // With `--verify -q`, `rev-parse` exits with 1 when the name does not exist, so the branch was
    // not written to the other repository.
    EXPECT_EQ(test::run_git_command({"-C", elsewhere.string(), "rev-parse", "--verify", "-q", "feature"}).exit_code, 1);
}

// The remotes' URLs are those git reads: the URL under the longest matching `insteadOf`; the push
// URL a configured `pushurl` under `insteadOf`, else the URL under a matching `pushInsteadOf`.
TEST_F(PushPlanning, RemoteUrlsFollowGitsRewritingRules) {
    const std::string url = file_url(server_);
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> settings;  // `git config` arguments
    };
    const Case cases[] = {
        {"no rule", {}},
        {"the longest insteadOf",
         {{"url.https://short.example/.insteadOf", url.substr(0, 8)}, {"url.https://long.example/.insteadOf", url}}},
        {"pushInsteadOf for the push alone", {{"url.ssh://push.example/x.git.pushInsteadOf", url}}},
        {"both rules",
         {{"url.https://fetch.example/x.git.insteadOf", url}, {"url.ssh://push.example/x.git.pushInsteadOf", url}}},
        {"a pushurl over pushInsteadOf",
         {{"remote.origin.pushurl", "https://given.example/p.git"},
          {"url.ssh://push.example/x.git.pushInsteadOf", url},
          {"url.ssh://rewritten.example/.insteadOf", "https://given.example/"}}},
        {"a second remote with a pushurl only", {{"remote.second.pushurl", "https://second.example/s.git"}}},
    };
    for (const Case& c : cases) {
        for (const auto& setting : c.settings) {
            test::git_output({"-C", clone_, "config", "--add", setting[0], setting[1]});
        }
        // Read while the settings of this case are in force, as are the answers from git below.
        // They are removed further down, before the next case adds its own.
        const auto listed = remotes(clone_);
        std::vector<std::string> names;
        if (listed) {
            for (const GitRemote& remote : *listed) {
                names.push_back(remote.name);
                const std::string fetch = remote.url.value_or("");
                if (fetch.empty()) {
                    continue;  // git names no URL of a remote without one
                }
                EXPECT_EQ(fetch, test::git_output({"-C", clone_, "ls-remote", "--get-url", remote.name}))
                    << c.name;
                // A remote without a push URL of its own pushes to the fetch URL, which is what
                // git prints for it.
                EXPECT_EQ(remote.push_url.value_or(fetch),
                          test::git_output({"-C", clone_, "remote", "get-url", "--push", remote.name}))
                    << c.name;
            }
        }
        std::string git_names;
        // Joined in the order of the listing, so the comparison with `git remote` covers the order
        // as well as the names.
        for (const std::string& name : names) {
            git_names += (git_names.empty() ? "" : "\n") + name;
        }
        const std::string listed_by_git = test::git_output({"-C", clone_, "remote"});
        for (const auto& setting : c.settings) {
            test::git_output({"-C", clone_, "config", "--unset-all", setting[0]});
        }
        ASSERT_TRUE(listed.has_value()) << c.name << ": " << listed.error().message();
        EXPECT_EQ(git_names, listed_by_git) << c.name;
    }
}

// A remote with a push URL alone pushes there, and is neither fetched nor listed from it: libgit2
// refuses it a fetch URL, and so does git (it has no `url` to read).
TEST_F(PushPlanning, ARemoteWithAPushUrlAloneIsPushedToAndNeverReadFrom) {
    const std::filesystem::path pushed = dir_ / "pushed.git";
    test::git_output({"clone", "-q", "--bare", server_.string(), pushed.string()});
    test::git_output({"-C", clone_, "config", "remote.pushonly.pushurl", file_url(pushed)});
    // Puts `main` one commit ahead of both repositories, so it shows afterwards which of them the
    // push reached.
    test::git_output({"-C", clone_, "commit", "-q", "--allow-empty", "-m", "to push"});
    const std::string tip = rev("main");

    const auto plan = prepare_push(backend_.context(), clone_, "pushonly", "main");
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->url, file_url(pushed));
    const auto pushed_result = push(backend_.context(), clone_, "pushonly", "main");
    ASSERT_TRUE(pushed_result.has_value()) << pushed_result.error().message();
    EXPECT_EQ(test::git_output({"-C", pushed.string(), "rev-parse", "main"}), tip);
    EXPECT_NE(test::git_output({"-C", server_.string(), "rev-parse", "main"}), tip);

    const std::string refused = "malformed remote 'pushonly' - missing fetch URL";
    const auto fetched = fetch(backend_.context(), clone_, "pushonly", 0);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().message(), refused);
    const auto listed = ls_remote(backend_.context(), clone_, "pushonly");
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().message(), refused);
    // Plain git fails on the same remote too, so the refusal matches its behaviour.
    EXPECT_NE(test::run_git_command({"-C", clone_, "fetch", "-q", "pushonly"}).exit_code, 0);
}

// A remote URL that is a relative path names a directory from the repository's top, as `git -C`
// reads it, whatever directory the process runs in: here one where the same path names an empty
// repository, or nothing. Every road that reaches a configured remote is taken.
TEST_F(PushPlanning, ARelativePathUrlIsReadFromTheRepositorysTopAsGitReadsIt) {
    const std::filesystem::path pushed = dir_ / "pushed.git";
    test::git_output({"clone", "-q", "--bare", server_.string(), pushed.string()});
    // Empty repositories under the names that the relative URLs would hit if they were read from
    // the working directory: "../server.git" seen from `decoy/inner` is `decoy/server.git`.
    for (const char* decoy : {"decoy/server.git", "decoy/pushed.git"}) {
        test::git_output({"init", "-q", "--bare", (dir_ / decoy).string()});
    }
    std::filesystem::create_directories(dir_ / "decoy" / "inner");
    // Applies until the end of the test. The absolute paths used elsewhere are not affected; `git
    // -C` and the backend have to find the relative ones from the clone.
    const test::WorkingDirectorySetting elsewhere(dir_ / "decoy" / "inner");
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> settings;  // `git config` arguments
        std::filesystem::path pushed_to;
    };
    // From the clone, "../server.git" is the real server beside it. In the last case the rule's
    // base is "../", so "near:server.git" turns into "../server.git" and becomes relative only
    // after rewriting. `pushed_to` is the repository the push must reach, which differs from the
    // server just where a push URL is set.
    const Case cases[] = {
        {"a sibling", {{"remote.origin.url", "../server.git"}}, server_},
        {"through the member itself, a last slash", {{"remote.origin.url", "../clone/./../server.git/"}}, server_},
        {"a relative push URL", {{"remote.origin.url", "../server.git"}, {"remote.origin.pushurl", "../pushed.git"}},
         pushed},
        {"relative once an insteadOf rule rewrites it",
         {{"remote.origin.url", "near:server.git"}, {"url.../.insteadOf", "near:"}}, server_},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The number goes into the file text, the tag and the branch name, so a later case cannot
        // pass on what an earlier one left behind.
        ++round;
        for (const auto& setting : c.settings) {
            test::git_output({"-C", clone_, "config", setting[0], setting[1]});
        }
        const auto listed = ls_remote(backend_.context(), clone_, "origin");
        ASSERT_TRUE(listed.has_value()) << listed.error().message();
        const std::string by_git = test::git_output({"-C", clone_, "ls-remote", "origin"}) + "\n";
        EXPECT_EQ(ls_remote_lines(*listed), by_git);
        // The URL as the remote listing gives it, read through the member as the tag command reads it.
        const GitRemote origin = remotes(clone_).value().at(0);
        EXPECT_EQ(origin.url, test::git_output({"-C", clone_, "remote", "get-url", "origin"}));
        // The last argument names the clone this time, so the relative URL has a repository to be
        // read from.
        const auto by_url = ls_remote_url(backend_.context(), clone_, origin.url.value_or(""), "origin", clone_);
        ASSERT_TRUE(by_url.has_value()) << by_url.error().message();
        EXPECT_EQ(ls_remote_lines(*by_url), by_git);

        source_.commit_file("round.txt", std::to_string(round), "round");
        source_.git({"tag", "r" + std::to_string(round)});
        // Moves the server forward by its full path, so that the fetch and the tag fetch below
        // each have something new to bring.
        test::git_output({"-C", source_.str(), "push", "-q", server_.string(), "main", "r" + std::to_string(round)});
        const auto fetched = fetch(backend_.context(), clone_, "origin", signed_at_ms);
        ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
        EXPECT_EQ(rev("refs/remotes/origin/main"), source_.rev("HEAD"));
        const auto tags = tag_fetch(backend_.context(), clone_, "origin");
        ASSERT_TRUE(tags.has_value()) << tags.error().message();
        EXPECT_EQ(rev("r" + std::to_string(round)), source_.rev("HEAD"));

        // A new branch on the receiving side, so the push succeeds although the clone's `main` has
        // fallen behind the server's.
        const std::string branch = "refs/heads/case" + std::to_string(round);
        const auto plan = prepare_push(backend_.context(), clone_, "origin", "main:" + branch);
        ASSERT_TRUE(plan.has_value()) << plan.error().message();
        const auto result = push_prepared(backend_.context(), clone_, *plan);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(test::git_output({"-C", c.pushed_to.string(), "rev-parse", branch}), rev("main"));
        for (const auto& setting : c.settings) {
            test::git_output({"-C", clone_, "config", "--unset-all", setting[0]});
        }
    }
    // Nothing was written to the decoys. A push that read its URL from the working directory would
    // have left a branch in one of them.
    for (const char* decoy : {"decoy/server.git", "decoy/pushed.git"}) {
        EXPECT_EQ(test::git_output({"-C", (dir_ / decoy).string(), "for-each-ref"}), "") << decoy;
    }
}

TEST_F(PushPlanning, LastKnownRefFollowsTheStandardMappingOnly) {
    const std::string main = rev("main");
    EXPECT_EQ(last_known_ref(clone_, "origin", "refs/heads/main").value(), main);
    // The standard mapping covers branches, so a tag has no last known ref. The next line asks the
    // same for a path that does not exist and gets the same answer and no error, so for a tag the
    // repository need not be there.
    EXPECT_EQ(last_known_ref(clone_, "origin", "refs/tags/v1").value(), std::nullopt);
    EXPECT_EQ(last_known_ref("/nonexistent", "origin", "refs/tags/v1").value(), std::nullopt);
    EXPECT_EQ(last_known_ref(clone_, "missing", "refs/heads/main").value(), std::nullopt);
    EXPECT_EQ(last_known_ref(clone_, "origin", "refs/heads/none").value(), std::nullopt);

    // A second remote now writes below refs/remotes/origin/ as well. The tracking ref might then
    // hold that remote's state, so it no longer counts as what `origin` had.
    test::git_output({"-C", clone_, "config", "--add", "remote.other.fetch", "+refs/heads/*:refs/remotes/origin/x/*"});
    EXPECT_EQ(last_known_ref(clone_, "origin", "refs/heads/main").value(), std::nullopt);
    test::git_output({"-C", clone_, "config", "--unset", "remote.other.fetch"});
    // Differs from the usual mapping just by the missing `+`. Without it, a fetch leaves the
    // tracking ref alone when the remote branch was rewritten, and the value could be out of date.
    test::git_output({"-C", clone_, "config", "remote.origin.fetch", "refs/heads/*:refs/remotes/origin/*"});
    EXPECT_EQ(last_known_ref(clone_, "origin", "refs/heads/main").value(), std::nullopt);
    test::git_output({"-C", clone_, "config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
    // The mapping is the usual one again, but pushes now go elsewhere, and the ref tells the state
    // of the place that is fetched from.
    test::git_output({"-C", clone_, "remote", "set-url", "--push", "origin", "https://example.org/else.git"});
    EXPECT_EQ(last_known_ref(clone_, "origin", "refs/heads/main").value(), std::nullopt);
}

// A push into a repository on this machine is received by Git's own receiving side, as `git push`
// and a git:// remote are: the receiving repository's hooks run and may refuse.
class LocalReceiving : public PushPlanning {
protected:
    void SetUp() override {
        PushPlanning::SetUp();
        // Puts the clone one commit ahead: `pushed_` is what a push of `main` delivers and `head_`
        // is what the servers hold before it.
        test::git_output({"-C", clone_, "commit", "-q", "--allow-empty", "-m", "ahead"});
        pushed_ = rev("main");
    }
    // A bare copy of the server with `hook` installed: it notes that it ran (and any protocol rule
    // the pusher's Git handed on to it), says `policy: no` and exits with `status`.
    [[nodiscard]] std::filesystem::path receiver(const std::string& name, const std::string& hook, int status) const {
        const auto target = dir_ / name;
        test::git_output({"clone", "-q", "--bare", server_.string(), target.string()});
        const auto script = target / "hooks" / hook;
        // The two variables follow "ran" without a space. When both are unset the line ends there,
        // so the test can compare the whole line and would notice a value passed on to the hook.
        std::ofstream(script) << "#!/bin/sh\necho \"$0 ran$GIT_ALLOW_PROTOCOL$GIT_CONFIG_PARAMETERS\" >> \""
                              << (dir_ / "ran").string()
                              << "\"\necho 'policy: no' >&2\nexit " << status << "\n";
        // Git skips a hook file that is not executable.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        return target;
    }
    // `cat-file -e` prints nothing and exits with 0 if the object exists; the suffix asks for a
    // commit. This tells whether the objects arrived, even where no ref points at them.
    [[nodiscard]] static bool holds(const std::filesystem::path& repository, const std::string& id) {
        return test::run_git_command({"-C", repository.string(), "cat-file", "-e", id + "^{commit}"}).exit_code == 0;
    }
    [[nodiscard]] static std::string tip(const std::filesystem::path& repository, const std::string& ref) {
        return test::git_output({"-C", repository.string(), "rev-parse", ref});
    }
    // Gives an empty text when the file does not exist, so a hook that did not run shows as a
    // failed comparison.
    [[nodiscard]] std::string ran() const {
        std::ifstream in(dir_ / "ran");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Whether a process other than this one has `repository` as its working directory.
    [[nodiscard]] static bool someone_in(const std::filesystem::path& repository) {
        // The links under /proc hold resolved paths, so the repository path has to be resolved
        // before the two are compared.
        const auto target = std::filesystem::canonical(repository);
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            // Entries that are not processes, processes that have just ended and those of other
            // users give an error here. They are passed over and do not stop the scan.
            std::error_code error;
            const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", error);
            if (!error && cwd == target && entry.path().filename() != std::to_string(::getpid())) {
                return true;
            }
        }
        return false;
    }
    std::string pushed_;
};

TEST_F(LocalReceiving, TheReceivingRepositorysHooksRunAndTheirRefusalRefuses) {
    struct Case {
        std::string hook;
        int status;
        std::string refusal;  // empty: the push goes through
    };
    // An update hook's refusal comes with Git's own words after the hook's.
    const Case cases[] = {
        {"pre-receive", 1, "pre-receive hook declined; the receiving repository said: policy: no"},
        {"update", 1,
         "hook declined; the receiving repository said: policy: no error: hook declined to update refs/heads/main"},
        {"post-receive", 1, ""},
    };
    int made = 0;
    for (const auto& c : cases) {
        // Both spellings of a local remote have to reach the hooks.
        for (const bool as_url : {true, false}) {
            const std::string label = c.hook + (as_url ? " over a file URL" : " over a path");
            const auto remote = receiver("r" + std::to_string(++made) + ".git", c.hook, c.status);
            // What `git push` leaves in the same repository is the oracle for the objects.
            const auto twin = receiver("twin" + std::to_string(made) + ".git", c.hook, c.status);
            std::filesystem::remove(dir_ / "ran");
            static_cast<void>(test::run_git_command({"-C", clone_, "push", "-q", twin.string(), "main"}));
            // Clears the line that the twin's hook wrote, so that `ran()` shows the run caused by
            // the backend alone.
            std::filesystem::remove(dir_ / "ran");
            const std::string url = as_url ? file_url(remote) : remote.string();
            test::git_output({"-C", clone_, "remote", "set-url", "origin", url});
            // A push that went through in an earlier round moved the tracking ref. It is set back
            // so that a refused push can be seen to leave it alone.
            test::git_output({"-C", clone_, "update-ref", "refs/remotes/origin/main", head_});

            const auto plan = prepare_push(backend_.context(), clone_, "origin", "main");
            ASSERT_TRUE(plan.has_value()) << label << ": " << plan.error().message();
            const auto result = push_prepared(backend_.context(), clone_, *plan);
            EXPECT_EQ(ran(), "hooks/" + c.hook + " ran\n") << label;
            // A refused push may or may not leave its objects behind. The rule here is to do as
            // `git push` did, so the twin's answer is the expected one.
            EXPECT_EQ(holds(remote, pushed_), holds(twin, pushed_)) << label;
            if (c.refusal.empty()) {
                ASSERT_TRUE(result.has_value()) << label << ": " << result.error().message();
                EXPECT_EQ(tip(remote, "main"), pushed_) << label;
                EXPECT_EQ(rev("refs/remotes/origin/main"), pushed_) << label;
                continue;
            }
            ASSERT_FALSE(result.has_value()) << label;
            EXPECT_EQ(result.error().code(), ErrorCode::RemoteRejected) << label;
            // The hook's output reaches the user on one line: the text between "said:" and the end
            // joins the hook's words and git's with blanks.
            EXPECT_EQ(result.error().message(), "origin rejected refs/heads/main: " + c.refusal) << label;
            EXPECT_EQ(tip(remote, "main"), head_) << label;
            EXPECT_EQ(tip(twin, "main"), head_) << label;
            EXPECT_EQ(rev("refs/remotes/origin/main"), head_) << label << ": a refused push moves no tracking ref";
        }
    }
}

// Only the local transport reaches the receiving side, whatever a URL rule makes of its path: no
// command runs and no connection is tried.
TEST_F(LocalReceiving, NoOtherTransportIsReachedThroughAUrlRule) {
    const auto marker = dir_ / "ran-a-command";
    // The first rule would have git run a shell command that creates the marker file; the second
    // would open an SSH connection to this machine.
    const std::pair<std::string, std::string> rules[] = {
        {"ext::sh -c touch% " + marker.string(), "ext"},
        {"ssh://127.0.0.1:1/elsewhere.git", "ssh"},
    };
    for (const auto& [rewritten, transport] : rules) {
        // The rule matches the server's plain path, while `origin` is configured with a file URL.
        // Planning therefore still reads the real server, and the rule takes effect when the push
        // hands that path to git.
        test::git_output({"-C", clone_, "config", "url." + rewritten + ".insteadOf", server_.string()});
        const auto plan = prepare_push(backend_.context(), clone_, "origin", "main").value();
        const auto refused = push_prepared(backend_.context(), clone_, plan);
        // Removed before the assertions, so the next round has just its own rule.
        test::git_output({"-C", clone_, "config", "--remove-section", "url." + rewritten});
        ASSERT_FALSE(refused.has_value()) << transport;
        EXPECT_EQ(refused.error().code(), ErrorCode::GitCommandFailed);
        EXPECT_NE(refused.error().message().find("transport '" + transport + "' not allowed"), std::string::npos)
            << refused.error().message();
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(tip(server_, "main"), head_);
}

// A push killed on its way leaves its temporary source refs in the pushing repository; the next
// push clears those of processes that ended.
TEST_F(LocalReceiving, TheTemporaryRefsOfAKilledPushAreClearedByTheNextPush) {
    const pid_t gone = test::ended_process();
    ASSERT_GT(gone, 0);
    const std::string dead = std::to_string(gone);
    // The names begin with the process id, and two forms occur: one with a single number after it
    // and one with two. Both have to be recognised as left by a process that ended.
    for (const std::string& name : {dead + "-1", dead + "-12345-2"}) {
        test::git_output({"-C", clone_, "update-ref", "refs/qvt-push/" + name, pushed_});
    }
    const auto next = push_prepared(backend_.context(), clone_, prepare_push(backend_.context(), clone_, "origin", "main").value());
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(tip(server_, "main"), pushed_);
    // Covers the refs planted above as well as those of the push that has just finished.
    EXPECT_EQ(test::git_output({"-C", clone_, "for-each-ref", "refs/qvt-push/"}), "");
}

// A ref lock no push of this repository left is never removed, whoever holds it: a live Git
// working on the remote from elsewhere, or a lock whose maker ended (even one holding what this push
// would write). The push refuses naming the lock, as Git does, and the Git holding it then
// finishes its own update.
TEST_F(LocalReceiving, ALockThisPushDidNotLeaveIsNeverRemoved) {
    const auto main_lock = server_ / "refs" / "heads" / "main.lock";
    const auto plan = prepare_push(backend_.context(), clone_, "origin", "main").value();
    {
        // Holds the lock the way a running git does while it updates the branch to `head_`, the
        // value it already has, so its later commit changes nothing that the test compares.
        test::HeldRefLock live(server_, "refs/heads/main", head_);
        ASSERT_TRUE(live.holding());
        ASSERT_TRUE(std::filesystem::exists(main_lock));
        const auto held = push_prepared(backend_.context(), clone_, plan);
        ASSERT_FALSE(held.has_value());
        EXPECT_EQ(held.error().code(), ErrorCode::RemoteRejected);
        EXPECT_NE(held.error().message().find("main.lock"), std::string::npos) << held.error().message();
        EXPECT_TRUE(std::filesystem::exists(main_lock));
        // The holder can finish its update, which would fail if the push had taken the lock file
        // away.
        EXPECT_EQ(live.commit(), 0) << "the live Git lost its lock";
    }
    EXPECT_FALSE(std::filesystem::exists(main_lock));
    EXPECT_EQ(tip(server_, "main"), head_);

    // This time nobody holds the lock. It contains the id that the push would write, so looking at
    // the contents would suggest that it is the push's own; it still has to stay.
    std::ofstream(main_lock) << pushed_ << "\n";
    const auto left = push_prepared(backend_.context(), clone_, plan);
    ASSERT_FALSE(left.has_value());
    EXPECT_NE(left.error().message().find("main.lock"), std::string::npos) << left.error().message();
    EXPECT_TRUE(std::filesystem::exists(main_lock));
    EXPECT_EQ(tip(server_, "main"), head_);
}

// The same left by a real kill: the push and everything it started end while the receiving side
// holds the ref's lock (a reference-transaction hook runs just then).
TEST_F(LocalReceiving, APushKilledWhileTheRemoteHoldsTheRefLockDoesNotRefuseTheNext) {
    const auto holding = dir_ / "holding";
    const auto script = server_ / "hooks" / "reference-transaction";
    // In the "prepared" state git holds the ref's lock and has not moved the ref yet. The hook
    // leaves a marker and sleeps there. The marker also makes it pass straight through on later
    // runs, so the second push is not held up. With `exec` the sleep takes the place of the shell
    // and no extra process stays behind.
    std::ofstream(script) << "#!/bin/sh\nif [ \"$1\" = prepared ] && [ ! -e '" << holding.string() << "' ]; then\n"
                          << "  touch '" << holding.string() << "'\n  exec sleep 60\nfi\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const auto plan = prepare_push(backend_.context(), clone_, "origin", "main").value();
    // The push runs in a child that leads a process group of its own, so that one signal to the
    // group ends it together with the git processes it started and spares the test itself.
    const pid_t pusher = ::fork();
    if (pusher == 0) {
        ::setpgid(0, 0);
        static_cast<void>(push_prepared(backend_.context(), clone_, plan));
        ::_exit(0);
    }
    ASSERT_GT(pusher, 0);
    // Waits up to ten seconds (5000 times 2 ms) for the marker. Once it exists the child has long
    // since made its group, so the signal to the group cannot come too early.
    for (int i = 0; i < 5000 && !std::filesystem::exists(holding); ++i) {
        ::usleep(2000);
    }
    ::kill(-pusher, SIGKILL);
    ::waitpid(pusher, nullptr, 0);
    ASSERT_TRUE(std::filesystem::exists(holding));
    const auto lock = server_ / "refs" / "heads" / "main.lock";
    // The group's last processes may still be ending.
    for (int i = 0; i < 500 && someone_in(server_); ++i) {
        ::usleep(2000);
    }
    // The kill left the lock and the old tip, which is the state the next push has to cope with.
    ASSERT_TRUE(std::filesystem::exists(lock));
    EXPECT_EQ(tip(server_, "main"), head_);

    // The same plan is used again and goes through. Unlike the locks in the test before, this one
    // was left by a push of this repository, so the next push may clear it.
    const auto next = push_prepared(backend_.context(), clone_, plan);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(tip(server_, "main"), pushed_);
    EXPECT_FALSE(std::filesystem::exists(lock));
    EXPECT_EQ(test::git_output({"-C", clone_, "for-each-ref", "refs/qvt-push/"}), "");
    // Nothing of the killed push is left to prove anything by.
    const auto records = std::filesystem::path(clone_) / ".git" / "qvt-push-locks";
    EXPECT_TRUE(!std::filesystem::exists(records) || std::filesystem::is_empty(records));
}

TEST(WritesUnder, TellsWhetherAFetchRefspecCanWriteBelowAPrefix) {
    const std::string prefix = "refs/remotes/origin/";
    const std::pair<const char*, bool> cases[] = {
        {"+refs/heads/*:refs/remotes/origin/*", true},
        {"refs/heads/x:refs/remotes/origin/x", true},
        {"refs/heads/*:refs/remotes/*", true},
        {"refs/heads/*:refs/remotes/other/*", false},
        {"refs/heads/x:refs/remotes/other/x", false},
        {"refs/heads/x:main", true},
        {"refs/heads/x", false},
        {"^refs/heads/x", false},
        {"refs/heads/x:", false},
    };
    for (const auto& [refspec, expected] : cases) {
        EXPECT_EQ(writes_under(refspec, prefix), expected) << refspec;
    }
}

// Refs whose names git refuses, planted in `bare` as someone else's tool could leave them: loose
// files and packed entries. git's own fetch and clone skip them and go on.
const std::vector<std::string>& refused_ref_names() {
    // Each name breaks one rule of git's: two dots, a control character, a colon, "@{" and the
    // ending ".lock".
    static const std::vector<std::string> names = {"refs/heads/a..b", "refs/heads/ctl\001x", "refs/heads/co:lon",
                                                   "refs/heads/q@{-1}", "refs/heads/x.lock"};
    return names;
}

// Plants the five names of `refused_ref_names`, two as loose files and three as packed entries,
// since the two are read in different ways. The files are written directly, because git would
// refuse to create such refs. `bare` must already have a packed-refs file that starts with a
// header line.
void plant_refused_refs(const std::filesystem::path& bare, const std::string& commit) {
    test::write_file(bare / "refs" / "heads" / "a..b", commit + "\n");
    test::write_file(bare / "refs" / "heads" / "ctl\001x", commit + "\n");
    // Unsorted now: the header says nothing about the order.
    std::string packed = "# pack-refs with: peeled fully-peeled \n";
    const std::string old = test::read_file(bare / "packed-refs");
    // Drops the old header, which ends at the first newline, and keeps the entries below it.
    packed += old.substr(old.find('\n') + 1);
    for (const char* name : {"refs/heads/co:lon", "refs/heads/q@{-1}", "refs/heads/x.lock"}) {
        packed += commit + " " + name + "\n";
    }
    test::write_file(bare / "packed-refs", packed);
}

// Lists ids with names, so a comparison notices a ref that is missing as well as one that points
// elsewhere.
std::string remote_tracking_refs(const std::string& repository) {
    return test::git_output({"-C", repository, "for-each-ref", "--format=%(objectname) %(refname)", "refs/remotes"});
}

TEST_F(FileTransport, RefsWhoseNamesGitRefusesAreSkippedWithANoteAsGitSkipsThem) {
    plant_refused_refs(server_, head_);
    // Runs once over the file URL and once over the plain path.
    for (const std::string& url : {file_url(server_), server_.string()}) {
        SCOPED_TRACE(url);
        // The length of the URL serves as a tag: the file URL is longer than the path, so the two
        // rounds get separate folders.
        const std::string target = (dir_ / ("clone-" + std::to_string(url.size()))).string();
        const std::string oracle = target + "-git";
        test::git_output({"clone", "-q", url, oracle});

        const auto cloned = clone_repo_named(backend_.context(), url, target, "origin", {});
        ASSERT_TRUE(cloned.has_value()) << cloned.error().message();
        EXPECT_EQ(remote_tracking_refs(target), remote_tracking_refs(oracle));

        const auto listed = ls_remote(backend_.context(), target, "origin");
        ASSERT_TRUE(listed.has_value()) << listed.error().message();
        for (const GitRemoteRef& ref : *listed) {
            EXPECT_EQ(std::find(refused_ref_names().begin(), refused_ref_names().end(), ref.name),
                      refused_ref_names().end())
                << ref.name;
        }
        // Asked of the server in each round, because the first round moves its `main` further
        // down.
        const std::string served = test::git_output({"-C", server_.string(), "rev-parse", "main"});
        EXPECT_NE(ls_remote_lines(*listed).find(served + "\trefs/heads/main\n"), std::string::npos);
        const auto read = read_remote_file(backend_.context(), url, "origin", "text.txt");
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_EQ(read->value_or(""), "one\ntwo\n");

        // git's receive-pack refuses a push beside those refs: the server moves its branch itself.
        const std::string next = source_.commit_file("later.txt", url + "\n", "later");
        // Lets the server read objects from the source repository. `update-ref` needs the new
        // commit to be there, and no push can bring it.
        test::write_file(server_ / "objects" / "info" / "alternates", (source_.path() / ".git" / "objects").string() + "\n");
        test::git_output({"-C", server_.string(), "update-ref", "refs/heads/main", next});
        ASSERT_TRUE(fetch(backend_.context(), target, "origin", signed_at_ms).has_value());
        test::git_output({"-C", oracle, "fetch", "-q", "origin"});
        EXPECT_EQ(test::git_output({"-C", target, "rev-parse", "refs/remotes/origin/main"}), next);
        EXPECT_EQ(remote_tracking_refs(target), remote_tracking_refs(oracle));

        // Each road noted what it skipped, for the command to warn about.
        const auto skipped = backend_.observations.take_skipped_refs();
        // One name from the loose files and one from the packed entries, so both ways of reading
        // refs have to take note.
        for (const std::string& name : {std::string("refs/heads/a..b"), std::string("refs/heads/co:lon")}) {
            EXPECT_NE(std::find(skipped.begin(), skipped.end(), transport_support::SkippedRef{"origin", name}),
                      skipped.end())
                << name;
        }
        EXPECT_TRUE(backend_.observations.take_skipped_refs().empty()) << "taking them twice";
    }
}

TEST_F(FileTransport, AnonymousPeersAreDirectoriesOnly) {
    struct Refusal {
        std::string peer;
        std::string reason;
    };
    // The first three are turned down by their form, without looking at the disk; the empty text
    // falls under the missing directories.
    const Refusal refusals[] = {
        {"ssh://host/repo.git", "URL schemes are not local paths"},
        {"file:///srv/repo.git", "URL schemes are not local paths"},
        {"git@host:repo.git", "scp-like remote syntax is not a local path"},
        {(dir_ / "missing").string(), "not an existing directory"},
        {"", "not an existing directory"},
    };
    for (const auto& r : refusals) {
        const auto refused = admitted_local_peer(r.peer);
        ASSERT_FALSE(refused.has_value()) << r.peer;
        EXPECT_EQ(refused.error().code(), ErrorCode::InvalidRequest);
        EXPECT_EQ(refused.error().message(),
                  "anonymous local transport accepts an existing local repository path only: " + r.reason + " (" +
                      r.peer + ")");
    }
    // A link is accepted and resolved, and the answer is a file URL of the real directory. The
    // blanks in the link's name do not reach it.
    std::filesystem::create_directory_symlink(server_, dir_ / "link to server");
    EXPECT_EQ(admitted_local_peer((dir_ / "link to server").string()).value(),
              "file://" + std::filesystem::canonical(server_).string());
    // The refspec list is empty here as well, yet the error is about the peer, so the peer is
    // checked first. The next call has a valid peer and gets the error about refspecs.
    EXPECT_EQ(fetch_anonymous(source_.str(), (dir_ / "missing").string(), {}).error().message(),
              "anonymous local transport accepts an existing local repository path only: not an existing "
              "directory (" + (dir_ / "missing").string() + ")");
    EXPECT_EQ(fetch_anonymous(source_.str(), server_.string(), {}).error().message(),
              "anonymous local fetch requires explicit refspecs");
    // Two blanks count as no refspec.
    EXPECT_EQ(push_anonymous(source_.str(), server_.string(), "  ").error().message(),
              "anonymous local push requires an explicit refspec");
}

TEST_F(FileTransport, AnonymousFetchWritesNoFetchHeadAndNoTags) {
    test::GitFixture local("local");
    local.commit_file("l.txt", "l\n", "local");
    const std::string link = (dir_ / "peer-link").string();
    std::filesystem::create_directory_symlink(server_, link);
    const auto fetched = fetch_anonymous(local.str(), link, {"+refs/heads/main:refs/remotes/peer/main"});
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
    // Answers with the peer as the caller wrote it, not with the directory that the link leads to.
    EXPECT_EQ(*fetched, link);
    EXPECT_EQ(local.rev("refs/remotes/peer/main"), head_);
    EXPECT_FALSE(std::filesystem::exists(local.path() / ".git" / "FETCH_HEAD"));
    // The server has the tag v1 on fetched history. A plain `git fetch` could bring it along; this
    // import takes just what the refspec names.
    EXPECT_EQ(local.git({"tag"}), "");
    EXPECT_NE(local.git({"reflog", "refs/remotes/peer/main"}).find("qvt local import"), std::string::npos);
    // These calls take no backend context, so they leave nothing in the list of attempts.
    EXPECT_TRUE(backend_.attempts().empty());

    // The same import done by the git program. It takes the URL from `admitted_local_peer` and has
    // to keep the same promises: no FETCH_HEAD and no tags.
    const auto fallback = fetch_anonymous_with_git(local.str(), *admitted_local_peer(server_.string()),
                                                   {"+refs/heads/main:refs/imported/again"});
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(local.rev("refs/imported/again"), head_);
    EXPECT_FALSE(std::filesystem::exists(local.path() / ".git" / "FETCH_HEAD"));
    EXPECT_EQ(local.git({"tag"}), "");
    const auto failed = fetch_anonymous_with_git(local.str(), *admitted_local_peer(server_.string()),
                                                 {"refs/heads/nothing:refs/imported/nothing"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().message().starts_with("Git local import fallback failed: fatal:"))
        << failed.error().message();
}

TEST_F(FileTransport, AnonymousPushReportsNonFastForwardWithPeerAndRefspec) {
    test::GitFixture local("local");
    local.commit_file("l.txt", "l\n", "unrelated");
    // The histories are unrelated, but `imported` is a new branch and has nothing to be a
    // fast-forward of.
    const auto pushed = push_anonymous(local.str(), server_.string(), "refs/heads/main:refs/heads/imported");
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
    EXPECT_EQ(*pushed, (GitPushResult{server_.string(), "refs/heads/main:refs/heads/imported"}));
    EXPECT_EQ(test::git_output({"-C", server_.string(), "rev-parse", "imported"}), local.rev("HEAD"));

    // The server's `main` exists and shares no commit with the local one, so without a `+` the
    // update is refused. The message starts with the peer and the refspec, since there is no
    // remote name to give.
    const auto rejected = push_anonymous(local.str(), server_.string(), "refs/heads/main:refs/heads/main");
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().code(), ErrorCode::RemoteRejected);
    EXPECT_TRUE(rejected.error().message().starts_with(server_.string() + " rejected refs/heads/main:refs/heads/main: "))
        << rejected.error().message();
    EXPECT_TRUE(backend_.attempts().empty());
}


// Keeps the order of recording, and a path used by two attempts appears twice, so the tests can
// compare the whole list.
std::vector<std::string> recorded_paths(const transport_support::TransportObservations& observations) {
    std::vector<std::string> paths;
    for (const protocol::TransportObservation& observation : observations.snapshot()) {
        paths.push_back(observation.repository_path);
    }
    return paths;
}

TEST(TransportObservationList, AMovedOrForgottenCloneTakesEveryAttemptAtItsPathAndNoOther) {
    const transport_support::TransportObservations observations;
    const auto record = [&](const std::string& path) {
        static_cast<void>(observations.begin(path, "origin", TransportOperation::Clone, std::nullopt));
    };
    // Two attempts at the same staging path, with another between them: a move has to take both
    // and leave the one in the middle.
    record("/w/.a.qvt-clone-7-0");
    record("/w/b");
    record("/w/.a.qvt-clone-7-0");
    record("");  // a remote file read, made in no repository of the workspace
    observations.clone_moved("/w/.a.qvt-clone-7-0", "/w/a");
    // Moving a path that has no attempts changes nothing, and moving a path onto itself must not
    // lose its attempt.
    observations.clone_moved("/w/.absent.qvt-clone-7-1", "/w/absent");
    observations.clone_moved("/w/b", "/w/b");
    EXPECT_EQ(recorded_paths(observations), (std::vector<std::string>{"/w/a", "/w/b", "/w/a", ""}));
    // Moved on again, the attempts answer to their latest path only.
    observations.clone_moved("/w/a", "/w/c");
    // The attempts have moved on to "/w/c", so forgetting "/w/a" finds nothing. An index that
    // still knew the old path would drop them here.
    observations.forget_private_clone("/w/a");
    EXPECT_EQ(recorded_paths(observations), (std::vector<std::string>{"/w/c", "/w/b", "/w/c", ""}));
    // Both attempts at the path go, and the rest keep their order.
    observations.forget_private_clone("/w/c");
    EXPECT_EQ(recorded_paths(observations), (std::vector<std::string>{"/w/b", ""}));
    // A later clone to the same path is recorded afresh.
    record("/w/c");
    EXPECT_EQ(recorded_paths(observations), (std::vector<std::string>{"/w/b", "", "/w/c"}));
}

TEST(TransportObservationList, EachCloneOfAWideWorkspaceMovesItsAttemptInConstantTime) {
    // Does for each clone what a workspace does: record the attempt at a staging path, then move
    // it to its final one. Each path is used once, so the cost of a move shows how the list finds
    // an attempt.
    const auto clone_all = [](std::size_t clones) {
        const transport_support::TransportObservations observations;
        for (std::size_t i = 0; i < clones; ++i) {
            const std::string target = "/w/m" + std::to_string(i);
            const std::string staging = "/w/.m" + std::to_string(i) + ".qvt-clone-7-" + std::to_string(i);
            static_cast<void>(observations.begin(staging, "origin", TransportOperation::Clone, std::nullopt));
            observations.clone_moved(staging, target);
        }
        const std::vector<protocol::TransportObservation> all = observations.snapshot();
        ASSERT_EQ(all.size(), clones);
        // With 1000 clones the last path is "/w/m999", which also shows that the final move took
        // effect.
        EXPECT_EQ(all.back().repository_path, "/w/m" + std::to_string(clones - 1));
    };
    // Compares the cost of 1000 clones with that of eight times as many. Constant time for each
    // clone gives a growth near 8, while a search through the whole list for each move gives about
    // 64. The limit of 24 lies between the two and leaves room for noise in the timing.
    const double growth = test::cost_growth(clone_all, 1000, 8);
    EXPECT_LT(growth, 24.0) << "eight times the clones grew the cost of recording them " << growth << " times";
}

}  // namespace
}  // namespace qvt::git::transport
