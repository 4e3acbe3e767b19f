// Transport operations against real servers on 127.0.0.1: smart HTTP (anonymous and behind
// Basic authentication answered by a credential helper), sshd with key files and an agent, and
// a server that never answers.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>

#include "git/transport/credentials.hpp"
#include "git/libgit2.hpp"
#include "support/environment_variable.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/net_servers.hpp"
#include "support/self_run.hpp"
#include "transport_fixture.hpp"

namespace qvt::git::transport {
namespace {

using model::ErrorCode;
using protocol::TransportCredentialMethod;
using protocol::TransportOperation;
using protocol::TransportSelectionSource;

std::string ls_remote_lines(const std::vector<GitRemoteRef>& refs) {
    std::string out;
    for (const auto& ref : refs) {
        out += ref.oid + "\t" + ref.name + "\n";
    }
    return out;
}

// The loopback servers (git http-backend behind a small HTTP server, sshd) start processes per
// request, and on a loaded machine an answer can take seconds: their cases run under a time-out
// far above any answer they give, so a slow answer is never taken for a stalled server. The cases
// about stalled servers run under a short one, so that the cut-off comes quickly.
constexpr std::int32_t loopback_timeout_ms = 120000;
constexpr std::int32_t stall_timeout_ms = 500;
constexpr const char* fresh_process_variable = "QVT_TEST_TIMEOUT_CASE_FRESH";

// Commits on the clone at `target`, pushes "main" through a push plan and expects the server's
// "main" to be the new commit.
void expect_planned_push_lands(const Backend& backend, const std::string& target, const std::filesystem::path& bare,
                               const char* message) {
    test::git_output({"-C", target, "commit", "-q", "--allow-empty", "-m", message});
    const auto plan = prepare_push(backend.context(), target, "origin", "main");
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    const auto pushed = push_prepared(backend.context(), target, *plan);
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
    EXPECT_EQ(test::git_output({"-C", bare.string(), "rev-parse", "main"}),
              test::git_output({"-C", target, "rev-parse", "main"}));
}

// Chooses the process-wide time-out before anything of the fixture makes a backend, which
// freezes it.
template <std::int32_t TimeoutMs>
struct ChosenTimeout {
    ChosenTimeout() : timeout_chosen(runtime::configure_server_timeout_ms(TimeoutMs).has_value()) {}
    bool timeout_chosen;
};

// A server root holding a bare copy of a small history as "repo.git", under the time-out
// `TimeoutMs`. A process whose time-out is already frozen at another value (the cases share one
// process in the sanitizer run) runs the case again in a fresh process and reports its result.
template <std::int32_t TimeoutMs>
class ServedRepository : public ChosenTimeout<TimeoutMs>, public ::testing::Test {
protected:
    void SetUp() override {
        if (!this->timeout_chosen) {
            ASSERT_EQ(std::getenv(fresh_process_variable), nullptr) << "a fresh process began with the time-out chosen";
            const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
            const std::string name = std::string(info->test_suite_name()) + "." + info->name();
            const test::SelfRun fresh = test::run_self(
                name, {std::string(fresh_process_variable) + "=1", "GTEST_TOTAL_SHARDS=1", "GTEST_SHARD_INDEX=0"});
            ASSERT_EQ(fresh.exit_code, 0) << fresh.output;
            ASSERT_NE(fresh.output.find("[  PASSED  ] 1 test."), std::string::npos) << fresh.output;
            GTEST_SKIP() << "ran in a fresh process under its own transport time-out";
        }
        ASSERT_EQ(transport_support::connection_timeout_ms().value_or(-1), TimeoutMs);
        test::isolate_libgit2_configuration();
        head_ = seed_history(source_);
        bare_copy(source_, root_ / "repo.git");
    }
    [[nodiscard]] std::filesystem::path bare() const { return root_.path() / "repo.git"; }

    Backend backend_;
    test::GitFixture source_{"source"};
    test::TempDir root_;
    test::TempDir work_;
    std::string head_;
};

using HttpTransport = ServedRepository<loopback_timeout_ms>;
using StalledTransport = ServedRepository<stall_timeout_ms>;
// Long enough for the loopback server to work on what it received, short against the seconds a
// slow reader takes to take in a large push.
constexpr std::int32_t slow_reader_timeout_ms = 2000;
using SlowReaderTransport = ServedRepository<slow_reader_timeout_ms>;

TEST_F(HttpTransport, AnonymousCloneLsRemoteFetchAndPush) {
    test::HttpGitServer server(root_.path());
    const std::string url = server.url("repo.git");
    const std::string target = (work_ / "clone").string();
    const auto cloned = clone_repo_named(backend_.context(), url, target, "origin", {});
    ASSERT_TRUE(cloned.has_value()) << cloned.error().message();
    EXPECT_EQ(cloned->head.commit, head_);

    const auto refs = ls_remote(backend_.context(), target, "origin");
    ASSERT_TRUE(refs.has_value()) << refs.error().message();
    EXPECT_EQ(ls_remote_lines(*refs), test::git_output({"ls-remote", url}) + "\n");
    EXPECT_EQ(fetch(backend_.context(), target, "origin", signed_at_ms).value(), "origin");

    expect_planned_push_lands(backend_, target, bare(), "over http");

    const auto attempts = backend_.attempts();
    ASSERT_EQ(attempts.size(), 5U);
    const TransportOperation expected[] = {TransportOperation::Clone, TransportOperation::ReadAdvertisement,
                                           TransportOperation::Fetch, TransportOperation::ReadAdvertisement,
                                           TransportOperation::Push};
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        EXPECT_EQ(attempts[i].operation, expected[i]) << i;
        EXPECT_FALSE(attempts[i].credential_offered) << i;
        EXPECT_EQ(attempts[i].authenticated, std::nullopt) << i;
        EXPECT_EQ(attempts[i].credential_method, TransportCredentialMethod::Unknown) << i;
        EXPECT_EQ(attempts[i].selection_source, TransportSelectionSource::Ambient) << i;
    }
}

// FETCH_HEAD's entries as git compares them: id, merge mark and ref, without the URL (git writes
// it without its ".git").
std::string fetch_head_entries(const std::string& clone) {
    std::ifstream in(std::filesystem::path(clone) / ".git" / "FETCH_HEAD");
    std::string out;
    for (std::string line; std::getline(in, line);) {
        out += line.substr(0, line.rfind(" of ")) + "\n";
    }
    return out;
}

// A fetch and a push over a transport that is not the local one leave the remote-tracking refs
// and FETCH_HEAD as git's leave them: the upstream of HEAD's branch first, for merging.
TEST_F(HttpTransport, AFetchAndAPushLeaveTheRefsAndFetchHeadGitLeaves) {
    test::HttpGitServer server(root_.path());
    const std::string url = server.url("repo.git");
    const std::string ours = (work_ / "ours").string();
    const std::string gits = (work_ / "gits").string();
    const std::string other = (work_ / "other").string();
    ASSERT_TRUE(clone_repo_named(backend_.context(), url, ours, "origin", {}).has_value());
    for (const std::string& clone : {gits, other}) {
        test::git_output({"clone", "-q", url, clone});
    }
    test::git_output({"-C", other, "commit", "-q", "--allow-empty", "-m", "later"});
    test::git_output({"-C", other, "branch", "side"});
    test::git_output({"-C", other, "push", "-q", "origin", "main", "side"});

    ASSERT_EQ(fetch(backend_.context(), ours, "origin", signed_at_ms).value(), "origin");
    test::git_output({"-C", gits, "fetch", "-q", "origin"});
    const std::vector<std::string> tracking = {"for-each-ref", "--format=%(objectname) %(refname)", "refs/remotes"};
    EXPECT_EQ(test::git_output({"-C", ours, tracking[0], tracking[1], tracking[2]}),
              test::git_output({"-C", gits, tracking[0], tracking[1], tracking[2]}));
    const std::string entries = fetch_head_entries(gits);
    EXPECT_TRUE(entries.starts_with(test::git_output({"-C", other, "rev-parse", "main"}) + "\t\tbranch 'main'"))
        << entries;
    EXPECT_EQ(fetch_head_entries(ours), entries);

    test::git_output({"-C", ours, "merge", "-q", "--ff-only", "origin/main"});
    expect_planned_push_lands(backend_, ours, bare(), "pushed over http");
    EXPECT_EQ(test::git_output({"-C", ours, "rev-parse", "refs/remotes/origin/main"}),
              test::git_output({"-C", ours, "rev-parse", "main"}));
}

TEST_F(HttpTransport, RefusalsComeBackAsRemoteRejectedWithTheRemoteText) {
    test::HttpGitServer server(root_.path());
    const std::string target = (work_ / "clone").string();
    ASSERT_TRUE(clone_repo_named(backend_.context(), server.url("repo.git"), target, "origin", {}).has_value());
    const std::string old = test::git_output({"-C", target, "rev-parse", "main~1"});

    // A missing repository on a server with a host is the remote refusing access.
    const auto missing = clone_repo_named(backend_.context(), server.url("missing.git"), (work_ / "m").string(),
                                          "origin", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), ErrorCode::RemoteRejected) << missing.error().message();

