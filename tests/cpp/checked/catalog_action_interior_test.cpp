// What an action directory and a staged managed component hold: the one expected file against
// its canonical bytes, the foreign entries beside it, and the frozen entry bounds, observed on
// real directories under a temporary directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "checked/provider/action_interior.hpp"
#include "cpp/checked/catalog_support.hpp"
#include "support/fixed_uuid_fs.hpp"
#include "support/temp_dir.hpp"

namespace qvt::checked::provider {
namespace {

namespace fs = std::filesystem;
using catalog::ActionScheduleV1;
using catalog::AsciiComponent;
using catalog::CleanupAliasSetV1;
using catalog::test_support::filled;
using qvt::test::FixedUuidFileSystem;
using qvt::test::TempDir;
using qvt::test::write_file;

ActionCapacityReservationV1 reservation_for(std::uint8_t owner) {
    const auto schedule = ActionScheduleV1::try_new(64, {}, CleanupAliasSetV1{0x05}, std::nullopt, false).value();
    return ActionCapacityReservationV1::make(filled(0xaa), filled(owner), schedule);
}

OwnershipMarkerV1 marker() {
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "ab";
    const auto staging = AsciiComponent::parse("qvt-bootstrap-" + hex + "-00-staging-v1").value();
    const auto component = AsciiComponent::parse("merge").value();
    return OwnershipMarkerV1::from_fields(filled(0x41), filled(0x42), filled(0x43), filled(0x44), 1, 0, 2, component,
                                          staging, component, filled(0x45))
        .value();
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string reservation_name() { return catalog::action_slot_name(catalog::FixedActionSlotV1::Reservation, filled(0xaa)); }

// The refusal as "kind: text", so that a table row names what it expects.
std::string refusal_of(const CheckedFsError& error) {
    if (const auto* unsupported = std::get_if<CheckedFsError::Unsupported>(&error.value)) {
        const bool scan = unsupported->capability == filesystem::PlatformCapability::PrivateNamespaceCollisionScan;
        return std::string(scan ? "Unsupported(scan): " : "Unsupported(other): ") + unsupported->detail;
    }
    if (const auto* io = std::get_if<CheckedFsError::Io>(&error.value)) return "Io: " + io->operation;
    const auto& ambiguous = std::get<CheckedFsError::Ambiguous>(error.value);
    return "Ambiguous: " + ambiguous.fact + ": " + ambiguous.detail;
}

class ActionInterior : public ::testing::Test {
protected:
    filesystem::FsDirectory open(const fs::path& path) const {
        auto opened = fs_->open_directory(path);
        EXPECT_TRUE(opened) << path;
        return std::move(opened).value();
    }
    fs::path make_dir(const std::string& name) const {
        fs::create_directories(temp_.path() / name);
        return temp_.path() / name;
    }

    TempDir temp_;
    std::shared_ptr<FixedUuidFileSystem> fs_ = FixedUuidFileSystem::create();
};

TEST_F(ActionInterior, ComparesTheReservationSlotWithItsCanonicalBytes) {
    const auto reservation = reservation_for(0xbb);
    const std::string exact = text_of(reservation.encode_canonical());
    const std::string slot = reservation_name();
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> fill;
        ExpectedSlotState state;
        std::uint64_t other_entries;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, ExpectedSlotState::Absent, 0},
        {"exact bytes", [&](const fs::path& d) { write_file(d / slot, exact); }, ExpectedSlotState::Identical, 0},
        {"exact bytes and a foreign file",
         [&](const fs::path& d) {
             write_file(d / slot, exact);
             write_file(d / "foreign", "x");
         },
         ExpectedSlotState::Identical, 1},
        {"first half", [&](const fs::path& d) { write_file(d / slot, exact.substr(0, exact.size() / 2)); },
         ExpectedSlotState::Prefix, 0},
        {"empty file", [&](const fs::path& d) { write_file(d / slot, ""); }, ExpectedSlotState::Prefix, 0},
        {"one byte too many", [&](const fs::path& d) { write_file(d / slot, exact + "\n"); }, ExpectedSlotState::Other, 0},
        {"last byte changed",
         [&](const fs::path& d) {
             std::string changed = exact;
             changed.back() = static_cast<char>(changed.back() ^ 1);
             write_file(d / slot, changed);
         },
         ExpectedSlotState::Other, 0},
        {"another owner's reservation",
         [&](const fs::path& d) { write_file(d / slot, text_of(reservation_for(0xcc).encode_canonical())); },
         ExpectedSlotState::Other, 0},
        {"beyond the read bound",
         [&](const fs::path& d) { write_file(d / slot, exact + std::string(16385 - exact.size(), '\0')); },
         ExpectedSlotState::Other, 0},
        {"symbolic link to the exact bytes",
         [&](const fs::path& d) {
             write_file(d / "target", exact);
             fs::create_symlink("target", d / slot);
         },
         ExpectedSlotState::Other, 1},
        {"directory", [&](const fs::path& d) { fs::create_directory(d / slot); }, ExpectedSlotState::Other, 0},
        {"upper-case spelling of the slot name",
         [&](const fs::path& d) {
             std::string upper = slot;
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             write_file(d / upper, exact);
         },
         ExpectedSlotState::Absent, 1},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = make_dir("case-" + std::to_string(index++));
        c.fill(dir);
        const auto observed = observe_action_interior(open(dir), reservation);
        ASSERT_TRUE(observed) << refusal_of(observed.error());
        EXPECT_EQ(observed->reservation_slot, c.state);
        EXPECT_EQ(observed->other_entries, c.other_entries);
        const bool identical = c.state == ExpectedSlotState::Identical;
        EXPECT_EQ(observed->reservation.has_value(), identical);
        EXPECT_EQ(observed->is_reservation_exact(reservation), identical);
        EXPECT_EQ(observed->is_exact(reservation), identical && c.other_entries == 0);
        EXPECT_FALSE(observed->is_reservation_exact(reservation_for(0xcc)));
    }
}

TEST_F(ActionInterior, RefusesTheEntryBeyondEachFrozenBound) {
    const auto reservation = reservation_for(0xbb);
    const OwnershipMarkerV1 expected_marker = marker();
    const std::string exact_reservation = text_of(reservation.encode_canonical());
    const std::string exact_marker = text_of(expected_marker.encode_canonical());

    const fs::path full = make_dir("full-action");
    write_file(full / reservation_name(), exact_reservation);
    for (int i = 0; i < 260; ++i) write_file(full / ("f" + std::to_string(i)), "");
    const auto observed = observe_action_interior(open(full), reservation);
    ASSERT_TRUE(observed) << refusal_of(observed.error());
    EXPECT_EQ(observed->reservation_slot, ExpectedSlotState::Identical);
    EXPECT_EQ(observed->other_entries, 260u);
    write_file(full / "f260", "");
    const auto over = observe_action_interior(open(full), reservation);
    ASSERT_FALSE(over);
    EXPECT_EQ(refusal_of(over.error()), "Unsupported(scan): action directory exceeds the frozen action-slot bound");
    // Reached through the parent as well, the refusal is passed on unchanged.
    const auto through_parent = observe_action_directory(open(temp_.path()), "full-action", reservation);
    ASSERT_FALSE(through_parent);
    EXPECT_EQ(refusal_of(through_parent.error()), refusal_of(over.error()));

    const fs::path component = make_dir("component");
    write_file(component / "qvt-bootstrap-owner-v1", exact_marker);
    write_file(component / "foreign", "");
    const auto two = observe_managed_component_interior(open(component), expected_marker);
    ASSERT_TRUE(two) << refusal_of(two.error());
    EXPECT_EQ(*two, (ManagedComponentInterior{1, ExpectedSlotState::Identical}));
    write_file(component / "third", "");
    const auto three = observe_managed_component_interior(open(component), expected_marker);
    ASSERT_FALSE(three);
    EXPECT_EQ(refusal_of(three.error()), "Unsupported(scan): managed component exceeds its frozen interior bound");
}

TEST_F(ActionInterior, ObservesTheNamedEntryOfTheCatalogWithoutFollowingLinks) {
    const auto reservation = reservation_for(0xbb);
    const fs::path parent = make_dir("catalog-final");
    const std::string row = catalog::action_row_name(filled(0xaa));
    fs::create_directory(parent / row);
    write_file(parent / row / reservation_name(), text_of(reservation.encode_canonical()));
    write_file(parent / "plain-file", "");
    fs::create_directory_symlink(row, parent / "link-to-row");
    const filesystem::FsDirectory catalog_dir = open(parent);

    const auto missing = observe_action_directory(catalog_dir, catalog::admission_staging_name, reservation);
    ASSERT_TRUE(missing) << refusal_of(missing.error());
    EXPECT_TRUE(missing->is_missing());
    for (const char* name : {"plain-file", "link-to-row"}) {
        SCOPED_TRACE(name);
        const auto other = observe_action_directory(catalog_dir, name, reservation);
        ASSERT_TRUE(other) << refusal_of(other.error());
        EXPECT_TRUE(std::holds_alternative<ObservedActionDirectoryV1::NotDirectory>(other->value));
    }

    const auto present = observe_action_directory(catalog_dir, row, reservation);
    ASSERT_TRUE(present) << refusal_of(present.error());
    const auto* facts = std::get_if<ObservedActionDirectoryV1::Present>(&present->value);
    ASSERT_NE(facts, nullptr);
    const auto row_identity = catalog::HostPlatform::dir_identity(open(parent / row));
    ASSERT_TRUE(row_identity);
    EXPECT_EQ(facts->directory_identity, row_identity->identity);
    EXPECT_EQ(facts->reservation_slot, ExpectedSlotState::Identical);
    EXPECT_EQ(facts->other_entries, 0u);
    EXPECT_TRUE(present->has_exact(reservation));
    EXPECT_FALSE(present->has_exact(reservation_for(0xcc)));

    // A failure other than "not found" is an error, not a missing directory.
    const auto too_long = observe_action_directory(catalog_dir, std::string(300, 'a'), reservation);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(refusal_of(too_long.error()), "Io: observe action directory");
}

TEST_F(ActionInterior, ComparesTheOwnershipMarkerOfAManagedComponent) {
    const OwnershipMarkerV1 expected = marker();
    const std::string exact = text_of(expected.encode_canonical());
    const std::string name(catalog::ownership_marker_name);
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> fill;
        ManagedComponentInterior interior;
    };
    const Case cases[] = {
        {"empty component", [](const fs::path&) {}, {0, ExpectedSlotState::Absent}},
        {"exact marker", [&](const fs::path& d) { write_file(d / name, exact); }, {0, ExpectedSlotState::Identical}},
        {"exact marker and a subdirectory",
         [&](const fs::path& d) {
             write_file(d / name, exact);
             fs::create_directory(d / "sub");
         },
         {1, ExpectedSlotState::Identical}},
        {"interrupted marker", [&](const fs::path& d) { write_file(d / name, exact.substr(0, 10)); },
         {0, ExpectedSlotState::Prefix}},
        {"marker beyond its read bound",
         [&](const fs::path& d) { write_file(d / name, exact + std::string(4097 - exact.size(), 'x')); },
         {0, ExpectedSlotState::Other}},
        {"marker as a directory", [&](const fs::path& d) { fs::create_directory(d / name); },
         {0, ExpectedSlotState::Other}},
        {"foreign file only", [&](const fs::path& d) { write_file(d / "other", exact); }, {1, ExpectedSlotState::Absent}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = make_dir("component-" + std::to_string(index++));
        c.fill(dir);
        const auto observed = observe_managed_component_interior(open(dir), expected);
        ASSERT_TRUE(observed) << refusal_of(observed.error());
        EXPECT_EQ(*observed, c.interior);
    }
}

}  // namespace
}  // namespace qvt::checked::provider
