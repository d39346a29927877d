#pragma once
// What the tests of settings, the practice, translations and text
// expansions share: a scratch database that the layer's default login
// points at, and an owner session on it for arranging rows that belong to
// others (other users, the site).

#include "test_qzPG2Support.hpp"

#include "qzTasks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qzSettingsTest {

class cScratchFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        qzPG2::shutdown();  // the pool may still point at another database
        qzPG2Test::use_login(qzTestDb::eAccount::user, _scratch.name());
        _dbo = _scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
    }
    void TearDown() override
    {
        // As the client ends: the task runner first, whose workers (a
        // record's clean-up, say) may still use the connections closed next.
        qzTasks::shutdown();
        qzPG2::shutdown();
    }

    // A statement as the owner; the first value of the first row, if any.
    std::optional<std::string> dbo(const std::string& sql, const std::vector<std::optional<std::string>>& params = {})
    {
        auto res = qzTestDb::exec(_dbo.get(), sql, params);
        if (PQntuples(res.get()) < 1 || PQnfields(res.get()) < 1 || PQgetisnull(res.get(), 0, 0)) return std::nullopt;
        return std::string(PQgetvalue(res.get(), 0, 0));
    }
    // The first column of every row, NULL shown as "<NULL>".
    std::vector<std::string> dbo_column(const std::string& sql,
                                        const std::vector<std::optional<std::string>>& params = {})
    {
        auto res = qzTestDb::exec(_dbo.get(), sql, params);
        std::vector<std::string> out;
        for (int r = 0; r < PQntuples(res.get()); ++r)
            out.push_back(PQgetisnull(res.get(), r, 0) ? "<NULL>" : PQgetvalue(res.get(), r, 0));
        return out;
    }
    // A person with a staff row for the account.
    std::string add_staff(const std::string& account, const std::string& alias)
    {
        auto pk = dbo("INSERT INTO dem.identity (gender) VALUES ('f') RETURNING pk");
        return *dbo("INSERT INTO dem.staff (fk_identity, db_user, short_alias) VALUES ($1, $2, $3) RETURNING pk",
                    {pk, account, alias});
    }
    const std::string& me() const { return qzTestDb::params().user; }

    qzTestDb::cScratchDatabase _scratch;
    qzTestDb::cConn _dbo;
};

}  // namespace qzSettingsTest
