// The pre-image: its exact encoding, the live capture of a checkout, the capture normalised to
// the root's clean managed files, and a preservation stash read back to the same digest.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/hex.hpp"
#include "base/strings.hpp"
#include "filesystem/native.hpp"
#include "git/merge/preservation_image.hpp"
#include "git/repository_support.hpp"
#include "git_test_env.hpp"
#include "support/fs_forwarding.hpp"
#include "support/git_fixture.hpp"
#include "support/nested_checkout.hpp"
#include "support/quoted_commands.hpp"
#include "support/hex.hpp"

namespace qvt::git::test {
namespace {

namespace image = merge::preservation_image;
namespace fs = std::filesystem;
using model::ErrorCode;
using qvt::test::GitArgvLog;
using qvt::test::GitFixture;

image::ObjectIdBytes id_bytes(std::size_t length, std::uint8_t first = 1) {
    image::ObjectIdBytes id;
    for (std::size_t i = 0; i < length; ++i) {
        id.push_back(static_cast<std::uint8_t>(first + i));
    }
    return id;
}

image::ImageEntry tracked_file(std::string contents, bool executable = false) {
    return image::ImageEntry{{image::IndexImage{id_bytes(20), 0100644, 0, 0}},
                             image::file_of(contents, executable).value()};
}

std::string digest_of(const image::Image& img) {
    auto encoded = image::encode(img, false, false, false);
    EXPECT_TRUE(encoded.has_value()) << encoded.error().display();
    return encoded ? encoded->preimage_sha256 : std::string();
}

const filesystem::FileSystem& native_fs() {
    static const auto fs = filesystem::NativeFileSystem::create();
    return *fs;
}

GitPreservationImage capture(const GitFixture& repo, bool include_untracked) {
    auto captured = image::capture(native_fs(), repo.str(), include_untracked);
    EXPECT_TRUE(captured.has_value()) << captured.error().display();
    return captured.value_or(GitPreservationImage{});
}

// --- Encoding --------------------------------------------------------------------------------------

TEST(PreimageEncoding, GoldenBytes) {
    const std::string magic = "71 76 74 2e 6d 65 72 67 65 2d 70 72 65 73 65 72 76 61 74 69 6f 6e 2d 70 72 65 69 6d 61 67 "
                              "65 2f 76 31 00";
    EXPECT_EQ(qvt::test::to_hex(QVT_ASSERT_OK(image::encoded_bytes({}))), magic + " 00 00 00 00 00 00 00 00");
    const GitPreservationImage empty = QVT_ASSERT_OK(image::encode({}, true, true, true));
    EXPECT_EQ(empty.preimage_sha256, "e283f3cb44fc5321c136693ffecec6607c15ebe9f931bd8e3a198e555613e05a");
    EXPECT_TRUE(empty.staged && empty.unstaged && empty.untracked);

    // One tracked, non-executable file "a" of three bytes, its index id 01..14.
    const image::Image one{{"a", tracked_file("abc")}};
    EXPECT_EQ(qvt::test::to_hex(QVT_ASSERT_OK(image::encoded_bytes(one)), ""),
              qvt::test::to_hex(qvt::test::from_hex(magic), "") +
                  "0000000000000001"                          // one path
                  "0000000000000001" "61"                     // path "a"
                  "00" "0000000000000001"                     // tracked, one index image
                  "00" "000081a4" "00000000" "0114"           // stage, mode, flags, SHA-1 tag and length
                  "0102030405060708090a0b0c0d0e0f1011121314"  // the id
                  "01" "0000" "0000000000000003"              // worktree file, not executable, 3 bytes
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest_of(one), "2a88357c5c5b6603f97353313877011719f0b82553c99990173292294214a2a0");
}

TEST(PreimageEncoding, PathsInUnsignedByteOrderAndEveryRecordForm) {
    image::Image img;
    img["\xc3\xa9"] = image::ImageEntry{{}, image::file_of("x", false).value()};  // untracked, sorts after ASCII
    img["a0"] = tracked_file("1");
    img["a/b"] = image::ImageEntry{{}, image::WorktreeSymlink{"target"}};
    img["a"] = image::ImageEntry{{image::IndexImage{id_bytes(20), 0100644, 0, 0}}, std::nullopt};  // deleted
    img["sub"] = image::ImageEntry{{image::IndexImage{id_bytes(32), 0160000, 0, 0}}, image::WorktreeGitlink{id_bytes(32)}};
    const std::string hex = qvt::test::to_hex(QVT_ASSERT_OK(image::encoded_bytes(img)), "");
    // Where a path's length and bytes are written.
    const auto at = [&](const std::string& path) {
        const std::string length = qvt::test::to_hex({0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(path.size())}, "");
        const auto found = hex.find(length + qvt::test::to_hex(std::vector<std::uint8_t>(path.begin(), path.end()), ""));
        EXPECT_NE(found, std::string::npos) << path;
        return found;
    };
    EXPECT_LT(at("a"), at("a/b"));
    EXPECT_LT(at("a/b"), at("a0"));
    EXPECT_LT(at("a0"), at("sub"));
    EXPECT_LT(at("sub"), at("\xc3\xa9"));
    // Deleted tracked file: marker 0, one index image, worktree presence 0 right after its id.
    EXPECT_NE(hex.find("61" "00" "0000000000000001" "00" "000081a4" "00000000" "0114" +
                       qvt::test::to_hex(id_bytes(20), "") + "00"),
              std::string::npos);
    // A gitlink of 32 bytes: tag 2, length 32, in the index record and in the worktree form.
    EXPECT_NE(hex.find("0220" + qvt::test::to_hex(id_bytes(32), "") + "01" "0200" "0220"), std::string::npos);
}

TEST(PreimageEncoding, WhatChangesTheDigest) {
    const std::string base = digest_of({{"f", tracked_file("same")}});
    EXPECT_NE(digest_of({{"f", tracked_file("same", true)}}), base);
    EXPECT_NE(digest_of({{"f", tracked_file("Same")}}), base);
    image::Image flagged{{"f", tracked_file("same")}};
    flagged["f"].index[0].flags = 1;
    EXPECT_NE(digest_of(flagged), base);
    EXPECT_EQ(QVT_ASSERT_OK(image::encode({{"f", tracked_file("same")}}, true, false, true)).preimage_sha256, base);
    // Stages are written in list order; the capture sorts them, so 1,2,3 and 3,2,1 differ here.
    image::Image staged;
    for (const std::uint8_t stage : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3}}) {
        staged["c"].index.push_back(image::IndexImage{id_bytes(20, stage), 0100644, 0, stage});
    }
    image::Image reversed = staged;
    std::reverse(reversed["c"].index.begin(), reversed["c"].index.end());
    EXPECT_NE(digest_of(staged), digest_of(reversed));
}

