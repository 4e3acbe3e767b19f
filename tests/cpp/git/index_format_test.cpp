/*
 * Exercises the strict Git index reader from two sides: repositories built with real git commands,
 * and index bytes assembled by hand for states git would not write. The hand-made path runs from a
 * HandEntry list through hand_index, which frames, pads and checksums it, into parse; the
 * repository path opens a fixture and goes through read. Accepted indexes are compared with `git
 * ls-files -s` or with literal values, and refusals with their error code and, mostly, their exact
 * message. One test instead checks the status call of the libgit2 backend, and the last ones feed
 * cache-tree payloads and nodes directly to their own functions.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sha1.hpp"
#include "base/sha256.hpp"
#include "filesystem/native.hpp"
#include "git/index_form.hpp"
#include "git/merge/index_format.hpp"
#include "git/repository_support.hpp"
#include "git_test_env.hpp"

namespace qvt::git::test {
namespace {

using merge::index_format::CacheTreeNode;
using merge::index_format::IndexHash;
using merge::index_format::RawEntry;
using merge::index_format::RawIndex;
using model::ErrorCode;
using qvt::test::GitFixture;

using Bytes = std::vector<std::uint8_t>;

// Appends the high byte first, because index integers are big-endian: 0x2001 becomes 20 01. The
// cast drops the upper bits.
void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
// Splits the value into two halves, high half first, so the whole stays big-endian: 0100644
// (0x81a4) becomes 00 00 81 a4.
void put_u32(Bytes& out, std::uint32_t v) {
    put_u16(out, static_cast<std::uint16_t>(v >> 16));
    put_u16(out, static_cast<std::uint16_t>(v));
}
// Appends the bytes as they are, embedded NULs included, with no terminator and no length; callers
// add whichever the format needs.
void put_text(Bytes& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
}

// One entry of a hand-made index; the defaults make a canonical stage-0 regular file.
struct HandEntry {
    std::string path;
    // Octal, as git prints it; written as a 32-bit field.
    std::uint32_t mode = 0100644;
    // Replaces the whole 16-bit word when set, so a test that sets stage bits must also supply the
    // length: 0x2001 is stage 2 with a one-byte name.
    std::optional<std::uint16_t> flags = std::nullopt;  // default: the name length alone
    // Being set at all, even to 0, turns on the extended bit and writes a second 16-bit word after
    // the flags.
    std::optional<std::uint16_t> extended = std::nullopt;
    // Has an effect only where padding exists. With SHA-1, path "a" ends exactly on a boundary and
    // gets none, while "ab" gets seven bytes.
    std::uint8_t padding_fill = 0;
    // How many bytes to drop from the end of the previous path; read only for version 4. It is
    // written as one byte, so it has to stay below 128, where the variable-length encoding needs
    // no continuation byte.
    std::uint64_t v4_strip = 0;
};

// An index file written byte by byte the way Git lays it out, with a correct trailer unless
// the caller spoils it afterwards.
Bytes hand_index(std::uint32_t version, const std::vector<HandEntry>& entries, const Bytes& extensions = {},
                 IndexHash hash = IndexHash::Sha1) {
    // The enumerator's value is the digest length in bytes, 20 or 32, so it sizes the object id
    // here without a lookup.
    const std::size_t hash_size = static_cast<std::size_t>(hash);
    Bytes out;
    put_text(out, "DIRC");
    put_u32(out, version);
    put_u32(out, static_cast<std::uint32_t>(entries.size()));
    for (const HandEntry& e : entries) {
        // Padding is counted from the start of the entry, not of the file: the 12-byte header
        // would otherwise shift every boundary by four.
        const std::size_t start = out.size();
        // The stat fields on both sides of the mode stay zero. With SHA-1 the fixed part is 24 + 4
        // + 12 + 20 + 2 = 62 bytes.
        out.insert(out.end(), 24, 0);
        put_u32(out, e.mode);
        out.insert(out.end(), 12, 0);
        // A recognisable fill, so that a test can predict the hex object id: "ab" repeated once
        // per byte.
        out.insert(out.end(), hash_size, 0xab);
        // The length field has 12 bits, so longer names saturate at 0xfff instead of spilling into
        // the stage and flag bits above it.
        std::uint16_t flags = e.flags.value_or(static_cast<std::uint16_t>(std::min<std::size_t>(e.path.size(), 0xfff)));
        // Applied on top of an explicit flags value too, so the bit and the extra word written
        // below cannot disagree.
        if (e.extended) {
            flags |= 0x4000;
        }
        put_u16(out, flags);
        if (e.extended) {
            put_u16(out, *e.extended);
        }
        // Version 4 entries are a strip count, a suffix and a NUL, with no padding. Here path
        // holds the suffix alone, so the default flags give the suffix length, which is right only
        // when nothing of the previous path is kept.
        if (version == 4) {
            out.push_back(static_cast<std::uint8_t>(e.v4_strip));
            put_text(out, e.path);
            out.push_back(0);
        } else {
            put_text(out, e.path);
            out.push_back(0);
            // The NUL is already written, so this adds zero to seven bytes: "ab" gives 62 + 2 + 1
            // = 65 and is filled up to 72.
            while ((out.size() - start) % 8 != 0) {
                out.push_back(e.padding_fill);
            }
        }
    }
    // Extensions go in before the digest is taken, since the trailer covers everything ahead of
    // it. A malformed extension therefore still arrives under a matching checksum.
    out.insert(out.end(), extensions.begin(), extensions.end());
    if (hash == IndexHash::Sha256) {
        const auto digest = *base::sha256(out);
        out.insert(out.end(), digest.begin(), digest.end());
    } else {
        const auto digest = *base::sha1(out);
        out.insert(out.end(), digest.begin(), digest.end());
    }
    return out;
}

// Frames one extension as signature, big-endian payload length, payload. The signature is written
// unchecked and has to be four bytes long for the length to land where a reader looks for it.
Bytes extension(const std::string& signature, const std::string& payload) {
    Bytes out;
    put_text(out, signature);
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    put_text(out, payload);
    return out;
}

// A raw SHA-1-sized object id for cache-tree nodes. Such a payload stores the 20 bytes themselves,
// not their hex form.
std::string tree_hash() {
    return std::string(20, '\x11');
}

// Reads the fixture's index through the real file system. A failure to open the repository is
// returned as the result's error, so callers see one Result for both steps. The opened handle
// stays owned by the local `opened` until the read returns.
Result<RawIndex> read_repo_index(const GitFixture& repo) {
    auto opened = open_repo(repo.str());
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const auto fs = filesystem::NativeFileSystem::create();
    return merge::index_format::read(*fs, opened->get());
}

// `git ls-files -s` as "mode oid path" rows, the oracle for what the reader keeps.
std::vector<std::string> git_stage_rows(const GitFixture& repo) {
    std::vector<std::string> rows;
    for (const std::string& line : lines_of(repo.git({"ls-files", "-s"}))) {
        // "<mode> <oid> <stage>\t<path>"
        const auto tab = line.find('\t');
        // The offsets rest on a six-digit mode and a 40-digit SHA-1 id: mode at 0 to 5, id at 7 to
        // 46, then the stage, which is left out. The path is taken from the tab on, so spaces in
        // it do no harm.
        rows.push_back(line.substr(0, 6) + " " + line.substr(7, 40) + " " + line.substr(tab + 1));
    }
    return rows;
}

// Formats entries exactly as git_stage_rows does and in the reader's order, so comparing the two
// vectors checks order as well as content.
std::vector<std::string> reader_rows(const RawIndex& index) {
    std::vector<std::string> rows;
    for (const RawEntry& e : index.entries) {
        char mode[8];
        // Six octal digits with leading zeros match git's own column; the buffer leaves room for
        // them and the terminator.
        std::snprintf(mode, sizeof mode, "%06o", e.mode);
        rows.push_back(std::string(mode) + " " + e.oid + " " + e.path);
    }
    return rows;
}

// Requires both the code and the whole message to match. The ASSERT ends only this helper, not the
// calling test, so a loop over cases goes on after a failure; callers set SCOPED_TRACE to tell the
// cases apart.
void expect_refusal(const Result<RawIndex>& result, const std::string& message) {
    ASSERT_FALSE(result.has_value()) << "expected refusal: " << message;
    EXPECT_EQ(result.error().code(), ErrorCode::PreservationEvidenceMismatch);
    EXPECT_EQ(result.error().message(), message);
}

// --- Indexes written by git --------------------------------------------------------------------

TEST(StrictIndexReader, ReadsEveryVersionGitWrites) {
    // Git writes version 3 only for an index holding extended flags, which the reader refuses;
    // asked for 3 without them it writes 2. Hand-made version 3 indexes are read below.
    for (const std::string version : {"2", "4"}) {
        SCOPED_TRACE("version " + version);
        GitFixture repo;
        repo.write("a.txt", "a\n");
        repo.write("dir/sub/deep.txt", "deep\n");
        repo.write("dir/sub/deeper.txt", "deeper\n");
        repo.write("dir0", "sibling sorting after dir/\n");
        repo.write("run.sh", "#!/bin/sh\n");
        std::filesystem::permissions(repo.path() / "run.sh", std::filesystem::perms::owner_exec,
                                     std::filesystem::perm_options::add);
        std::filesystem::create_symlink("a.txt", repo.path() / "link");
        repo.commit_all("files");
        // Runs after the commit, so the same entries and their cache tree are rewritten in the
        // version under test. The two deep paths share a long prefix, which version 4 compresses.
        repo.git({"update-index", "--index-version", version});

        const RawIndex index = QVT_ASSERT_OK(read_repo_index(repo));
        EXPECT_EQ(index.version, static_cast<std::uint32_t>(std::stoi(version)));
        EXPECT_EQ(reader_rows(index), git_stage_rows(repo));
        // The commit wrote a cache tree; update-index keeps it valid.
        ASSERT_TRUE(index.cache_tree.has_value());
        // Guards the front() call below, which is undefined on an empty vector.
        ASSERT_FALSE(index.cache_tree->empty());
        // The root counts every entry beneath it: a.txt, two files in dir/sub, dir0, link and
        // run.sh make 6. A valid count also shows that the node was not invalidated.
        EXPECT_EQ(index.cache_tree->front(), (CacheTreeNode{"", 6}));
        EXPECT_NE(std::find(index.cache_tree->begin(), index.cache_tree->end(), CacheTreeNode{"dir/sub", 2}),
                  index.cache_tree->end());
    }
}

// Builds both shapes of a split index with git and requires the same answer for each. The second
// matters because the nameless entry would by itself earn the message about noncanonical entries.
TEST(StrictIndexReader, SplitIndexesAreRefusedNamingTheSetting) {
    // Without a change since the split, the split index holds no entry; after one, it holds a
    // nameless placeholder entry that only the shared index completes. Either way the refusal
    // names the setting, not the entry.
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "with a replaced entry" : "without entries");
        GitFixture repo;
        repo.commit_file("a.txt", "a\n", "one");
        repo.commit_file("b.txt", "b\n", "two");
        repo.git({"-c", "core.splitIndex=true", "update-index", "--split-index"});
        if (changed) {
            repo.write("a.txt", "changed\n");
            // The -c option holds for one command only, so the setting has to be given again here.
            repo.git({"-c", "core.splitIndex=true", "add", "a.txt"});
        }
        const auto raw = qvt::test::read_file(repo.path() / ".git" / "index");
        // Checks the premise first: if git had written an ordinary index, the refusal below would
        // fail for a reason that is hard to see. Neither file name contains "link", so a match
        // comes from the extension signature.
        ASSERT_NE(raw.find("link"), std::string::npos) << "git did not split the index";
        const auto result = read_repo_index(repo);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code(), ErrorCode::PreservationEvidenceMismatch);
        EXPECT_EQ(result.error().message(),
                  "Git index extension 'link' is unsupported (Git writes it when core.splitIndex is set)");
    }
}

// libgit2 reads neither a split nor a sparse index: every read of such a repository answers the
// setting that made the index, with the Git commands that make it one full file again, and those
// commands, run as written, make it readable.
TEST(RepositoryIndexForms, ASplitOrSparseIndexIsNamedWithTheCommandsThatMakeItWhole) {
    // One index form: the git arguments that create it, the signature that proves it was created,
    // the expected message with its {in} and {then} placeholders, and the commands that undo it.
    // The undo lists repeat the commands quoted in the message, so the two must be changed
    // together.
    struct Form {
        std::vector<std::string> make;
        std::string signature;
        std::string message;
        std::vector<std::vector<std::string>> undo;
    };
    const std::vector<Form> forms = {
        {{"-c", "core.splitIndex=true", "update-index", "--split-index"}, "link",
         "the Git index is a split index (core.splitIndex), which cannot be read here; `git config core.splitIndex "
         "false` then `git update-index --no-split-index`{in} make it one file again, then {then}",
         {{"config", "core.splitIndex", "false"}, {"update-index", "--no-split-index"}}},
        {{"sparse-checkout", "init", "--sparse-index"}, "sdir",
         "the Git index is a sparse index (index.sparse), which cannot be read here; `git sparse-checkout disable`{in} "
         "makes it a full index again, every tracked file checked out, then {then}",
         {{"sparse-checkout", "disable"}}},
    };
    const Git2Repository git = backend();
    for (const Form& form : forms) {
        SCOPED_TRACE(form.signature);
        GitFixture repo;
        repo.commit_file("a.txt", "a\n", "one");
        repo.git(form.make);
        ASSERT_NE(qvt::test::read_file(repo.path() / ".git" / "index").find(form.signature), std::string::npos);
        // Status goes through the libgit2 backend rather than the strict reader, hence
        // GitCommandFailed below instead of PreservationEvidenceMismatch.
        const auto status = git.status(repo.str());
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().code(), ErrorCode::GitCommandFailed);
        // Fills the two placeholders in a copy of the template. An empty `in` removes {in}
        // altogether, which gives the wording of an error that has not been placed yet.
        const auto told = [&](const std::string& in, const std::string& then) {
            std::string text = form.message;
            text.replace(text.find("{in}"), 4, in);
            text.replace(text.find("{then}"), 6, then);
            return text;
        };
        EXPECT_EQ(status.error().message(), told("", "run the command again"));
        // The error carries the repository it could not read, for the caller that knows it as the user
        // does to place the commands there and say what goes on.
        EXPECT_EQ(std::filesystem::path(git::failed_repository(status.error()).value_or("")).lexically_normal(),
                  (repo.path() / "").lexically_normal());
        // Placing the error rewrites where the commands run and what follows, but must keep the
        // repository path it carries, as the check after the message confirms.
        const auto placed = git::failure_placed(status.error(), "libs/b", "`qvt merge --continue` goes on");
        EXPECT_EQ(placed.message(), told(" in 'libs/b'", "`qvt merge --continue` goes on"));
        EXPECT_EQ(git::failed_repository(placed), git::failed_repository(status.error()));
        // Runs the advice itself, then reads status again: success shows that the index became
        // readable, and a clean result that the commands left no changes behind.
        for (const auto& step : form.undo) repo.git(step);
        EXPECT_FALSE(QVT_ASSERT_OK(git.status(repo.str())).dirty);
    }
}

// Resolves a real conflict and commits it, which leaves a REUC extension in the index. The reader
// has to accept that, since it is history about a finished merge and no entry is conflicted any
// more.
TEST(StrictIndexReader, ReadsPastTheResolveUndoRecordOfACommittedResolution) {
    GitFixture repo;
    repo.commit_file("f.txt", "base\n", "base");
    repo.git({"checkout", "-q", "-b", "side"});
    repo.commit_file("f.txt", "side\n", "side");
    repo.git({"checkout", "-q", "main"});
    repo.commit_file("f.txt", "main\n", "main");
    // The merge must stop here: both branches changed the same line of f.txt, and without a
    // conflict there would be no resolution to record.
    EXPECT_NE(repo.try_git({"merge", "-q", "side"}).exit_code, 0);
    repo.write("f.txt", "resolved\n");
    repo.git({"add", "f.txt"});
    repo.git({"commit", "-q", "--no-edit"});
    const auto raw = qvt::test::read_file(repo.path() / ".git" / "index");
    ASSERT_NE(raw.find("REUC"), std::string::npos) << "git no longer keeps the resolve-undo record";

    const RawIndex index = QVT_ASSERT_OK(read_repo_index(repo));
    EXPECT_EQ(reader_rows(index), git_stage_rows(repo));
}

TEST(StrictIndexReader, RefusesExtensionsNamingTheSettingThatWroteThem) {
    struct Case {
        std::vector<std::string> make;
        std::string signature;
        std::string setting;
    };
    const std::vector<Case> cases = {
        {{"-c", "core.untrackedCache=true", "status", "--porcelain"}, "UNTR", "core.untrackedCache"},
        {{"-c", "index.recordEndOfIndexEntries=true", "update-index", "--force-write-index"}, "EOIE",
         "index.recordEndOfIndexEntries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signature);
        GitFixture repo;
        repo.commit_file("a.txt", "a\n", "one");
        repo.write("untracked.txt", "u\n");
        repo.git(c.make);
        const auto result = read_repo_index(repo);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code(), ErrorCode::PreservationEvidenceMismatch);
        // Signature and setting are looked for separately, so the wording between them is left
        // open here.
        EXPECT_NE(result.error().message().find("Git index extension '" + c.signature + "' is unsupported"),
                  std::string::npos)
            << result.error().message();
        EXPECT_NE(result.error().message().find(c.setting), std::string::npos) << result.error().message();
    }
}

// Each state is produced by git itself and ends in one shared message, because the reader does not
// say which flag or stage it met.
TEST(StrictIndexReader, RefusesConflictedAndFlaggedEntriesGitWrites) {
    struct Case {
        std::string name;
        std::vector<std::vector<std::string>> make;
    };
    // new.txt is written for each case, but only intent-to-add uses it; in the others it stays
    // untracked and does not enter the index.
    const std::vector<Case> cases = {
        {"skip-worktree", {{"update-index", "--skip-worktree", "a.txt"}}},
        {"assume-unchanged", {{"update-index", "--assume-unchanged", "a.txt"}}},
        {"intent-to-add", {{"add", "-N", "new.txt"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GitFixture repo;
        repo.commit_file("a.txt", "a\n", "one");
        repo.write("new.txt", "new\n");
        for (const auto& command : c.make) {
            repo.git(command);
        }
        expect_refusal(read_repo_index(repo), "Git index contains a conflicted, flagged, or noncanonical entry");
    }
    GitFixture conflicted;
    conflicted.commit_file("f.txt", "base\n", "base");
    conflicted.git({"checkout", "-q", "-b", "side"});
    conflicted.commit_file("f.txt", "side\n", "side");
    conflicted.git({"checkout", "-q", "main"});
    conflicted.commit_file("f.txt", "main\n", "main");
    // The failed merge leaves f.txt in the index at stages 1, 2 and 3 instead of stage 0.
    EXPECT_NE(conflicted.try_git({"merge", "-q", "side"}).exit_code, 0);
    expect_refusal(read_repo_index(conflicted), "Git index contains a conflicted, flagged, or noncanonical entry");
}

// Keeps an absent index apart from an unacceptable one: the first is an IoError, the second a
// PreservationEvidenceMismatch.
TEST(StrictIndexReader, AMissingIndexFileIsAnIoError) {
    GitFixture repo;  // `git init` writes no index
    const auto result = read_repo_index(repo);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), ErrorCode::IoError);
}

// --- Hand-made indexes --------------------------------------------------------------------------

TEST(StrictIndexReader, EmptyIndexOfEitherHashReadsAsNothing) {
    for (const IndexHash hash : {IndexHash::Sha1, IndexHash::Sha256}) {
        const Bytes bytes = hand_index(2, {}, {}, hash);
        // The header takes 12 bytes (signature, version, count), so the smallest index is 32 bytes
        // with SHA-1 and 44 with SHA-256. The truncation cases in the next test sit one byte below
        // each.
        ASSERT_EQ(bytes.size(), 12 + static_cast<std::size_t>(hash));
        const RawIndex index = QVT_ASSERT_OK(merge::index_format::parse(bytes, hash));
        EXPECT_TRUE(index.entries.empty());
        // Without a TREE extension the optional is unset, which differs from a tree holding no
        // nodes.
        EXPECT_FALSE(index.cache_tree.has_value());
        EXPECT_EQ(index.version, 2U);
    }
}

// Gives the parser one malformed index per case and expects the message for that defect. Where
// bytes are altered after hand_index has run, the trailer is computed again, unless the trailer is
// itself the defect; otherwise a checksum mismatch could hide the fault being tested.
TEST(StrictIndexReader, RefusesBrokenFraming) {
    Bytes zero_trailer = hand_index(2, {{"a"}});
    std::fill(zero_trailer.end() - 20, zero_trailer.end(), 0);
    Bytes bad_signature = hand_index(2, {});
    bad_signature[0] = 'X';
    {
        // This index has no entries, so the digest covers just the 12 header bytes and is written
        // straight after them.
        const auto digest = *base::sha1(std::span(bad_signature).first(12));
        std::copy(digest.begin(), digest.end(), bad_signature.begin() + 12);
    }
    Bytes short_count = hand_index(2, {{"a"}});
    // Byte 11 is the low byte of the big-endian count in bytes 8 to 11. After the one 64-byte
    // entry only the 20-byte trailer is left, too little for the 62 fixed bytes of a second.
    short_count[11] = 2;  // two entries announced, one present
    {
        const auto digest = *base::sha1(std::span(short_count).first(short_count.size() - 20));
        std::copy(digest.begin(), digest.end(), short_count.end() - 20);
    }
    struct Case {
        std::string name;
        Bytes bytes;
        IndexHash hash;
        std::string message;
    };
    // The rows differ from a valid index in as little as possible. Padding is tested with "ab"
    // because "a" has none to spoil, and the extended flags are zero so that the extended bit
    // alone causes the refusal.
    const std::vector<Case> cases = {
        {"31 bytes, sha1", Bytes(31, 0), IndexHash::Sha1, "Git index is truncated"},
        {"43 bytes, sha256", Bytes(43, 0), IndexHash::Sha256, "Git index is truncated"},
        {"sha1 index read as sha256", hand_index(2, {{"a"}}), IndexHash::Sha256,
         "Git index trailer checksum does not match"},
        {"zero trailer", zero_trailer, IndexHash::Sha1, "Git index trailer checksum does not match"},
        {"signature", bad_signature, IndexHash::Sha1, "Git index signature is not DIRC"},
        {"version 1", hand_index(1, {}), IndexHash::Sha1, "Git index version 1 is unsupported"},
        {"version 5", hand_index(5, {}), IndexHash::Sha1, "Git index version 5 is unsupported"},
        {"count beyond the entries", short_count, IndexHash::Sha1, "Git index framing is truncated"},
        {"v2 extended flags", hand_index(2, {{.path = "a", .extended = 0}}), IndexHash::Sha1,
         "version 2 index has extended flags"},
        {"v3 extended bit", hand_index(3, {{.path = "a", .extended = 0}}), IndexHash::Sha1,
         "Git index contains a conflicted, flagged, or noncanonical entry"},
        {"nonzero padding", hand_index(2, {{.path = "ab", .padding_fill = 1}}), IndexHash::Sha1,
         "Git index entry padding is not zero"},
        {"length flag", hand_index(2, {{.path = "abc", .flags = 2}}), IndexHash::Sha1,
         "Git index path length flag does not match"},
        {"v4 first prefix", hand_index(4, {{.path = "a", .v4_strip = 1}}), IndexHash::Sha1,
         "version 4 index path prefix is invalid"},
        {"stage 2", hand_index(2, {{.path = "a", .flags = 0x2001}}), IndexHash::Sha1,
         "Git index contains a conflicted, flagged, or noncanonical entry"},
        {"gitlink-less directory mode", hand_index(2, {{.path = "a", .mode = 040000}}), IndexHash::Sha1,
         "Git index contains a conflicted, flagged, or noncanonical entry"},
        {"same path twice", hand_index(2, {{"a"}, {"a"}}), IndexHash::Sha1,
         "Git index entries are not strictly ordered"},
        {"a/b before a", hand_index(2, {{"a/b"}, {"a"}}), IndexHash::Sha1,
         "Git index entries are not strictly ordered"},
        {"unknown extension", hand_index(2, {}, extension("ZZZZ", "")), IndexHash::Sha1,
         "Git index extension 'ZZZZ' is unsupported"},
        {"split index", hand_index(2, {}, extension("link", std::string(20, 'x'))), IndexHash::Sha1,
         "Git index extension 'link' is unsupported (Git writes it when core.splitIndex is set)"},
        {"split index behind an unknown extension, with a nameless entry", hand_index(2, {{.path = ""}}, [] {
             // The unknown extension comes first and the entry has no name, yet the expected
             // message is about the split index. The reader must therefore look through all
             // extensions for 'link' before it reports either of the others.
             Bytes two = extension("ZZZZ", "");
             const Bytes link = extension("link", std::string(20, 'x'));
             two.insert(two.end(), link.begin(), link.end());
             return two;
         }()),
         IndexHash::Sha1, "Git index extension 'link' is unsupported (Git writes it when core.splitIndex is set)"},
        {"nameless entry without a split", hand_index(2, {{.path = ""}}), IndexHash::Sha1,
         "Git index contains a conflicted, flagged, or noncanonical entry"},
        {"file-system monitor", hand_index(2, {}, extension("FSMN", "")), IndexHash::Sha1,
         "Git index extension 'FSMN' is unsupported (Git writes it when core.fsmonitor is set)"},
        {"sparse directories", hand_index(2, {}, extension("sdir", "")), IndexHash::Sha1,
         "Git index extension 'sdir' is unsupported (Git writes it when index.sparse is set)"},
        {"offset table", hand_index(2, {}, extension("IEOT", "")), IndexHash::Sha1,
         "Git index extension 'IEOT' is unsupported (Git writes it when index.recordOffsetTable or index.threads "
         "is set)"},
        {"truncated extension", [] {
             // The explicit length 6 is needed because the payload starts with a NUL, which would
             // otherwise end the string at once.
             Bytes ext = extension("TREE", std::string("\0-1 0\n", 6));
             // Drops the last payload byte while the length field still says 6. hand_index then
             // hashes the shortened bytes, so the checksum matches and the framing is what fails.
             ext.pop_back();
             return hand_index(2, {}, ext);
         }(),
         IndexHash::Sha1, "Git index framing is truncated"},
        {"second cache tree", hand_index(2, {}, [] {
             // Both trees are well formed, an invalidated root without children, so the repetition
             // alone is at fault.
             Bytes two = extension("TREE", std::string("\0-1 0\n", 6));
             const Bytes again = extension("TREE", std::string("\0-1 0\n", 6));
             two.insert(two.end(), again.begin(), again.end());
             return two;
         }()),
         IndexHash::Sha1, "Git index extension 'TREE' is unsupported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refusal(merge::index_format::parse(c.bytes, c.hash), c.message);
    }
}

TEST(StrictIndexReader, PathsAreCanonicalOrRefused) {
    // Covers an empty component in the middle, at the end and at the start, and the components "."
    // and "..".
    for (const std::string path : {"a//b", "a/", "./a", "a/../b", "/a"}) {
        SCOPED_TRACE(path);
        expect_refusal(merge::index_format::parse(hand_index(2, {{path}}), IndexHash::Sha1),
                       "Git index contains a conflicted, flagged, or noncanonical entry");
    }
    // Dots are refused only as a whole component, so ".a" and "a..b" pass. The list must be in
    // byte order to be accepted: '.' (0x2e) sorts before '/' (0x2f), which puts "a..b" ahead of
    // "a/b".
    const RawIndex index =
        QVT_ASSERT_OK(merge::index_format::parse(hand_index(2, {{".a"}, {"a"}, {"a..b"}, {"a/b"}}), IndexHash::Sha1));
    ASSERT_EQ(index.entries.size(), 4U);
    EXPECT_EQ(index.entries[3].path, "a/b");
    std::string ab;
    for (int i = 0; i < 20; ++i) {
        ab += "ab";
    }
    // The object id is lowercase hex of the raw bytes: twenty times 0xab gives 40 characters.
    EXPECT_EQ(index.entries[0].oid, ab);
}

TEST(StrictIndexReader, LongPathsCarryTheSaturatedLengthFlag) {
    // 4095 is the first length whose flag equals the saturated value 0xfff, and 5000 is well
    // beyond it. In both cases the flag no longer gives the length, so the path has to be read up
    // to its NUL.
    for (const std::size_t length : {std::size_t{4095}, std::size_t{5000}}) {
        SCOPED_TRACE(length);
        const std::string path(length, 'p');
        const RawIndex index = QVT_ASSERT_OK(merge::index_format::parse(hand_index(2, {{path}}), IndexHash::Sha1));
        ASSERT_EQ(index.entries.size(), 1U);
        EXPECT_EQ(index.entries[0].path, path);
        EXPECT_EQ(index.entries[0].flags, 0x0fff);
    }
    // 4094 bytes must say 4094, not the saturated value.
    expect_refusal(merge::index_format::parse(hand_index(2, {{.path = std::string(4094, 'p'), .flags = 0x0fff}}),
                                              IndexHash::Sha1),
                   "Git index path length flag does not match");
}

// Symbolic link (0120000) and gitlink (0160000) modes are accepted beside regular files. The REUC
// payload is just a name and its NUL, not a full record, so the reader must pass over it without
// parsing it.
TEST(StrictIndexReader, VersionThreeWithoutExtendedFlagsAndAResolveUndoRecord) {
    const RawIndex index = QVT_ASSERT_OK(merge::index_format::parse(
        hand_index(3, {{.path = "a", .mode = 0120000}, {.path = "b", .mode = 0160000}},
                   extension("REUC", std::string("a\0", 2))),
        IndexHash::Sha1));
    EXPECT_EQ(index.version, 3U);
    ASSERT_EQ(index.entries.size(), 2U);
    EXPECT_EQ(index.entries[1].mode, 0160000U);
    EXPECT_FALSE(index.cache_tree.has_value());
}

// The first entry fills bytes 12 to 75 and the second starts at 76. A reader that skipped a full
// eight bytes for an already aligned entry would start the second one in the wrong place.
TEST(StrictIndexReader, PaddingEndsAtTheEightByteBoundary) {
    // 62 fixed bytes, one path byte and its NUL fill 64 exactly: no padding follows, so the
    // next entry starts right after the NUL.
    const RawIndex index = QVT_ASSERT_OK(merge::index_format::parse(hand_index(2, {{"a"}, {"b"}}), IndexHash::Sha1));
    ASSERT_EQ(index.entries.size(), 2U);
    EXPECT_EQ(index.entries[1].path, "b");
}

// Traced: "dir/a" less one byte is "dir/", plus "b" gives "dir/b", 5 bytes; stripping nothing and
// adding "/c" gives "dir/b/c", 7 bytes. Each path builds on the full one before it, not on the
// written suffix.
TEST(StrictIndexReader, VersionFourPathsShareTheirPrefix) {
    // In version 4 the builder writes `path` as the suffix after stripping `v4_strip` bytes of
    // the previous path, so the length flags name the full paths.
    const RawIndex index = QVT_ASSERT_OK(merge::index_format::parse(
        hand_index(4, {{.path = "dir/a"}, {.path = "b", .flags = 5, .v4_strip = 1}, {.path = "/c", .flags = 7}}),
        IndexHash::Sha1));
    ASSERT_EQ(index.entries.size(), 3U);
    EXPECT_EQ(index.entries[1].path, "dir/b");
    EXPECT_EQ(index.entries[2].path, "dir/b/c");
    // Stripping more than the previous path holds is refused.
    expect_refusal(merge::index_format::parse(
                       hand_index(4, {{.path = "a"}, {.path = "b", .flags = 1, .v4_strip = 2}}), IndexHash::Sha1),
                   "version 4 index path prefix is invalid");
}

TEST(StrictIndexReader, CacheTreePayloads) {
    const std::string h = tree_hash();
    // Writes a node's text part: name, NUL, entry count, space, subtree count, newline. Counts are
    // strings so that malformed ones can be written too. The caller appends the hash, which
    // follows only when the entry count is not negative.
    const auto node = [](const std::string& name, const std::string& entries, const std::string& subtrees) {
        return name + std::string(1, '\0') + entries + " " + subtrees + "\n";
    };
    // root (2 subtrees) -> qvt.conf (1 subtree) -> markers, then src, in pre-order.
    const std::string good = node("", "5", "2") + h + node("qvt.conf", "-1", "1") + node("markers", "1", "0") + h +
                             node("src", "+2", "0") + h;
    const auto nodes =
        QVT_ASSERT_OK(merge::index_format::parse_cache_tree(Bytes(good.begin(), good.end()), IndexHash::Sha1));
    // Names in the payload are single components; the parser joins them to their parents, so
    // "markers" comes out as "qvt.conf/markers". "+2" is read as 2, and the -1 node has no hash,
    // so the next node begins right after its newline.
    EXPECT_EQ(nodes, (std::vector<CacheTreeNode>{{"", 5}, {"qvt.conf", -1}, {"qvt.conf/markers", 1}, {"src", 2}}));

    struct Case {
        std::string name;
        std::string payload;
        std::string message;
    };
    // Some rows depend on lengths: 2147483648 is one more than a signed 32-bit integer holds,
    // "missing subtree" announces a child and then ends before any name, and "short hash" has 3 of
    // the 20 bytes that a count of 1 calls for.
    const std::vector<Case> cases = {
        {"named root", node("root", "-1", "0"), "cache-tree node path is noncanonical"},
        {"child with slash", node("", "-1", "1") + node("a/b", "-1", "0"), "cache-tree node path is noncanonical"},
        {"child dot-dot", node("", "-1", "1") + node("..", "-1", "0"), "cache-tree node path is noncanonical"},
        {"entry count -2", node("", "-2", "0"), "cache-tree entry count is invalid"},
        {"negative subtrees", node("", "-1", "-1"), "cache-tree subtree count is invalid"},
        {"embedded space", std::string("\0-1 1 2\n", 8), "cache-tree count is invalid"},
        {"lone sign", node("", "-", "0"), "cache-tree count is invalid"},
        {"out of range", node("", "2147483648", "0"), "cache-tree count is invalid"},
        {"not utf-8", node("", "\xff", "0"), "cache-tree count is not ASCII"},
        {"trailing bytes", node("", "-1", "0") + "x", "cache-tree payload has trailing bytes"},
        {"missing subtree", node("", "-1", "1"), "Git index delimiter is missing"},
        {"short hash", node("", "1", "0") + "abc", "Git index framing is truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result =
            merge::index_format::parse_cache_tree(Bytes(c.payload.begin(), c.payload.end()), IndexHash::Sha1);
        // Checked by hand because expect_refusal takes a Result holding a RawIndex, while this
        // parser returns the node list.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code(), ErrorCode::PreservationEvidenceMismatch);
        EXPECT_EQ(result.error().message(), c.message);
    }
}

// For a managed file, the cache-tree nodes of the root and of each directory above it must read
// -1, here "" and "qvt.conf". A count left valid there would vouch for a tree that predates the
// managed change.
TEST(StrictIndexReader, ManagedTreeInvalidationConcernsTheRootAndAncestorsOnly) {
    const std::vector<std::string> managed = {"qvt.conf/qvt.lock.yml"};
    // Only the cache tree is filled in; with no entries present, the outcome depends on the nodes
    // and the managed paths alone.
    const auto with_tree = [](std::vector<CacheTreeNode> nodes) {
        RawIndex index;
        index.cache_tree = std::move(nodes);
        return index;
    };
    // Unrelated nodes may stay valid: a sibling sharing the prefix and a subdirectory.
    QVT_ASSERT_OK(merge::index_format::require_managed_tree_invalidation(
        with_tree({{"", -1}, {"qvt.conf", -1}, {"qvt.config", 3}, {"qvt.conf/markers", 1}}), managed));
    // Each list leaves just one of the two required nodes valid, first the root and then the
    // ancestor, so neither check can stand in for the other.
    for (const auto& nodes : std::vector<std::vector<CacheTreeNode>>{{{"", 4}, {"qvt.conf", -1}},
                                                                     {{"", -1}, {"qvt.conf", 2}}}) {
        const auto result = merge::index_format::require_managed_tree_invalidation(with_tree(nodes), managed);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "cache-tree root or managed ancestor was not invalidated");
    }
    // No cache tree, or nothing managed: nothing to require.
    QVT_ASSERT_OK(merge::index_format::require_managed_tree_invalidation(RawIndex{}, managed));
    // A valid root is acceptable here because no managed path demands its invalidation.
    QVT_ASSERT_OK(merge::index_format::require_managed_tree_invalidation(with_tree({{"", 4}}), {}));
}

}  // namespace
}  // namespace qvt::git::test
