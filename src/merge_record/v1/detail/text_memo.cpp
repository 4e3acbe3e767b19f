/*
 * Answers digest and parse requests for record texts, computing only when the calling thread's
 * memo has no entry for the same bytes. Each public function owns one thread_local memo of its
 * own, so no lock is taken and digests and parsed artifacts never push each other out.
 */
#include "merge_record/v1/detail/text_memo.hpp"

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"

namespace qvt::merge_record::v1::detail {

namespace {

// Below this size hashing again costs less than finding the text among the kept ones.
constexpr std::size_t kept_digest_size = 1024;

std::optional<std::string> sha256_now(std::string_view text) {
    const std::optional<base::Sha256Digest> sum = base::sha256(base::bytes_of(text));
    if (!sum) {
        return std::nullopt;
    }
    return base::hex_lower(*sum);
}

}  // namespace

std::optional<std::string> text_sha256(std::string_view text) {
    // Texts of 1023 bytes or fewer are hashed on the spot and take no memo slot; 1024 bytes is the
    // first size that is kept.
    if (text.size() < kept_digest_size) {
        return sha256_now(text);
    }
    // A record carries about eight large texts, several of them the same bytes.
    thread_local TextMemo<std::string, 12> memo;
    const std::shared_ptr<const std::string> digest = memo.get(text, sha256_now);
    // Null means sha256_now gave no digest. Nothing was kept for it, so the next call with the
    // same text tries again.
    if (digest == nullptr) {
        return std::nullopt;
    }
    return *digest;
}

std::shared_ptr<const records::ManifestArtifact> parsed_manifest(std::string_view text) {
    // A hit does not renew an entry's age: a fifth distinct text drops the one stored first, even
    // if that was just used.
    thread_local TextMemo<records::ManifestArtifact, 4> memo;
    return memo.get(text, [](std::string_view bytes) { return records::ManifestArtifact::from_yaml(bytes); });
}

std::shared_ptr<const records::LockArtifact> parsed_lock(std::string_view text) {
    thread_local TextMemo<records::LockArtifact, 6> memo;
    return memo.get(text, [](std::string_view bytes) { return records::LockArtifact::from_yaml(bytes); });
}

std::shared_ptr<const records::MarkerArtifact> parsed_marker(std::string_view text) {
    thread_local TextMemo<records::MarkerArtifact, 2> memo;
    return memo.get(text, [](std::string_view bytes) { return records::MarkerArtifact::from_yaml(bytes); });
}

}  // namespace qvt::merge_record::v1::detail
