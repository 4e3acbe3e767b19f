#include "records/conf_integrity.hpp"

#include <openssl/evp.h>

#include <memory>

#include "records/detail/codec.hpp"
#include "records/durable_write.hpp"
#include "records/validation.hpp"
#include "filesystem/native.hpp"
#include "yaml/document.hpp"
#include "base/utf8.hpp"

namespace qvt::records {

std::expected<ConfIntegrityMarker, std::string> read_conf_integrity_marker(std::string_view text) {
    auto node = yaml::parse_document(text);
    if (!node) {
        return std::unexpected(node.error());
    }
    ConfIntegrityMarker marker;
    if (auto status = detail::read_record(*node, "", marker); !status) {
        return std::unexpected(status.error().message);
    }
    return marker;
}

std::optional<std::string> ConfIntegrityVerdict::warning() const {
    if (const auto* unreadable = std::get_if<Unreadable>(&value)) {
        return std::string(conf_integrity_path) + " could not be read (" + unreadable->reason +
               "); qvt.conf hand-edit detection is inactive until qvt rewrites it";
    }
    return std::nullopt;
}

namespace conf_integrity {
namespace {

using model::ErrorCode;
using model::fail;

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

model::Result<std::string> digest_text(std::span<const std::uint8_t> bytes) {
    return "sha256:" + QVT_TRY(sha256_hex(bytes));
}

}  // namespace

model::Result<std::string> sha256_hex(std::span<const std::uint8_t> bytes) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        // Only an allocation failure inside OpenSSL (or a provider refusing SHA-256) gets here.
        return fail(ErrorCode::InternalError, "OpenSSL could not compute a SHA-256 digest");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
    }
    return text;
}

model::Result<std::optional<std::string>> file_digest_in(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& path) {
    auto bytes = fs.read(path);
    if (!bytes) {
        if (bytes.error().kind() == filesystem::IoErrorKind::NotFound) {
            return std::optional<std::string>();
        }
        return std::unexpected(validation::io_error(bytes.error()));
    }
    return std::optional<std::string>(QVT_TRY(digest_text(*bytes)));
}

model::Result<std::string> render_marker(std::map<std::string, std::string> files) {
    const ConfIntegrityMarker marker{std::string(conf_integrity_schema_v0), std::move(files)};
    auto text = yaml::emit_document(detail::to_node(marker));
    if (!text) {
        return fail(ErrorCode::InternalError, "failed to serialize the conf-integrity marker: " + text.error());
    }
    return std::string(conf_integrity_header) + *text;
}

model::Result<std::string> conf_integrity_for_bytes(std::span<const std::uint8_t> manifest,
                                                    std::span<const std::uint8_t> lock) {
    std::map<std::string, std::string> files;
    files.emplace(std::string(conf_manifest_path), QVT_TRY(digest_text(manifest)));
    files.emplace(std::string(conf_lock_path), QVT_TRY(digest_text(lock)));
    return render_marker(std::move(files));
}

model::Result<std::optional<std::string>> canonical_conf_integrity_marker_in(const filesystem::FileSystem& fs,
                                                                             const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    for (std::string_view conf : {conf_manifest_path, conf_lock_path}) {
        auto digest = QVT_TRY(file_digest_in(fs, root / conf));
        if (digest) {
            files.emplace(std::string(conf), std::move(*digest));
        }
    }
    if (files.empty()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(QVT_TRY(render_marker(std::move(files))));
}

model::Result<void> refresh_conf_integrity_marker_in(const filesystem::FileSystem& fs,
                                                     const std::filesystem::path& root) {
    auto text = QVT_TRY(canonical_conf_integrity_marker_in(fs, root));
    if (!text) {
        return {};
    }
    return write_atomic_in(fs, root / conf_integrity_path, std::move(*text));
}

model::Result<void> refresh_conf_integrity_marker(const std::filesystem::path& root) {
    return refresh_conf_integrity_marker_in(*filesystem::NativeFileSystem::create(), root);
}

ConfIntegrityVerdict inspect_conf_integrity_in(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    using Verdict = ConfIntegrityVerdict;
    auto bytes = fs.read(root / conf_integrity_path);
    if (!bytes) {
        if (bytes.error().kind() == filesystem::IoErrorKind::NotFound) {
            return Verdict{Verdict::Missing{}};
        }
        return Verdict{Verdict::Unreadable{bytes.error().text()}};
    }
    const std::string text(bytes->begin(), bytes->end());
    if (auto bad = base::utf8_error(text)) {
        return Verdict{Verdict::Unreadable{*bad}};
    }
    auto marker = read_conf_integrity_marker(text);
    if (!marker) {
        return Verdict{Verdict::Unreadable{marker.error()}};
    }
    if (marker->schema != conf_integrity_schema_v0) {
        return Verdict{Verdict::Unreadable{"unsupported schema '" + marker->schema + "'"}};
    }
    std::vector<std::string> changed;
    bool examined = false;
    for (std::string_view conf : {conf_manifest_path, conf_lock_path}) {
        const auto recorded = marker->files.find(std::string(conf));
        if (recorded == marker->files.end()) {
            continue;
        }
        auto current = file_digest_in(fs, root / conf);
        if (!current) {
            continue;
        }
        examined = true;
        // A listed conf file that is gone was removed behind the system's back: that is an edit.
        if (!*current || !equal_ignoring_ascii_case(recorded->second, **current)) {
            changed.emplace_back(conf);
        }
    }
    if (!changed.empty()) {
        return Verdict{Verdict::Modified{std::move(changed)}};
    }
    if (!examined) {
        return Verdict{Verdict::Missing{}};
    }
    return Verdict{Verdict::Unchanged{}};
}

ConfIntegrityVerdict inspect_conf_integrity(const std::filesystem::path& root) {
    return inspect_conf_integrity_in(*filesystem::NativeFileSystem::create(), root);
}

model::ModelError conf_hand_edit_error(const std::vector<std::string>& paths) {
    std::string joined;
    for (const std::string& path : paths) {
        if (!joined.empty()) {
            joined += ", ";
        }
        joined += path;
    }
    return model::ModelError(
        ErrorCode::PermissionDenied,
        "hand edits detected in " + joined +
            ": the bytes no longer match the digest qvt recorded when it last wrote the file. qvt.conf/ is "
            "machine-managed \u2014 qvt.conf/qvt.yml and qvt.conf/qvt.lock.yml must stay synchronized with the "
            "filesystem, so qvt writes them and nothing else may. Structural changes go through `qvt repo "
            "<add|clone|create|detach|attach|sync>`; there is no rename or move verb, so relocate a member with "
            "`qvt repo detach` and then re-add it at the new path. Recovery: revert the hand edit (`git checkout -- "
            "qvt.conf`), or accept the current on-disk state with `qvt init --update --force`. Add `--commit` to "
            "record the accepted configuration and updated bootstrap files without including unrelated staged "
            "work.");
}

}  // namespace conf_integrity
}  // namespace qvt::records
