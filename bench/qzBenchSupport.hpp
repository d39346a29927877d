#pragma once
// What the benchmarks share: the start of the process as in the client, the
// server parameters that server/testdb.sh writes (the file named by
// QZ_TEST_DB_ENV), the data of a practice in a database of the run's own
// (qzBenchData.hpp), owner connections through bare libpq, and the long
// records that the clinical-record benchmarks open.

#include "qzBenchData.hpp"

#include "qzDateTime.hpp"
#include "qzLoginInfo.hpp"
#include "qzMemory.hpp"

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qzBench {

// The median of a run's times (0 for none).
inline double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Milliseconds since t0 on the steady clock.
inline double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Both sides of one piece of work in every round, in turn first, each timed
// alone: the counters qz_ms, sql_ms and ratio (the first over the second),
// medians. `prepare`, where given, runs untimed before each side.
inline void paired_rounds(benchmark::State& state, const std::function<void()>& qz, const std::function<void()>& sql,
                          const std::function<void()>& prepare = {})
{
    std::vector<double> qz_ms, sql_ms, ratio;
    bool qz_first = true;
    for (auto _ : state) {
        double took[2] = {};  // [0] qz, [1] sql
        for (int k = 0; k < 2; ++k) {
            const int side = (k == 0) == qz_first ? 0 : 1;
            if (prepare) {
                state.PauseTiming();
                prepare();
                state.ResumeTiming();
            }
            const auto t0 = std::chrono::steady_clock::now();
            if (side == 0)
                qz();
            else
                sql();
            took[side] = ms_since(t0);
        }
        qz_first = !qz_first;
        qz_ms.push_back(took[0]);
        sql_ms.push_back(took[1]);
        ratio.push_back(took[0] / took[1]);
    }
    state.counters["qz_ms"] = median(qz_ms);
    state.counters["sql_ms"] = median(sql_ms);
    state.counters["ratio"] = median(ratio);
}

// The main of every benchmark: the allocator settings of the client (the
// same call as in its main, nothing of the benchmarks' own), then the runs.
inline int run_benchmarks(int argc, char** argv)
{
    qzMemory::configure_allocator();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// ---- bare libpq decoding: the other side of a pair ---------------------------
// What a program on bare libpq does with a text-format field to use it: a
// number parsed, a timestamp turned into an instant. std::runtime_error on
// text that is not what the column's type sends.

inline std::int64_t plain_int(std::string_view s)
{
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) throw std::runtime_error("not an integer: " + std::string(s));
    return v;
}

inline double plain_double(std::string_view s)
{
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) throw std::runtime_error("not a number: " + std::string(s));
    return v;
}

// "2024-01-31 13:05:00.25+01" (ISO date style, offset to the second).
inline std::chrono::sys_time<std::chrono::microseconds> plain_timestamptz(std::string_view s)
{
    using namespace std::chrono;
    auto bad = [&] { return std::runtime_error("not a timestamp: " + std::string(s)); };
    std::size_t i = 0;
    auto number = [&](std::size_t digits) {
        int v = 0;
        const char* end = s.data() + std::min(s.size(), i + digits);
        auto [p, ec] = std::from_chars(s.data() + i, end, v);
        if (ec != std::errc() || p != s.data() + i + digits) throw bad();
        i += digits;
        return v;
    };
    auto separator = [&](char c) {
        if (i >= s.size() || s[i] != c) throw bad();
        ++i;
    };
    const int y = number(4);
    separator('-');
    const int mo = number(2);
    separator('-');
    const int d = number(2);
    separator(' ');
    const int h = number(2);
    separator(':');
    const int mi = number(2);
    separator(':');
    const int sec = number(2);
    std::int64_t us = 0;
    if (i < s.size() && s[i] == '.') {
        int n = 0;
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) us = us * 10 + (s[i] - '0');
        for (; n < 6; ++n) us *= 10;
    }
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) throw bad();
    const int sign = s[i++] == '-' ? -1 : 1;
    int off = number(2) * 3600;
    if (i < s.size()) {
        separator(':');
        off += number(2) * 60;
    }
    if (i < s.size()) {
        separator(':');
        off += number(2);
    }
    if (i != s.size()) throw bad();
    const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    return sys_days(date) + hours(h) + minutes(mi) + seconds(sec) + microseconds(us) - seconds(sign * off);
}

// Every field of a text-format result, as a program on bare libpq would keep
// it: numbers parsed by their column's type, instants and dates made
// instants and dates, everything else copied out as text; NULL stays empty.
using cPlainValue = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                                 std::chrono::sys_time<std::chrono::microseconds>, std::chrono::sys_days>;