    const auto behind = push(backend_.context(), target, "origin", old + ":refs/heads/main");
    ASSERT_FALSE(behind.has_value());
    EXPECT_EQ(behind.error().code(), ErrorCode::RemoteRejected);

    test::write_file(bare() / "hooks" / "pre-receive", "#!/bin/sh\necho 'policy says no' >&2\nexit 1\n");
    std::filesystem::permissions(bare() / "hooks" / "pre-receive", std::filesystem::perms::owner_all);
    test::git_output({"-C", target, "commit", "-q", "--allow-empty", "-m", "refused"});
    const auto refused = push(backend_.context(), target, "origin", "refs/heads/main:refs/heads/main");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::RemoteRejected);
    EXPECT_EQ(refused.error().message(), "origin rejected refs/heads/main: pre-receive hook declined");
    // The remote answered, so the attempt counts as succeeded even though it refused the ref.
    EXPECT_EQ(backend_.attempts().back().operation, TransportOperation::Push);
}

TEST_F(HttpTransport, CloneFailureStatusesAreClassifiedByHost) {
    test::HttpGitServer server(root_.path(), "user", "secret");
    Backend no_helper;
    no_helper.credential_helper = false;
    const auto refused =
        clone_repo_named(no_helper.context(), server.url("repo.git"), (work_ / "a").string(), "origin", {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::GitCommandFailed);
    EXPECT_EQ(refused.error().message(), "QVT could not acquire credentials for the requested remote");
    const auto attempts = no_helper.attempts();
    ASSERT_EQ(attempts.size(), 1U);
    EXPECT_FALSE(attempts[0].credential_offered);
}

TEST_F(HttpTransport, HelperPasswordIsRecordedAsHelper) {
    test::HttpGitServer server(root_.path(), "user", "secret");
    const auto store = work_ / "credentials";
    test::write_file(store, "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "\n");
    test::git_output({"config", "--global", "credential.helper", "store --file=" + store.string()});
    const std::string target = (work_ / "clone").string();
    const auto cloned = clone_repo_named(backend_.context(), server.url("repo.git"), target, "origin", {});
    const auto listed = cloned ? ls_remote(backend_.context(), target, "origin") : std::unexpected(cloned.error());
    test::git_output({"config", "--global", "--unset", "credential.helper"});
    ASSERT_TRUE(cloned.has_value()) << cloned.error().message();
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    const auto attempts = backend_.attempts();
    ASSERT_EQ(attempts.size(), 2U);
    for (const auto& attempt : attempts) {
        EXPECT_TRUE(attempt.credential_offered);
        EXPECT_EQ(attempt.credential_method, TransportCredentialMethod::Helper);
        EXPECT_EQ(attempt.authenticated, true);
    }
}

// Each case's settings, as environment entries that git reads as well.
struct CertificateCase {
    const char* name;
    const char* host;
    std::vector<std::string> environment;
    bool accepted;
};

// Runs `body` with the entries of `environment` ("NAME=value") set, then puts them back.
template <typename Body>
auto with_environment(const std::vector<std::string>& environment, Body body) {
    std::vector<std::unique_ptr<test::EnvironmentVariableSetting>> settings;
    for (const auto& entry : environment) {
        const auto equals = entry.find('=');
        settings.push_back(std::make_unique<test::EnvironmentVariableSetting>(entry.substr(0, equals),
                                                                             entry.c_str() + equals + 1));
    }
    return body();
}

TEST_F(HttpTransport, HttpsAcceptsTheCertificatesGitAccepts) {
    // Only the settings of each case: a machine may name its own authorities in the environment.
    const test::EnvironmentVariableSetting no_ca_file("GIT_SSL_CAINFO", nullptr);
    const test::EnvironmentVariableSetting no_ca_path("GIT_SSL_CAPATH", nullptr);
    const test::EnvironmentVariableSetting verify("GIT_SSL_NO_VERIFY", nullptr);
    const test::TestCertificates certificates;
    const test::TestCertificates other;
    test::HttpGitServer server(root_.path(), std::nullopt, std::nullopt, &certificates);
    const std::string global = (work_ / "global-config").string();
    test::write_file(global, "[http]\n\tsslCAInfo = " + certificates.authority().string() + "\n");
    const auto config = [](const std::string& key, const std::string& value) {
        return std::vector<std::string>{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=" + key, "GIT_CONFIG_VALUE_0=" + value};
    };
    const std::string ca = certificates.authority().string();
    const std::string ca_dir = certificates.authority_directory().string();
    const std::vector<CertificateCase> cases = {
        {"no authority named", "127.0.0.1", {}, false},
        {"another authority", "127.0.0.1", {"GIT_SSL_CAINFO=" + other.authority().string()}, false},
        {"GIT_SSL_CAINFO, IP name", "127.0.0.1", {"GIT_SSL_CAINFO=" + ca}, true},
        {"GIT_SSL_CAINFO, host name", "localhost", {"GIT_SSL_CAINFO=" + ca}, true},
        {"http.sslCAInfo", "127.0.0.1", config("http.sslCAInfo", ca), true},
        {"http.sslCAInfo in the global file", "127.0.0.1", {"GIT_CONFIG_GLOBAL=" + global}, true},
        {"http.sslCAPath", "127.0.0.1", config("http.sslCAPath", ca_dir), true},
        {"GIT_SSL_CAPATH", "localhost", {"GIT_SSL_CAPATH=" + ca_dir}, true},
        {"http.sslVerify false", "127.0.0.1", config("http.sslVerify", "false"), true},
        {"GIT_SSL_NO_VERIFY", "127.0.0.1", {"GIT_SSL_NO_VERIFY=1"}, true},
    };
    int index = 0;
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        const std::string url = server.url_at(one.host, "repo.git");
        const auto by_git = test::run_git_command({"ls-remote", url}, one.environment);
        EXPECT_EQ(by_git.exit_code == 0, one.accepted) << by_git.error;
        const std::string target = (work_ / ("clone-" + std::to_string(index++))).string();
        const auto cloned = with_environment(one.environment, [&] {
            return clone_repo_named(backend_.context(), url, target, "origin", {});
        });
        if (!one.accepted) {
            ASSERT_FALSE(cloned.has_value());
            EXPECT_NE(cloned.error().message().find("certificate"), std::string::npos) << cloned.error().message();
            continue;
        }
        if (!cloned) {
            ADD_FAILURE() << "refused: " << cloned.error().message();
            continue;
        }
        EXPECT_EQ(cloned->head.commit, head_);
        // A later operation reads the settings again, here from the clone's own configuration.
        if (one.environment.empty() || !one.environment[0].starts_with("GIT_CONFIG_COUNT")) {
            continue;
        }
        const auto value_of = [](const std::string& entry) { return entry.substr(entry.find('=') + 1); };
        test::git_output({"-C", target, "config", value_of(one.environment[1]), value_of(one.environment[2])});
        const auto fetched = fetch(backend_.context(), target, "origin", signed_at_ms);
        EXPECT_TRUE(fetched.has_value()) << fetched.error().message();
    }
}

TEST_F(HttpTransport, BasicAuthAnswersAChallengeWhoseBodyHasNoContentType) {
    const test::EnvironmentVariableSetting no_ca_file("GIT_SSL_CAINFO", nullptr);
    const test::TestCertificates certificates;
    int n = 0;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        test::HttpGitServer server(root_.path(), "user", "secret", tls ? &certificates : nullptr,
                                   test::Unauthorized::BodyWithoutContentType);
        const std::string scheme = tls ? "https://" : "http://";
        const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
        const auto store = work_ / ("credentials" + std::to_string(n));
        test::write_file(store, scheme + "user:secret@" + endpoint + "\n");
        std::vector<std::string> trust;
        if (tls) {
            trust.push_back("GIT_SSL_CAINFO=" + certificates.authority().string());
        }
        std::vector<std::string> helper = {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=credential.helper",
                                           "GIT_CONFIG_VALUE_0=store --file=" + store.string()};
        helper.insert(helper.end(), trust.begin(), trust.end());
        const struct {
            const char* name;
            std::string url;
            std::vector<std::string> environment;
        } cases[] = {
            {"a credential helper", scheme + endpoint + "/repo.git", helper},
            {"the password in the URL", scheme + "user:secret@" + endpoint + "/repo.git", trust},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto by_git = test::run_git_command({"ls-remote", c.url}, c.environment);
            ASSERT_EQ(by_git.exit_code, 0) << by_git.error;
            const std::string target = (work_ / ("clone" + std::to_string(n++))).string();
            with_environment(c.environment, [&] {
                const auto cloned = clone_repo_named(backend_.context(), c.url, target, "origin", {});
                ASSERT_TRUE(cloned.has_value()) << cloned.error().message();
                EXPECT_EQ(cloned->head.commit, test::git_output({"-C", bare().string(), "rev-parse", "main"}));
                const auto refs = ls_remote(backend_.context(), target, "origin");
                ASSERT_TRUE(refs.has_value()) << refs.error().message();
                EXPECT_EQ(ls_remote_lines(*refs), by_git.output);
                test::git_output({"-C", target, "commit", "-q", "--allow-empty", "-m", c.name});
                const auto pushed = push(backend_.context(), target, "origin", "refs/heads/main:refs/heads/main");
                ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
                EXPECT_EQ(test::git_output({"-C", bare().string(), "rev-parse", "main"}),
                          test::git_output({"-C", target, "rev-parse", "main"}));
            });
        }
        // A wrong password is still refused.
        const auto refused = with_environment(trust, [&] {
            return clone_repo_named(backend_.context(), scheme + "user:wrong@" + endpoint + "/repo.git",
                                    (work_ / ("refused" + std::to_string(n++))).string(), "origin", {});
        });
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "QVT could not acquire credentials for the requested remote");
    }
}