TEST(PreimageEncoding, Refusals) {
    const std::vector<std::pair<image::Image, std::string>> cases = {
        {{{"e", image::ImageEntry{}}}, "empty preservation image entry"},
        {{{"f", image::ImageEntry{{image::IndexImage{id_bytes(16), 0100644, 0, 0}}, std::nullopt}}},
         "unsupported Git object-id length"},
        {{{"g", image::ImageEntry{{}, image::WorktreeGitlink{id_bytes(21)}}}}, "unsupported Git object-id length"},
    };
    for (const auto& [img, message] : cases) {
        const auto refused = image::encode(img, false, false, false);
        ASSERT_FALSE(refused.has_value()) << message;
        EXPECT_EQ(refused.error().code(), ErrorCode::PreservationEvidenceMismatch);
        EXPECT_EQ(refused.error().message(), message);
    }
}

// --- Live capture ------------------------------------------------------------------------------------

TEST(PreimageCapture, WorkFlagsAndWhatEntersTheImage) {
    GitFixture repo;
    repo.write(".gitignore", "*.log\n");
    repo.write("keep.txt", "keep\n");
    repo.write("gone.txt", "gone\n");
    repo.commit_all("base");
    const GitPreservationImage clean = capture(repo, true);
    EXPECT_FALSE(clean.staged || clean.unstaged || clean.untracked);
    // An ignored file never counts.
    repo.write("debug.log", "noise\n");
    EXPECT_EQ(capture(repo, true), clean);

    repo.write("new.txt", "new\n");
    const GitPreservationImage untracked_off = capture(repo, false);
    EXPECT_EQ(untracked_off, clean);
    const GitPreservationImage untracked_on = capture(repo, true);
    EXPECT_TRUE(untracked_on.untracked);
    EXPECT_NE(untracked_on.preimage_sha256, clean.preimage_sha256);
    repo.remove("new.txt");

    repo.remove("gone.txt");
    const GitPreservationImage deleted = capture(repo, true);
    EXPECT_TRUE(deleted.unstaged);
    EXPECT_FALSE(deleted.staged);
    EXPECT_NE(deleted.preimage_sha256, clean.preimage_sha256);
    repo.git({"checkout", "--", "gone.txt"});

    repo.write("keep.txt", "staged\n");
    repo.git({"add", "keep.txt"});
    const GitPreservationImage staged = capture(repo, true);
    EXPECT_TRUE(staged.staged);
    EXPECT_FALSE(staged.unstaged);
    repo.git({"reset", "-q", "--hard"});

    make_executable(repo.path() / "keep.txt");
    const GitPreservationImage mode_only = capture(repo, true);
    EXPECT_TRUE(mode_only.unstaged);
    EXPECT_NE(mode_only.preimage_sha256, clean.preimage_sha256);
}

// A submodule is captured as the commit the index records: what its own checkout holds (an edit,
// another commit checked out, no checkout at all) is no work of this repository's, while a new
// commit of it staged is.
TEST(PreimageCapture, ASubmodulesOwnCheckoutIsNeverItsRepositorysWork) {
    GitFixture repo;
    qvt::test::stage_nested_checkout(repo);
    const GitPreservationImage staged = capture(repo, true);
    EXPECT_TRUE(staged.staged);
    EXPECT_FALSE(staged.unstaged || staged.untracked);
    repo.commit_all("with a submodule");
    const GitPreservationImage clean = capture(repo, true);
    EXPECT_FALSE(clean.staged || clean.unstaged || clean.untracked);

    qvt::test::write_file(repo.path() / "sub/t.txt", "edited inside\n");
    qvt::test::write_file(repo.path() / "sub/new.txt", "new inside\n");
    EXPECT_EQ(capture(repo, true), clean) << "an edit inside the submodule's checkout";
    qvt::test::commit_in_nested(repo, "two\n");
    EXPECT_EQ(capture(repo, true), clean) << "another commit checked out in the submodule";
    std::filesystem::rename(repo.path() / "sub", repo.path().parent_path() / "sub-away");
    EXPECT_EQ(capture(repo, true), clean) << "no checkout of the submodule at all";
    std::filesystem::rename(repo.path().parent_path() / "sub-away", repo.path() / "sub");
    repo.git({"add", "sub"});
    const GitPreservationImage moved = capture(repo, true);
    EXPECT_TRUE(moved.staged);
    EXPECT_NE(moved.preimage_sha256, clean.preimage_sha256);
}

