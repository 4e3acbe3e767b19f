#pragma once

// A FileSystem whose directories answer that they fold the case of names, as a case-insensitive
// volume's do (ext4 with casefold, APFS, NTFS, exFAT), over a real one that keeps case apart; this
// machine cannot make a folding directory. Everything else is forwarded.
//
//   auto fs = qvt::test::CaseFoldingFileSystem::create();

#include <memory>

#include "support/fs_forwarding.hpp"

namespace qvt::test {

class CaseFoldingFileSystem final : public ForwardingFileSystem {
public:
    [[nodiscard]] static std::shared_ptr<CaseFoldingFileSystem> create(filesystem::FileSystemPtr inner = nullptr) {
        return std::shared_ptr<CaseFoldingFileSystem>(new CaseFoldingFileSystem(std::move(inner)));
    }

    F<filesystem::FsLookupMode> lookup_mode(const Dir&) const override { return filesystem::FsLookupMode::CaseFolding; }

private:
    explicit CaseFoldingFileSystem(filesystem::FileSystemPtr inner) : ForwardingFileSystem(std::move(inner)) {}
};

}  // namespace qvt::test