// A server that sends a pack without one of the objects it names: its repository lacks a blob,
// and its pack-objects is told to leave out what it lacks rather than fail.
std::vector<std::string> pack_without_missing_objects(const std::filesystem::path& directory) {
    const auto hook = directory / "pack-objects-hook";
    test::write_file(hook, "#!/bin/sh\nexec \"$@\" --missing=allow-any\n");
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    return {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=uploadpack.packObjectsHook",
            "GIT_CONFIG_VALUE_0=" + hook.string()};
}

bool has_object(const std::string& repository, const std::string& id) {
    return test::run_git_command({"-C", repository, "cat-file", "-e", id}).exit_code == 0;
}

// A fetch from `url` whose pack lacks an object (the server loses a blob of a new commit) moves no
// ref and keeps nothing, as git's fetch of the same URL with `git_environment`; once the server has
// the blob again, the next fetch receives everything.
void expect_an_incomplete_pack_moves_no_ref(Backend& backend, const test::GitFixture& source,
                                            const std::filesystem::path& bare, const std::filesystem::path& work,
                                            const std::string& head, const std::string& url,
                                            const std::vector<std::string>& git_environment) {
    const std::string target = (work / "clone").string();
    const std::string oracle = (work / "oracle").string();
    const auto cloned = clone_repo_named(backend.context(), url, target, "origin", {});
    ASSERT_TRUE(cloned.has_value()) << cloned.error().message();
    test::git_output({"clone", "-q", url, oracle}, git_environment);

    // A new commit whose blob the server then loses (a small push lands as loose objects).
    source.write("dir/lost.txt", "the server loses this\n");
    const std::string next = source.commit_all("third");
    source.git({"push", "-q", bare.string(), "main"});
    const std::string blob = source.rev("HEAD:dir/lost.txt");
    ASSERT_TRUE(std::filesystem::remove(bare / "objects" / blob.substr(0, 2) / blob.substr(2)));

    // git refuses the fetch and keeps its ref.
    const auto by_git = test::run_git_command({"-C", oracle, "fetch", "origin"}, git_environment);
    EXPECT_NE(by_git.exit_code, 0);
    EXPECT_NE(by_git.error.find("did not send all necessary objects"), std::string::npos) << by_git.error;
    EXPECT_EQ(test::git_output({"-C", oracle, "rev-parse", "origin/main"}), head);

    const auto refused = fetch(backend.context(), target, "origin", signed_at_ms);
    ASSERT_FALSE(refused.has_value()) << "the fetch kept a commit whose blob never came";
    EXPECT_EQ(refused.error().code(), ErrorCode::GitCommandFailed);
    EXPECT_NE(refused.error().message().find("remote 'origin' (" + url + ") did not send all necessary objects"),
              std::string::npos)
        << refused.error().message();
    EXPECT_NE(refused.error().message().find(blob), std::string::npos) << refused.error().message();
    EXPECT_EQ(test::git_output({"-C", target, "rev-parse", "refs/remotes/origin/main"}), head);
    EXPECT_FALSE(has_object(target, next)) << "the commit of the incomplete pack was kept";
    EXPECT_EQ(test::run_git_command({"-C", target, "fsck", "--no-dangling"}).exit_code, 0);
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(target) / ".git" / "objects")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("tmp_")) << entry.path();
    }

    // Once the server has its blob again, the next fetch receives everything, as git's does.
    test::git_output({"-C", bare.string(), "hash-object", "-w", (source.path() / "dir" / "lost.txt").string()});
    ASSERT_TRUE(fetch(backend.context(), target, "origin", signed_at_ms).has_value());
    test::git_output({"-C", oracle, "fetch", "-q", "origin"}, git_environment);
    EXPECT_EQ(test::git_output({"-C", target, "rev-parse", "refs/remotes/origin/main"}), next);
    EXPECT_EQ(test::git_output({"-C", oracle, "rev-parse", "origin/main"}), next);
    EXPECT_TRUE(has_object(target, blob));
    const auto checked = test::run_git_command({"-C", target, "fsck", "--no-dangling"});
    EXPECT_EQ(checked.exit_code, 0) << checked.output << checked.error;
}

