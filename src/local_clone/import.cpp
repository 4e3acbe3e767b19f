/*
 * Copies a chosen source ref from the repositories of one workspace into an import ref in the
 * matching repositories of another. prepare_import drives the work: pair_participants matches both
 * sides by key, the source commits are captured, the import ref is checked to be free, and only
 * then do the fetches start. After the last fetch each ref is read back and compared with the
 * captured commit. Errors from the fetch stage onwards carry the list of refs written so far,
 * which is not undone here. BackendLocalTransport supplies the Git operations behind the
 * LocalTransport interface.
 */
#include "local_clone/import.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.hpp"
#include "family/model.hpp"

namespace qvt::local_clone {
namespace fs = std::filesystem;

namespace {

ImportError invalid(std::string message) {
    return ImportError{ImportErrorKind::InvalidRequest, "invalid import request: " + message, {}};
}

std::expected<ObjectId, TransportError> parse_id(const std::string& hex) {
    // The length picks the hash format: 64 hex digits mean SHA-256, and anything else is tried as
    // SHA-1, so a malformed id surfaces as a parse error turned into a TransportError.
    auto id = ObjectId::parse_hex(hex.size() == 64 ? repo_inspect::ObjectFormat::Sha256 : repo_inspect::ObjectFormat::Sha1,
                                  hex);
    if (!id) {
        return std::unexpected(TransportError{id.error().display()});
    }
    return std::move(*id);
}

bool contains_whitespace(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = at + 1;
        // Bytes of the form 10xxxxxx continue a UTF-8 character. Taking them along with their
        // first byte lets is_blank see each character whole, so a space encoded in several bytes
        // is not tested in pieces.
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            ++end;
        }
        if (family::is_blank(text.substr(at, end - at))) {
            return true;
        }
        at = end;
    }
    return false;
}

}  // namespace

std::expected<TransferId, ImportError> TransferId::make(std::string text) {
    // The id goes into the import ref name, so it must be one non-empty component without a slash
    // or whitespace. Other characters are not checked at this point.
    if (text.empty() || text.find('/') != std::string::npos || contains_whitespace(text)) {
        return std::unexpected(invalid("invalid transfer id `" + text + "`"));
    }
    return TransferId(std::move(text));
}

