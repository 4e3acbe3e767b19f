/*
 * Turns recorded id text into a git_oid through three checks that share one error code: its shape,
 * libgit2's own parse, and a comparison of the id written back as hex with the text.
 */
#include "git/merge/exact_oid.hpp"

#include <string>

#include "base/hex.hpp"

namespace qvt::git::merge {

Result<git_oid> parse_exact_oid(git_repository*, std::string_view text, std::string_view label) {
    // libgit2 1.5 opens SHA-1 repositories only, so the object format is always sha1.
    const std::string name(label);
    // An abbreviated id or a single uppercase digit stops here, before libgit2 sees it.
    if (text.size() != GIT_OID_HEXSZ || !base::is_lower_hex(text)) {
        return model::fail(model::ErrorCode::PreservationEvidenceMismatch,
                           name + " id is not complete lowercase sha1");
    }
    const std::string owned(text);
    git_oid oid{};
    if (git_oid_fromstr(&oid, owned.c_str()) != 0) {
        return model::fail(model::ErrorCode::PreservationEvidenceMismatch, "invalid " + name + " id");
    }
    if (oid_hex(oid) != owned) {
        return model::fail(model::ErrorCode::PreservationEvidenceMismatch, name + " id is not canonical");
    }
    return oid;
}

}  // namespace qvt::git::merge
