// The INI writer and reader round trip: set_option_in_INI_file() on a file,
// then reading it back. Input: group NUL option NUL value NUL file content,
// the value 'T' and a text, or 'L' and list items each ended by 0x1F.
//
// Properties: a write either is refused (cIniValueError), leaving the file
// as it was, or reads back as written with every other option unchanged;
// a plain value into a well-formed file is never refused.

#include "qzCfg2.hpp"
#include "qzLog2.hpp"
#include "qzFuzz.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// One private directory per process, gone at its normal end.
class cScratch {
public:
    cScratch()
    {
        std::error_code ec;
        fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string tmpl = (base / "qz-fuzz-ini-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        m_dir = tmpl;
    }
    ~cScratch()
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    fs::path file() const { return m_dir / "prefs.conf"; }

private:
    fs::path m_dir;
};

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const fs::path& p, std::string_view text)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::optional<qzCfg2::cOptionMap> read_back(const std::string& bytes)
{
    try {
        std::istringstream in(qzCfg2::decode_text(bytes, "utf-8"));
        return qzCfg2::parse_INI_stream(in);
    } catch (const qzCfg2::cIniValueError&) {
    } catch (const qzCfg2::cIniSyntaxError&) {
    }
    return std::nullopt;
}

bool plain(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

std::optional<std::string_view> take_until_nul(std::string_view& rest)
{
    auto nul = rest.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    auto part = rest.substr(0, nul);
    rest.remove_prefix(nul + 1);
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static cScratch scratch;
    // Refusals log why; thousands of them a second would only slow the run.
    static const bool quiet = (qzLog2::set_level(qzLog2::eLevel::critical), true);
    (void)quiet;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    auto group = take_until_nul(rest);
    auto option = group ? take_until_nul(rest) : std::nullopt;
    auto raw_value = option ? take_until_nul(rest) : std::nullopt;
    if (!raw_value || raw_value->empty() || (raw_value->front() != 'T' && raw_value->front() != 'L')) return 0;
    const std::string content(rest);

    std::variant<std::string, qzCfg2::cList> value;
    bool plain_value = true;
    if (raw_value->front() == 'T') {
        value = std::string(raw_value->substr(1));
        plain_value = plain(std::get<std::string>(value));
    } else {
        qzCfg2::cList items;
        for (std::string_view items_rest = raw_value->substr(1); !items_rest.empty();) {
            auto end = items_rest.find('\x1f');
            if (end == std::string_view::npos) end = items_rest.size();
            items.emplace_back(items_rest.substr(0, end));
            plain_value = plain_value && plain(items.back());
            items_rest.remove_prefix(std::min(items_rest.size(), end + 1));
        }
        value = std::move(items);
    }

    const fs::path file = scratch.file();
    spit(file, content);
    const auto before = read_back(content);
    bool refused = false;
    try {
        qzCfg2::set_option_in_INI_file(file, std::string(*group), std::string(*option), value);
    } catch (const qzCfg2::cIniValueError&) {
        refused = true;
    }
    const std::string written = slurp(file);
    if (refused) {
        QZ_FUZZ_CHECK(written == content, "a refused write leaves the file as it was");
        QZ_FUZZ_CHECK(!(before && plain(*group) && plain(*option) && plain_value),
                      "a plain value into a readable file is written");
        return 0;
    }
    auto after = read_back(written);
    QZ_FUZZ_CHECK(after.has_value(), "the written file reads back");
    const std::string key = std::string(*group) + "::" + std::string(*option);
    qzCfg2::cCfgValue expected;
    if (const auto* items = std::get_if<qzCfg2::cList>(&value)) {
        // An empty list is written as one empty line.
        expected = items->empty() ? qzCfg2::cList{""} : *items;
    } else {
        expected = std::get<std::string>(value);
    }
    auto it = after->find(key);
    QZ_FUZZ_CHECK(it != after->end() && it->second == expected, "the value reads back as written");
    if (before) {
        auto others_before = *before;
        others_before.erase(key);
        after->erase(key);
        QZ_FUZZ_CHECK(others_before == *after, "every other option stays as it was");
    }
    return 0;
}