TEST_F(HttpTransport, AFetchWhosePackLacksAnObjectMovesNoRefKeepsNothingAndTheNextFetchCompletes) {
    test::TempDir hook_dir;
    test::HttpGitServer server(root_.path(), std::nullopt, std::nullopt, nullptr, test::Unauthorized::EmptyBody,
                               pack_without_missing_objects(hook_dir.path()));
    expect_an_incomplete_pack_moves_no_ref(backend_, source_, bare(), work_.path(), head_, server.url("repo.git"), {});
}

TEST_F(HttpTransport, ACloneWhosePackLacksAnObjectOfItsHistoryIsRefused) {
    test::TempDir hook_dir;
    test::HttpGitServer server(root_.path(), std::nullopt, std::nullopt, nullptr, test::Unauthorized::EmptyBody,
                               pack_without_missing_objects(hook_dir.path()));
    // The lost blob lies in the history only: the checkout of the tip never needs it.
    source_.write("gone.txt", "only in the history\n");
    source_.commit_all("third");
    const std::string blob = source_.rev("HEAD:gone.txt");
    source_.remove("gone.txt");
    source_.commit_all("fourth");
    source_.git({"push", "-q", bare().string(), "main"});
    ASSERT_TRUE(std::filesystem::remove(bare() / "objects" / blob.substr(0, 2) / blob.substr(2)));
    const std::string url = server.url("repo.git");

    const auto by_git = test::run_git_command({"clone", "-q", url, (work_ / "oracle").string()});
    EXPECT_NE(by_git.exit_code, 0);
    EXPECT_NE(by_git.error.find("did not send all necessary objects"), std::string::npos) << by_git.error;

    const auto refused = clone_repo_named(backend_.context(), url, (work_ / "clone").string(), "origin", {});
    ASSERT_FALSE(refused.has_value()) << "the clone kept a history whose blob never came";
    EXPECT_EQ(refused.error().code(), ErrorCode::GitCommandFailed);
    EXPECT_EQ(refused.error().message(),
              "remote 'origin' (" + url + ") did not send all necessary objects (object " + blob + " is missing)");
}

// Every ref-log entry of a repository, "{ref}: {message}" a line, HEAD's first.
std::string ref_log_messages(const std::string& repository) {
    std::string out;
    std::vector<std::string> names = {"HEAD"};
    std::string listed = test::git_output({"-C", repository, "for-each-ref", "--format=%(refname)"});
    for (std::size_t start = 0; start < listed.size();) {
        const std::size_t end = std::min(listed.find('\n', start), listed.size());
        names.push_back(listed.substr(start, end - start));
        start = end + 1;
    }
    for (const std::string& name : names) {
        const auto log = test::run_git_command({"-C", repository, "reflog", "show", "--format=%gs", name, "--"});
        out += name + ": " + log.output;
    }
    return out;
}

TEST_F(HttpTransport, ACloneFromAUrlWithAPasswordLogsTheUrlAsGitDoesWithoutIt) {
    test::HttpGitServer server(root_.path(), "alice", "S3cr3tPw");
    const std::string url = "http://alice:S3cr3tPw@127.0.0.1:" + std::to_string(server.port()) + "/repo.git";
    const std::string target = (work_ / "clone").string();
    const std::string oracle = (work_ / "oracle").string();
    ASSERT_TRUE(clone_repo_named(backend_.context(), url, target, "origin", {}).has_value());
    test::git_output({"clone", "-q", url, oracle});

    const std::string logged = ref_log_messages(target);
    EXPECT_EQ(logged.find("S3cr3tPw"), std::string::npos) << logged;
    EXPECT_NE(logged.find("clone: from " + server.url("repo.git")), std::string::npos) << logged;
    // The entries git writes, in the logs of the refs both write them to (libgit2 logs HEAD's
    // move from its unborn branch in words of its own).
    const std::string by_git = ref_log_messages(oracle);
    for (const std::string ref : {"refs/heads/main", "refs/remotes/origin/HEAD"}) {
        const std::string line = ref + ": clone: from " + server.url("repo.git") + "\n";
        EXPECT_NE(by_git.find(line), std::string::npos) << by_git;
        EXPECT_NE(logged.find(line), std::string::npos) << logged;
    }
    // The remote's configured URL keeps what was given, as git's does.
    EXPECT_EQ(test::git_output({"-C", target, "config", "remote.origin.url"}), url);
    EXPECT_EQ(test::git_output({"-C", oracle, "config", "remote.origin.url"}), url);
}

