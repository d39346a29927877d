// Typed records read their fields at the positions their row layout gives:
// every value type comes back as the by-name read of the same column gives
// it, rows of another column order read the right fields, and a layout's
// positions belong to that layout alone.

#include "qzRecord.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qzValue::cValue;
using namespace std::chrono;

// One field of each type a declaration may give.
class cEveryType : public qzRecord::cRowRecord<cEveryType> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cEveryType", .view = "test.v_every_type"};
    // Only the std::optional fields and raw, whose cValue can itself be null, may hold NULL; the
    // plain types refuse it when read. The order here matches filled_row(), whose entries the
    // tests also pick by index.
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk", std::int64_t>(),
        qzRecord::read_only<"is_active", bool>(),
        qzRecord::read_only<"amount", double>(),
        qzRecord::read_only<"name", std::string>(),
        qzRecord::read_only<"price", qzValue::cNumeric>(),
        qzRecord::read_only<"day", year_month_day>(),
        qzRecord::read_only<"at_time", qzValue::cTime>(),
        qzRecord::read_only<"when", qzDateTime::cDateTime>(),
        qzRecord::read_only<"wall_clock", qzValue::cNaiveDateTime>(),
        qzRecord::read_only<"span", qzValue::cInterval>(),
        qzRecord::read_only<"blob", qzValue::cBytes>(),
        qzRecord::read_only<"tags", qzValue::cArray>(),
        qzRecord::read_only<"raw", cValue>(),
        qzRecord::read_only<"comment", std::optional<std::string>>(),
        qzRecord::read_only<"pk_other", std::optional<std::int64_t>>(),
        qzRecord::read_only<"deceased", std::optional<qzDateTime::cDateTime>>()};
    explicit cEveryType(qzPG2::cRow row) : cRowRecord(std::move(row)) {}
};

// The same declaration as a business object.
class cEveryTypeObject : public qzRecord::cRecord<cEveryTypeObject> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cEveryTypeObject", .view = "test.v_every_type"};
    // Sharing the tuple keeps the two classes in step, so typed_reads() can be instantiated for
    // both and yields its entries in the same order.
    static constexpr auto fields = cEveryType::fields;
    explicit cEveryTypeObject(qzBusinessDBObject::cRowBundle row) : cRecord(std::move(row)) {}
};

// A record that is stored, for reads after an edit.
class cEditable : public qzRecord::cRecord<cEditable> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cEditable", .view = "test.v_editable", .table = "test.editable"};
    static constexpr auto fields = std::tuple{qzRecord::key<"pk", std::int64_t>(),
                                              qzRecord::updatable<"name", std::string>(),
                                              qzRecord::read_only<"comment", std::optional<std::string>>(),
                                              qzRecord::version<"xmin_editable">()};
    // The macro supplies the accessors that the last test calls, such as name() and set_name(); of
    // these fields only name is declared updatable.
    QZ_FIELD(pk)
    QZ_FIELD(name)
    QZ_FIELD(comment)
    explicit cEditable(qzBusinessDBObject::cRowBundle row) : cRecord(std::move(row)) {}
};

// Name and value travel as one element, so reversing, rotating or inserting can't part a value
// from its column.
struct cColumn {
    std::string name;
    cValue value;
};

