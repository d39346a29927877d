#pragma once
// The xDT viewer page: any file of the xDT family (BDT, GDT, LDT) line by
// line, each field with its name and, for coded fields, the meaning of its
// value. It only shows; nothing is imported.

#include "wxgXdtListPnl.hpp"

#include "qzListWidgets.hpp"
#include "qzPlugin.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qzXdtViewerPage {

// One line of a file as the list shows it.
struct cXdtRow {
    std::string label;        // the field's name, else its identifier
    std::string interpreted;  // the meaning of a coded value, else the raw content
    std::string field;
    std::string content;
    bool operator==(const cXdtRow&) const = default;
};
struct cXdtFile {
    std::string encoding;
    bool encoding_missing = false;  // no charset field: read as UTF-8
    std::vector<cXdtRow> rows;
};
// Reads the file in the character set its charset field names (UTF-8
// without one), undecodable bytes replaced; none when it cannot be read.
std::optional<cXdtFile> read_xdt_file(const std::filesystem::path& file);

class cXdtListPnl : public wxGladeWidgets::wxgXdtListPnl<qzListWidgets::cReportListCtrl> {
public:
    explicit cXdtListPnl(wxWindow* parent, wxWindowID id = wxID_ANY);

    // A file-open dialog in `start` (default ~/quorel/xDT); none when cancelled.
    std::optional<std::filesystem::path> select_file(const std::optional<std::filesystem::path>& start = std::nullopt);
    // Shows the file (asks for one without); false when none was shown.
    bool load_file(std::optional<std::filesystem::path> file = std::nullopt);
    // The file shown, none after a failed load.
    const std::optional<std::filesystem::path>& filename() const { return m_filename; }

private:
    std::optional<std::filesystem::path> m_filename;
};

}  // namespace qzXdtViewerPage

class qzXdtViewer : public qzPlugin::cNotebookPlugin {
public:
    static constexpr const char* k_class_name = "qzXdtViewer";
    std::string class_name() const override { return k_class_name; }
    std::string name() const override;
    wxWindow* GetWidget(wxWindow* parent) override;
    std::optional<qzPlugin::cMenuInfo> MenuInfo() const override;
    bool can_receive_focus() override { return true; }
};