// Bytes no compression makes smaller.
std::string incompressible(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1664525U + 1013904223U;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

TEST_F(SlowReaderTransport, APushTheServerTakesInSlowlyIsNotCutOffWhileItReads) {
    test::HttpGitServer server(root_.path());
    const std::string target = (work_ / "clone").string();
    ASSERT_TRUE(clone_repo_named(backend_.context(), server.url("repo.git"), target, "origin", {}).has_value());
    // About six seconds of reading at this rate, three time-outs long.
    test::ServerRelay slow(server.port(), std::nullopt, 256 * 1024);
    const std::string slow_url = "http://127.0.0.1:" + std::to_string(slow.port()) + "/repo.git";
    test::git_output({"-C", target, "remote", "add", "slow", slow_url});

    test::write_file(std::filesystem::path(target) / "large.bin", incompressible(1536 * 1024, 1));
    test::git_output({"-C", target, "add", "large.bin"});
    test::git_output({"-C", target, "commit", "-q", "-m", "large"});
    const auto started = std::chrono::steady_clock::now();
    const auto pushed = push(backend_.context(), target, "slow", "refs/heads/main:refs/heads/main");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
    EXPECT_GT(took, std::chrono::milliseconds(slow_reader_timeout_ms)) << "the relay did not read slowly";
    EXPECT_EQ(test::git_output({"-C", bare().string(), "rev-parse", "main"}),
              test::git_output({"-C", target, "rev-parse", "main"}));

    // git waits for the same server as well.
    test::write_file(std::filesystem::path(target) / "large.bin", incompressible(768 * 1024, 2));
    test::git_output({"-C", target, "commit", "-q", "-am", "larger"});
    test::git_output({"-C", target, "push", "-q", "slow", "main"});
    EXPECT_EQ(test::git_output({"-C", bare().string(), "rev-parse", "main"}),
              test::git_output({"-C", target, "rev-parse", "main"}));
}

TEST_F(StalledTransport, StalledServerIsCutOffByTheTimeout) {
    Backend backend;
    const auto in_force = transport_support::connection_timeout_ms();
    ASSERT_TRUE(in_force.has_value());
    test::StalledServer stalled;
    const auto started = std::chrono::steady_clock::now();
    const auto result = clone_repo_named(backend.context(), "http://127.0.0.1:" + std::to_string(stalled.port()) + "/r.git",
                                         (work_ / "stalled").string(), "origin", {});
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), ErrorCode::GitCommandFailed);
    EXPECT_NE(result.error().message().find("transport timeout"), std::string::npos) << result.error().message();
    EXPECT_GE(elapsed.count(), *in_force - 50);
    EXPECT_LT(elapsed.count(), *in_force + 3000);
}

TEST_F(StalledTransport, AStalledTlsServerIsReportedAsTheTimeoutNotAsATlsError) {
    Backend backend;
    test::StalledServer stalled;
    const std::string port = std::to_string(stalled.port());
    // The TLS layer sits above the timed stream and reads through it: its hello is never answered.
    for (const std::string scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        const auto result = clone_repo_named(backend.context(), scheme + "://127.0.0.1:" + port + "/r.git",
                                             (work_ / scheme).string(), "origin", {});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message().rfind("transport timeout: waiting for 127.0.0.1 took longer than ", 0), 0U)
            << result.error().message();
    }
}

TEST_F(StalledTransport, ASilentSshServerIsCutOffByTheTimeout) {
    Backend backend;
    const auto in_force = transport_support::connection_timeout_ms();
    ASSERT_TRUE(in_force.has_value());
    const struct {
        const char* name;
        std::string greeting;
    } cases[] = {
        {"accepts and never sends its banner", ""},
        {"sends its banner, then nothing", "SSH-2.0-OpenSSH_9.2\r\n"},
    };
    // Without an identity libssh2 connects; with an RSA key, OpenSSH's `ssh`.
    const std::string rsa_key = (work_ / "rsa").string();
    ASSERT_EQ(std::system(("ssh-keygen -q -t rsa -b 2048 -N '' -f '" + rsa_key + "'").c_str()), 0);
    int n = 0;
    for (const auto& [c, identity] : {std::pair{cases[0], false}, std::pair{cases[0], true}, std::pair{cases[1], false},
                                      std::pair{cases[1], true}}) {
        SCOPED_TRACE(std::string(c.name) + (identity ? " (through ssh)" : ""));
        if (identity) {
            backend.selection.default_identity = rsa_key;
        } else {
            backend.selection.default_identity.reset();
        }
        std::optional<test::StalledServer> silent(std::in_place, c.greeting);
        const std::string url = "ssh://git@127.0.0.1:" + std::to_string(silent->port()) + "/r.git";
        const std::string target = (work_ / ("ssh" + std::to_string(n++))).string();
        const auto started = std::chrono::steady_clock::now();
        auto running = std::async(std::launch::async,
                                  [&] { return clone_repo_named(backend.context(), url, target, "origin", {}); });
        // Bounded whatever happens: a clone still waiting is ended by resetting its connection.
        if (running.wait_for(std::chrono::milliseconds(*in_force + 15000)) != std::future_status::ready) {
            ADD_FAILURE() << "the clone was not cut off by the time-out";
            silent.reset();
        }
        const auto result = running.get();
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(),
                  "transport timeout: waiting for 127.0.0.1 took longer than " + std::to_string(*in_force) + " ms");
        EXPECT_GE(elapsed.count(), *in_force - 50);
        EXPECT_LT(elapsed.count(), *in_force + 3000);
    }
}

// A real sshd (and the git it starts) may be slow to go on with a reply on a loaded machine, where
// CI runs many tests side by side beside a build waiting on the same disk: far longer than the
// stalled servers' time-out, far shorter than the loopback one, so that only the stall below is
// taken for one and the case still ends within a minute.
constexpr std::int32_t reply_stall_timeout_ms = 30000;
using SshReplyStall = ServedRepository<reply_stall_timeout_ms>;

TEST_F(SshReplyStall, AServerThatStopsInTheMiddleOfItsReplyIsCutOffByTheTimeout) {
    // Incompressible bytes, so that most of what the server sends is the pack.
    std::string noise(256 * 1024, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (char& byte : noise) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state);
    }
    source_.commit_file("noise.bin", noise, "noise");
    bare_copy(source_, root_ / "noisy.git");
    test::SshGitServer server;
    backend_.selection.default_identity = server.accepted_key().string();

    // An undisturbed clone through the relay counts what the server sends.
    std::size_t whole = 0;
    {
        const test::ServerRelay counting(server.port());
        const auto cloned = clone_repo_named(backend_.context(), server.url_through(counting.port(), root_ / "noisy.git"),
                                             (work_ / "whole").string(), "origin", {});
        ASSERT_TRUE(cloned.has_value()) << cloned.error().message();
        whole = counting.server_bytes();
    }
    ASSERT_GT(whole, noise.size());

    // Half of it lies inside the pack: there the server stops, in the middle of its reply, and the
    // client, which has asked for nothing new, waits for the rest.
    std::optional<test::ServerRelay> relay(std::in_place, server.port(), whole / 2);
    const std::string url = server.url_through(relay->port(), root_ / "noisy.git");
    auto running = std::async(std::launch::async, [&] {
        return clone_repo_named(backend_.context(), url, (work_ / "stalled").string(), "origin", {});
    });
    // Bounded whatever happens: a clone still waiting is ended by resetting its connection.
    if (running.wait_for(std::chrono::milliseconds(4 * reply_stall_timeout_ms + 30000)) != std::future_status::ready) {
        ADD_FAILURE() << "the clone was not cut off by the time-out";
        relay.reset();
    }
    const auto result = running.get();
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "transport timeout: waiting for 127.0.0.1 took longer than " + std::to_string(reply_stall_timeout_ms) +
                  " ms");
    ASSERT_TRUE(relay.has_value() && relay->holding_since().has_value());
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(ended - *relay->holding_since());
    EXPECT_GE(waited.count(), reply_stall_timeout_ms - 50);
    EXPECT_LT(waited.count(), 2 * reply_stall_timeout_ms);
}

