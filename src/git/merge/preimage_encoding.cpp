// The pre-image encoding: a magic text, then every path in byte order with its index records
// and its working-tree form. Contents enter only as their length and SHA-256, so the buffer
// grows with the number of paths, not with the size of the files.

#include <span>
#include <string_view>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "git/merge/preservation_image.hpp"

namespace qvt::git::merge::preservation_image {
namespace {

// Flattens a pre-image into one byte string and digests it. `encode` gets the bytes from
// `encoded_bytes`, which walks the image in map order, writes through one `PreimageBuffer` and
// leaves the working-tree form to `encode_worktree`; the first refusal ends the walk, and no
// partial buffer gets out. Paths and index records are preceded by their length or count, so
// neighbouring fields cannot run together. Changing an order, width or tag here changes the
// digest, and one recorded earlier would no longer match.
constexpr std::string_view kPreimageMagic = "qvt.merge-preservation-preimage/v1";

std::unexpected<model::ModelError> preimage_refusal(std::string message) {
    return model::fail(model::ErrorCode::PreservationEvidenceMismatch, std::move(message));
}

class PreimageBuffer {
public:
    void byte(std::uint8_t value) { bytes_.push_back(value); }
    void u32(std::uint32_t value) {
        // The highest byte goes first whatever the host's byte order: mode 0100644 is 0x81A4 and
        // becomes 00 00 81 A4. `shift` must be signed, since the loop ends at -8.
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    void u64(std::uint64_t value) {
        for (int shift = 56; shift >= 0; shift -= 8) {
            bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    void raw(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
    void raw(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    Result<void> object_id(const ObjectIdBytes& id) {
        if (id.size() != 20 && id.size() != 32) {
            return preimage_refusal("unsupported Git object-id length");
        }
        // A 20-byte id starts with 01 14 in hex, a 32-byte one with 02 20.
        byte(id.size() == 20 ? 1 : 2);
        byte(static_cast<std::uint8_t>(id.size()));
        raw(id);
        return {};
    }
    Result<void> digest_of(std::string_view data) {
        const auto digest =
            base::sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
        if (!digest) {
            return model::fail(model::ErrorCode::InternalError, "SHA-256 of a pre-image entry could not be computed");
        }
        bytes_.insert(bytes_.end(), digest->begin(), digest->end());
        return {};
    }
    [[nodiscard]] std::vector<std::uint8_t> take() && { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

Result<void> encode_worktree(PreimageBuffer& out, const WorktreeImage& worktree) {
    if (const auto* file = std::get_if<WorktreeFile>(&worktree)) {
        out.byte(0x00);
        out.byte(file->executable ? 1 : 0);
        out.u64(file->size);
        // `blob_id` is not written, so the form must carry a real digest: one that names its
        // contents by blob id alone would encode as zeros.
        out.raw(std::span<const std::uint8_t>(file->sha256));
        return {};
    }
    if (const auto* link = std::get_if<WorktreeSymlink>(&worktree)) {
        out.byte(0x01);
        out.byte(0);
        out.u64(link->target.size());
        // A link takes the same 42 bytes as a file (tag, flag, 8 of length, 32 of digest); only
        // the leading tag tells it from a plain file with the same contents.
        return out.digest_of(link->target);
    }
    const auto& gitlink = std::get<WorktreeGitlink>(worktree);
    out.byte(0x02);
    out.byte(0);
    return out.object_id(gitlink.object_id);
}

}  // namespace

Result<WorktreeFile> file_of(std::string_view contents, bool executable) {
    const auto digest = base::sha256(std::span(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()));
    if (!digest) {
        return model::fail(model::ErrorCode::InternalError, "SHA-256 of a pre-image entry could not be computed");
    }
    // `blob_id` stays empty, so this form compares unequal to one that has it, even for the same
    // contents.
    return WorktreeFile{contents.size(), *digest, {}, executable};
}

Result<std::vector<std::uint8_t>> encoded_bytes(const Image& image) {
    PreimageBuffer out;
    out.raw(kPreimageMagic);
    out.byte(0);
    out.u64(image.size());
    for (const auto& [path, entry] : image) {
        if (entry.index.empty() && !entry.worktree) {
            return preimage_refusal("empty preservation image entry");
        }
        out.u64(path.size());
        out.raw(path);
        // Here 1 means that there are no index records, the reverse of the working-tree byte
        // below, where 1 means present. An untracked file gives 01, eight zero bytes, then 01.
        out.byte(entry.index.empty() ? 1 : 0);
        out.u64(entry.index.size());
        // Records are written in the order they stand, so stages must already be ascending or
        // equal images would digest differently.
        for (const IndexImage& record : entry.index) {
            out.byte(record.stage);
            out.u32(record.mode);
            out.u32(record.flags);
            QVT_TRY(out.object_id(record.object_id));
        }
        if (!entry.worktree) {
            out.byte(0);
            continue;
        }
        out.byte(1);
        QVT_TRY(encode_worktree(out, *entry.worktree));
    }
    return std::move(out).take();
}

Result<GitPreservationImage> encode(const Image& image, bool staged, bool unstaged, bool untracked) {
    const auto bytes = QVT_TRY(encoded_bytes(image));
    const auto digest = base::sha256(bytes);
    if (!digest) {
        return model::fail(model::ErrorCode::InternalError, "SHA-256 of a pre-image could not be computed");
    }
    // The three flags travel beside the digest and do not enter it.
    return GitPreservationImage{base::hex_lower(*digest), staged, unstaged, untracked};
}

}  // namespace qvt::git::merge::preservation_image
