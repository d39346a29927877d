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
#include <string>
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

// Raised for malformed group or option lines ("INI-stream parsing error").
class cIniValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};
// Raised for a list still open at the end ("end of config stream but still in list").
class cIniSyntaxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

cOptionMap parse_INI_stream(std::istream& stream);

void set_option_in_INI_file(const std::filesystem::path& filename, const std::string& group,
                            const std::string& option, const std::variant<std::string, cList>& value,
                            const std::string& encoding = "utf-8");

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

    // Convenience: the first `return` hit as text / flag, if it is one.
    std::optional<std::string> get_text(const std::optional<std::string>& group,
                                        const std::string& option,
                                        const cSourceOrder& source_order = {{"internal", ePolicy::return_first}}) const;
    bool get_flag(const std::optional<std::string>& group, const std::string& option,
                  const cSourceOrder& source_order = {{"internal", ePolicy::return_first}}) const;

    // In memory only. The source defaults to `internal` (created when
    // missing), the group to the source's name.
    void set_option(const std::string& option, const cCfgValue& value,
                    const std::optional<std::string>& group = std::nullopt,
                    const std::string& source = "internal");

    void add_stream_source(const std::string& source, std::istream& stream);
    void add_file_source(const std::string& source, const std::optional<std::filesystem::path>& file,
                         const std::string& encoding = "utf-8");
    void remove_source(const std::string& source);
    void reload_file_source(const std::filesystem::path& file, const std::string& encoding = "utf-8");

    // GNU-style parsing of `args` (without the program name) into the source
    // `cli`. Long option names with a trailing "=" take a value. Throws
    // std::invalid_argument for an unknown option or a missing value.
    void add_cli(const std::vector<std::string>& args, const std::string& short_options,
                 const std::vector<std::string>& long_options);

    std::map<std::string, std::optional<std::filesystem::path>> source_files() const;

protected:
    explicit qzCfgData(cCfgState& own) : cBorg(own) {}
};

}  // namespace qzCfg2
