#include "qzPatPicWidgets.hpp"

#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzTools.hpp"
#include "qzWindowEvents.hpp"

#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/log.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace qzPatPicWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;

std::string plain_tooltip()
{
    return tr("Patient picture.");
}

// The outline of a head on shoulders, for an installation without the
// fallback picture file: the header never shows an empty hole.
wxBitmap drawn_fallback(int width, int height)
{
    wxBitmap bmp(width, height);
    wxMemoryDC dc(bmp);
    dc.SetBackground(wxBrush(wxColour(236, 236, 236)));
    dc.Clear();
    dc.SetPen(wxPen(wxColour(150, 150, 150)));
    dc.SetBrush(wxBrush(wxColour(196, 196, 196)));
    const int head = std::max(4, std::min(width, height) * 2 / 5);
    dc.DrawEllipse((width - head) / 2, height / 8, head, head);
    const int shoulders_top = height / 8 + head + height / 20;
    dc.DrawEllipse(width / 8, shoulders_top, width - width / 4, (height - shoulders_top) * 2);
    dc.SelectObject(wxNullBitmap);
    return bmp;
}

}  // namespace

std::string fallback_picture_file()
{
    return (qzTools::qzPaths().system_app_data_dir() / "bitmaps" / "empty-face-in-bust.png").string();
}

cPatientPicture::cPatientPicture(wxWindow* parent, wxWindowID id, int width, int height)
    : wxStaticBitmap(parent, id, wxBitmap(width, height), wxDefaultPosition, wxSize(width, height)),
      m_width(width),
      m_height(height)
{
    SetMinSize(wxSize(width, height));
    show_fallback();
    qzWindowEvents::subscribe<qzDispatcher::cPatientSelected>(
        *this, [this](const qzDispatcher::cPatientSelected&) { refresh_from_database(); });
}

cPatientPicture::~cPatientPicture() = default;

void cPatientPicture::refresh_from_database()
{
    // No photograph can be stored yet: with or without a patient the header
    // shows the fallback, and so never the previous patient's picture.
    show_fallback();
}

bool cPatientPicture::set_picture_from_file(const std::string& filename, const std::string& tooltip)
{
    wxLogNull no_popups;
    wxImage img;
    if (!img.LoadFile(to_wx(filename)) || !img.IsOk() || m_width <= 0 || m_height <= 0) {
        _log.error("cannot set patient picture from [{}]", filename);
        qzDispatcher::send(
            qzDispatcher::cStatusText{.msg = subst(tr("Cannot set patient picture from [%s]."), {filename})});
        return false;
    }
    img.Rescale(m_width, m_height, wxIMAGE_QUALITY_HIGH);
    SetBitmap(wxBitmap(img));
    SetToolTip(to_wx(tooltip));
    m_showing_fallback = false;
    return true;
}

void cPatientPicture::show_fallback()
{
    const std::string file = fallback_picture_file();
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec) && set_picture_from_file(file, plain_tooltip())) {
        m_showing_fallback = true;
        return;
    }
    SetBitmap(drawn_fallback(m_width, m_height));
    SetToolTip(to_wx(plain_tooltip()));
    m_showing_fallback = true;
}

}  // namespace qzPatPicWidgets