class SshTransport : public ServedRepository<loopback_timeout_ms> {
protected:
    void SetUp() override {
        ServedRepository::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        server_.emplace();
    }
    [[nodiscard]] std::string url() const { return server_->url(bare()); }

    std::optional<test::SshGitServer> server_;
};

TEST_F(SshTransport, KeyFileClonesListsAndPushes) {
    backend_.selection.default_identity = server_->accepted_key().string();
    const std::string target = (work_ / "clone").string();
    const auto cloned = clone_repo_named(backend_.context(), url(), target, "origin", {});
    ASSERT_TRUE(cloned.has_value()) << cloned.error().message();
    EXPECT_EQ(cloned->head.commit, head_);
    const auto refs = ls_remote(backend_.context(), target, "origin");
    ASSERT_TRUE(refs.has_value()) << refs.error().message();
    EXPECT_EQ(ls_remote_lines(*refs), test::git_output({"ls-remote", bare().string()}) + "\n");
    test::git_output({"-C", target, "commit", "-q", "--allow-empty", "-m", "over ssh"});
    const auto pushed = push(backend_.context(), target, "origin", "refs/heads/main:refs/heads/main");
    ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
    EXPECT_EQ(test::git_output({"-C", bare().string(), "rev-parse", "main"}),
              test::git_output({"-C", target, "rev-parse", "main"}));
    for (const auto& attempt : backend_.attempts()) {
        EXPECT_TRUE(attempt.credential_offered);
        EXPECT_EQ(attempt.credential_method, TransportCredentialMethod::File);
        EXPECT_EQ(attempt.selection_source, TransportSelectionSource::InvocationDefault);
        EXPECT_EQ(attempt.authenticated, true);
    }
}

