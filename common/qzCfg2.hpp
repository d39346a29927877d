#pragma once
// The process-wide configuration store: named sources (command line,
// internal values, INI files) of `group::option` keys, looked up through an
// ordered list of sources with a policy each; plus the INI reader and the
// in-place writer of one option.

#include "qzBorg.hpp"

#include <filesystem>
#include <istream>
#include <map>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qzCfg2 {

using cList = std::vector<std::string>;
// Text and list come from files; flags and numbers are set by the program.
using cCfgValue = std::variant<std::string, cList, bool, long long>;
using cOptionMap = std::map<std::string, cCfgValue>;  // "group::option" -> value

enum class ePolicy { return_first, append, extend };
struct cSourcePolicy {
    std::string source;
    ePolicy policy = ePolicy::return_first;
};
using cSourceOrder = std::vector<cSourcePolicy>;

// What a look-up yields: nothing, one value (a `return` hit), or the values
// collected by `append`/`extend`.
using cLookup = std::variant<std::monostate, cCfgValue, std::vector<cCfgValue>>;

// Raised for malformed group or option lines ("INI-stream parsing error")
// and for text that is not valid in the encoding it is read or written in.
class cIniValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};
// Raised for a list still open at the end ("end of config stream but still in list").
class cIniSyntaxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised by add_cli for an unknown option, a missing or empty value, or a
// value given to an option that takes none.
class cCliError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Reads UTF-8 text lines into "group::option" keys. `origin` names the
// stream in log lines.
cOptionMap parse_INI_stream(std::istream& stream, std::string_view origin = "<stream>");

// Rewrites one option of an existing file in place (through the sibling
// file "<filename>.qzCfg2.new.conf"); a list value writes an INI list. Lines
// are recognised as parse_INI_stream() reads them: every line the option
// occurs on in its group is changed; a missing option goes to the end of the
// group's first section, a missing group to the end of the file. What would
// not read back as written is refused with cIniValueError and the file left
// unchanged: names and values with line breaks, blanks at either end, a "#"
// in a text value, a text "$<option>$", a list item "$<option>$", names the
// reader splits or takes for a comment or a group, text the encoding cannot
// carry, and files the reader refuses or that end inside another list. The
// written bytes are read back before they replace the file. Other file
// errors reach the caller as std::filesystem::filesystem_error; the file
// keeps its owner, access mode, links and byte order mark.
void set_option_in_INI_file(const std::filesystem::path& filename, const std::string& group,
                            const std::string& option, const std::variant<std::string, cList>& value,
                            const std::string& encoding = "utf-8");

// Text in `encoding` to UTF-8 and back (iconv); throws cIniValueError for
// bytes the encoding cannot carry. UTF-8 input is checked, not converted.
std::string decode_text(std::string_view bytes, const std::string& encoding);
std::string encode_text(std::string_view utf8, const std::string& encoding);

struct cCfgState {
    mutable std::shared_mutex mutex;
    std::map<std::string, cOptionMap> sources;
    std::map<std::string, std::optional<std::filesystem::path>> source_files;
};

class qzCfgData : public qzBorg::cBorg<cCfgState> {
public:
    qzCfgData() : cBorg(instance_for<qzCfgData>()) {}

    // Without a group the source's name serves as the group; without an
    // order the single pair (internal, return) is used.
    cLookup get(const std::optional<std::string>& group, const std::string& option,
                const cSourceOrder& source_order = {{"internal", ePolicy::return_first}}) const;

    // Convenience: the value as text when the look-up yields one text; the
    // value's truth as a flag (a non-empty text or list, a non-zero number).
    std::optional<std::string> get_text(const std::optional<std::string>& group,
                                        const std::string& option,
                                        const cSourceOrder& source_order = {{"internal", ePolicy::return_first}}) const;
    bool get_flag(const std::optional<std::string>& group, const std::string& option,
                  const cSourceOrder& source_order = {{"internal", ePolicy::return_first}}) const;

    // In memory only. The source defaults to `internal` (created when
    // missing), the group to the source's name. An empty option name throws
    // std::invalid_argument, another source that does not exist
    // std::out_of_range.
    void set_option(const std::string& option, const cCfgValue& value,
                    const std::optional<std::string>& group = std::nullopt,
                    const std::string& source = "internal");

    // Parse errors are logged and passed on; the source stays as it was.
    void add_stream_source(const std::string& source, std::istream& stream,
                           std::string_view origin = "<stream>");
    // A file that is not given or cannot be opened makes an empty source
    // whose source_files() entry is none.
    void add_file_source(const std::string& source, const std::optional<std::filesystem::path>& file,
                         const std::string& encoding = "utf-8");
    void remove_source(const std::string& source);
    void reload_file_source(const std::filesystem::path& file, const std::string& encoding = "utf-8");

    // GNU-style parsing of `args` (without the program name) into the source
    // `cli`, replacing it. Long option names with a trailing "=" take a
    // value, as do short ones followed by ":" in `short_options`; long
    // options may be shortened to a unique prefix; "--" ends the options;
    // other arguments are ignored. A flag is stored as true, a value as its
    // text under "cli::<option with dashes>". Throws cCliError for an
    // unknown or ambiguous option, a missing or empty value, or a value given
    // to a flag.
    void add_cli(const std::vector<std::string>& args, const std::string& short_options,
                 const std::vector<std::string>& long_options);

    std::map<std::string, std::optional<std::filesystem::path>> source_files() const;

protected:
    explicit qzCfgData(cCfgState& own) : cBorg(own) {}
};

}  // namespace qzCfg2
