#pragma once
// Health-insurance card files: a card-reader daemon leaves one text file per
// card read ("KVK-*.dat" for the older insurance card, "eGK-*.dat" for the
// electronic health card) in a spool directory, one "tag: value" per line.
// Each becomes a person record from outside that finds the person also by
// the insuree number, adds the number and the card's address to the chosen
// person and deletes its spool file once imported.

#include "qzPersonDTO.hpp"
#include "qzPersonFiles.hpp"

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzKVK {

inline constexpr const char* k_default_spool_dir = "/var/spool/kvkd/";
inline constexpr const char* issuer_template = "%s (%s)";
inline constexpr const char* insurance_number_external_id_type = "Versichertennummer";
inline constexpr const char* insurance_number_external_id_type_egk = "Versichertennummer (eGK)";
// A card file is a few hundred bytes; anything much larger is not one.
inline constexpr std::size_t k_max_card_file_bytes = 64 * 1024;

// Tag of the spool file -> attribute of the record.
const std::map<std::string, std::string, std::less<>>& map_kvkd_tags2dto();
const std::vector<std::string>& true_kvk_fields();
const std::vector<std::string>& true_egk_fields();

enum class eCardKind { kvk, egk };

// What a card file says, checked for its form but not against the
// database: attribute -> value (stripped), the date of birth and the moment
// of the read.
struct cCardData {
    std::map<std::string, std::string> values;
    std::optional<qzDateTime::cDateTime> dob;
    qzDateTime::cDateTime last_read_timestamp;
    bool card_type_seen = false;
};
// Parses the text of a card file of `kind`. Errors (cFormatError unless
// said otherwise): a line without a colon, a wrong card type in strict mode
// (std::invalid_argument "wrong card type: ..., expected ..."), a date of
// birth not DDMMYYYY, a missing or malformed validity field, a missing or
// malformed date or time of the read, bytes that are not UTF-8.
cCardData parse_card_text(std::string_view bytes, eCardKind kind, bool strict = true,
                          const std::string& filename = "<text>");

// A card file's person. Both kinds share everything but their tags' meaning.
class cDTO_card : public qzPerson::cDTO_person {
public:
    // The file as read, null after deletion.
    const std::optional<std::filesystem::path>& filename() const { return m_filename; }
    const qzDateTime::cDateTime& last_read_timestamp() const { return m_data.last_read_timestamp; }
    eCardKind kind() const { return m_kind; }
    // The value of an attribute of the tag table, if the file had it.
    std::optional<std::string> value(const std::string& attribute) const;

    std::string external_id_type() const;
    std::string external_id_comment() const;
    // "<insurer> (<insurer number>)"
    std::string issuer() const;

    qzValue::cValue read_field(const std::string& name) const override;
    // The persons of the same names, date of birth and gender, then those
    // carrying this card's insuree number, each once. A person is created
    // (with can_create) only when neither search found one.
    std::optional<std::vector<qzPerson::cIdentity>> get_candidate_identities(bool can_create = false) override;
    // Adds the insuree number and the card's address to the chosen person.
    void import_extra_data(qzPerson::cIdentity& identity) override;
    // Deletes the spool file, but only when the path still names the very
    // file that was read (a symbolic link or a file put there since stays);
    // a failure is logged, not raised.
    void delete_from_source() override;

protected:
    cDTO_card(const std::filesystem::path& filename, bool strict, eCardKind kind);

private:
    eCardKind m_kind;
    std::optional<std::filesystem::path> m_filename;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    cCardData m_data;
};

class cDTO_KVK : public cDTO_card {
public:
    explicit cDTO_KVK(const std::filesystem::path& filename, bool strict = true)
        : cDTO_card(filename, strict, eCardKind::kvk)
    {
    }
    std::string class_name() const override { return "cDTO_KVK"; }
};

class cDTO_eGK : public cDTO_card {
public:
    explicit cDTO_eGK(const std::filesystem::path& filename, bool strict = true)
        : cDTO_card(filename, strict, eCardKind::egk)
    {
    }
    std::string class_name() const override { return "cDTO_eGK"; }
};

// The gender of the first name-to-gender row whose name equals `firstnames`
// ignoring case; none without a match.
std::optional<std::string> gender_of_firstnames(const std::string& firstnames);

// One record per readable "KVK-*.dat" (or "eGK-*.dat") file of the
// directory, by file name; a file that does not parse is logged and skipped.
std::vector<cDTO_KVK> get_available_kvks_as_dtos(const std::filesystem::path& spool_dir = k_default_spool_dir);
std::vector<cDTO_eGK> get_available_egks_as_dtos(const std::filesystem::path& spool_dir = k_default_spool_dir);
// The KVK records followed by the eGK records.
std::vector<std::unique_ptr<cDTO_card>> get_available_cards_as_dtos(
    const std::filesystem::path& spool_dir = k_default_spool_dir);

}  // namespace qzKVK
