/*
 * Turns an xDT file into list rows in two stages. read_xdt_file loads the bytes, settles the
 * character set, decodes the text and cuts it into fields without touching the window;
 * cXdtListPnl::load_file picks the file, reports trouble and puts the rows into the list. The
 * notebook plugin at the end creates the panel on first demand and returns the same one
 * afterwards.
 */
#include "qzXdtViewer.hpp"

#include "qzDateTime.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzXdtMappings.hpp"
#include "qzXdtObjects.hpp"

#include <wx/filedlg.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qzXdtViewerPage {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;

std::filesystem::path default_dir()
{
    // An unset and an empty HOME are treated alike: the path then starts at the root, giving
    // /quorel/xDT.
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / "quorel" / "xDT";
}

}  // namespace

std::optional<cXdtFile> read_xdt_file(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Reaching the end of the file is normal here; only a real read error sets bad(), and the
    // bytes read so far are then given up.
    if (in.bad()) return std::nullopt;
    cXdtFile out;
    std::optional<std::string> enc;
    try {
        enc = qzXdtObjects::determine_xdt_encoding_of(bytes);
    } catch (const std::out_of_range&) {
        // A code other than 1, 2 or 3 counts as no charset field.
    }
    if (enc) {
        out.encoding = *enc;
    } else {
        out.encoding = "utf-8";
        out.encoding_missing = true;
    }
    const std::string text = qzDateTime::decode(bytes, out.encoding);
    // Universal line ends: CR LF, LF and a lone CR each end a line.
    std::string line;
    // A line holds a three-character length, a four-character field and the content:
    // "0143101Meier" gives field "3101" and content "Meier". The length is skipped, not checked.
    // The size tests give a shorter line empty strings where substr could throw, and content
    // without a code label is shown raw.
    auto add = [&](const std::string& l) {
        const std::string field = l.size() > 3 ? l.substr(3, 4) : std::string();
        const std::string content = l.size() > 7 ? l.substr(7) : std::string();
        out.rows.push_back({qzXdtMappings::field_label(field),
                            qzXdtMappings::code_label(field, content).value_or(content), field, content});
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            add(line);
            line.clear();
            // Steps over the LF of a CR LF pair, which would otherwise end a second, empty line
            // and add a blank row.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            line += c;
        }
    }
    // Keeps a last line that has no line end; a file that ends with one gets no extra row.
    if (!line.empty()) add(line);
    return out;
}

cXdtListPnl::cXdtListPnl(wxWindow* parent, wxWindowID id) : wxgXdtListPnl(parent, id)
{
    m_LCTRL_xdt->set_columns(
        std::vector<std::string>{tr("Field name"), tr("Interpreted content"), tr("xDT field ID"), tr("Raw content")});
    m_BTN_load->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { load_file(); });
}

std::optional<std::filesystem::path> cXdtListPnl::select_file(const std::optional<std::filesystem::path>& start)
{
    const std::string filters = subst("%s (*.xDT)|*.?DT;*.?dt|%s (*)|*|%s (*.*)|*.*",
                                      {tr("xDT files"), tr("all files"), tr("all files (Win)")});
    wxFileDialog dlg(this, to_wx(tr("Choose an xDT file")), to_wx(start.value_or(default_dir()).string()), wxString(),
                     to_wx(filters), wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dlg.ShowModal() != wxID_OK) return std::nullopt;
    return std::filesystem::path(from_wx(dlg.GetPath()));
}

bool cXdtListPnl::load_file(std::optional<std::filesystem::path> file)
{
    if (!file) file = select_file();
    if (!file) return false;
    // Cleared before reading, so filename() names no file if the load fails; it is set again only
    // once the list is filled. Cancelling the dialog returns earlier and keeps the previous name.
    m_filename.reset();
    auto read = read_xdt_file(*file);
    if (!read) {
        qzGuiHelpers::qz_show_error(subst(tr("Cannot access xDT file\n\n [%s]"), {file->string()}), tr("loading xDT file"));
        return false;
    }
    if (read->encoding_missing) {
        _log.warning("no encoding in xDT file [{}], assuming [{}]", file->string(), read->encoding);
        qzDispatcher::send_statustext(subst(tr("Encoding missing in xDT file. Assuming [%s]."), {read->encoding}));
    }
    std::vector<qzListWidgets::cRow> rows;
    // This row comes first, so even a file without fields has a row 0 to select and focus below.
    rows.push_back(qzListWidgets::cRow{std::vector<std::string>{tr("name of xDT file"), file->string()}});
    for (const auto& r : read->rows)
        rows.push_back(qzListWidgets::cRow{std::vector<std::string>{r.label, r.interpreted, r.field, r.content}});
    m_LCTRL_xdt->set_string_items(rows);
    m_LCTRL_xdt->set_column_widths(std::vector<int>{wxLIST_AUTOSIZE, wxLIST_AUTOSIZE, wxLIST_AUTOSIZE_USEHEADER,
                                                    wxLIST_AUTOSIZE_USEHEADER});
    m_LCTRL_xdt->SetFocus();
    m_LCTRL_xdt->set_selections({0});
    m_LCTRL_xdt->SetItemState(0, wxLIST_STATE_FOCUSED, wxLIST_STATE_FOCUSED);
    m_filename = *file;
    return true;
}

}  // namespace qzXdtViewerPage

std::string qzXdtViewer::name() const { return qzI18N::tr("xDT viewer"); }

wxWindow* qzXdtViewer::GetWidget(wxWindow* parent)
{
    if (_widget == nullptr) _widget = new qzXdtViewerPage::cXdtListPnl(parent);
    return _widget;
}

std::optional<qzPlugin::cMenuInfo> qzXdtViewer::MenuInfo() const
{
    return qzPlugin::cMenuInfo{"tools", qzI18N::tr("&xDT viewer")};
}
