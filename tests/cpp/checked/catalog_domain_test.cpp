// The private control domain's digests and the check that refuses an index tracking a reserved
// path.

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "checked/catalog/private_domain.hpp"
#include "cpp/checked/catalog_support.hpp"

namespace qvt::checked::catalog {
namespace {

using filesystem::CheckedFsError;
using test_support::golden;

// The digests are compared as lowercase hex so that a mismatch prints readable text instead of raw
// bytes. The two path checks pin the prefix of each root kind, `.qvt/` for the workspace and
// `qvt/` without a dot for the git directory, and they also fix the scratch file at index 2 of
// `fixed_paths`.
TEST(PrivateControlDomain, VersionDigestsOfBothRootKinds) {
    const PrivateControlDomain workspace = PrivateControlDomain::for_root(CatalogPrivateLocationV1::Workspace);
    const PrivateControlDomain git = PrivateControlDomain::for_root(CatalogPrivateLocationV1::GitDirectory);
    EXPECT_EQ(workspace.fixed_paths[2], ".qvt/checked-artifacts-catalog-bootstrap-v1.scratch");
    EXPECT_EQ(git.scratch_family, "qvt/checked-artifacts-catalog-bootstrap-v1.scratch");
    EXPECT_EQ(base::hex_lower(workspace.version_digest()), base::hex_lower(golden("private_domain_root0_digest")));
    EXPECT_EQ(base::hex_lower(git.version_digest()), base::hex_lower(golden("private_domain_root1_digest")));
}

// `root_mode` decides how the first path component is compared and `parent_mode` how the next one
// is: `.QVT/catalog-final` collides under modes 1 and 0, while `.qvt/Catalog-Final` needs 1 and 1.
TEST(PrivateControlDomain, CollisionsUnderEachLookupMode) {
    const PrivateControlDomain domain = PrivateControlDomain::for_root(CatalogPrivateLocationV1::Workspace);
    const std::string fixed_refusal = "overlaps reserved path ";
    const std::string family_refusal = "overlaps reserved dynamic scratch family ";
    struct Case {
        std::string path;
        std::uint8_t root_mode;
        std::uint8_t parent_mode;
        const char* reported;  // the reserved path or family named, or null when nothing collides
        bool family;
    };
    // Matching goes by whole components, so `.qvt/catalog-finalx` passes, while the bare ancestor
    // `.qvt` and anything below a reserved path collide. Byte 0xae is `.` with its high bit set,
    // and must not be folded onto it. The scratch name itself is a fixed path; a dot after it,
    // even with nothing behind, makes it a family member.
    const Case cases[] = {
        {".qvt", 0, 0, ".qvt/catalog-final", false},
        {".qvt/catalog-final/x", 0, 0, ".qvt/catalog-final", false},
        {".qvtx/catalog-final", 0, 0, nullptr, false},
        {".qvt/catalog-finalx", 0, 0, nullptr, false},
        {".QVT/catalog-final", 1, 0, ".qvt/catalog-final", false},
        {".qvt/Catalog-Final", 1, 0, nullptr, false},
        {".qvt/Catalog-Final", 1, 1, ".qvt/catalog-final", false},
        {".QVT/catalog-final", 0, 0, nullptr, false},
        {"\xaeqvt/catalog-final", 1, 1, nullptr, false},
        {".qvt/checked-artifacts/evidence/x", 0, 0, ".qvt/checked-artifacts", false},
        {".qvt/checked-artifacts-catalog-bootstrap-v1.scratch", 0, 0,
         ".qvt/checked-artifacts-catalog-bootstrap-v1.scratch", false},
        {".qvt/checked-artifacts-catalog-bootstrap-v1.scratch.", 0, 0,
         ".qvt/checked-artifacts-catalog-bootstrap-v1.scratch", true},
        {".qvt/checked-artifacts-catalog-bootstrap-v1.scratch.0a1b/c", 0, 0,
         ".qvt/checked-artifacts-catalog-bootstrap-v1.scratch", true},
        {".qvt/CHECKED-artifacts-catalog-bootstrap-v1.scratch.0a", 0, 1,
         ".qvt/checked-artifacts-catalog-bootstrap-v1.scratch", true},
        {".qvt/CHECKED-artifacts-catalog-bootstrap-v1.scratch.0a", 0, lookup_no_parent, nullptr, false},
        {".qvt/checked-artifacts-catalog-bootstrap-v1.scratchx", 0, 0, nullptr, false},
        {"src/.qvt/catalog-final", 0, 0, nullptr, false},
    };
    for (const auto& c : cases) {
        // A harmless entry goes first, so the check has to look past it to find the collision.
        const std::string paths[] = {"README.md", c.path};
        const auto result = reject_private_collisions(paths, domain, c.root_mode, c.parent_mode);
        if (c.reported == nullptr) {
            EXPECT_TRUE(result) << c.path;
            continue;
        }
        ASSERT_FALSE(result) << c.path;
        const std::string detail = "Git index path " + render_bytes(c.path) + " " +
                                   (c.family ? family_refusal + c.reported + ".<attempt>" : fixed_refusal + c.reported);
        EXPECT_EQ(result.error(), CheckedFsError::ambiguous("private namespace collision", detail)) << c.path;
    }
}

TEST(PrivateControlDomain, FirstCollidingEntryIsReportedWithUnprintableBytesEscaped) {
    const PrivateControlDomain domain = PrivateControlDomain::for_root(CatalogPrivateLocationV1::Workspace);
    // The first path is no collision, because its trailing tab makes a different component name.
    // The second lies below the reserved directory and is reported; the third would collide too
    // but comes later.
    const std::string paths[] = {".qvt/catalog-final\t", ".qvt/catalog-final/a\tb", ".qvt/catalog-final"};
    const auto result = reject_private_collisions(paths, domain, 1, 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CheckedFsError::ambiguous("private namespace collision",
                                                        "Git index path .qvt/catalog-final/a\\x09b overlaps reserved "
                                                        "path .qvt/catalog-final"));
    // The explicit length 5 counts the characters a, backslash, b, newline and DEL. A backslash is
    // passed through unescaped, so rendered text can't always be turned back into the original
    // bytes.
    EXPECT_EQ(render_bytes(std::string("a\\b\n\x7f", 5)), "a\\b\\x0a\\x7f");
}

}  // namespace
}  // namespace qvt::checked::catalog
