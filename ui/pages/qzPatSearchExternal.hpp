#pragma once
// Loading a patient from the external sources (other practice software's
// person files, the card reader's spool, regional export files): the
// practice's sources are read, the user picks the record and, where several
// persons could be the one, the person; the person is activated when asked
// and takes the record's extra data. GUI thread only.

#include "qzExternalPersonSources.hpp"
#include "qzPerson.hpp"

#include <optional>

class wxWindow;

namespace qzPatSearchExternal {

// Without a parent the application's top window is used. `taken` gets the
// person, none when there was nothing to take, the user cancelled, or
// creating or activating the person failed (each told to the user). The
// activation is a task (qzPatSearchWidgets::set_active_patient on its
// shared slot) with the parent's controls held until it answers; `taken`
// follows it then, and is never called when a newer activation supersedes
// it. Without activation `taken` is called before this returns.
void get_person_from_external_sources(wxWindow* parent, bool search_immediately, bool activate_immediately,
                                      qzExternalPersonSources::cTaken taken);

}  // namespace qzPatSearchExternal
