/*
 * Puts up the dialogs for tag images and attaches such tags to the active patient. Questions,
 * including the one for the owner's password, run on the GUI thread and build a self-contained
 * job; the job then opens the connection and writes on a worker, and its answer comes back to the
 * GUI thread. owner_opener is the shared first step of creating, updating and deleting an image,
 * and uses a replaceable connection source when one is set. Adding a tag chains the image list,
 * the attaching, the comment question and the storing of the comment, each step starting from the
 * answer of the one before.
 */
#include "qzDemographicsWidgetsTags.hpp"

#include "qzAuthWidgets.hpp"
#include "qzDemographicsWidgets.hpp"
#include "qzDemographicRecordLookups.hpp"
#include "qzDispatcher.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzExceptionText.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzListWidgets.hpp"
#include "qzLog2.hpp"
#include "qzPatPicWidgets.hpp"
#include "qzPersonPatient.hpp"
#include "qzTools.hpp"
#include "qzToolsCommands.hpp"

#include <wx/app.h>
#include <wx/image.h>
#include <wx/textdlg.h>
#include <wx/weakref.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace qzDemographicsWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzTagImageStore::cTagImageRow;

constexpr int k_image_height = 100;
constexpr const char* k_clipart_site = "https://openclipart.org";
constexpr const char* k_search_engine = "https://duckduckgo.com";

// The one place that holds the replaceable source, created on first use. An empty function means
// that the password is asked for.
cOwnerConnectionSource& owner_source()
{
    static cOwnerConnectionSource source;
    return source;
}

// The owner's connection failed to open in a save's job: what() is the
// text for the user, caption() the box's title.
class cOwnerLoginFailed : public std::runtime_error {
public:
    // Keeps the title beside the text because the exception crosses from the worker to
    // save_failed, which no longer knows which procedure was running.
    cOwnerLoginFailed(const std::string& text, std::string caption)
        : std::runtime_error(text), m_caption(std::move(caption))
    {
    }
    const std::string& caption() const { return m_caption; }

private:
    std::string m_caption;
};

// The owner's connection as a worker opens it, its password asked first on
// the GUI thread; none when not given.
std::optional<std::function<qzPG2::cConnectionPtr()>> owner_opener(const std::string& procedure)
{
    // The closure copies the source, so replacing it later does not affect a job that is already
    // built.
    if (owner_source()) return [source = owner_source(), procedure] { return source(procedure); };
    // Must run before the job is submitted, since a worker cannot show a dialog. A cancelled
    // question yields no opener, and the callers then drop the whole action.
    auto login = qzAuthWidgets::ask_dbowner_login({.procedure = procedure});
    if (!login) return std::nullopt;
    return [login = *login] {
        try {
            return qzAuthWidgets::open_dbowner_connection(login);
        } catch (const std::exception&) {
            // Replaces whatever the connection attempt threw by one type that save_failed can tell
            // from all other errors. The procedure name becomes the box's title.
            throw cOwnerLoginFailed(qzAuthWidgets::owner_failure_text(login), login.procedure);
        }
    };
}

// Turns a null connection into an exception, so the create and update jobs can pass the result
// straight on. The delete job does not use it, because it answers a null connection quietly.
qzPG2::cConnectionPtr open_owner(const std::function<qzPG2::cConnectionPtr()>& opener)
{
    auto owner = opener();
    if (!owner) throw std::runtime_error("no connection as the database owner");
    return owner;
}

wxBitmap empty_image()
{
    // A fresh wxImage is black, so all 100 x 100 pixels are painted white to get a blank
    // placeholder.
    wxImage img(k_image_height, k_image_height);
    img.SetRGB(wxRect(0, 0, k_image_height, k_image_height), 255, 255, 255);
    return wxBitmap(img);
}

bool readable(const std::filesystem::path& file)
{
    // With the error code given, a missing path makes is_regular_file answer false instead of
    // throwing. The file type is tested as well as the stream because some platforms let a
    // directory be opened like a file.
    std::error_code ec;
    std::ifstream in(file, std::ios::binary);
    return std::filesystem::is_regular_file(file, ec) && in.good();
}

