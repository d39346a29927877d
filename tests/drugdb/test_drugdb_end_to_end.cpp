// The couplings together on one patient's record: drugs chosen in MMI
// (under the WINE stand-in) enter the catalogue and the patient's
// medication, FreeDiams prescribes from that medication and the printed
// prescription lands in the patient's documents.

#include "test_drugdb_support.hpp"

#include "qzClinicalRecord.hpp"
#include "qzDocuments.hpp"
#include "qzDrugDataSources.hpp"
#include "qzMMI.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class DrugDbEndToEnd : public qzDrugDbTest::cDrugDbFixture {};

TEST_F(DrugDbEndToEnd, MmiDrugTakenByThePatientIsPrescribedThroughFreeDiamsAndArchived)
{
    // The person and the patient object share one pk, so what the MMI import and FreeDiams do
    // below falls on the same record.
    auto p = add_patient();
    auto patient = patient_object(p.pk);

    auto mmi = qzDrugDataSources::create_interface("Deutschland: Gelbe Liste/MMI (WINE)");
    // A cast to a reference throws std::bad_cast if the registry hands back another type, so the
    // test stops here instead of using a wrong transfer path.
    auto& wine = dynamic_cast<qzMMI::cGelbeListeWineInterface&>(*mmi);
    fs::create_directories(wine.transfer_file.parent_path());
    set("QZ_MMI_CSV", write("chosen.csv", "\"Ibuflam 400 mg\";\"\";\"Filmtabl.\";\"\";\"\";\"\";\"\";\"\";\"01234567\";"
                                          "\"\";\"\";\"\";\"\";\"M01AE01\";\"\";\"\";\"\";\"\";\"\";\"\";\"\";\"\";\"\";"
                                          "\"\";\"\";\"\";\"Ibuprofen\";\"400\";\"mg\"\r\n")
                              .string());
    set("QZ_MMI_TRANSFER", wine.transfer_file.string());
    // The CSV names one drug with one substance, Ibuprofen 400 mg, so the import must give one
    // drug with one component.
    const auto imported = mmi->import_drugs();
    ASSERT_TRUE(imported.ok()) << imported.message();
    ASSERT_EQ(imported.value().drugs.size(), 1u);
    const auto components = imported.value().drugs[0].components();
    ASSERT_EQ(components.size(), 1u);

    auto emr = patient->get_emr();
    // The intake is tied to the imported component and names no substance of its own, which is why
    // the brand appears in the prescription file later.
    auto intake = emr->add_substance_intake(std::nullopt, components[0].pk(), p.episode);
    ASSERT_TRUE(intake.has_value());
    // Approval matters here, because the prescription file leaves out entries not approved of and
    // the text expected below would be missing.
    intake->set_intake_is_approved_of(true);
    intake->set_is_long_term(true);
    intake->set_schedule(std::string("1-1-1"));
    ASSERT_TRUE(intake->save().ok());

    set("QZ_FD_SEEN_RX", (_out / "rx.xml").string());
    set("QZ_FD_RESULT", R"(<?xml version="1.0" encoding="UTF-8"?>
<FreeDiams><DrugsDatabaseName drugUidName="PZN">DE</DrugsDatabaseName><FullPrescription>
<Prescription><Drug_UID>-1</Drug_UID><TextualDrugName>Ibuflam 400 mg Filmtabl.</TextualDrugName></Prescription>
</FullPrescription><ExtraDatas><Printed file="@DIR@/printed.pdf"/></ExtraDatas></FreeDiams>)");
    set("QZ_FD_PDF", "printed.pdf");
    auto fd = qzDrugDataSources::create_interface("FreeDiams (FR, US, CA, ZA)");
    fd->patient = patient;
    fd->reviewer = _staff;
    // The result holds just a Drug_UID of -1, which the parser skips, so no drugs come back
    // although the printed PDF is still archived.
    EXPECT_TRUE(fd->prescribe().empty()) << "FreeDiams knew the drug only as text";
    EXPECT_THAT(slurp(_out / "rx.xml"), testing::HasSubstr("Ibuflam 400 mg Filmtabl.\n  Ibuprofen 400mg\nTake: 1-1-1"));

    auto doc = patient->get_document_folder()->get_latest_freediams_prescription();
    ASSERT_TRUE(doc.has_value());
    // The two parts are the printed PDF and the result XML it came with.
    EXPECT_EQ(doc->parts().size(), 2u);
    // The document has to hang on the encounter that is active in the patient's own record.
    EXPECT_EQ(doc->payload()["pk_encounter"].as_int(), emr->active_encounter().pk());
}

}  // namespace
