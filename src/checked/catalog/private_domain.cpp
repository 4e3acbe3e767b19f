/*
 * Builds the reserved paths for a catalog root, hashes them into a version digest, and tests Git
 * index paths against them. `for_root` fills the domain that both `version_digest` and
 * `reject_private_collisions` read. The collision check tries every index path against the fixed
 * paths with `paths_collide`, then against the scratch family, and stops at the first overlap.
 */
#include "checked/catalog/private_domain.hpp"

#include <algorithm>
#include <vector>

#include "base/strings.hpp"

namespace qvt::checked::catalog {
namespace {

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty path gives one empty piece.
// The views point into `path`, so they must not outlive its text.
std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(path.substr(start));
            return out;
        }
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

bool components_match(std::string_view a, std::string_view b, std::uint8_t mode) {
    if (mode == lookup_exact) return a == b;
    // Any mode other than exact or fold, including `lookup_no_parent`, matches nothing.
    if (mode != lookup_ascii_fold || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folding covers ASCII only, so under it a byte from 0x80 up makes the pair differ.
        if (static_cast<unsigned char>(a[i]) >= 0x80 || static_cast<unsigned char>(b[i]) >= 0x80) return false;
        if (base::ascii_lower(a[i]) != base::ascii_lower(b[i])) return false;
    }
    return true;
}

// Lowest byte first: 258 is written as 2, 1 and six zeros.
void put_le64(Bytes& out, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

PrivateControlDomain PrivateControlDomain::for_root(CatalogPrivateLocationV1 kind) {
    PrivateControlDomain domain;
    for (std::size_t i = 0; i < catalog_private_names.size(); ++i) {
        // The position in `fixed_paths` is the order in which `version_digest` hashes, so
        // reordering the names changes the digest. The array has room for five.
        domain.fixed_paths[i] = relative_bytes(catalog_private_names[i], kind);
    }
    domain.scratch_family = relative_bytes(CatalogPrivateNameV1::BootstrapScratch, kind);
    return domain;
}

Digest32 PrivateControlDomain::version_digest() const {
    // The one digest of the layer with little-endian lengths and no framing: its bytes are fixed.
    Bytes input;
    constexpr std::string_view domain_text = "qvt-private-control-domain-v2";
    constexpr std::string_view family_text = "dynamic-scratch-family";
    input.insert(input.end(), domain_text.begin(), domain_text.end());
    input.push_back(0);
    input.insert(input.end(), family_text.begin(), family_text.end());
    input.push_back(0);
    for (const std::string& path : fixed_paths) {
        // The length before each path keeps boundaries distinct: "ab", "c" and "a", "bc" give
        // different input.
        put_le64(input, path.size());
        input.insert(input.end(), path.begin(), path.end());
    }
    put_le64(input, scratch_family.size());
    input.insert(input.end(), scratch_family.begin(), scratch_family.end());
    return sha256_of(input);
}

bool paths_collide(std::string_view p, std::string_view r, std::uint8_t root_mode, std::uint8_t parent_mode) {
    if (p == r) return true;
    // A path also collides with anything below it: "a" overlaps "a/b" but not "ab", because the
    // next byte must be a slash. These first tests compare exact bytes and ignore the modes.
    if (r.size() > p.size() && r.starts_with(p) && r[p.size()] == '/') return true;
    if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/') return true;
    const auto pc = split(p);
    const auto rc = split(r);
    const std::size_t shared = std::min(pc.size(), rc.size());
    for (std::size_t i = 0; i < shared; ++i) {
        // The root directory decides how the first component compares and the private parent the
        // second; deeper ones must be equal.
        const std::uint8_t mode = i == 0 ? root_mode : (i == 1 ? parent_mode : lookup_exact);
        if (!components_match(pc[i], rc[i], mode)) return false;
    }
    // Agreement over the shorter length is enough. With a folding root, index path "DIR" overlaps
    // reserved "dir/file", since both need the same root entry.
    return true;
}

// For family "d/s", both "d/s.1" and "d/s.1/log" collide, while "d/s" and "d/sx" do not.
bool scratch_family_collides(std::string_view p, std::string_view f, std::uint8_t root_mode, std::uint8_t parent_mode) {
    const auto pc = split(p);
    const auto fc = split(f);
    if (pc.size() < 2 || fc.size() != 2) return false;
    if (!components_match(pc[0], fc[0], root_mode)) return false;
    const std::string_view stem = fc[1];
    // The size test comes first so that the index of the dot stays in range.
    if (pc[1].size() <= stem.size() || pc[1][stem.size()] != '.') return false;
    return components_match(pc[1].substr(0, stem.size()), stem, parent_mode);
}

std::string render_bytes(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // Without the unsigned conversion a negative `char` would shift to a negative index into
        // `digits`. A newline becomes \x0a; a backslash is printable and stays as it is.
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b <= 0x7e) {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 0xf]);
        }
    }
    return out;
}

filesystem::CheckedFsResult<void> reject_private_collisions(std::span<const std::string> index_paths,
                                                          const PrivateControlDomain& domain, std::uint8_t root_mode,
                                                          std::uint8_t parent_mode) {
    for (const std::string& path : index_paths) {
        for (const std::string& fixed : domain.fixed_paths) {
            if (paths_collide(path, fixed, root_mode, parent_mode)) {
                return std::unexpected(filesystem::CheckedFsError::ambiguous(
                    "private namespace collision",
                    "Git index path " + render_bytes(path) + " overlaps reserved path " + render_bytes(fixed)));
            }
        }
        if (scratch_family_collides(path, domain.scratch_family, root_mode, parent_mode)) {
            return std::unexpected(filesystem::CheckedFsError::ambiguous(
                "private namespace collision", "Git index path " + render_bytes(path) +
                                                   " overlaps reserved dynamic scratch family " +
                                                   render_bytes(domain.scratch_family) + ".<attempt>"));
        }
    }
    return {};
}

}  // namespace qvt::checked::catalog
