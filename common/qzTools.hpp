#pragma once
// The process-wide record of directories (qzPaths) and the small helpers that
// nearly every module uses: directories and temporary files, file digests, a
// CSV reader, formatting of sizes and truth values, substitutes for missing
// values, capitalisation, white space and case, parsing of typed numbers,
// wrapping and joining of lines, escaping for XML and LaTeX, a console
// prompt, the console handler for uncaught exceptions and the application
// icon's file.
//
// The helpers keep no state and may be used from any thread. Texts are UTF-8.

#include "qzBorg.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qzTools {

namespace fs = std::filesystem;

// The running executable (absolute, symbolic links resolved).
fs::path executable_path();

// Where an installed program's files are: the directory above the program's
// bin/ directory, so that a tree installed into any prefix (or moved) finds
// its own share/ and lib/; none for a program that is not in a bin/
// directory (a build tree).
std::optional<fs::path> installed_prefix(const fs::path& program = executable_path());
// installed_prefix() of the running program, else the prefix it was
// configured for.
fs::path installation_prefix();

// ---------------------------------------------------------------- paths

// A path refused by a validated qzPaths property; what() reads
// "[qzPaths:<property>]: invalid path [<path>]".
class cInvalidPathError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The GUI toolkit's standard directories; the application fills this from
// the toolkit once it runs (nothing below ui/ may ask the toolkit itself).
struct cToolkitPaths {
    fs::path user_config_dir{};  // the user's configuration base, e.g. the home directory
    fs::path config_dir{};       // the system-wide configuration directory
    fs::path data_dir{};         // the application's data directory
};

struct cPathsState {
    mutable std::shared_mutex mutex;
    bool already_inited = false;
    std::string app_name;
    std::optional<fs::path> home_dir;  // worked out on first use
    fs::path local_base_dir;
    fs::path working_dir;
    fs::path user_config_dir;
    fs::path system_config_dir;
    fs::path system_app_data_dir;
    fs::path tmp_dir;
    bool tmp_dir_set = false;
};

// Every handle reaches the one record. Set up on the main thread at start-up;
// other threads read it under the state's lock.
class qzPaths : public qzBorg::cBorg<cPathsState> {
public:
    // The first construction initialises the record, later ones change
    // nothing. `app_name` defaults to the executable's name without extension.
    explicit qzPaths(std::optional<std::string> app_name = {},
                     const std::optional<cToolkitPaths>& toolkit = {});

    // Initialises again; the application calls this once the toolkit runs.
    // A temporary directory set before is kept.
    void init_paths(std::optional<std::string> app_name = {},
                    const std::optional<cToolkitPaths>& toolkit = {});

    std::string app_name() const;

    // Readable, writable and searchable, else cInvalidPathError. It cannot be
    // set: there is deliberately no setter.
    fs::path home_dir() const;

    fs::path local_base_dir() const;
    void set_local_base_dir(const fs::path& p);
    fs::path working_dir() const;
    void set_working_dir(const fs::path& p);

    // Validated: only a directory that may be listed and entered is taken;
    // else cInvalidPathError and the old value stays.
    fs::path user_config_dir() const;
    void set_user_config_dir(const fs::path& p);
    fs::path system_config_dir() const;
    void set_system_config_dir(const fs::path& p);
    fs::path system_app_data_dir() const;
    void set_system_app_data_dir(const fs::path& p);
    // Also becomes the place of every later temporary file of the process.
    fs::path tmp_dir() const;
    void set_tmp_dir(const fs::path& p);

protected:
    // For shared-state subclasses: `own` is the subclass's own state.
    qzPaths(cPathsState& own, std::optional<std::string> app_name,
            const std::optional<cToolkitPaths>& toolkit);

private:
    void set_validated(fs::path cPathsState::*member, std::string_view property, const fs::path& p);
    void log_paths() const;
};

// The process's temporary directory: qzPaths' tmp_dir once one was set,
// else the system's.
fs::path process_tmp_dir();

// ---------------------------------------------------------------- files

// Creates the directory with all missing parents; an existing directory is no
// error. A name that exists as something else raises fs::filesystem_error;
// other failures are logged and ignored (the caller meets them on use).
bool mkdir(const fs::path& directory);