// One value per field of cEveryType, in declaration order. Callers rely on the positions: index 3
// is name and index 5 is day. It builds a new vector on each call, so a test may alter its copy
// and still compare against an unaltered one.
std::vector<cColumn> filled_row()
{
    // The instant is 2023-11-14 22:13:20 UTC; with the offset of one hour its wall clock shows
    // 23:13:20. Both when and deceased use it, one through a plain field and one through an
    // optional.
    const qzDateTime::cDateTime when{.utc = qzDateTime::cUtcTime(seconds(1'700'000'000)), .utc_offset = hours(1)};
    return {
        {"pk", cValue(12)},
        {"is_active", cValue(true)},
        {"amount", cValue(2.5)},
        {"name", cValue("Kreisklinik")},
        {"price", cValue(qzValue::cNumeric("12.50"))},
        {"day", cValue(year_month_day(year(2024), month(2), day(29)))},
        {"at_time", cValue(qzValue::cTime{hours(7) + minutes(30)})},
        {"when", cValue(when)},
        {"wall_clock", cValue(qzValue::cNaiveDateTime{local_days(year_month_day(year(2024), month(3), day(1))) +
                                                      hours(9)})},
        {"span", cValue(qzValue::cInterval{.months = 1, .days = 2, .microseconds = 3})},
        {"blob", cValue(qzValue::cBytes{std::byte{1}, std::byte{0}, std::byte{255}})},
        {"tags", cValue(qzValue::cArray{{cValue("a"), cValue(), cValue(3)}})},
        {"raw", cValue("opaque")},
        {"comment", cValue("a comment")},
        {"pk_other", cValue(7)},
        {"deceased", cValue(when)},
    };
}

// The columns in the given order (names and values moved together).
qzPG2::cRow row_in_order(const std::vector<cColumn>& columns)
{
    // The two vectors run in parallel: names[i] labels values[i], which is what ties the index to
    // the row's positions.
    std::vector<std::string> names;
    std::vector<cValue> values;
    for (const auto& c : columns) {
        names.push_back(c.name);
        values.push_back(c.value);
    }
    return qzPG2::cRow(std::move(values), qzPG2::cColIndex::from_column_names(names));
}

// Each field through its typed accessor, as a value again.
template <class R>
std::vector<std::pair<std::string, std::function<cValue(const R&)>>> typed_reads()
{
    // The field name is a template argument, so a loop can't supply it at run time; one lambda per
    // field, stored as std::function, makes the reads loopable. The raw field is a cValue already
    // and needs no wrapping. For an optional without a value the wrapping has to give a null
    // cValue, since the NULL case compares against cValue().
    return {
        {"pk", [](const R& r) { return cValue(r.template get<"pk">()); }},
        {"is_active", [](const R& r) { return cValue(r.template get<"is_active">()); }},
        {"amount", [](const R& r) { return cValue(r.template get<"amount">()); }},
        {"name", [](const R& r) { return cValue(r.template get<"name">()); }},
        {"price", [](const R& r) { return cValue(r.template get<"price">()); }},
        {"day", [](const R& r) { return cValue(r.template get<"day">()); }},
        {"at_time", [](const R& r) { return cValue(r.template get<"at_time">()); }},
        {"when", [](const R& r) { return cValue(r.template get<"when">()); }},
        {"wall_clock", [](const R& r) { return cValue(r.template get<"wall_clock">()); }},
        {"span", [](const R& r) { return cValue(r.template get<"span">()); }},
        {"blob", [](const R& r) { return cValue(r.template get<"blob">()); }},
        {"tags", [](const R& r) { return cValue(r.template get<"tags">()); }},
        {"raw", [](const R& r) { return r.template get<"raw">(); }},
        {"comment", [](const R& r) { return cValue(r.template get<"comment">()); }},
        {"pk_other", [](const R& r) { return cValue(r.template get<"pk_other">()); }},
        {"deceased", [](const R& r) { return cValue(r.template get<"deceased">()); }},
    };
}

cEveryTypeObject object_of(const qzPG2::cRow& row)
{
    return cEveryTypeObject(qzBusinessDBObject::cRowBundle{.data = row, .idx = row.index(), .pk_field = "pk"});
}

// Every field of `row`, typed and by name, against the values it was made of.
void expect_fields(const qzPG2::cRow& row, const std::vector<cColumn>& expected)
{
    // The same row feeds both kinds of record, so a difference between their results can't come
    // from the data.
    const cEveryType record(row);
    auto object = object_of(row);
    const auto reads = typed_reads<cEveryType>();
    const auto object_reads = typed_reads<cEveryTypeObject>();
    // Guards against a field that has a value in filled_row() but no lambda in typed_reads(),
    // which the loop would otherwise pass over silently. A failed ASSERT leaves this helper only;
    // the calling test goes on.
    ASSERT_EQ(reads.size(), expected.size()) << "a field of the declaration without a case";
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const auto& [name, read] = reads[i];
        SCOPED_TRACE(name);
        // The match is by name because expected may be in any order, while reads keeps its own.
        // The object's reads need no search: index i is the same field in both lists.
        auto column = std::find_if(expected.begin(), expected.end(), [&](const cColumn& c) { return c.name == name; });
        // This has to be an ASSERT, as the iterator is dereferenced right below.
        ASSERT_NE(column, expected.end());
        EXPECT_EQ(read(record), column->value);
        EXPECT_EQ(record.field(name), column->value);  // the by-name adapter
        EXPECT_EQ(object_reads[i].second(object), column->value);
        EXPECT_EQ(object.read_field(name), column->value);
    }
}

TEST(RecordRead, EveryValueTypeReadsByPositionAsByName)
{
    expect_fields(row_in_order(filled_row()), filled_row());

    // NULL in the fields that may hold it: none, never a default.
    auto nulls = filled_row();
    // These are the three optional fields and raw; a null in any other column would make its typed
    // read throw.
    for (auto& c : nulls)
        if (c.name == "comment" || c.name == "pk_other" || c.name == "deceased" || c.name == "raw") c.value = cValue();
    expect_fields(row_in_order(nulls), nulls);
    const cEveryType record(row_in_order(nulls));
    EXPECT_FALSE(record.get<"comment">().has_value());
    EXPECT_FALSE(record.get<"pk_other">().has_value());
    EXPECT_TRUE(record.get<"raw">().is_null());
}

TEST(RecordRead, RowsOfAnotherColumnOrderReadTheRightFields)
{
    auto reversed = filled_row();
    std::reverse(reversed.begin(), reversed.end());
    auto rotated = filled_row();
    // The row now starts with day, and pk moves from position 0 to 11 of 16.
    std::rotate(rotated.begin(), rotated.begin() + 5, rotated.end());
    // A view with more columns than declared, the extra ones in between.
    auto wider = filled_row();
    wider.insert(wider.begin() + 3, {"modified_by", cValue("any-doc")});
    // Inserted last and at the front, so it shifts everything by one: pk is at 1, modified_by at 4
    // and name at 5. Its 99 would show up at once if pk were still read from position 0.
    wider.insert(wider.begin(), {"pk_1", cValue(99)});
    const std::vector<std::pair<const char*, std::vector<cColumn>>> layouts = {
        {"declared order", filled_row()}, {"reversed", reversed}, {"rotated", rotated}, {"wider", wider}};
    // Each layout in turn, twice over: what one resolved is not taken for
    // another's.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [what, columns] : layouts) {
            SCOPED_TRACE(what);
            // The expected values stay in declared order whatever the layout, because
            // expect_fields() looks them up by name.
            expect_fields(row_in_order(columns), filled_row());
        }
    }

    // Rows of one result share their layout; a row changed and copied out
    // keeps it and reads its own values.
    const auto index = qzPG2::cColIndex::from_column_names({"pk", "name"});
    // This layout has just two of the sixteen declared columns, which suffices because a read
    // needs only the column it names.
    qzPG2::cRow first(std::vector<cValue>{cValue(1), cValue("first")}, index);
    qzPG2::cRow second(std::vector<cValue>{cValue(2), cValue("second")}, index);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((qzRecord::read<cEveryType, "name">(first)), "first");
    EXPECT_EQ((qzRecord::read<cEveryType, "name">(second)), "second");
    second.at(1) = cValue("changed");
    EXPECT_EQ((qzRecord::read<cEveryType, "name">(second)), "changed");
    EXPECT_EQ((qzRecord::read<cEveryType, "pk">(second)), 2);
}