// The answer of a save: the image as stored, none when its row had
// changed meanwhile.
std::optional<cTagImageRow> row_of(std::int64_t pk)
{
    // Reads the whole list and searches it by key, so the caller gets the row just as the manager
    // would show it. None also results when the row is gone by the time of this read.
    for (auto& row : qzTagImageStore::get_tag_image_rows())
        if (row.pk_tag_image == pk) return row;
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// window-free logic

std::optional<std::optional<std::string>> comment_change(const std::string& answer,
                                                         const std::optional<std::string>& current)
{
    // The outer optional says whether to change anything, the inner one what to store. With the
    // current comment "left", the answer "" or "left " gives no change, " " gives an engaged outer
    // value with none inside, and "right " gives "right".
    if (answer.empty()) return std::nullopt;
    // Has to come before the trimming, which would make a single blank look like an empty text.
    if (answer == " ") return std::optional<std::string>();
    const std::string stripped(qzTools::trim(answer));
    if (stripped == qzTools::trim(current.value_or(""))) return std::nullopt;
    return std::optional<std::string>(stripped);
}

std::vector<std::string> tag_image_cells(const cTagImageRow& row)
{
    // The order must match the columns given in manage_tag_images: name, in use, size, key.
    return {row.l10n_description, row.is_in_use ? "X" : "", std::to_string(row.size),
            std::to_string(row.pk_tag_image)};
}

// A save refused through its result ends in the log and not in an exception. In
// add_tag_to_active_patient the success callback therefore still runs and calls done.
void store_tag_comment(std::int64_t pk_identity_tag, const std::optional<std::string>& comment)
{
    qzDemographicRecord::cIdentityTag tag(pk_identity_tag);
    tag.set_comment(comment);
    auto saved = tag.save();
    // A tag changed elsewhere meanwhile is logged, not overwritten.
    if (!saved.ok()) _log.error("cannot store the comment of tag [{}]: {}", pk_identity_tag, saved.message());
}

void set_tag_owner_connection_source(cOwnerConnectionSource source)
{
    owner_source() = std::move(source);
}

// ---------------------------------------------------------------------------
// the editor

cTagImageEAPnl::cTagImageEAPnl(wxWindow* parent, std::optional<cTagImageRow> tag_image)
    : wxgTagImageEAPnl(parent)
{
    m_BTN_pick_image->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { pick_image(); });
    init_edit_area(tag_image);
}

void cTagImageEAPnl::pick_image()
{
    // Cancelling the browser keeps an earlier pick together with its picture and name.
    auto file = qzPatPicWidgets::choose_image_file(this);
    if (!file) return;
    m_picked = *file;
    show_image(*file);
    // Only the last part of the path is shown and later stored as the name; the full path stays in
    // m_picked for the job.
    m_TCTRL_filename->ChangeValue(to_wx(file->filename().string()));
}

void cTagImageEAPnl::show_image(const std::optional<std::filesystem::path>& file)
{
    std::optional<wxBitmap> bitmap;
    // No file, or a file that yields no bitmap, falls through to the white square, so the control
    // never keeps the picture of another tag.
    if (file) bitmap = qzGuiHelpers::file2scaled_image(file->string(), k_image_height);
    m_BMP_image->SetBitmap(bitmap ? *bitmap : empty_image());
    // The new bitmap may have another width than the old one, so the sizers have to place the
    // controls again.
    Layout();
}

bool cTagImageEAPnl::_valid_for_save()
{
    // Both fields are checked without an early return, so each problem gets its message or mark in
    // one go. When both fail, the description is the one that ends up with the focus.
    bool valid = true;
    // Only a new tag needs a file. In edit mode an empty pick is accepted and handed on as none.
    if (mode() == qzEditArea::eMode::new_ && !m_picked) {
        qzDispatcher::send_statustext(tr("Must pick an image file for a new tag."), true);
        m_BTN_pick_image->SetFocus();
        valid = false;
    }
    if (m_picked && !readable(*m_picked)) {
        qzDispatcher::send_statustext(subst(tr("Cannot open the image file [%s]."), {m_picked->string()}), true);
        // Forgets the unreadable pick, so the next attempt does not stumble over the same file.
        m_picked.reset();
        m_BTN_pick_image->SetFocus();
        valid = false;
    }
    const bool named = !qzTools::trim(from_wx(m_TCTRL_description->GetValue())).empty();
    display_tctrl_as_valid(m_TCTRL_description, named);
    if (!named) {
        m_TCTRL_description->SetFocus();
        valid = false;
    }
    return valid;
}