TEST_F(SshTransport, RejectedKeyNeverFallsBackToTheAgent) {
    test::SshAgent agent;
    agent.add(server_->agent_key());
    backend_.selection.default_identity = server_->rejected_key().string();
    const auto result = clone_repo_named(backend_.context(), url(), (work_ / "clone").string(), "origin", {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "selected SSH identity was rejected or unavailable (encrypted file keys require exact-agent support, "
              "which is unavailable); no agent fallback was attempted");
    const auto attempts = backend_.attempts();
    ASSERT_EQ(attempts.size(), 1U);
    EXPECT_TRUE(attempts[0].credential_offered);
    EXPECT_EQ(attempts[0].credential_method, TransportCredentialMethod::File);
    EXPECT_EQ(attempts[0].authenticated, false);
}

TEST_F(SshTransport, AgentIsAskedOnceWithoutASelectedIdentity) {
    {
        test::SshAgent agent;
        agent.add(server_->agent_key());
        const auto cloned = clone_repo_named(backend_.context(), url(), (work_ / "clone").string(), "origin", {});
        ASSERT_TRUE(cloned.has_value()) << cloned.error().message();
        const auto attempts = backend_.attempts();
        ASSERT_EQ(attempts.size(), 1U);
        EXPECT_EQ(attempts[0].credential_method, TransportCredentialMethod::Agent);
        EXPECT_EQ(attempts[0].selection_source, TransportSelectionSource::Ambient);
        EXPECT_EQ(attempts[0].authenticated, true);
    }
    test::SshAgent useless;
    useless.add(server_->rejected_key());
    const auto refused = clone_repo_named(backend_.context(), url(), (work_ / "other").string(), "origin", {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "SSH key authentication failed (no usable identity in the ssh-agent); run `ssh-add` or check your "
              "SSH setup");
    EXPECT_EQ(backend_.attempts().back().authenticated, false);
}

// Clones with each known_hosts the cases give and expects each refusal to say whether the host is
// unknown or its key changed, naming the host and port; with the seeded file back a clone works.
// With `git_environment`, git over the same URL refuses each too.
void expect_host_keys_told_apart(const Backend& backend, const test::SshGitServer& server, const std::string& url,
                                 const std::filesystem::path& work,
                                 const std::optional<std::vector<std::string>>& git_environment) {
    const std::filesystem::path known_hosts = test::isolated_home() / ".ssh" / "known_hosts";
    const std::string seeded = test::read_file(known_hosts);
    const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
    // Another key of the same type, listed for this host and port.
    const std::string other_key = test::read_file(server.accepted_key().string() + ".pub");
    const struct {
        const char* name;
        std::string known_hosts;
        std::string expected;
    } cases[] = {
        {"no entry", "", "host key for " + endpoint + " is not known"},
        {"entry for another port", "[127.0.0.1]:1 " + other_key, "host key for " + endpoint + " is not known"},
        {"another key", "[127.0.0.1]:" + std::to_string(server.port()) + " " + other_key,
         "host key for " + endpoint + " has changed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(known_hosts, c.known_hosts);
        if (git_environment) {
            EXPECT_NE(test::run_git_command({"ls-remote", url}, *git_environment).exit_code, 0);
        }
        const auto result =
            clone_repo_named(backend.context(), url, (work / ("c" + std::to_string(n++))).string(), "origin", {});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.expected);
    }
    test::write_file(known_hosts, seeded);
    const auto cloned = clone_repo_named(backend.context(), url, (work / "known").string(), "origin", {});
    EXPECT_TRUE(cloned.has_value()) << cloned.error().message();
}

TEST_F(SshTransport, UnknownAndChangedHostKeysAreToldApartNamingHostAndPort) {
    backend_.selection.default_identity = server_->accepted_key().string();
    expect_host_keys_told_apart(backend_, *server_, url(), work_.path(), std::nullopt);
}

// The command line a configured ssh command is run with, one line per run.
std::vector<std::string> logged_runs(const std::filesystem::path& log) {
    std::vector<std::string> runs;
    std::istringstream in(std::filesystem::exists(log) ? test::read_file(log) : std::string());
    for (std::string line; std::getline(in, line);) {
        runs.push_back(line);
    }
    return runs;
}

TEST_F(SshTransport, TheConfiguredSshCommandIsRunAsGitRunsIt) {
    const std::filesystem::path log = work_ / "runs.log";
    const std::string known_hosts = (test::isolated_home() / ".ssh" / "known_hosts").string();
    const std::string key = server_->accepted_key().string();
    const std::filesystem::path wrapper = work_ / "wrapper.sh";
    test::write_file(wrapper, "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\nexec ssh \"$@\"\n");
    const std::filesystem::path program = work_ / "ssh-program";
    test::write_file(program, "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\nexec ssh -i '" + key +
                                  "' -o UserKnownHostsFile='" + known_hosts + "' \"$@\"\n");
    for (const auto& script : {wrapper, program}) {
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    const std::string command = wrapper.string() + " -i " + key + " -o UserKnownHostsFile=" + known_hosts;
    const std::string port = std::to_string(server_->port());
    const struct {
        const char* name;
        std::vector<std::string> environment;
        std::string url;
    } cases[] = {
        {"GIT_SSH_COMMAND", {"GIT_SSH_COMMAND=" + command}, url()},
        {"core.sshCommand", {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=core.sshCommand", "GIT_CONFIG_VALUE_0=" + command},
         url()},
        {"GIT_SSH", {"GIT_SSH=" + program.string()}, url()},
        // The scp-like form names no port: the command does.
        {"scp-like URL", {"GIT_SSH_COMMAND=" + command + " -p " + port}, "127.0.0.1:" + bare().string()},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before_git = logged_runs(log).size();
        const auto by_git = test::run_git_command({"ls-remote", c.url}, c.environment);
        ASSERT_EQ(by_git.exit_code, 0) << by_git.error;
        ASSERT_GT(logged_runs(log).size(), before_git) << "git did not run the command";
        const auto before = logged_runs(log).size();
        const std::string target = (work_ / ("clone" + std::to_string(n++))).string();
        const auto cloned = with_environment(c.environment, [&] {
            return clone_repo_named(backend_.context(), c.url, target, "origin", {});
        });
        ASSERT_TRUE(cloned.has_value()) << cloned.error().message();
        EXPECT_EQ(cloned->head.commit, head_);
        const auto runs = logged_runs(log);
        ASSERT_GT(runs.size(), before) << "the command was not run";
        EXPECT_NE(runs.back().find("git-upload-pack '" + bare().string() + "'"), std::string::npos) << runs.back();
        EXPECT_EQ(by_git.output, ls_remote_lines(with_environment(c.environment, [&] {
                      return ls_remote(backend_.context(), target, "origin");
                  }).value()));
    }
    // The repository's own setting, for a fetch of a clone that has it.
    const std::string target = (work_ / "clone0").string();
    test::git_output({"-C", target, "config", "core.sshCommand", command});
    const auto before = logged_runs(log).size();
    const auto fetched = fetch(backend_.context(), target, "origin", signed_at_ms);
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
    EXPECT_GT(logged_runs(log).size(), before);
}

// git reaches the server through OpenSSH, with the given key (or the agent's keys).
std::vector<std::string> git_ssh_environment(const std::optional<std::filesystem::path>& key) {
    const std::string known_hosts = (test::isolated_home() / ".ssh" / "known_hosts").string();
    std::string command = "ssh -o BatchMode=yes -o UserKnownHostsFile=" + known_hosts;
    if (key) {
        command += " -o IdentitiesOnly=yes -i " + key->string();
    }
    return {"GIT_SSH_COMMAND=" + command};
}

// Over SSH as over HTTP: the server's upload-pack, told to leave out what it lacks, sends a pack
// without the lost blob.
TEST_F(SshTransport, AFetchWhosePackLacksAnObjectMovesNoRefKeepsNothingAndTheNextFetchCompletes) {
    test::TempDir hook_dir;
    server_.emplace(test::SshKeys::Ed25519, pack_without_missing_objects(hook_dir.path()));
    backend_.selection.default_identity = server_->accepted_key().string();
    expect_an_incomplete_pack_moves_no_ref(backend_, source_, bare(), work_.path(), head_, url(),
                                           git_ssh_environment(server_->accepted_key()));
}

// An sshd that takes RSA keys with SHA-2 signatures only, as current OpenSSH servers do.
class SshRsaTransport : public SshTransport {
protected:
    void SetUp() override {
        ServedRepository::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        server_.emplace(test::SshKeys::RsaSha2Only);
    }
};

TEST_F(SshRsaTransport, AnRsaKeyFileClonesFetchesAndPushesAsGitDoes) {
    const auto by_git = test::run_git_command({"ls-remote", url()}, git_ssh_environment(server_->accepted_key()));
    ASSERT_EQ(by_git.exit_code, 0) << by_git.error;
    backend_.selection.default_identity = server_->accepted_key().string();
    const std::string target = (work_ / "clone").string();
    std::vector<GitTransferProgress> progress;
    const auto cloned = clone_repo_named(backend_.context(), url(), target, "origin",
                                         [&](const GitTransferProgress& report) { progress.push_back(report); });
    ASSERT_TRUE(cloned.has_value()) << cloned.error().message();
    EXPECT_EQ(cloned->head.commit, head_);
    ASSERT_FALSE(progress.empty());
    EXPECT_GT(progress.back().total_objects.value_or(0), 0);
    EXPECT_EQ(progress.back().received_objects, progress.back().total_objects);
    const auto refs = ls_remote(backend_.context(), target, "origin");
    ASSERT_TRUE(refs.has_value()) << refs.error().message();
    EXPECT_EQ(ls_remote_lines(*refs), by_git.output);
    expect_planned_push_lands(backend_, target, bare(), "over ssh");
    test::git_output({"-C", bare().string(), "tag", "later", "main~1"});
    EXPECT_TRUE(fetch(backend_.context(), target, "origin", signed_at_ms).has_value());
    EXPECT_EQ(test::git_output({"-C", target, "rev-parse", "refs/tags/later"}),
              test::git_output({"-C", bare().string(), "rev-parse", "later"}));
    for (const auto& attempt : backend_.attempts()) {
        EXPECT_TRUE(attempt.credential_offered);
        EXPECT_EQ(attempt.credential_method, TransportCredentialMethod::File);
        EXPECT_EQ(attempt.authenticated, true);
    }
}

TEST_F(SshRsaTransport, AnRsaKeyInTheAgentIsUsedAsGitUsesIt) {
    test::SshAgent agent;
    agent.add(server_->agent_key());
    const auto by_git = test::run_git_command({"ls-remote", url()}, git_ssh_environment(std::nullopt));
    ASSERT_EQ(by_git.exit_code, 0) << by_git.error;
    const auto cloned = clone_repo_named(backend_.context(), url(), (work_ / "clone").string(), "origin", {});
    ASSERT_TRUE(cloned.has_value()) << cloned.error().message();
    EXPECT_EQ(cloned->head.commit, head_);
    const auto attempts = backend_.attempts();
    ASSERT_EQ(attempts.size(), 1U);
    EXPECT_EQ(attempts[0].credential_method, TransportCredentialMethod::Agent);
    EXPECT_EQ(attempts[0].authenticated, true);
}

TEST_F(SshRsaTransport, AnEncryptedKeyFileIsSignedWithByTheAgentHoldingIt) {
    // The selected file is locked with a passphrase nobody types; the agent holds the same key.
    const std::string locked = (work_ / "locked").string();
    std::filesystem::copy_file(server_->accepted_key(), locked);
    std::filesystem::copy_file(server_->accepted_key().string() + ".pub", locked + ".pub");
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_EQ(std::system(("ssh-keygen -q -p -N 'not typed' -f '" + locked + "'").c_str()), 0);
    test::SshAgent agent;
    agent.add(server_->accepted_key());
    const auto by_git = test::run_git_command({"ls-remote", url()}, git_ssh_environment(locked));
    ASSERT_EQ(by_git.exit_code, 0) << by_git.error;
    backend_.selection.default_identity = locked;
    const auto cloned = clone_repo_named(backend_.context(), url(), (work_ / "clone").string(), "origin", {});
    ASSERT_TRUE(cloned.has_value()) << cloned.error().message();
    EXPECT_EQ(cloned->head.commit, head_);
    EXPECT_EQ(backend_.attempts().back().credential_method, TransportCredentialMethod::File);
}

TEST_F(SshRsaTransport, ARefusedKeyIsReportedAsTheServerRefusedItWithoutAgentFallback) {
    test::SshAgent agent;
    agent.add(server_->agent_key());
    const auto key = server_->rejected_key();
    const auto by_git = test::run_git_command({"ls-remote", url()}, git_ssh_environment(key));
    ASSERT_NE(by_git.exit_code, 0);
    EXPECT_NE(by_git.error.find("Permission denied"), std::string::npos) << by_git.error;
    backend_.selection.default_identity = key.string();
    const auto result = clone_repo_named(backend_.context(), url(), (work_ / "clone").string(), "origin", {});
    ASSERT_FALSE(result.has_value());
    const std::string endpoint = "127.0.0.1:" + std::to_string(server_->port());
    const std::string& message = result.error().message();
    EXPECT_EQ(message.rfind("the SSH server " + endpoint + " refused the selected identity " + key.string() + " (", 0),
              0U)
        << message;
    EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with("); no agent fallback was attempted")) << message;
    EXPECT_FALSE(std::filesystem::exists(work_ / "clone" / ".git"));
    const auto attempts = backend_.attempts();
    ASSERT_EQ(attempts.size(), 1U);
    EXPECT_EQ(attempts[0].credential_method, TransportCredentialMethod::File);
    EXPECT_EQ(attempts[0].authenticated, false);
}

TEST_F(SshRsaTransport, HostKeysAreCheckedStrictlyNamingHostAndPort) {
    backend_.selection.default_identity = server_->accepted_key().string();
    expect_host_keys_told_apart(backend_, *server_, url(), work_.path(), git_ssh_environment(server_->accepted_key()));
}

// The credential callback on its own, for the answers no server exercise reaches.
TEST(CredentialCallback, OffersEachKindInItsFixedOrder) {
    test::isolate_libgit2_configuration();
    git::ensure_libgit2();
    transport_support::TransportObservations observations;
    const auto run = [](transport_support::CallbackPayload& payload, unsigned allowed,
                        const char* user) -> std::pair<int, std::string> {
        git_credential* credential = nullptr;
        const int code = transport_support::acquire_credential(&credential, "ssh://host/r", user, allowed, &payload);
        std::string answer;
        if (code == 0) {
            answer = git_credential_has_username(credential) != 0 ? git_credential_get_username(credential) : "";
            git_credential_free(credential);
        } else {
            answer = git_error_last()->message;
        }
        return {code, answer};
    };

    transport_support::CallbackPayload selected;
    selected.identity = identity::SelectedIdentity{"/keys/id", TransportSelectionSource::InvocationRemote};
    selected.attempt = observations.begin("/r", "origin", TransportOperation::Fetch, selected.identity);
    EXPECT_EQ(run(selected, GIT_CREDENTIAL_USERNAME, nullptr), (std::pair<int, std::string>{0, "git"}));
    EXPECT_FALSE(selected.attempt->observation().credential_offered) << "a user name is not a credential";
    EXPECT_EQ(run(selected, GIT_CREDENTIAL_SSH_KEY, "alice"), (std::pair<int, std::string>{0, "alice"}));
    EXPECT_EQ(selected.attempt->observation().credential_method, TransportCredentialMethod::File);
    EXPECT_EQ(run(selected, GIT_CREDENTIAL_USERPASS_PLAINTEXT, nullptr).second,
              "remote did not accept selected SSH authentication; no credential fallback was attempted");
    EXPECT_NE(run(selected, GIT_CREDENTIAL_SSH_KEY, nullptr).first, 0);
    EXPECT_EQ(selected.attempt->observation().authenticated, false);

    transport_support::CallbackPayload ambient;
    ambient.credential_helper = false;
    ambient.attempt = observations.begin("/r", "origin", TransportOperation::Fetch, std::nullopt);
    EXPECT_EQ(run(ambient, GIT_CREDENTIAL_USERPASS_PLAINTEXT, nullptr).second,
              "QVT could not acquire credentials for the requested remote");
    EXPECT_EQ(run(ambient, GIT_CREDENTIAL_USERPASS_PLAINTEXT | GIT_CREDENTIAL_DEFAULT, nullptr).first, 0);
    EXPECT_EQ(ambient.attempt->observation().credential_method, TransportCredentialMethod::Unknown);
    EXPECT_EQ(run(ambient, GIT_CREDENTIAL_SSH_KEY, nullptr).first, 0);
    EXPECT_EQ(ambient.attempt->observation().credential_method, TransportCredentialMethod::Agent);
    EXPECT_EQ(run(ambient, GIT_CREDENTIAL_SSH_KEY, nullptr).second,
              "SSH key authentication failed (no usable identity in the ssh-agent); run `ssh-add` or check your "
              "SSH setup");

    const auto all = observations.snapshot();
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0].selection_source, TransportSelectionSource::InvocationRemote);
    observations.forget_private_clone("/elsewhere");
    EXPECT_EQ(observations.snapshot().size(), 2U);
    observations.forget_private_clone("/r");
    EXPECT_TRUE(observations.snapshot().empty());
}

// The time-out is process-wide and frozen by the first backend, so each case runs in a child.
int in_child(const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TransportTimeout, IsChosenOnceBeforeTheFirstBackend) {
    namespace ts = runtime;
    if (ts::server_timeout_ms().has_value()) {
        // An earlier case of this process chose it (all cases share one process in the sanitizer
        // run): the case runs again on its own in a fresh process.
        ASSERT_EQ(std::getenv("QVT_TEST_TIMEOUT_FRESH"), nullptr) << "a fresh process began with the time-out chosen";
        const test::SelfRun fresh =
            test::run_self("TransportTimeout.IsChosenOnceBeforeTheFirstBackend", {"QVT_TEST_TIMEOUT_FRESH=1"});
        EXPECT_EQ(fresh.exit_code, 0) << fresh.output;
        EXPECT_NE(fresh.output.find("[  PASSED  ] 1 test."), std::string::npos) << fresh.output;
        return;
    }
    EXPECT_EQ(in_child([] {
                  const auto negative = ts::configure_server_timeout_ms(-1);
                  return !negative && negative.error().code() == ErrorCode::InvalidRequest &&
                         negative.error().message() == "transport timeout cannot be negative" &&
                         ts::configure_server_timeout_ms(0) && ts::configure_server_timeout_ms(5000) &&
                         ts::configure_server_timeout_ms(5000);
              }),
              0);
    EXPECT_EQ(in_child([] {
                  if (!ts::configure_server_timeout_ms(5000)) {
                      return false;
                  }
                  Backend backend;
                  const auto changed = ts::configure_server_timeout_ms(6000);
                  return ts::configure_server_timeout_ms(5000).has_value() && !changed &&
                         changed.error().code() == ErrorCode::UnsupportedOperation &&
                         changed.error().message() ==
                             "transport timeout is process-wide and already in use; choose it before creating a "
                             "backend" &&
                         transport_support::connection_timeout_ms() == 5000;
              }),
              0);
    EXPECT_EQ(in_child([] {
                  Backend backend;
                  return transport_support::connection_timeout_ms() == 3000;
              }),
              0);
}

}  // namespace
}  // namespace qvt::git::transport
