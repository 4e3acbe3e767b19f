/*
 * Every public function here works on the text of a remote URL, and most start from parse_git_url,
 * which splits it into host, path, form and port by way of git_host and the URL parser. derive
 * combines that split with the host table to answer with a rewritten URL, the same URL, or a
 * refusal, and scheme_only_difference and same_repository compare through derive. transport_name,
 * is_local_path and resolved_against take a separate route that skips the URL parser and scans the
 * leading characters as git does. Failure is reported through an empty optional or a
 * UrlSchemeRefusal.
 */
#include "git/url/url.hpp"

#include <cctype>

#include "git/url/url_parser.hpp"
#include "model/attribution.hpp"
#include "base/strings.hpp"

namespace qvt::git::url_scheme {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view trim(std::string_view text) { return model::trim_unicode_white_space(text); }

// Removes one leading slash but all trailing ones: "/org/repo.git/" gives "org/repo.git", "//a/"
// gives "/a", and "/" gives an empty string, which derive later refuses.
std::string strip_path(std::string_view path) {
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    return std::string(path);
}

UrlResolution unchanged(std::string_view url, UrlScheme wanted, bool on_known_host) {
    // Aggregate initialisation goes by position, and two bools sit side by side: first changed,
    // then on_known_host. Swapping them would still compile.
    return UrlResolution{std::string(url), std::string(url), false, on_known_host, wanted};
}

UrlResolution rewritten(std::string_view url, UrlScheme wanted, std::string target) {
    // The comparison has to come before target is moved from. A rewrite can yield the very text it
    // was given, and then changed stays false.
    const bool changed = target != url;
    return UrlResolution{std::string(url), std::move(target), changed, true, wanted};
}

std::string nonstandard_port(std::string_view protocol, std::uint16_t port) {
    return "nonstandard " + std::string(protocol) + " port " + std::to_string(port);
}

bool scheme_character(bool first, char c) {
    // The ctype functions are only defined for unsigned char values and EOF, so a negative char
    // from a UTF-8 byte must be converted first.
    const auto byte = static_cast<unsigned char>(c);
    return std::isalpha(byte) != 0 || (!first && (std::isdigit(byte) != 0 || c == '+' || c == '-' || c == '.'));
}

// How many leading characters of `url` git reads as a scheme's (possibly none).
std::size_t scheme_length(std::string_view url) {
    std::size_t length = 0;
    while (length < url.size() && scheme_character(length == 0, url[length])) {
        ++length;
    }
    return length;
}

// git's `url_is_local_not_ssh`: no ':' at all, or a '/' before the first one.
bool local_not_ssh(std::string_view url) {
    const std::size_t colon = url.find(':');
    const std::size_t slash = url.find('/');
    return colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon);
}

}  // namespace

std::string UrlSchemeRefusal::display() const {
    return "cannot derive " + std::string(scheme_name(scheme)) + " form for " + url + ": " + reason + "; " + remedy;
}

