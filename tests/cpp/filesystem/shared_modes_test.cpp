#include "filesystem/shared_modes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string_view>

namespace qvt::filesystem {
namespace {

struct Case {
    const char* value;  // core.sharedRepository; nullptr when unset
    // The modes git leaves on a file made 0644, a read-only object made 0444, an executable made 0755
    // and a directory made 0755 (under umask 022); 0 when git refuses the value.
    mode_t file, object, executable, directory;
};

// git's own answers (`git -c core.sharedRepository=<value> update-ref` making a ref and its
// directory, and the objects and executables it makes under the same value).
constexpr Case cases[] = {
    {nullptr, 0644, 0444, 0755, 0755},
    {"umask", 0644, 0444, 0755, 0755},
    {"false", 0644, 0444, 0755, 0755},
    {"0", 0644, 0444, 0755, 0755},
    {"group", 0664, 0444, 0775, 02775},
    {"true", 0664, 0444, 0775, 02775},
    {"1", 0664, 0444, 0775, 02775},
    {"all", 0664, 0444, 0775, 02775},
    {"world", 0664, 0444, 0775, 02775},
    {"everybody", 0664, 0444, 0775, 02775},
    {"2", 0664, 0444, 0775, 02775},
    {"0660", 0660, 0440, 0770, 02770},
    {"0640", 0640, 0440, 0750, 02750},
    {"0600", 0600, 0400, 0700, 0700},
    {"0666", 0666, 0444, 0777, 02777},
    {"0440", 0, 0, 0, 0},
};

TEST(SharedModes, EachSettingGivesEachKindOfFileGitsMode) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        const auto shared = parse_shared_repository(c.value == nullptr ? std::nullopt
                                                                       : std::optional<std::string_view>(c.value));
        if (c.file == 0) {
            EXPECT_FALSE(shared);
            continue;
        }
        ASSERT_TRUE(shared);
        EXPECT_EQ(shared_mode(S_IFREG | 0644, *shared) & 07777, c.file);
        EXPECT_EQ(shared_mode(S_IFREG | 0444, *shared) & 07777, c.object);
        EXPECT_EQ(shared_mode(S_IFREG | 0755, *shared) & 07777, c.executable);
        EXPECT_EQ(shared_mode(S_IFDIR | 0755, *shared) & 07777, c.directory);
    }
}

}  // namespace
}  // namespace qvt::filesystem