TEST(PreimageCapture, AKeptDigestStandsOnlyWhileTheFileStaysAsItWas) {
    // Each way of changing an edited file whose digest a capture kept: the next capture reads it
    // again, in the image of a preservation and in a comparison with the commit alike.
    struct Case {
        std::string name;
        std::function<void(const GitFixture&)> change;
    };
    const std::vector<Case> cases = {
        {"rewritten in place to the same size",
         [](const GitFixture& r) {
             std::fstream in_place(r.path() / "a.txt", std::ios::in | std::ios::out | std::ios::binary);
             in_place.seekp(1);
             in_place << "X";
         }},
        {"replaced by another file of the same size",
         [](const GitFixture& r) {
             std::ofstream(r.path() / "b.tmp") << "tyo\n";
             fs::rename(r.path() / "b.tmp", r.path() / "a.txt");
         }},
        {"put back to the commit's bytes", [](const GitFixture& r) { r.write("a.txt", "one\n"); }},
        {"made executable", [](const GitFixture& r) { make_executable(r.path() / "a.txt"); }},
    };
    for (const Case& c : cases) {
        GitFixture repo;
        repo.write("a.txt", "one\n");
        const std::string commit = repo.commit_all("base");
        repo.write("a.txt", "two\n");
        // Settled past the kernel clock's tick, the edit's digest is kept.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        image::KnownFiles known;
        const GitPreservationImage kept = QVT_ASSERT_OK(image::capture(native_fs(), repo.str(), true, &known));
        const auto repository = QVT_ASSERT_OK(open_repo(repo.str()));
        EXPECT_FALSE(QVT_ASSERT_OK(
            image::checkout_matches_commit_except(native_fs(), repository.get(), repo.str(), commit, {}, &known)));
        c.change(repo);
        const GitPreservationImage read_again = QVT_ASSERT_OK(image::capture(native_fs(), repo.str(), true));
        EXPECT_NE(read_again, kept) << c.name;
        EXPECT_EQ(QVT_ASSERT_OK(image::capture(native_fs(), repo.str(), true, &known)), read_again) << c.name;
        const bool matches = QVT_ASSERT_OK(
            image::checkout_matches_commit_except(native_fs(), repository.get(), repo.str(), commit, {}));
        EXPECT_EQ(QVT_ASSERT_OK(image::checkout_matches_commit_except(native_fs(), repository.get(), repo.str(), commit,
                                                                      {}, &known)),
                  matches)
            << c.name;
    }
}

// a.txt's status bits as `status_list` reads them, with what `known` holds.
unsigned bits_of_a(git_repository* repository, const image::KnownFiles* known) {
    git_status_options options;
    EXPECT_EQ(git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION), 0);
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    auto list = image::status_list(repository, native_fs(), options, known);
    EXPECT_TRUE(list.has_value()) << list.error().display();
    if (!list) {
        return ~0U;
    }
    for (const git_status_entry* entry : list->entries) {
        const git_diff_delta* delta = entry->index_to_workdir != nullptr ? entry->index_to_workdir : entry->head_to_index;
        if (std::string(delta->old_file.path) == "a.txt") {
            return static_cast<unsigned>(entry->status);
        }
    }
    return 0;
}

TEST(PreimageCapture, AStatusReadTakesAKnownEditAsChangedOnlyWhileItStands) {
    // A capture keeps the digest of an edit of the same size; the status read that follows answers
    // what libgit2 answers reading every file, whatever happened to the file in between.
    struct Case {
        std::string name;
        std::function<void(const GitFixture&)> after_capture;
        unsigned expected;  // a.txt's status bits
    };
    const std::vector<Case> cases = {
        {"left as captured", [](const GitFixture&) {}, GIT_STATUS_WT_MODIFIED},
        {"put back to the index's bytes", [](const GitFixture& r) { r.write("a.txt", "one\n"); }, 0},
        {"edited again", [](const GitFixture& r) { r.write("a.txt", "six\n"); }, GIT_STATUS_WT_MODIFIED},
        {"staged", [](const GitFixture& r) { r.git({"add", "a.txt"}); }, GIT_STATUS_INDEX_MODIFIED},
        {"under a filter", [](const GitFixture& r) { r.write(".gitattributes", "a.txt text eol=crlf\n"); },
         GIT_STATUS_WT_MODIFIED},
    };
    for (const Case& c : cases) {
        GitFixture repo;
        repo.write("a.txt", "one\n");
        repo.commit_all("base");
        repo.write("a.txt", "two\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        image::KnownFiles known;
        QVT_ASSERT_OK(image::capture(native_fs(), repo.str(), true, &known));
        c.after_capture(repo);
        const auto repository = QVT_ASSERT_OK(open_repo(repo.str()));
        EXPECT_EQ(bits_of_a(repository.get(), &known), c.expected) << c.name;
        EXPECT_EQ(bits_of_a(repository.get(), nullptr), c.expected) << c.name;
        // The index in memory holds the file's entry as it was read, not the size given for the read.
        const auto index = QVT_ASSERT_OK(repository_index_of(repository.get()));
        EXPECT_EQ(git_index_get_bypath(index.get(), "a.txt", 0)->file_size, 4U) << c.name;
    }
}

// Where the member does not trust change times, an edit that kept the indexed modification time
// is one libgit2 does not read: a known digest of it changes nothing of what the read answers.
TEST(PreimageCapture, AStatusReadTrustsChangeTimesOnlyWhereTheMemberDoes) {
    GitFixture repo;
    repo.write("a.txt", "one\n");
    repo.commit_all("base");
    repo.git({"config", "core.trustctime", "false"});
    const auto indexed_time = fs::last_write_time(repo.path() / "a.txt");
    repo.write("a.txt", "two\n");
    fs::last_write_time(repo.path() / "a.txt", indexed_time);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    image::KnownFiles known;
    QVT_ASSERT_OK(image::capture(native_fs(), repo.str(), true, &known));
    const auto repository = QVT_ASSERT_OK(open_repo(repo.str()));
    EXPECT_EQ(bits_of_a(repository.get(), &known), bits_of_a(repository.get(), nullptr));
}

// --- Reads through a driver only Git runs, and through the file system service -------------------

// Every `.dat` file of `repo` passes through `upper`, a clean filter only Git runs (libgit2 knows no
// such driver): Git stages such a file as its bytes in capitals.
void filter_upper(const GitFixture& repo) {
    repo.git({"config", "filter.upper.clean", "tr a-z A-Z"});
    repo.git({"config", "filter.upper.smudge", "cat"});
    repo.write(".gitattributes", "*.dat filter=upper\n");
}

image::ObjectIdBytes id_of(const std::string& hex) {
    const auto decoded = base::hex_decode(hex);
    EXPECT_TRUE(decoded.has_value()) << hex;
    return decoded ? image::ObjectIdBytes(decoded->begin(), decoded->end()) : image::ObjectIdBytes{};
}

image::LiveCapture live(const filesystem::FileSystem& service, const GitFixture& repo, image::LiveUse use,
                        image::KnownFiles* known = nullptr) {
    auto captured = image::live_entries(service, repo.str(), true, nullptr, image::raw_excluded_paths({}), use, known);
    EXPECT_TRUE(captured.has_value()) << captured.error().display();
    return captured.value_or(image::LiveCapture{});
}

image::WorktreeFile worktree_file(const image::LiveCapture& capture, const std::string& path) {
    const auto found = capture.image.find(path);
    if (found == capture.image.end() || !found->second.worktree ||
        !std::holds_alternative<image::WorktreeFile>(*found->second.worktree)) {
        ADD_FAILURE() << "no work-tree file at '" << path << "'";
        return {};
    }
    return std::get<image::WorktreeFile>(*found->second.worktree);
}

// A file Git finds unchanged under such a driver is its indexed blob: a form the reads already
// hold stands for it unread, and a blob read is kept for the next read.
TEST(PreimageCapture, AnUnchangedFileThroughAGitOnlyFilterIsItsIndexedBlobReadOnce) {
    GitFixture repo;
    filter_upper(repo);
    repo.write("a.dat", "hello\n");
    repo.commit_all("base");
    const image::ObjectIdBytes blob = id_of(repo.git({"rev-parse", "HEAD:a.dat"}));
    const image::WorktreeFile staged = QVT_ASSERT_OK(image::file_of("HELLO\n", false));

    image::KnownFiles known;
    EXPECT_EQ(worktree_file(live(native_fs(), repo, image::LiveUse::Preserve, &known), "a.dat"), staged);
    const auto kept = known.find(blob);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->size, staged.size);
    EXPECT_EQ(kept->sha256, staged.sha256);

    // Held already (as a stash read earlier keeps it): the blob is not read again.
    image::KnownFiles held;
    const image::WorktreeFile elsewhere = QVT_ASSERT_OK(image::file_of("held by an earlier read\n", false));
    held.keep(blob, elsewhere);
    EXPECT_EQ(worktree_file(live(native_fs(), repo, image::LiveUse::Preserve, &held), "a.dat"), elsewhere);
}

