#pragma once
// Compiles a LaTeX document with the real pdflatex, for tests of code that
// writes LaTeX: a document that does not compile is the fault they look for.

#include "qzShellAPI.hpp"
#include "qzTools.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

namespace qz_test_tex_detail {

// A fresh directory, removed with everything in it at the end of the scope.
class cScratchDir {
public:
    cScratchDir()
    {
        std::string templ = (qzTools::process_tmp_dir() / "qz-test-tex-XXXXXX").string();
        if (::mkdtemp(templ.data()) != nullptr) m_path = templ;
    }
    ~cScratchDir()
    {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    cScratchDir(const cScratchDir&) = delete;
    cScratchDir& operator=(const cScratchDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qz_test_tex_detail

// True when pdflatex turns `latex_document` into a non-empty PDF without an
// error: in nonstopmode it still writes a PDF after errors, with the faulty
// part left out, so only its exit status tells. `log`, when
// given, receives pdflatex's console output and its log file, for the failure
// message of the test.
inline bool qz_test_pdflatex_compiles(const std::string& latex_document, std::string* log = nullptr)
{
    namespace fs = std::filesystem;
    qz_test_tex_detail::cScratchDir dir;
    if (dir.path().empty()) {
        if (log) *log = "cannot create a scratch directory";
        return false;
    }
    {
        std::ofstream out(dir.path() / "document.tex", std::ios::binary);
        out << latex_document;
        if (!out) {
            if (log) *log = "cannot write document.tex";
            return false;
        }
    }
    const auto run = qzShellAPI::run_process(
        {"pdflatex", "-interaction", "nonstopmode", "-no-shell-escape", "document.tex"},
        {.working_dir = dir.path(), .capture_stdout = true, .timeout = std::chrono::seconds(120)});
    if (log) {
        std::ostringstream s;
        if (!run.started) s << "pdflatex could not be started\n";
        s << "exit code " << run.exit_code << "\n" << run.out << "\n--- document.log ---\n"
          << qz_test_tex_detail::read_file(dir.path() / "document.log");
        *log = s.str();
    }
    std::error_code ec;
    const auto size = fs::file_size(dir.path() / "document.pdf", ec);
    return run.started && run.exit_code == 0 && !ec && size > 0;
}