// Validates first and asks for the password second, so nobody types a password for input that is
// then refused. None from either step means that no job is started.
std::optional<cTagImageEAPnl::cJob> cTagImageEAPnl::save_job()
{
    if (!_valid_for_save()) return std::nullopt;
    const bool is_new = mode() != qzEditArea::eMode::edit;
    auto opener = owner_opener(is_new ? tr("Creating tag with image") : tr("Updating tag with image"));
    if (!opener) return std::nullopt;
    // The fields are read into plain values here, on the GUI thread, because the job runs on a
    // worker and must not touch the widgets.
    const std::string name(qzTools::trim(from_wx(m_TCTRL_description->GetValue())));
    const std::string filename(qzTools::trim(from_wx(m_TCTRL_filename->GetValue())));
    const auto picked = m_picked;
    if (is_new)
        return cJob([opener = *opener, name, filename, picked] {
            // The creation returns just the key; the complete row is read back so that saved() can
            // make it the editor's data.
            const auto pk = qzTagImageStore::create_tag_image(open_owner(opener), name, filename, *picked);
            return row_of(pk);
        });
    // A copy of the row, since the worker must not depend on data the editor may replace.
    const cTagImageRow current = *data_as<cTagImageRow>();
    return cJob([opener = *opener, name, filename, picked, current] {
        // Passing xmin, PostgreSQL's mark of the transaction that wrote a row version, along with
        // the key lets the update notice a row changed since it was read. False becomes an empty
        // answer, which saved() reports to the user.
        if (!qzTagImageStore::update_tag_image(open_owner(opener), current.pk_tag_image, current.xmin, name, filename,
                                               picked))
            return std::optional<cTagImageRow>();
        return row_of(current.pk_tag_image);
    });
}

// An empty answer means that no stored row came back; false then leaves the mode, the data and the
// picked file as they were.
bool cTagImageEAPnl::saved(std::optional<qzTagImageStore::cTagImageRow> answer)
{
    if (!answer) {
        _log.error("tag image changed or deleted elsewhere: not stored");
        qzDispatcher::send_statustext(tr("Cannot save the tag: it was changed or deleted meanwhile."), true);
        return false;
    }
    // The file has been stored, so a further save does not send it again unless a new one is
    // picked.
    m_picked.reset();
    const bool was_new = mode() != qzEditArea::eMode::edit;
    // The row itself goes into the any, not the optional around it, because
    // data_as<cTagImageRow>() asks for exactly that type.
    set_data(std::any(std::move(*answer)));
    // After a creation the editor continues on the stored row, so a second save updates it instead
    // of creating another tag.
    if (was_new) set_mode(qzEditArea::eMode::edit);
    return true;
}

void cTagImageEAPnl::save_failed(std::exception_ptr error)
{
    // Rethrowing is the way to learn the type behind an exception_ptr. A failed login gets a plain
    // box with its own title, anything else goes to the general handler.
    try {
        std::rethrow_exception(error);
    } catch (const cOwnerLoginFailed& e) {
        qzGuiHelpers::qz_show_error(e.what(), e.caption());
    } catch (...) {
        qzExceptionHandlingWidgets::handle_uncaught_exception_wx(std::current_exception());
    }
}

bool cTagImageEAPnl::_refresh_as_new()
{
    m_TCTRL_description->ChangeValue(wxString());
    m_TCTRL_filename->ChangeValue(wxString());
    // A read started for a tag shown before may still be running; without the cancel its picture
    // could arrive later and appear on the blank form.
    m_image_task.cancel();
    m_BMP_image->SetBitmap(empty_image());
    m_picked.reset();
    m_TCTRL_description->SetFocus();
    return true;
}

