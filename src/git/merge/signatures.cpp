// Signatures of the commits this system makes, and their frozen form. A prepared commit is made
// later, possibly by another process, so its signatures are frozen with their times when it is
// prepared and rebuilt unchanged when it is executed.

#include <ctime>

#include "base/utf8.hpp"
#include "git/merge/merge_support.hpp"
#include "git/repository_support.hpp"

namespace qvt::git::merge {

using model::ErrorCode;
using model::fail;

namespace {

// A null name or email reads as empty text, since a string_view must not be built from a null
// pointer.
std::string_view signature_text(const char* text) {
    return text == nullptr ? std::string_view() : std::string_view(text);
}

// Either way a frozen signature fails to rebuild ends here, so the caller gets the prepared-merge
// mismatch and not a plain validation or libgit2 error.
model::ModelError frozen_signature_error(const std::string& inner) {
    return prepared_merge_mismatch(inner);
}

}  // namespace

// Rounds towards the earlier second, where plain division truncates towards zero: -1500 divides to
// -1 with a remainder of -500 and becomes -2, -2000 stays -2, and 1500 gives 1.
std::int64_t floor_seconds(std::int64_t milliseconds) {
    std::int64_t seconds = milliseconds / 1000;
    if (milliseconds % 1000 != 0 && milliseconds < 0) {
        --seconds;
    }
    return seconds;
}

// The local time zone's offset from UTC at that moment, in minutes, as `git_signature_now` takes
// it for the present.
Result<int> local_offset_minutes(std::int64_t seconds) {
    const auto moment = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&moment, &local) == nullptr) {
        return fail(ErrorCode::InternalError, "signature time has no local time");
    }
    // tm_gmtoff counts seconds east of UTC while a Git signature takes minutes: 19800 becomes 330,
    // and -12600 becomes -210.
    return static_cast<int>(local.tm_gmtoff / 60);
}

Result<std::pair<SignaturePtr, SignaturePtr>> merge_signatures(
    git_repository* repository, const std::optional<model::OperationAttribution>& attribution,
    std::int64_t signed_at_ms) {
    // Author and committer are resolved separately, so an attribution naming only one of them
    // leaves the other to merge_signature_at. Both use the same signed_at_ms.
    const auto signature_of = [&](const std::optional<model::GitObjectIdentity>& identity) -> Result<SignaturePtr> {
        if (identity) {
            return signature_from_identity(*identity, signed_at_ms);
        }
        return merge_signature_at(repository, signed_at_ms);
    };
    // The signature is made twice because each SignaturePtr owns its own object; the pair cannot
    // share one.
    if (!attribution) {
        auto author = QVT_TRY(signature_of(std::nullopt));
        auto committer = QVT_TRY(signature_of(std::nullopt));
        return std::pair(std::move(author), std::move(committer));
    }
    QVT_TRY(attribution->validate());
    auto author = QVT_TRY(signature_of(attribution->git_author));
    auto committer = QVT_TRY(signature_of(attribution->git_committer));
    return std::pair(std::move(author), std::move(committer));
}

Result<SignaturePtr> signature_from_identity(const model::GitObjectIdentity& identity, std::int64_t signed_at_ms) {
    QVT_TRY(identity.validate());
    git_signature* raw = nullptr;
    // The identity's own time wins over signed_at_ms. An identity with a time but no offset gets
    // offset 0, not the local zone. The seconds are computed first because the local offset
    // depends on the moment, as with daylight saving time.
    const std::int64_t seconds = floor_seconds(identity.time_ms.value_or(signed_at_ms));
    // Without a time or an offset of its own, the signature is in the local time zone at that
    // moment; validation bounded a given offset to a day either way.
    const int offset = identity.time_ms || identity.timezone_offset_minutes
                           ? static_cast<int>(identity.timezone_offset_minutes.value_or(0))
                           : QVT_TRY(local_offset_minutes(seconds));
    // libgit2 copies both strings, so the identity need not outlive the returned signature.
    if (git_signature_new(&raw, identity.name.c_str(), identity.email.c_str(), seconds, offset) < 0) {
        return std::unexpected(git_error());
    }
    return SignaturePtr(raw);
}

Result<GitPreparedSignature> prepared_signature(const git_signature& signature) {
    const std::string_view name = signature_text(signature.name);
    const std::string_view email = signature_text(signature.email);
    // Git keeps names as raw bytes, so a signature may hold text that is not UTF-8. It is refused
    // before anything is frozen, not altered, because a changed name would no longer match the
    // signature it came from.
    if (!base::valid_utf8(name)) {
        return fail(ErrorCode::GitCommandFailed, "git signature name is not valid UTF-8");
    }
    if (!base::valid_utf8(email)) {
        return fail(ErrorCode::GitCommandFailed, "git signature email is not valid UTF-8");
    }
    return GitPreparedSignature{std::string(name), std::string(email), static_cast<std::int64_t>(signature.when.time),
                                static_cast<std::int32_t>(signature.when.offset)};
}

Result<SignaturePtr> signature_from_prepared(const GitPreparedSignature& prepared) {
    // This identity exists only to run the shared validation. Its time stays empty because the
    // frozen time is already in seconds and goes straight to git_signature_new, without passing
    // through milliseconds.
    const model::GitObjectIdentity identity{prepared.name, prepared.email, std::nullopt,
                                            prepared.timezone_offset_minutes};
    if (auto valid = identity.validate(); !valid) {
        return std::unexpected(frozen_signature_error("frozen Git signature is invalid: " + valid.error().message()));
    }
    git_signature* raw = nullptr;
    // Time and offset both come from the frozen form, so a process running in another time zone
    // builds the same signature.
    if (git_signature_new(&raw, prepared.name.c_str(), prepared.email.c_str(), prepared.time_seconds,
                          prepared.timezone_offset_minutes) < 0) {
        return std::unexpected(
            frozen_signature_error("frozen Git signature is not representable: " + git_error().message()));
    }
    return SignaturePtr(raw);
}

// Rebuilds both signatures and discards them, so a commit passes exactly when execution could
// rebuild them. The author is tried first, and its error is the one returned when both are bad.
Result<void> validate_prepared_commit(const GitPreparedCommit& commit) {
    QVT_TRY(signature_from_prepared(commit.author));
    QVT_TRY(signature_from_prepared(commit.committer));
    return {};
}

// The offset must match as well as the time: the same second recorded at offset 60 and at offset 0
// is no match, because the two are stored as different commit bytes.
bool signature_matches_prepared(const git_signature& signature, const GitPreparedSignature& prepared) {
    return signature_text(signature.name) == prepared.name && signature_text(signature.email) == prepared.email &&
           static_cast<std::int64_t>(signature.when.time) == prepared.time_seconds &&
           signature.when.offset == prepared.timezone_offset_minutes;
}

bool same_signature(const git_signature& a, const git_signature& b) {
    return signature_text(a.name) == signature_text(b.name) && signature_text(a.email) == signature_text(b.email) &&
           a.when.time == b.when.time && a.when.offset == b.when.offset;
}

}  // namespace qvt::git::merge
