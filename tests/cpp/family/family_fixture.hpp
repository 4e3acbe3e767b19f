#pragma once

// Small builders of family values for the family tests.

#include <string>

#include "family/model.hpp"

namespace qvt::family::test {

inline MemberName name(const std::string& text) { return *MemberName::parse(text); }
inline FamilyId family(const std::string& text) { return *FamilyId::make(text); }
inline AllocationId allocation(const std::string& text) { return *AllocationId::make(text); }

inline MemberRow row(const std::string& path, RowState state, const std::string& alloc,
                     const std::string& source = ".") {
    MemberRow out;
    out.path = path;
    out.state = state;
    out.allocation_id = allocation(alloc);
    out.source_path = source;
    return out;
}

inline constexpr const char* golden_index =
    "schema: qvt.local-family/v2\n"
    "family_id: fam_0123456789abcdef0123456789abcdef\n"
    "root:\n"
    "  allocation_id: alloc_00112233445566778899aabbccddeeff\n"
    "members:\n"
    "  review:\n"
    "    path: ../review\n"
    "    kind: checkout\n"
    "    state: ready\n"
    "    allocation_id: alloc_ffeeddccbbaa99887766554433221100\n"
    "    source_path: .\n"
    "    mode: verbatim\n";

inline FamilyView golden_view() {
    FamilyView view{family("fam_0123456789abcdef0123456789abcdef"), allocation("alloc_00112233445566778899aabbccddeeff"),
                    {}};
    view.members.emplace(name("review"), row("../review", RowState::Ready, "alloc_ffeeddccbbaa99887766554433221100"));
    return view;
}

}  // namespace qvt::family::test