// Every changed file under such a driver is named by the blob Git stages it as, whatever its name,
// and one run of Git is asked for all of them.
TEST(PreimageCapture, ChangedFilesThroughAGitOnlyFilterAreAskedOfOneGit) {
    GitFixture repo;
    filter_upper(repo);
    const std::vector<std::string> names = {"plain.dat",  "with space.dat", "\"quoted.dat", "back\\slash.dat",
                                            "line\nbreak.dat", "tab\t.dat", "cr\r.dat",     "\xc3\xbcml.dat"};
    for (const std::string& name : names) {
        repo.write(name, "base\n");
    }
    repo.commit_all("base");
    std::map<std::string, image::ObjectIdBytes> expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The first is only rewritten in other letters: Git stages it as its indexed blob.
        repo.write(names[i], i == 0 ? "Base\n" : "edit " + std::to_string(i) + "\n");
        expected[names[i]] = id_of(repo.git({"hash-object", "--path=" + names[i], "--", names[i]}));
    }
    EXPECT_EQ(expected[names[0]], id_of(repo.git({"rev-parse", "HEAD:" + names[0]})));

    const GitArgvLog log;
    const image::LiveCapture compared = live(native_fs(), repo, image::LiveUse::Compare);
    for (const std::string& name : names) {
        EXPECT_EQ(worktree_file(compared, name).blob_id, expected[name]) << base::shown_name(name);
    }
    const auto calls = log.calls();
    const auto hashing = std::count_if(calls.begin(), calls.end(), [](const GitArgvLog::Call& call) {
        return std::find(call.arguments.begin(), call.arguments.end(), "hash-object") != call.arguments.end();
    });
    EXPECT_EQ(hashing, 1);
}

// A file system service that shows the file at `from` as the file at `to`, stamp and bytes, from
// the moment it is told to: as a service not backed by the real files could.
class Substituting final : public qvt::test::ForwardingFileSystem {
public:
    Substituting(fs::path from, fs::path to) : ForwardingFileSystem(nullptr), from_(std::move(from)), to_(std::move(to)) {}
    void substitute() { on_ = true; }

    R<filesystem::FsMetadata> metadata(const Path& path) const override {
        return ForwardingFileSystem::metadata(shown(path));
    }
    R<File> open_file(const Path& path) const override { return ForwardingFileSystem::open_file(shown(path)); }

private:
    [[nodiscard]] Path shown(const Path& path) const { return on_ && path == from_ ? to_ : path; }
    fs::path from_;
    fs::path to_;
    std::atomic<bool> on_ = false;
};

// A digest is kept by the stamp the file system service shows, never by one read past it.
TEST(PreimageCapture, AKeptDigestStandsForTheFileAsTheServiceShowsIt) {
    GitFixture repo;
    repo.write("a.txt", "one\n");
    repo.commit_all("base");
    repo.write("a.txt", "two\n");
    const fs::path elsewhere = repo.dir() / "elsewhere.txt";
    std::ofstream(elsewhere) << "six\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    const auto service = std::make_shared<Substituting>(repo.path() / "a.txt", elsewhere);
    image::KnownFiles known;
    const GitPreservationImage kept = QVT_ASSERT_OK(image::capture(*service, repo.str(), true, &known));
    service->substitute();
    const GitPreservationImage shown = QVT_ASSERT_OK(image::capture(*service, repo.str(), true));
    EXPECT_NE(shown, kept);
    EXPECT_EQ(QVT_ASSERT_OK(image::capture(*service, repo.str(), true, &known)), shown);
}

// A file system service that keeps no times of its files (a stamp of 0).
class Timeless final : public qvt::test::ForwardingFileSystem {
public:
    Timeless() : ForwardingFileSystem(nullptr) {}
    R<filesystem::FsMetadata> metadata(const Path& path) const override {
        auto seen = ForwardingFileSystem::metadata(path);
        if (seen) {
            seen->modified_ns = 0;
            seen->changed_ns = 0;
        }
        return seen;
    }
};

