#pragma once
// What the tests of the results and vaccination pages share, on top of the
// page fixture: the demo practice loaded, the key of its patient Hans Müller,
// and the question for a recent encounter answered "no".

#include "qzPageTestSupport.hpp"
#include "qzTestDb.hpp"
#include "qzTestGuiThread.hpp"
#include "test_qzEMRSupport.hpp"

#include "qzClinicalRecord.hpp"
#include "qzPersonPatient.hpp"

#include <cstdint>
#include <string>

namespace qzLabGuiTest {

class cDemoPageFixture : public qzGuiTest::cPageFixture<qzEMRTest::cEMRFixture> {
protected:
    using cPageFixture::cPageFixture;
    void SetUp() override
    {
        cPageFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        qzClinicalRecord::set_func_ask_user([](const qzClinicalRecord::cAskUserArgs&) { return false; });
        qzTestDb::load_demo_practice(_dbo.get());
        hans = std::stoll(*dbo("SELECT id_identity FROM dem.names WHERE firstnames = 'Hans' AND lastnames = 'Müller'"));
    }
    void TearDown() override
    {
        cPageFixture::TearDown();
        qzClinicalRecord::reset_func_ask_user();
    }

    // Hans active, as the fixture prepares him for the page under test.
    bool activate_hans()
    {
        qzTestGuiThread::cNotTheGuiThread prepare;
        return qzPerson::set_active_patient(qzPerson::cPatient::load_shared(hans));
    }

    std::int64_t hans = 0;
};

}  // namespace qzLabGuiTest