struct cUniqueFileOptions {
    std::string prefix = "quorel-";
    std::string suffix = ".tmp";     // a leading "." is added when missing
    std::optional<fs::path> tmp_dir{};  // unusable or absent: process_tmp_dir()
};
// Creates a new empty file (mode 0600, atomically, with a random middle part)
// and returns its path. The file exists on return: a name is never reserved
// by creating and deleting, which would let another process take it. Path
// separators in prefix or suffix are replaced, so the file stays in the
// directory. File errors reach the caller as fs::filesystem_error.
fs::path get_unique_filename(const cUniqueFileOptions& opts = {});

// MD5 of the file's bytes: 32 lower-case hex digits, or the 16 raw bytes.
// A file that cannot be read raises fs::filesystem_error.
std::string file2md5(const fs::path& filename, bool return_hex = true);

// ---------------------------------------------------------------- CSV

struct cCsvDialect {
    char delimiter = ',';
    char quotechar = '"';
    bool doublequote = true;        // "" inside a quoted cell is one quote
    bool skipinitialspace = false;  // blanks after a delimiter are dropped
};

struct cCsvOptions {
    cCsvDialect dialect{};
    std::string encoding = "utf-8";  // of the lines; cells come out as UTF-8
};

// Yields CSV records from a sequence of text lines; a quoted cell may span
// lines. A blank line gives an empty record. Bytes that are not valid in
// `encoding` raise std::runtime_error.
class cCsvReader {
public:
    using cLineSource = std::function<std::optional<std::string>()>;

    cCsvReader(cLineSource lines, cCsvOptions opts = {});
    cCsvReader(const std::vector<std::string>& lines, cCsvOptions opts = {});
    // The stream must outlive the reader.
    cCsvReader(std::istream& in, cCsvOptions opts = {});

    std::optional<std::vector<std::string>> next();
    std::vector<std::vector<std::string>> read_all();

private:
    std::optional<std::string> next_line();

    cLineSource m_lines;
    cCsvOptions m_opts;
};

inline constexpr std::string_view unknown_fields_key = "list_of_values_of_unknown_fields";

// A cell of a record read by field name: no value (the record was short), a
// text, or under unknown_fields_key the surplus cells of a long record.
using cCsvCell = std::variant<std::monostate, std::string, std::vector<std::string>>;
using cCsvRecord = std::map<std::string, cCsvCell>;

// Records as maps from field names (given, or the first record's cells);
// blank lines are skipped. Once a long record was met, unknown_fields_key is
// one of the field names.
class cCsvDictReader {
public:
    cCsvDictReader(cCsvReader reader, std::vector<std::string> fieldnames = {});

    std::optional<cCsvRecord> next();
    std::vector<cCsvRecord> read_all();
    const std::vector<std::string>& fieldnames();

private:
    cCsvReader m_reader;
    std::vector<std::string> m_fieldnames;
    bool m_have_names = false;
};

// The reader over `lines`; records by field name come from
// cCsvDictReader(unicode_csv_reader(lines), fieldnames).
inline cCsvReader unicode_csv_reader(const std::vector<std::string>& lines, cCsvOptions opts = {})
{
    return cCsvReader(lines, std::move(opts));
}

// ---------------------------------------------------------------- formatting

// "1 Byte"; "%s Bytes" below 10240; then one decimal in kB, MB, GB, TB, PB
// (units of 1024). The result is put into `template_` ("%s").
std::string size2str(std::uintmax_t size, std::string_view template_ = "%s");

// Maps true, false and unknown to three caller-given values.
template <class T>
T bool2subst(std::optional<bool> boolean, T true_return, T false_return, T none_return)
{
    if (!boolean) return none_return;
    return *boolean ? true_return : false_return;
}

inline std::string bool2str(bool boolean, std::string true_str = "True", std::string false_str = "False")
{
    return boolean ? true_str : false_str;
}

