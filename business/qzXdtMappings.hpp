#pragma once
// The field and code tables of the xDT formats (BDT, GDT, LDT): names of the
// field identifiers, record types, character-set codes and genders, and the
// code lists of coded fields, with which any xDT file can be shown as a list
// of named fields.
//
// Only the rows this program relies on are carried; a field or code not in
// the tables is shown by its identifier (field_label, code_label).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzXdtMappings {

using cTable = std::map<std::string, std::string, std::less<>>;

// Field identifier -> German field name.
const cTable& xdt_id_map();
// Content of field 8000 -> the record type's label, framed as the lists show
// it ("========<< Praxisdaten >>========").
const cTable& xdt_packet_type_map();
// The fields whose first character names the character set.
const std::vector<std::string>& charset_fields();
// Field -> (code -> encoding name): "1" ascii, "2" cp437, "3" iso8859-1.
const std::map<std::string, cTable, std::less<>>& map_field2charset();
// Code -> display label of the character set.
const cTable& xdt_character_code_map();
// Gender codes as files write them (compare lower-cased) -> gender tag.
const cTable& map_gender_xdt2qz();
// Gender tag -> the code the GDT writer writes.
const cTable& map_gender_qz2xdt();
// LDT field 8407 -> translated gender label.
cTable map_8407_2str();
// "last name" -> "3101" and so on.
const cTable& name_xdtID_map();
// Coded field -> (code -> German label).
const std::map<std::string, cTable, std::less<>>& xdt_map_of_content_maps();

// The field's name, else the identifier itself.
std::string field_label(std::string_view field);
// The code's label for a coded field, else none.
std::optional<std::string> code_label(std::string_view field, std::string_view code);

}  // namespace qzXdtMappings
