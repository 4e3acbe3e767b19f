// The bounded record read, digest framing, action schedules, reservations and the admission
// record: golden bytes, the refusals of non-canonical input, and the two admission decisions.

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "checked/catalog/admission.hpp"
#include "checked/catalog/codec.hpp"
#include "checked/catalog/schedule.hpp"
#include "cpp/checked/catalog_support.hpp"

namespace qvt::checked::catalog {
namespace {

using test_support::edited;
using test_support::filled;
using test_support::golden;
using test_support::invalid;

std::string hex(std::span<const std::uint8_t> bytes) { return base::hex_lower(bytes); }

// The schedule of the golden files: rows 0x22.. (2 components) then 0x11.. (1), in that order,
// the source and authority aliases.
ActionScheduleV1 golden_schedule() {
    // The rows are deliberately not in ascending order. The last argument below is false, which
    // keeps them as given; sorting would put 0x11 first and change the digests away from the
    // golden files.
    const ManagedBootstrapInputV1 inputs[] = {{filled(0x22), 2}, {filled(0x11), 1}};
    return ActionScheduleV1::try_new(64, inputs, CleanupAliasSetV1{0x05}, std::nullopt, false).value();
}

ActionCapacityReservationV1 golden_reservation() {
    // The first digest identifies the action and reappears in the row name as 64 letters "a". The
    // second is the owner, found in the admission bytes as 32 times bb.
    return ActionCapacityReservationV1::make(filled(0xaa), filled(0xbb), golden_schedule());
}

// The limit is inclusive: 16384 bytes pass under the record bound and 16385 do not, and the marker
// bound divides 4096 and 4097 in the same way. An empty source is a valid, empty result.
TEST(CatalogCodec, BoundedReadStopsOneBytePastTheLimit) {
    struct Case {
        std::size_t size;
        std::size_t limit;
        bool oversize;
    };
    const Case cases[] = {{16384, record_bound, false}, {16385, record_bound, true}, {4097, marker_bound, true},
                          {4096, marker_bound, false}, {0, record_bound, false}};
    for (const auto& c : cases) {
        const Bytes source(c.size, 0x5a);
        const auto got = read_bounded_bytes(memory_reader(source, 1000), c.limit);
        if (c.oversize) {
            ASSERT_FALSE(got) << c.size;
            // The error carries the limit and not the size of the source, which a reader that
            // stops early cannot know.
            EXPECT_EQ(got.error(), ProtocolCodecErrorV1{ProtocolCodecErrorV1::Oversize{c.limit}});
        } else {
            ASSERT_TRUE(got) << c.size;
            EXPECT_EQ(*got, source);
        }
    }
    // An endless source is read only to the bound plus one byte.
    std::size_t handed_out = 0;
    // Never returns 0, the sign of the end, so only the bound can stop the read. It adds up the
    // space it is offered, which means the last request has to be cut to what is left.
    const BoundedReader endless = [&](std::span<std::uint8_t> out) -> std::expected<std::size_t, filesystem::IoError> {
        std::fill(out.begin(), out.end(), std::uint8_t{1});
        handed_out += out.size();
        return out.size();
    };
    EXPECT_FALSE(read_bounded_bytes(endless, marker_bound));
    // 4096 + 1 = 4097: the one extra byte is what tells a source that is too long from one that
    // fits exactly.
    EXPECT_EQ(handed_out, marker_bound + 1);

    const BoundedReader failing = [](std::span<std::uint8_t>) -> std::expected<std::size_t, filesystem::IoError> {
        return std::unexpected(filesystem::IoError::from_os(5));
    };
    const auto failed = read_bounded_bytes(failing, record_bound);
    ASSERT_FALSE(failed);
    // A failing source is reported as an I/O error of its own kind, so it cannot be taken for a
    // record that is too long or empty.
    EXPECT_TRUE(std::holds_alternative<ProtocolCodecErrorV1::Io>(failed.error().value));
}

TEST(CatalogCodec, ClassifiesObservedBytesAgainstExpected) {
    const auto b = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    struct Case {
        const char* observed;
        const char* expected;
        ExpectedPrefixClass klass;
    };
    // Prefix means a proper beginning of the expected bytes, including nothing at all. Equal input
    // is Identical, even when both are empty, so a file that should be empty is not taken for an
    // unfinished one. One byte too many, or a match that starts later, is Other.
    const Case cases[] = {{"", "abc", ExpectedPrefixClass::Prefix},   {"ab", "abc", ExpectedPrefixClass::Prefix},
                          {"abc", "abc", ExpectedPrefixClass::Identical}, {"abd", "abc", ExpectedPrefixClass::Other},
                          {"abcd", "abc", ExpectedPrefixClass::Other},    {"b", "abc", ExpectedPrefixClass::Other},
                          {"", "", ExpectedPrefixClass::Identical}};
    for (const auto& c : cases) {
        EXPECT_EQ(classify_expected_prefix(b(c.observed), b(c.expected)), c.klass) << c.observed << "/" << c.expected;
    }
}

TEST(DigestFraming, FieldsAreLengthPrefixedBigEndianAfterTheDomainAndItsNul) {
    // The domain has 27 characters and its NUL makes 28, which is the 1c in the first length. The
    // number 5 follows as a field of its own: length 8, then eight bytes.
    FramedBuilder framed("qvt-pre-catalog-snapshot-v1");
    framed.u64(5);
    EXPECT_EQ(hex(framed.material()), "000000000000001c" + hex(Bytes{'q', 'v', 't'}) +
                                          hex(Bytes(std::string_view("-pre-catalog-snapshot-v1").begin(),
                                                    std::string_view("-pre-catalog-snapshot-v1").end())) +
                                          "00" "0000000000000008" "0000000000000005");

    const auto b = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    FramedBuilder ab_c("qvt-test-v1");
    // Without lengths both sequences would be the same bytes "abc". With them the one reads 2 "ab"
    // 1 "c" and the other 1 "a" 2 "bc", so the boundary between fields is part of the digest.
    ab_c.bytes(b("ab")).bytes(b("c"));
    FramedBuilder a_bc("qvt-test-v1");
    a_bc.bytes(b("a")).bytes(b("bc"));
    EXPECT_NE(ab_c.digest(), a_bc.digest());
    FramedBuilder absent("qvt-test-v1");
    // An absent value and a present but empty one must give different digests, which is what the
    // tag is for.
    absent.optional_tag(false);
    FramedBuilder empty("qvt-test-v1");
    empty.optional_tag(true).bytes({});
    EXPECT_NE(absent.digest(), empty.digest());
    // The last 34 hex digits are 17 bytes: a length of 1 in eight bytes, the tag 01, and a length
    // of 0 in eight bytes for the empty field.
    EXPECT_EQ(hex(empty.material()).substr(hex(empty.material()).size() - 34), "000000000000000101" "0000000000000000");
}

TEST(ActionSchedule, EmptyScheduleDigestsTheEmptyArray) {
    // With no rows the sort flag has no effect. The plan digest is then the digest of the empty
    // row list, which the lines below check both through the schedule and through
    // digest_schedule_rows directly.
    const auto schedule = ActionScheduleV1::try_new(64, {}, CleanupAliasSetV1{}, std::nullopt, true).value();
    EXPECT_TRUE(schedule.rows.empty());
    EXPECT_EQ(schedule.generation_total, 0u);
    EXPECT_EQ(hex(schedule.plan_digest), hex(golden("schedule_rows_empty_digest")));
    EXPECT_EQ(hex(digest_schedule_rows({})), hex(golden("schedule_rows_empty_digest")));
    EXPECT_EQ(hex(schedule.digest_material()), hex(golden("schedule_empty_material")));
    EXPECT_EQ(schedule.schedule_digest, sha256_of(golden("schedule_empty_material")));
}

TEST(ActionSchedule, AssignsAdjoiningRangesAndDigestsTheGoldenMaterial) {
    const ActionScheduleV1 schedule = golden_schedule();
    ASSERT_EQ(schedule.rows.size(), 2u);
    // After the row digest come the generation range, the component range and the index, with each
    // range excluding its end. A row with n components takes 2n + 1 generations: two components
    // give 0 to 5, one gives 5 to 8. Each range starts where the one before it ended, so the
    // totals are the last ends, 8 and 3.
    const ManagedBootstrapRowV1 first{filled(0x22), 0, 5, 0, 2, 0};
    const ManagedBootstrapRowV1 second{filled(0x11), 5, 8, 2, 3, 1};
    EXPECT_EQ(schedule.rows[0], first);
    EXPECT_EQ(schedule.rows[1], second);
    EXPECT_EQ(schedule.component_total, 3u);
    EXPECT_EQ(schedule.generation_total, 8u);
    EXPECT_EQ(hex(schedule.digest_material()), hex(golden("schedule_material")));
    EXPECT_EQ(schedule.schedule_digest, sha256_of(golden("schedule_material")));
}

TEST(ActionSchedule, SortingOnlyWhenAsked) {
    const ManagedBootstrapInputV1 forward[] = {{filled(0x22), 2}, {filled(0x11), 1}};
    const ManagedBootstrapInputV1 backward[] = {{filled(0x11), 1}, {filled(0x22), 2}};
    const auto sorted_a = ActionScheduleV1::try_new(64, forward, {}, std::nullopt, true).value();
    const auto sorted_b = ActionScheduleV1::try_new(64, backward, {}, std::nullopt, true).value();
    // With sorting the order of the input does not matter, and the schedules are equal in every
    // compared field.
    EXPECT_EQ(sorted_a, sorted_b);
    EXPECT_EQ(sorted_a.rows[0].row_digest, filled(0x11));
    const auto kept_a = ActionScheduleV1::try_new(64, forward, {}, std::nullopt, false).value();
    // Without sorting the given order goes into the digest, so a caller that does not sort has to
    // hand over the rows in the same order each time.
    EXPECT_NE(kept_a.schedule_digest, sorted_a.schedule_digest);
    // A plan digest that is passed in is kept as it is, while try_new above derives it from the
    // rows.
    const auto planned = ActionScheduleV1::try_from_managed_plan(64, forward, filled(0x77), {}).value();
    EXPECT_EQ(planned.plan_digest, filled(0x77));
}

TEST(ActionSchedule, BoundsAndDuplicates) {
    const auto inputs = [](std::vector<std::uint64_t> counts) {
        std::vector<ManagedBootstrapInputV1> out;
        // Each row gets its own digest, i + 1, so no case runs into the duplicate check by
        // accident.
        for (std::size_t i = 0; i < counts.size(); ++i) out.push_back({filled(static_cast<std::uint8_t>(i + 1)), counts[i]});
        return out;
    };
    struct Case {
        const char* name;
        std::uint64_t capacity;
        std::vector<ManagedBootstrapInputV1> inputs;
        std::optional<ScheduleErrorV1> error;
        std::uint64_t generations = 0;
    };
    auto duplicate = inputs({1, 1});
    duplicate[1].row_digest = duplicate[0].row_digest;
    // There may be at most eight rows and eight components in all; nine rows without components
    // show that the two are counted separately. The expected generations follow 2n + 1 for each
    // row: eight single rows give 8 * 3 = 24, two rows of four give 9 + 9 = 18, and one row of
    // eight gives 17. Added without a check, UINT64_MAX + 2 would wrap to 1 and slip under the
    // component limit, so it must be reported as an overflow.
    const Case cases[] = {
        {"eight single rows", 64, inputs({1, 1, 1, 1, 1, 1, 1, 1}), std::nullopt, 24},
        {"nine components", 64, inputs({1, 1, 1, 1, 1, 1, 1, 2}), ScheduleErrorV1::OutOfBounds},
        {"nine rows", 64, inputs({0, 0, 0, 0, 0, 0, 0, 0, 0}), ScheduleErrorV1::OutOfBounds},
        {"two of four", 64, inputs({4, 4}), std::nullopt, 18},
        {"one of eight", 64, inputs({8}), std::nullopt, 17},
        {"capacity 65", 65, {}, ScheduleErrorV1::OutOfBounds},
        {"duplicate parent", 64, duplicate, ScheduleErrorV1::DuplicateParent},
        {"overflowing counts", 64, inputs({UINT64_MAX, 2}), ScheduleErrorV1::Overflow},
    };
    for (const auto& c : cases) {
        const auto got = ActionScheduleV1::try_new(c.capacity, c.inputs, {}, std::nullopt, false);
        if (c.error) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(got->generation_total, c.generations) << c.name;
        }
    }
}

TEST(ActionSchedule, AliasSetEncodesItsMembersAscending) {
    // The bit position is the member's number: 0x06 has bits 1 and 2 set and encodes as 82 01 02,
    // an array of two. The empty set is the empty array 80, not null.
    const std::pair<std::uint8_t, const char*> cases[] = {{0x06, "820102"}, {0x05, "820002"}, {0x00, "80"}};
    for (const auto& [bits, array] : cases) {
        ActionScheduleV1 schedule = ActionScheduleV1::try_new(64, {}, CleanupAliasSetV1{bits}, std::nullopt, false).value();
        const std::string material = hex(schedule.digest_material());
        // The key 03 before the array and the start of the next entry, 0440, after it tie the
        // match to the alias field; the array alone could turn up elsewhere in the material.
        EXPECT_NE(material.find(std::string("03") + array + "0440"), std::string::npos) << int{bits};
    }
}

TEST(AdmissionRecords, GoldenBytesOfReservationAndBothStates) {
    const ActionCapacityReservationV1 reservation = golden_reservation();
    EXPECT_EQ(hex(reservation.encode_canonical()), hex(golden("reservation")));
    const Bytes idle = golden("admission_idle");
    // The size is 18 bytes of map header, keys and nulls plus the 32 bytes of the digest. The
    // decoder test relies on this when it cuts the digest off at offset 18.
    ASSERT_EQ(idle.size(), 50u);
    EXPECT_EQ(hex(ActionDirectoryAdmissionV1::idle().encode_canonical()), hex(idle));
    const ActionDirectoryAdmissionV1 preparing = ActionDirectoryAdmissionV1::preparing(reservation);
    EXPECT_EQ(hex(preparing.encode_canonical()), hex(golden("admission_preparing")));
    // The name is derived from the action digest, here 0xaa repeated, so each action has its own
    // row name.
    EXPECT_EQ(preparing.state->row_name, "action-" + std::string(64, 'a') + "-v1");

    // Both states must also survive the way back: reading the encoded bytes gives a record equal
    // to the one encoded.
    for (const auto& record : {ActionDirectoryAdmissionV1::idle(), preparing}) {
        const auto read = read_admission_record(memory_reader(record.encode_canonical()));
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, record);
    }
}