// Unknown when the value equals `none_equivalent`, else the value (NULLIF).
template <class T>
std::optional<T> none_if(const std::optional<T>& value, const T& none_equivalent)
{
    if (value && *value == none_equivalent) return std::nullopt;
    return value;
}
template <class T>
std::optional<T> none_if(const T& value, const T& none_equivalent)
{
    return none_if(std::optional<T>(value), none_equivalent);
}

// Puts `value` into the template's one "%s"; a template with no "%s" or more
// than one comes back unchanged.
std::string fill_template(std::string_view template_, std::string_view value);

template <class T>
struct cCoalesceOptions {
    std::optional<std::string> template_initial{};
    std::optional<std::string> template_instead{};
    // Values that count as missing; absent: only the unknown value.
    std::optional<std::vector<std::optional<T>>> none_equivalents{};
    // Turns a present `initial` into its text (format a date, decode bytes).
    std::function<std::string(const T&)> function_initial{};
};

// `instead` (put into template_instead) when `initial` is missing, else
// `initial` turned into text and put into template_initial.
template <class T>
std::optional<std::string> coalesce(const std::optional<T>& initial,
                                    const std::optional<std::string>& instead,
                                    const cCoalesceOptions<T>& opts = {})
{
    bool missing = !initial.has_value();
    if (opts.none_equivalents) {
        missing = false;
        for (const auto& eq : *opts.none_equivalents) {
            if (eq == initial) {
                missing = true;
                break;
            }
        }
    }
    if (missing) {
        if (opts.template_instead && instead) return fill_template(*opts.template_instead, *instead);
        return instead;
    }
    std::string text;
    if (opts.function_initial) {
        text = opts.function_initial(*initial);
    } else if constexpr (std::is_convertible_v<const T&, std::string>) {
        text = *initial;
    } else {
        static_assert(std::is_arithmetic_v<T>, "give function_initial for this type");
        text = fmt::format("{}", *initial);
    }
    if (!opts.template_initial) return text;
    return fill_template(*opts.template_initial, text);
}

enum eCapsMode : int { CAPS_NONE, CAPS_FIRST, CAPS_ALLCAPS, CAPS_WORDS, CAPS_NAMES, CAPS_FIRST_ONLY };

// Case changes are Unicode-aware ("ärzte" -> "Ärzte").
std::string capitalize(std::string_view text, eCapsMode mode = CAPS_NAMES);

// ---------------------------------------------------------------- white space and case

// User text (names, notes, search terms, typed values) counts every character
// of Unicode's White_Space property as white space: the ASCII blanks and line
// ends, U+0085, the no-break spaces U+00A0, U+2007 and U+202F, U+1680,
// U+2000..U+200A, the line and paragraph separators U+2028 and U+2029, U+205F
// and U+3000. A name copied from a web page or a word processor often ends in
// one of them, and it must be stored and found as if typed without.
//
// Protocol text (INI syntax, mail and HTTP headers, SQL words, URL schemes,
// setting names) takes the _ascii variants: only " \t\n\r\f\v" are blanks and
// only A..Z have a lower case.
//
// Bytes that are not valid UTF-8 are never white space, are never cut apart
// and pass case changes unchanged.
//
// The trimming functions return a part of their argument. Given a temporary
// std::string they return a std::string instead, so that a result never
// outlives the text it is part of.
bool is_white_space(char32_t cp);

std::string_view trim(std::string_view text);
std::string_view ltrim(std::string_view text);  // at the start only
std::string_view rtrim(std::string_view text);  // at the end only
inline std::string_view trim(const char* text) { return trim(std::string_view(text)); }
inline std::string_view ltrim(const char* text) { return ltrim(std::string_view(text)); }
inline std::string_view rtrim(const char* text) { return rtrim(std::string_view(text)); }
inline std::string trim(std::string&& text) { return std::string(trim(std::string_view(text))); }
inline std::string ltrim(std::string&& text) { return std::string(ltrim(std::string_view(text))); }
inline std::string rtrim(std::string&& text) { return std::string(rtrim(std::string_view(text))); }

// Empty or only white space.
bool is_blank(std::string_view text);
// No text at all, or a blank one.
bool is_null_or_blank(const std::optional<std::string>& text);

// Unicode lower case, the same whatever the process's locale.
std::string lower(std::string_view text);

