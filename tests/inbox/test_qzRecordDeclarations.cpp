// Typed records: what a declaration of fields turns into (the column list,
// the row read by key, the update with its row-version condition, the
// fields writable by name), the declarations that cannot work, and the
// accessors' types and compile-time checks. Misuse that must not compile
// at all is tried by the probes of this folder's CMakeLists.txt.

#include "qzCoding.hpp"
#include "qzDocuments.hpp"
#include "qzOrganization.hpp"
#include "qzProviderInbox.hpp"
#include "qzRecord.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

using qzDocuments::cDocumentPart;
using qzOrganization::cOrg;
using qzOrganization::cOrgUnit;
using qzProviderInbox::cInboxMessage;

namespace {

// The types the declarations give, and what the compiler refuses.
static_assert(std::is_same_v<decltype(std::declval<const cOrg&>().organization()), std::string>);
// The return type tells a caller whether the value can be absent: organization() is a plain
// string, l10n_category() an optional that has to be tested before use. std::declval inside
// decltype is never evaluated, so no record is built or loaded for these checks.
static_assert(std::is_same_v<decltype(std::declval<const cOrg&>().l10n_category()), std::optional<std::string>>);
// Even the key is optional in this record, so code that looks up a message by its key has to cope
// with there being none.
static_assert(std::is_same_v<decltype(std::declval<const cInboxMessage&>().pk_inbox_message()),
                             std::optional<std::int64_t>>);
static_assert(std::is_same_v<decltype(std::declval<const cInboxMessage&>().received_when()), qzDateTime::cDateTime>);
// The positive half of a pair: a check that answered false for every name would fail here, while
// the next assertion alone would still pass.
static_assert(qzRecord::declared_field<cOrg, "organization">);
// An undeclared name gives false rather than a compile error, which is what lets the answer be
// asserted at all.
static_assert(!qzRecord::declared_field<cOrg, "organisation">);
// Templates, so that a call that does not compile is an answer, not an error.
template <class R>
concept reads_organisation = requires(const R& r) { r.template get<"organisation">(); };
// The setter is only looked up and matched against the argument, its body is not looked into. A
// type therefore has to be refused by the setter's declaration, or by there being no setter; a
// static_assert inside the body would still count here as acceptance.
template <class R, class V>
concept sets_unit = requires(R& r, V v) { r.set_unit(v); };
template <class R, class V>
concept sets_organization = requires(R& r, V v) { r.set_organization(v); };
template <class R, class V>
concept sets_pk_org_unit = requires(R& r, V v) { r.set_pk_org_unit(v); };
template <class R, class V>
concept sets_pk_org = requires(R& r, V v) { r.set_pk_org(v); };
template <class R, class V>
concept sets_pk_context = requires(R& r, V v) { r.set_pk_context(v); };
static_assert(!reads_organisation<cOrg>);
// These calls must be accepted so that the refusals below mean something. A misspelt setter name
// in a concept makes it false for every type, and the negated assertions would then pass without
// testing anything. sets_pk_org with int is the counterpart of the std::string case further down.
static_assert(sets_unit<cOrgUnit, std::string> && sets_pk_org<cOrgUnit, int>);
// The same field name can have different rights in different records: organization is updatable in
// cOrg, but here it belongs to the parent row and is missing from the unit's UPDATE.
static_assert(!sets_organization<cOrgUnit, std::string>, "read only in a unit's view");
// The key appears in the UPDATE only in its WHERE clause, where it picks the row to change.
static_assert(!sets_pk_org_unit<cOrgUnit, std::int64_t>, "the key is never written");
static_assert(!sets_pk_org<cOrgUnit, std::string>, "a text is no key");
static_assert(!sets_pk_context<cInboxMessage, std::int64_t>, "stored as read, never written");
template <class R, class V>
concept sets_obj_comment = requires(R& r, V v) { r.set_obj_comment(v); };
template <class R, class V>
concept sets_doc_comment = requires(R& r, V v) { r.set_doc_comment(v); };
// obj_comment and doc_comment sit in the same row of the view, so both directions are asserted to
// keep the two from being swapped.
static_assert(sets_obj_comment<cDocumentPart, std::string>);
static_assert(!sets_doc_comment<cDocumentPart, std::string>, "the document's comment, read with its part");

// One row of the table below: the statements a record type gives, next to the text expected of
// them.
struct cDeclaration {
    const char* name;
    // Copying a row into the vector copies this reference, not the statements, so what
    // statements() returns has to outlive the table.
    const qzRecord::cStatements& statements;
    std::string select;
    std::string fetch;
    std::string update;
    std::vector<std::string> updatable;
};

// The expected SQL is written out in full instead of being assembled, so a change in the builder
// cannot change both sides at once. In an UPDATE the left side is the table's column and the
// placeholder is the record's field: pk_category_org of cOrg is stored as fk_category =
// %(pk_category_org)s::integer. PostgreSQL changes xmin whenever a row is updated, so a row
// altered since it was read matches nothing, and RETURNING hands back the version needed for the
// next save.
TEST(RecordDeclarations, FieldsBecomeTheColumnListAndTheUpdateStatement)
{
    // The column list keeps one fixed order, and the fetch is the same text with a WHERE on the
    // key added. The fetch takes its key by position (%s), while the update takes its values by
    // name, so the two need differently shaped arguments.
    const std::vector<cDeclaration> declarations = {
        {"cOrg", cOrg::statements(),
         "SELECT pk_org, organization, category, l10n_category, pk_category_org, xmin_org FROM dem.v_orgs",
         "SELECT pk_org, organization, category, l10n_category, pk_category_org, xmin_org FROM dem.v_orgs "
         "WHERE pk_org = %s",
         "UPDATE dem.org SET description = %(organization)s::text, fk_category = %(pk_category_org)s::integer "
         "WHERE pk = %(pk_org)s AND xmin = %(xmin_org)s RETURNING xmin AS xmin_org",
         {"organization", "pk_category_org"}},
        {"cOrgUnit", cOrgUnit::statements(),
         "SELECT pk_org_unit, unit, unit_category, l10n_unit_category, pk_category_unit, pk_org, organization, "
         "organization_category, l10n_organization_category, pk_category_org, pk_address, xmin_org_unit "
         "FROM dem.v_org_units",
         "SELECT pk_org_unit, unit, unit_category, l10n_unit_category, pk_category_unit, pk_org, organization, "
         "organization_category, l10n_organization_category, pk_category_org, pk_address, xmin_org_unit "
         "FROM dem.v_org_units WHERE pk_org_unit = %s",
         "UPDATE dem.org_unit SET description = %(unit)s::text, fk_category = %(pk_category_unit)s::integer, "
         "fk_org = %(pk_org)s::integer, fk_address = %(pk_address)s::integer "
         "WHERE pk = %(pk_org_unit)s AND xmin = %(xmin_org_unit)s RETURNING xmin AS xmin_org_unit",
         {"unit", "pk_category_unit", "pk_org", "pk_address"}},
        {"cInboxMessage", cInboxMessage::statements(),
         "SELECT pk_inbox_message, is_virtual, received_when, importance, category, l10n_category, type, l10n_type, "
         "comment, data, pk_patient, pk_context, pk_staff, provider, pk_type, pk_category, is_user_type, "
         "modified_by, modified_when, xmin_message_inbox FROM dem.v_message_inbox",
         "SELECT pk_inbox_message, is_virtual, received_when, importance, category, l10n_category, type, l10n_type, "
         "comment, data, pk_patient, pk_context, pk_staff, provider, pk_type, pk_category, is_user_type, "
         "modified_by, modified_when, xmin_message_inbox FROM dem.v_message_inbox WHERE pk_inbox_message = %s",
         // pk_context goes back as it was read: stored, not updatable.
         "UPDATE dem.message_inbox SET importance = %(importance)s::smallint, "
         "comment = qz.nullify_empty_string(%(comment)s::text), data = qz.nullify_empty_string(%(data)s::text), "
         "fk_patient = %(pk_patient)s::integer, ufk_context = %(pk_context)s::integer, "
         "fk_staff = %(pk_staff)s::integer, fk_inbox_item_type = %(pk_type)s::integer "
         "WHERE pk = %(pk_inbox_message)s AND xmin = %(xmin_message_inbox)s RETURNING xmin AS xmin_message_inbox",
         {"importance", "comment", "data", "pk_patient", "pk_staff", "pk_type"}},
        {"cDocumentPart", cDocumentPart::statements(),
         "SELECT pk_obj, pk_doc, pk_patient, seq_idx, obj_comment, filename, pk_intended_reviewer, size, pk_type, "
         "type, l10n_type, date_generated, doc_comment, ext_ref, pk_episode, pk_encounter, reviewed, "
         "reviewed_by_intended_reviewer, reviewed_by_you, modified_when, modified_by, xmin_doc_obj "
         "FROM blobs.v_obj4doc_no_data",
         "SELECT pk_obj, pk_doc, pk_patient, seq_idx, obj_comment, filename, pk_intended_reviewer, size, pk_type, "
         "type, l10n_type, date_generated, doc_comment, ext_ref, pk_episode, pk_encounter, reviewed, "
         "reviewed_by_intended_reviewer, reviewed_by_you, modified_when, modified_by, xmin_doc_obj "
         "FROM blobs.v_obj4doc_no_data WHERE pk_obj = %s",
         // The part's comment is the table's comment; the document's own
         // (doc_comment) is only read here.
         "UPDATE blobs.doc_obj SET seq_idx = %(seq_idx)s::integer, "
         "comment = qz.nullify_empty_string(%(obj_comment)s::text), "
         "filename = qz.nullify_empty_string(%(filename)s::text), "
         "fk_intended_reviewer = %(pk_intended_reviewer)s::integer "
         "WHERE pk = %(pk_obj)s AND xmin = %(xmin_doc_obj)s RETURNING xmin AS xmin_doc_obj",
         {"seq_idx", "obj_comment", "filename", "pk_intended_reviewer"}},
    };
    // Expectations do not stop the loop, so one run reports the differences of all the records.
    // For cOrg the last check compares 5 orderable columns with 6 columns less one.
    for (const auto& d : declarations) {
        // All rows share the same expectation lines; without the record's name a failure would not
        // show which one it came from.
        SCOPED_TRACE(d.name);
        EXPECT_EQ(d.statements.select, d.select);
        EXPECT_EQ(d.statements.fetch, d.fetch);
        EXPECT_EQ(d.statements.update, d.update);
        // Vectors compare in order, so the names must come in the order of the SET list.
        // cInboxMessage sets seven columns but lists six names, pk_context being the one left out.
        EXPECT_EQ(d.statements.updatable, d.updatable);
        // A caller may sort by any column but the row version.
        EXPECT_EQ(d.statements.orderable.size(), d.statements.columns.size() - 1);
    }
    // What the business object base runs is the same.
    EXPECT_EQ(cOrg::info().cmd_fetch_payload, cOrg::statements().fetch);
    // Storing takes a list of commands, and a record gives exactly one: the same statement checks
    // the version, writes and returns the new version.
    EXPECT_EQ(cOrg::info().cmds_store_payload, std::vector<std::string>{cOrg::statements().update});
    EXPECT_EQ(cOrg::info().updatable_fields, cOrg::statements().updatable);
    EXPECT_EQ(cOrg::info().class_name, "cOrg");
}

// Calls the builder directly with an invented table, to reach options the records above do not
// show. Only text is built, so no database is needed.
TEST(RecordDeclarations, ReturnedFieldsAndAnExtraConditionJoinTheUpdate)
{
    using qzRecord::eRole;
    // The condition is put in parentheses after the version check. Without them a condition such
    // as "a OR b" would bind as "(key AND version AND a) OR b" and could update other rows.
    const qzRecord::cSource source{.class_name = "cSubstance",
                                   .view = "ref.v_substances",
                                   .table = "ref.substance",
                                   .condition = "NOT ref.substance_is_in_use(pk)"};
    // Each field gives its name, its role, the table's column if that is named differently, and an
    // SQL expression if the plain value will not do. Every {} in the expression of a written field
    // becomes the placeholder, so comm_type, with two of them, is passed twice. For a returned
    // field the expression is what RETURNING computes.
    auto s = qzRecord::build_statements(
        source, {{"pk", eRole::key, {}, {}},
                 {"description", eRole::updatable, {}, {}},
                 {"soap_cat", eRole::stored, {}, "lower({})"},
                 {"comm_type", eRole::updatable, "fk_type", "dem.create_comm_type({}) || {}"},
                 {"xmin_substance", eRole::version, {}, {}},
                 {"modified_when", eRole::returned, {}, {}},
                 {"pk_type", eRole::returned, "fk_type", {}},
                 {"started_original_tz", eRole::returned, {}, "started AT TIME ZONE source_time_zone"}});
    // The row version comes first in RETURNING, then the returned fields as declared. An alias is
    // added only where the source differs from the field's name: modified_when stands bare,
    // fk_type becomes pk_type. As RETURNING reads the row after the update, pk_type is the type
    // that comm_type has just set.
    EXPECT_EQ(s.update, "UPDATE ref.substance SET description = %(description)s, soap_cat = lower(%(soap_cat)s), "
                        "fk_type = dem.create_comm_type(%(comm_type)s) || %(comm_type)s "
                        "WHERE pk = %(pk)s AND xmin = %(xmin_substance)s AND (NOT ref.substance_is_in_use(pk)) "
                        "RETURNING xmin AS xmin_substance, modified_when, fk_type AS pk_type, "
                        "started AT TIME ZONE source_time_zone AS started_original_tz");
    // soap_cat is written but not listed, and comm_type goes by its field name, not by fk_type.
    // The outer parentheses are needed because the preprocessor would split the macro's arguments
    // at the comma inside the braces.
    EXPECT_EQ(s.updatable, (std::vector<std::string>{"description", "comm_type"}));
}

// Each case breaks a single rule and is otherwise well formed, so a missing exception points at
// the rule that is no longer enforced.
TEST(RecordDeclarations, ADeclarationThatCannotWorkIsRefused)
{
    using qzRecord::eRole;
    // Naming a table is what makes a record storable; the source below names only a view.
    const qzRecord::cSource stored{.class_name = "cX", .view = "v", .table = "t"};
    const qzRecord::cSource read_only{.class_name = "cX", .view = "v"};
    const qzRecord::cFieldFacts key{"pk", eRole::key, {}, {}};
    const qzRecord::cFieldFacts name{"name", eRole::updatable, {}, {}};
    const qzRecord::cFieldFacts version{"xmin_t", eRole::version, {}, {}};
    struct cCase {
        const char* what;
        qzRecord::cSource source;
        std::vector<qzRecord::cFieldFacts> fields;
    };
    // Without exactly one key the WHERE clause cannot name its row, without a version a concurrent
    // change would be overwritten unnoticed, and with nothing to store the SET list would be
    // empty.
    const std::vector<cCase> cases = {
        {"no key", stored, {name, version}},
        {"two keys", stored, {key, {"pk2", eRole::key, {}, {}}, name, version}},
        {"a table without its row version", stored, {key, name}},
        {"two row versions", stored, {key, name, version, {"xmin_u", eRole::version, {}, {}}}},
        {"a table and nothing to store", stored, {key, version}},
        {"fields stored without a table", read_only, {key, name}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A class derived from std::logic_error would pass too; any other exception, or none,
        // fails the case.
        EXPECT_THROW(qzRecord::build_statements(c.source, c.fields), std::logic_error);
    }
    // Read-only records have no update; without a key they are read as
    // lists only.
    auto s = qzRecord::build_statements(read_only, {key, {"name", eRole::read_only, {}, {}}});
    // A missing statement is an empty string, not an error, so code that runs these has to test
    // for it first.
    EXPECT_EQ(s.update, "");
    EXPECT_EQ(s.fetch, "SELECT pk, name FROM v WHERE pk = %s");
    // A real declaration with neither key nor row version: its plain select is complete, while
    // fetch and key stay empty.
    const auto& terms = qzCoding::cCodedTerm::statements();
    EXPECT_EQ(terms.select,
              "SELECT term, code, coding_system, coding_system_long, lang, version, pk_data_source FROM ref.v_coded_terms");
    EXPECT_EQ(terms.fetch, "");
    EXPECT_EQ(terms.key, "");
}

}  // namespace
