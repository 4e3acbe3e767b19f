/*
 * Exercises the store that keeps a merge's record in `.qvt/merge/<id>.yaml`: creating, loading,
 * rewriting and archiving it, with the refusals and the crash behaviour of those steps. Most tests
 * build a StoreWorkspace, put a record on disk, take a snapshot of it, and hand that snapshot back
 * for a commit or an archive, which must refuse once the bytes on disk no longer match. Rewrites
 * go through `lifecycle::transition::prepare` and then `commit`, and a snapshot serves for one
 * successful commit only. To reach moments between two filesystem calls, forwarding services wrap
 * the native one and tamper with files, log names or fake answers. The closing sweeps stop the
 * same operations at fault points, check what is left on disk, and run them again to the end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "filesystem/native.hpp"
#include "merge/lifecycle/reduce.hpp"
#include "merge/store/record_store.hpp"
#include "merge_record/store/name_bounds.hpp"
#include "support/ended_process.hpp"
#include "support/fault_sweep.hpp"
#include "support/fs_forwarding.hpp"
#include "support/merge_records.hpp"
#include "support/temp_dir.hpp"
#include "yaml/value_writer.hpp"

namespace qvt::merge::store {
namespace {

namespace fs = std::filesystem;
namespace mv1 = merge_record::v1;
using authority::OperationTransition;
using authority::V1Transition;
using model::ErrorCode;

// A failed rendering is recorded as a nonfatal failure and gives an empty string, so the calling
// test goes on and reports its own mismatch too.
std::string text_of(const mv1::MergeOperationRecordV1& record) {
    auto text = mv1::render_record(record);
    EXPECT_TRUE(text.has_value());
    return text ? *text : std::string();
}

// Hashes the text byte for byte, with no normalising of line ends or YAML. That is what lets tests
// compare it with a snapshot's `source_sha256`, where a single added comment must count as a
// change.
base::Sha256Digest digest_of(const std::string& text) {
    return *base::sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Checks the code and the exact message together, since many different refusals share one code and
// only the text tells which check fired. A result that holds a value ends this helper at the
// ASSERT, before `error()` is touched, but the calling test carries on.
template <typename T>
void expect_error(const model::Result<T>& result, ErrorCode code, const std::string& message) {
    ASSERT_FALSE(result.has_value()) << "expected: " << message;
    EXPECT_EQ(result.error().code(), code);
    EXPECT_EQ(result.error().message(), message);
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Gives the process id in the form it has inside a temporary's name: lower-case hex padded to
// eight digits, so 4194304 becomes "00400000". A 32-bit value never needs more than eight, so nine
// chars hold it with its terminator.
std::string own_pid_hex() {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", own_pid());
    return digits;
}

// The transition these tests use whenever they need a real rewrite: it takes an awaiting record to
// `Executing`, so the bytes before and after differ.
V1Transition resume_execution() { return V1Transition{OperationTransition{OperationTransition::ResumeExecution{}}}; }

// A workspace root (canonical) with `.qvt/merge` and the store over the native service.
struct StoreWorkspace {
    // The order of these members matters, as they are initialised from top to bottom: the
    // directory must exist before `canonical` can resolve it, and the store and the lease are
    // built from members above them. Destruction runs the other way, so the lease goes before its
    // directory.
    test::TempDir tmp;
    // Made canonical because expected messages and paths are built from `root`, and a temporary
    // directory may itself be reached through a link. Such a link would otherwise look like the
    // link refusals tested below.
    fs::path root = fs::canonical(tmp.path());
    filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
    CheckedV1Store store{native};
    test::RootLease lease{root};

    // Makes only `.qvt/merge`. The `done` directory is left out on purpose, because archive tests
    // start from its absence or arrange it themselves.
    StoreWorkspace() { fs::create_directories(root / ".qvt" / "merge"); }
    [[nodiscard]] fs::path open(const std::string& id = "merge-1") const {
        return root / ".qvt" / "merge" / (id + ".yaml");
    }
    [[nodiscard]] fs::path done(const std::string& id = "merge-1") const {
        return root / ".qvt" / "merge" / "done" / (id + ".yaml");
    }
    [[nodiscard]] std::vector<std::string> merge_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root / ".qvt" / "merge")) {
            names.push_back(entry.path().filename().string());
        }
        // A directory iterator gives names in no set order, so they are sorted before being
        // compared with an expected list.
        std::ranges::sort(names);
        return names;
    }
    // The snapshot of the text as the store reads it from the open path.
    [[nodiscard]] StoredOpenRecord place(const std::string& text, const std::string& id = "merge-1") const {
        // Writes with the test's own helper and then reads through the store, so the digest, path
        // and unknown fields in the snapshot are the store's own findings and not values made up
        // here.
        test::write_file(open(id), text);
        auto loaded = store.load_open(root, id);
        // The nonfatal form is needed because a fatal gtest assertion can only return from a void
        // function. The streamed `error()` is evaluated only when the check fails, so it is not
        // called on a result that holds a value.
        EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
        return loaded ? *loaded : StoredOpenRecord{};
    }
    // Runs the usual two steps, reducing the transition against the snapshot and then committing
    // the outcome, and returns the commit's result unjudged, so that callers can expect a success
    // or a refusal. The snapshot is taken by const reference, which lets a test try a spent one
    // again.
    [[nodiscard]] model::Result<StoredOpenRecord> resume(const StoredOpenRecord& from) const {
        auto prepared = lifecycle::transition::prepare(lease, from, resume_execution());
        EXPECT_TRUE(prepared.has_value()) << prepared.error().message();
        return store.commit(lease, from, std::move(*prepared).into_store_rewrite());
    }
};

TEST(RecordStore, CreateLoadCommitAndReload) {
    StoreWorkspace ws;
    const mv1::MergeOperationRecordV1 record = test::awaiting_record();
    auto created = ws.store.create_open(ws.lease, ws.root, record);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    EXPECT_EQ(created->record, record);
    EXPECT_EQ(created->open_path, ws.open());
    // The expected digest is taken from the file on disk, not from a rendering of the record, so
    // it proves that the snapshot describes the bytes really written.
    EXPECT_EQ(created->source_sha256, digest_of(test::read_file(ws.open())));

    auto loaded = ws.store.load_open(ws.root, "merge-1");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    // Creating and loading must give snapshots of the same source, so a caller may commit from
    // what `create_open` returned without reading the file again.
    EXPECT_TRUE(loaded->same_source_as(*created));

    auto committed = ws.resume(*loaded);
    ASSERT_TRUE(committed.has_value()) << committed.error().message();
    EXPECT_EQ(committed->record.state, mv1::OperationState::Executing);
    EXPECT_EQ(committed->record.writer_version, lifecycle::current_writer_version());
    EXPECT_EQ(committed->source_sha256, digest_of(test::read_file(ws.open())));
    EXPECT_NE(committed->source_sha256, loaded->source_sha256);
    // Only the record is left in the directory: the temporary became it.
    EXPECT_EQ(ws.merge_entries(), std::vector<std::string>{"merge-1.yaml"});

    // The old snapshot is spent: a second transition from it is refused and writes nothing.
    const std::string published = test::read_file(ws.open());
    // `loaded` still carries the digest of the awaiting text, while the file now holds the
    // executing one. The refusal therefore comes from the byte check, although the record's own
    // state would also make a repeated resume pointless.
    expect_error(ws.resume(*loaded), ErrorCode::MergeRecoveryRequired, "checked v1 source bytes changed before commit");
    EXPECT_EQ(test::read_file(ws.open()), published);

    // A copy is handed to `reload_unchanged`, so that `committed` stays as it was and can be
    // compared with the reloaded snapshot.
    StoredOpenRecord reloaded = *committed;
    const auto unchanged = ws.store.reload_unchanged(reloaded);
    ASSERT_TRUE(unchanged.has_value()) << unchanged.error().message();
    EXPECT_TRUE(reloaded.same_source_as(*committed));
    // A trailing YAML comment leaves the decoded record the same and changes only the bytes, which
    // shows that the reload judges bytes and not content.
    test::write_file(ws.open(), published + "# touched\n");
    expect_error(ws.store.reload_unchanged(reloaded), ErrorCode::MergeRecoveryRequired,
                 "checked v1 source bytes changed across physical execution");
}

TEST(RecordStore, IdentifiersOutsideTheRuleAreRefusedBeforeAnyCall) {
    StoreWorkspace ws;
    // The set covers an empty name, the two dot names, a path separator, a space and a climb out
    // of the directory. Any of the path-like ones, if joined to the directory unchecked, would
    // name a place other than a record file.
    for (const std::string id : {"", ".", "..", "a/b", "a b", "../merge-1"}) {
        auto record = test::awaiting_record();
        // `create_open` takes the identifier from the record itself and `load_open` takes it as an
        // argument, so both ways in are tried with the same value and must give the same message.
        record.merge_id = id;
        const std::string message = "invalid merge record id '" + id + "'";
        expect_error(ws.store.create_open(ws.lease, ws.root, record), ErrorCode::MergeRecoveryRequired, message);
        expect_error(ws.store.load_open(ws.root, id), ErrorCode::MergeRecoveryRequired, message);
        // Refused before the filesystem: even a missing root gives the identifier refusal.
        expect_error(ws.store.load_open(ws.root / "missing", id), ErrorCode::MergeRecoveryRequired, message);
    }
    // Neither a record nor a temporary may remain, which shows that the refused creations stopped
    // before they wrote.
    EXPECT_TRUE(ws.merge_entries().empty());
}

TEST(RecordStore, CreateNeverReplacesWhateverIsAtTheOpenPath) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    // The dangling link matters most: an existence test that follows links would find nothing
    // there and let the creation go ahead. All three must draw the same "already exists" refusal.
    const std::vector<Case> cases = {
        {"a record", [](const fs::path& at) { test::write_file(at, "keep me\n"); }},
        {"a directory", [](const fs::path& at) { fs::create_directory(at); }},
        {"a dangling link", [](const fs::path& at) { fs::create_symlink("nowhere.yaml", at); }},
    };
    for (const Case& c : cases) {
        StoreWorkspace ws;
        c.make(ws.open());
        expect_error(ws.store.create_open(ws.lease, ws.root, test::awaiting_record()), ErrorCode::MergeRecoveryRequired,
                     "merge record 'merge-1' already exists");
        // The single entry proves two things at once: what was there is still there, and the
        // refused creation left no temporary beside it.
        EXPECT_EQ(ws.merge_entries(), std::vector<std::string>{"merge-1.yaml"}) << c.name;
        // `symlink_status` looks at the entry itself and does not follow it, so only the regular
        // file has its content compared. The directory and the dangling link are covered by the
        // listing above.
        if (fs::is_regular_file(fs::symlink_status(ws.open()))) {
            EXPECT_EQ(test::read_file(ws.open()), "keep me\n");
        }
    }
}

TEST(RecordStore, ReadsRefuseLinksOtherKindsAndForeignRecords) {
    const std::string text = text_of(test::awaiting_record());
    {
        // `.qvt` reached through a link: the canonical path of the record differs.
        StoreWorkspace ws;
        // The link's target holds a complete, valid record at the matching place, so a read that
        // followed the link would succeed. Only the comparison of paths can refuse it.
        test::TempDir elsewhere;
        fs::create_directories(elsewhere.path() / "merge");
        test::write_file(elsewhere.path() / "merge" / "merge-1.yaml", text);
        fs::remove_all(ws.root / ".qvt");
        fs::create_symlink(elsewhere.path(), ws.root / ".qvt");
        expect_error(ws.store.load_open(ws.root, "merge-1"), ErrorCode::MergeRecordUnreadable,
                     "record path '" + ws.open().string() + "' traverses a symbolic link");
    }
    {
        // `.qvt/merge` itself a link.
        StoreWorkspace ws;
        test::TempDir elsewhere;
        test::write_file(elsewhere.path() / "merge-1.yaml", text);
        fs::remove_all(ws.root / ".qvt" / "merge");
        fs::create_symlink(elsewhere.path(), ws.root / ".qvt" / "merge");
        expect_error(ws.store.load_open(ws.root, "merge-1"), ErrorCode::MergeRecordUnreadable,
                     "record path '" + ws.open().string() + "' traverses a symbolic link");
    }
    {
        StoreWorkspace ws;
        // A directory has the right name and the right parent here, so the refusal must come from
        // the kind of the entry.
        fs::create_directory(ws.open());
        expect_error(ws.store.load_open(ws.root, "merge-1"), ErrorCode::MergeRecordUnreadable,
                     "record path '" + ws.open().string() + "' is not a regular file");
    }
    {
        // Another merge's record under this name.
        StoreWorkspace ws;
        // The text is valid but its `merge_id` is "merge-1", while the file is named for
        // "merge-2". Accepting it would let a copied file drive the wrong merge.
        test::write_file(ws.open("merge-2"), text);
        expect_error(ws.store.load_open(ws.root, "merge-2"), ErrorCode::MergeRecordUnreadable,
                     "v1 record id does not match its file name");
    }
    {
        StoreWorkspace ws;
        // The opened flow sequence is never closed, so this is not well-formed YAML. Only the
        // start of the message is compared, because what follows it is detail from the parser.
        test::write_file(ws.open(), "schema: [\n");
        auto loaded = ws.store.load_open(ws.root, "merge-1");
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().code(), ErrorCode::MergeRecordUnreadable);
        EXPECT_TRUE(loaded.error().message().starts_with("v1 decode failed: Raw(")) << loaded.error().message();
    }
    {
        StoreWorkspace ws;
        // An absent file answers `IoError` and not `MergeRecordUnreadable`, so a caller can tell a
        // record that is not there from one that is there and damaged.
        auto missing = ws.store.load_open(ws.root, "merge-1");
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error().code(), ErrorCode::IoError);
    }
    {
        // A snapshot is only made of a file in the canonical `.qvt/merge`.
        StoreWorkspace ws;
        // The bytes are valid and nothing is written at the given path, so the location alone must
        // bring the refusal.
        auto outside = from_open_bytes_in(*ws.native, ws.root, ws.root / "merge-1.yaml",
                                          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        ASSERT_FALSE(outside.has_value());
        EXPECT_EQ(outside.error().message(), "v1 record is not at its canonical open location");
    }
}

TEST(RecordStore, CommitRefusesAStaleOrForeignSourceAndWritesNothing) {
    StoreWorkspace ws;
    const StoredOpenRecord snapshot = ws.place(text_of(test::awaiting_record()));
    const std::string original = test::read_file(ws.open());

    // One byte edited after the load: refused, the edited file stays.
    const std::string edited = original + "# edited\n";
    test::write_file(ws.open(), edited);
    expect_error(ws.resume(snapshot), ErrorCode::MergeRecoveryRequired, "checked v1 source bytes changed before commit");
    EXPECT_EQ(test::read_file(ws.open()), edited);
    EXPECT_EQ(ws.merge_entries(), std::vector<std::string>{"merge-1.yaml"});
    // Puts the original bytes back, so the following steps start from a file that again matches
    // the snapshot and a refusal cannot come from the earlier edit.
    test::write_file(ws.open(), original);

    // A rewrite reduced from another snapshot is refused before the file is read: even with the
    // file gone the answer is the lineage refusal, not a read error.
    auto prepared = lifecycle::transition::prepare(ws.lease, snapshot, resume_execution());
    ASSERT_TRUE(prepared.has_value());
    auto rewrite = std::move(*prepared).into_store_rewrite();
    // Flips the lowest bit of the first digest byte, the smallest possible mismatch. The same XOR
    // further down flips it back, so the rewrite is valid again for the lease check.
    rewrite.source_sha256[0] ^= 1;
    fs::remove(ws.open());
    // The rewrite is passed without `std::move`, since the same object is used again for the
    // second refusal.
    expect_error(ws.store.commit(ws.lease, snapshot, rewrite), ErrorCode::MergeRecoveryRequired,
                 "checked v1 rewrite does not match its lease or source digest");
    test::write_file(ws.open(), original);

    // A lease on another root.
    rewrite.source_sha256[0] ^= 1;
    // The digest is right again and the file is back, so the lease on the parent directory is the
    // only thing left that does not match. The message is shared with the digest case, as one
    // check covers both.
    const test::RootLease other(ws.root.parent_path());
    expect_error(ws.store.commit(other, snapshot, rewrite), ErrorCode::MergeRecoveryRequired,
                 "checked v1 rewrite does not match its lease or source digest");
    // Neither refusal may touch the record or leave a temporary, whichever of the two mismatches
    // caused it.
    EXPECT_EQ(test::read_file(ws.open()), original);
    EXPECT_EQ(ws.merge_entries(), std::vector<std::string>{"merge-1.yaml"});
}

// After its rename over the open path, rewrites what now lies there with `replacement` applied to
// it: a writer that slipped in between the publication and its read-back.
class TamperAfterRename final : public test::ForwardingFileSystem {
public:
    // The constructor is private, which `std::make_shared` cannot reach, so the object is created
    // with `new` and handed straight to a shared pointer. The store takes its filesystem as a
    // shared pointer, hence no way to build one on the stack.
    static std::shared_ptr<TamperAfterRename> make(std::function<std::string(const std::string&)> replacement) {
        return std::shared_ptr<TamperAfterRename>(
            new TamperAfterRename(filesystem::NativeFileSystem::create(), std::move(replacement)));
    }
    R<void> rename(const Path& from, const Path& to, bool no_replace) const override {
        auto renamed = ForwardingFileSystem::rename(from, to, no_replace);
        // Only a rename that succeeded and whose target ends in ".yaml" is tampered with, which is
        // the publication of a record. The tampering comes after the forwarded call and before the
        // caller sees its result, so the store's next read already finds the other bytes.
        if (renamed && to.extension() == ".yaml") {
            test::write_file(to, replacement_(test::read_file(to)));
        }
        return renamed;
    }

private:
    TamperAfterRename(filesystem::FileSystemPtr inner, std::function<std::string(const std::string&)> replacement)
        : ForwardingFileSystem(std::move(inner)), replacement_(std::move(replacement)) {}
    std::function<std::string(const std::string&)> replacement_;
};

TEST(RecordStore, APublishedFileThatIsNotTheTemporaryIsRefused) {
    const std::string awaiting = text_of(test::awaiting_record());
    // Both replacements are files that decode without error, one to the very record just committed
    // and one to a valid earlier state. A check of the decoded record alone would miss the first,
    // so the bytes must be compared.
    const struct {
        const char* name;
        std::function<std::string(const std::string&)> replacement;
        const char* message;
    } cases[] = {
        // Same record once decoded, other bytes.
        {"a comment added", [](const std::string& text) { return text + "# touched\n"; },
         "checked v1 published bytes differ from the synced temporary"},
        // The transition's predecessor put back.
        {"the old record", [&](const std::string&) { return awaiting; },
         "checked v1 published bytes differ from the synced temporary"},
    };
    for (const auto& tamper : cases) {
        SCOPED_TRACE(tamper.name);
        StoreWorkspace ws;
        const StoredOpenRecord snapshot = ws.place(awaiting);
        // The tampering service serves only this second store. The snapshot above was taken
        // through the untouched one, so the interference falls within the commit.
        const CheckedV1Store store(TamperAfterRename::make(tamper.replacement));
        auto prepared = lifecycle::transition::prepare(ws.lease, snapshot, resume_execution());
        ASSERT_TRUE(prepared.has_value());
        expect_error(store.commit(ws.lease, snapshot, std::move(*prepared).into_store_rewrite()),
                     ErrorCode::MergeRecoveryRequired, tamper.message);
    }
}

// At the `occurrence`-th metadata query of a path with the extension `extension` (".yaml" for the
// open record, ".tmp" for a rewrite's temporary), rewrites that file with `replacement` applied
// to it: a writer that slips in right before a read-back.
class TamperBeforeRead final : public test::ForwardingFileSystem {
public:
    static std::shared_ptr<TamperBeforeRead> make(std::string extension, int occurrence,
                                                  std::function<std::string(const std::string&)> replacement) {
        return std::shared_ptr<TamperBeforeRead>(new TamperBeforeRead(filesystem::NativeFileSystem::create(),
                                                                      std::move(extension), occurrence,
                                                                      std::move(replacement)));
    }
    // Acts before the query is forwarded, so the caller is given the size and kind of the file as
    // already changed. Otherwise a shortened or lengthened file would be betrayed by its stale
    // metadata instead of being judged by its bytes.
    R<filesystem::FsMetadata> metadata(const Path& path) const override {
        // Because `&&` stops early, `seen_` counts only queries with the wanted extension, and the
        // equality makes the change happen once. With ".yaml" and 2, the first query of the open
        // record passes untouched and the second is struck. A name such as
        // "merge-1.yaml.<pid>.<sequence>.v1.tmp" has the extension ".tmp", so temporaries are not
        // counted as the record.
        if (path.extension() == extension_ && ++seen_ == occurrence_) {
            test::write_file(path, replacement_(test::read_file(path)));
        }
        return ForwardingFileSystem::metadata(path);
    }

private:
    TamperBeforeRead(filesystem::FileSystemPtr inner, std::string extension, int occurrence,
                     std::function<std::string(const std::string&)> replacement)
        : ForwardingFileSystem(std::move(inner)),
          extension_(std::move(extension)),
          occurrence_(occurrence),
          replacement_(std::move(replacement)) {}
    std::string extension_;
    int occurrence_;
    std::function<std::string(const std::string&)> replacement_;
    // Mutable because `metadata` is const in the filesystem interface, yet the count has to go on
    // from call to call.
    mutable int seen_ = 0;
};

// A record's file is compared with what it should hold piece by piece as it is read; a record
// several pieces long is judged whole at each of a commit's three read-backs: one byte changed
// far past the first piece, a file one byte short, a file one byte long.
TEST(RecordStore, EveryReadBackOfALongRecordJudgesItsWholeFile) {
    mv1::MergeOperationRecordV1 record = test::awaiting_record();
    std::string& message = record.participants.at("mem_a").commit_message;
    // Puts 300 KiB, that is 307200 bytes, of one letter before the real message, so the record is
    // far longer than a single read and has a stretch where any byte can be changed without
    // breaking the YAML.
    message = std::string(300 * 1024, 'm') + message;
    const std::string long_text = text_of(record);
    ASSERT_GT(long_text.size(), 300u * 1024u);
    // Finds the start of the long run and goes 204800 bytes into it, which leaves about 100 KiB of
    // the run behind that point. The margins on both sides let the same offset be used on the
    // rewritten text, where a changed state or version moves the run by a few bytes.
    const std::size_t far = long_text.find(std::string(1024, 'm')) + 200 * 1024;
    // One change keeps the length and two alter it by a single byte, so a comparison that checked
    // only the size, only the first piece, or only the bytes up to the expected end would let at
    // least one of them through.
    const struct {
        const char* name;
        std::function<std::string(const std::string&)> change;
    } changes[] = {
        {"one byte changed far past the first piece",
         [far](std::string text) {
             text.at(far) = 'n';
             return text;
         }},
        {"the last byte dropped", [](const std::string& text) { return text.substr(0, text.size() - 1); }},
        {"one byte added at the end", [](const std::string& text) { return text + "\n"; }},
    };
    enum Left { OldChanged, Old, NewChanged };  // what the open path holds after the refusal
    // The occurrence picks the read-back: a commit asks for the open record's metadata once before
    // it writes and again after the rename, so 1 is the source and 2 the published file. A further
    // metadata query of that path in the commit would shift these numbers.
    const struct {
        const char* name;
        std::string extension;
        int occurrence;
        const char* message;
        Left left;
    } reads[] = {
        {"the source", ".yaml", 1, "checked v1 source bytes changed before commit", OldChanged},
        {"the temporary", ".tmp", 1, "checked v1 temporary bytes changed after serialization", Old},
        {"the published record", ".yaml", 2, "checked v1 published bytes differ from the synced temporary",
         NewChanged},
    };
    for (const auto& read : reads) {
        for (const auto& change : changes) {
            SCOPED_TRACE(std::string(read.name) + ": " + change.name);
            StoreWorkspace ws;
            const StoredOpenRecord snapshot = ws.place(long_text);
            const CheckedV1Store store(TamperBeforeRead::make(read.extension, read.occurrence, change.change));
            auto prepared = lifecycle::transition::prepare(ws.lease, snapshot, resume_execution());
            ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
            // Rendered before the next statement, because `into_store_rewrite` takes the prepared
            // record by move and nothing may be read from it afterwards.
            const std::string next_text = text_of(prepared->record);
            expect_error(store.commit(ws.lease, snapshot, std::move(*prepared).into_store_rewrite()),
                         ErrorCode::MergeRecoveryRequired, read.message);
            // A refusal does not roll anything back. Tampering with the source leaves the altered
            // old text, tampering with the temporary leaves the old text intact, and tampering
            // after the rename leaves the altered new text in place.
            const std::string left = read.left == Old          ? long_text
                                     : read.left == OldChanged ? change.change(long_text)
                                                               : change.change(next_text);
            EXPECT_EQ(test::read_file(ws.open()), left);
            // Whichever read-back refuses, the temporary must be gone as well, including the one
            // that was itself tampered with.
            EXPECT_EQ(ws.merge_entries(), std::vector<std::string>{"merge-1.yaml"});
        }
    }
    // Left alone, every read-back finds the bytes it expects, and the snapshot is proved unchanged
    // by its bytes after the commit and refused once one byte past the first piece changed.
    StoreWorkspace ws;
    const StoredOpenRecord snapshot = ws.place(long_text);
    auto committed = ws.resume(snapshot);
    ASSERT_TRUE(committed.has_value()) << committed.error().message();
    // The snapshot returned by a commit carries the published bytes, so they can be compared with
    // the file directly instead of through the digest.
    EXPECT_EQ(test::read_file(ws.open()), *committed->source_bytes);
    ASSERT_TRUE(ws.store.reload_unchanged(*committed).has_value());
    std::string touched = *committed->source_bytes;
    // `far` was measured in the old text but still falls inside the run of 'm' in the new one, so
    // this really changes a byte.
    touched.at(far) = 'n';
    test::write_file(ws.open(), touched);
    expect_error(ws.store.reload_unchanged(*committed), ErrorCode::MergeRecoveryRequired,
                 "checked v1 source bytes changed across physical execution");
}

TEST(RecordStore, ReloadRefusesTheSameBytesFoundUnderAnotherCanonicalRoot) {
    StoreWorkspace ws;
    StoredOpenRecord snapshot = ws.place(text_of(test::awaiting_record()));
    // The control: the snapshot reloads without complaint while the root is where it was, so the
    // refusal further down can only come from the move.
    ASSERT_TRUE(ws.store.reload_unchanged(snapshot).has_value());
    // The workspace moved and a link put in its place: the file's bytes are the same, its root is not.
    const fs::path moved = ws.root.string() + "-moved";
    fs::rename(ws.root, moved);
    // The link makes the old path lead to the moved files, so opening the record by that path
    // would succeed and give equal bytes. Only the canonical root has changed.
    fs::create_symlink(moved, ws.root);
    expect_error(ws.store.reload_unchanged(snapshot), ErrorCode::MergeRecoveryRequired,
                 "checked v1 source bytes changed across physical execution");
    // Removes the link alone, not what it points to, and then moves the directory back. The
    // fixture is thus torn down with its real directory in place and no "-moved" sibling stays
    // behind.
    fs::remove(ws.root);
    fs::rename(moved, ws.root);
}

// Records the names of the files it is asked to create; with `every_name_taken`, answers "exists"
// for each of them.
class CreationLog final : public test::ForwardingFileSystem {
public:
    static std::shared_ptr<CreationLog> make() {
        return std::shared_ptr<CreationLog>(new CreationLog(filesystem::NativeFileSystem::create()));
    }
    R<File> create_file_at(const Dir& dir, std::string_view name) const override {
        // The name is logged before the answer is chosen, so refused attempts count too. The tests
        // below rely on that to see how many names were tried.
        created.emplace_back(name);
        if (every_name_taken) {
            // Built from the operating system's own code for an existing file, so the store sees
            // the answer an exclusive creation would give for a name in use.
            return std::unexpected(filesystem::IoError::from_os(EEXIST));
        }
        return ForwardingFileSystem::create_file_at(dir, name);
    }
    // Mutable because the overridden method is const. It is public so that a test can read it, and
    // clear it between two commits.
    mutable std::vector<std::string> created;
    bool every_name_taken = false;

private:
    explicit CreationLog(filesystem::FileSystemPtr inner) : ForwardingFileSystem(std::move(inner)) {}
};

TEST(RecordStore, ATemporaryNameIsAsLongWhateverTheProcessAndTheCountOfRewrites) {
    const std::filesystem::path open = "/w/.qvt/merge/merge_op_x_0001.yaml";
    // No file is needed for this, as the name is formed from the path and the two numbers alone:
    // eight hex digits for the process id, then sixteen for the count. In the second case 4194304
    // is 0x400000, hence "00400000".
    EXPECT_EQ(rewrite::temporary_name(open, 1, 0), "merge_op_x_0001.yaml.00000001.0000000000000000.v1.tmp");
    EXPECT_EQ(rewrite::temporary_name(open, 4194304, 0x1234),
              "merge_op_x_0001.yaml.00400000.0000000000001234.v1.tmp");
    // The fixed widths make the largest values exactly as long as the smallest. A name that fits
    // once therefore fits for any process and count, and a rewrite cannot start failing because
    // the numbers have grown.
    EXPECT_EQ(rewrite::temporary_name(open, UINT32_MAX, UINT64_MAX).size(),
              rewrite::temporary_name(open, 1, 0).size());

    // The longest merge id whose derived names fit: its rewrite temporary fits with any process
    // id and count, and one byte more passes the file-name limit.
    namespace paths = merge_record::store;
    std::string id = "merge_op_";
    // Grows the identifier one byte at a time and stops when one more 'x' would pass the limit, so
    // the test finds the boundary itself and does not repeat a length that would have to be kept
    // in step.
    while (paths::longest_derived_name(id + "x_0001") <= paths::file_name_byte_limit) {
        id += 'x';
    }
    const std::string longest = id + "_0001";
    // Confirms that the identifier found is right at the edge, since one byte more is over.
    // Without this, a loop that ended too early would leave the check below proving little.
    EXPECT_GT(paths::longest_derived_name(id + "x_0001"), paths::file_name_byte_limit);
    const std::string temporary = rewrite::temporary_name("/w/.qvt/merge/" + longest + ".yaml", UINT32_MAX, UINT64_MAX);
    EXPECT_LE(temporary.size(), paths::file_name_byte_limit) << temporary;
}

// An earlier build opened records under identifiers whose temporaries pass the file-name limit
// (a start now refuses them): such a record is still rewritten, so the next command can end it.
TEST(RecordStore, ARecordOpenedUnderAnIdentifierTooLongForItsTemporariesIsStillRewritten) {
    StoreWorkspace ws;
    // The sum is 9 bytes of prefix, 230 of filler and 5 of suffix, so 244, and ".yaml" makes 249.
    // The record's own name thus still fits, while the stamp and the 7 bytes of ".v1.tmp" take the
    // plain temporary name past the limit.
    const std::string id = "merge_op_" + std::string(230, 'r') + "_0001";  // "<id>.yaml" is 249 bytes
    ASSERT_GT((id + ".yaml" + merge_record::store::temporary_stamp(1, 0) + ".v1.tmp").size(),
              merge_record::store::file_name_byte_limit);
    const std::string temporary = rewrite::temporary_name(ws.open(id), UINT32_MAX, UINT64_MAX);
    // The shortened name fills the limit exactly. What is cut comes out of the identifier, while
    // ".yaml", the process id, the count and the ending stay whole, so names from different
    // processes or counts stay distinct.
    EXPECT_EQ(temporary.size(), merge_record::store::file_name_byte_limit) << temporary;
    EXPECT_TRUE(temporary.starts_with("merge_op_rrr") && temporary.ends_with(".yaml.ffffffff.ffffffffffffffff.v1.tmp"))
        << temporary;

    // The record's id stands in its text, its rows' commit messages among them.
    std::string text = text_of(test::awaiting_record());
    // Each search goes on behind the identifier just inserted, so the replacement text is not
    // scanned again and the loop moves forward by 244 bytes at a time after a match.
    for (std::size_t at = text.find("merge-1"); at != std::string::npos; at = text.find("merge-1", at + id.size())) {
        text.replace(at, std::string_view("merge-1").size(), id);
    }
    const StoredOpenRecord placed = ws.place(text, id);
    const auto resumed = ws.resume(placed);
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
    EXPECT_EQ(resumed->record.state, mv1::OperationState::Executing);
    // The listing shows the full name again: the rename from the shortened temporary must land on
    // the record's real path and leave nothing else.
    EXPECT_EQ(ws.merge_entries(), (std::vector<std::string>{id + ".yaml"}));
}

TEST(RecordStore, ATemporaryNameInUseIsSkippedNotReused) {
    StoreWorkspace ws;
    auto log = CreationLog::make();
    // Only this store writes through the log. `ws.place` uses the workspace's own store and the
    // test's file helper, so the names logged are those the commits asked for.
    const CheckedV1Store store(log);
    const StoredOpenRecord first = ws.place(text_of(test::awaiting_record()));
    auto prepared = lifecycle::transition::prepare(ws.lease, first, resume_execution());
    ASSERT_TRUE(prepared.has_value());
    ASSERT_TRUE(store.commit(ws.lease, first, std::move(*prepared).into_store_rewrite()).has_value());
    ASSERT_EQ(log->created.size(), 1U);
    // "merge-1.yaml.<pid>.<sequence>.v1.tmp", the pid in eight hex digits and the sequence in sixteen.
    const std::string prefix = "merge-1.yaml." + own_pid_hex() + ".";
    // The 16 is the count's hex digits and the 7 is the length of ".v1.tmp". Checking the whole
    // length first makes sure the `substr` below cuts out the count and nothing else.
    ASSERT_EQ(log->created[0].size(), prefix.size() + 16 + 7) << log->created[0];
    ASSERT_TRUE(log->created[0].starts_with(prefix) && log->created[0].ends_with(".v1.tmp")) << log->created[0];
    // The count is read from the name because its value depends on how many temporaries this
    // process has already named, for example in tests that ran earlier.
    const std::uint64_t sequence = std::stoull(log->created[0].substr(prefix.size(), 16), nullptr, 16);

    // The next two names of this process are taken by leftovers of a crashed run.
    const std::string left_over = "left over by a crash\n";
    // Blocks the two names that come next, which can be foretold because the count goes up by one
    // for each name and placing a record uses none. For a count of 5, the names with 6 and 7 are
    // taken and the commit has to end with 8.
    for (std::uint64_t next : {sequence + 1, sequence + 2}) {
        test::write_file(ws.root / ".qvt" / "merge" / rewrite::temporary_name(ws.open(), own_pid(), next), left_over);
    }
    const StoredOpenRecord second = ws.place(text_of(test::awaiting_record()));
    // Cleared so that the size checked below counts the second commit's attempts alone.
    log->created.clear();
    auto again = lifecycle::transition::prepare(ws.lease, second, resume_execution());
    ASSERT_TRUE(again.has_value());
    auto committed = store.commit(ws.lease, second, std::move(*again).into_store_rewrite());
    ASSERT_TRUE(committed.has_value()) << committed.error().message();
    // Two attempts met the names in use and the third found a free one, so a taken name costs one
    // attempt and is not tried twice.
    ASSERT_EQ(log->created.size(), 3U);
    EXPECT_EQ(log->created.back(), rewrite::temporary_name(ws.open(), own_pid(), sequence + 3));
    for (std::uint64_t next : {sequence + 1, sequence + 2}) {
        // The files in use keep their bytes: they were neither truncated for reuse nor removed.
        // They carry this process's id, and a running process's temporaries are left alone, as the
        // next test shows.
        EXPECT_EQ(test::read_file(ws.root / ".qvt" / "merge" / rewrite::temporary_name(ws.open(), own_pid(), next)),
                  left_over);
    }
}

// The temporaries of a rewrite killed before its rename go with the next rewrite; those of a process
// that still runs stay.
TEST(RecordStore, ARewriteRemovesTheTemporariesOfRewritersThatEnded) {
    StoreWorkspace ws;
    // The id belongs to a process that has already finished, which is how the store can tell that
    // nobody will rename this temporary any more.
    const auto ended = static_cast<std::uint32_t>(test::ended_process());
    const std::filesystem::path merge = ws.root / ".qvt" / "merge";
    const std::string stale = rewrite::temporary_name(ws.open(), ended, 4);
    // The count is 1073741824, far above what this process reaches, so the commit below does not
    // run into this name and the file tests only the clean-up.
    const std::string running = rewrite::temporary_name(ws.open(), own_pid(), 1u << 30);
    const StoredOpenRecord placed = ws.place(text_of(test::awaiting_record()));
    for (const std::string& name : {stale, running}) test::write_file(merge / name, "left over\n");
    ASSERT_TRUE(ws.resume(placed).has_value());
    // The two names differ in their process id and count only, and the rewrite treats them
    // differently because of the process: deleting the second kind could pull the temporary from
    // under a writer still at work.
    EXPECT_FALSE(std::filesystem::exists(merge / stale));
    EXPECT_TRUE(std::filesystem::exists(merge / running));
}

TEST(RecordStore, ARewriteThatFindsEveryTemporaryNameTakenStopsAndChangesNothing) {
    StoreWorkspace ws;
    auto taken = CreationLog::make();
    // Set before the first use and left on, so that no attempt can succeed. The store must give up
    // by itself, since it would otherwise go on for ever.
    taken->every_name_taken = true;
    const CheckedV1Store store(taken);
    const std::string original = text_of(test::awaiting_record());
    const StoredOpenRecord snapshot = ws.place(original);
    auto prepared = lifecycle::transition::prepare(ws.lease, snapshot, resume_execution());
    ASSERT_TRUE(prepared.has_value());
    expect_error(store.commit(ws.lease, snapshot, std::move(*prepared).into_store_rewrite()),
                 ErrorCode::MergeRecoveryRequired,
                 "no free temporary name beside merge record '" + ws.open().string() + "' after 1000 attempts");
    // The log and the message agree on 1000 attempts, so changing the bound means changing the
    // text and this number together.
    EXPECT_EQ(taken->created.size(), 1000U);
    EXPECT_EQ(test::read_file(ws.open()), original);
    EXPECT_EQ(ws.merge_entries(), std::vector<std::string>{"merge-1.yaml"});
}

TEST(RecordStore, AnOpenRecordOverTheSizeLimitIsNotRead) {
    // 64 shifted left by 20 is 67108864 bytes. The file is made 67108865 long, one byte over, so
    // the test sits just past the edge.
    constexpr std::uintmax_t limit = std::uintmax_t{64} << 20;
    const std::string message_end = " bytes, more than the 64 MiB an open record may hold; it was not read";
    StoreWorkspace ws;
    // Taken while the file is still small, because the reload and the commit below need a
    // snapshot, and none can be made from the oversized file.
    StoredOpenRecord snapshot = ws.place(text_of(test::awaiting_record()));
    // A sparse file: its length is past the limit, its blocks are not.
    fs::resize_file(ws.open(), limit + 1);
    const std::string refused = "open merge record '" + ws.open().string() + "' holds " + std::to_string(limit + 1) +
                                message_end;
    expect_error(ws.store.load_open(ws.root, "merge-1"), ErrorCode::MergeRecordUnreadable, refused);
    // The reload and the commit answer with the size refusal and `MergeRecordUnreadable`, not with
    // "bytes changed", although the bytes did change. The size is therefore judged before any
    // comparison of content.
    expect_error(ws.store.reload_unchanged(snapshot), ErrorCode::MergeRecordUnreadable, refused);
    auto prepared = lifecycle::transition::prepare(ws.lease, snapshot, resume_execution());
    ASSERT_TRUE(prepared.has_value());
    expect_error(ws.store.commit(ws.lease, snapshot, std::move(*prepared).into_store_rewrite()),
                 ErrorCode::MergeRecordUnreadable, refused);
    // The refused file keeps its length, so none of the three calls cut it down or replaced it.
    EXPECT_EQ(fs::file_size(ws.open()), limit + 1);
    EXPECT_EQ(ws.merge_entries(), std::vector<std::string>{"merge-1.yaml"});
}

TEST(RecordStore, UnknownFieldsOfTheOldFileSurviveTheRewrite) {
    StoreWorkspace ws;
    yaml::Value tree = test::awaiting_record().serialize();
    // Added to the serialised tree because the typed record has no member for such a key. This is
    // how a field unknown to this build reaches the file.
    tree.add("zz_future", yaml::Value::of_string("kept"));
    const StoredOpenRecord snapshot = ws.place(*yaml::emit_value(tree));
    ASSERT_EQ(snapshot.unknown_fields.size(), 1U);

    auto committed = ws.resume(snapshot);
    ASSERT_TRUE(committed.has_value()) << committed.error().message();
    EXPECT_EQ(committed->unknown_fields, snapshot.unknown_fields);
    // The manifest compared above lives in memory only, so the file's text is searched as well to
    // show that the key was written out again.
    EXPECT_NE(test::read_file(ws.open()).find("zz_future: kept"), std::string::npos);
}

// A footprint that lets any change through and carries no unknown field across: what a transition
// that changed more rows than it declared would hand the store.
class AnyChange final : public merge_record::store::RewriteFootprint {
public:
    // Approves any difference between the two records, so the commit has to find the changed rows
    // by its own comparison and gets no help from a declared list.
    [[nodiscard]] model::Result<void> verify_known_diff(const StoredOpenRecord&,
                                                        const mv1::MergeOperationRecordV1&) const override {
        return {};
    }
    // Applies the snapshot's unknown fields to the tree about to be written, and returns the
    // manifest of what was applied. A failure is turned into `MergeRecoveryRequired` with the
    // original detail, the kind of error the commit passes on.
    [[nodiscard]] model::Result<merge_record::unknown_fields::UnknownFieldManifest> overlay_unknown(
        const StoredOpenRecord& from, yaml::Value& next_value) const override {
        auto applied = merge_record::unknown_fields::UnknownFieldManifest::apply_surviving(from.unknown_fields, next_value);
        if (!applied) {
            return std::unexpected(model::ModelError(ErrorCode::MergeRecoveryRequired, applied.error().detail));
        }
        return std::move(*applied);
    }
};

// A rewrite from a snapshot the store wrote keeps the text of the rows it finds unchanged; whatever
// row did change is written afresh, declared or not, and a row carrying unknown fields is never
// taken from the old text blindly: each written file is the whole record written anew.
TEST(RecordStore, ARewriteKeepsOnlyTheTextOfRowsThatAreUnchanged) {
    // `place` runs on the tree before the first file is written, `change` on the decoded record
    // between the first commit and the second. Unknown fields are thus already on disk when the
    // row under test changes.
    struct Case {
        std::string name;
        std::function<void(yaml::Value&)> place;  // what the first file holds besides the record
        std::function<void(mv1::MergeOperationRecordV1&)> change;
    };
    // Walks the top-level mapping to "participants" and then to the member's entry, and returns a
    // reference into the tree, so that the caller can add a key in place. If there is no such row
    // the test fails, and the whole tree is returned only because a reference has to be.
    const auto row_of = [](yaml::Value& tree, const std::string& member) -> yaml::Value& {
        for (auto& [key, row] : tree.entries) {
            if (key.string == "participants") {
                for (auto& [id, value] : row.entries) {
                    if (id.string == member) {
                        return value;
                    }
                }
            }
        }
        ADD_FAILURE() << "no row " << member;
        return tree;
    };
    // The changes cover the middle of the rows standing still, both ends moving, and no row moving
    // at all while the state does. The last two put the unknown field first in a row that could be
    // reused and then in the row that changes.
    const std::vector<Case> cases = {
        {"one row changed", [](yaml::Value&) {},
         [](mv1::MergeOperationRecordV1& r) { r.participants.at("mem_b").resulting_commit = std::string(40, 'e'); }},
        {"two rows changed, the first and the last",
         [](yaml::Value&) {},
         [](mv1::MergeOperationRecordV1& r) {
             // These two checks pin the order of the map: if another member sorted before "@root"
             // or after "mem_b", the case would no longer touch the first and the last row.
             ASSERT_EQ(r.participants.begin()->first, "@root");
             ASSERT_EQ(std::prev(r.participants.end())->first, "mem_b");
             test::set_row_state(r, "@root", mv1::ParticipantState::FastForwarded);
             r.participants.at("mem_b").resulting_commit = std::string(40, 'e');
         }},
        {"no row changed", [](yaml::Value&) {}, [](mv1::MergeOperationRecordV1& r) { r.state = mv1::OperationState::AwaitingResolution; }},
        {"an unchanged row carries an unknown field",
         [&](yaml::Value& tree) { row_of(tree, "mem_a").add("zz_row_future", yaml::Value::of_string("kept")); },
         [](mv1::MergeOperationRecordV1& r) { r.participants.at("mem_b").resulting_commit = std::string(40, 'e'); }},
        {"a changed row carries an unknown field",
         [&](yaml::Value& tree) { row_of(tree, "mem_b").add("zz_row_future", yaml::Value::of_string("kept")); },
         [](mv1::MergeOperationRecordV1& r) { r.participants.at("mem_b").resulting_commit = std::string(40, 'e'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreWorkspace ws;
        yaml::Value tree = test::awaiting_record().serialize();
        c.place(tree);
        // This file is written by the test, not by the store, so it serves only as the start for
        // the commit that follows.
        const StoredOpenRecord placed = ws.place(*yaml::emit_value(tree));
        auto first = ws.resume(placed);  // written by the store: its text is at hand piece by piece
        ASSERT_TRUE(first.has_value()) << first.error().message();
        ASSERT_NE(first->emitted, nullptr);

        mv1::MergeOperationRecordV1 next = first->record;
        c.change(next);
        // The digest has to be that of the first commit, since the rewrite must descend from the
        // snapshot passed beside it. With the digest of `placed`, the lineage check would refuse
        // before any row was compared.
        merge_record::store::PreparedOpenRewrite rewrite{next, first->source_sha256, std::make_shared<AnyChange>()};
        auto second = ws.store.commit(ws.lease, *first, std::move(rewrite));
        ASSERT_TRUE(second.has_value()) << second.error().message();
        // The file is the record written whole (its rows' unknown fields are among their extra keys).
        const std::string published = test::read_file(ws.open());
        // Compares the file with a complete fresh emission of the record. A row whose old text was
        // kept although it had changed, or one joined in the wrong place, would show up as a
        // difference.
        EXPECT_EQ(published, *yaml::emit_value(next.serialize()));
        // Works in both directions: the field must be in the file when the placed one had it, and
        // must not appear when it had none.
        EXPECT_EQ(published.find("zz_row_future") != std::string::npos, !placed.unknown_fields.empty());
        EXPECT_EQ(second->source_sha256, digest_of(published));
        EXPECT_EQ(second->unknown_fields, placed.unknown_fields);
        auto loaded = ws.store.load_open(ws.root, "merge-1");
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        EXPECT_TRUE(loaded->same_source_as(*second));
    }
}

// ---------------------------------------------------------------------------------------------
// Archive

TEST(RecordArchive, FinishesFromEveryStableStateAndRefusesEverythingElse) {
    const std::string text = text_of(test::completed_record());
    // One row is one state of the two paths when the archive begins. `open_stays` is set where the
    // open file must still be a regular file after a refusal; it stays false where the arrangement
    // itself took that file away.
    struct Case {
        const char* name;
        std::function<void(const StoreWorkspace&)> arrange;  // after the snapshot was read
        // The refusal's message ("{done}" standing for the done directory), empty for any error.
        std::optional<std::string> refusal;
        bool open_stays = false;
    };
    // The first three rows are those where the open record, the archived one or both hold the
    // checked bytes, and they must end alike. In the others some bytes differ, nothing is there,
    // or `done` is no real directory, so moving or deleting could lose a record.
    const std::vector<Case> cases = {
        {"open only, done missing", [](const StoreWorkspace&) {}, std::nullopt},
        {"done only: an earlier move finished",
         [&](const StoreWorkspace& ws) {
             fs::create_directories(ws.done().parent_path());
             fs::rename(ws.open(), ws.done());
         },
         std::nullopt},
        {"both, equal bytes", [&](const StoreWorkspace& ws) { test::write_file(ws.done(), text); }, std::nullopt},
        {"both, different bytes", [&](const StoreWorkspace& ws) { test::write_file(ws.done(), text + "#\n"); },
         "checked v1 archive source and destination bytes differ", true},
        {"done only, different bytes",
         [&](const StoreWorkspace& ws) {
             test::write_file(ws.done(), text + "#\n");
             fs::remove(ws.open());
         },
         "checked v1 archive destination bytes differ from the checked source"},
        {"neither", [](const StoreWorkspace& ws) { fs::remove(ws.open()); },
         "checked v1 archive source and destination are absent"},
        {"open edited since the snapshot", [&](const StoreWorkspace& ws) { test::write_file(ws.open(), text + "\n"); },
         "checked v1 archive source lineage changed", true},
        {"done is a file",
         [](const StoreWorkspace& ws) { test::write_file(ws.root / ".qvt" / "merge" / "done", "not a directory\n"); },
         std::string(), true},
        {"done is a link",
         [](const StoreWorkspace& ws) {
             fs::create_directories(ws.root / "elsewhere");
             fs::create_symlink(ws.root / "elsewhere", ws.root / ".qvt" / "merge" / "done");
         },
         "checked v1 archive directory '{done}' is not a canonical directory", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreWorkspace ws;
        const StoredOpenRecord snapshot = ws.place(text);
        c.arrange(ws);
        auto archived = ws.store.archive(ws.lease, snapshot);
        if (!c.refusal) {
            ASSERT_TRUE(archived.has_value()) << archived.error().message();
            // Asks for the entry itself without following it, so a link left at the open path
            // would count as still there.
            EXPECT_FALSE(fs::exists(fs::symlink_status(ws.open())));
            EXPECT_EQ(test::read_file(ws.done()), text);
            continue;
        }
        ASSERT_FALSE(archived.has_value());
        if (!c.refusal->empty()) {
            std::string expected = *c.refusal;
            // The placeholder is 6 characters long and stands in one message only. Messages
            // without it go through unchanged.
            if (const auto at = expected.find("{done}"); at != std::string::npos) {
                expected.replace(at, 6, (ws.root / ".qvt" / "merge" / "done").string());
            }
            EXPECT_EQ(archived.error().message(), expected);
            EXPECT_EQ(archived.error().code(), ErrorCode::MergeRecoveryRequired);
        }
        // Matters for the case where `done` is a link: the record must not have gone through it
        // into the directory behind. In the other cases that directory does not exist.
        EXPECT_FALSE(fs::exists(ws.root / "elsewhere" / "merge-1.yaml"));
        if (c.open_stays) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ws.open())));
        }
    }
}

TEST(RecordArchive, OnlyATerminalRecordUnderItsLeaseIsArchived) {
    StoreWorkspace ws;
    const StoredOpenRecord finalizing = ws.place(text_of(test::finalizing_record()));
    // The lease matches here, so the state that is not yet final is what brings the refusal.
    // `done` must not even be created, which puts this check ahead of the first change to the
    // disk.
    auto refused = ws.store.archive(ws.lease, finalizing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "checked v1 archive requires the matching lease and terminal record");
    EXPECT_TRUE(fs::exists(ws.open()));
    EXPECT_FALSE(fs::exists(ws.root / ".qvt" / "merge" / "done"));

    const StoredOpenRecord aborted = ws.place(text_of(test::aborted_record()));
    // Now the record is final and the lease is on another root. The message is the same as before,
    // since one check covers both conditions.
    const test::RootLease other(ws.root / "other");
    auto outside = ws.store.archive(other, aborted);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().message(), "checked v1 archive requires the matching lease and terminal record");
    // The same snapshot goes through under its own lease, which shows that the refused attempt
    // changed nothing, and that an aborted record counts as final like a completed one.
    EXPECT_TRUE(ws.store.archive(ws.lease, aborted).has_value());
    EXPECT_EQ(test::read_file(ws.done()), text_of(test::aborted_record()));
}

// The rename of the open record into `done` is a change of both directories: it holds after a
// power loss only once `done` and then `.qvt/merge` are flushed, before the archive counts as made.
TEST(RecordArchive, TheMoveIsFlushedInBothDirectoriesBeforeTheArchiveCounts) {
    StoreWorkspace ws;
    const StoredOpenRecord snapshot = ws.place(text_of(test::completed_record()));
    // No fault is wanted here: the service is used for its list of mutating calls, which keeps
    // them in the order they were made.
    const auto service = test::FaultFileSystem::create();
    auto archived = CheckedV1Store(service).archive(ws.lease, snapshot);
    ASSERT_TRUE(archived.has_value()) << archived.error().message();
    const std::vector<std::string> calls = service->mutations();
    const auto renamed = std::ranges::find_if(calls, [](const std::string& call) { return call.starts_with("rename "); });
    ASSERT_NE(renamed, calls.end());
    // Takes everything after the rename to the end and compares it whole, so a flush that is left
    // out, swapped or followed by another change fails the test. What comes before the rename,
    // such as making `done`, is left open.
    const std::vector<std::string> after(renamed + 1, calls.end());
    const std::vector<std::string> expected = {"sync_directory " + ws.done().parent_path().string(),
                                               "sync_directory " + (ws.root / ".qvt" / "merge").string()};
    EXPECT_EQ(after, expected);
}

// An earlier run that got as far as the rename may have stopped before its flushes: a run that
// finds the move made, whole or with the open copy still there, flushes both directories again
// before the archive counts, and moves nothing.
TEST(RecordArchive, AMoveAnEarlierRunMadeIsFlushedInBothDirectoriesBeforeTheArchiveCounts) {
    const std::string text = text_of(test::completed_record());
    struct Case {
        const char* name;
        std::function<void(const StoreWorkspace&)> arrange;
        bool removes_open;  // the open copy is left to remove first
    };
    const std::vector<Case> cases = {
        {"done only",
         [](const StoreWorkspace& ws) {
             fs::create_directories(ws.done().parent_path());
             fs::rename(ws.open(), ws.done());
         },
         false},
        {"both, equal bytes", [&](const StoreWorkspace& ws) { test::write_file(ws.done(), text); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreWorkspace ws;
        const StoredOpenRecord snapshot = ws.place(text);
        c.arrange(ws);
        const auto service = test::FaultFileSystem::create();
        auto archived = CheckedV1Store(service).archive(ws.lease, snapshot);
        ASSERT_TRUE(archived.has_value()) << archived.error().message();
        std::vector<std::string> expected;
        // The open copy has to be removed before the flushes, or the flush of `.qvt/merge` would
        // not cover the removal. The log names the removed file by its bare name, while the
        // flushes carry full paths.
        if (c.removes_open) {
            expected.push_back("remove_file_at " + ws.open().filename().string());
        }
        expected.push_back("sync_directory " + ws.done().parent_path().string());
        expected.push_back("sync_directory " + (ws.root / ".qvt" / "merge").string());
        // The whole list is compared and not only its end, so a second rename would show. For
        // "done only" the two flushes are the only changes made.
        EXPECT_EQ(service->mutations(), expected);
        EXPECT_FALSE(fs::exists(fs::symlink_status(ws.open())));
        EXPECT_EQ(test::read_file(ws.done()), text);
    }
}

// ---------------------------------------------------------------------------------------------
// Crash sweeps: whichever mutating call fails or is the last one made, the open record on disk is
// exactly the old or the new one, the next read answers one of them, and the next run finishes.

filesystem::FileSystemPtr shared(const test::FaultFileSystem& service) {
    return std::static_pointer_cast<const filesystem::FileSystem>(service.shared_from_this());
}

// Kept in one place so that the three sweeps below go through the same kinds of fault.
const std::vector<test::FaultKind> every_fault = {test::FaultKind::IoError, test::FaultKind::Crash,
                                                  test::FaultKind::CrashAfter, test::FaultKind::HalfWrite};

TEST(RecordStoreSweep, CommitLeavesTheOldOrTheNewRecordWhole) {
    StoreWorkspace ws;
    const std::string old_text = text_of(test::awaiting_record());
    // Stays empty until a commit has succeeded, because the text of the new record is learnt from
    // the file and not predicted here.
    std::optional<std::string> new_text;
    // Reads through the workspace's own store and not the faulty service, so it sees what a later
    // command would find on the disk.
    const auto read_state = [&]() -> std::optional<mv1::OperationState> {
        auto loaded = ws.store.load_open(ws.root, "merge-1");
        EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
        return loaded ? std::optional(loaded->record.state) : std::nullopt;
    };
    test::sweep(
        {.prepare =
             [&] {
                 // Clears the whole `.qvt` directory, so neither a published record nor a
                 // temporary of the previous round can affect this one.
                 fs::remove_all(ws.root / ".qvt");
                 test::write_file(ws.open(), old_text);
             },
         .configure = {},
         .run =
             [&](const test::FaultFileSystem& service) {
                 const CheckedV1Store store(shared(service));
                 auto loaded = store.load_open(ws.root, "merge-1");
                 if (!loaded) {
                     return false;
                 }
                 // After a fault that struck behind the rename, the rerun finds the new record
                 // already in place. It counts as finished then, as the transition must not be
                 // applied a second time.
                 if (loaded->record.state == mv1::OperationState::Executing) {
                     return true;  // an earlier run published it
                 }
                 auto prepared = lifecycle::transition::prepare(ws.lease, *loaded, resume_execution());
                 if (!prepared) {
                     return false;
                 }
                 auto committed = store.commit(ws.lease, *loaded, std::move(*prepared).into_store_rewrite());
                 if (committed && !new_text) {
                     new_text = test::read_file(ws.open());
                 }
                 return committed.has_value();
             },
         .kinds = every_fault},
        {.after_fault =
             [&](const test::FaultPoint&) {
                 const std::string now = test::read_file(ws.open());
                 // Comparing with an empty optional gives false, so before any commit has
                 // succeeded only the old text is accepted here. Comparing whole texts rules out a
                 // cut or mixed file.
                 EXPECT_TRUE(now == old_text || now == new_text) << now;
                 EXPECT_TRUE(read_state().has_value());
             },
         .after_rerun =
             [&](const test::FaultPoint&) {
                 // The rerun has to end with the same bytes as the first successful commit, so
                 // nothing that varies from run to run may enter the record.
                 EXPECT_EQ(test::read_file(ws.open()), new_text);
                 EXPECT_EQ(read_state(), mv1::OperationState::Executing);
             }});
}

TEST(RecordStoreSweep, CreateLeavesNoRecordOrTheWholeOne) {
    const mv1::MergeOperationRecordV1 record = test::awaiting_record();
    checked::CrashRecoveryDecision plain;
    plain.unsupported = checked::CrashRecoveryDecision::Unsupported{};
    // The checked creation with its evidence, and the plain write of a volume without identities.
    for (const std::optional<checked::CrashRecoveryDecision>& decision :
         {std::optional<checked::CrashRecoveryDecision>(), std::optional(plain)}) {
        SCOPED_TRACE(decision ? "plain" : "checked");
        StoreWorkspace ws;
        test::sweep(
            {.prepare =
                 [&] {
                     fs::remove_all(ws.root / ".qvt");
                     fs::create_directories(ws.root / ".qvt" / "merge");
                 },
             .configure = {},
             .run =
                 [&](const test::FaultFileSystem& service) {
                     const CheckedV1Store store(shared(service), decision);
                     // Needed because a creation refuses a path that is already in use. If the
                     // fault came after the record was in place, a rerun that simply tried to
                     // create it again would fail every time, so an equal record counts as
                     // success.
                     if (auto existing = store.load_open(ws.root, "merge-1"); existing) {
                         return existing->record == record;  // an earlier run created it
                     }
                     return store.create_open(ws.lease, ws.root, record).has_value();
                 },
             .kinds = every_fault},
            {.after_fault =
                 [&](const test::FaultPoint&) {
                     // Unlike the commit's sweep there is no old record, so an empty path is a
                     // valid outcome. If anything is there, it must be the complete text.
                     if (fs::exists(fs::symlink_status(ws.open()))) {
                         EXPECT_EQ(test::read_file(ws.open()), text_of(record));
                     }
                 },
             .after_rerun =
                 [&](const test::FaultPoint&) {
                     auto loaded = ws.store.load_open(ws.root, "merge-1");
                     ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
                     EXPECT_EQ(loaded->record, record);
                 }});
    }
}

TEST(RecordStoreSweep, ArchiveMovesTheRecordWholeAndFinishesFromAnyStop) {
    StoreWorkspace ws;
    const std::string text = text_of(test::completed_record());
    // Taken once, before the sweep. It stays valid for the rounds that follow because `prepare`
    // writes the same bytes to the same path again, and the archive judges the source by its
    // bytes.
    const StoredOpenRecord snapshot = ws.place(text);
    test::sweep(
        {.prepare =
             [&] {
                 fs::remove_all(ws.root / ".qvt");
                 test::write_file(ws.open(), text);
             },
         .configure = {},
         .run = [&](const test::FaultFileSystem& service) {
             // A new store is built for each run and the snapshot is the only thing carried over,
             // so a rerun has to work out from the two paths how far the earlier one got.
             return CheckedV1Store(shared(service)).archive(ws.lease, snapshot).has_value();
         },
         .kinds = every_fault},
        {.after_fault =
             [&](const test::FaultPoint&) {
                 const bool open = fs::exists(fs::symlink_status(ws.open()));
                 const bool done = fs::exists(fs::symlink_status(ws.done()));
                 // The record may be at either path or at both, but not gone from both. Wherever
                 // it is found it must be whole, so no stop can leave a partial copy under either
                 // name.
                 EXPECT_TRUE(open || done);
                 if (open) {
                     EXPECT_EQ(test::read_file(ws.open()), text);
                 }
                 if (done) {
                     EXPECT_EQ(test::read_file(ws.done()), text);
                 }
             },
         .after_rerun =
             [&](const test::FaultPoint&) {
                 // From whatever the fault left, one more run must reach the same end as an
                 // undisturbed archive: the open path empty and the full record in `done`.
                 EXPECT_FALSE(fs::exists(fs::symlink_status(ws.open())));
                 EXPECT_EQ(test::read_file(ws.done()), text);
             }});
}

}  // namespace
}  // namespace qvt::merge::store