TEST(AdmissionRecords, DecoderRefusesAnythingButTheCanonicalBytes) {
    const Bytes idle = golden("admission_idle");
    const Bytes preparing = golden("admission_preparing");
    // The self digest is the last field and starts at byte 18: one byte for the map, two for the
    // state, twelve for six null entries, and three for the digest's key and header.
    const std::string idle_digest = hex(std::span(idle).subspan(18));
    Bytes trailing = idle;
    trailing.push_back(0);
    Bytes wrong_digest = idle;
    // One flipped bit leaves the structure intact, so the bytes still parse and only the
    // comparison of the digest can refuse them.
    wrong_digest.back() ^= 1;
    const std::string staging = hex(Bytes(admission_staging_name.begin(), admission_staging_name.end()));
    const std::string row_text = action_row_name(filled(0xaa));
    // Key 6 followed by a byte string of 0x4a = 74 bytes: "action-" has 7, the digest 64 and "-v1"
    // 3. A change to the row name's form has to change this length as well.
    const std::string row = "06584a" + hex(Bytes(row_text.begin(), row_text.end()));
    struct Case {
        const char* name;
        Bytes bytes;
        const char* text;
    };
    // Each row breaks one rule and expects the text of the check that catches it. The integer 0
    // written as 18 00 and a repeated key already fail as encoding, while keys in the wrong order
    // are noncanonical. Where a field gets shorter, its length header is changed too (5820 to
    // 581f), and removing a key lowers the map count from a8 to a7, so the bytes stay well formed
    // and the later check is reached. Null and empty are not the same: 0540 gives an idle record a
    // name.
    const Case cases[] = {
        {"trailing byte", trailing, "invalid admission plov encoding"},
        {"non-shortest integer", edited(idle, "a80100", "a8011800"), "invalid admission plov encoding"},
        {"duplicate key", edited(idle, "02f603f6", "02f602f6"), "invalid admission plov encoding"},
        {"unsorted keys", edited(idle, "02f603f6", "03f602f6"), "noncanonical admission record"},
        {"short digest", edited(idle, "5820" + idle_digest, "581f" + idle_digest.substr(2)), "invalid fixed-size byte field"},
        {"wrong self digest", wrong_digest, "noncanonical admission record"},
        {"state 2", edited(idle, "a80100", "a80102"), "invalid admission record shape"},
        {"missing key", edited(edited(idle, "a8", "a7"), "07f6", ""), "invalid admission record shape"},
        {"idle with an empty name", edited(idle, "05f6", "0540"), "idle admission has preparing fields"},
        {"preparing, row null", edited(preparing, row, "06f6"), "preparing admission is missing a required field"},
        {"preparing, staging null", edited(preparing, "05581b" + staging, "05f6"), "preparing admission is missing a required field"},
        {"preparing, 31-byte owner", edited(preparing, "035820" + std::string(64, 'b'), "03581f" + std::string(62, 'b')),
         "invalid fixed-size byte field"},
        {"not a map", Bytes{0x80}, "invalid admission record shape"},
    };
    for (const auto& c : cases) {
        const auto decoded = ActionDirectoryAdmissionV1::decode_record(c.bytes);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error(), invalid(c.text)) << c.name;
    }

    // A row name of 256 bytes is no protocol name.
    ActionDirectoryAdmissionV1 long_name = ActionDirectoryAdmissionV1::preparing(golden_reservation());
    long_name.state->row_name = std::string(256, 'r');
    // The record is built anew from the changed state, so its digest belongs to the long name. The
    // name itself is then what gets refused, not a digest left over from the old state.
    long_name = ActionDirectoryAdmissionV1::from_state(long_name.state);
    const auto refused = ActionDirectoryAdmissionV1::decode_record(long_name.encode_canonical());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), invalid("invalid protocol name"));
}