std::optional<std::string> git_host(std::string_view raw) {
    const std::string_view text = trim(raw);
    if (text.empty()) {
        return std::nullopt;
    }
    if (text.find("://") != std::string_view::npos) {
        auto parsed = url::parse(text);
        if (!parsed || !parsed->host || parsed->host->empty()) {
            return std::nullopt;
        }
        return base::ascii_lowered(*parsed->host);
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view before = text.substr(0, colon);
    if (before.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    const auto at = before.rfind('@');
    if (at != std::string_view::npos) {
        before.remove_prefix(at + 1);
    }
    before = trim(before);
    // A single letter before the colon is taken for a drive, as in "C:\work", and not for a host.
    if (before.empty() || (before.size() == 1 && is_ascii_letter(before[0]))) {
        return std::nullopt;
    }
    return base::ascii_lowered(before);
}

std::optional<Parsed> parse_git_url(std::string_view raw) {
    const std::string_view text = trim(raw);
    // Asking for the host first settles that it exists and is not empty, so the branches below
    // only need to work out form, path and port.
    auto host = git_host(text);
    if (!host) {
        return std::nullopt;
    }
    Parsed parsed;
    parsed.host = std::move(*host);
    if (text.find("://") != std::string_view::npos) {
        auto url = url::parse(text);
        if (!url) {
            return std::nullopt;
        }
        if (url->scheme == "https") {
            parsed.form = Form{FormKind::HttpsUrl, {}};
        } else if (url->scheme == "ssh") {
            parsed.form = Form{FormKind::SshUrl, {}};
        } else {
            parsed.form = Form{FormKind::OtherScheme, url->scheme};
        }
        parsed.path = strip_path(url->path);
        parsed.port = url->port;
        return parsed;
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    parsed.path = strip_path(text.substr(colon + 1));
    parsed.form = Form{FormKind::ScpLike, {}};
    return parsed;
}

std::optional<KnownHost> known_host(std::string_view url) {
    const auto parsed = parse_git_url(url);
    if (!parsed) {
        return std::nullopt;
    }
    for (std::size_t row = 0; row < known_host_table.size(); ++row) {
        if (base::equal_ignoring_ascii_case(parsed->host, known_host_table[row])) {
            // The returned view points into the constexpr table, not into the parsed copy of the
            // host, so it stays valid after this function returns.
            return KnownHost{row, known_host_table[row]};
        }
    }
    return std::nullopt;
}

std::optional<UrlScheme> written_scheme(std::string_view url) {
    const auto parsed = parse_git_url(url);
    if (!parsed) {
        return std::nullopt;
    }
    switch (parsed->form.kind) {
        case FormKind::ScpLike:
        case FormKind::SshUrl:
            return UrlScheme::Ssh;
        case FormKind::HttpsUrl:
            return UrlScheme::Https;
        case FormKind::OtherScheme:
            break;
    }
    return std::nullopt;
}

UrlSchemeRefusal refuse(std::string_view url, UrlScheme wanted, std::string reason) {
    return UrlSchemeRefusal{std::string(url), std::move(reason), std::string(refusal_remedy), wanted};
}

std::variant<UrlResolution, UrlSchemeRefusal> derive(std::string_view url, UrlScheme wanted) {
    const auto parsed = parse_git_url(url);
    // A URL that does not parse or whose host is not in the table is passed through as it stands,
    // whatever scheme is wanted; refusals are kept for known hosts.
    if (!parsed || !known_host(url)) {
        return unchanged(url, wanted, false);
    }
    // This comes before the path check so that asking for the manifest form never ends in a
    // refusal, even with an empty path.
    if (wanted == UrlScheme::Manifest) {
        return unchanged(url, wanted, true);
    }
    if (parsed->path.empty()) {
        return refuse(url, wanted, "empty repository path");
    }
    const std::string ssh_form = "git@" + parsed->host + ":" + parsed->path;
    const std::string https_form = "https://" + parsed->host + "/" + parsed->path;
    const bool want_ssh = wanted == UrlScheme::Ssh;
    switch (parsed->form.kind) {
        case FormKind::ScpLike:
            return want_ssh ? unchanged(url, wanted, true) : rewritten(url, wanted, https_form);
        case FormKind::SshUrl:
            // The parser has no default port for ssh, so an explicit ":22" arrives here as 22 and
            // must count as standard. Any other port cannot be carried over to HTTPS, while a
            // request for SSH keeps the URL untouched.
            if (!parsed->port || *parsed->port == 22) {
                return rewritten(url, wanted, want_ssh ? ssh_form : https_form);
            }
            if (want_ssh) {
                return unchanged(url, wanted, true);
            }
            return refuse(url, wanted, nonstandard_port("SSH", *parsed->port));
        case FormKind::HttpsUrl:
            // With a port such as 8443 the URL can stay HTTPS as written, but the SSH form has
            // nowhere to put the port, so that direction is refused.
            if (!parsed->port || *parsed->port == 443) {
                return want_ssh ? rewritten(url, wanted, ssh_form) : unchanged(url, wanted, true);
            }
            if (!want_ssh) {
                return unchanged(url, wanted, true);
            }
            return refuse(url, wanted, nonstandard_port("HTTPS", *parsed->port));
        case FormKind::OtherScheme:
            break;
    }
    return refuse(url, wanted, "unsupported URL scheme " + parsed->form.scheme);
}

bool scheme_only_difference(std::string_view a, std::string_view b) {
    if (a == b || !known_host(a)) {
        return false;
    }
    const auto parsed_b = parse_git_url(b);
    if (!parsed_b) {
        return false;
    }
    UrlScheme target = UrlScheme::Ssh;
    switch (parsed_b->form.kind) {
        case FormKind::ScpLike:
        case FormKind::SshUrl:
            target = UrlScheme::Ssh;
            break;
        case FormKind::HttpsUrl:
            target = UrlScheme::Https;
            break;
        case FormKind::OtherScheme:
            return false;
    }
    const auto derived = derive(a, target);
    const auto* resolution = std::get_if<UrlResolution>(&derived);
    return resolution != nullptr && resolution->url == b;
}

bool same_repository(std::string_view a, std::string_view b) { return a == b || scheme_only_difference(a, b); }

std::optional<UrlScheme> parse_scheme(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (base::equal_ignoring_ascii_case(trimmed, "manifest")) {
        return UrlScheme::Manifest;
    }
    if (base::equal_ignoring_ascii_case(trimmed, "ssh")) {
        return UrlScheme::Ssh;
    }
    if (base::equal_ignoring_ascii_case(trimmed, "https")) {
        return UrlScheme::Https;
    }
    return std::nullopt;
}

std::string_view scheme_name(UrlScheme scheme) {
    switch (scheme) {
        case UrlScheme::Manifest:
            return "manifest";
        case UrlScheme::Ssh:
            return "ssh";
        case UrlScheme::Https:
            return "https";
    }
    // Reached only for a value outside the enumerators.
    return "manifest";
}

std::string transport_name(std::string_view url) {
    const std::size_t scheme = scheme_length(url);
    const std::string_view rest = url.substr(scheme);
    if (scheme > 0 && rest.starts_with("::")) {
        return std::string(url.substr(0, scheme));
    }
    if (scheme > 0 && rest.starts_with("://")) {
        const std::string_view name = url.substr(0, scheme);
        if (name == "ssh" || name == "git+ssh" || name == "ssh+git") {
            return "ssh";
        }
        return std::string(name);
    }
    // An scp-like "host:path" also begins with scheme characters, but neither "::" nor "://"
    // follows them, so it ends up here and gives "ssh"; "./a:b" gives "file".
    return local_not_ssh(url) ? "file" : "ssh";
}

bool is_local_path(std::string_view url) {
    const std::size_t scheme = scheme_length(url);
    const std::string_view rest = url.substr(scheme);
    if (scheme > 0 && (rest.starts_with("::") || rest.starts_with("://"))) {
        return false;
    }
    return local_not_ssh(url);
}

std::string resolved_against(std::string_view url, const std::filesystem::path& base) {
    if (!is_local_path(url) || url.empty() || url.starts_with('/')) {
        return std::string(url);
    }
    // Normalising works on text alone and does not consult the disk: "../b" against "/srv/a" gives
    // "/srv/b", with symbolic links not followed.
    return (base / std::filesystem::path(std::string(url))).lexically_normal().string();
}

}  // namespace qvt::git::url_scheme
