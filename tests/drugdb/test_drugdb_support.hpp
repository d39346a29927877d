#pragma once
// What the tests of the drug database couplings share: the medication
// fixture, the stand-in programs on PATH (tests/drugdb/standins), the
// variables that steer them reset around each test, and the active patient
// object the couplings take.

#include "test_meds_support.hpp"

#include "qzPersonPatient.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace qzDrugDbTest {

namespace fs = std::filesystem;

inline const fs::path k_standins = QZ_DRUGDB_STANDINS;

class cDrugDbFixture : public qzMedsTest::cMedsFixture {
protected:
    void SetUp() override
    {
        qzMedsTest::cMedsFixture::SetUp();
        // A fatal failure in the base set-up returns from that function alone, so it is checked
        // here before the database is used.
        if (HasFatalFailure()) return;
        clear_standin_env();
        // The fallback keeps a std::string from being built from a null pointer when PATH is not
        // set.
        _old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        standins_on_path(true);
        _staff = std::stoll(add_staff(me(), "TU"));
        _out = _home / "out";
        fs::create_directories(_out);
    }
    void TearDown() override
    {
        clear_standin_env();
        ::setenv("PATH", _old_path.c_str(), 1);
        qzMedsTest::cMedsFixture::TearDown();
    }
    void standins_on_path(bool on)
    {
        // The value is built from the saved PATH each time, so repeated calls never stack the
        // directory.
        const std::string path = on ? k_standins.string() + ":" + _old_path : _old_path;
        ::setenv("PATH", path.c_str(), 1);
    }
    static void clear_standin_env()
    {
        // A new steering variable has to be added to this list, or its value stays set for later
        // tests.
        for (const char* v : {"QZ_STANDIN_EXIT", "QZ_FD_WAIT_FOR", "QZ_FD_SEEN", "QZ_FD_SEEN_RX", "QZ_FD_RESULT", "QZ_FD_PDF",
                              "QZ_MMI_ARGS", "QZ_MMI_DATES", "QZ_MMI_DATADATE_FILE", "QZ_MMI_CSV", "QZ_MMI_TRANSFER",
                              "QZ_ARRIBA_ARGS", "QZ_ARRIBA_SEEN", "QZ_ARRIBA_NO_PDF"})
            ::unsetenv(v);
    }
    static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
    static std::string slurp(const fs::path& p)
    {
        // A file that cannot be opened gives an empty string, which tests use to show that nothing
        // was written.
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path write(const std::string& name, const std::string& content)
    {
        const auto p = _out / name;
        // The temporary stream is closed at the end of the statement, so the content is on disk
        // before the path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::shared_ptr<qzPerson::cPatient> patient_object(std::int64_t pk)
    {
        return qzPerson::cPatient::load_shared(pk);
    }
    std::int64_t add_allergy(const cPatient& p, const std::string& type, const std::string& allergene,
                             const std::optional<std::string>& atc, const std::optional<std::string>& code)
    {
        return std::stoll(*dbo("INSERT INTO clin.allergy (fk_encounter, fk_episode, allergene, atc_code, "
                               "substance_code, fk_type) VALUES ($1, $2, $3, $4, $5, "
                               "(SELECT pk FROM clin._enum_allergy_type WHERE value = $6)) RETURNING pk",
                               {std::to_string(p.encounter), std::to_string(p.episode), allergene, atc, code, type}));
    }

    std::string _old_path;
    std::int64_t _staff = 0;
    fs::path _out;
};

}  // namespace qzDrugDbTest
