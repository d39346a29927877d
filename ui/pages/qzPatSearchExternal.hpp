#pragma once
// Loading a patient from the external sources (other practice software's
// person files, the card reader's spool, regional export files): the
// practice's sources are read, the user picks the record and, where several
// persons could be the one, the person; the person is activated when asked
// and takes the record's extra data. GUI thread only.

#include "qzPerson.hpp"

#include <optional>

class wxWindow;

namespace qzPatSearchExternal {

// Without a parent the application's top window is used. None when there
// was nothing to take, the user cancelled, or creating or activating the
// person failed (each told to the user).
std::optional<qzPerson::cIdentity> get_person_from_external_sources(wxWindow* parent = nullptr,
                                                                    bool search_immediately = false,
                                                                    bool activate_immediately = false);

}  // namespace qzPatSearchExternal
