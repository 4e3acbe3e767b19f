/*
 * Names checked actions by writing the owner, then the request that carries the owner's binding,
 * as framed byte streams and hashing each one. The framing gives each field an index and a length,
 * so neighbouring values cannot run into each other. The factories at the end validate their
 * input, fill in the request and pair it with the parent specs. Any change to the byte layout
 * changes the digests, and with them the names under which existing actions are found.
 */
#include "checked/control/identity.hpp"

#include <algorithm>
#include <span>
#include <string_view>

namespace qvt::checked::control {

namespace {

constexpr std::string_view owner_domain = "qvt-checked-owner-v1";
constexpr std::string_view action_domain = "qvt-checked-action-v1";
constexpr std::uint8_t framing_version = 0x01;

// High byte first, so the stream does not depend on the host's byte order: 0x0102 is written as 01
// 02.
void put_u16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put_u64(Bytes& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Domain with its NUL, framing version, header byte, field count; fields follow.
class FieldStream {
public:
    // The field count is written before any field and is not checked later, so it must equal the
    // number of field calls that follow. For the owner domain this prefix takes 20 + 1 + 1 + 1 + 2
    // = 25 bytes.
    FieldStream(std::string_view domain, std::uint8_t header, std::uint16_t fields) {
        put_text(out_, domain);
        out_.push_back(0x00);
        out_.push_back(framing_version);
        out_.push_back(header);
        put_u16(out_, fields);
    }
    // Writes a running index from 0, an 8-byte length, then the bytes. The text "ws_a" as first
    // field becomes 00, seven 00 bytes, 04 and its four characters, 13 bytes in all.
    void field(std::span<const std::uint8_t> encoding) {
        out_.push_back(next_++);
        put_u64(out_, encoding.size());
        out_.insert(out_.end(), encoding.begin(), encoding.end());
    }
    void field(std::string_view text) {
        field(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    void byte_field(std::uint8_t value) { field(std::span(&value, 1)); }
    // Callable only on an rvalue, because it moves the buffer out and leaves the stream spent.
    [[nodiscard]] Bytes take() && { return std::move(out_); }

private:
    Bytes out_;
    std::uint8_t next_ = 0;
};

// The leading byte keeps an absent state apart from a present one whose word and digest are all
// zero.
Bytes encode_state(const std::optional<ActionStateV1>& state) {
    if (!state) return {0x00};
    Bytes out{0x01};
    put_u64(out, state->word);
    out.insert(out.end(), state->digest.begin(), state->digest.end());
    return out;
}

// None is 00 and an empty list is 01 00 00, so the two hash differently. A list holding just "ab"
// gives 01 00 01 00 02 61 62.
Bytes encode_list(const std::optional<std::vector<std::string>>& list) {
    if (!list) return {0x00};
    Bytes out{0x01};
    // Without the cap the 16-bit cast would wrap, and 65,536 entries would be written as a count
    // of 0.
    const auto count = std::min<std::size_t>(list->size(), 0xFFFF);
    put_u16(out, static_cast<std::uint16_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const auto& text = (*list)[i];
        const auto length = std::min<std::size_t>(text.size(), 0xFFFF);
        put_u16(out, static_cast<std::uint16_t>(length));
        put_text(out, std::string_view(text).substr(0, length));
    }
    return out;
}

CheckedFsError identity_refusal(std::string detail) {
    return CheckedFsError::ambiguous("checked action identity", std::move(detail));
}

// The length test comes first, so substr(3) always has at least one character to return. "ws_.."
// is refused for its tail, while "ws_..." passes.
bool valid_workspace_id(std::string_view id) {
    if (id.size() < 4 || id.size() > 255 || !id.starts_with("ws_")) return false;
    const bool allowed = std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
    const auto tail = id.substr(3);
    return allowed && tail != "." && tail != "..";
}

}  // namespace

// The two forms differ in field count, 2 against 4, so they give different streams even under the
// same owner class.
Digest32 request_owner_binding(const CheckedActionOwnerV1& owner) {
    if (const auto* workspace = std::get_if<CheckedActionOwnerV1::Workspace>(&owner.form)) {
        FieldStream stream(owner_domain, owner.owner_class, 2);
        stream.field(workspace->workspace_id);
        stream.byte_field(0x00);
        return catalog::sha256_of(std::move(stream).take());
    }
    const auto& general = std::get<CheckedActionOwnerV1::General>(owner.form);
    FieldStream stream(owner_domain, owner.owner_class, 4);
    stream.field(general.first);
    stream.field(general.second);
    stream.field(general.third);
    stream.field(general.value);
    return catalog::sha256_of(std::move(stream).take());
}

// The seven fields are told apart by position, so their order is part of the name. A parent-only
// request has no list and no states, and each of those three fields then holds a single 00 byte.
Bytes action_digest_material(const CheckedActionRequestV1& request) {
    FieldStream stream(action_domain, 0x00, 7);
    stream.field(request.owner_binding);
    stream.byte_field(static_cast<std::uint8_t>(request.kind));
    stream.byte_field(request.authority_class);
    stream.field(encode_list(request.target_components));
    stream.field(encode_state(request.source_state));
    stream.field(encode_state(request.goal_state));
    stream.byte_field(request.purposes);
    return std::move(stream).take();
}

Digest32 action_digest(const CheckedActionRequestV1& request) {
    return catalog::sha256_of(action_digest_material(request));
}

// Purposes 0 and 2 give binary 101, which is 5. Repeated purposes set the same bit again, and a
// purpose has to be below 8 to survive the cast to a byte.
std::uint8_t purpose_bits(const ManagedParentBootstrapRequest& parents) {
    std::uint8_t bits = 0;
    for (const auto& spec : parents.specs) bits = static_cast<std::uint8_t>(bits | (1u << purpose_byte(spec.purpose)));
    return bits;
}

CheckedFsResult<CheckedManagedActionV1> CheckedManagedActionV1::parent_only(const CheckedActionOwnerV1& owner,
                                                                           ManagedParentBootstrapRequest parents) {
    if (parents.prerequisite.tag != 0) {
        return std::unexpected(identity_refusal("managed-parent authority does not match its owner class"));
    }
    if (parents.specs.empty()) return std::unexpected(identity_refusal("parent-only action has no purpose"));
    CheckedActionRequestV1 request;
    request.owner_binding = request_owner_binding(owner);
    request.kind = CheckedActionKind::ParentOnly;
    request.authority_class = 0;
    // Has to run before parents is moved into the result. Of the specs, only these purpose bits
    // enter the request and so the digest.
    request.purposes = purpose_bits(parents);
    return CheckedManagedActionV1{std::move(request), std::move(parents)};
}

CheckedFsResult<CheckedManagedActionV1> CheckedManagedActionV1::for_merge_start(std::string_view workspace_id) {
    if (!valid_workspace_id(workspace_id)) return std::unexpected(identity_refusal("workspace ID"));
    CheckedActionOwnerV1 owner{CheckedActionOwnerV1::Workspace{std::string(workspace_id)}, 0};
    return parent_only(owner, ManagedParentBootstrapRequest::for_merge_start());
}

}  // namespace qvt::checked::control
