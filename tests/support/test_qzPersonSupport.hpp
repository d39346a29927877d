#pragma once
// What the tests of persons, staff and the records persons link to share:
// a scratch database that the layer's default login (the practice account)
// points at, an owner session for arranging rows, and a private home, so
// that the hook script the person code runs is the test's own.

#include "test_settings_support.hpp"

#include "qzDateTime.hpp"
#include "qzPG2.hpp"
#include "qzUnitOfWork.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace qzPersonTest {

namespace fs = std::filesystem;

class cPersonFixture : public qzSettingsTest::cScratchFixture {
protected:
    void SetUp() override
    {
        qzSettingsTest::cScratchFixture::SetUp();
        std::string tmpl = (fs::temp_directory_path() / "qz-person-home.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        _home = tmpl;
        if (const char* h = std::getenv("HOME")) _old_home = h;
        ::setenv("HOME", _home.c_str(), 1);
        qzDateTime::init();
    }
    void TearDown() override
    {
        if (_old_home)
            ::setenv("HOME", _old_home->c_str(), 1);
        else
            ::unsetenv("HOME");
        std::error_code ec;
        fs::remove_all(_home, ec);
        qzSettingsTest::cScratchFixture::TearDown();
    }

    // A person with an active name, made by the owner; its key.
    std::int64_t add_person(const std::string& firstnames, const std::string& lastnames,
                            const std::optional<std::string>& gender = "f",
                            const std::optional<std::string>& dob = std::nullopt)
    {
        auto pk = dbo("INSERT INTO dem.identity (gender, dob) VALUES ($1, $2) RETURNING pk", {gender, dob});
        dbo("INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES ($1, $2, $3)",
            {pk, firstnames, lastnames});
        return std::stoll(*pk);
    }
    std::int64_t count(const std::string& sql, const std::vector<std::optional<std::string>>& params = {})
    {
        return std::stoll(dbo(sql, params).value_or("0"));
    }
    // A new read-write connection of the owner, as the administration
    // dialogs hand it to the domain model.
    qzPG2::cConnectionPtr owner_connection()
    {
        return qzPG2::get_connection({.dsn = _scratch.dsn({.account = qzTestDb::eAccount::dbo, .read_write = true}),
                                      .readonly = false});
    }
    // The object saved by the owner, as the administration dialogs do it:
    // in a unit of work on an owner connection.
    qzResult::cResult<void> save_as_owner(qzBusinessDBObject::cBusinessDBObject& object)
    {
        qzUnitOfWork::cUnitOfWork unit({.conn = owner_connection()});
        auto saved = unit.save(object);
        return saved.ok() ? unit.commit() : saved;
    }
    // The hook script: notes each hook it runs in $HOME/hooks_ran.
    void install_hook_recorder()
    {
        fs::create_directories(_home / ".quorel" / "scripts");
        auto script = _home / ".quorel" / "scripts" / "hook_script";
        std::ofstream(script) << "echo \"$1\" >> \"$HOME/hooks_ran\"\n";
        ASSERT_EQ(::chmod(script.c_str(), 0600), 0);
    }
    std::string hooks_ran() const
    {
        std::ifstream in(_home / "hooks_ran");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path _home;
    std::optional<std::string> _old_home;
};

}  // namespace qzPersonTest
