/*
 * Carries out the durable steps that take a catalog from a scratch record to a finished directory.
 * The scratch file is written, then published as the active record; the staging directory is
 * filled one step per call and published as the final directory; last, the active record is moved
 * into it. These steps start from rows observed beforehand, prove that the opened objects still
 * match them, make their change and flush it. A step that succeeds leaves the rows out of date, so
 * the caller needs a new observation before the next one.
 */
#include "checked/provider/writers.hpp"

namespace qvt::checked::provider {

using catalog::HostPlatform;
using filesystem::FsOpenMode;
using filesystem::IoErrorKind;
using filesystem::PlatformCapability;
using Fact = RawCatalogInteriorFactV1;

// The five texts are given by position: identity differs, bytes differ, read failed, allocation
// failed, reopen failed. This set serves the record files that lie directly in the catalog parent,
// the next one the files inside the staging or final directory.
const VerifierTexts record_verifier_texts{
    "opened source identity does not match the fresh aggregate observation",
    "opened source bytes do not match the fresh aggregate observation", "read catalog source",
    "catalog source verification allocation failed", "reopen named catalog source"};
const VerifierTexts directory_verifier_texts{"opened file identity does not match the fresh aggregate",
                                             "opened file bytes do not match the fresh aggregate", "read catalog file",
                                             "catalog file verification allocation failed",
                                             "reopen named catalog file"};

namespace {

// Used to create and open the entries, while the scanner recognises them through entry_name; the
// spellings must agree, or the next observation would not find what was written here.
constexpr std::string_view staging_entry = "checked-artifacts-catalog-bootstrap-v1.staging";
constexpr std::string_view active_entry = "checked-artifacts-catalog-bootstrap-v1.active";
constexpr std::string_view final_entry = "catalog-final";

CheckedFsError writer_refusal(std::string_view fact, std::string_view detail) {
    return CheckedFsError::ambiguous(std::string(fact), std::string(detail));
}

// Makes changes to the directory's entries durable. Syncing a file covers its contents; a new or
// renamed entry needs this sync of the directory as well.
CheckedFsResult<void> flush_directory(const filesystem::FsDirectory& dir, std::string_view operation) {
    auto synced = dir.fs()->sync_directory_at(dir);
    if (!synced) return std::unexpected(CheckedFsError::io(std::string(operation), synced.error()));
    return {};
}

std::span<const std::uint8_t> text_span(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const RawCatalogRoleRowV1* role_row(const std::vector<RawCatalogRoleRowV1>& rows, CatalogRoleV1 role) {
    for (const auto& row : rows) {
        if (row.role.role == role) return &row;
    }
    return nullptr;
}

CheckedFsError wrong_kind() {
    return CheckedFsError::ambiguous("catalog directory", "reserved directory role has the wrong kind");
}

// One infrastructure file of the staging directory, created or rewritten after a torn write.
CheckedFsResult<void> write_slot(const filesystem::FsDirectory& staging, const RawCatalogInteriorObservationV1& observed,
                                 InfrastructureSlotV1 slot, std::span<const std::uint8_t> bytes, bool create) {
    constexpr std::string_view fact = "catalog infrastructure write";
    const std::string_view name = catalog::infrastructure_name(slot);
    const RawCatalogInteriorRowV1* row = observed.row(slot);
    // Checks the requested mode against the observation before anything is opened: create needs
    // the slot to be absent, rewrite needs it to be present.
    if ((create && row != nullptr) || (!create && row == nullptr)) {
        return std::unexpected(writer_refusal(fact, "create/rewrite mode does not match the aggregate"));
    }
    std::optional<filesystem::FsFile> file;
    // CreateNew fails if the name has appeared since the observation. WriteExisting leaves the old
    // bytes in place, which the comparison below still needs.
    if (auto opened = staging.open_file(name, create ? FsOpenMode::CreateNew : FsOpenMode::WriteExisting)) {
        file = std::move(*opened);
    } else {
        return std::unexpected(CheckedFsError::io("open catalog infrastructure file", opened.error()));
    }
    const filesystem::FileSystem& fs = *staging.fs();
    if (!create) {
        const auto* observed_file = std::get_if<Fact::File>(&row->fact.value);
        if (observed_file == nullptr || !observed_file->content) {
            return std::unexpected(writer_refusal(fact, "rewrite source is not a bounded regular file"));
        }
        const ExpectedObject previous{observed_file->identity, *observed_file->content};
        // Both checks come before the truncation destroys the old contents. The first shows that
        // the handle is the observed file, the second that the name still leads to it; without the
        // second, the new bytes could go to a file that has lost its name.
        QVT_TRY(verify_open_file(*file, previous, fact, directory_verifier_texts));
        QVT_TRY(verify_named_file(staging, name, previous, fact, directory_verifier_texts));
        // Without the cut, a shorter text would keep the tail of the longer one: 10 new bytes over
        // 14 old ones would leave 4 behind.
        if (auto truncated = fs.set_len(*file, 0); !truncated) {
            return std::unexpected(CheckedFsError::io("truncate catalog infrastructure file", truncated.error()));
        }
    }
    if (auto written = fs.write_all(*file, bytes); !written) {
        return std::unexpected(CheckedFsError::io("write catalog infrastructure file", written.error()));
    }
    if (auto synced = fs.sync_file(*file); !synced) {
        return std::unexpected(CheckedFsError::io("flush catalog infrastructure file", synced.error()));
    }
    // The expectation is built from the file as it now is and the bytes that were asked for, then
    // checked through the handle and, after the handle is closed, through the name. The entry
    // itself is flushed by prepare_or_rewrite_staging.
    const ExpectedObject written{QVT_TRY(file_identity_bytes(*file)), Bytes(bytes.begin(), bytes.end())};
    QVT_TRY(verify_open_file(*file, written, fact, directory_verifier_texts));
    file.reset();
    return verify_named_file(staging, name, written, fact, directory_verifier_texts);
}

CheckedFsResult<void> create_empty_directory(const filesystem::FsDirectory& staging) {
    const std::string_view name = catalog::infrastructure_name(InfrastructureSlotV1::RetiredActions);
    if (auto created = staging.fs()->create_directory_at(staging, name); !created) {
        return std::unexpected(CheckedFsError::io("create catalog infrastructure directory", created.error()));
    }
    auto opened = staging.fs()->open_directory_at(staging, name);
    if (!opened) return std::unexpected(CheckedFsError::io("reopen catalog infrastructure directory", opened.error()));
    QVT_TRY(HostPlatform::dir_identity(*opened));
    return flush_directory(staging, "flush catalog infrastructure directory");
}

// Proves on the real filesystem that the anchor can be moved between its two names without
// replacing anything or changing its identity. An anchor found at B goes B to A, A to B, B to A;
// one found at A skips the first move. Either way it ends at A. An interrupted run can leave it
// under either name, which is why both are looked up.
CheckedFsResult<void> exercise_catalog_anchor(const filesystem::FsDirectory& staging,
                                              const RawCatalogInteriorObservationV1& observed) {
    const RawCatalogInteriorRowV1* row = observed.row(InfrastructureSlotV1::CatalogAnchorA);
    if (row == nullptr) row = observed.row(InfrastructureSlotV1::CatalogAnchorB);
    if (row == nullptr) return std::unexpected(writer_refusal("catalog anchor", "anchor is missing"));
    const auto* file = std::get_if<Fact::File>(&row->fact.value);
    if (file == nullptr || !file->content) return std::unexpected(writer_refusal("catalog anchor", "anchor is not exact"));
    // One expectation serves all the checks below, so each move has to keep the file's identity as
    // well as its bytes; a copy under the new name would be refused.
    const ExpectedObject anchor{file->identity, *file->content};
    // The anchor may come from a run that stopped before flushing it and the staging directory.
    {
        const std::string_view live = catalog::infrastructure_name(row->slot);
        auto opened = staging.open_file(live, FsOpenMode::WriteExisting);
        if (!opened) return std::unexpected(CheckedFsError::io("open catalog infrastructure file", opened.error()));
        QVT_TRY(verify_open_file(*opened, anchor, "catalog anchor", directory_verifier_texts));
        if (auto synced = staging.fs()->sync_file(*opened); !synced) {
            return std::unexpected(CheckedFsError::io("flush catalog infrastructure file", synced.error()));
        }
    }
    QVT_TRY(flush_directory(staging, "flush catalog staging edge"));
    const PublicationSource source{PublicationSource::File{anchor.identity, anchor.bytes}};
    const PublicationDestination plain{PublicationDestination::Plain{}};
    const std::string_view a = catalog::infrastructure_name(InfrastructureSlotV1::CatalogAnchorA);
    const std::string_view b = catalog::infrastructure_name(InfrastructureSlotV1::CatalogAnchorB);
    if (observed.has(InfrastructureSlotV1::CatalogAnchorB)) {
        QVT_TRY(publish_verified_no_replace(staging, b, staging, a, source, plain, "publish catalog anchor A"));
        QVT_TRY(verify_named_file(staging, a, anchor, "catalog anchor A", directory_verifier_texts));
    }
    QVT_TRY(publish_verified_no_replace(staging, a, staging, b, source, plain, "exercise catalog anchor B"));
    QVT_TRY(verify_named_file(staging, b, anchor, "catalog anchor B", directory_verifier_texts));
    QVT_TRY(publish_verified_no_replace(staging, b, staging, a, source, plain, "return catalog anchor A"));
    return verify_named_file(staging, a, anchor, "catalog anchor A", directory_verifier_texts);
}

}  // namespace

// Compares identity first, then contents, through the given handle. The buffer has room for one
// byte more than expected, which exposes a longer file: with 10 bytes expected, a 12-byte file
// fills all 11 and differs in size, while a 7-byte file stops at 7 and differs too. For an empty
// expectation one byte is still asked for.
CheckedFsResult<void> verify_open_file(const filesystem::FsFile& file, const ExpectedObject& expected,
                                       std::string_view fact, const VerifierTexts& texts) {
    const Bytes identity = QVT_TRY(file_identity_bytes(file));
    if (identity != expected.identity) return std::unexpected(writer_refusal(fact, texts.identity_differs));
    Bytes read(expected.bytes.size() + 1);
    std::size_t total = 0;
    while (total < read.size()) {
        // A read may return fewer bytes than asked, so the loop goes on from the offset reached
        // until the buffer is full or a read returns 0, the end of the file.
        auto count = file.fs()->read_at(file, total, std::span(read).subspan(total));
        if (!count) return std::unexpected(CheckedFsError::io(std::string(texts.read_failed), count.error()));
        if (*count == 0) break;
        total += *count;
    }
    read.resize(total);
    if (read != expected.bytes) return std::unexpected(writer_refusal(fact, texts.bytes_differ));
    return {};
}

// Opens the name afresh, so it tests what the directory entry leads to now, where verify_open_file
// alone only tests an object already held.
CheckedFsResult<void> verify_named_file(const filesystem::FsDirectory& dir, std::string_view name,
                                        const ExpectedObject& expected, std::string_view fact,
                                        const VerifierTexts& texts) {
    auto file = dir.open_file(name, FsOpenMode::Read);
    if (!file) return std::unexpected(CheckedFsError::io(std::string(texts.reopen_failed), file.error()));
    return verify_open_file(*file, expected, fact, texts);
}

// Creates the qvt directory under the held root directory. The root is const and its
// catalog_parent is not filled in here, and the other writers refuse while that is empty, so the
// caller has to retain the new directory before going on.
CheckedFsResult<void> create_git_private_parent(const RetainedPlatformRoot& root) {
    const filesystem::FsDirectory& git_dir = root.root.directory;
    const filesystem::FileSystem& fs = *git_dir.fs();
    if (auto created = fs.create_directory_at(git_dir, "qvt"); created) {
        auto opened = fs.open_directory_at(git_dir, "qvt");
        if (!opened) return std::unexpected(CheckedFsError::io("reopen created Git QVT parent no-follow", opened.error()));
        if (auto identity = fs.directory_identity(*opened); !identity) {
            return std::unexpected(CheckedFsError::io("identify created Git QVT parent", identity.error()));
        }
    } else if (created.error().kind() != IoErrorKind::AlreadyExists) {
        // Reached for failures other than an existing entry, which is expected when a run is
        // repeated and goes on to the flush.
        return std::unexpected(CheckedFsError::io("create Git QVT parent no-replace", created.error()));
    }
    // Also after "already exists": a crash may have come between the creation and this flush.
    return flush_directory(git_dir, "flush private-parent containing dirent");
}

// Has three outcomes: empty if no row carries this exact scratch name, an expectation if one does,
// and an error if such a row is not a bounded file or the name occurs twice. A scratch row with
// other digests is passed over.
CheckedFsResult<std::optional<ExpectedObject>> observed_scratch(const std::vector<RawCatalogRoleRowV1>& rows,
                                                                const CatalogScratchNameV1& name) {
    std::optional<ExpectedObject> found;
    for (const auto& row : rows) {
        if (row.role.role != CatalogRoleV1::BootstrapScratch || !row.role.scratch || *row.role.scratch != name) continue;
        const auto* file = row.bounded_file();
        if (file == nullptr) {
            return std::unexpected(writer_refusal("catalog scratch", "observed scratch is not a bounded regular file"));
        }
        if (found) {
            return std::unexpected(writer_refusal("catalog scratch", "multiple retained rows name the expected scratch"));
        }
        found = ExpectedObject{file->identity, *file->record};
    }
    return found;
}

// Writes the bootstrap record under its scratch name. The fresh flag is the caller's
// classification and has to agree with the rows. The old contents of an existing scratch need not
// be a valid record, only the same as observed, so a torn write can be replaced.
CheckedFsResult<void> write_or_rewrite_scratch(const RetainedPlatformRoot& root,
                                               const std::vector<RawCatalogRoleRowV1>& rows,
                                               const CatalogScratchNameV1& name, const CatalogBootstrapRecordV1& record,
                                               bool fresh) {
    constexpr std::string_view fact = "catalog scratch";
    if (!root.catalog_parent) return std::unexpected(writer_refusal(fact, "retained private parent is missing"));
    const filesystem::FsDirectory& parent = root.catalog_parent->directory;
    const Bytes bytes = record.encode_canonical();
    // Checked before the parent is touched. observe_roles reads with the same bound, so a longer
    // record would come back without its bytes and no later step could use it.
    if (bytes.size() > catalog::record_bound) {
        return std::unexpected(CheckedFsError::unsupported(PlatformCapability::PrivateNamespaceCollisionScan,
                                                           "catalog bootstrap record exceeds its bound"));
    }
    const std::optional<ExpectedObject> observed = QVT_TRY(observed_scratch(rows, name));
    // Refuses the two contradictions: fresh with a scratch already observed (true == true), and
    // recovery with none (false == false).
    if (fresh == observed.has_value()) {
        return std::unexpected(
            writer_refusal(fact, "fresh/recovery classification does not match the observed scratch source"));
    }
    std::optional<filesystem::FsFile> file;
    if (auto opened = parent.open_file(name.text, fresh ? FsOpenMode::CreateNew : FsOpenMode::WriteExisting)) {
        file = std::move(*opened);
    } else {
        return std::unexpected(CheckedFsError::io("open catalog scratch no-follow", opened.error()));
    }
    const filesystem::FileSystem& fs = *parent.fs();
    if (!fresh) {
        QVT_TRY(verify_open_file(*file, *observed, fact, record_verifier_texts));
        QVT_TRY(verify_named_file(parent, name.text, *observed, fact, record_verifier_texts));
        if (auto truncated = fs.set_len(*file, 0); !truncated) {
            return std::unexpected(CheckedFsError::io("truncate catalog scratch", truncated.error()));
        }
    }
    if (auto written = fs.write_all(*file, bytes); !written) {
        return std::unexpected(CheckedFsError::io("write catalog scratch", written.error()));
    }
    if (auto synced = fs.sync_file(*file); !synced) {
        return std::unexpected(CheckedFsError::io("flush catalog scratch", synced.error()));
    }
    const ExpectedObject written{QVT_TRY(file_identity_bytes(*file)), bytes};
    QVT_TRY(verify_open_file(*file, written, fact, record_verifier_texts));
    file.reset();
    QVT_TRY(verify_named_file(parent, name.text, written, fact, record_verifier_texts));
    // Two levels are flushed: the parent for the scratch entry, then the root directory for the
    // entry of the parent itself, without which a crash could lose the parent and the scratch with
    // it.
    QVT_TRY(flush_directory(parent, "flush catalog scratch namespace"));
    return flush_directory(root.root.directory, "flush private-parent containing dirent");
}

// Turns the scratch into the active record by moving it to the active name without replacing an
// existing one. The order matters: the contents are synced, then the scratch entry, and only then
// comes the move, so that a crash does not leave the active name on a record whose bytes were not
// yet flushed.
CheckedFsResult<void> publish_active_record(const RetainedPlatformRoot& root, const std::vector<RawCatalogRoleRowV1>& rows,
                                            const CatalogScratchNameV1& name, const CatalogBootstrapRecordV1& record) {
    constexpr std::string_view fact = "catalog active publication";
    if (!root.catalog_parent) return std::unexpected(writer_refusal(fact, "retained private parent is missing"));
    const filesystem::FsDirectory& parent = root.catalog_parent->directory;
    const std::optional<ExpectedObject> observed = QVT_TRY(observed_scratch(rows, name));
    if (!observed) return std::unexpected(writer_refusal(fact, "fresh observation did not retain the scratch source"));
    // The scratch may hold a partial record from an interrupted write; only the complete canonical
    // bytes may be published, and write_or_rewrite_scratch is the step that repairs the rest.
    if (observed->bytes != record.encode_canonical()) {
        return std::unexpected(writer_refusal(fact, "observed scratch bytes do not match the expected record"));
    }
    {
        auto file = parent.open_file(name.text, FsOpenMode::WriteExisting);
        if (!file) return std::unexpected(CheckedFsError::io("open publishable catalog scratch", file.error()));
        QVT_TRY(verify_open_file(*file, *observed, fact, record_verifier_texts));
        if (auto synced = parent.fs()->sync_file(*file); !synced) {
            return std::unexpected(CheckedFsError::io("flush publishable catalog scratch", synced.error()));
        }
    }
    // The scratch may come from a run that stopped before flushing its entry.
    QVT_TRY(flush_directory(parent, "flush catalog scratch namespace"));
    QVT_TRY(publish_verified_no_replace(parent, name.text, parent, active_entry,
                                        PublicationSource{PublicationSource::File{observed->identity, observed->bytes}},
                                        PublicationDestination{PublicationDestination::Plain{}}, fact));
    // The expectation is still the one from the scratch row, so the active name has to lead to the
    // same file object, not to another one with equal bytes.
    QVT_TRY(verify_named_file(parent, active_entry, *observed, fact, record_verifier_texts));
    return flush_directory(parent, "flush catalog active publication");
}

CheckedFsResult<void> verify_directory_identity(const filesystem::FsDirectory& dir, const Bytes& identity,
                                                std::string_view fact) {
    const Bytes found = QVT_TRY(directory_identity_bytes(dir));
    if (found != identity) {
        return std::unexpected(writer_refusal(fact, "opened directory identity does not match the fresh aggregate"));
    }
    return {};
}

// Ownership of the handle passes to the caller, who can work on the directory knowing it is the
// one observed, whatever happens to the name afterwards.
CheckedFsResult<filesystem::FsDirectory> open_observed_directory(const filesystem::FsDirectory& parent,
                                                                 std::string_view name, const Bytes& identity,
                                                                 std::string_view fact) {
    auto opened = parent.fs()->open_directory_at(parent, name);
    if (!opened) return std::unexpected(CheckedFsError::io("open observed catalog directory", opened.error()));
    QVT_TRY(verify_directory_identity(*opened, identity, fact));
    return std::move(*opened);
}

namespace {

CheckedFsResult<void> verify_named_directory(const filesystem::FsDirectory& parent, std::string_view name,
                                             const Bytes& identity, std::string_view fact) {
    auto opened = parent.fs()->open_directory_at(parent, name);
    if (!opened) return std::unexpected(CheckedFsError::io("reopen named catalog directory", opened.error()));
    return verify_directory_identity(*opened, identity, fact);
}

}  // namespace

// A null pointer means no such row, a normal state for a caller that creates the directory; a row
// of another kind is an error. The pointer leads into rows, so the vector must stay unchanged
// while it is used.
CheckedFsResult<const RawCatalogEntryFactV1::Directory*> observed_directory(const std::vector<RawCatalogRoleRowV1>& rows,
                                                                          CatalogRoleV1 role) {
    const RawCatalogRoleRowV1* row = role_row(rows, role);
    if (row == nullptr) return nullptr;
    const auto* dir = row->directory();
    if (dir == nullptr) return std::unexpected(wrong_kind());
    return dir;
}

// Advances staging by one step per call. Without a staging row it only creates the empty directory
// and returns; otherwise staging_plan picks the next step from the observed interior. The steps
// are not chained because the plan and write_slot both judge by the interior in rows, which a step
// makes out of date.
CheckedFsResult<void> prepare_or_rewrite_staging(const RetainedPlatformRoot& root,
                                                 const std::vector<RawCatalogRoleRowV1>& rows,
                                                 const CatalogBootstrapRecordV1& record) {
    constexpr std::string_view fact = "catalog staging";
    if (!root.catalog_parent) return std::unexpected(writer_refusal(fact, "retained private parent is missing"));
    const filesystem::FsDirectory& parent = root.catalog_parent->directory;
    const auto* staging_row = QVT_TRY(observed_directory(rows, CatalogRoleV1::BootstrapStaging));
    if (staging_row == nullptr) {
        if (auto created = parent.fs()->create_directory_at(parent, staging_entry); !created) {
            return std::unexpected(CheckedFsError::io("create catalog staging no-replace", created.error()));
        }
        auto opened = parent.fs()->open_directory_at(parent, staging_entry);
        if (!opened) return std::unexpected(CheckedFsError::io("reopen catalog staging", opened.error()));
        QVT_TRY(HostPlatform::dir_identity(*opened));
        return flush_directory(parent, "flush catalog staging creation");
    }
    const filesystem::FsDirectory staging =
        QVT_TRY(open_observed_directory(parent, staging_entry, staging_row->identity, fact));
    QVT_TRY(verify_named_directory(parent, staging_entry, staging_row->identity, fact));
    const RawCatalogInteriorObservationV1& observed = staging_row->interior;
    const StagingPlan plan = staging_plan(staging_row->durable_identity, observed, record);
    using K = StagingPlan::Kind;
    switch (plan.kind) {
        case K::CreateRetiredRoot: QVT_TRY(create_empty_directory(staging)); break;
        case K::WriteRoamingAnchor:
            QVT_TRY(write_slot(staging, observed, InfrastructureSlotV1::RoamingAnchorHome, text_span(roaming_anchor_text),
                               plan.create));
            break;
        case K::WriteCatalogAnchor:
            // The anchor is first written at B; it reaches A through exercise_catalog_anchor once
            // the descriptor is due.
            QVT_TRY(write_slot(staging, observed, InfrastructureSlotV1::CatalogAnchorB, text_span(catalog_anchor_text),
                               plan.create));
            break;
        case K::WriteDescriptor:
            // The anchor is exercised before the descriptor is created, so a descriptor written
            // here follows moves that succeeded. The moves change only the anchor names, so what
            // the earlier observation says about the descriptor slot still serves write_slot.
            QVT_TRY(exercise_catalog_anchor(staging, observed));
            QVT_TRY(write_slot(staging, observed, InfrastructureSlotV1::RetiredActionsDescriptor,
                               plan.record->encode_canonical(), true));
            break;
        case K::RewriteDescriptor:
            QVT_TRY(write_slot(staging, observed, InfrastructureSlotV1::RetiredActionsDescriptor,
                               plan.record->encode_canonical(), false));
            break;
        case K::WriteFormat:
            QVT_TRY(write_slot(staging, observed, InfrastructureSlotV1::CatalogFormat, plan.record->encode_canonical(),
                               plan.create));
            break;
        case K::Complete:
            return std::unexpected(writer_refusal(fact, "exact staging requires final publication rather than preparation"));
        case K::Refused:
            return std::unexpected(writer_refusal(fact, "staging contents are outside the active-owned prefix grammar"));
    }
    return flush_directory(staging, "flush catalog staging edge");
}

// Publishes staging under the final name once staging_plan reports it complete, judged twice: by
// the rows passed in, then by a new look at the interior just before the move. Afterwards the
// final name has to lead to the very directory that was staging.
CheckedFsResult<void> publish_final_directory(const RetainedPlatformRoot& root,
                                              const std::vector<RawCatalogRoleRowV1>& rows,
                                              const CatalogBootstrapRecordV1& record) {
    constexpr std::string_view fact = "catalog final publication";
    if (!root.catalog_parent) return std::unexpected(writer_refusal(fact, "retained private parent is missing"));
    const filesystem::FsDirectory& parent = root.catalog_parent->directory;
    // An existing final entry refuses the step whatever its kind; the two errors only tell a
    // catalog directory from something else under that name.
    if (const RawCatalogRoleRowV1* final_row = role_row(rows, CatalogRoleV1::CatalogFinal)) {
        if (final_row->directory() != nullptr) {
            return std::unexpected(writer_refusal(fact, "final destination was present in the fresh aggregate"));
        }
        return std::unexpected(wrong_kind());
    }
    const auto* staging_row = QVT_TRY(observed_directory(rows, CatalogRoleV1::BootstrapStaging));
    if (staging_row == nullptr) return std::unexpected(writer_refusal(fact, "exact staging source is missing"));
    if (staging_plan(staging_row->durable_identity, staging_row->interior, record).kind != StagingPlan::Kind::Complete) {
        return std::unexpected(writer_refusal(fact, "staging source is not the exact completed pre-retirement layout"));
    }
    {
        // The block ends before the move, so this function's own handle on staging is closed by
        // then.
        const filesystem::FsDirectory staging =
            QVT_TRY(open_observed_directory(parent, staging_entry, staging_row->identity, fact));
        // Flushed before the move, so that the final name does not become durable ahead of the
        // entries it is to hold.
        QVT_TRY(flush_directory(staging, "flush exact catalog staging"));
        QVT_TRY(verify_named_directory(parent, staging_entry, staging_row->identity, fact));
        const RawCatalogInteriorObservationV1 again = QVT_TRY(observe_catalog_interior(staging));
        if (staging_plan(staging_row->durable_identity, again, record).kind != StagingPlan::Kind::Complete) {
            return std::unexpected(writer_refusal(fact, "staging contents changed before final publication"));
        }
    }
    QVT_TRY(publish_verified_no_replace(
        parent, staging_entry, parent, final_entry,
        PublicationSource{PublicationSource::CatalogStaging{staging_row->identity, record, staging_row->durable_identity}},
        PublicationDestination{PublicationDestination::Plain{}}, "publish final catalog"));
    auto published = parent.fs()->open_directory_at(parent, final_entry);
    if (!published) return std::unexpected(CheckedFsError::io("reopen published final catalog", published.error()));
    QVT_TRY(verify_directory_identity(*published, staging_row->identity, "published final catalog"));
    return flush_directory(parent, "flush final catalog publication");
}

// Finishes the bootstrap by moving the active record into the final catalog under its retired
// name. The rows must show both: the catalog complete but without the retired record, and an
// active record whose bytes equal the canonical form of the given one.
CheckedFsResult<void> retire_active_record(const RetainedPlatformRoot& root,
                                           const std::vector<RawCatalogRoleRowV1>& rows,
                                           const CatalogBootstrapRecordV1& record) {
    constexpr std::string_view fact = "catalog active retirement";
    if (!root.catalog_parent) return std::unexpected(writer_refusal(fact, "retained private parent is missing"));
    const filesystem::FsDirectory& parent = root.catalog_parent->directory;
    const auto* final_row = QVT_TRY(observed_directory(rows, CatalogRoleV1::CatalogFinal));
    if (final_row == nullptr) return std::unexpected(writer_refusal(fact, "final catalog is missing"));
    // Shared by the check on the rows and the check on the fresh interior. A catalog that already
    // holds the retired slot fails it, so the step cannot run twice on one catalog.
    const auto pre_retirement = [&](const RawCatalogInteriorObservationV1& interior) {
        return completed_record(final_row->durable_identity, interior, record).has_value() &&
               !interior.has(InfrastructureSlotV1::CatalogBootstrapRetired);
    };
    if (!pre_retirement(final_row->interior)) {
        return std::unexpected(writer_refusal(fact, "final catalog is not exact pre-retirement state"));
    }
    const RawCatalogRoleRowV1* active = role_row(rows, CatalogRoleV1::BootstrapActive);
    if (active == nullptr) return std::unexpected(writer_refusal(fact, "active record is missing"));
    const auto* active_file = active->bounded_file();
    if (active_file == nullptr) {
        return std::unexpected(writer_refusal("catalog record", "reserved record role is not a bounded regular file"));
    }
    if (*active_file->record != record.encode_canonical()) {
        return std::unexpected(writer_refusal(fact, "active record bytes do not match the expected bootstrap"));
    }
    // The handle stays open to the end, because the fresh look, the publication and the last
    // checks all work through it.
    const filesystem::FsDirectory final_dir = QVT_TRY(open_observed_directory(parent, final_entry, final_row->identity, fact));
    const RawCatalogInteriorObservationV1 again = QVT_TRY(observe_catalog_interior(final_dir));
    if (!pre_retirement(again)) {
        return std::unexpected(writer_refusal(fact, "final catalog changed before active retirement"));
    }
    const ExpectedObject expected{active_file->identity, *active_file->record};
    // ".active" may come from a run that stopped before flushing its entry.
    {
        auto opened = parent.open_file(active_entry, FsOpenMode::WriteExisting);
        if (!opened) return std::unexpected(CheckedFsError::io("open retiring catalog record", opened.error()));
        QVT_TRY(verify_open_file(*opened, expected, fact, record_verifier_texts));
        if (auto synced = parent.fs()->sync_file(*opened); !synced) {
            return std::unexpected(CheckedFsError::io("flush retiring catalog record", synced.error()));
        }
    }
    QVT_TRY(flush_directory(parent, "flush catalog active publication"));
    const std::string_view retired_name = catalog::infrastructure_name(InfrastructureSlotV1::CatalogBootstrapRetired);
    QVT_TRY(publish_verified_no_replace(
        parent, active_entry, final_dir, retired_name,
        PublicationSource{PublicationSource::File{expected.identity, expected.bytes}},
        PublicationDestination{PublicationDestination::PreRetirementCatalog{final_row->durable_identity, record}},
        "retire catalog bootstrap record"));
    QVT_TRY(verify_named_file(final_dir, retired_name, expected, "retired catalog bootstrap record",
                              directory_verifier_texts));
    // The move changes two directories, so each gets its own flush: first the final directory that
    // gained the entry, then the parent that lost it.
    QVT_TRY(flush_directory(final_dir, "flush retired catalog record"));
    return flush_directory(parent, "flush active catalog retirement");
}

}  // namespace qvt::checked::provider
