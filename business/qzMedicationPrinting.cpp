// The printed medication list (see qzMedication.hpp).

#include "qzMedication.hpp"

#include "qzDrugDataSources.hpp"
#include "qzEMRStructItems.hpp"
#include "qzForms.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPrinting.hpp"

#include <filesystem>

namespace qzMedication {

using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cQuery;

namespace {

const qzLog2::cLogger _log("qz.meds");

namespace fs = std::filesystem;

// A directory of the process's own (mode 0700) removed with everything in
// it when the printing is done, whichever way it ends.
class cScratchDir {
public:
    // The directory is made on construction, so an object of this class stands for an existing
    // directory for as long as it lives.
    cScratchDir() : m_path(qzDrugDataSources::make_private_dir("qz-medlist-")) {}
    ~cScratchDir()
    {
        // The overload with an error code doesn't report a failed removal by throwing, which a
        // destructor must avoid. What couldn't be removed is logged and left behind.
        std::error_code ec;
        fs::remove_all(m_path, ec);
        if (ec) _log.warning("cannot remove [{}]: {}", m_path.string(), ec.message());
    }
    // A copy would own the same directory, and the first of the two to go would delete it under
    // the other.
    cScratchDir(const cScratchDir&) = delete;
    cScratchDir& operator=(const cScratchDir&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

}  // namespace

// Offers the templates of this one type, whatever their engine. print_medication_list() refuses an
// unfit engine later, so the caller can use the engine field to sort such templates out
// beforehand.
std::vector<cListTemplate> medication_list_templates()
{
    std::vector<cListTemplate> out;
    for (auto& t : qzForms::get_form_templates({.template_types = {"medication list"}})) {
        out.push_back({.pk = t.pk(),
                       .name = subst("%s - %s", {t.name_long(), t.external_version()}),
                       .engine = t.engine()});
    }
    return out;
}

// Prints first and writes the note in the chart afterwards, so a list that failed to print leaves
// no note.
qzResult::cResult<void> print_medication_list(std::int64_t pk_patient, std::int64_t encounter, std::int64_t pk_template)
{
    using cRes = qzResult::cResult<void>;
    auto found = qzForms::cFormTemplate::load(pk_template);
    if (!found)
        return cRes::failure(subst(tr("Cannot load medication list template [%s]"), {std::to_string(pk_template)}));
    auto& form_template = *found;
    const std::string name_long = form_template.name_long();
    const std::string version = form_template.external_version();
    const std::string name = subst("%s - %s", {name_long, version});
    // Tested before anything is written to disk, since the steps below handle this one engine.
    if (form_template.engine() != "L")
        return cRes::failure(
            subst(tr("Invalid medication list template [%s (%s)]"), {name, form_template.engine()}));

    {
        // The filled list names the patient and his drugs: it is made in a
        // directory of this process only and goes with it.
        cScratchDir scratch;
        const auto template_file = form_template.export_to_file(scratch.path() / "medication-list.tex");
        qzForms::cLaTeXForm form(template_file);
        qzForms::cPatientPlaceholders placeholders(pk_patient);
        form.substitute_placeholders(placeholders);
        const auto pdf = form.generate_output();
        if (!pdf) {
            _log.error("medication list not made: {}", form.failure());
            return cRes::failure(tr("Error generating the medication list."));
        }
        // The print call stays within the scratch directory's scope: the directory is removed at
        // the closing brace, and the call has to be through with its files by then.
        if (!qzPrinting::print_file_by_shellscript(*pdf, "medication_list"))
            return cRes::failure(tr("Error printing the medication list."));
    }

    // Opened after printing, so no transaction waits on the printer. From here on a failure
    // concerns the note and not the printed list.
    qzUnitOfWork::cUnitOfWork unit({.read_committed = true});
    try {
        // The episode is found or made in the same unit as the note, so a failed note leaves no
        // new episode behind.
        const auto episode = qzEMRStructItems::find_or_create_episode(unit, "administration", encounter).pk();
        unit.run_or_throw({cQuery("INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, narrative, soap_cat) "
                                  "VALUES (%(enc)s, %(epi)s, %(text)s, NULL)",
                                  cArgs{{"enc", encounter},
                                        {"epi", episode},
                                        {"text", subst(tr("medication list printed from template [%s - %s]"), {name_long, version})}})});
        // A failed commit comes back as a result, a failed query as an exception. Both reach the
        // caller in the same form.
        return unit.commit();
    } catch (const qzUnitOfWork::cFailedError& e) {
        return cRes::failure(e.failure().message, e.kind());
    }
}

}  // namespace qzMedication
