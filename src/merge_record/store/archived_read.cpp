/*
 * Opens one archive entry, reads and decodes it, and accepts it only when the content fits its
 * file name. The checks run from cheap to costly: the name, the kind of the opened file, its size,
 * then the decode and the record's own id and state. Work after the open uses the one handle, so
 * the kind, size and bytes belong to the same file. Nothing is written.
 */
#include "merge_record/store/archived_read.hpp"

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "merge_record/archive/common.hpp"
#include "merge_record/compatibility_errors.hpp"
#include "merge_record/store/locations.hpp"
#include "merge_record/store/paths.hpp"

namespace qvt::merge_record::store {
namespace {

model::ModelError contradictory(const std::string& stem) {
    return model::ModelError(model::ErrorCode::ArchivedRecordUnreadable,
                             "archived merge record '" + stem +
                                 "' is unreadable: archive envelope or terminal state is contradictory");
}

}  // namespace

model::Result<ArchivedRecordRead> read_archived_record_at(const filesystem::FileSystem& fs,
                                                          const filesystem::FsDirectory& done, std::string_view name,
                                                          const std::filesystem::path& display) {
    // The id to match comes from `display`, while `name` is what gets opened, so both must name
    // the same entry; `m1.yaml` gives the stem `m1`.
    const std::string stem = display.stem().string();
    if (stem.empty() || !base::valid_utf8(stem)) {
        return std::unexpected(unreadable(display, "record file name is not valid UTF-8"));
    }
    auto file = fs.open_file_at(done, name);
    if (!file) {
        return std::unexpected(contradictory(stem));
    }
    auto metadata = fs.file_metadata(*file);
    if (!metadata || metadata->kind != filesystem::FsKind::File) {
        return std::unexpected(contradictory(stem));
    }
    // Checked before `read_all`, so an oversized file is refused without being loaded.
    QVT_TRY(check_archived_record_size(fs, *file, display));
    auto bytes = fs.read_all(*file);
    if (!bytes) {
        return std::unexpected(contradictory(stem));
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto view = archive::decode_archived_common(text);
    if (!view) {
        return std::unexpected(compatibility_errors::decode_error(display, stem, true, view.error()));
    }
    const std::string& merge_id = view->record.merge_id;
    if (!is_valid_merge_id(merge_id)) {
        return model::fail(model::ErrorCode::MergeRecoveryRequired, "invalid merge record id '" + base::bounded_operand(merge_id) + "'");
    }
    // Either mismatch rejects the record: an id that is not the file stem, or a state other than
    // Completed or Aborted.
    if (merge_id != stem || (view->record.state != v1::OperationState::Completed &&
                             view->record.state != v1::OperationState::Aborted)) {
        return std::unexpected(compatibility_errors::archived_contradiction(stem, view->header));
    }
    return ArchivedRecordRead{std::move(view->tree), std::move(view->record)};
}

}  // namespace qvt::merge_record::store
