// A form filled for a patient, turned into a PDF and kept among the
// patient's documents.

#include "qzForms.hpp"

#include "qzI18N.hpp"
#include "qzLog2.hpp"

namespace qzForms {

using qzI18N::subst;
using qzI18N::tr;

namespace {

// Fills one template for one patient in a fixed order: instantiate the engine, substitute the
// placeholders, let the user edit if asked, generate the PDF, then keep it in the record if asked.
// An engine other than "L", a failed PDF or a failed import of its parts ends in a failure result.
// A failed edit or document comment is only logged, and the run goes on.
const qzLog2::cLogger _log("qz.forms");

}  // namespace

qzResult::cResult<cFilledForm> fill_form(cFormTemplate& form_template, cPlaceholderSource& data_source,
                                         const cFillOptions& options)
{
    using cOut = qzResult::cResult<cFilledForm>;
    if (form_template.engine() != "L")
        return cOut::failure(
            subst(tr("There is no engine for printing templates of type [%s]."), {form_template.engine()}));
    auto engine = form_template.instantiate();
    engine->substitute_placeholders(data_source);
    if (options.edit && !engine->edit()) _log.warning("editing the form instance did not end cleanly");
    auto pdf = engine->generate_output();
    if (!pdf) return cOut::failure(subst(tr("Error creating printable document: %s"), {engine->failure()}));

    cFilledForm out{.output = *pdf};
    const std::string instance_type = form_template.instance_type().value_or("");
    // Without an instance type there is no document type to file under, so archiving is skipped
    // and the result is still a success, with nothing archived.
    if (options.archive && !instance_type.empty()) {
        auto type = qzDocuments::create_document_type(instance_type);
        auto doc = qzDocuments::create_document(type.pk(), options.encounter, options.episode);
        doc.set_comment(form_template.name_long());
        auto saved = doc.save();
        if (!saved) _log.warning("cannot set comment of form copy: {}", saved.message());
        auto added = doc.add_parts_from_files({*pdf});
        if (!added.ok)
            return cOut::failure(subst(tr("The document was printed but could not be kept in the record: %s"),
                                       {added.message}));
        doc.refetch_payload(true);
        out.archived = std::move(doc);
    }
    return cOut::success(std::move(out));
}

}  // namespace qzForms