inline std::vector<cPlainValue> plain_values(const PGresult* r)
{
    constexpr Oid k_bool = 16, k_int8 = 20, k_int2 = 21, k_int4 = 23, k_oid = 26, k_float4 = 700, k_float8 = 701,
                  k_date = 1082, k_timestamptz = 1184, k_numeric = 1700;
    const int nrows = PQntuples(r), ncols = PQnfields(r);
    std::vector<Oid> types;
    for (int c = 0; c < ncols; ++c) types.push_back(PQftype(r, c));
    std::vector<cPlainValue> out;
    out.reserve(static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols));
    for (int row = 0; row < nrows; ++row)
        for (int c = 0; c < ncols; ++c) {
            if (PQgetisnull(r, row, c)) {
                out.emplace_back();
                continue;
            }
            const std::string_view v(PQgetvalue(r, row, c), static_cast<std::size_t>(PQgetlength(r, row, c)));
            switch (types[static_cast<std::size_t>(c)]) {
            case k_bool: out.emplace_back(v == "t"); break;
            case k_int2:
            case k_int4:
            case k_int8:
            case k_oid: out.emplace_back(plain_int(v)); break;
            case k_float4:
            case k_float8:
            case k_numeric: out.emplace_back(plain_double(v)); break;
            case k_timestamptz: out.emplace_back(plain_timestamptz(v)); break;
            case k_date: {
                using namespace std::chrono;
                const year_month_day d{year(static_cast<int>(plain_int(v.substr(0, 4)))),
                                       month(static_cast<unsigned>(plain_int(v.substr(5, 2)))),
                                       day(static_cast<unsigned>(plain_int(v.substr(8, 2))))};
                out.emplace_back(sys_days(d));
                break;
            }
            default: out.emplace_back(std::string(v));
            }
        }
    return out;
}

// ---- the raw side's statements ------------------------------------------------

// One statement through bare libpq with text parameters (NULL for none),
// its fields decoded as a program on bare libpq would; its first value.
inline std::string raw_exec(PGconn* c, const std::string& sql, const std::vector<std::optional<std::string>>& params,
                            const std::vector<Oid>& types = {})
{
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    PGresult* r = PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), types.empty() ? nullptr : types.data(),
                               values.data(), nullptr, nullptr, 0);
    const auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        std::string msg = PQresultErrorMessage(r);
        PQclear(r);
        throw std::runtime_error(msg);
    }
    benchmark::DoNotOptimize(plain_values(r).size());
    std::string first = PQntuples(r) > 0 && PQnfields(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return first;
}

// A setting as the client reads one that the user has at the workplace:
// its type, then its value from the view of that type.
inline std::string raw_setting(PGconn* c, const std::string& option, const std::string& workplace)
{
    const std::string type = raw_exec(c, "select type from cfg.cfg_template where name = $1", {option});
    const std::string view = type == "string" ? "cfg.v_cfg_opts_string" : "cfg.v_cfg_opts_numeric";
    return raw_exec(c,
                    "select value as raw_value, value as value from " + view +
                        " where option = $1 and owner = current_user and workplace = $2 and cookie is null"
                        " order by pk_cfg_item limit 1",
                    {option, workplace});
}

// One of the long records of the benchmark data, in this run's database,
// which becomes the database of the default login (the practice account,
// as a user opens a record); `owner` is the owner's connection to it.
enum class eRecord { notes_3000, notes_3000_other, notes_30000 };

struct cLongRecord {
    cOwnerConn owner;
    std::int64_t patient = 0;
    std::string first_encounter;
    std::vector<std::int64_t> episodes;  // the patient's own, by key

    explicit cLongRecord(eRecord which = eRecord::notes_3000)
    {
        const auto& data = use_bench_database();
        qzDateTime::init();
        owner = data.connect();
        patient = which == eRecord::notes_3000         ? data.record_3000
                  : which == eRecord::notes_3000_other ? data.record_3000_other
                                                       : data.record_30000;
        const std::string pat = std::to_string(patient);
        first_encounter = exec_value(owner.get(), "SELECT min(pk) FROM clin.encounter WHERE fk_patient = " + pat);
        PGresult* r = PQexec(owner.get(), ("SELECT ep.pk FROM clin.episode ep JOIN clin.encounter e ON e.pk = "
                                           "ep.fk_encounter WHERE e.fk_patient = " + pat + " ORDER BY ep.pk").c_str());
        for (int i = 0; i < PQntuples(r); ++i) episodes.push_back(std::stoll(PQgetvalue(r, i, 0)));
        PQclear(r);
        if (episodes.empty()) throw std::runtime_error("the long record has no episodes");
    }
    std::string first_episode() const { return std::to_string(episodes.front()); }
};

// The minor page faults of the process per round, as the counter "faults":
// the price of memory handed back to the kernel and taken again.
class cFaultCounter {
public:
    explicit cFaultCounter(benchmark::State& state) : m_state(state), m_start(minor_faults()) {}
    ~cFaultCounter()
    {
        m_state.counters["faults"] = benchmark::Counter(static_cast<double>(minor_faults() - m_start),
                                                         benchmark::Counter::kAvgIterations);
    }
    cFaultCounter(const cFaultCounter&) = delete;
    cFaultCounter& operator=(const cFaultCounter&) = delete;

private:
    static long minor_faults()
    {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return u.ru_minflt;
    }
    benchmark::State& m_state;
    long m_start;
};

}  // namespace qzBench

// In place of BENCHMARK_MAIN().
#define QZ_BENCHMARK_MAIN() \
    int main(int argc, char** argv) { return qzBench::run_benchmarks(argc, argv); }