TEST(RecordRead, AMissingColumnOrANullInANotNullFieldIsRefusedAtItsRead)
{
    auto missing = filled_row();
    std::erase_if(missing, [](const cColumn& c) { return c.name == "amount"; });
    // Building the record from an incomplete row succeeds; the error comes only when the absent
    // column is read.
    const cEveryType record(row_in_order(missing));
    EXPECT_EQ(record.get<"name">(), "Kreisklinik");  // the others still read
    EXPECT_THROW(record.get<"amount">(), std::out_of_range);
    EXPECT_THROW(record.field("amount"), std::out_of_range);
    // A declared field without a column gives out_of_range, whereas a name missing from the
    // declaration gives this other exception.
    EXPECT_THROW(record.field("not_declared"), qzExceptions::NoSuchBusinessObjectAttributeError);

    auto null_name = filled_row();
    // Index 3 is name, a plain std::string field, so the null must raise a kind error and not turn
    // into an empty string.
    null_name[3].value = cValue();
    EXPECT_THROW(cEveryType(row_in_order(null_name)).get<"name">(), qzValue::cKindError);
}

TEST(RecordRead, AnObjectReadsItsEditsAndKeepsItsLayoutThroughThem)
{
    // The reverse of the declared order: reading by declaration position would take "4711" for pk,
    // which sits at position 3 here.
    const auto row = row_in_order({{"xmin_editable", cValue("4711")},
                                   {"comment", cValue("a comment")},
                                   {"name", cValue("Kreisklinik")},
                                   {"pk", cValue(12)}});
    cEditable object(qzBusinessDBObject::cRowBundle{.data = row, .idx = row.index(), .pk_field = "pk"});
    object.set_name("Stadtklinik");  // the payload copies its values out of the row
    EXPECT_EQ(object.name(), "Stadtklinik");
    // pk and comment were not edited, so these reads show that the copied values are still found
    // through the row's layout.
    EXPECT_EQ(object.pk(), 12);
    EXPECT_EQ(object.comment(), std::optional<std::string>("a comment"));
    EXPECT_TRUE(object.is_modified());
    // The row it was made of is as it was.
    EXPECT_EQ((qzRecord::read<cEditable, "name">(row)), "Kreisklinik");
}

}  // namespace
