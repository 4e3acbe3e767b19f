// The checked catalog's stored records and the names and paths inside them. The first byte
// picks the decoder by its low three bits ('0' bootstrap record, '1' admission record, '2'
// ownership marker, '3' managed-parent intent, '4' durable identity, '5' catalog row name, '6'
// and '7' durable path) and, with its top bit set, a small chunk size for the bounded read of
// the records; the rest is the stored bytes. Records are canonical: what the bounded read accepts re-encodes to exactly the
// input, and what the plain decode accepts re-encodes to bytes that read back to the same record.

#include "check.hpp"

#include "cbor/cbor.hpp"
#include "checked/catalog/admission.hpp"
#include "checked/catalog/bootstrap_record.hpp"
#include "checked/catalog/codec.hpp"
#include "checked/catalog/durable_identity.hpp"
#include "checked/catalog/managed_intent.hpp"
#include "checked/catalog/ownership_marker.hpp"
#include "checked/catalog/path.hpp"
#include "checked/catalog/slots.hpp"

#include <span>
#include <string_view>
#include <variant>

namespace {

namespace catalog = qvt::checked::catalog;
using Span = std::span<const std::uint8_t>;

template <typename Record>
void refused(const catalog::CodecResult<Record>& result, std::size_t bound) {
    const auto& error = result.error().value;
    // The readers here read memory, which never fails.
    QVT_FUZZ_CHECK(!std::holds_alternative<catalog::ProtocolCodecErrorV1::Io>(error));
    if (const auto* oversize = std::get_if<catalog::ProtocolCodecErrorV1::Oversize>(&error)) {
        QVT_FUZZ_CHECK(oversize->limit == bound);
    } else {
        QVT_FUZZ_CHECK(!std::get<catalog::ProtocolCodecErrorV1::Invalid>(error).text.empty());
    }
}

// `read` is the bounded read of one record kind, `decode` its plain decode.
template <typename Read, typename Decode>
void record(Span bytes, std::size_t chunk, std::size_t bound, Read read, Decode decode) {
    const auto bounded = read(catalog::memory_reader(bytes, chunk));
    if (bounded) {
        QVT_FUZZ_CHECK(bytes.size() <= bound);
        QVT_FUZZ_CHECK(catalog::same_bytes(bounded->encode_canonical(), bytes));
    } else {
        refused(bounded, bound);
        if (bytes.size() > bound) {
            QVT_FUZZ_CHECK(bounded.error() == catalog::ProtocolCodecErrorV1{catalog::ProtocolCodecErrorV1::Oversize{bound}});
        }
    }
    const auto plain = decode(bytes);
    if (!plain) {
        QVT_FUZZ_CHECK(!bounded.has_value());
        refused(plain, bound);
        return;
    }
    if (bounded) {
        QVT_FUZZ_CHECK(*bounded == *plain);
    }
    const catalog::Bytes canonical = plain->encode_canonical();
    const auto again = decode(canonical);
    QVT_FUZZ_CHECK(again.has_value());
    QVT_FUZZ_CHECK(*again == *plain);
    if (canonical.size() <= bound) {
        const auto reread = read(catalog::memory_reader(canonical, chunk));
        QVT_FUZZ_CHECK(reread.has_value());
        QVT_FUZZ_CHECK(*reread == *plain);
    }
}

void identity(Span bytes) {
    const auto decoded = catalog::DurableObjectIdentityV1::decode_canonical(bytes);
    if (decoded) {
        QVT_FUZZ_CHECK(catalog::same_bytes(decoded->encode_canonical(), bytes));
    }
}

// The classification is total; an action row names its digest and nothing else.
void row_name(Span bytes) {
    const std::string_view name(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto row = catalog::CatalogRootRowClassV1::classify(name);
    QVT_FUZZ_CHECK(row.action.has_value() == (row.kind == catalog::RowClassKind::Action));
    QVT_FUZZ_CHECK(row.detail.has_value() == (row.kind == catalog::RowClassKind::Reserved));
    if (row.action) {
        QVT_FUZZ_CHECK(catalog::action_row_name(*row.action) == name);
    }
    if (const auto component = catalog::decode_ascii(bytes)) {
        QVT_FUZZ_CHECK(component->text() == name);
        QVT_FUZZ_CHECK(catalog::decode_ascii_name(bytes).has_value());
    }
}

void durable_path(Span bytes) {
    const auto value = qvt::cbor::decode(bytes);
    if (!value) {
        return;
    }
    const auto path = catalog::decode_path(*value);
    if (!path) {
        return;
    }
    const catalog::Bytes canonical = path->encode_canonical();
    QVT_FUZZ_CHECK(canonical.size() <= catalog::durable_path_bound);
    const auto reread = qvt::cbor::decode(canonical);
    QVT_FUZZ_CHECK(reread.has_value());
    const auto again = catalog::decode_path(*reread);
    QVT_FUZZ_CHECK(again.has_value());
    QVT_FUZZ_CHECK(*again == *path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const Span bytes(data + 1, size - 1);
    // Small chunks walk the bounded read's refill loop; most inputs read in one go.
    const std::size_t chunk = (data[0] & 0x80) != 0 ? 1 + ((data[0] >> 3) & 0x0f) : 4096;
    switch (data[0] & 0x07) {
        case 0:
            record(bytes, chunk, catalog::record_bound, catalog::decode_catalog_bootstrap_record,
                   catalog::CatalogBootstrapRecordV1::decode_record);
            break;
        case 1:
            record(bytes, chunk, catalog::record_bound, catalog::read_admission_record,
                   catalog::ActionDirectoryAdmissionV1::decode_record);
            break;
        case 2:
            record(bytes, chunk, catalog::marker_bound, catalog::read_ownership_marker,
                   catalog::OwnershipMarkerV1::decode_record);
            break;
        case 3:
            record(bytes, chunk, catalog::record_bound, catalog::read_managed_intent,
                   catalog::ManagedParentBootstrapIntentV1::decode_record);
            break;
        case 4:
            identity(bytes);
            break;
        case 5:
            row_name(bytes);
            break;
        default:
            durable_path(bytes);
            break;
    }
    return 0;
}