bool cTagImageEAPnl::_refresh_from_existing()
{
    // Expects the editor's data to be set; the pointer is not tested.
    const auto* row = data_as<cTagImageRow>();
    m_TCTRL_description->ChangeValue(to_wx(row->l10n_description));
    m_TCTRL_filename->ChangeValue(to_wx(row->filename.value_or("")));
    m_picked.reset();
    // Blank until the read answers, and it stays blank if the read fails, as the error callback
    // only logs.
    m_BMP_image->SetBitmap(empty_image());
    // Captures the key by value and not the row pointer, because the editor's data can be replaced
    // while the worker is reading.
    m_image_task.submit(
        [pk = row->pk_tag_image] {
            // The shared pointer keeps the temporary file's object alive from the worker until
            // show_image has read it. A null pointer, for no exported image, ends as the white
            // square.
            auto file = qzDemographicRecord::cTagImage(pk).export_image2file();
            return file ? std::make_shared<cTempFile>(*file) : std::shared_ptr<cTempFile>();
        },
        [this](std::shared_ptr<cTempFile> file) {
            show_image(file ? std::optional(file->path()) : std::nullopt);
        },
        [](std::exception_ptr e) { _log.error("cannot read the tag image: {}", qzExceptionText::error_text(e)); });
    m_TCTRL_description->SetFocus();
    return true;
}

// Takes nothing over from the existing tag: the form starts as empty as for a new one.
bool cTagImageEAPnl::_refresh_as_new_from_existing()
{
    return _refresh_as_new();
}

// ---------------------------------------------------------------------------

bool edit_tag_image(wxWindow* parent, const std::optional<cTagImageRow>& tag_image, bool single_entry)
{
    // Judges by the row it was given, which is as old as the list it came from, and refuses before
    // any editor is built.
    if (tag_image && tag_image->is_in_use) {
        qzGuiHelpers::qz_show_info(
            subst(tr("Cannot edit the image tag\n\n \"%s\"\n\nbecause it is currently in use.\n"),
                  {tag_image->l10n_description}),
            tr("Editing tag"));
        return false;
    }
    auto* area = new cTagImageEAPnl(parent, tag_image);
    qzEditAreaTasks::cTaskEditAreaDlg2 dlg(
        parent, area, {.title = tag_image ? tr("Editing tag") : tr("Adding new tag"), .single_entry = single_entry});
    return dlg.ShowModal() == wxID_OK;
}

