#pragma once

// The workspace's remembered URL form (ssh or https) in `.qvt/url-scheme.yml`: local runtime
// state, never committed. A request's own choice always wins; a request choosing `manifest`
// forgets the remembered one. Also the errors for URLs that cannot be given in the chosen form
// and the hints added to SSH failures on the well-known hosting services.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "git/url/url.hpp"
#include "model/error.hpp"
#include "operation/clock.hpp"
#include "protocol/envelope.hpp"
#include "protocol/request_meta.hpp"

namespace qvt::commands::framework {

using UrlScheme = protocol::UrlScheme;
// `Default` is "no choice anywhere".
using UrlSchemeSource = protocol::UrlSchemeSource;

struct UrlSchemeChoice {
    UrlScheme scheme = UrlScheme::Manifest;
    UrlSchemeSource source = UrlSchemeSource::Default;

    friend bool operator==(const UrlSchemeChoice&, const UrlSchemeChoice&) = default;
};

inline constexpr std::string_view url_scheme_file = ".qvt/url-scheme.yml";
inline constexpr std::string_view url_scheme_schema = "qvt.url-scheme/v1";
inline constexpr std::string_view url_scheme_header =
    "# Written by qvt: local runtime state, not committed. Clear with --url-scheme manifest.\n";
inline constexpr std::string_view url_scheme_remedy =
    "delete the file, or run with --url-scheme manifest to clear it";
inline constexpr std::string_view push_url_scheme_remedy = "delete or repair the file";

// The requested scheme (source Request) without reading anything; else the recorded one
// (source Recorded); else manifest (source Default). An unreadable file is InvalidRequest
// "workspace URL-scheme preference {} is unreadable: {}; {remedy}".
[[nodiscard]] model::Result<UrlSchemeChoice> resolve_url_scheme_with_remedy(
    const filesystem::FileSystem& fs, const std::optional<std::filesystem::path>& root, std::optional<UrlScheme> requested, std::string_view remedy);
[[nodiscard]] model::Result<UrlSchemeChoice> resolve_url_scheme(const filesystem::FileSystem& fs,
                                                                const std::optional<std::filesystem::path>& root,
                                                                std::optional<UrlScheme> requested);
[[nodiscard]] model::Result<UrlSchemeChoice> resolve_push_url_scheme(const filesystem::FileSystem& fs,
                                                                     const std::optional<std::filesystem::path>& root,
                                                                     std::optional<UrlScheme> requested);

// Only a requested choice is written: manifest removes the file, ssh or https replaces it, its
// time read from the request's clock (0 for a reading before the epoch).
[[nodiscard]] model::Result<void> record_workspace_url_scheme(const filesystem::FileSystem& fs,
                                                              const std::filesystem::path& root, UrlSchemeChoice choice,
                                                              std::string_view recorded_by,
                                                              operation::RequestClock now_ms);

// The root's URL in `scheme` (ssh or https); a refusal is UrlSchemeUnavailable "workspace root: …".
[[nodiscard]] model::Result<git::url_scheme::UrlResolution> resolve_root_url(std::string_view url, UrlScheme scheme);

// With a member: "member '{id}' ({path}): {refusal}" and the member fields set; without:
// "workspace root: {refusal}". Both UrlSchemeUnavailable.
[[nodiscard]] model::ModelError url_scheme_refusal_error(const git::url_scheme::UrlSchemeRefusal& refusal,
                                                         const std::optional<std::string>& member_id,
                                                         const std::optional<std::string>& member_path);

[[nodiscard]] protocol::MemberUrlResolution protocol_url_resolution(const git::url_scheme::UrlResolution& resolution,
                                                                    UrlSchemeSource source);

// An SSH failure against a well-known hosting service, with the way out added; any other
// message comes back unchanged.
[[nodiscard]] std::string append_url_scheme_hint(std::string message, std::string_view url, UrlScheme in_force);

}  // namespace qvt::commands::framework