ObservedActionDirectoryV1 missing() { return {ObservedActionDirectoryV1::Missing{}}; }
// Describes an existing directory by the state of its reservation slot and the number of other
// entries. A reservation is attached only when the slot is Identical, because in the other states
// there is no whole reservation to read.
ObservedActionDirectoryV1 directory(ExpectedSlotState slot, std::uint64_t others = 0) {
    const ActionCapacityReservationV1 reservation = golden_reservation();
    ObservedActionDirectoryV1::Present present{
        DurableObjectIdentityV1::linux_ext4(Uuid16{1}, 1, Bytes{9}).value(), slot,
        slot == ExpectedSlotState::Identical ? std::optional(reservation) : std::nullopt, others};
    return {std::move(present)};
}

TEST(AdmissionOwner, HandoffClassFollowsWhatExists) {
    const ActionCapacityReservationV1 reservation = golden_reservation();
    const ActionDirectoryAdmissionV1 preparing = ActionDirectoryAdmissionV1::preparing(reservation);
    // Same owner and schedule as the reservation asked for; only the action digest differs, so a
    // refusal has to come from the action.
    const ActionDirectoryAdmissionV1 other = ActionDirectoryAdmissionV1::preparing(
        ActionCapacityReservationV1::make(filled(0xcc), filled(0xbb), golden_schedule()));
    struct Case {
        const char* name;
        const ActionDirectoryAdmissionV1* record;
        ObservedActionDirectoryV1 staging;
        ObservedActionDirectoryV1 row;
        std::uint8_t klass;
    };
    // The classes follow the progress of a handoff: 0 nothing exists, 1 staging is there but its
    // reservation is absent or cut short, 2 staging is ready, 3 the row is published. Class 4
    // covers whatever fits none of these: a record for another action, foreign content, a stray
    // entry, something that is not a directory, or staging and row both present. A cut reservation
    // counts as unfinished work, while a different one does not.
    const Case cases[] = {
        {"nothing yet", &preparing, missing(), missing(), 0},
        {"another action's record", &other, missing(), missing(), 4},
        {"staging empty", &preparing, directory(ExpectedSlotState::Absent), missing(), 1},
        {"staging truncated", &preparing, directory(ExpectedSlotState::Prefix), missing(), 1},
        {"staging ready", &preparing, directory(ExpectedSlotState::Identical), missing(), 2},
        {"staging with a stray file", &preparing, directory(ExpectedSlotState::Identical, 1), missing(), 4},
        {"staging foreign", &preparing, directory(ExpectedSlotState::Other), missing(), 4},
        {"staging not a directory", &preparing, {ObservedActionDirectoryV1::NotDirectory{}}, missing(), 4},
        {"published", &preparing, missing(), directory(ExpectedSlotState::Identical), 3},
        {"row foreign", &preparing, missing(), directory(ExpectedSlotState::Other), 4},
        {"both present", &preparing, directory(ExpectedSlotState::Identical), directory(ExpectedSlotState::Identical), 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_handoff(*c.record, reservation, c.staging, c.row), c.klass) << c.name;
    }
}

