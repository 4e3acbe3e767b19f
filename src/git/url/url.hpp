#pragma once

// Remote URL forms: the host a remote URL names (the key of per-host grouping), its parts, and
// the rewriting of a URL on a well-known code-hosting service between its SSH form
// "git@{host}:{path}" and its HTTPS form "https://{host}/{path}". Pure text functions: no
// network, no disk, no shared state.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/request_meta.hpp"

namespace qvt::git {

using UrlScheme = protocol::UrlScheme;

namespace url_scheme {

// The well-known services, in a fixed order; a row's position identifies the service.
inline constexpr std::array<std::string_view, 3> known_host_table = {"github.com", "gitlab.com", "bitbucket.org"};

struct KnownHost {
    std::size_t row = 0;
    std::string_view host;

    friend bool operator==(const KnownHost&, const KnownHost&) = default;
};

enum class FormKind : std::uint8_t { ScpLike = 0, SshUrl = 1, HttpsUrl = 2, OtherScheme = 3 };

struct Form {
    FormKind kind = FormKind::ScpLike;
    // The scheme as the URL parser reports it; only for `OtherScheme`.
    std::string scheme;

    friend bool operator==(const Form&, const Form&) = default;
};

struct Parsed {
    // ASCII-lowercased, never empty.
    std::string host;
    // Without its first "/" and without trailing "/"; ".git" stays.
    std::string path;
    Form form;
    // Only URL forms carry one; a scheme's default port reads as none.
    std::optional<std::uint16_t> port;

    friend bool operator==(const Parsed&, const Parsed&) = default;
};

struct UrlResolution {
    std::string given_url;
    std::string url;
    bool changed = false;
    bool on_known_host = false;
    UrlScheme scheme = UrlScheme::Manifest;

    friend bool operator==(const UrlResolution&, const UrlResolution&) = default;
};

struct UrlSchemeRefusal {
    std::string url;
    std::string reason;
    std::string remedy;
    // `Ssh` or `Https`.
    UrlScheme scheme = UrlScheme::Ssh;

    // "cannot derive {scheme} form for {url}: {reason}; {remedy}".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const UrlSchemeRefusal&, const UrlSchemeRefusal&) = default;
};

inline constexpr std::string_view refusal_remedy =
    "use --url-scheme manifest for this run, or record a remote in the wanted form with `qvt repo sync`";

[[nodiscard]] std::optional<std::string> git_host(std::string_view url);
[[nodiscard]] std::optional<Parsed> parse_git_url(std::string_view url);
[[nodiscard]] std::optional<KnownHost> known_host(std::string_view url);
// `Ssh` or `Https` only.
[[nodiscard]] std::optional<UrlScheme> written_scheme(std::string_view url);
[[nodiscard]] std::variant<UrlResolution, UrlSchemeRefusal> derive(std::string_view url, UrlScheme wanted);
[[nodiscard]] UrlSchemeRefusal refuse(std::string_view url, UrlScheme wanted, std::string reason);
[[nodiscard]] bool same_repository(std::string_view a, std::string_view b);
[[nodiscard]] bool scheme_only_difference(std::string_view a, std::string_view b);

// The name git gives the transport that reaches `url`, as its `protocol.<name>.allow` names it:
// "file" for a local path in any form (absolute, relative, `file://`), "ssh" for `ssh://`,
// `git+ssh://`, `ssh+git://` and the scp-like "host:path", "git" for `git://`, the helper's name
// for "<name>::<address>", and the scheme for any other "<scheme>://" URL.
[[nodiscard]] std::string transport_name(std::string_view url);
// A local path as git reads a remote's URL: no "<scheme>://" or "<helper>::", and no ':' before the
// first '/'.
[[nodiscard]] bool is_local_path(std::string_view url);
// A remote's URL that is a relative local path, joined to `base` (the directory of the repository
// whose record holds it, where git resolves such a URL) and lexically normalised; any other URL as
// it stands.
[[nodiscard]] std::string resolved_against(std::string_view url, const std::filesystem::path& base);

// `UrlScheme::parse`: "manifest", "ssh" or "https", ASCII case ignored, blanks around allowed.
[[nodiscard]] std::optional<UrlScheme> parse_scheme(std::string_view text);
// "manifest", "ssh" or "https".
[[nodiscard]] std::string_view scheme_name(UrlScheme scheme);

}  // namespace url_scheme
}  // namespace qvt::git
