// The archive of a terminal record observed from the two canonical files: not started while only
// the open record exists, completed when an exact copy is archived, refused for anything else,
// and never a write.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "filesystem/native.hpp"
#include "merge/store/archive_observer.hpp"
#include "merge/store/record_store.hpp"
#include "support/merge_records.hpp"
#include "support/temp_dir.hpp"

namespace qvt::merge::store {
namespace {

namespace fs = std::filesystem;
namespace mv1 = merge_record::v1;
using authority::ObservationKind;
using authority::V1LifecycleRequest;

// One row of the table. A row expects either a fact, where archived holds true or false, or a
// refusal, where archived is empty and refusal holds the whole message.
struct ArchiveCase {
    const char* name;
    mv1::MergeOperationRecordV1 record;
    V1LifecycleRequest request = V1LifecycleRequest::Archive;
    // Applied after the snapshot was read; gets the open and done paths and the open text.
    std::function<void(const fs::path&, const fs::path&, const std::string&)> disturb;
    std::optional<bool> archived;  // the fact, or nullopt for a refusal
    std::string refusal;
};

// Used for the open file and for the replacement record alike, so both are in the store's own
// rendering and can differ only through their contents.
std::string archived_source_text(const mv1::MergeOperationRecordV1& record) { return *mv1::render_record(record); }

TEST(ArchiveObservation, ClassifiesTheCopyOrRefusesAndWritesNothing) {
    // Builds a disturbance that archives the open text plus a suffix. The suffix is captured by
    // value because the returned lambda outlives this call. The done directory is not part of the
    // setup, so it is created here.
    const auto copy = [](const std::string& suffix) {
        return [suffix](const fs::path&, const fs::path& done, const std::string& text) {
            fs::create_directories(done.parent_path());
            test::write_file(done, text + suffix);
        };
    };
    // A valid record that differs from the completed one in its writer version alone. It keeps the
    // merge id and so the path, which makes the replaced file a change of content, not a missing
    // record.
    auto other = test::completed_record();
    other.writer_version = "1.0.1";
    const std::string rejected = "v1 transition authority rejected: ";
    // The table runs from the two accepted outcomes to the refusals: a copy that is not byte for
    // byte the source, a request that does not fit the record or the purpose, and an open file
    // that changed or vanished after it was read.
    const ArchiveCase cases[] = {
        {"only the open record", test::completed_record(), V1LifecycleRequest::Archive, {}, false, {}},
        {"an exact copy archived", test::aborted_record(), V1LifecycleRequest::Archive, copy(""), true, {}},
        {"a copy one newline longer", test::completed_record(), V1LifecycleRequest::Archive, copy("\n"), std::nullopt,
         rejected + "checked archive destination is not an exact terminal source copy"},
        {"a record still rolling back", test::rolling_back_record(), V1LifecycleRequest::Archive, {}, std::nullopt,
         rejected + "archive observation requires the exact bound terminal archive request"},
        {"a request made for status", test::completed_record(), V1LifecycleRequest::Status, {}, std::nullopt,
         rejected + "archive observation requires the exact bound terminal archive request"},
        {"the open record replaced by another", test::completed_record(), V1LifecycleRequest::Archive,
         [&](const fs::path& open, const fs::path&, const std::string&) { test::write_file(open, archived_source_text(other)); },
         std::nullopt, rejected + "checked archive source lineage changed"},
        {"the open record gone", test::completed_record(), V1LifecycleRequest::Archive,
         [](const fs::path& open, const fs::path&, const std::string&) { fs::remove(open); }, std::nullopt,
         rejected + "checked archive source is absent from its canonical open path"},
    };
    for (const ArchiveCase& c : cases) {
        test::TempDir tmp;
        const fs::path root = fs::canonical(tmp.path());
        const fs::path open = root / ".qvt" / "merge" / (c.record.merge_id + ".yaml");
        const fs::path done = root / ".qvt" / "merge" / "done" / (c.record.merge_id + ".yaml");
        fs::create_directories(open.parent_path());
        const std::string text = archived_source_text(c.record);
        test::write_file(open, text);
        const filesystem::FileSystemPtr native = filesystem::NativeFileSystem::create();
        const CheckedV1Store store{native};
        // Read before the disturbance, so a case can put the snapshot and the files on disk at
        // odds, as another process could between the two steps.
        auto snapshot = store.load_open(root, c.record.merge_id);
        ASSERT_TRUE(snapshot) << c.name << ": " << snapshot.error().display();
        // Issuing succeeds in every case, even for a Status request or a record still rolling
        // back. Those are turned away later, by the observation itself.
        auto request = authority::BoundObservationRequest::issue(*snapshot, c.request, ObservationKind{ObservationKind::Kind::Archive, {}});
        ASSERT_TRUE(request) << c.name;
        // An empty std::function tests false, so rows given {} leave the files as they were
        // written.
        if (c.disturb) {
            c.disturb(open, done, text);
        }
        // Taken after the disturbance, so that the comparison at the end measures the observation
        // alone. An absent file is nullopt, which keeps it distinct from an empty one.
        const std::optional<std::string> open_before = fs::exists(open) ? std::optional(test::read_file(open)) : std::nullopt;
        const std::optional<std::string> done_before = fs::exists(done) ? std::optional(test::read_file(done)) : std::nullopt;

        auto observed = archive_observation::observe(*native, *snapshot, *request);
        // Tests whether a fact is expected at all, not whether it is true. The nested check on
        // *c.archived then separates completed from not started, so a false value still belongs in
        // this branch.
        if (c.archived) {
            ASSERT_TRUE(observed) << c.name << ": " << observed.error().display();
            const auto& fact = observed->fact().value;
            if (*c.archived) {
                const auto* completed = std::get_if<authority::CompletedObservation>(&fact);
                ASSERT_NE(completed, nullptr) << c.name;
                EXPECT_TRUE(std::holds_alternative<authority::CompletedObservation::Archive>(completed->value)) << c.name;
            } else {
                const auto* not_started = std::get_if<authority::NotStartedObservation>(&fact);
                ASSERT_NE(not_started, nullptr) << c.name;
                EXPECT_TRUE(std::holds_alternative<authority::NotStartedObservation::Archive>(not_started->value)) << c.name;
            }
            // The observation must be bound to the very snapshot and request it was made from, not
            // just carry the right fact.
            EXPECT_TRUE(observed->matches(*snapshot, *request)) << c.name;
        } else {
            ASSERT_FALSE(observed) << c.name;
            EXPECT_EQ(observed.error().code(), model::ErrorCode::MergeRecoveryRequired) << c.name;
            EXPECT_EQ(observed.error().message(), c.refusal) << c.name;
        }
        // Runs for facts and refusals alike, and catches a file that was created or removed as
        // well as one that was rewritten.
        EXPECT_EQ(fs::exists(open) ? std::optional(test::read_file(open)) : std::nullopt, open_before) << c.name;
        EXPECT_EQ(fs::exists(done) ? std::optional(test::read_file(done)) : std::nullopt, done_before) << c.name;
    }
}

}  // namespace
}  // namespace qvt::merge::store
