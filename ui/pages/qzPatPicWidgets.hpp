#pragma once
// The small picture of the active patient at the left edge of the patient
// header.
//
// Photographs would be parts of a photograph document in the patient's
// document folder; the database of this version stores no documents yet, so
// every patient shows the fallback picture (empty-face-in-bust.png in the
// bitmaps directory of the system data directory, or, when that file is not
// installed, a drawn head-and-shoulders outline). Every picture is scaled to
// exactly the control's size. GUI thread only.

#include "qzDispatcherEvents.hpp"

#include <wx/bitmap.h>
#include <wx/statbmp.h>

#include <string>

namespace qzPatPicWidgets {

// "empty-face-in-bust.png" under <system_app_data_dir>/bitmaps.
std::string fallback_picture_file();

class cPatientPicture : public wxStaticBitmap {
public:
    cPatientPicture(wxWindow* parent, wxWindowID id = wxID_ANY, int width = 50, int height = 54);
    ~cPatientPicture() override;

    // Shows the newest photograph of the active patient, which is the
    // fallback picture while photographs cannot be stored.
    void refresh_from_database();

    // Loads the image file, scales it to the control's size and shows it
    // with `tooltip`; true when shown. A file that cannot be read is logged,
    // "Cannot set patient picture from [%s]." goes to the status line, and
    // the picture shown before stays.
    bool set_picture_from_file(const std::string& filename, const std::string& tooltip);

    bool showing_fallback() const { return m_showing_fallback; }

private:
    void show_fallback();

    int m_width;
    int m_height;
    bool m_showing_fallback = false;
};

}  // namespace qzPatPicWidgets