// Gives two spellings of a path the same key for comparison: backslashes become slashes, and empty
// and "." parts drop out. Both "./libs//a/" and "libs\a" give "libs/a". Parts named ".." and
// letter case stay as they are, so paths differing in those count as different.
std::string lock_path_key(std::string_view recorded_path) {
    std::string work(recorded_path);
    std::replace(work.begin(), work.end(), '\\', '/');
    std::string out;
    std::size_t start = 0;
    // The bound includes work.size() because a trailing slash leaves start exactly there. The
    // last, empty part is then skipped and the missing slash ends the loop.
    while (start <= work.size()) {
        std::size_t slash = work.find('/', start);
        std::string part = work.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty() && part != ".") {
            out += (out.empty() ? "" : "/") + part;
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return out;
}

// Checks the whole of both workspaces, not just the selection: a member that exists on one side
// only, or sits at another path, refuses the import even when it was not selected. The root is
// held to this only when selected, and its recorded path is never compared.
std::expected<std::vector<Pairing>, ImportError> pair_participants(const ImportRequest& request) {
    if (request.selected.empty()) {
        return std::unexpected(invalid("an import needs at least one selected participant"));
    }
    // The maps hold pointers into the request's own vectors, so they are valid only while request
    // stays unchanged, which the const reference provides for the length of this call.
    std::map<RepoKey, const Participant*> receiving;
    for (const Participant& p : request.receiving) {
        if (!receiving.emplace(p.key, &p).second) {
            return std::unexpected(invalid("the receiving workspace lists " + p.key.display() + " twice"));
        }
    }
    std::map<RepoKey, const Participant*> source;
    for (const Participant& p : request.source) {
        if (!source.emplace(p.key, &p).second) {
            return std::unexpected(invalid("the source workspace lists " + p.key.display() + " twice"));
        }
    }
    std::set<RepoKey> selected;
    for (const RepoKey& key : request.selected) {
        if (!selected.insert(key).second) {
            return std::unexpected(invalid(key.display() + " is selected twice"));
        }
        if (!receiving.contains(key)) {
            return std::unexpected(invalid(key.display() + " is selected but is not a repository of this workspace"));
        }
    }
    std::set<RepoKey> unpaired;
    std::string moved;
    const RepoKey root = RepoKey::root();
    for (const auto& [key, here] : receiving) {
        if (key == root) {
            continue;
        }
        auto there = source.find(key);
        if (there == source.end()) {
            unpaired.insert(key);
        } else if (lock_path_key(here->recorded_path) != lock_path_key(there->second->recorded_path)) {
            moved += "; " + key.display() + " is at " + here->recorded_path + " here and " +
                     there->second->recorded_path + " there";
        }
    }
    for (const auto& [key, there] : source) {
        if (key != root && !receiving.contains(key)) {
            unpaired.insert(key);
        }
    }
    if (selected.contains(root) && !source.contains(root)) {
        unpaired.insert(root);
    }
    // All pairing problems are gathered into one message, so a single attempt shows them all. The
    // sets and maps put the keys in sorted order, which keeps the text stable between runs.
    if (!unpaired.empty() || !moved.empty()) {
        std::string message = "import pairing is incomplete";
        if (!unpaired.empty()) {
            std::string keys;
            for (const RepoKey& key : unpaired) {
                keys += (keys.empty() ? "" : ", ") + key.display();
            }
            message += "; unpaired: " + keys;
        }
        return std::unexpected(ImportError{ImportErrorKind::Incomplete, message + moved, {}});
    }
    std::vector<Pairing> out;
    // The result follows the order of the receiving list, not that of the selection. source.at
    // cannot throw here, because a selected key absent from the source has already been refused as
    // unpaired.
    for (const Participant& p : request.receiving) {
        if (selected.contains(p.key)) {
            out.push_back(Pairing{p.key, p.directory, source.at(p.key)->directory});
        }
    }
    return out;
}

// Brings the recorded effect for key into line with what was read from the ref: its commit is
// replaced, or the entry is dropped when the ref is not there. An unknown key changes nothing.
void correct_effect(std::vector<ImportEffect>& effects, const RepoKey& key, const std::optional<ObjectId>& observed) {
    auto found = std::find_if(effects.begin(), effects.end(), [&](const ImportEffect& e) { return e.key == key; });
    if (found == effects.end()) {
        return;
    }
    if (observed) {
        found->commit = *observed;
    } else {
        effects.erase(found);
    }
}

std::expected<ImportedSource, ImportError> prepare_import(const ImportRequest& request, const LocalTransport& transport,
                                                          const Cancellation& cancellation) {
    auto pairs = pair_participants(request);
    if (!pairs) {
        return std::unexpected(std::move(pairs).error());
    }
    const std::string import_ref = request.transfer.import_ref();
    std::vector<ImportEffect> effects;
    if (cancellation.is_cancelled()) {
        return std::unexpected(ImportError{ImportErrorKind::Cancelled, "import cancelled", {}});
    }
    std::vector<ImportedCommit> commits;
    std::string problems;
    // Every pair is resolved even after one fails, so that the error lists all missing sources.
    // Getting past the check below means each pair added one commit, which makes commits[i] belong
    // to pairs[i]; the later loops depend on that.
    for (const Pairing& pair : *pairs) {
        auto commit = transport.resolve_source(pair.source, request.source_ref);
        if (commit) {
            commits.push_back({pair.key, std::move(*commit)});
        } else {
            problems += "; " + pair.key.display() + ": " + commit.error().message;
        }
    }
    if (!problems.empty()) {
        return std::unexpected(ImportError{ImportErrorKind::SourceMissing, "source missing" + problems, {}});
    }
    // All destinations are checked before any fetch, so a collision in the last repository is
    // found while the first is still untouched.
    for (const Pairing& pair : *pairs) {
        auto exists = transport.ref_exists(pair.destination, import_ref);
        if (!exists) {
            return std::unexpected(ImportError{ImportErrorKind::TransferFailed,
                                               pair.key.display() + ": transfer failed: import ref collision check failed: " +
                                                   exists.error().message,
                                               {}});
        }
        if (*exists) {
            return std::unexpected(ImportError{ImportErrorKind::RefExists,
                                               pair.key.display() + ": import ref " + import_ref + " already exists", {}});
        }
    }
    // With no source ref given, this reads "+HEAD:" followed by the import ref. The plus sign
    // permits updates that are not fast-forward, so refusing an existing ref is the job of the
    // check above, not of the fetch.
    const std::string refspec = "+" + request.source_ref.value_or("HEAD") + ":" + import_ref;
    for (std::size_t i = 0; i < pairs->size(); ++i) {
        const Pairing& pair = (*pairs)[i];
        // Cancellation is looked at between fetches, so a running fetch is not interrupted from
        // here. The error lists the refs already written; once the last fetch has started, a
        // cancel request no longer changes the result.
        if (cancellation.is_cancelled()) {
            return std::unexpected(ImportError{ImportErrorKind::Cancelled, "import cancelled", effects});
        }
        auto fetched = transport.fetch_anonymous(pair.destination, pair.source, {refspec});
        if (!fetched) {
            // A failed fetch may still have written the ref; what stands is reported.
            auto probe = transport.read_ref(pair.destination, import_ref);
            if (probe && *probe) {
                effects.push_back({pair.key, import_ref, **probe});
            }
            return std::unexpected(ImportError{ImportErrorKind::TransferFailed,
                                               pair.key.display() + ": transfer failed: " + fetched.error().message,
                                               effects});
        }
        // Records the captured commit on trust; the loop below confirms it.
        effects.push_back({pair.key, import_ref, commits[i].commit});
    }
    // The fetch names a ref, not a commit, so the source may have moved since its commit was
    // captured. If X was captured and the ref now holds Y, the effect is corrected to Y and the
    // import ends as a mismatch, leaving the ref in place.
    for (std::size_t i = 0; i < pairs->size(); ++i) {
        const Pairing& pair = (*pairs)[i];
        auto received = transport.read_ref(pair.destination, import_ref);
        if (!received) {
            return std::unexpected(ImportError{ImportErrorKind::TransferFailed,
                                               pair.key.display() + ": transfer failed: import ref verification failed: " +
                                                   received.error().message,
                                               effects});
        }
        if (!*received || **received != commits[i].commit) {
            correct_effect(effects, pair.key, *received);
            return std::unexpected(ImportError{ImportErrorKind::Mismatch,
                                               pair.key.display() + ": received " +
                                                   (*received ? (*received)->to_hex() : std::string("nothing")) +
                                                   " but captured " + commits[i].commit.to_hex(),
                                               effects});
        }
    }
    return ImportedSource{import_ref, std::move(commits)};
}

std::expected<ObjectId, TransportError> BackendLocalTransport::resolve_source(
    const fs::path& repository, const std::optional<std::string>& source_ref) const {
    const std::string name = source_ref.value_or("HEAD");
    auto id = git_.read_ref(repository.string(), name);
    if (!id) {
        return std::unexpected(TransportError{repository.string() + ": " + id.error().message()});
    }
    // A successful read with no value means that the name does not exist. That is an error for a
    // source, whereas read_ref below hands it on as an empty optional.
    if (!*id) {
        return std::unexpected(
            TransportError{repository.string() + ": " + base::bounded_operand(name) + " does not resolve"});
    }
    return parse_id(**id);
}

std::expected<bool, TransportError> BackendLocalTransport::ref_exists(const fs::path& repository,
                                                                      const std::string& name) const {
    // Goes through read_ref, so an id that cannot be parsed counts as an error and not as a free
    // name.
    auto id = read_ref(repository, name);
    if (!id) {
        return std::unexpected(std::move(id).error());
    }
    return id->has_value();
}

std::expected<void, TransportError> BackendLocalTransport::fetch_anonymous(const fs::path& repository,
                                                                           const fs::path& peer,
                                                                           const std::vector<std::string>& refspecs) const {
    auto fetched = transport_.fetch_anonymous(repository.string(), peer.string(), refspecs);
    if (!fetched) {
        return std::unexpected(TransportError{repository.string() + ": " + fetched.error().message()});
    }
    return {};
}

// Keeps three outcomes apart: a backend or parse failure is an error, a missing ref is a success
// holding an empty optional, and a found ref holds its id. prepare_import relies on this to tell
// "nothing received" from "could not look".
std::expected<std::optional<ObjectId>, TransportError> BackendLocalTransport::read_ref(const fs::path& repository,
                                                                                       const std::string& name) const {
    auto id = git_.read_ref(repository.string(), name);
    if (!id) {
        return std::unexpected(TransportError{repository.string() + ": " + id.error().message()});
    }
    if (!*id) {
        return std::optional<ObjectId>{};
    }
    auto parsed = parse_id(**id);
    if (!parsed) {
        return std::unexpected(std::move(parsed).error());
    }
    return std::optional<ObjectId>(std::move(*parsed));
}

}  // namespace qvt::local_clone
