/*
 * Turns paths and system error numbers into message text, with path_error joining the other two.
 */
#include "repo_inspect/detail/text.hpp"

#include "base/utf8.hpp"
#include "filesystem/io_error.hpp"

namespace qvt::repo_inspect::detail {

std::string path_display(const std::filesystem::path& path) {
    // Lossy, so different paths can give equal text; never reopen a file from it.
    return base::lossy_utf8(path.native());
}

std::string os_error_text(int error_number) { return filesystem::IoError::from_os(error_number).text(); }

std::string path_error(const std::filesystem::path& path, int error_number) {
    return path_display(path) + ": " + os_error_text(error_number);
}

}  // namespace qvt::repo_inspect::detail
