/*
 * Lists, stores, deletes and exports the translations held in schema i18n, and sets the language
 * the server translates into for a user. Reads go through run_ro_queries and changes through
 * run_rw_queries, except a deletion on a given connection, which runs in a unit of work. The
 * export reads the languages, the user's language and the stored rows, builds the whole psql
 * script in memory and only then opens the file. Stored texts enter that script through
 * escape_string_literal, while the queries pass texts as named arguments.
 */
#include "qzPG2Translations.hpp"

#include "qzCfg2.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzSqlOrder.hpp"
#include "qzUnitOfWork.hpp"

#include <ctime>
#include <fstream>

namespace qzPG2 {

using qzValue::cValue;

namespace {

const qzLog2::cLogger _log("qz.db");

std::string text_or_none(const std::optional<std::string>& s) { return s ? *s : "None"; }

// SQL NULL becomes no value, so that "no language" stays distinct from an empty text; a value of
// another kind than text is converted.
std::optional<std::string> text_of(const cValue& v)
{
    if (v.is_null()) return std::nullopt;
    return v.kind() == qzValue::eKind::text ? v.as_text() : v.to_text();
}

qzDateTime::cDateTime local_now()
{
    // The clock gives the moment in UTC; localtime_r adds only the zone's offset at that moment,
    // daylight saving included (7200 seconds for UTC+2).
    auto now = std::chrono::time_point_cast<qzDateTime::cMicroseconds>(std::chrono::system_clock::now());
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    return {now, std::chrono::seconds(tm.tm_gmtoff)};
}

// "%Y-%m-%d %H:%M" in the moment's own offset.
std::string minute_text(const qzDateTime::cDateTime& t)
{
    using namespace std::chrono;
    auto local = t.local();
    // Rounding down to the day leaves the time of day as the remainder: 14h 5m 59s after midnight
    // is then cut to 14:05, not rounded up.
    auto day = floor<days>(local);
    year_month_day ymd{day};
    hh_mm_ss hms{floor<minutes>(local - day)};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count());
}

std::string mailing_list_address(const cExportOptions& options)
{
    return options.mailing_list ? *options.mailing_list : translations_mailing_list();
}

}  // namespace

std::string translations_mailing_list()
{
    using qzCfg2::ePolicy;
    auto configured = qzCfg2::qzCfgData().get_text(
        "workplace", "translations mailing list",
        {{"explicit", ePolicy::return_first}, {"workbase", ePolicy::return_first}, {"local", ePolicy::return_first},
         {"user", ePolicy::return_first}, {"system", ePolicy::return_first}});
    // The built-in address applies only when no value is configured at all.
    return configured.value_or(k_translations_mailing_list);
}