std::string_view trim_ascii(std::string_view text);
std::string_view ltrim_ascii(std::string_view text);
std::string_view rtrim_ascii(std::string_view text);
inline std::string_view trim_ascii(const char* text) { return trim_ascii(std::string_view(text)); }
inline std::string_view ltrim_ascii(const char* text) { return ltrim_ascii(std::string_view(text)); }
inline std::string_view rtrim_ascii(const char* text) { return rtrim_ascii(std::string_view(text)); }
inline std::string trim_ascii(std::string&& text) { return std::string(trim_ascii(std::string_view(text))); }
inline std::string ltrim_ascii(std::string&& text) { return std::string(ltrim_ascii(std::string_view(text))); }
inline std::string rtrim_ascii(std::string&& text) { return std::string(rtrim_ascii(std::string_view(text))); }

// A..Z to a..z; every other byte stays.
std::string lower_ascii(std::string_view text);

// Without CR and LF at either end; blanks and indentation stay.
std::string_view strip_line_ends(std::string_view text);
inline std::string_view strip_line_ends(const char* text) { return strip_line_ends(std::string_view(text)); }
inline std::string strip_line_ends(std::string&& text) { return std::string(strip_line_ends(std::string_view(text))); }

// ---------------------------------------------------------------- typed numbers

// An exact decimal number as typed, in canonical text (no leading "+", no
// superfluous leading zeros: "0.1", "-12.50", "1.5E+3"); equal by value.
class cDecimal {
public:
    // Reads optional sign, digits with at most one point, optional exponent.
    static std::optional<cDecimal> parse(std::string_view text);
    const std::string& text() const { return m_text; }
    double to_double() const;
    friend bool operator==(const cDecimal& a, const cDecimal& b);

private:
    std::string m_text;
    bool m_negative = false;
    std::string m_digits;  // significant digits, no leading/trailing zeros; empty for zero
    long long m_exponent = 0;  // value = digits * 10^exponent
};

// The outcome of reading a typed number: on failure `value` is empty and
// `text` holds the input as cleaned (first "," made ".", trimmed).
template <class T>
struct cNumberInput {
    bool ok = false;
    std::optional<T> value;
    std::string text;
};

cNumberInput<cDecimal> input2decimal(std::string_view initial);
cNumberInput<cDecimal> input2decimal(const std::optional<std::string>& initial);
cNumberInput<cDecimal> input2decimal(double initial);  // via 12 significant digits
cNumberInput<cDecimal> input2decimal(const cDecimal& initial);

// Bounds are inclusive. A text must read as an integer ("1.0" fails); a
// floating-point value is truncated.
cNumberInput<long long> input2int(std::string_view initial, std::optional<long long> minval = {},
                                  std::optional<long long> maxval = {});
cNumberInput<long long> input2int(long long initial, std::optional<long long> minval = {},
                                  std::optional<long long> maxval = {});
cNumberInput<long long> input2int(double initial, std::optional<long long> minval = {},
                                  std::optional<long long> maxval = {});

// ---------------------------------------------------------------- lines

struct cWrapOptions {
    std::size_t width = 70;
    std::string initial_indent{};
    std::string subsequent_indent{};
    std::string eol = "\n";
};
// Word wrap that keeps existing line breaks and runs of blanks; no line grows
// beyond `width` characters unless one word is longer.
std::string wrap(std::string_view text, const cWrapOptions& opts = {});

struct cUnwrapOptions {
    std::optional<std::size_t> max_length{};
    bool strip_whitespace = true;
    bool remove_empty_lines = true;
    std::string line_separator = " // ";
};
// Joins the lines of a text into one line.
std::string unwrap(std::string_view text, const cUnwrapOptions& opts = {});

// Replaces "&" by "&amp;" and nothing else: callers pass texts that may hold
// markup of their own.
std::string xml_escape_string(std::string_view text);

// Escapes each character for LaTeX on its own (backslash, braces, % & # $ _ ^ ~),
// in forms that hold inside any command's argument; line breaks as \newline{}.
std::string tex_escape_string(std::string_view text);

// ---------------------------------------------------------------- console

