/*
 * Decides whether a transfer may use the transport its URL names, and turns a refusal into an
 * error that says which setting caused it. The check takes the transport name from the URL and
 * passes it to `decide`, which consults the environment list first and opens the configuration
 * only when that list is unset. Failures to read or parse a setting come back as errors, so they
 * stop the transfer too.
 */
#include "git/transport/protocol_policy.hpp"

#include <cstdlib>
#include <optional>

#include "base/strings.hpp"
#include "base/url_credentials.hpp"
#include "git/configuration_sources.hpp"
#include "git/libgit2.hpp"
#include "git/repository_support.hpp"
#include "git/url/url.hpp"

namespace qvt::git::transport {
namespace {

using model::ErrorCode;

enum class Policy { Always, Never, User };

Result<Policy> parsed_policy(const std::string& key, const std::string& value) {
    if (value == "always") {
        return Policy::Always;
    }
    if (value == "never") {
        return Policy::Never;
    }
    if (value == "user") {
        return Policy::User;
    }
    return model::fail(ErrorCode::GitCommandFailed,
                       "unknown value for config '" + key + "': " + base::shown_name(value));
}

// The configuration git reads for a transfer of `repository`'s remote, or for a clone.
Result<ConfigPtr> transfer_configuration(git_repository* repository) {
    ensure_libgit2();
    git_config* raw = nullptr;
    if (repository != nullptr) {
        // Opened through `open_repo`, which gave it git's sources.
        if (git_repository_config(&raw, repository) < 0) {
            return std::unexpected(git_error());
        }
        return ConfigPtr(raw);
    }
    if (git_config_open_default(&raw) < 0) {
        return std::unexpected(git_error());
    }
    // Owned from here on, so the early return of a failed read below still frees it.
    ConfigPtr config(raw);
    QVT_TRY(read_default_configuration_as_git(config.get()));
    return config;
}

// `why` is read only for a refusal; the default value means allowed.
struct Decision {
    bool allowed = true;
    std::string why;
};

Result<Decision> decide(git_repository* repository, const std::string& name) {
    if (const char* listed = std::getenv("GIT_ALLOW_PROTOCOL")) {
        // With "https:ssh" and the name "ssh", the first pass compares "https" and drops six
        // characters; the second finds no colon, compares all of "ssh" and allows it. An empty
        // list still gets one comparison, against the empty string.
        std::string_view rest = listed;
        while (true) {
            const std::size_t colon = rest.find(':');
            if (rest.substr(0, colon) == name) {
                return Decision{};
            }
            if (colon == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(colon + 1);
        }
        return Decision{false, "GIT_ALLOW_PROTOCOL does not list it"};
    }
    const ConfigPtr config = QVT_TRY(transfer_configuration(repository));
    std::optional<Policy> policy;
    std::string source;
    // The transport's own key comes first and the first one set ends the search, so
    // "protocol.ssh.allow" = "never" wins over "protocol.allow" = "always". An unknown value in it
    // is an error, not a reason to try the general key.
    for (const std::string& key : {"protocol." + name + ".allow", std::string("protocol.allow")}) {
        if (const std::optional<std::string> value = QVT_TRY(config_text(config.get(), key))) {
            policy = QVT_TRY(parsed_policy(key, *value));
            source = key + " is " + *value;
            break;
        }
    }
    if (!policy) {
        if (name == "http" || name == "https" || name == "git" || name == "ssh") {
            // `source` stays empty here because an allowed transport needs no reason.
            policy = Policy::Always;
        } else if (name == "ext") {
            policy = Policy::Never;
            source = "git never allows it unless protocol.ext.allow says so";
        } else {
            policy = Policy::User;
            source = "git allows it only from the user";
        }
    }
    switch (*policy) {
        case Policy::Always:
            return Decision{};
        case Policy::Never:
            return Decision{false, source};
        case Policy::User:
            break;
    }
    // An unset variable counts as true, so "user" refuses only on an explicit false.
    if (QVT_TRY(environment_bool("GIT_PROTOCOL_FROM_USER", true))) {
        return Decision{};
    }
    return Decision{false, source + " and GIT_PROTOCOL_FROM_USER is false"};
}

}  // namespace

Result<void> check_transport_allowed(git_repository* repository, std::string_view url) {
    const std::string name = url_scheme::transport_name(url);
    const Decision decision = QVT_TRY(decide(repository, name));
    if (decision.allowed) {
        return {};
    }
    return model::fail(ErrorCode::GitCommandFailed, "transport '" + base::shown_name(name) + "' not allowed for '" +
                                                        base::shown_name(base::without_url_password(url)) +
                                                        "': " + decision.why);
}

}  // namespace qvt::git::transport