// Without the times a stamp says nothing: the file is read every time, and a rewrite in place
// that keeps its device, inode, mode and size is seen.
TEST(PreimageCapture, AServiceThatKeepsNoTimesHasItsFilesReadEveryTime) {
    GitFixture repo;
    repo.write("a.txt", "one\n");
    repo.commit_all("base");
    repo.write("a.txt", "two\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    const auto service = std::make_shared<Timeless>();
    image::KnownFiles known;
    const GitPreservationImage kept = QVT_ASSERT_OK(image::capture(*service, repo.str(), true, &known));
    std::fstream in_place(repo.path() / "a.txt", std::ios::in | std::ios::out | std::ios::binary);
    in_place.seekp(1);
    in_place << "X";
    in_place.close();
    const GitPreservationImage read_again = QVT_ASSERT_OK(image::capture(*service, repo.str(), true));
    EXPECT_NE(read_again, kept);
    EXPECT_EQ(QVT_ASSERT_OK(image::capture(*service, repo.str(), true, &known)), read_again);
}

// A changed file is read through the member's own filters wherever an attribute or setting puts
// one on it, as Git's own stash takes it: the capture's digest is the one of Git's stash.
TEST(PreimageCapture, AChangedFileIsFilteredFromEveryPlaceGitTakesAttributesFrom) {
    struct Case {
        std::string name;
        std::function<void(const GitFixture&)> set_up;
    };
    const std::string rule = "*.txt text eol=lf\n";
    const std::vector<Case> cases = {
        {"a .gitattributes at the top", [&](const GitFixture& r) { r.write(".gitattributes", rule); }},
        {"a .gitattributes in the file's directory", [&](const GitFixture& r) { r.write("d/e/.gitattributes", rule); }},
        {"a .gitattributes in a directory above", [&](const GitFixture& r) { r.write("d/.gitattributes", rule); }},
        {"a tracked .gitattributes",
         [&](const GitFixture& r) { r.commit_file("d/.gitattributes", rule, "attributes"); }},
        {"info/attributes", [&](const GitFixture& r) {
             fs::create_directories(r.path() / ".git" / "info");
             std::ofstream(r.path() / ".git" / "info" / "attributes") << rule;
         }},
        {"core.attributesFile", [&](const GitFixture& r) {
             std::ofstream(r.dir() / "attributes") << rule;
             r.git({"config", "core.attributesFile", (r.dir() / "attributes").string()});
         }},
        {"core.autocrlf", [](const GitFixture& r) { r.git({"config", "core.autocrlf", "true"}); }},
        {"core.autocrlf input", [](const GitFixture& r) { r.git({"config", "core.autocrlf", "input"}); }},
    };
    for (const Case& c : cases) {
        GitFixture repo;
        repo.commit_file("d/e/a.txt", "one\n", "base");
        c.set_up(repo);
        repo.write("d/e/a.txt", "two\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        image::KnownFiles known;
        const GitPreservationImage first = QVT_ASSERT_OK(image::capture(native_fs(), repo.str(), true, &known));
        const GitPreservationImage again = QVT_ASSERT_OK(image::capture(native_fs(), repo.str(), true, &known));
        repo.git({"stash", "push", "-q", "--include-untracked", "-m", "qvt:stash_p1: merge preservation"});
        const auto stashed = QVT_ASSERT_OK(image::decode_stashes(repo.str(), "p1"));
        ASSERT_EQ(stashed.size(), 1U) << c.name;
        EXPECT_EQ(first.preimage_sha256, stashed[0].preimage_sha256) << c.name;
        EXPECT_EQ(again, first) << c.name;
        EXPECT_EQ(repo.git({"show", "stash@{0}:d/e/a.txt"}), "two") << c.name;
    }
}

// A file system service that counts the files it is asked to look at, by name.
class Looking final : public qvt::test::ForwardingFileSystem {
public:
    Looking() : ForwardingFileSystem(nullptr) {}
    R<filesystem::FsMetadata> metadata(const Path& path) const override {
        const std::lock_guard lock(mutex_);
        ++looks_[path.filename().string()];
        return ForwardingFileSystem::metadata(path);
    }
    [[nodiscard]] int looks_at(const std::string& name) const {
        const std::lock_guard lock(mutex_);
        const auto found = looks_.find(name);
        return found != looks_.end() ? found->second : 0;
    }

private:
    mutable std::mutex mutex_;
    mutable std::map<std::string, int> looks_;
};

// A read made again in the same command looks at no file the status finds as its index holds it,
// digest kept or not, on both roads: its work is the changed files, however many are unchanged.
TEST(PreimageCapture, AReadAgainLooksOnlyAtTheFilesTheStatusFindsChanged) {
    GitFixture repo;
    for (const char* name : {"edited.txt", "kept.txt", "gone.txt"}) repo.write(name, "one\n");
    repo.write("dir/deep.txt", "one\n");
    const std::string commit = repo.commit_all("base");
    repo.write("edited.txt", "two\n");
    fs::remove(repo.path() / "gone.txt");
    repo.write("new.txt", "three\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    image::KnownFiles known;
    const GitPreservationImage first = QVT_ASSERT_OK(image::capture(native_fs(), repo.str(), true, &known));
    const auto repository = QVT_ASSERT_OK(open_repo(repo.str()));
    for (const bool compare : {false, true}) {
        const auto service = std::make_shared<Looking>();
        if (compare) {
            EXPECT_FALSE(QVT_ASSERT_OK(
                image::checkout_matches_commit_except(*service, repository.get(), repo.str(), commit, {}, &known)));
        } else {
            EXPECT_EQ(QVT_ASSERT_OK(image::capture(*service, repo.str(), true, &known)), first);
        }
        EXPECT_EQ(service->looks_at("kept.txt"), 0) << compare;
        EXPECT_EQ(service->looks_at("deep.txt"), 0) << compare;
        EXPECT_GE(service->looks_at("edited.txt"), 1) << compare;
    }
    // What the status finds changed is still read as it stands.
    repo.write("kept.txt", "four\n");
    fs::remove(repo.path() / "dir" / "deep.txt");
    EXPECT_EQ(QVT_ASSERT_OK(image::capture(native_fs(), repo.str(), true, &known)), capture(repo, true));
}

// A file under the member's own filters is named by the bytes they make of it, as Git stages it,
// a file of many pieces as well as a small one.
TEST(PreimageCapture, AFilteredFileIsWhatTheFiltersMakeOfIt) {
    struct Case {
        std::string name;
        std::function<void(const GitFixture&)> configure;
        std::string first;    // the first line
        std::string written;  // a line, repeated after it
        std::string staged_first;
        std::string staged;  // the same lines as Git stages them
    };
    const std::vector<Case> cases = {
        {"core.autocrlf true", [](const GitFixture& r) { r.git({"config", "core.autocrlf", "true"}); }, "first\r\n",
         "edit\r\n", "first\n", "edit\n"},
        {"text eol=crlf", [](const GitFixture& r) { r.write(".gitattributes", "*.txt text eol=crlf\n"); },
         "first\r\n", "edit\r\n", "first\n", "edit\n"},
        // One keyword only: libgit2 collapses the first of several, Git every one.
        {"ident", [](const GitFixture& r) { r.write(".gitattributes", "*.txt ident\n"); }, "$Id: abc $\n", "edit\n",
         "$Id$\n", "edit\n"},
    };
    for (const Case& c : cases) {
        for (const std::size_t lines : {std::size_t{1}, std::size_t{40'000}}) {
            GitFixture repo;
            c.configure(repo);
            repo.write("a.txt", "base\n");
            repo.commit_all("base");
            std::string written = c.first;
            std::string staged = c.staged_first;
            for (std::size_t i = 0; i < lines; ++i) {
                written += c.written;
                staged += c.staged;
            }
            repo.write("a.txt", written);
            const std::string what = c.name + ", " + std::to_string(lines) + " lines";
            EXPECT_EQ(worktree_file(live(native_fs(), repo, image::LiveUse::Preserve), "a.txt"),
                      QVT_ASSERT_OK(image::file_of(staged, false)))
                << what;
            EXPECT_EQ(worktree_file(live(native_fs(), repo, image::LiveUse::Compare), "a.txt").blob_id,
                      id_of(repo.git({"hash-object", "--path=a.txt", "--", "a.txt"})))
                << what;
        }
    }
}

TEST(PreimageCapture, PrivateTreesNeverCountButTheirNeighboursDo) {
    GitFixture repo;
    repo.write("a.txt", "a\n");
    repo.write(".qvt/checked-artifacts/tracked", "t\n");
    repo.commit_all("base");
    const GitPreservationImage before = capture(repo, true);
    repo.write(".qvt/checked-artifacts/tracked", "changed\n");
    repo.write(".qvt/checked-artifacts/evidence", "e\n");
    repo.write(".qvt/catalog-final/row", "r\n");
    EXPECT_EQ(capture(repo, true), before);
    repo.write(".qvt/checked-artifacts-old", "not private\n");
    const GitPreservationImage neighbour = capture(repo, true);
    EXPECT_TRUE(neighbour.untracked);
    EXPECT_NE(neighbour.preimage_sha256, before.preimage_sha256);
}

TEST(PreimageCapture, IndexStatesThatAreNotPreservable) {
    struct Case {
        std::string name;
        std::vector<std::vector<std::string>> make;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"assume-valid", {{"update-index", "--assume-unchanged", "a.txt"}},
         "assume-valid, skip-worktree, intent-to-add, or unknown index flags are not preservable"},
        {"skip-worktree", {{"update-index", "--skip-worktree", "a.txt"}},
         "assume-valid, skip-worktree, intent-to-add, or unknown index flags are not preservable"},
        {"intent-to-add", {{"add", "-N", "b.txt"}},
         "assume-valid, skip-worktree, intent-to-add, or unknown index flags are not preservable"},
        {"conflict", {}, "unresolved index entries are not preservable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitFixture repo;
        repo.commit_file("a.txt", "a\n", "base");
        repo.write("b.txt", "b\n");
        if (c.name == "conflict") {
            repo.git({"checkout", "-q", "-b", "side"});
            repo.commit_file("a.txt", "side\n", "side");
            repo.git({"checkout", "-q", "main"});
            repo.commit_file("a.txt", "main\n", "main");
            EXPECT_NE(repo.try_git({"merge", "-q", "side"}).exit_code, 0);
        } else {
            for (const auto& command : c.make) {
                repo.git(command);
            }
        }
        const auto refused = image::capture(native_fs(), repo.str(), true);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code(), ErrorCode::PreservationEvidenceMismatch);
        EXPECT_EQ(refused.error().message(), c.message);
    }
}

TEST(PreimageCapture, AFifoInTheWorkTreeIsNotPreservable) {
    GitFixture repo;
    repo.commit_file("a.txt", "a\n", "base");
    repo.remove("a.txt");
    ASSERT_EQ(::mkfifo((repo.path() / "a.txt").c_str(), 0644), 0);
    const auto refused = image::capture(native_fs(), repo.str(), true);
    ASSERT_FALSE(refused.has_value());
    // The path as the member holds it, never where the member is: the caller names the member.
    EXPECT_EQ(refused.error().message(),
              "unsupported worktree file kind: 'a.txt' is neither a file, a link nor a directory (a FIFO, socket or "
              "device), which Git cannot keep; remove it and take the tracked file back from the index: `rm -- "
              "'a.txt'` then `git --literal-pathspecs checkout -- 'a.txt'`, then run the command again");

    // The way works as written: after it the same capture succeeds, the tracked file back.
    EXPECT_EQ(qvt::test::run_quoted_git_commands(refused.error().message(), repo.path()), "");
    ASSERT_TRUE(image::capture(native_fs(), repo.str(), true).has_value());
    EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "a\n");
}

// A FIFO of any name: the way, run as written, takes exactly that file back (a glob's name never
// takes the files it would match with it, a name that is not UTF-8 is written as its bytes), and
// runs no part of the name.
TEST(PreimageCapture, TheWayFromAFifoOfAnyNameTakesExactlyThatFile) {
    for (const std::string fifo : {"[ab].txt", "*", "non\xffutf8.txt", "nl\nx.txt", "$(touch PWNED).txt", "-n\tx.txt"}) {
        SCOPED_TRACE(base::debug_quoted(fifo));
        GitFixture repo;
        repo.write("a.txt", "a\n");
        repo.write(fifo, "tracked\n");
        repo.commit_all("base");
        repo.write("a.txt", "the user's edit\n");
        repo.remove(fifo);
        ASSERT_EQ(::mkfifo((repo.path() / fifo).c_str(), 0644), 0);
        const auto refused = image::capture(native_fs(), repo.str(), true);
        ASSERT_FALSE(refused.has_value());
        const std::string message = refused.error().message();
        EXPECT_EQ(qvt::test::quoted_commands(message, repo.path()).size(), 2U) << message;
        EXPECT_EQ(qvt::test::run_quoted_git_commands(message, repo.path()), "");

        EXPECT_EQ(qvt::test::read_file(repo.path() / "a.txt"), "the user's edit\n");
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(repo.path() / fifo)));  // never read a FIFO left behind
        EXPECT_EQ(qvt::test::read_file(repo.path() / fifo), "tracked\n");
        EXPECT_FALSE(fs::exists(repo.path() / "PWNED"));
        ASSERT_TRUE(image::capture(native_fs(), repo.str(), true).has_value());
    }
}

// --- Normalised capture of the root ------------------------------------------------------------------

GitRootManagedIndexFact present_fact(const GitFixture& repo, const std::string& path) {
    const std::string oid = repo.git({"rev-parse", "HEAD:" + path});
    return GitRootManagedIndexFact{path, GitRootManagedIndexEntry{oid, 0100644, 0, false, false, false}};
}

TEST(PreimageCapture, NormalisedCaptureTakesTheManagedFilesInTheirCleanForm) {
    GitFixture repo;
    const std::string lock = "qvt.conf/qvt.lock.yml";
    const std::string marker = "qvt.conf/markers/merge.yml";
    repo.write("qvt.conf/qvt.yml", "manifest\n");
    repo.write(lock, "lock: clean\n");
    repo.write("members/a", "a\n");
    repo.write("members2", "m\n");
    repo.commit_all("base");
    const GitRootManagedForm form{GitCandidateFile{lock, "lock: clean\n"}, std::nullopt,
                                  GitRootManagedIndexFact{marker, std::nullopt}, present_fact(repo, lock)};
    const auto normalized = [&](const std::vector<std::string>& excluded = {}) {
        auto captured = image::capture_normalized(native_fs(), repo.str(), form, excluded);
        EXPECT_TRUE(captured.has_value()) << captured.error().display();
        return captured.value_or(GitPreservationImage{});
    };
    const GitPreservationImage clean = normalized();
    // With the form equal to the live state, the normalised capture is the plain one.
    EXPECT_EQ(clean, capture(repo, true));

    // The merge's own edits of the lock (staged and unstaged) and a marker file: all taken at the form.
    repo.write(lock, "lock: merged\n");
    repo.git({"add", lock});
    repo.write(lock, "lock: merged, then edited\n");
    repo.write(marker, "marker\n");
    EXPECT_EQ(normalized(), clean);

    // Conflict stages on the lock are replaced too, where the plain capture refuses them.
    repo.git({"reset", "-q", "--hard"});
    repo.remove(marker);
    repo.git({"checkout", "-q", "-b", "side"});
    repo.commit_file(lock, "lock: side\n", "side");
    repo.git({"checkout", "-q", "main"});
    repo.commit_file(lock, "lock: main\n", "main");
    EXPECT_NE(repo.try_git({"merge", "-q", "side"}).exit_code, 0);
    EXPECT_FALSE(image::capture(native_fs(), repo.str(), true).has_value());
    const GitPreservationImage conflicted = normalized();
    EXPECT_EQ(conflicted.preimage_sha256, clean.preimage_sha256);

    // Other work still counts, and an excluded directory leaves only its own subtree.
    repo.git({"merge", "--abort"});
    repo.git({"reset", "-q", "--hard", "HEAD~1"});
    const GitPreservationImage without_members = normalized({"members/"});
    EXPECT_EQ(normalized({"members"}), without_members);
    repo.write("members/a", "edited\n");
    EXPECT_NE(normalized().preimage_sha256, clean.preimage_sha256);
    EXPECT_EQ(normalized({"members/"}), without_members);
    repo.write("members2", "edited\n");
    EXPECT_NE(normalized({"members/"}).preimage_sha256, without_members.preimage_sha256);
}

TEST(PreimageCapture, SubstitutionRefusesAMalformedObjectId) {
    image::Image img;
    const auto refused =
        image::substitute(img, "qvt.conf/qvt.lock.yml", nullptr,
                          GitRootManagedIndexFact{"qvt.conf/qvt.lock.yml", GitRootManagedIndexEntry{"xyz", 0100644}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "invalid complete Git object id");
    // An upper-case id of the right length is accepted, and flags land in bits 0 to 2.
    QVT_ASSERT_OK(image::substitute(
        img, "p", nullptr, GitRootManagedIndexFact{"p", GitRootManagedIndexEntry{std::string(40, 'A'), 0100644, 0, true, false, true}}));
    ASSERT_EQ(img.at("p").index.size(), 1U);
    EXPECT_EQ(img.at("p").index[0].flags, 5U);
    EXPECT_FALSE(img.at("p").worktree.has_value());
}

// --- Live capture against the stash that preserved it ------------------------------------------------

// A checkout holding every kind of work a preservation stash must carry.
void dirty_every_way(const GitFixture& repo) {
    repo.write(".gitignore", "*.log\n");
    repo.write("text.txt", "text\n");
    repo.write("binary.bin", std::string("\x00\xff\x01\x80", 4));
    repo.write("run.sh", "#!/bin/sh\n");
    repo.write("deleted.txt", "soon gone\n");
    repo.write("both.txt", "base\n");
    repo.write("caf\xe9.txt", "latin-1 name\n");
    fs::create_symlink("text.txt", repo.path() / "link");
    repo.commit_all("base");

    repo.write("binary.bin", std::string("\x00\xfe\x02", 3));
    make_executable(repo.path() / "run.sh");
    repo.remove("deleted.txt");
    repo.write("both.txt", "staged\n");
    repo.git({"add", "both.txt"});
    repo.write("both.txt", "staged, then modified\n");
    repo.write("caf\xe9.txt", "changed\n");
    fs::remove(repo.path() / "link");
    fs::create_symlink("binary.bin", repo.path() / "link");
    repo.write("untracked/n\xf6.txt", "untracked, not UTF-8\n");
    repo.write("debug.log", "ignored\n");
}

TEST(PreimageStash, LiveCaptureEqualsTheStashThatPreservedIt) {
    for (const bool include_untracked : {true, false}) {
        SCOPED_TRACE(include_untracked ? "with untracked" : "without untracked");
        GitFixture repo;
        dirty_every_way(repo);
        const std::string head = repo.rev("HEAD");
        const GitPreservationImage before = capture(repo, include_untracked);
        EXPECT_TRUE(before.staged && before.unstaged);
        EXPECT_EQ(before.untracked, include_untracked);

        const GitStashPushResult pushed = QVT_ASSERT_OK(backend().stash_for_merge_preservation_checked(
            repo.str(), {"main", head, before.preimage_sha256, "p1", include_untracked, 1700000000123}));
        EXPECT_EQ(pushed.message, "qvt:stash_p1: merge preservation");
        EXPECT_EQ(repo.git({"stash", "list", "--format=%H %gs"}),
                  pushed.oid + " On main: qvt:stash_p1: merge preservation");
        // The ignored file stays where it was; so does the untracked one when not asked for.
        EXPECT_TRUE(fs::exists(repo.path() / "debug.log"));
        EXPECT_EQ(fs::exists(repo.path() / "untracked/n\xf6.txt"), !include_untracked);

        const auto decoded = QVT_ASSERT_OK(backend().preservation_stashes(repo.str(), "p1"));
        ASSERT_EQ(decoded.size(), 1U);
        EXPECT_EQ(decoded[0], (GitPreservationStashEvidence{pushed.oid, pushed.message, head, before.preimage_sha256,
                                                            true, true, include_untracked}));
    }
}

TEST(PreimageStash, OnlyThisPreservationsStashesAreDecodedNewestFirst) {
    GitFixture repo;
    repo.commit_file("a.txt", "a\n", "base");
    const auto push = [&](const std::string& message, const std::string& contents) {
        repo.write("a.txt", contents);
        repo.git({"stash", "push", "-q", "-m", message});
        return repo.rev("stash@{0}");
    };
    const std::string older = push("qvt:stash_p1: merge preservation", "one\n");
    push("qvt:stash_p10: merge preservation", "ten\n");
    push("WIP on main", "user\n");
    const std::string newer = push("qvt:stash_p1: merge preservation", "two\n");
    const auto decoded = QVT_ASSERT_OK(backend().preservation_stashes(repo.str(), "p1"));
    ASSERT_EQ(decoded.size(), 2U);
    EXPECT_EQ(decoded[0].stash_object_id, newer);
    EXPECT_EQ(decoded[1].stash_object_id, older);
    EXPECT_FALSE(decoded[0].staged);
    EXPECT_TRUE(decoded[0].unstaged);
    EXPECT_NE(decoded[0].preimage_sha256, decoded[1].preimage_sha256);
}

// A stash is decoded once for the reads that share what they hold: checking it again walks none of
// its trees (one gone from the repository since does not show), and a stash made since is decoded.
TEST(PreimageStash, AStashCheckedAgainIsNotWalkedAgain) {
    GitFixture repo;
    repo.commit_file("a.txt", "a\n", "base");
    repo.write("a.txt", "one\n");
    repo.git({"stash", "push", "-q", "-m", "qvt:stash_p1: merge preservation"});
    image::KnownFiles known;
    const auto first = QVT_ASSERT_OK(image::decode_stashes(repo.str(), "p1", &known));
    ASSERT_EQ(first.size(), 1U);
    const std::string tree = repo.git({"rev-parse", "stash@{0}^{tree}"}).substr(0, 40);
    fs::remove(repo.path() / ".git" / "objects" / tree.substr(0, 2) / tree.substr(2));
    EXPECT_FALSE(image::decode_stashes(repo.str(), "p1", nullptr).has_value());
    EXPECT_EQ(QVT_ASSERT_OK(image::decode_stashes(repo.str(), "p1", &known)), first);

    repo.write("a.txt", "two\n");
    repo.git({"stash", "push", "-q", "-m", "qvt:stash_p1: merge preservation"});
    const auto both = QVT_ASSERT_OK(image::decode_stashes(repo.str(), "p1", &known));
    ASSERT_EQ(both.size(), 2U);
    EXPECT_EQ(both[1], first[0]);
    EXPECT_EQ(both[0].stash_object_id, repo.rev("stash@{0}"));
    EXPECT_NE(both[0].preimage_sha256, first[0].preimage_sha256);
}

TEST(PreimageStash, RecordedMessagesThatBelongToAPreservation) {
    const std::string m = "qvt:stash_p1: merge preservation";
    const std::vector<std::pair<std::string, bool>> cases = {
        {m, true},
        {"On main: " + m, true},
        {"On (no branch): " + m, true},
        {"On : " + m, false},
        {"On main: " + m + " extra", false},
        {"WIP on main: " + m, false},
        {"On main: qvt:stash_p10: merge preservation", false},
        {"On", false},
    };
    for (const auto& [recorded, belongs] : cases) {
        EXPECT_EQ(image::canonical_stash_message(recorded, m), belongs) << recorded;
    }
}

}  // namespace
}  // namespace qvt::git::test
