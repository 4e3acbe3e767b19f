/*
 * Decides which changes to a family are allowed and works out the resulting view, purely in
 * memory. The checks share one convention: an empty optional means pass, a Refusal means stop, and
 * the first refusal found is the one reported. validate_transition combines them to move a member
 * from Creating to Ready to Disposing and finally out of the view, editing a copy so that the
 * input stays intact. validate_view applies the path and allocation rules to a whole view, while
 * project_list and resolve_remote_token turn a view into listing rows and token answers.
 */
#include "family/transition.hpp"

namespace qvt::family {
namespace {

Refusal refuse(RefusalKind kind, std::string message) { return Refusal{kind, std::move(message)}; }

Refusal row_invalid(const MemberName& name, const std::string& detail) {
    return refuse(RefusalKind::RowInvalid, "row `" + name.text() + "`: " + detail);
}

Refusal path_nested(const std::string& path, const std::string& other) {
    return refuse(RefusalKind::PathNested, "path `" + path + "` is nested with family member path `" + other + "`");
}

Refusal path_taken(const std::string& path, const std::string& name) {
    return refuse(RefusalKind::PathTaken, "path `" + path + "` is already a family member (" + name + ")");
}

// Both states have the same type, so swapping them at a call site would compile and merely produce
// a misleading message: actual comes first, then expected.
Refusal wrong_state(const MemberName& name, RowState actual, RowState expected) {
    return refuse(RefusalKind::WrongState, "member `" + name.text() + "` is " + std::string(word(actual)) +
                                               " (expected " + std::string(word(expected)) + ")");
}

Refusal no_such_member(const MemberName& name) {
    return refuse(RefusalKind::NoSuchMember, "no family member named `" + name.text() + "`");
}

// Two member paths may coexist only when disjoint. With `a` already a member, a candidate `a`
// gives PathTaken and `a/b` gives PathNested, whichever of the two is the outer one. A relation
// added to the enum without a case here would reach the final return and count as no conflict.
std::optional<Refusal> relation_refusal(const std::string& path, const std::string& other_path,
                                        const std::string& other_name) {
    switch (path::relate(path, other_path)) {
        case PathRelation::Same: return path_taken(path, other_name);
        case PathRelation::Inside:
        case PathRelation::Contains: return path_nested(path, other_path);
        case PathRelation::Disjoint: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Returns the path as accepted by path::validate; callers go on with that string rather than the
// raw row path. Failures are sorted into three refusal kinds, so callers can tell a clash with the
// root from a spelling problem or an unusable path.
std::expected<std::string, Refusal> validate_row_path(const MemberName& name, const std::string& path) {
    auto valid = path::validate(path);
    if (valid) {
        return std::move(*valid);
    }
    const PathError& error = valid.error();
    switch (error.kind) {
        // A clash with the family root is reported like a clash with another member, with `.` as
        // the other path.
        case PathErrorKind::RootItself:
        case PathErrorKind::InsideRoot:
        case PathErrorKind::ContainsRoot: return std::unexpected(path_nested(path, "."));
        case PathErrorKind::NotNormalised:
            return std::unexpected(refuse(RefusalKind::NotNormalised, "row `" + name.text() + "`: member path `" +
                                                                          path + "` is not normalised (`" +
                                                                          error.normal_form + "`)"));
        // Listed instead of using a default, so a compiler that warns about unhandled enum values
        // can point out a new error kind. These share the general row refusal below.
        case PathErrorKind::Empty:
        case PathErrorKind::Absolute:
        case PathErrorKind::ControlCharacter: break;
    }
    return std::unexpected(row_invalid(name, error.message()));
}

// Only equality with the member path is refused. A source `a` for a member at `a/b` passes, since
// nesting between source and member is not a conflict here.
std::optional<Refusal> validate_source_path(const MemberName& name, const std::string& source_path,
                                            const std::string& member_path) {
    // The root is a legitimate source, yet path validation has an error for the root itself, so
    // `.` must be accepted before validating.
    if (source_path == ".") {
        return std::nullopt;
    }
    auto valid = path::validate(source_path);
    if (!valid) {
        return row_invalid(name, "source " + valid.error().message());
    }
    if (path::relate(*valid, member_path) == PathRelation::Same) {
        return row_invalid(name, "member path `" + member_path + "` is also its own source path");
    }
    return std::nullopt;
}

// The row's state is not considered: a member still being created or disposed keeps its name until
// its row is erased.
std::optional<Refusal> check_name_available(const FamilyView& view, const MemberName& name) {
    auto found = view.members.find(name);
    if (found == view.members.end()) {
        return std::nullopt;
    }
    std::string message = "name `" + name.text() + "` already holds " + found->second.path;
    if (found->second.owner) {
        message += " (owner `" + found->second.owner->text() + "`)";
    }
    return refuse(RefusalKind::NameTaken, std::move(message));
}

// Expects member_path to be validated already. The stored rows are validated again as they are
// compared, so one bad row in the view blocks a new reservation even if its path has nothing to do
// with the candidate. The row's name is not skipped, so this suits a new member, not one already
// in the view.
std::optional<Refusal> check_path_available(const FamilyView& view, const std::string& member_path) {
    for (const auto& [name, row] : view.members) {
        auto row_path = validate_row_path(name, row.path);
        if (!row_path) {
            return std::move(row_path).error();
        }
        if (auto refusal = relation_refusal(member_path, *row_path, name.text())) {
            return refusal;
        }
    }
    return std::nullopt;
}

// An allocation belongs to one holder, either the root or a single member. The row under the given
// name is skipped, which lets validate_view test rows that are already in the view without each
// one clashing with itself.
std::optional<Refusal> check_allocation_available(const FamilyView& view, const MemberName& name,
                                                  const AllocationId& allocation) {
    if (allocation == view.root_allocation) {
        return refuse(RefusalKind::AllocationHeld, "row `" + name.text() + "`: allocation is already held by the root");
    }
    for (const auto& [other, row] : view.members) {
        if (other != name && row.allocation_id == allocation) {
            return refuse(RefusalKind::AllocationHeld, "row `" + name.text() +
                                                           "`: allocation is already held by member `" +
                                                           other.text() + "`");
        }
    }
    return std::nullopt;
}

// Guards against a caller acting on an outdated member. If a name was removed and reserved again
// with another allocation, a request still carrying the old one is refused instead of changing the
// new row.
std::optional<Refusal> expect_allocation(const MemberName& name, const MemberRow& row, const AllocationId& presented) {
    if (row.allocation_id == presented) {
        return std::nullopt;
    }
    return refuse(RefusalKind::AllocationMismatch, "member `" + name.text() + "` allocation " +
                                                       row.allocation_id.text() + " does not match " +
                                                       presented.text());
}

// Stops at the first failing row in iteration order, and does not judge row states. Allocations
// are compared with the whole view, so when two rows share one, the earlier row is refused and
// names the later.
std::optional<Refusal> validate_view(const FamilyView& view) {
    // Name and validated path of the rows passed so far. Comparing each row only with earlier ones
    // covers every pair once: three rows need 0 + 1 + 2 = 3 comparisons.
    std::vector<std::pair<std::string, std::string>> accepted;
    for (const auto& [name, row] : view.members) {
        auto member_path = validate_row_path(name, row.path);
        if (!member_path) {
            return std::move(member_path).error();
        }
        if (auto refusal = validate_source_path(name, row.source_path, *member_path)) {
            return refusal;
        }
        if (auto refusal = check_allocation_available(view, name, row.allocation_id)) {
            return refusal;
        }
        for (const auto& [earlier_name, earlier_path] : accepted) {
            if (auto refusal = relation_refusal(*member_path, earlier_path, earlier_name)) {
                return refusal;
            }
        }
        accepted.emplace_back(name.text(), *member_path);
    }
    return std::nullopt;
}

// Yields either the complete next view together with the change, or a refusal; there is no partial
// result. A refusal is returned at once when a row is missing or in the wrong state, or else kept
// in `refusal` and returned at the end.
std::expected<ValidatedChange, Refusal> validate_transition(const FamilyView& view, const FamilyChange& change) {
    FamilyView next = view;
    // The pointer leads into `next`, so writing through it edits the copy. It becomes invalid once
    // that row is erased.
    auto existing = [&next](const MemberName& name) -> std::expected<MemberRow*, Refusal> {
        auto found = next.members.find(name);
        if (found == next.members.end()) {
            return std::unexpected(no_such_member(name));
        }
        return &found->second;
    };
    std::optional<Refusal> refusal;
    if (const auto* reserve = std::get_if<Reserve>(&change)) {
        // New rows enter the lifecycle at its start; a caller cannot insert one that is already
        // Ready or Disposing.
        if (reserve->row.state != RowState::Creating) {
            return std::unexpected(row_invalid(reserve->name, "an allocation must be creating, not " +
                                                                  std::string(word(reserve->row.state))));
        }
        auto member_path = validate_row_path(reserve->name, reserve->row.path);
        if (!member_path) {
            return std::unexpected(std::move(member_path).error());
        }
        // Each assignment is tested at once and && stops at the first refusal, so a later passing
        // check cannot overwrite it with an empty value. The order decides what is reported: a
        // reservation whose name and path are both taken is refused for the name.
        if (!(refusal = validate_source_path(reserve->name, reserve->row.source_path, *member_path)) &&
            !(refusal = check_name_available(view, reserve->name)) &&
            !(refusal = check_path_available(view, *member_path)) &&
            !(refusal = check_allocation_available(view, reserve->name, reserve->row.allocation_id))) {
            next.members.emplace(reserve->name, reserve->row);
        }
    } else if (const auto* record = std::get_if<RecordError>(&change)) {
        auto row = existing(record->name);
        if (!row) {
            return std::unexpected(std::move(row).error());
        }
        // The state stays Creating after an error is recorded, so further errors may replace it
        // and a later MarkReady can still succeed.
        if ((*row)->state != RowState::Creating) {
            return std::unexpected(wrong_state(record->name, (*row)->state, RowState::Creating));
        }
        (*row)->last_error = record->detail;
    } else if (const auto* ready = std::get_if<MarkReady>(&change)) {
        auto row = existing(ready->name);
        if (!row) {
            return std::unexpected(std::move(row).error());
        }
        if ((*row)->state != RowState::Creating) {
            return std::unexpected(wrong_state(ready->name, (*row)->state, RowState::Creating));
        }
        // Clearing last_error together with the state change keeps an error from an earlier failed
        // attempt from showing on a ready member.
        if (!(refusal = expect_allocation(ready->name, **row, ready->allocation))) {
            (*row)->state = RowState::Ready;
            (*row)->last_error.reset();
        }
    } else if (const auto* begin = std::get_if<BeginDisposal>(&change)) {
        auto row = existing(begin->name);
        if (!row) {
            return std::unexpected(std::move(row).error());
        }
        // A row still in Creating cannot begin disposal; to drop that one row it takes a forced
        // RemoveRow.
        if ((*row)->state != RowState::Ready) {
            return std::unexpected(wrong_state(begin->name, (*row)->state, RowState::Ready));
        }
        if (!(refusal = expect_allocation(begin->name, **row, begin->allocation))) {
            (*row)->state = RowState::Disposing;
        }
    } else if (const auto* remove = std::get_if<RemoveRow>(&change)) {
        auto row = existing(remove->name);
        if (!row) {
            return std::unexpected(std::move(row).error());
        }
        // force lifts only the state requirement. The row must still exist, so removing the same
        // name twice is refused the second time as no such member.
        if (!remove->force && (*row)->state != RowState::Disposing) {
            return std::unexpected(refuse(RefusalKind::NotDisposing, "member `" + remove->name.text() + "` is " +
                                                                         std::string(word((*row)->state)) +
                                                                         " and was not being disposed"));
        }
        next.members.erase(remove->name);
    } else {
        // Reached by whatever alternative the tests above did not match, and drops all rows
        // whatever their state. A new kind of change needs its own branch before this one, or it
        // would empty the family.
        next.members.clear();
    }
    // Must come before the result is built: after a kept refusal `next` is an unchanged copy, and
    // returning it would look like success.
    if (refusal) {
        return std::unexpected(std::move(*refusal));
    }
    return ValidatedChange{std::move(next), change};
}

// The pointer weighs more than the marker. No pointer with a matching or absent marker is
// PointerRemoved, but a matching pointer with an absent marker is Mismatched, as is any other
// combination outside the two tests.
ListState present_target_state(const TargetPresent& present) {
    if (present.pointer == PointerObservation::Matches && present.marker == MarkerObservation::Matches) {
        return ListState::Ready;
    }
    if (present.pointer == PointerObservation::Absent &&
        (present.marker == MarkerObservation::Matches || present.marker == MarkerObservation::Absent)) {
        return ListState::PointerRemoved;
    }
    return ListState::Mismatched;
}

// Rows follow the view, so an observation for a name not in it is ignored, and a member without an
// observation is listed as Unobserved whatever its row state.
std::vector<ListRow> project_list(const FamilyView& view, const std::map<MemberName, TargetObservation>& observations) {
    std::vector<ListRow> rows;
    // The root has no row in the members, so its entry is built here, put first and shown as Ready
    // without any observation.
    rows.push_back(ListRow{"root", ".", std::nullopt, std::nullopt, MemberKind::Checkout, RowState::Ready,
                           ListState::Ready});
    for (const auto& [name, row] : view.members) {
        ListState state = ListState::Unobserved;
        auto found = observations.find(name);
        if (found != observations.end()) {
            // What was found on disk outranks the recorded state: a Creating member whose target
            // is missing is listed as Missing, not Incomplete.
            if (std::holds_alternative<TargetMissing>(found->second)) {
                state = ListState::Missing;
            } else if (std::holds_alternative<TargetMalformed>(found->second)) {
                state = ListState::Malformed;
            } else if (row.state == RowState::Creating) {
                state = ListState::Incomplete;
            } else if (row.state == RowState::Disposing) {
                state = ListState::InterruptedDisposal;
            } else {
                // std::get would throw on another alternative, so the missing and malformed tests
                // have to come first. The row state has been narrowed as well, leaving neither
                // Creating nor Disposing.
                state = present_target_state(std::get<TargetPresent>(found->second));
            }
        }
        rows.push_back(ListRow{name.text(), row.path, row.last_error, row.owner, row.kind, row.state, state});
    }
    return rows;
}

// The tests run from least to most information. Without a token the answer is NoToken even when
// there is no family, and a token without a family is not a member. An empty string still counts
// as a token.
Resolution resolve_remote_token(const std::optional<FamilyView>& view, const std::optional<std::string>& token) {
    if (!token) {
        return NoToken{};
    }
    if (!view) {
        return NotAMember{*token, std::nullopt};
    }
    // Tested before the rows, so this word means the root even if a member carried the same name.
    if (*token == "root") {
        return BoundMember{"root", ".", MemberKind::Checkout, true};
    }
    for (const auto& [name, row] : view->members) {
        if (name.text() == *token) {
            // Only a Ready member is bound. Otherwise its state goes into the answer, which sets a
            // known member in the wrong state apart from an unknown name, where the state is left
            // empty.
            if (row.state == RowState::Ready) {
                return BoundMember{name.text(), row.path, row.kind, false};
            }
            return NotAMember{*token, row.state};
        }
    }
    return NotAMember{*token, std::nullopt};
}

}  // namespace qvt::family
