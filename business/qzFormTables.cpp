/*
 * Keeps one process-wide set of table functions behind a mutex and hands out copies, so that a
 * table can run without the lock held.
 */
#include "qzFormTables.hpp"

#include <mutex>

namespace qzForms {

namespace {

std::mutex g_mutex;
cFormTables g_tables;

}  // namespace

void set_form_tables(cFormTables tables)
{
    std::lock_guard lock(g_mutex);
    g_tables = std::move(tables);
}

cFormTables form_tables()
{
    std::lock_guard lock(g_mutex);
    return g_tables;
}

std::vector<std::string> unset_form_tables()
{
    // form_tables() takes the mutex itself, so this works on its copy unlocked; an empty list
    // means all four are set.
    const auto tables = form_tables();
    std::vector<std::string> out;
    if (!tables.test_results) out.emplace_back("cFormTables::test_results");
    if (!tables.medication_list) out.emplace_back("cFormTables::medication_list");
    if (!tables.medication_notes) out.emplace_back("cFormTables::medication_notes");
    if (!tables.latest_vaccinations) out.emplace_back("cFormTables::latest_vaccinations");
    return out;
}

}  // namespace qzForms