// Prompts on the standard output and reads one line from the standard input:
// empty input gives the default, Ctrl-C (or the end of input) gives nothing.
std::optional<std::string> prompted_input(std::string_view prompt = {},
                                          std::optional<std::string> default_ = {});

// The process's handler for exceptions nobody caught, until the GUI installs
// its own: prints the framed notice with type and value on the error output,
// logs "unhandled exception caught" at critical level with the stack, and
// ends the process with status 1. Installed with std::set_terminate.
[[noreturn]] void handle_uncaught_exception_console();
void install_console_exception_handler();

// ---------------------------------------------------------------- icon

inline constexpr std::string_view icon_file_name = "quorel.png";
inline constexpr std::string_view fallback_icon_file_name = "serpent.png";

// The first icon file that can be opened: the main icon in
// <system_app_data_dir>/bitmaps, then in <local_base_dir>/bitmaps, then the
// fallback icon in the same two places. Nothing found is logged as a warning.
std::optional<fs::path> get_icon_file();

// The built-in icon (PNG, compressed) for when no icon file is found.
std::span<const unsigned char> builtin_icon_png();

// ---------------------------------------------------------------- display symbols

// Named characters (UTF-8) for texts shown in lists, trees and tooltips.
// Names are quoted as u_left_double_angle_quote + name +
// u_right_double_angle_quote, which reads »name«; an open end is
// marked with u_ellipsis.
inline constexpr std::string_view u_right_double_angle_quote    = "\u00AB";
inline constexpr std::string_view u_registered_trademark        = "\u00AE";
inline constexpr std::string_view u_plus_minus                  = "\u00B1";
inline constexpr std::string_view u_left_double_angle_quote     = "\u00BB";
inline constexpr std::string_view u_one_quarter                 = "\u00BC";
inline constexpr std::string_view u_one_half                    = "\u00BD";
inline constexpr std::string_view u_three_quarters              = "\u00BE";
inline constexpr std::string_view u_ellipsis                    = "\u2026";
inline constexpr std::string_view u_down_left_arrow             = "\u21B5";
inline constexpr std::string_view u_left_arrow                  = "\u2190";
inline constexpr std::string_view u_right_arrow                 = "\u2192";
inline constexpr std::string_view u_sum                         = "\u2211";
inline constexpr std::string_view u_corresponds_to              = "\u2258";
inline constexpr std::string_view u_infinity                    = "\u221E";
inline constexpr std::string_view u_diameter                    = "\u2300";
inline constexpr std::string_view u_checkmark_crossed_out       = "\u237B";
inline constexpr std::string_view u_box_horiz_single            = "\u2500";
inline constexpr std::string_view u_box_horiz_4dashes           = "\u2508";
inline constexpr std::string_view u_box_top_double              = "\u2550";
inline constexpr std::string_view u_box_top_left_double_single  = "\u2552";
inline constexpr std::string_view u_box_top_right_double_single = "\u2555";
inline constexpr std::string_view u_box_top_left_arc            = "\u256D";
inline constexpr std::string_view u_box_bottom_right_arc        = "\u256F";
inline constexpr std::string_view u_box_bottom_left_arc         = "\u2570";
inline constexpr std::string_view u_box_horiz_light_heavy       = "\u257C";
inline constexpr std::string_view u_box_horiz_heavy_light       = "\u257E";
inline constexpr std::string_view u_frowning_face               = "\u2639";
inline constexpr std::string_view u_smiling_face                = "\u263A";
inline constexpr std::string_view u_black_heart                 = "\u2665";
inline constexpr std::string_view u_checkmark_thin              = "\u2713";
inline constexpr std::string_view u_checkmark_thick             = "\u2714";
inline constexpr std::string_view u_writing_hand                = "\u270D";
inline constexpr std::string_view u_pencil_1                    = "\u270E";
inline constexpr std::string_view u_pencil_2                    = "\u270F";
inline constexpr std::string_view u_pencil_3                    = "\u2710";
inline constexpr std::string_view u_latin_cross                 = "\u271D";
inline constexpr std::string_view u_replacement_character       = "\uFFFD";

}  // namespace qzTools
