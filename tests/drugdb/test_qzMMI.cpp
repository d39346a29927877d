// The MMI coupling against the schema and the stand-in program (natively
// and under the "wine" stand-in): the transfer CSV (fields, yes/no rule,
// substance lists, cp1250), the BDT interaction file, the data date, the
// import of chosen drugs, and failed runs.

#include "test_drugdb_support.hpp"

#include "qzTestPipes.hpp"

#include "qzMMI.hpp"
#include "qzPG2.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

using namespace qzMMI;
using testing::ElementsAre;

namespace {

// One CSV line of 44 quoted cells; `cells` sets some by field number (1-based).
std::string csv_line(const std::map<int, std::string>& cells, int n = 44)
{
    // Cells go between the quotes as they are, so a value must hold no double quote. A key above
    // `n` is ignored without a word, and a field without a key becomes an empty quoted cell. With
    // n = 3 and {2, "x"} the line is "";"x";"" and then CR LF.
    std::string line;
    for (int i = 1; i <= n; ++i) {
        if (i > 1) line += ';';
        auto it = cells.find(i);
        line += '"' + (it == cells.end() ? std::string() : it->second) + '"';
    }
    return line + "\r\n";
}

// Works by number and by name at once: the sixteen cells are filled by position and read back
// through the names of csv_yes_no_fields(). A name tied to a wrong column would find an empty cell
// there and fail the "T" case.
TEST(MmiCsv, YesNoFieldsAreTrueExactlyForATrimmedT)
{
    // The two sizes are asserted first because the list of field numbers below is written by hand:
    // it has sixteen entries and must stay in step with csv_yes_no_fields().
    ASSERT_EQ(csv_field_names().size(), 44u);
    ASSERT_EQ(csv_yes_no_fields().size(), 16u);
    struct cCase {
        const char* cell;
        bool expected;
    };
    // " T " shows that blanks are cut before the comparison, "t" that case counts, and "TT" that
    // the whole cell must match and not just its first letter.
    const cCase cases[] = {{"T", true}, {" T ", true}, {"t", false}, {"J", false}, {"", false}, {"TT", false},
                           {"F", false}};
    for (const auto& c : cases) {
        std::map<int, std::string> cells;
        for (int field : {11, 12, 13, 22, 23, 24, 26, 32, 33, 34, 36, 37, 39, 40, 41, 42}) cells[field] = c.cell;
        const auto records = parse_csv(csv_line(cells));
        ASSERT_EQ(records.size(), 1u);
        for (const auto& key : csv_yes_no_fields()) EXPECT_EQ(yes(records[0], key), c.expected) << key << " [" << c.cell << "]";
    }
    // A text field holding T stays text.
    const auto r = parse_csv(csv_line({{10, "T"}}));
    // Field 10 is not one of the sixteen, so its T must come back as text and not as a yes.
    EXPECT_EQ(text(r.at(0), "status_vertrieb"), "T");
}

TEST(MmiCsv, FieldsSubstanceListsShortAndLongLines)
{
    // Four records come out of five lines: a full one, one with a blank substance list, an empty
    // line, a line of two cells and one of 46 cells. In "\xFCr" the escape ends by itself, since r
    // is no hexadecimal digit.
    const std::string bytes = csv_line({{1, "Dolormin f\xFCr Kinder"}, {3, "Tabl."}, {9, "1234567"}, {14, "M01AE01"},
                                        {27, " Ibuprofen ; Coffein;"}, {44, "12,50"}}) +
                              csv_line({{27, "  "}}) + "\r\n" + "\"Kurz\";\"10 St\"\r\n" +
                              csv_line({{1, "Lang"}}, 46);
    const auto r = parse_csv(bytes);
    ASSERT_EQ(r.size(), 4u) << "the blank line is no drug";
    EXPECT_EQ(text(r[0], "name"), "Dolormin für Kinder") << "cp1250 decoded";
    EXPECT_EQ(text(r[0], "darreichungsform"), "Tabl.");
    EXPECT_EQ(text(r[0], "pzn"), "1234567");
    EXPECT_EQ(text(r[0], "atc"), "M01AE01");
    EXPECT_EQ(text(r[0], "hzv_preis"), "12,50");
    // The cell is split at the semicolons inside the quotes, which do not end the field. Each part
    // is trimmed, and the empty part after the last semicolon is dropped, so " Ibuprofen ;
    // Coffein;" gives two entries.
    EXPECT_THAT(list(r[0], "wirkstoffe"), ElementsAre("Ibuprofen", "Coffein"));
    // A cell of two blanks gives an empty list, not a list with one empty name.
    EXPECT_TRUE(list(r[1], "wirkstoffe").empty());
    EXPECT_EQ(text(r[2], "packungsgroesse"), "10 St");
    EXPECT_EQ(text(r[2], "hzv_preis"), "") << "missing trailing fields read as empty";
    EXPECT_FALSE(yes(r[2], "hilfsmittel"));
    EXPECT_TRUE(list(r[2], "wirkstoffe").empty());
    // The key for surplus cells exists only where a line has more than 44 of them, so count() is
    // used here instead of reading a value.
    EXPECT_EQ(r[2].count("list_of_values_of_unknown_fields"), 0u);
    // 46 cells less the 44 named fields leave two. They are kept in the record although they are
    // empty, unlike the empty parts of a substance list.
    EXPECT_THAT(list(r[3], "list_of_values_of_unknown_fields"), ElementsAre("", ""));
}

TEST(MmiCsv, ReaderTruncatesTheFileOnClose)
{
    // The process id in the name keeps test programs running side by side out of each other's
    // folder.
    const auto dir = fs::temp_directory_path() / ("qz-mmi-csv-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto file = dir / "rezept.txt";
    std::ofstream(file, std::ios::binary) << csv_line({{1, "A"}}) << csv_line({{1, "B"}});
    {
        // The inner block ends the reader's life before the size is taken, so no handle of the
        // test's own is still open on the file.
        cGelbeListeCSVFile csv(file);
        EXPECT_EQ(text(*csv.next(), "name"), "A");
        EXPECT_EQ(text(*csv.next(), "name"), "B");
        EXPECT_FALSE(csv.next().has_value());
        // The rows are read to the end first, because closing with true cuts the file to zero
        // bytes and there is nothing left to read afterwards.
        csv.close(true);
    }
    EXPECT_EQ(fs::file_size(file), 0u);
    // A missing file is reported by the constructor, so no reader without a file ever comes into
    // being.
    EXPECT_THROW(cGelbeListeCSVFile(dir / "missing.txt"), std::runtime_error);
    fs::remove_all(dir);
}

// The first three digits give the length of the line without CR LF: three digits of length, four
// of field number and the # make 8, to which the PZN is added. Seven digits give 015, eight give
// 016.
TEST(MmiBdt, LineLengthCountsEightPlusThePzn)
{
    EXPECT_EQ(bdt_line("1234567"), "0156210#1234567\r\n");
    EXPECT_EQ(bdt_line("12345678"), "0166210#12345678\r\n");
}

class Mmi : public qzDrugDbTest::cDrugDbFixture {
protected:
    void SetUp() override
    {
        qzDrugDbTest::cDrugDbFixture::SetUp();
        // A fatal failure in the base SetUp() returns only from that function, so it has to be
        // asked for here before _out is used.
        if (HasFatalFailure()) return;
        set("QZ_MMI_ARGS", (_out / "args").string());
    }
    // One line of the file is one argument, which is how a switch with blanks in it can be told
    // from several switches. Without a file the result is an empty list, not an error.
    std::vector<std::string> args()
    {
        std::vector<std::string> out;
        std::ifstream in(_out / "args");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The arguments of the first run.
    std::vector<std::string> first_run()
    {
        // "args.all" holds the runs one after the other, each ended by a line "--". An import also
        // needs the data date, for which the program is called with other switches, so its first
        // call is read from here and not from "args".
        std::vector<std::string> out;
        std::ifstream in(_out / "args.all");
        for (std::string line; std::getline(in, line) && line != "--";) out.push_back(line);
        return out;
    }
    // Waits for a program that was started without waiting.
    bool ran_within(std::chrono::milliseconds limit)
    {
        // The sleeps are counted, not the clock, so the real wait is at least the limit: 300 ms
        // are 15 looks at the file, 20 ms apart. A file left from an earlier run ends the wait at
        // once with true.
        for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(20)) {
            if (fs::exists(_out / "args")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Tests that expect no start at all also end here, and they pay the full limit each time.
        return false;
    }
    void choose(cGelbeListeWindowsInterface& mmi, const std::string& csv)
    {
        set("QZ_MMI_CSV", write("chosen.csv", csv).string());
        set("QZ_MMI_TRANSFER", mmi.transfer_file.string());
    }
    // The native interface, its program pointed at the stand-in and its
    // date file into the home (on Linux there is no drive C).
    std::unique_ptr<cGelbeListeWindowsInterface> windows()
    {
        auto mmi = std::make_unique<cGelbeListeWindowsInterface>();
        // The program is a list whose first entry is the executable.
        mmi->program = {(qzDrugDbTest::k_standins / "mmi").string()};
        mmi->data_date_file = _home / "datadate.txt";
        set("QZ_MMI_DATADATE_FILE", mmi->data_date_file.string());
        return mmi;
    }
    // Returns the key of the drug's component, not that of the drug, because an intake refers to
    // the component. The PZN is stored exactly as given, blanks included, so the callers can test
    // the trimming; nullopt leaves the drug without any code.
    std::int64_t drug_with_pzn(const std::string& brand, const std::optional<std::string>& pzn)
    {
        const auto drug = add_drug(brand);
        if (pzn)
            dbo("UPDATE ref.branded_drug SET external_code = $1, external_code_type = 'DE-PZN' WHERE pk = $2",
                {*pzn, std::to_string(drug)});
        // The substance is named after the brand, so two drugs made here with different brands do
        // not share one.
        return add_component(drug, add_substance(brand + "-substance", "1", "mg"));
    }
};

// Four rows of which two are drugs. Gehstock is marked in field 42 and Kompressen in field 41, the
// latter as " T" with a blank. The first PZN has blanks and a leading zero that must survive as
// text. "St\xFC" "ck" is written in two pieces because c is a hexadecimal digit and would be taken
// into the escape.
const std::string k_chosen = csv_line({{1, "Ibuflam 400 mg"}, {3, "Filmtabl."}, {9, " 01234567 "}, {14, "M01AE01"},
                                       {27, "Ibuprofen"}, {28, "400"}, {29, "mg"}}) +
                             csv_line({{1, "Gehstock"}, {3, "St\xFC" "ck"}, {9, "7654321"}, {42, "T"}}) +
                             csv_line({{1, "Kompressen"}, {9, "1111111"}, {41, " T"}}) +
                             csv_line({{1, "Dolo-Dobendan"}, {3, "Lutschtabl."}, {9, "2222222"}, {14, "R02AA20"},
                                       {27, "Cetylpyridiniumchlorid; Benzocain"}, {28, "1,4"}, {29, "mg"}});

TEST_F(Mmi, WineImportBringsTheChosenDrugsAndSkipsMedicalAids)
{
    cGelbeListeWineInterface mmi;
    EXPECT_EQ(mmi.transfer_file, _home / ".wine/drive_c/windows/temp/mmi2qz.csv");
    // Nothing has set up a wine prefix in the test's home, so the folders for both files are made
    // here before the program is run.
    fs::create_directories(mmi.transfer_file.parent_path());
    fs::create_directories(mmi.data_date_file.parent_path());
    set("QZ_MMI_DATADATE_FILE", mmi.data_date_file.string());
    choose(mmi, k_chosen);

    const auto imported = mmi.import_drugs();
    ASSERT_TRUE(imported.ok()) << imported.message();
    // Here the switches travel as one argument with blanks in it, while the native variant passes
    // them as four.
    EXPECT_THAT(first_run(), ElementsAre("-PRESCRIPTIONFILE c:\\windows\\temp\\mmi2qz.csv -KEEPBACKGROUND"))
        << "the wine stand-in checked the Windows program; the switches are one argument";
    std::vector<std::string> brands;
    for (const auto& d : imported.value().drugs) brands.push_back(d.brand());
    EXPECT_THAT(brands, ElementsAre("Ibuflam 400 mg", "Dolo-Dobendan"));

    auto ibu = imported.value().drugs[0];
    EXPECT_EQ(ibu.external_code_type(), "DE-PZN");
    // The blanks around " 01234567 " are gone and the zero is still there, so the code was never
    // treated as a number.
    EXPECT_EQ(ibu.external_code(), "01234567");
    EXPECT_EQ(ibu.payload()["preparation"].as_text(), "Filmtabl.");
    auto ibu_subst = ibu.components_as_substances();
    ASSERT_EQ(ibu_subst.size(), 1u);
    EXPECT_EQ(ibu_subst[0].payload()["description"].as_text(), "Ibuprofen");
    EXPECT_EQ(ibu_subst[0].payload()["atc_code"].text_or_empty(), "M01AE01") << "the only substance takes the ATC";
    EXPECT_EQ(ibu_subst[0].payload()["amount"].to_text(), "400");

    // An ATC code belongs to the whole drug. With one substance it can be handed on, with two it
    // would be wrong for each of them, so both stay null.
    auto dolo = imported.value().drugs[1].components_as_substances();
    ASSERT_EQ(dolo.size(), 2u);
    for (const auto& s : dolo) EXPECT_TRUE(s.payload()["atc_code"].is_null()) << "two substances: no ATC";
    // One substance of the first drug and two of the second make three; the rows of the medical
    // aids add none.
    EXPECT_EQ(imported.value().substances.size(), 3u);
    EXPECT_EQ(count("SELECT count(*) FROM ref.branded_drug WHERE description IN ('Gehstock', 'Kompressen')"), 0);
    // Both dates of the program go into the version of the data source, and the two drugs share
    // one row of it.
    EXPECT_EQ(count("SELECT count(*) FROM ref.data_source WHERE name_short = 'GL/MMI' AND version = "
                    "'Daten: 15.11.2026, Preise (Onlineupdate): 01.12.2026'"),
              1);
    EXPECT_EQ(fs::file_size(mmi.transfer_file), 0u) << "the transfer file is emptied after the import";
}

TEST_F(Mmi, WindowsVariantRunsItsSwitchesAndAFailedRunImportsNothing)
{
    auto mmi = windows();
    EXPECT_EQ(mmi->transfer_file, _home / ".quorel/tmp/rezept.txt");
    choose(*mmi, k_chosen);
    const auto imported = mmi->import_drugs();
    ASSERT_TRUE(imported.ok()) << imported.message();
    EXPECT_EQ(imported.value().drugs.size(), 2u);
    // The native program is given the folder, not the file: rezept.txt from the path above does
    // not appear among its arguments.
    EXPECT_THAT(first_run(), ElementsAre("-KEEPBACKGROUND", "-PRESCRIPTIONFILE", (_home / ".quorel/tmp").string(),
                                    "-CLOSETOTRAY"));

    set("QZ_STANDIN_EXIT", "1");
    // A fresh interface, so nothing kept by the one that succeeded, such as a cached data date,
    // can hide the failure.
    auto failing = windows();
    choose(*failing, csv_line({{1, "Neu 5 mg"}, {3, "Tabl."}, {9, "5555555"}, {27, "Neustoff"}}));
    EXPECT_FALSE(failing->switch_to_frontend(true));
    // The failure comes back as a result with a message and not as an exception, and the chosen
    // row must not reach the catalogue.
    const auto failed = failing->import_drugs();
    EXPECT_FALSE(failed.ok());
    EXPECT_FALSE(failed.message().empty());
    EXPECT_EQ(count("SELECT count(*) FROM ref.branded_drug WHERE description = 'Neu 5 mg'"), 0);

    // A program that cannot be started at all.
    ::unsetenv("QZ_STANDIN_EXIT");
    // This interface keeps its default paths and differs only in its program, which does not
    // exist. That is another way to fail than a program that runs and exits with 1.
    cGelbeListeWindowsInterface absent;
    absent.program = {(_home / "no-such-glwin").string()};
    EXPECT_FALSE(absent.import_drugs().ok());
}

// A transfer file with a line that cannot be read or stored: nothing of
// it enters the catalogue, not even the good lines before the bad one, the
// user learns which line it was, and the file is emptied all the same.
TEST_F(Mmi, AFileWithALineAtFaultImportsNothingAndNamesTheLine)
{
    // The line is valid on its own, so if it is missing after an import, the bad line next to it
    // is the reason.
    const std::string good = csv_line({{1, "Ibuflam 400 mg"}, {3, "Filmtabl."}, {9, "01234567"}, {27, "Ibuprofen"},
                                       {28, "400"}, {29, "mg"}});
    struct cCase {
        const char* what;
        std::string csv;
        const char* said;
    };
    const cCase cases[] = {
        // 0x98 has no character in cp1250.
        {"a byte that is not cp1250", good + good + csv_line({{1, "Para\x98" "cetamol"}, {27, "Paracetamol"}}), "line 3"},
        {"a drug without a name", good + csv_line({{3, "Tabl."}, {9, "7777777"}}), "line 2"},
        {"a control character in a name",
         good + "\r\n" + csv_line({{1, std::string("Aspi\0rin", 7)}, {27, "ASS"}}), "line 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto mmi = windows();
        choose(*mmi, c.csv);
        const auto imported = mmi->import_drugs();
        ASSERT_FALSE(imported.ok());
        EXPECT_NE(imported.message().find(c.said), std::string::npos) << imported.message();
        // The good lines stand before the bad one, so these counts fail if rows are stored as they
        // are read.
        EXPECT_EQ(count("SELECT count(*) FROM ref.branded_drug WHERE description = 'Ibuflam 400 mg'"), 0);
        EXPECT_EQ(count("SELECT count(*) FROM ref.consumable_substance WHERE description = 'Ibuprofen'"), 0);
        EXPECT_EQ(fs::file_size(mmi->transfer_file), 0u);
    }
}

// The database refuses the second drug's component: the first drug, stored
// before it in the same import, goes too.
TEST_F(Mmi, AnImportThatFailsInTheDatabaseStoresNothing)
{
    // Benzocain is the second substance of the last drug in k_chosen. When the trigger raises,
    // Ibuflam with its substance and the first substance of Dolo-Dobendan have already had their
    // turn.
    dbo(R"(CREATE FUNCTION public.refuse_benzocain() RETURNS trigger LANGUAGE plpgsql AS
           $$ BEGIN IF NEW.description = 'Benzocain' THEN RAISE EXCEPTION 'no Benzocain'; END IF; RETURN NEW; END; $$)");
    dbo("CREATE TRIGGER refuse_benzocain BEFORE INSERT ON ref.consumable_substance FOR EACH ROW "
        "EXECUTE FUNCTION public.refuse_benzocain()");
    auto mmi = windows();
    choose(*mmi, k_chosen);
    // A refusal by the database leaves import_drugs() as an exception, while an unreadable line is
    // returned as a failed result. Callers have to be ready for both.
    EXPECT_THROW(mmi->import_drugs(), qzPG2::cError);
    EXPECT_EQ(count("SELECT count(*) FROM ref.branded_drug WHERE description IN ('Ibuflam 400 mg', 'Dolo-Dobendan')"),
              0);
    EXPECT_EQ(count("SELECT count(*) FROM ref.consumable_substance WHERE description = 'Ibuprofen'"), 0);
    // The row of the data source belongs to the same transaction as the drugs and goes with them.
    EXPECT_EQ(count("SELECT count(*) FROM ref.data_source WHERE name_short = 'GL/MMI'"), 0);
    // The file is emptied on the way out through the exception too, so the rows are not offered
    // again by the next import.
    EXPECT_EQ(fs::file_size(mmi->transfer_file), 0u);

    // With the trigger gone the same rows go in completely, which shows that the failed attempt
    // left nothing behind that would block them.
    dbo("DROP TRIGGER refuse_benzocain ON ref.consumable_substance");
    auto again = windows();
    choose(*again, k_chosen);
    const auto imported = again->import_drugs();
    ASSERT_TRUE(imported.ok()) << imported.message();
    EXPECT_EQ(imported.value().drugs.size(), 2u);
}

// The transfer, interaction and data-date files lie in folders another
// program writes to: a link planted under one of their names never gets
// its target emptied or overwritten.
TEST_F(Mmi, NoTransferFileIsEmptiedOrWrittenThroughALink)
{
    auto p = add_patient();
    using qzMedication::cSubstanceIntakeEntry;
    // Both intakes have a PZN, so the check below cannot stop early for want of two and has to get
    // as far as its file.
    const auto a = cSubstanceIntakeEntry::load_existing(add_intake(p, std::nullopt, drug_with_pzn("Alpha", "1234567")));
    const auto b = cSubstanceIntakeEntry::load_existing(add_intake(p, std::nullopt, drug_with_pzn("Beta", "7654321")));
    const auto victim = write("practice-notes.txt", "the practice's own file");
    auto link = [&](const fs::path& where) {
        fs::create_directories(where.parent_path());
        // create_symlink() fails if the name is already taken, so whatever lies there is removed
        // first.
        fs::remove(where);
        fs::create_symlink(victim, where);
    };
    struct cCase {
        const char* what;
        std::function<void(cGelbeListeWindowsInterface&)> plant;
        std::function<void(cGelbeListeWindowsInterface&)> act;
    };
    // Each case plants one link and takes the action that would touch that file. For the
    // interaction file on an import the result is left open; there it counts only that the target
    // stays as it was.
    const cCase cases[] = {
        {"the transfer file, on an import", [&](auto& mmi) { link(mmi.transfer_file); },
         [](auto& mmi) { EXPECT_FALSE(mmi.import_drugs().ok()); }},
        {"the interaction file, on an import", [&](auto& mmi) { link(mmi.interaction_file); },
         [](auto& mmi) { mmi.import_drugs(); }},
        {"the interaction file, on a check", [&](auto& mmi) { link(mmi.interaction_file); },
         [&](auto& mmi) {
             // The imports of the earlier cases have left their "args", and ran_within() would
             // take that file for a new start.
             fs::remove(_out / "args");
             mmi.check_interactions({a, b});
             EXPECT_FALSE(ran_within(std::chrono::milliseconds(300))) << "started without its file";
         }},
        {"the data-date file", [&](auto& mmi) { link(mmi.data_date_file); },
         [](auto& mmi) { EXPECT_EQ(mmi.get_data_date(true).data, "?"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto mmi = windows();
        c.plant(*mmi);
        c.act(*mmi);
        EXPECT_EQ(slurp(victim), "the practice's own file");
        // remove() takes away the link and not its target. The paths are the same for each new
        // interface, so a link left here would spoil the next case.
        fs::remove(mmi->transfer_file);
        fs::remove(mmi->interaction_file);
        fs::remove(mmi->data_date_file);
    }
}

// A transfer file is read whole before anything is stored, so it is
// bounded: one beyond the limit is refused naming it, a FIFO in its place
// without waiting on it.
TEST_F(Mmi, ATransferFileBeyondTheLimitOrAFifoImportsNothing)
{
    auto mmi = windows();
    const auto huge = write("huge.csv", csv_line({{1, "Ibuflam 400 mg"}, {3, "Filmtabl."}, {27, "Ibuprofen"}}));
    // resize_file() fills up with zero bytes. One byte beyond the limit is the smallest size to be
    // refused, and the valid first row shows that no part of the file is used.
    fs::resize_file(huge, k_max_transfer_file_bytes + 1);
    set("QZ_MMI_CSV", huge.string());
    set("QZ_MMI_TRANSFER", mmi->transfer_file.string());
    const auto refused = mmi->import_drugs();
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.message().find("is larger than 16 MiB"), std::string::npos) << refused.message();
    EXPECT_EQ(count("SELECT count(*) FROM ref.branded_drug WHERE description = 'Ibuflam 400 mg'"), 0);
    EXPECT_EQ(fs::file_size(mmi->transfer_file), 0u) << "emptied all the same";

    ::unsetenv("QZ_MMI_CSV");
    fs::remove(mmi->transfer_file);
    // Opening a FIFO for reading normally blocks until somebody writes. The import has to come
    // back with a failure without that, which released() tells afterwards.
    qzTestPipes::cFifo fifo(mmi->transfer_file);
    EXPECT_FALSE(mmi->import_drugs().ok());
    EXPECT_FALSE(fifo.released()) << "the import waited on the FIFO";
}

TEST_F(Mmi, DataDateIsReadCachedAndUnknownAfterAFailure)
{
    auto mmi = windows();
    // The first line of the date file is the date of the data, the second that of the online
    // update of the prices.
    const auto d = mmi->get_data_date();
    EXPECT_EQ(d.data, "15.11.2026");
    EXPECT_EQ(d.online_update, "01.12.2026");
    EXPECT_THAT(args(), ElementsAre("-DATADATE"));

    set("QZ_MMI_DATES", "01.01.2027\n02.01.2027\n");
    EXPECT_EQ(mmi->get_data_date().data, "15.11.2026") << "cached";
    EXPECT_EQ(mmi->get_data_date(true).data, "01.01.2027");

    set("QZ_STANDIN_EXIT", "2");
    // A failed forced read gives "?" for both dates and does not fall back on the dates read
    // before.
    const auto failed = mmi->get_data_date(true);
    EXPECT_EQ(failed.data, "?");
    EXPECT_EQ(failed.online_update, "?");
    ::unsetenv("QZ_STANDIN_EXIT");
    set("QZ_MMI_DATES", "only one line");
    EXPECT_EQ(mmi->get_data_date(true).online_update, "?") << "a date file without the second line";

    // The native default names drive C, which this system lacks: nothing
    // is created in the working directory and nothing is run.
    ::unsetenv("QZ_MMI_DATES");
    // The file of the earlier runs must go, or the check that nothing was run would find it.
    fs::remove(_out / "args");
    cGelbeListeWindowsInterface native;
    native.program = mmi->program;
    const auto cwd = fs::current_path();
    // On Linux a path with a drive letter is an ordinary relative name and would be created in the
    // working directory. That directory is moved to _out for the call, so such a file could be
    // found there, and set back at once because it holds for the whole process.
    fs::current_path(_out);
    const auto unknown = native.get_data_date();
    fs::current_path(cwd);
    EXPECT_EQ(unknown.data, "?");
    EXPECT_FALSE(fs::exists(_out / native.data_date_file));
    EXPECT_FALSE(fs::exists(_out / "args"));
}

TEST_F(Mmi, InteractionCheckNeedsTwoPznsAndWritesThemAsBdt)
{
    auto p = add_patient();
    // One PZN has seven digits with blanks around it, the other eight. The remaining two intakes
    // have none: one has a drug without a code, the other a substance without a drug.
    const auto with_a = add_intake(p, std::nullopt, drug_with_pzn("Alpha", " 1234567 "));
    const auto with_b = add_intake(p, std::nullopt, drug_with_pzn("Beta", "87654321"));
    const auto without = add_intake(p, std::nullopt, drug_with_pzn("Gamma", std::nullopt));
    const auto plain = add_intake(p, add_substance("ramipril", "5", "mg"), std::nullopt);
    using qzMedication::cSubstanceIntakeEntry;

    auto mmi = windows();
    mmi->interaction_file = _out / "qz2mmi.bdt";
    // Three intakes, but one PZN among them: what counts is the number of PZNs, not that of the
    // intakes.
    mmi->check_interactions({cSubstanceIntakeEntry::load_existing(with_a), cSubstanceIntakeEntry::load_existing(without), cSubstanceIntakeEntry::load_existing(plain)});
    mmi->check_interactions({cSubstanceIntakeEntry::load_existing(with_a)});
    EXPECT_FALSE(fs::exists(mmi->interaction_file)) << "fewer than 2 PZNs write no file";
    EXPECT_FALSE(ran_within(std::chrono::milliseconds(300))) << "and start nothing";

    mmi->check_interactions({cSubstanceIntakeEntry::load_existing(with_a), cSubstanceIntakeEntry::load_existing(without), cSubstanceIntakeEntry::load_existing(with_b)});
    // The lines keep the order of the intakes, the one without a PZN leaves no gap, and the length
    // is that of the trimmed number: 8 + 7 = 15, though " 1234567 " was stored with nine
    // characters.
    EXPECT_EQ(slurp(mmi->interaction_file), "0156210#1234567\r\n0166210#87654321\r\n");
    EXPECT_TRUE(ran_within(std::chrono::seconds(5)));
}

TEST_F(Mmi, InformationOnASubstanceNamesItsPznOrItsName)
{
    auto p = add_patient();
    using qzMedication::cSubstanceIntakeEntry;
    const auto with_pzn = add_intake(p, std::nullopt, drug_with_pzn("Alpha", "1234567"));
    const auto branded = add_intake(p, std::nullopt, drug_with_pzn("Beta Forte", std::nullopt));
    const auto plain = add_intake(p, add_substance("ramipril", "5", "mg"), std::nullopt);
    struct cCase {
        std::int64_t intake;
        std::vector<std::string> args;
    };
    // The PZN is preferred, then the name of the brand, and the name of the substance is used for
    // an intake without a drug.
    const cCase cases[] = {{with_pzn, {"-PZN", "1234567"}}, {branded, {"-NAME", "Beta Forte"}},
                           {plain, {"-NAME", "ramipril"}}};
    for (const auto& c : cases) {
        fs::remove(_out / "args");
        auto mmi = windows();
        mmi->show_info_on_substance(cSubstanceIntakeEntry::load_existing(c.intake));
        ASSERT_TRUE(ran_within(std::chrono::seconds(5)));
        // ran_within() returns as soon as the file exists, which may be before its lines are
        // written. The short pause lets the program finish them.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(args(), c.args);
    }
}

}  // namespace
