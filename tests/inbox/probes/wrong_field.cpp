// Compiled by tests/inbox/CMakeLists.txt, once as it is (it must compile)
// and once per case below, each of which must not: a field of a typed
// record is checked by the compiler, never first at run time.
#include "qzOrganization.hpp"

#include <string>
#include <tuple>
#include <utility>

namespace {

#if defined(QZ_PROBE_ACCESSOR)
// An accessor whose name the declaration does not have.
class cMisspelt : public qzRecord::cRecord<cMisspelt> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cMisspelt", .view = "dem.v_orgs"};
    static constexpr auto fields = std::tuple{qzRecord::key<"pk_org", std::int64_t>(),
                                              qzRecord::read_only<"organization", std::string>()};
    QZ_FIELD(organisation)
    explicit cMisspelt(qzBusinessDBObject::cRowBundle row) : cRecord(std::move(row)) {}
};
#elif defined(QZ_PROBE_GET)
// A misspelt name read through the generic accessor.
[[maybe_unused]] std::string name_of(const qzOrganization::cOrg& org)
{
    return org.get<"organisation">();
}
#elif defined(QZ_PROBE_SETTER)
// A field that is only read, written.
[[maybe_unused]] void rename(qzOrganization::cOrg& org)
{
    org.set_l10n_category(std::string("Labor"));
}
#else
[[maybe_unused]] std::string name_of(qzOrganization::cOrg& org)
{
    org.set_organization(std::string("Kreisklinik"));
    return org.get<"organization">();
}
#endif

}  // namespace
