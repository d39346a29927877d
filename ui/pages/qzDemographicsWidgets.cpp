/*
 * Shows a patient's tags as a strip of small images and lets the user act on them. refresh()
 * empties the strip and has load_tags() export the images to temporary files on a worker; show()
 * then turns each file into a scaled bitmap in its own control. m_images and m_tags run in
 * parallel, and a right click passes their shared index to context_menu(). The menu's commands
 * write through m_write and leave the strip unchanged until the next refresh().
 */
#include "qzDemographicsWidgets.hpp"

#include "qzBusinessDBObject.hpp"
#include "qzDemographicRecordLookups.hpp"
#include "qzDemographicsWidgetsTags.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzExceptionText.hpp"
#include "qzI18N.hpp"
#include "qzGuiHelpers.hpp"
#include "qzLog2.hpp"
#include "qzPG2.hpp"
#include "qzTools.hpp"

#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace qzDemographicsWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

constexpr int k_tag_height = 20;
constexpr int k_tag_border = 1;

}  // namespace

cTempFile& cTempFile::operator=(cTempFile&& other) noexcept
{
    // Without this check, moving an object onto itself would delete the file it still names.
    // Otherwise the file held so far goes first, and the source ends with an empty path, so that
    // one owner alone removes the new file.
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

void cTempFile::remove()
{
    if (m_path.empty()) return;
    std::error_code ec;
    std::filesystem::remove(m_path, ec);
    if (ec) _log.warning("cannot remove temporary file [{}]: {}", m_path.string(), ec.message());
    // Cleared after a failure too: the file is logged once and not tried again, and an empty path
    // means nothing is owned.
    m_path.clear();
}

std::vector<cShownTag> load_tags(std::int64_t pk_identity)
{
    auto tags = qzPerson::get_identity_tags(pk_identity, "l10n_description, pk_identity_tag");
    std::vector<cShownTag> out;
    out.reserve(tags.size());
    for (auto& tag : tags) {
        const std::string name = tag.l10n_description().value_or("");
        auto file = tag.export_image2file();
        if (!file) {
            _log.warning("cannot export image data of tag [{}]", name);
            continue;
        }
        cShownTag shown{.pk_identity_tag = tag.pk_identity_tag(), .l10n_description = name};
        // A comment of mere blanks counts as none; one with text is kept untrimmed.
        if (const auto comment = tag.comment(); comment && !qzTools::trim(*comment).empty()) shown.comment = comment;
        shown.image = cTempFile(*file);
        out.push_back(std::move(shown));
    }
    return out;
}

std::string tag_tooltip(const std::string& l10n_description, const std::optional<std::string>& comment)
{
    if (!comment) return l10n_description;
    return l10n_description + "\n\n" + *comment;
}

cImageTagPresenterPnl::cImageTagPresenterPnl(wxWindow* parent, wxWindowID id)
    : wxgVisualSoapPresenterPnl(parent, id)
{
    // The row is kept for the images from the start: the header takes its
    // height when it is made, before any patient has tags, and an image
    // added later would show only what a strip of no height leaves.
    SetMinSize(wxSize(-1, k_tag_height + 2 * k_tag_border));
}

void cImageTagPresenterPnl::refresh(const qzPerson::qzCurrentPatient& patient)
{
    // Comes before the patient check, so the former patient's images vanish at once, both while
    // new ones load and when there is no patient.
    clear();
    const auto pk = patient.pk_identity();
    if (!pk) return;
    m_load.submit([pk = *pk] { return load_tags(pk); },
                  [this](std::vector<cShownTag> tags) { show(std::move(tags)); },
                  [](std::exception_ptr e) {
                      _log.error("cannot read the patient's tags: {}", qzExceptionText::error_text(e));
                  });
}

void cImageTagPresenterPnl::clear()
{
    // Cancelled first, or a late answer could put images back into the emptied strip.
    m_load.cancel();
    remove_images();
}

void cImageTagPresenterPnl::remove_images()
{
    for (auto* image : m_images) {
        m_SZR_soap->Detach(image);
        image->Destroy();
    }
    m_images.clear();
    m_tags.clear();
}

// Owns the tags it is given: their temporary files last until it returns, long enough for each
// bitmap to be made from its file.
void cImageTagPresenterPnl::show(std::vector<cShownTag> tags)
{
    remove_images();
    for (const auto& tag : tags) {
        auto bitmap = qzGuiHelpers::file2scaled_image(tag.image.path().string(), k_tag_height);
        if (!bitmap) continue;
        auto* image = new wxStaticBitmap(this, wxID_ANY, *bitmap, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
        image->SetToolTip(qzGuiHelpers::to_wx(tag_tooltip(tag.l10n_description, tag.comment)));
        m_SZR_soap->Add(image, wxSizerFlags(0).Border(wxALL, k_tag_border));
        // Counts the images made so far, not the tags read: if the second of three files gives no
        // bitmap, the third tag gets index 1, its place in both m_images and m_tags.
        const std::size_t index = m_images.size();
        image->Bind(wxEVT_RIGHT_UP, [this, index](wxMouseEvent&) { on_image_right_up(index); });
        m_images.push_back(image);
        m_tags.push_back({tag.pk_identity_tag, tag.l10n_description, tag.comment});
    }
    Layout();
    if (GetParent() != nullptr) GetParent()->Layout();
}

void cImageTagPresenterPnl::on_image_right_up(std::size_t index)
{
    // Not from inside the image's own handler: a refill meanwhile destroys
    // the image.
    CallAfter([this, index] {
        // The local pointer keeps the menu alive while PopupMenu waits for the user's choice.
        if (auto menu = context_menu(index)) PopupMenu(menu.get());
    });
}

std::unique_ptr<wxMenu> cImageTagPresenterPnl::context_menu(std::size_t index)
{
    // The menu is built after the click was handled, so the strip may have shrunk; an index past
    // its end yields no menu.
    if (index >= m_tags.size()) return nullptr;
    const auto person = qzPerson::qzCurrentPatient().pk_identity();
    if (!person) return nullptr;
    // The menu holds its tag, not the position: the strip may refill while
    // the menu is open.
    const cTagOfImage tag = m_tags[index];
    auto menu = std::make_unique<wxMenu>();
    const int edit = menu->Append(wxID_ANY, qzGuiHelpers::to_wx(qzI18N::tr("&Edit comment")))->GetId();
    const int remove = menu->Append(wxID_ANY, qzGuiHelpers::to_wx(qzI18N::tr("&Remove tag")))->GetId();
    menu->Bind(wxEVT_MENU, [this, tag](wxCommandEvent&) { edit_comment(tag); }, edit);
    // The patient is fixed when the menu is built, because detaching needs the person's key as
    // well as the tag's. Editing a comment needs the tag's key alone.
    menu->Bind(wxEVT_MENU, [this, tag, person = *person](wxCommandEvent&) { remove_tag(person, tag); }, remove);
    return menu;
}

void cImageTagPresenterPnl::edit_comment(const cTagOfImage& tag)
{
    auto change = ask_tag_comment(this, tag.l10n_description, tag.comment);
    if (!change) return;
    m_write.submit([pk = tag.pk_identity_tag, comment = *change] { store_tag_comment(pk, comment); }, [] {},
                   [](std::exception_ptr e) { qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e); });
}

void cImageTagPresenterPnl::remove_tag(std::int64_t pk_identity, const cTagOfImage& tag)
{
    m_write.submit(
        [pk_identity, pk = tag.pk_identity_tag] { qzDemographicRecord::detach_tag(pk_identity, pk); }, [] {},
        [](std::exception_ptr e) { qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e); });
}

}  // namespace qzDemographicsWidgets
