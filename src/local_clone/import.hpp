#pragma once

// Import of a family member's commits into the repositories of the receiving workspace: pair the
// repositories of the two workspaces by key, resolve every source commit, fetch each into one
// import ref of the transfer (`refs/qvt/local-imports/<transfer id>`) and verify what arrived.
// All Git access goes through `LocalTransport`; import refs are never deleted.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/git_reader.hpp"
#include "git/transport/git_transport.hpp"
#include "local_clone/tree_copier.hpp"
#include "repo_inspect/contract.hpp"

namespace qvt::local_clone {

using repo_inspect::ObjectId;
using repo_inspect::RepoKey;

struct ImportEffect {
    RepoKey key;
    std::string import_ref;
    ObjectId commit;
};

enum class ImportErrorKind : std::uint8_t {
    InvalidRequest, Incomplete, SourceMissing, RefExists, TransferFailed, Mismatch, Cancelled
};

struct ImportError {
    ImportErrorKind kind = ImportErrorKind::InvalidRequest;
    std::string message;                // the display text
    std::vector<ImportEffect> effects;  // TransferFailed, Mismatch, Cancelled: refs known to exist
};

class TransferId {
public:
    [[nodiscard]] static std::expected<TransferId, ImportError> make(std::string text);
    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] std::string import_ref() const { return "refs/qvt/local-imports/" + text_; }

private:
    explicit TransferId(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

struct Participant {
    RepoKey key;
    std::string recorded_path;
    std::filesystem::path directory;
};

struct ImportRequest {
    TransferId transfer;
    std::vector<Participant> receiving;
    std::vector<Participant> source;
    std::vector<RepoKey> selected;
    std::optional<std::string> source_ref;
};

struct Pairing {
    RepoKey key;
    std::filesystem::path destination;
    std::filesystem::path source;
};

struct ImportedCommit {
    RepoKey key;
    ObjectId commit;
};

struct ImportedSource {
    std::string import_ref;
    std::vector<ImportedCommit> commits;
};

// A transport failure; `message` is its display text.
struct TransportError {
    std::string message;
};

class LocalTransport {
public:
    virtual ~LocalTransport() = default;
    [[nodiscard]] virtual std::expected<ObjectId, TransportError> resolve_source(
        const std::filesystem::path& repository, const std::optional<std::string>& source_ref) const = 0;
    [[nodiscard]] virtual std::expected<bool, TransportError> ref_exists(const std::filesystem::path& repository,
                                                                         const std::string& name) const = 0;
    [[nodiscard]] virtual std::expected<void, TransportError> fetch_anonymous(
        const std::filesystem::path& repository, const std::filesystem::path& peer,
        const std::vector<std::string>& refspecs) const = 0;
    [[nodiscard]] virtual std::expected<std::optional<ObjectId>, TransportError> read_ref(
        const std::filesystem::path& repository, const std::string& name) const = 0;
};

// The Git backend's fetch and reference reading, with no configured remote.
class BackendLocalTransport final : public LocalTransport {
public:
    BackendLocalTransport(const git::GitReader& git, const git::GitTransport& transport)
        : git_(git), transport_(transport) {}
    [[nodiscard]] std::expected<ObjectId, TransportError> resolve_source(
        const std::filesystem::path& repository, const std::optional<std::string>& source_ref) const override;
    [[nodiscard]] std::expected<bool, TransportError> ref_exists(const std::filesystem::path& repository,
                                                                 const std::string& name) const override;
    [[nodiscard]] std::expected<void, TransportError> fetch_anonymous(
        const std::filesystem::path& repository, const std::filesystem::path& peer,
        const std::vector<std::string>& refspecs) const override;
    [[nodiscard]] std::expected<std::optional<ObjectId>, TransportError> read_ref(
        const std::filesystem::path& repository, const std::string& name) const override;

private:
    const git::GitReader& git_;
    const git::GitTransport& transport_;
};

// "./libs//a/" and "libs\a" both read "libs/a"; the root's "." reads "".
[[nodiscard]] std::string lock_path_key(std::string_view recorded_path);
[[nodiscard]] std::expected<std::vector<Pairing>, ImportError> pair_participants(const ImportRequest& request);
[[nodiscard]] std::expected<ImportedSource, ImportError> prepare_import(const ImportRequest& request,
                                                                        const LocalTransport& transport,
                                                                        const Cancellation& cancellation);
void correct_effect(std::vector<ImportEffect>& effects, const RepoKey& key, const std::optional<ObjectId>& observed);

}  // namespace qvt::local_clone
