#include "local_clone/disposal.hpp"

#include <algorithm>
#include <array>

namespace qvt::local_clone {
namespace fs = std::filesystem;
using family::MemberName;
using family::Refusal;
using family::RefusalKind;

namespace {

constexpr std::array<HazardWaiver, 3> all_waivers{HazardWaiver::OpenMerge, HazardWaiver::Dirty,
                                                  HazardWaiver::UnpreservedHistory};

DisposeError refusal_error(Refusal refusal) {
    DisposeError error{DisposeErrorKind::Refusal, refusal.message, refusal, std::nullopt};
    return error;
}

DisposeError store_error(family::StoreError store) {
    DisposeError error{DisposeErrorKind::Store, store.message, std::nullopt, std::nullopt};
    if (store.refusal) {
        return refusal_error(*store.refusal);
    }
    error.store = std::move(store);
    return error;
}

DisposeError root_never_disposed() {
    return DisposeError{DisposeErrorKind::RootNeverDisposed, "root is never disposed; use disband", {}, {}};
}

std::expected<std::string, DisposeError> member_path(const MemberName& name, const std::string& text) {
    auto valid = family::path::validate(text);
    if (valid) {
        return std::move(*valid);
    }
    switch (valid.error().kind) {
        case family::PathErrorKind::RootItself:
        case family::PathErrorKind::ContainsRoot: return std::unexpected(root_never_disposed());
        case family::PathErrorKind::NotNormalised:
            return std::unexpected(refusal_error(Refusal{RefusalKind::NotNormalised,
                                                         "row `" + name.text() + "`: member path `" + text +
                                                             "` is not normalised (`" + valid.error().normal_form +
                                                             "`)"}));
        default:
            return std::unexpected(
                refusal_error(Refusal{RefusalKind::RowInvalid, "row `" + name.text() + "`: " + valid.error().message()}));
    }
}

Refusal nested(const std::string& path, const std::string& other) {
    return Refusal{RefusalKind::PathNested, "path `" + path + "` is nested with family member path `" + other + "`"};
}

}  // namespace

std::string_view spelling(HazardWaiver waiver) {
    switch (waiver) {
        case HazardWaiver::OpenMerge: return "open-merge";
        case HazardWaiver::Dirty: return "dirty";
        case HazardWaiver::UnpreservedHistory: return "unpreserved-history";
    }
    return {};
}

std::string UnknownHazard::message() const {
    return "unknown hazard `" + text + "`; known hazards: open-merge, dirty, unpreserved-history";
}

std::expected<std::vector<HazardWaiver>, UnknownHazard> parse_all(const std::vector<std::string>& names) {
    std::vector<HazardWaiver> out;
    for (const std::string& name : names) {
        auto found = std::find_if(all_waivers.begin(), all_waivers.end(),
                                  [&](HazardWaiver w) { return spelling(w) == name; });
        if (found == all_waivers.end()) {
            return std::unexpected(UnknownHazard{name});
        }
        if (std::find(out.begin(), out.end(), *found) != out.end()) {
            return std::unexpected(UnknownHazard{name + " (repeated)"});
        }
        out.push_back(*found);
    }
    return out;
}

std::string_view word(DisposeEffect effect) {
    switch (effect) {
        case DisposeEffect::PointerRemoved: return "PointerRemoved";
        case DisposeEffect::RowDetached: return "RowDetached";
        case DisposeEffect::RowDisposing: return "RowDisposing";
        case DisposeEffect::DirectoryRemoved: return "DirectoryRemoved";
        case DisposeEffect::RowRemoved: return "RowRemoved";
    }
    return {};
}

fs::path resolve(const fs::path& path) {
    fs::path out;
    for (const fs::path& part : path) {
        std::string text = part.string();
        if (text == "/") {
            out = "/";
        } else if (text == "." || text.empty()) {
            continue;
        } else if (text == "..") {
            if (out.empty() || out.filename() == "..") {
                out /= "..";
            } else if (out != out.root_path()) {
                out = out.parent_path();
            }
        } else {
            out /= part;
        }
    }
    return out;
}

bool lies_inside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) {
            return false;
        }
    }
    return true;
}

std::expected<std::vector<DisposeEffect>, DisposeFailure> keep(const DisposeRequest& request,
                                                               family::FamilySession& session) {
    std::vector<DisposeEffect> effects;
    auto fail = [&](DisposeError error) { return std::unexpected(DisposeFailure{effects, std::move(error)}); };
    const fs::path root = resolve(request.root);
    if (root != resolve(session.root())) {
        return fail(DisposeError{DisposeErrorKind::NotRecordedTarget,
                                 request.root.string() + " is not the recorded target: the family lock is held on " +
                                     session.root().string() + ", not this root",
                                 {}, {}});
    }
    auto view = session.reread();
    if (!view) {
        return fail(store_error(std::move(view).error()));
    }
    if (!*view) {
        return fail(store_error(family::StoreError{family::StoreErrorKind::NotInFamily,
                                                   request.root.string() + " is in no local family", {}, {}}));
    }
    auto row = (*view)->members.find(request.member);
    if (row == (*view)->members.end()) {
        return fail(refusal_error(
            Refusal{RefusalKind::NoSuchMember, "no family member named `" + request.member.text() + "`"}));
    }
    auto own_path = member_path(request.member, row->second.path);
    if (!own_path) {
        return fail(std::move(own_path).error());
    }
    const fs::path target = resolve(request.root / *own_path);
    if (target == root || lies_inside(root, target)) {
        return fail(root_never_disposed());
    }
    if (lies_inside(target, root)) {
        return fail(refusal_error(nested(row->second.path, ".")));
    }
    if (lies_inside(resolve(request.cwd), target)) {
        return fail(DisposeError{DisposeErrorKind::ContainsWorkingDirectory,
                                 target.string() + " contains the working directory", {}, {}});
    }
    for (const auto& [other_name, other] : (*view)->members) {
        if (other_name == request.member) {
            continue;
        }
        auto other_path = member_path(other_name, other.path);
        if (!other_path) {
            return fail(std::move(other_path).error());
        }
        if (family::path::relate(*own_path, *other_path) != family::PathRelation::Disjoint) {
            return fail(refusal_error(nested(row->second.path, other.path)));
        }
    }
    auto detached = session.remove_pointer(request.member);
    if (!detached) {
        return fail(store_error(std::move(detached).error()));
    }
    if (std::any_of(detached->effects.begin(), detached->effects.end(), [](const family::MetadataEffect& e) {
            return e.kind == family::MetadataEffectKind::PointerRemoved;
        })) {
        effects.push_back(DisposeEffect::PointerRemoved);
    }
    auto removed = session.apply(family::RemoveRow{request.member, true});
    if (!removed) {
        return fail(store_error(std::move(removed).error()));
    }
    effects.push_back(DisposeEffect::RowDetached);
    return effects;
}

}  // namespace qvt::local_clone
