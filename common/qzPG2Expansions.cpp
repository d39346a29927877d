#include "qzPG2Expansions.hpp"

#include "qzLog2.hpp"
#include "qzUnitOfWork.hpp"

#include <mutex>
#include <stdexcept>

namespace qzPG2 {

using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.db");

struct cKeywordCache {
    std::mutex mutex;
    std::optional<std::vector<cKeyword>> keywords;
};

cKeywordCache& cache()
{
    static cKeywordCache c;
    return c;
}

void clear_cache()
{
    std::lock_guard lock(cache().mutex);
    cache().keywords.reset();
}

constexpr const char* k_no_staff = "the current database account is no member of staff: cannot keep private text expansions";

const std::string k_own_staff = "(select pk from dem.staff where db_user = current_user)";

}  // namespace

std::vector<cKeyword> get_text_expansion_keywords()
{
    std::lock_guard lock(cache().mutex);
    if (cache().keywords) return *cache().keywords;
    auto r = run_ro_queries(
        {"select keyword, public_expansion, private_expansion, owner from clin.v_keyword_expansions"});
    std::vector<cKeyword> keywords;
    for (const auto& row : *r.rows)
        keywords.push_back({row[0].as_text(), row[1].as_bool(), row[2].as_bool(), row[3].as_text()});
    _log.debug("retrieved {} text expansion keywords", keywords.size());
    cache().keywords = keywords;
    return keywords;
}

std::vector<std::string> get_keyword_expansion_candidates(std::string_view keyword)
{
    std::vector<std::string> candidates;
    for (const auto& k : get_text_expansion_keywords())
        if (std::string_view(k.keyword).starts_with(keyword)) candidates.push_back(k.keyword);
    return candidates;
}

std::optional<std::string> expand_keyword(const std::string& keyword)
{
    auto r = run_ro_queries({{"select expansion from clin.v_your_keyword_expansions where keyword = %(kw)s",
                              cArgs{{"kw", keyword}}}});
    if (r.rows->empty() || (*r.rows)[0][0].is_null()) return std::nullopt;
    return (*r.rows)[0][0].as_text();
}

bool add_text_expansion(const std::string& keyword, const std::string& expansion, bool public_expansion)
{
    const cNamedArgs args{{"kw", keyword}, {"exp", expansion}};
    const char* exists_sql = public_expansion
                                 ? "select exists(select 1 from clin.v_keyword_expansions "
                                   "where keyword = %(kw)s and public_expansion)"
                                 : "select exists(select 1 from clin.v_your_keyword_expansions "
                                   "where keyword = %(kw)s and private_expansion)";
    auto exists = run_ro_queries({{exists_sql, cArgs(args)}});
    if ((*exists.rows)[0][0].as_bool()) return false;

    const std::string insert =
        public_expansion
            ? "insert into clin.keyword_expansion (keyword, expansion, fk_staff) values (%(kw)s, %(exp)s, NULL) "
              "returning pk"
            // No staff row, no private expansion: the select then inserts nothing
            // rather than a public one.
            : "insert into clin.keyword_expansion (keyword, expansion, fk_staff) "
              "select %(kw)s, %(exp)s, pk from dem.staff where db_user = current_user returning pk";
    cQueryResult r;
    try {
        r = run_rw_queries({{insert, cArgs(args)}}, {.return_data = true});
    } catch (const cIntegrityError& e) {
        // Somebody added the same kind of expansion since the check.
        if (e.sqlstate() != "23505") throw;
        clear_cache();
        return false;
    }
    clear_cache();
    if (r.rows->empty()) throw std::runtime_error(k_no_staff);
    return true;
}

void edit_text_expansion(const std::string& keyword, const std::string& expansion)
{
    const cNamedArgs args{{"kw", keyword}, {"exp", expansion}};
    qzUnitOfWork::cUnitOfWork unit;
    auto r = unit.run_or_throw(
        {{"delete from clin.keyword_expansion where keyword = %(kw)s and fk_staff = " + k_own_staff, cArgs(args)},
         {"insert into clin.keyword_expansion (keyword, expansion, fk_staff) "
          "select %(kw)s, %(exp)s, pk from dem.staff where db_user = current_user returning pk",
          cArgs(args)}},
        {.return_data = true});
    // No staff row: the unit goes uncommitted, the old expansion stays.
    if (r.rows->empty()) throw std::runtime_error(k_no_staff);
    unit.commit_or_throw();
    clear_cache();
}

void delete_text_expansion(const std::string& keyword)
{
    run_rw_queries({{"delete from clin.keyword_expansion where keyword = %(kw)s and (fk_staff = " + k_own_staff +
                         " or (fk_staff is null and owner = current_user))",
                     cArgs{{"kw", keyword}}}});
    clear_cache();
}

}  // namespace qzPG2