std::optional<cTagImageRow> manage_tag_images(wxWindow* parent)
{
    // One options object drives the list: refresh_query supplies the rows, and the edit, new and
    // delete entries act on them. The parts that need a password ask for it on the GUI thread.
    auto picked = qzListWidgets::get_choices_from_list<cTagImageRow>({
        .parent = parent,
        .msg = tr("\nTags with images registered with Quorel.\n"),
        .caption = tr("Showing tags with images."),
        .columns = std::vector<std::string>{tr("Tag name"), tr("In use"), tr("Image size"), "#"},
        .edit_callback = [parent](const cTagImageRow* row) { return row && edit_tag_image(parent, *row, true); },
        .new_callback = [parent] { return edit_tag_image(parent, std::nullopt, false); },
        .delete_task =
            [](const cTagImageRow& row) -> std::optional<qzListWidgets::cDeleteJob> {
                // Refused before the password question, so a tag in use costs the user no login.
                if (row.is_in_use) {
                    qzDispatcher::send_statustext(tr("Cannot delete this tag. It is in use."), true);
                    return std::nullopt;
                }
                auto open = owner_opener(tr("Deleting tag"));
                if (!open) return std::nullopt;
                // The job owns the opener and the key, so it does not depend on the list's row
                // while it runs on the worker.
                return [open = std::move(*open), pk = row.pk_tag_image] {
                    qzPG2::cConnectionPtr owner;
                    try {
                        // An exception from connecting is turned into an answer with a text, so
                        // the list can show it as the outcome of the deletion.
                        owner = open();
                    } catch (const std::exception&) {
                        return qzListWidgets::cDeleteAnswer{
                            .message = subst(tr("Cannot connect as the Quorel database owner <%s>."),
                                             {qzAuthWidgets::k_default_dbo_account}),
                            .caption = tr("Deleting tag"),
                            .error = true};
                    }
                    // A source that returns no connection without throwing leads to an answer
                    // without a message, and no deletion is tried.
                    if (!owner) return qzListWidgets::cDeleteAnswer{};
                    return qzListWidgets::cDeleteAnswer{.deleted = qzTagImageStore::delete_tag_image(owner, pk)};
                };
            },
        .single_selection = true,
        .left_extra_button =
            qzListWidgets::cChoicesOptions<cTagImageRow>::cExtra{
                .label = tr("WWW"),
                .tooltip = subst(tr("Go to a web site with public domain clip art (%s)."), {k_clipart_site}),
                .callback =
                    [](const cTagImageRow*) {
                        qzToolsCommands::open_web_page(k_clipart_site);
                        qzToolsCommands::open_web_page(k_search_engine);
                        return false;
                    }},
        .refresh_query =
            [] {
                qzListWidgets::cListItems items;
                auto rows = qzTagImageStore::get_tag_image_rows();
                // Cells and row data are built from the same vector in the same order, which is
                // what ties a selected line to its cTagImageRow.
                for (const auto& r : rows) items.rows.emplace_back(tag_image_cells(r));
                items.data = qzListWidgets::as_row_data(rows);
                return items;
            },
    });
    // Cancel and an empty selection are treated alike. With single selection, the front element is
    // the only one.
    if (!picked || picked->empty()) return std::nullopt;
    return picked->front();
}

std::optional<std::optional<std::string>> ask_tag_comment(wxWindow* parent, const std::string& l10n_description,
                                                          const std::optional<std::string>& current)
{
    wxTextEntryDialog dlg(parent, to_wx(subst(tr("Edit the comment on tag [%s]"), {l10n_description})),
                          to_wx(tr("Editing tag comment")), to_wx(current.value_or("")));
    // Cancel gives none just like an unchanged text, so callers cannot tell the two apart and need
    // not.
    if (dlg.ShowModal() != wxID_OK) return std::nullopt;
    return comment_change(from_wx(dlg.GetValue()), current);
}

void add_tag_to_active_patient(wxWindow* parent, std::function<void()> done)
{
    auto image = manage_tag_images(parent);
    if (!image) return;
    // The patient is fixed here, after the list has closed. A switch to another patient while the
    // worker runs does not redirect the tag.
    const auto person = qzPerson::qzCurrentPatient().pk_identity();
    if (!person) return;
    // Carries the new tag's key and its comment from the worker to the question on the GUI thread.
    struct cAttached {
        std::int64_t pk_identity_tag;
        std::optional<std::string> comment;
    };
    // The window may be destroyed while the worker attaches the tag. The weak reference then gives
    // null, and the comment dialog opens without a parent.
    wxWeakRef<wxWindow> weak_parent(parent);
    auto report = [](std::exception_ptr e) { qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e); };
    qzTasks::submit(
        [person = *person, pk_tag_image = image->pk_tag_image] {
            const auto pk = qzDemographicRecord::attach_tag(person, pk_tag_image);
            // The comment is read here as well, so the dialog can be preset without a database
            // access on the GUI thread.
            return cAttached{pk, qzDemographicRecord::cIdentityTag(pk).comment()};
        },
        [weak_parent, name = image->l10n_description, done, report](cAttached attached) {
            auto change = ask_tag_comment(weak_parent.get(), name, attached.comment);
            // No change to the comment still leaves a freshly attached tag, so done has to be
            // called here too.
            if (!change) {
                if (done) done();
                return;
            }
            // The second write starts only from the answer of the first, as it needs the key of
            // the attached tag. An inner none in the change removes the comment.
            qzTasks::submit([pk = attached.pk_identity_tag, comment = *change] { store_tag_comment(pk, comment); },
                            [done] {
                                if (done) done();
                            },
                            report);
        },
        report);
}

}  // namespace qzDemographicsWidgets
