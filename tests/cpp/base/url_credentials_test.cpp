#include "base/url_credentials.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qvt::base {
namespace {

struct UrlCase {
    std::string url;
    bool password;
    std::string stored;  // without_url_password
    std::string shown;   // redact_url_passwords
};

TEST(UrlCredentials, PasswordsAreDroppedForRecordsAndMaskedForDisplay) {
    const UrlCase cases[] = {
        {"https://alice:SECRET@host/r.git", true, "https://alice@host/r.git", "https://alice:***@host/r.git"},
        {"http://alice:SECRET@127.0.0.1:8080/r.git", true, "http://alice@127.0.0.1:8080/r.git",
         "http://alice:***@127.0.0.1:8080/r.git"},
        // An empty password is still a password field.
        {"https://alice:@host/r", true, "https://alice@host/r", "https://alice:***@host/r"},
        // The password may hold ":"; the user name ends at the first one.
        {"https://alice:a:b@host", true, "https://alice@host", "https://alice:***@host"},
        // A "@" after the authority (in the path) is no credential.
        {"https://host/a:b@c", false, "https://host/a:b@c", "https://host/a:b@c"},
        {"ssh://git@host:2222/r.git", false, "ssh://git@host:2222/r.git", "ssh://git@host:2222/r.git"},
        {"https://alice@host/r", false, "https://alice@host/r", "https://alice@host/r"},
        {"git@github.com:o/r.git", false, "git@github.com:o/r.git", "git@github.com:o/r.git"},
        {"/srv/repos/r.git", false, "/srv/repos/r.git", "/srv/repos/r.git"},
        {"", false, "", ""},
    };
    for (const UrlCase& c : cases) {
        EXPECT_EQ(has_url_password(c.url), c.password) << c.url;
        EXPECT_EQ(without_url_password(c.url), c.stored) << c.url;
        EXPECT_EQ(redact_url_passwords(c.url), c.shown) << c.url;
        EXPECT_EQ(holds_url_password(c.url), c.password) << c.url;
        EXPECT_FALSE(holds_url_password(c.shown)) << c.url;
        EXPECT_EQ(redact_url_passwords(c.shown), c.shown) << "masking twice changes nothing: " << c.url;
    }
}

TEST(UrlCredentials, AnonymizedUrlsLoseUserAndPasswordAsGitShowsThem) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://alice:SECRET@127.0.0.1:8080/r.git", "http://127.0.0.1:8080/r.git"},
        {"https://alice@host/r", "https://host/r"},
        {"ssh://git@host:2222/r.git", "ssh://host:2222/r.git"},
        {"git@github.com:o/r.git", "github.com:o/r.git"},
        // A "@" in the path is no credential, in either form.
        {"https://host/a:b@c", "https://host/a:b@c"},
        {"/srv/a@b:c/r.git", "/srv/a@b:c/r.git"},
        {"file:///srv/r.git", "file:///srv/r.git"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) {
        EXPECT_EQ(anonymized_url(url), shown) << url;
    }
}

TEST(UrlCredentials, EveryUrlInAMessageIsMasked) {
    EXPECT_EQ(redact_url_passwords("clone https://a:one@h1/r as origin; then 'http://b:two@h2:81/s' failed"),
              "clone https://a:***@h1/r as origin; then 'http://b:***@h2:81/s' failed");
    EXPECT_EQ(redact_url_passwords("remote \"https://a:pw@host\" refused"), "remote \"https://a:***@host\" refused");
    EXPECT_EQ(redact_url_passwords("no url here: a:b@c and :// alone"), "no url here: a:b@c and :// alone");
    EXPECT_TRUE(holds_url_password("x https://host/ y https://a:b@h"));
}

}  // namespace
}  // namespace qvt::base
