#pragma once
// arriba, the cardiovascular risk calculator outside the client: the start
// file naming the patient and the places of the results, the run, and the
// reading of its result XML.
//
// The start file and the results hold the patient's identity and date of
// birth: they live in a private directory (mode 0700) below the process's
// temporary directory, removed with the cArriba object; whoever stores the
// results does so before. run() waits for the program: GUI callers run it
// off the GUI thread. Logger "qz.arriba".

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qzPerson {
class cPatient;
}

namespace qzArriba {

namespace fs = std::filesystem;

// The default namespace of the start file.
inline constexpr std::string_view k_start_namespace = "http://www.arriba-hausarzt.de/ns/arriba/start-konfiguration";

struct cStartPatient {
    std::string firstnames;
    std::string lastnames;
    std::optional<std::string> preferred;
    std::string gender;  // the client's tag ("m", "f", "tm", "tf", "h")
    std::optional<std::chrono::year_month_day> dob;
};
struct cStartFiles {
    std::string status;
    std::string result_xml;
    std::string result_pdf;
};
// The start file's text; without a patient `parameter` holds only the idle timeout.
std::string start_file_xml(const std::optional<cStartPatient>& patient, const cStartFiles& files,
                           std::string_view ns = k_start_namespace);

// What the result XML holds: the root's name and every element with text,
// as its path below the root ("risk/total") and the trimmed text.
struct cResult {
    std::string root;
    std::vector<std::pair<std::string, std::string>> values;
};
class cResultFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// Parsed without DTD and without entities beyond the predefined ones;
// cResultFileError for text that is not XML.
cResult parse_result_xml(std::string_view xml);

class cArriba {
public:
    static constexpr const char* date_format = "%d%m%Y";

    cArriba();
    ~cArriba();
    cArriba(const cArriba&) = delete;
    cArriba& operator=(const cArriba&) = delete;

    // Writes the start file for the patient (none: without patient), runs
    // arriba and waits; true when the result PDF exists afterwards. Every
    // failure is logged and told through "statustext"; nothing is thrown.
    // A stop asked for through `stop` ends arriba (the client is closing).
    bool run(const std::shared_ptr<qzPerson::cPatient>& patient, bool debug = false, std::stop_token stop = {});

    // The result XML read (cResultFileError when missing or not XML).
    cResult read_result() const;

    std::optional<std::string> path_to_binary;
    std::optional<fs::path> pdf_result;
    std::optional<fs::path> xml_result;
    const std::optional<fs::path>& start_file() const { return m_start_file; }

private:
    void write_start_file(const std::shared_ptr<qzPerson::cPatient>& patient);
    fs::path m_dir;
    std::optional<fs::path> m_start_file;
};

}  // namespace qzArriba
