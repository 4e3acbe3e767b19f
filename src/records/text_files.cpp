/*
 * Turns filesystem results into model results, keeping absence, which is an ordinary answer here,
 * apart from failures that the caller must handle.
 */
#include "records/text_files.hpp"

#include "filesystem/document_read.hpp"
#include "filesystem/io_error.hpp"
#include "base/utf8.hpp"

namespace qvt::records {

model::Result<bool> path_exists_in(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    auto metadata = fs.metadata(path);
    if (metadata) {
        return true;
    }
    if (metadata.error().kind() == filesystem::IoErrorKind::NotFound) {
        return false;
    }
    return std::unexpected(filesystem::io_error(metadata.error()));
}

model::Result<std::optional<std::string>> read_optional_text_in(const filesystem::FileSystem& fs,
                                                                const std::filesystem::path& path) {
    auto bytes = filesystem::read_document(fs, path);
    if (!bytes) {
        // A file of zero bytes comes back as an engaged optional with empty text, so callers must
        // test the optional, not the text, to learn whether the file is there.
        if (bytes.error().kind() == filesystem::IoErrorKind::NotFound) {
            return std::optional<std::string>{};
        }
        return std::unexpected(filesystem::io_error(bytes.error()));
    }
    std::string text(bytes->begin(), bytes->end());
    // The check covers the complete text, so no caller receives part of a badly encoded file.
    if (auto bad = base::utf8_error(text)) {
        return model::fail(model::ErrorCode::IoError, std::move(*bad));
    }
    return std::optional<std::string>(std::move(text));
}

}  // namespace qvt::records
