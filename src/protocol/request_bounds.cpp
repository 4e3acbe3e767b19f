/*
 * Refuses a request whose identity texts or paths are too long, before later code works on them.
 * Every check ends in one length comparison, and the overloads and helpers around it only deal
 * with absent values and build the field name for the message. Checks run in a fixed order and
 * stop at the first failure, so one request gets one error even if several fields are too long.
 */
#include "protocol/request_bounds.hpp"

#include <optional>
#include <string>

namespace qvt::protocol {
namespace {

model::Result<void> refuse_longer_than(std::string_view field, std::string_view text, std::size_t bound) {
    // Counts bytes, not characters, and the bound itself still passes: with 4096, a text of 4096
    // bytes is accepted and one of 4097 refused.
    if (text.size() > bound) {
        return model::fail(model::ErrorCode::InvalidRequest,
                           std::string(field) + " is longer than " + std::to_string(bound) + " bytes");
    }
    return {};
}

model::Result<void> refuse_longer_than(std::string_view field, const std::optional<std::string>& text,
                                       std::size_t bound) {
    // An absent text passes. The explicit `std::string_view` is required here and in the calls
    // below, since a `std::string` converts equally well to both overloads and the call would be
    // ambiguous.
    return text ? refuse_longer_than(field, std::string_view(*text), bound) : model::Result<void>{};
}

model::Result<void> refuse_oversized_identity(std::string_view owner, const std::optional<GitObjectIdentity>& identity) {
    if (!identity) {
        return {};
    }
    // The owner prefix makes the message name the exact field, for example
    // `attribution.git_author.name`.
    QVT_TRY(refuse_longer_than(std::string(owner) + ".name", std::string_view(identity->name), max_identity_field_bytes));
    return refuse_longer_than(std::string(owner) + ".email", std::string_view(identity->email), max_identity_field_bytes);
}

}  // namespace

model::Result<void> refuse_oversized_meta_fields(const RequestMeta& meta) {
    // Every answer echoes these two in its metadata.
    QVT_TRY(refuse_longer_than("request_id", std::string_view(meta.request_id), max_identity_field_bytes));
    QVT_TRY(refuse_longer_than("schema_version", std::string_view(meta.schema_version), max_identity_field_bytes));
    if (meta.workspace) {
        // `root` is itself optional, so this picks the overload that lets a workspace without a
        // root pass.
        QVT_TRY(refuse_longer_than("workspace.root", meta.workspace->root, max_path_field_bytes));
    }
    if (meta.invocation) {
        QVT_TRY(refuse_oversized_path("invocation.caller_cwd", meta.invocation->caller_cwd));
    }
    // Leaves early because only attribution fields remain. A check on other metadata must go above
    // this line, or it is skipped for requests without attribution.
    if (!meta.attribution) {
        return {};
    }
    const OperationAttribution& attribution = *meta.attribution;
    if (const std::optional<OperationActor>& actor = attribution.actor) {
        QVT_TRY(refuse_longer_than("attribution.actor.actor_id", std::string_view(actor->actor_id),
                                   max_identity_field_bytes));
        QVT_TRY(refuse_longer_than("attribution.actor.display_name", actor->display_name, max_identity_field_bytes));
        QVT_TRY(refuse_longer_than("attribution.actor.email", actor->email, max_identity_field_bytes));
        QVT_TRY(refuse_longer_than("attribution.actor.authority", actor->authority, max_identity_field_bytes));
    }
    QVT_TRY(refuse_oversized_identity("attribution.git_author", attribution.git_author));
    QVT_TRY(refuse_oversized_identity("attribution.git_committer", attribution.git_committer));
    return refuse_longer_than("attribution.credential_ref", attribution.credential_ref, max_identity_field_bytes);
}

model::Result<void> refuse_oversized_path(std::string_view field, std::string_view path) {
    return refuse_longer_than(field, path, max_path_field_bytes);
}

}  // namespace qvt::protocol
