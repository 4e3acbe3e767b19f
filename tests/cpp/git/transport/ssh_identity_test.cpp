/*
 * Covers how an SSH key file is chosen for a remote and how an SSH URL is taken apart for the
 * `ssh` command. A path from the options or the repository configuration is made absolute and
 * checked to be a regular file, and a `Selection` decides by remote name and URL which one
 * applies: override, then default, then configuration. The fixture tests run that choice on a real
 * repository and show that a cached file is checked again. The last tests need no repository and
 * check URL splitting, shell quoting and the recognition of RSA keys made by `ssh-keygen`.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "git/repository_support.hpp"
#include "git/transport/openssh_transport.hpp"
#include "git/transport/ssh_identity.hpp"
#include "support/git_libgit2_isolation.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qvt::git::identity {
namespace {

using model::ErrorCode;
using protocol::RemoteSshIdentity;
using protocol::TransportOptions;

// Directories, pipes and missing files share this one text. Its second half tells the user that
// keys held by an agent were not tried instead.
constexpr const char* unavailable =
    "selected SSH identity is unavailable or not a regular file; no agent fallback was attempted";

TEST(ResolvePath, ExpandsHomeAndJoinsTheBase) {
    test::isolate_libgit2_configuration();
    const std::string home = std::getenv("HOME");
    EXPECT_EQ(resolve_path("/base", "~").value(), home);
    EXPECT_EQ(resolve_path("/base", "~/.ssh/id").value(), home + "/.ssh/id");
    // The `..` stays in the text. Folding it away could name another file when `keys` is a
    // symbolic link.
    EXPECT_EQ(resolve_path("/base", "keys/../id").value(), "/base/keys/../id");
    EXPECT_EQ(resolve_path("/base", "/abs/id").value(), "/abs/id");
    // Only the emptiness test ignores blanks: the text itself is kept.
    EXPECT_EQ(resolve_path("/base", " id").value(), "/base/ id");
    const auto cwd = std::filesystem::current_path().string();
    // A relative base is itself joined to the working directory, so the result is still absolute.
    EXPECT_EQ(resolve_path("rel", "id").value(), cwd + "/rel/id");

    struct Refusal {
        std::string text;
        const char* message;
    };
    // The third text holds a null byte and needs its length given, as a plain literal would end at
    // "a". System calls would cut such a path in the same way and open another file, so it is
    // refused like empty and blank text.
    const Refusal refusals[] = {
        {"", "SSH identity requires a nonempty file path"},
        {" \t", "SSH identity requires a nonempty file path"},
        {std::string("a\0b", 3), "SSH identity requires a nonempty file path"},
        {"~bob/id", "SSH identity supports ~/ paths, not ~user paths"},
    };
    for (const auto& r : refusals) {
        const auto result = resolve_path("/base", r.text);
        ASSERT_FALSE(result.has_value()) << r.text;
        EXPECT_EQ(result.error().code(), ErrorCode::InvalidRequest);
        EXPECT_EQ(result.error().message(), r.message);
    }
}

TEST(ValidateFile, AcceptsRegularFilesOnly) {
    test::TempDir dir;
    test::write_file(dir / "key", "k");
    // A link is judged by its target, so a link to a regular file is accepted.
    std::filesystem::create_symlink(dir / "key", dir / "link");
    std::filesystem::create_directory(dir / "directory");
    // Opening a pipe for reading blocks until a writer appears, so this one has to be turned down
    // by its type and not by trying to read it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_TRUE(validate_file((dir / "key").string()).has_value());
    EXPECT_TRUE(validate_file((dir / "link").string()).has_value());
    for (const char* name : {"directory", "fifo", "missing"}) {
        const auto result = validate_file((dir / name).string());
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_EQ(result.error().code(), ErrorCode::PermissionDenied);
        EXPECT_EQ(result.error().message(), unavailable);
    }
}

TEST(SshDestination, RecognisesSshUrlsAndScpLikeText) {
    const std::pair<const char*, bool> cases[] = {
        {"ssh://git@host/r", true},   {"git@host:r", true},        {"host:r", true},
        {"SSH://host/r", false},      {"https://host/r", false},   {"file:///r", false},
        {"c:/repo", false},           {"/srv/a:b", false},         {"./a:b", false},
        {"ab:", true},                {"no-colon", false},         {"git+ssh://host/r", false},
    };
    for (const auto& [url, ssh] : cases) {
        EXPECT_EQ(is_ssh_destination(url), ssh) << url;
    }
}

TEST(SelectionFromOptions, RefusesBadOverrides) {
    // `bad..name` holds two dots in a row, which git forbids in ref names. In the duplicate case
    // the two paths differ, and the whole set is refused instead of letting the first or the last
    // one win.
    TransportOptions bad_name;
    bad_name.remote_ssh_identities = {RemoteSshIdentity{"bad..name", "/k"}};
    TransportOptions blank_name;
    blank_name.remote_ssh_identities = {RemoteSshIdentity{"  ", "/k"}};
    TransportOptions duplicate;
    duplicate.remote_ssh_identities = {RemoteSshIdentity{"origin", "/a"}, RemoteSshIdentity{"origin", "/b"}};
    EXPECT_EQ(Selection::from_options("/", bad_name).error().message(), "invalid remote name in SSH identity override");
    EXPECT_EQ(Selection::from_options("/", blank_name).error().message(), "invalid remote name in SSH identity override");
    EXPECT_EQ(Selection::from_options("/", duplicate).error().message(), "duplicate remote SSH identity override");

    TransportOptions good;
    good.ssh_identity = "keys/default";
    good.remote_ssh_identities = {RemoteSshIdentity{"up", "u"}, RemoteSshIdentity{"origin", "/o"}};
    // Making the selection resolves the paths but does not look at the files, so it succeeds with
    // keys that do not exist. `validate_files` is the separate step that reports them.
    const auto selection = Selection::from_options("/base", good);
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->default_identity, "/base/keys/default");
    EXPECT_EQ(selection->remote_overrides.at("up"), "/base/u");
    EXPECT_TRUE(selection->cache != nullptr);
    // Files are checked default first, then overrides in name order.
    EXPECT_EQ(selection->validate_files().error().code(), ErrorCode::PermissionDenied);

    // A listed name without an override, such as `other`, is fine; an override whose name is not
    // listed is refused. With just `up` listed, the one for `origin` is left over.
    EXPECT_TRUE(selection->validate_remote_names({"origin", "up", "other"}).has_value());
    EXPECT_EQ(selection->validate_remote_names({"up"}).error().message(),
              "SSH identity override names unused remote origin");
    // Without overrides nothing can be left over, so even an empty list passes.
    EXPECT_TRUE(Selection{}.validate_remote_names({}).has_value());
}

// Sets up an SSH remote and an https remote, with key files in two places: `keys_` for those named
// by options, and the repository itself for the one named by configuration. The files hold a
// single letter, which is enough because the selection asks for a regular file and not for a valid
// key.
class IdentityRepository : public ::testing::Test {
protected:
    void SetUp() override {
        test::isolate_libgit2_configuration();
        repo_.git({"remote", "add", "origin", "git@example.org:team/repo.git"});
        repo_.git({"remote", "add", "web", "https://example.org/team/repo.git"});
        test::write_file(keys_ / "default", "d");
        test::write_file(keys_ / "override", "o");
        test::write_file(repo_.path() / "configured", "c");
    }
    [[nodiscard]] RepositoryPtr open() const { return open_repo(repo_.str()).value(); }
    [[nodiscard]] std::string key(const std::string& name) const { return (keys_ / name).string(); }

    test::GitFixture repo_;
    test::TempDir keys_;
};

TEST_F(IdentityRepository, PrecedenceIsOverrideThenDefaultThenConfiguration) {
    // The identity is stored as a relative path and resolved against the repository directory when
    // used, which leads to the `configured` file made in `SetUp`.
    ASSERT_TRUE(set_configured_identity(repo_.str(), "origin", "configured").has_value());
    const auto repository = open();
    const std::string url = "git@example.org:team/repo.git";

    Selection none;
    EXPECT_EQ(for_remote(none, repository.get(), "origin", url).value(),
              (SelectedIdentity{repo_.str() + "/configured", SelectionSource::LocalConfiguration}));
    // Without a repository there is no configuration to read, and the answer is no identity, not
    // an error.
    EXPECT_EQ(for_remote(none, nullptr, "origin", url).value(), std::nullopt);

    // The configured identity is still in place, so this shows the default beating it and not
    // merely filling a gap.
    Selection with_default;
    with_default.default_identity = key("default");
    EXPECT_EQ(for_remote(with_default, repository.get(), "origin", url).value(),
              (SelectedIdentity{key("default"), SelectionSource::InvocationDefault}));

    // Copied from `with_default`, so now three sources name a file and the override has to win
    // over both others.
    Selection with_override = with_default;
    with_override.remote_overrides["origin"] = key("override");
    EXPECT_EQ(for_remote(with_override, repository.get(), "origin", url).value(),
              (SelectedIdentity{key("override"), SelectionSource::InvocationRemote}));
}

TEST_F(IdentityRepository, NonSshDestinationsGetNoIdentityAndRefuseOverrides) {
    const auto repository = open();
    Selection with_default;
    with_default.default_identity = key("default");
    EXPECT_EQ(for_remote(with_default, repository.get(), "web", "https://example.org/r").value(), std::nullopt);

    Selection with_override;
    // Ignoring an override that names this very remote would leave the user believing that the key
    // was used, hence the error where a default is passed over in silence.
    with_override.remote_overrides["web"] = key("override");
    const auto refused = for_remote(with_override, repository.get(), "web", "https://example.org/r");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), ErrorCode::InvalidRequest);
    EXPECT_EQ(refused.error().message(),
              "a per-remote SSH identity override names a non-SSH destination; use --identity PATH, which "
              "non-SSH destinations ignore, or no override for that remote");
}

TEST_F(IdentityRepository, CachedIdentityIsCheckedAgain) {
    TransportOptions options;
    options.ssh_identity = key("default");
    const auto selection = Selection::from_options("/", options).value();
    const auto repository = open();
    const std::string url = "ssh://git@example.org/r";
    // This first lookup checks the file and fills the cache entry that the second lookup meets.
    ASSERT_TRUE(for_remote(selection, repository.get(), "origin", url).value().has_value());
    // With the file gone, an answer taken from the cache alone would still succeed and pass on a
    // path that no longer exists.
    std::filesystem::remove(key("default"));
    const auto again = for_remote(selection, repository.get(), "origin", url);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code(), ErrorCode::PermissionDenied);
    // A copy of the selection shares the cache and sees the same entry.
    const Selection copy = selection;
    EXPECT_EQ(copy.cache, selection.cache);
    EXPECT_EQ(copy.cache->entries.size(), 1U);
}

TEST_F(IdentityRepository, ConfiguredIdentityIsReadWrittenAndRemoved) {
    EXPECT_EQ(configured_identity(repo_.str(), "origin").value(), std::nullopt);
    ASSERT_TRUE(set_configured_identity(repo_.str(), "origin", "~/.ssh/work").has_value());
    EXPECT_EQ(configured_identity(repo_.str(), "origin").value(), "~/.ssh/work");
    EXPECT_EQ(repo_.git({"config", "--local", "remote.origin.qvtSshIdentity"}), "~/.ssh/work");
    ASSERT_TRUE(set_configured_identity(repo_.str(), "origin", std::nullopt).has_value());
    EXPECT_EQ(configured_identity(repo_.str(), "origin").value(), std::nullopt);
    // Removing an identity that is already gone succeeds, so the call can be repeated.
    EXPECT_TRUE(set_configured_identity(repo_.str(), "origin", std::nullopt).has_value());

    // The remote itself must exist, though, even when there is nothing to remove.
    const auto missing = set_configured_identity(repo_.str(), "nowhere", std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), ErrorCode::GitCommandFailed);
    EXPECT_NE(missing.error().message().find("nowhere"), std::string::npos);
}

TEST_F(IdentityRepository, ConfiguredHomePathResolvesUnderHome) {
    ASSERT_TRUE(set_configured_identity(repo_.str(), "origin", "~/id_work").has_value());
    // The key is made in the isolated home, the directory that `~` stands for here. The selected
    // identity holds the full path, while the configuration keeps the short form.
    test::write_file(test::isolated_home() / "id_work", "k");
    const auto repository = open();
    EXPECT_EQ(for_remote(Selection{}, repository.get(), "origin", "git@example.org:r").value(),
              (SelectedIdentity{(test::isolated_home() / "id_work").string(), SelectionSource::LocalConfiguration}));
}

}  // namespace
}  // namespace qvt::git::identity

namespace qvt::git::transport_support {
namespace {

// What `ssh` is handed for each URL form, as git hands it: the host with its user, the port, and
// the path the remote program gets.
TEST(SshDestination, SplitsEachUrlFormAsGitDoes) {
    const struct {
        const char* url;
        const char* host;
        const char* port;
        const char* path;
    } cases[] = {
        {"ssh://alice@example.com:2222/srv/r.git", "alice@example.com", "2222", "/srv/r.git"},
        {"ssh://example.com/~alice/r.git", "example.com", "", "~alice/r.git"},
        {"git+ssh://[::1]:22/r", "::1", "22", "/r"},
        {"ssh+git://h/a%20b", "h", "", "/a b"},
        {"alice@example.com:r.git", "alice@example.com", "", "r.git"},
        {"example.com:/abs/r.git", "example.com", "", "/abs/r.git"},
        {"example.com:~/r.git", "example.com", "", "~/r.git"},
        {"[fe80::1]:r", "fe80::1", "", "r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        SshDestination parsed;
        ASSERT_TRUE(parse_ssh_destination(c.url, parsed));
        EXPECT_EQ(parsed.host, c.host);
        EXPECT_EQ(parsed.port, c.port);
        EXPECT_EQ(parsed.path, c.path);
    }
    // The first two have no path and the last two have no host.
    for (const char* malformed : {"ssh://host", "host:", ":path", "ssh:///r"}) {
        SshDestination parsed;
        EXPECT_FALSE(parse_ssh_destination(malformed, parsed)) << malformed;
    }
    // The quote and the exclamation mark each close the quoted run, stand escaped outside it and
    // open a new run. The mark is the last character, so the run opened after it is empty, which
    // accounts for the pair of quotes at the end.
    EXPECT_EQ(shell_quoted("/srv/it's here!"), "'/srv/it'\\''s here'\\!''");
}

TEST(SshKeyType, RsaKeysAreToldFromTheirFiles) {
    const test::TempDir dir;
    for (const auto& [type, rsa] : {std::pair{"rsa", true}, std::pair{"ed25519", false}, std::pair{"ecdsa", false}}) {
        SCOPED_TRACE(type);
        const std::string key = (dir.path() / type).string();
        // The type doubles as the file name. The empty `-N` makes a key without a passphrase, so
        // the command does not stop to ask for one.
        ASSERT_EQ(std::system(("ssh-keygen -q -t " + std::string(type) + (rsa ? " -b 2048" : "") + " -N '' -f '" + key +
                               "'").c_str()),
                  0);
        // Asked once with the `.pub` file present and once after its removal below; the answer
        // must be the same.
        EXPECT_EQ(is_rsa_key_file(key), rsa);
        // Without the public key beside it (the private file alone, OpenSSH's format).
        std::filesystem::remove(key + ".pub");
        EXPECT_EQ(is_rsa_key_file(key), rsa);
    }
    // An encrypted key keeps its public part readable.
    const std::string locked = (dir.path() / "locked").string();
    ASSERT_EQ(std::system(("ssh-keygen -q -b 2048 -t rsa -N 'pass phrase' -f '" + locked + "'").c_str()), 0);
    std::filesystem::remove(locked + ".pub");
    EXPECT_TRUE(is_rsa_key_file(locked));
    // A PEM file of the older formats.
    const std::string pem = (dir.path() / "pem").string();
    ASSERT_EQ(std::system(("ssh-keygen -q -b 2048 -t rsa -m PEM -N '' -f '" + pem + "'").c_str()), 0);
    std::filesystem::remove(pem + ".pub");
    EXPECT_TRUE(is_rsa_key_file(pem));
    const std::string pkcs8 = (dir.path() / "pkcs8").string();
    // This format's header line does not name the algorithm, so the type has to be found inside
    // the key data, unlike the older RSA format, whose header says RSA.
    ASSERT_EQ(std::system(("ssh-keygen -q -b 2048 -t rsa -m PKCS8 -N '' -f '" + pkcs8 + "'").c_str()), 0);
    std::filesystem::remove(pkcs8 + ".pub");
    EXPECT_TRUE(is_rsa_key_file(pkcs8));
    // A file that does not exist counts as not RSA; the caller gets a plain false and no error.
    EXPECT_FALSE(is_rsa_key_file((dir.path() / "missing").string()));
}

}  // namespace
}  // namespace qvt::git::transport_support
