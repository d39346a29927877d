#pragma once
// Loading a patient from the external sources (other practice software's
// person files, the card reader's spool, regional export files): the
// practice's sources are read on a worker, then on the GUI thread the user
// picks the record and, where several persons could be the one, the person;
// the person is activated when asked and takes the record's extra data.
// Called on the GUI thread.

#include "qzExternalPersonSources.hpp"
#include "qzPerson.hpp"
#include "qzTasks.hpp"

#include <optional>

class wxWindow;

namespace qzPatSearchExternal {

// The stored flag of the user that takes a single record without asking.
inline constexpr const char* k_search_immediately_flag =
    "patient_search.external_sources.immediately_search_if_single_source";

// Without a parent the application's top window is used. The sources are
// read on a worker of `slot`, and with them the stored flag when
// `search_immediately` is none; what a source's loader had to tell about
// its files is shown once they are read. `taken` gets the person, none when
// there was nothing to take, the user cancelled, or reading the sources,
// creating or activating the person failed (each told to the user). It is
// not called once `slot` is gone or has a newer task, nor when the parent
// has gone meanwhile. The activation is a task
// (qzPatSearchWidgets::set_active_patient on its shared slot) with the
// parent's controls held until it answers; `taken` follows it then, and is
// never called when a newer activation supersedes it.
void get_person_from_external_sources(qzTasks::cLatest& slot, wxWindow* parent,
                                      std::optional<bool> search_immediately, bool activate_immediately,
                                      qzExternalPersonSources::cTaken taken);
// The same on a slot shared by the callers that do not outlive the answer
// (a menu command, a remote call): a newer loading supersedes the one on
// its way.
void get_person_from_external_sources(wxWindow* parent, std::optional<bool> search_immediately,
                                      bool activate_immediately,
                                      qzExternalPersonSources::cTaken taken);

}  // namespace qzPatSearchExternal
