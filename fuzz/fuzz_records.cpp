// The workspace record readers with their writers. The first byte picks the record ('0'
// manifest, '1' lock, '2' snapshot, '3' commit marker, '4' conf-integrity marker, '5' stash
// bundle), the rest is the file's text. A record that reads must write, and what it writes must
// read back equal and write again to the same text.

#include "check.hpp"

#include "base/utf8.hpp"
#include "records/conf_integrity.hpp"
#include "records/encoding.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "records/marker.hpp"
#include "records/snapshot.hpp"
#include "records/stash/bundle.hpp"

#include <string>
#include <string_view>

namespace {

namespace records = qvt::records;

// `read` and `write` as the store pairs them; `write` returns the file's text.
template <typename Read, typename Write>
void round_trip(std::string_view text, Read read, Write write) {
    auto record = read(text);
    if (!record) {
        return;
    }
    auto written = write(*record);
    QVT_FUZZ_CHECK(written.has_value());
    auto again = read(*written);
    QVT_FUZZ_CHECK(again.has_value());
    QVT_FUZZ_CHECK(*again == *record);
    auto rewritten = write(*again);
    QVT_FUZZ_CHECK(rewritten.has_value());
    QVT_FUZZ_CHECK(*rewritten == *written);
}

void manifest(std::string_view text) {
    round_trip(
        text, [](std::string_view t) { return records::ManifestArtifact::from_yaml(t); },
        [](const records::ManifestArtifact& m) { return m.to_yaml(); });
}

void lock(std::string_view text) {
    round_trip(
        text, [](std::string_view t) { return records::LockArtifact::from_yaml(t); },
        [](const records::LockArtifact& l) -> qvt::model::Result<std::string> {
            QVT_TRY(l.validate());
            return records::encoding::emit_yaml(l);
        });
}

// Read as the store reads a snapshot; written without the rule that only new ids follow, which
// refuses ids kept readable for old workspaces.
void snapshot(std::string_view text) {
    round_trip(
        text,
        [](std::string_view t) -> qvt::model::Result<records::SnapshotArtifact> {
            records::SnapshotArtifact s = QVT_TRY(records::encoding::parse_yaml<records::SnapshotArtifact>(t));
            QVT_TRY(s.validate_for_read());
            return s;
        },
        [](const records::SnapshotArtifact& s) -> qvt::model::Result<std::string> {
            QVT_TRY(s.validate_for_read());
            return records::encoding::emit_yaml(s);
        });
}

void marker(std::string_view text) {
    round_trip(
        text, [](std::string_view t) { return records::MarkerArtifact::from_yaml(t); },
        [](const records::MarkerArtifact& m) { return m.to_yaml(); });
}

// The marker is written only in its current schema, so a marker of another schema compares by
// its files.
void conf_integrity(std::string_view text) {
    const auto marker = records::read_conf_integrity_marker(text);
    if (!marker) {
        return;
    }
    const auto written = records::conf_integrity::render_marker(marker->files);
    QVT_FUZZ_CHECK(written.has_value());
    const auto again = records::read_conf_integrity_marker(*written);
    QVT_FUZZ_CHECK(again.has_value());
    QVT_FUZZ_CHECK(again->schema == records::conf_integrity_schema_v0);
    QVT_FUZZ_CHECK(again->files == marker->files);
    const auto rewritten = records::conf_integrity::render_marker(again->files);
    QVT_FUZZ_CHECK(rewritten.has_value());
    QVT_FUZZ_CHECK(*rewritten == *written);
}

void stash_bundle(std::string_view text) {
    round_trip(
        text, [](std::string_view t) { return records::stash::StashBundle::from_yaml(t); },
        [](const records::stash::StashBundle& b) { return b.to_yaml(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    // The store hands the readers UTF-8 text only.
    if (!qvt::base::valid_utf8(text)) {
        return 0;
    }
    switch (data[0] % 6) {
        case 0:
            manifest(text);
            break;
        case 1:
            lock(text);
            break;
        case 2:
            snapshot(text);
            break;
        case 3:
            marker(text);
            break;
        case 4:
            conf_integrity(text);
            break;
        default:
            stash_bundle(text);
            break;
    }
    return 0;
}