TEST(AdmissionOwner, AdmitsOnlyAnIdleCatalogWithThePublishedDirectory) {
    const ActionCapacityReservationV1 reservation = golden_reservation();
    // The one accepted combination: an idle record, no staging directory, and a row directory with
    // the identical reservation. The three refusals below each change a single one of these
    // inputs.
    const auto admitted =
        admit(ActionDirectoryAdmissionV1::idle(), reservation, missing(), directory(ExpectedSlotState::Identical));
    ASSERT_TRUE(admitted);
    // The admission hands on the digest and the schedule of the reservation, so later steps work
    // from the same plan that was checked here.
    EXPECT_EQ(admitted->reservation_digest, reservation.digest);
    EXPECT_EQ(admitted->schedule, reservation.schedule);
    EXPECT_FALSE(admit(ActionDirectoryAdmissionV1::preparing(reservation), reservation, missing(),
                       directory(ExpectedSlotState::Identical)));
    // A staging directory blocks admission even when it holds no reservation, because its presence
    // means that a handoff is not over.
    EXPECT_FALSE(admit(ActionDirectoryAdmissionV1::idle(), reservation, directory(ExpectedSlotState::Absent),
                       directory(ExpectedSlotState::Identical)));
    // A reservation cut short in the published row is not enough, although the same state in
    // staging counts as work that can go on.
    EXPECT_FALSE(admit(ActionDirectoryAdmissionV1::idle(), reservation, missing(), directory(ExpectedSlotState::Prefix)));
}

}  // namespace
}  // namespace qvt::checked::catalog