std::string escape_string_literal(std::string_view text)
{
    // The E prefix makes the server read backslash escapes whatever standard_conforming_strings
    // says. The text it's becomes E'it\'s'. Bytes of multi-byte UTF-8 characters match none of the
    // cases and pass unchanged.
    std::string out = "E'";
    for (char c : text) {
        switch (c) {
        // Without the doubling, a stored backslash followed by the letter n would come back as a
        // line break.
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        // Line breaks as escapes: one translation, one line of the script.
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out + "'";
}

std::vector<std::string> get_translation_languages()
{
    auto r = run_ro_queries({"select distinct lang from i18n.translations order by lang"});
    std::vector<std::string> langs;
    for (const auto& row : *r.rows) langs.push_back(row[0].as_text());
    return langs;
}

cRows get_database_translations(const cTranslationsOptions& options)
{
    // Column names cannot be bound as arguments, so the caller's order is spliced into the SQL;
    // order_by_clause gets the three names that the outer select delivers.
    const std::string order = options.order_by
                                  ? qzSqlOrder::order_by_clause(*options.order_by, {"lang", "orig", "trans"})
                                  : std::string();
    cQueries q;
    if (options.language) {
        // The inner union drops duplicates, so a text that is both a key and already translated
        // appears once. The outer select lets the order name lang and trans, which are computed
        // columns.
        q.emplace_back(
            "select * from ("
            " select %(lang)s::text as lang, orig, i18n._(orig, %(lang)s::text) as trans"
            " from (select orig from i18n.keys union select orig from i18n.translations) as texts"
            ") as tx " +
                (order.empty() ? std::string("order by lang, orig") : order),
            cArgs{{"lang", *options.language}});
    } else {
        // A key that has a German translation gives two rows here, (NULL, orig, NULL) and (de,
        // orig, trans): they differ, so the union keeps both. The casts give the NULL columns the
        // type of the stored ones.
        q.emplace_back(
            "select * from ("
            " select null::text as lang, orig, null::text as trans from i18n.keys"
            " union"
            " select lang, orig, trans from i18n.translations"
            ") as tx " +
            (order.empty() ? std::string("order by lang, orig") : order));
    }
    auto r = run_ro_queries(q);
    if (!r.rows || r.rows->empty()) {
        _log.info("no translatable strings found");
        return {};
    }
    _log.info("{} translatable strings found", r.rows->size());
    return std::move(*r.rows);
}

std::map<std::string, std::string> update_translation_in_database(const std::string& language,
                                                                  const std::string& original,
                                                                  const std::string& translation)
{
    run_rw_queries({{"select i18n.upd_tx(%(lang)s::text, %(orig)s::text, %(trans)s::text)",
                     cArgs{{"lang", language}, {"orig", original}, {"trans", translation}}}},
                   {.return_data = true});
    // Echoes the arguments; nothing is read back from the table.
    return {{"lang", language}, {"orig", original}, {"trans", translation}};
}

bool delete_translation_from_database(const std::string& language, const std::string& original,
                                      const cConnectionPtr& conn)
{
    // The number of deleted rows is not looked at: a pair that is not stored deletes nothing and
    // still gives true.
    cQueries q{{"delete from i18n.translations where lang = %(lang)s and orig = %(orig)s",
                cArgs{{"lang", language}, {"orig", original}}}};
    if (conn) {
        qzUnitOfWork::cUnitOfWork unit({.conn = conn});
        // Both steps throw on failure, so the return below is reached only once the deletion is
        // committed.
        unit.run_or_throw(q);
        unit.commit_or_throw();
    } else {
        run_rw_queries(q);
    }
    return true;
}

std::optional<std::string> get_current_user_language()
{
    auto r = run_ro_queries({"select i18n.get_curr_lang()"});
    return text_of((*r.rows).at(0)[0]);
}

bool set_user_language(const cUserLanguageOptions& options)
{
    const std::string user = options.user ? *options.user : std::string("<current user>");
    _log.info("setting database language for user [{}] to [{}]", user, text_or_none(options.language));
    std::string sql;
    cNamedArgs args;
    // The arguments hold just the names that the chosen statement uses; with neither option set
    // they stay empty and the query is built without any.
    if (options.user) args.emplace("user", *options.user);
    if (options.language) args.emplace("lang", *options.language);
    if (!options.language)
        sql = options.user ? "select i18n.unset_curr_lang(%(user)s::text)" : "select i18n.unset_curr_lang()";
    else
        sql = options.user ? "select i18n.set_curr_lang(%(lang)s::text, %(user)s::text)"
                           : "select i18n.set_curr_lang(%(lang)s::text)";
    cQueries q;
    q.push_back(args.empty() ? cQuery(std::move(sql)) : cQuery(std::move(sql), cArgs(std::move(args))));
    // Unsetting answers nothing; it cannot be refused.
    if (!options.language) q.push_back(cQuery(std::string("select True")));
    auto r = run_rw_queries(q, {.return_data = true});
    // This is the last query's row: the answer of set_curr_lang, or the True appended after
    // unsetting.
    const cValue& answer = r.rows->at(0)[0];
    // Anything but a boolean true, NULL included, counts as a refusal.
    bool ok = answer.kind() == qzValue::eKind::boolean && answer.as_bool();
    // A refusal is an answer (no translations into that language), not a
    // fault: callers try the next level of a locale.
    if (!ok)
        _log.info("cannot set database language to [{}] for user [{}]", text_or_none(options.language), user);
    return ok;
}

void force_user_language(const std::string& language)
{
    _log.info("forcing database language for current db user to [{}]", language);
    run_rw_queries({{"select i18n.force_curr_lang(%(lang)s::text)", cArgs{{"lang", language}}}});
}

bool export_translations_from_database(const std::filesystem::path& filename, const cExportOptions& options)
{
    // All reads come before the file is opened, since opening truncates it: a query that throws
    // leaves an earlier export untouched.
    const auto languages = get_translation_languages();
    const auto user_language = get_current_user_language();
    const auto rows = run_ro_queries({"select lang, orig, trans from i18n.translations order by lang, orig"});
    const qzDateTime::cDateTime now = options.now.value_or(local_now());

    std::string langs;
    // The separator is added only once something precedes it, giving "de, fr" for two languages.
    for (const auto& l : languages) langs += (langs.empty() ? "" : ", ") + l;
    std::string script;
    script += qzI18N::subst("-- Quorel database string translations exported %s",
                            std::vector<std::string>{minute_text(now)}) +
              "\n";
    script += qzI18N::subst("-- - contains translations for each of [%s]", std::vector<std::string>{langs}) + "\n";
    script += qzI18N::subst("-- - user language is set to [%s]", std::vector<std::string>{text_or_none(user_language)}) +
              "\n\n";
    script += qzI18N::subst("-- Please mail this file to %s so that your translations can become part of Quorel.",
                            std::vector<std::string>{mailing_list_address(options)}) +
              "\n";
    script += "-- " + std::string(94, '-') + "\n\n";
    // The semicolon ends the statement: psql would otherwise run it
    // together with the first translation and store nothing.
    script += "set default_transaction_read_only to off;\n\n";
    // Lets psql go on after a statement that fails, so that one rejected translation does not keep
    // the later ones from being stored.
    script += "\\unset ON_ERROR_STOP\n\n";
    for (const auto& row : *rows.rows) {
        // Gives one line per row, such as select i18n.upd_tx(E'de', E'Visit', E'Besuch'); with the
        // arguments in the order that update_translation_in_database uses too.
        script += "select i18n.upd_tx(" + escape_string_literal(row["lang"].as_text()) + ", " +
                  escape_string_literal(row["orig"].as_text()) + ", " + escape_string_literal(row["trans"].as_text()) +
                  ");\n";
    }
    // Makes psql stop at errors again for whatever the same session runs after this script.
    script += "\n\\set ON_ERROR_STOP 1\n";

    // Binary mode keeps the line ends as written on every platform.
    std::ofstream out(filename, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::filesystem::filesystem_error("cannot write translations export", filename,
                                                std::make_error_code(std::errc::io_error));
    out << script;
    // Closing flushes the buffer, and a full disk may show only then; the stream is therefore
    // tested after the close and not just after the write.
    out.close();
    if (!out)
        throw std::filesystem::filesystem_error("cannot write translations export", filename,
                                                std::make_error_code(std::errc::io_error));
    return true;
}

}  // namespace qzPG2
