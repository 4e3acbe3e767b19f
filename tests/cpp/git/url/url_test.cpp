/*
 * Checks how git remote URLs are read, compared and rewritten, by feeding literal URLs to the
 * functions and comparing whole results. The larger tests loop over tables in which an empty
 * optional stands for "no answer", and stream the URL into the failure message, since the rows
 * share one assertion line. The cases build on each other: host extraction first, then the full
 * split, the lookup of known hosts, and the derivation that relies on them. The tests share no
 * state, but the transport test needs a runnable git, as it compares against git's own error text.
 */
#include <gtest/gtest.h>

#include "git/url/url.hpp"
#include "git/url/url_parser.hpp"
#include "support/git_fixture.hpp"

namespace qvt::git::url_scheme {
namespace {

struct HostCase {
    const char* url;
    std::optional<std::string> host;
};

TEST(GitHost, NamesTheHostOfEveryForm) {
    const HostCase cases[] = {
        {"  alice@GitHub.COM:org/repo.git \t", "github.com"},
        {"ssh://bob@Example.ORG:2222/x/y.git", "example.org"},
        {"https://user:pw@Git.Example.com:8443/a", "git.example.com"},
        {"https://münchen.example/repo", "xn--mnchen-3ya.example"},
        {"https://EXAMPLE.com./r", "example.com."},
        {"https://[2001:DB8:0:0:0:0:0:1]:8443/r", "[2001:db8::1]"},
        {"ssh://[::1]/r", "[::1]"},
        {"https://0x7f.1/r", "127.0.0.1"},
        {"https://127.0.0.1:443/r", "127.0.0.1"},
        // A scheme the URL Standard does not know keeps its host opaque: lowercased only by us.
        {"git+ssh://Host_Name.Example/r", "host_name.example"},
        {"ssh://hést/r", "h%c3%a9st"},
        {"file:///srv/repo.git", std::nullopt},
        {"file://localhost/srv/repo.git", std::nullopt},
        {"/srv/repo.git", std::nullopt},
        {"./relative:with-colon", std::nullopt},
        {"../x/y:z", std::nullopt},
        {"C:repo", std::nullopt},
        {"c:\\repo", std::nullopt},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
        {"no-colon-at-all", std::nullopt},
        {"user@:path", std::nullopt},
        {"https://exa mple.com/r", std::nullopt},
        // Special schemes skip any run of slashes before the host.
        {"https:///only-path", "only-path"},
        {"https://", std::nullopt},
        {"https://host:99999/r", std::nullopt},
        {"ssh://user@/r", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(git_host(c.url), c.host) << c.url;
    }
}

// The expected value lists host, path, form and port in that order. In these rows the form carries
// a scheme text only for OtherScheme, and an empty port means none was written or it was the
// scheme's default and got dropped.
struct ParseCase {
    const char* url;
    std::optional<Parsed> parsed;
};

// Ports 443 and 80 vanish because the URL Standard drops the default port of https and http; ssh
// has no default there, so 22 survives and later code must treat it as standard itself. The path
// loses its leading slash, trailing slashes, query and fragment, and dot segments are resolved:
// /a/./b/../c becomes a/c.
TEST(ParseGitUrl, SplitsHostPathFormAndPort) {
    const ParseCase cases[] = {
        {"git@GitHub.com:/org/repo.git/", Parsed{"github.com", "org/repo.git", Form{FormKind::ScpLike, {}}, {}}},
        {"host:", Parsed{"host", "", Form{FormKind::ScpLike, {}}, {}}},
        {"https://github.com:443/org/repo", Parsed{"github.com", "org/repo", Form{FormKind::HttpsUrl, {}}, {}}},
        {"https://github.com:8443/org/repo//", Parsed{"github.com", "org/repo", Form{FormKind::HttpsUrl, {}}, 8443}},
        {"ssh://git@github.com:22/org/repo.git", Parsed{"github.com", "org/repo.git", Form{FormKind::SshUrl, {}}, 22}},
        {"HTTP://github.com:80/org/a%20b?x=1#frag",
         Parsed{"github.com", "org/a%20b", Form{FormKind::OtherScheme, "http"}, {}}},
        {"https://host/a/./b/../c", Parsed{"host", "a/c", Form{FormKind::HttpsUrl, {}}, {}}},
        {"https://host/a b", Parsed{"host", "a%20b", Form{FormKind::HttpsUrl, {}}, {}}},
        {"https://host", Parsed{"host", "", Form{FormKind::HttpsUrl, {}}, {}}},
        {"/local/path", std::nullopt},
        {"file:///x", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_git_url(c.url), c.parsed) << c.url;
    }
}

// The number is the host's position in the table. The www and github.com.evil.example rows rule
// out suffix and prefix matching, and "/github.com:a" is a local path despite the name in it.
TEST(KnownHost, MatchesTheTableExactlyIgnoringCase) {
    EXPECT_EQ(known_host("git@GITHUB.com:a/b"), (KnownHost{0, "github.com"}));
    EXPECT_EQ(known_host("https://gitlab.com/a/b"), (KnownHost{1, "gitlab.com"}));
    EXPECT_EQ(known_host("ssh://git@bitbucket.org/a/b"), (KnownHost{2, "bitbucket.org"}));
    EXPECT_EQ(known_host("https://www.github.com/a/b"), std::nullopt);
    EXPECT_EQ(known_host("https://github.com.evil.example/a/b"), std::nullopt);
    EXPECT_EQ(known_host("/github.com:a"), std::nullopt);
}

TEST(WrittenScheme, ReadsTheFormOfTheUrl) {
    EXPECT_EQ(written_scheme("git@host:a"), UrlScheme::Ssh);
    EXPECT_EQ(written_scheme("ssh://host/a"), UrlScheme::Ssh);
    EXPECT_EQ(written_scheme("https://host/a"), UrlScheme::Https);
    EXPECT_EQ(written_scheme("http://host/a"), std::nullopt);
    EXPECT_EQ(written_scheme("/srv/a"), std::nullopt);
}

struct DeriveCase {
    const char* url;
    UrlScheme wanted;
    // The URL answered, or empty when refused.
    std::optional<std::string> answer;
    // The refusal reason when refused.
    const char* reason;
};

TEST(Derive, RewritesBetweenTheCanonicalFormsOrRefuses) {
    const DeriveCase cases[] = {
        {"alice@GitHub.com:/org/repo.git/", UrlScheme::Https, "https://github.com/org/repo.git", ""},
        {"alice@GitHub.com:/org/repo.git/", UrlScheme::Ssh, "alice@GitHub.com:/org/repo.git/", ""},
        {"ssh://bob@github.com/org/repo", UrlScheme::Ssh, "git@github.com:org/repo", ""},
        {"ssh://bob@github.com:22/org/repo", UrlScheme::Https, "https://github.com/org/repo", ""},
        {"ssh://git@github.com:2222/org/repo", UrlScheme::Ssh, "ssh://git@github.com:2222/org/repo", ""},
        {"ssh://git@github.com:2222/org/repo", UrlScheme::Https, std::nullopt, "nonstandard SSH port 2222"},
        {"https://GitLab.com:443/org/repo", UrlScheme::Ssh, "git@gitlab.com:org/repo", ""},
        {"https://gitlab.com:8443/org/repo", UrlScheme::Ssh, std::nullopt, "nonstandard HTTPS port 8443"},
        {"https://gitlab.com:8443/org/repo", UrlScheme::Https, "https://gitlab.com:8443/org/repo", ""},
        {"http://github.com/org/repo", UrlScheme::Ssh, std::nullopt, "unsupported URL scheme http"},
        {"http://github.com/org/repo", UrlScheme::Https, std::nullopt, "unsupported URL scheme http"},
        {"http://github.com/org/repo", UrlScheme::Manifest, "http://github.com/org/repo", ""},
        {"git@github.com:", UrlScheme::Ssh, std::nullopt, "empty repository path"},
        {"git@example.org:org/repo", UrlScheme::Https, "git@example.org:org/repo", ""},
        {" https://bitbucket.org/o/r ", UrlScheme::Https, " https://bitbucket.org/o/r ", ""},
    };
    for (const auto& c : cases) {
        const auto result = derive(c.url, c.wanted);
        if (c.answer) {
            // std::get throws on the wrong alternative, so this has to be a fatal assertion; it
            // also ends the test, leaving later rows unrun.
            ASSERT_TRUE(std::holds_alternative<UrlResolution>(result)) << c.url;
            const auto& resolution = std::get<UrlResolution>(result);
            EXPECT_EQ(resolution.url, *c.answer) << c.url;
            EXPECT_EQ(resolution.given_url, c.url);
            EXPECT_EQ(resolution.changed, resolution.url != c.url) << c.url;
            EXPECT_EQ(resolution.on_known_host, known_host(c.url).has_value()) << c.url;
            EXPECT_EQ(resolution.scheme, c.wanted);
        } else {
            ASSERT_TRUE(std::holds_alternative<UrlSchemeRefusal>(result)) << c.url;
            const auto& refusal = std::get<UrlSchemeRefusal>(result);
            EXPECT_EQ(refusal.reason, c.reason) << c.url;
            EXPECT_EQ(refusal.scheme, c.wanted);
            // The whole message is compared, so any rewording of it, including the advice at the
            // end, must be repeated here.
            EXPECT_EQ(refusal.display(), "cannot derive " + std::string(scheme_name(c.wanted)) + " form for " +
                                             c.url + ": " + c.reason +
                                             "; use --url-scheme manifest for this run, or record a remote in "
                                             "the wanted form with `qvt repo sync`");
        }
    }
}

// Port 2222 would cause a refusal for Https on a listed host. Getting the URL back shows that the
// host table takes precedence over the port rule.
TEST(Derive, UnlistedHostsComeBackUnchangedForEveryScheme) {
    for (const auto scheme : {UrlScheme::Manifest, UrlScheme::Ssh, UrlScheme::Https}) {
        const auto result = derive("ssh://git@example.org:2222/r", scheme);
        ASSERT_TRUE(std::holds_alternative<UrlResolution>(result));
        const auto& resolution = std::get<UrlResolution>(result);
        EXPECT_EQ(resolution.url, "ssh://git@example.org:2222/r");
        EXPECT_FALSE(resolution.changed);
        EXPECT_FALSE(resolution.on_known_host);
    }
}

TEST(SameRepository, CountsOnlyTheCanonicalFormsOfOneHostAndPath) {
    EXPECT_TRUE(same_repository("anything at all", "anything at all"));
    EXPECT_FALSE(scheme_only_difference("git@github.com:o/r", "git@github.com:o/r"));
    EXPECT_TRUE(scheme_only_difference("https://github.com/o/r", "git@github.com:o/r"));
    EXPECT_TRUE(scheme_only_difference("git@github.com:o/r", "https://github.com/o/r"));
    EXPECT_TRUE(same_repository("git@github.com:o/r", "https://github.com/o/r"));
    EXPECT_FALSE(scheme_only_difference("https://github.com/o/r", "ssh://git@github.com/o/r"));
    EXPECT_FALSE(scheme_only_difference("https://github.com/o/r", "git@github.com:o/other"));
    EXPECT_FALSE(scheme_only_difference("https://example.org/o/r", "git@example.org:o/r"));
    EXPECT_FALSE(scheme_only_difference("https://github.com/o/r", "http://github.com/o/r"));
}

// Blanks around the word and its case are ignored, but the word must match in full: "http" is not
// taken for https.
TEST(ParseScheme, AcceptsTheThreeWordsOnly) {
    EXPECT_EQ(parse_scheme("  HTTPS \t"), UrlScheme::Https);
    EXPECT_EQ(parse_scheme("Manifest"), UrlScheme::Manifest);
    EXPECT_EQ(parse_scheme("ssh"), UrlScheme::Ssh);
    EXPECT_EQ(parse_scheme("http"), std::nullopt);
    EXPECT_EQ(parse_scheme(""), std::nullopt);
}

TEST(FileUrl, EncodesAnAbsolutePath) {
    EXPECT_EQ(url::file_url_from_path("/srv/a b/100%#x"), "file:///srv/a%20b/100%25%23x");
    EXPECT_EQ(url::file_url_from_path("relative"), std::nullopt);
    // Parsing the result back shows that the path stays percent-encoded; a caller wanting the file
    // name must decode it.
    const auto parsed = url::parse(*url::file_url_from_path("/srv/a b"));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->path, "/srv/a%20b");
    EXPECT_EQ(parsed->host, "");
}

// git names the transport it refuses: with no name allowed, its refusal of each form is the oracle.
TEST(TransportName, NamesEveryFormAsGitDoes) {
    const char* urls[] = {"host:path/x.git", "user@host:x",   "ssh://h/x",   "git+ssh://h/x", "ssh+git://h/x",
                          "git://h/x",       "https://h/x",   "http://h/x",  "ftp://h/x",     "ext::sh -c x",
                          "fd::3",           "/abs/x",        "./rel:colon", "../x",          "rel",
                          "file:///x",       "file://h/x",    "FILE:///x",   "a/b:c",         "C:repo",
                          "%2e%2e/x"};
    for (const char* url : urls) {
        const auto refused = qvt::test::run_git_command({"ls-remote", url}, {"GIT_ALLOW_PROTOCOL=none"});
        const std::string prefix = "fatal: transport '";
        const std::size_t at = refused.error.find(prefix);
        // Going on without a match would wrap npos plus the 18 characters of the prefix round to
        // 17 and cut out an unrelated piece of text.
        ASSERT_NE(at, std::string::npos) << url << ": " << refused.error;
        const std::size_t from = at + prefix.size();
        // For "fatal: transport 'ssh' not allowed" the name starts at 18 and the closing quote is
        // at 21, giving the three characters "ssh".
        EXPECT_EQ(transport_name(url), refused.error.substr(from, refused.error.find('\'', from) - from)) << url;
    }
}

// The base is taken as a directory and the joined path is normalized, so ../private.git against
// /w/root gives /w/private.git. In sub/x:y the slash precedes the colon, which makes it a path and
// not a host.
TEST(ResolvedAgainst, JoinsOnlyARelativeLocalPathToTheBase) {
    EXPECT_EQ(resolved_against("../private.git", "/w/root"), "/w/private.git");
    EXPECT_EQ(resolved_against("./a/../b", "/w/root"), "/w/root/b");
    EXPECT_EQ(resolved_against("sub/x:y", "/w/root"), "/w/root/sub/x:y");
    // The empty string stays empty instead of turning into the base, and %2e%2e inside a file URL
    // is not resolved.
    for (const char* kept : {"/abs/x", "file:///w/%2e%2e/x", "host:x", "ssh://h/x", "ext::sh", "https://h/x", ""}) {
        EXPECT_EQ(resolved_against(kept, "/w/root"), kept);
    }
}

}  // namespace
}  // namespace qvt::git::url_scheme
