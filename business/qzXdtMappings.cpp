/*
 * Serves constant lookup tables for xDT field names, record types, character sets and genders, and
 * answers two kinds of label query from them. Apart from map_8407_2str, the public table functions
 * keep their data in a function-local static, built on the first call and handed out by const
 * reference, so a caller may hold on to the reference. xdt_map_of_content_maps gathers copies of
 * several of these tables under the fields whose codes they explain. code_label searches that map
 * by field and then by code, while field_label needs xdt_id_map alone.
 */
#include "qzXdtMappings.hpp"

#include "qzI18N.hpp"

namespace qzXdtMappings {

namespace {

cTable packet_types()
{
    // The two GDT master-data records are framed the other way round, so
    // that they stand out in a list of device records.
    const std::vector<std::pair<std::string, std::string>> rows{
        {"0010", "Praxisdaten"},
        {"0020", "Anfang Datenträger"},
        {"0021", "Ende Datenträger"},
        {"0022", "Anfang Datenpaket"},
        {"0023", "Ende Datenpaket"},
        {"0080", "xBDT: Stammdaten"},
        {"0081", "xBDT: Diagnosenliste"},
        {"0082", "xBDT: Textbausteine"},
        {"0083", "xBDT: Leistungsketten"},
        {"0084", "xBDT: Medikamente"},
        {"0101", "Fall: Primärarzt"},
        {"0102", "Fall: Überweisung"},
        {"0103", "Fall: Belegarzt "},
        {"0104", "Fall: Notfall/Dienst/Vertretung"},
        {"0109", "Fall: Kurärztliche Abrechnung"},
        {"0190", "Fall: Privat"},
        {"0191", "Fall: BG"},
        {"0199", "Fall: unstrukturiert"},
        {"6100", "Patientenstamm"},
        {"6200", "Behandlungsdaten"},
        {"6300", "GDT: Stammdaten anfordern"},
        {"6301", "GDT: Stammdaten übermitteln"},
        {"6302", "GDT: Untersuchung (neue) anfordern"},
        {"6310", "GDT: Untersuchung übermitteln"},
        {"6311", "GDT: Untersuchung anzeigen"},
        {"8202", "LDT: LG-Bericht"},
        {"8220", "LDT: L-Datenpaket-Header"},
        {"8221", "LDT: L-Datenpaket-Abschluß"},
        {"adt0", "ADT-Datenpaket-Header"},
        {"adt9", "ADT-Datenpaket-Abschluss"},
        {"con0", "Container-Header"},
        {"con9", "Container-Abschluss"},
        {"prax", "Praxisdaten"},
        {"kad0", "KADT-Datenpaket-Header"},
        {"kad9", "KADT-Datenpaket-Abschluß"},
        {"std0", "STDT-Datenpaket-Header"},
        {"std9", "STDT-Datenpaket-Abschluß"},
        {"st13", "Statistiksatz"},
    };
    cTable t;
    for (const auto& [type, text] : rows) {
        const bool master_data = type == "6300" || type == "6301";
        // Type 6310 becomes "========<< GDT: Untersuchung übermitteln >>========", while 6301
        // starts with "========>> ". emplace leaves an existing key alone, so if a type were
        // listed twice, the first row would win.
        t.emplace(type, (master_data ? "========>> " : "========<< ") + text + " >>========");
    }
    return t;
}

// Shared by fields 3674, 6003, 6288 and 6293: xdt_map_of_content_maps copies it into each of those
// entries, so a code added here gets its label in all four.
const cTable k_diagnosis_certainty{
    {"V", "Verdacht auf / zum Ausschluss von"}, {"Z", "Zustand nach"}, {"A", "ausgeschlossen"}};
const cTable k_side{{"R", "rechts"}, {"L", "Links"}, {"B", "beiderseits"}};

}  // namespace

const cTable& xdt_id_map()
{
    static const cTable t{
        {"3000", "Patientennummer/-kennung"},
        {"3101", "Name des Patienten"},
        {"3102", "Vorname des Patienten"},
        {"3103", "Geburtsdatum des Patienten"},
        {"3106", "PLZ/Wohnort des Patienten"},
        {"3107", "Strasse/Hausnummer des Patienten"},
        {"3110", "Geschlecht des Patienten"},
        {"3112", "PLZ des Patienten"},
        {"3113", "Wohnort des Patienten"},
        {"6330", "freie Kategorie 1: Name"},
        {"6331", "freie Kategorie 1: Inhalt"},
        {"8000", "Satzidentifikation >>==============="},
        {"8316", "GDT-ID Sender"},
        {"9106", "verwendeter Zeichensatz (1=7, 2=8-bit-Code)"},
        {"9206", "Zeichensatz (encoding)"},
        {"9218", "Version GDT"},
    };
    return t;
}

const cTable& xdt_packet_type_map()
{
    static const cTable t = packet_types();
    return t;
}

const std::vector<std::string>& charset_fields()
{
    // The same two identifiers are the keys of map_field2charset; a field added here needs its
    // code table there as well.
    static const std::vector<std::string> f{"9106", "9206"};
    return f;
}

const std::map<std::string, cTable, std::less<>>& map_field2charset()
{
    // These names reach qzPersonFiles::iconv_name and decode by way of determine_xdt_encoding_of,
    // so a new one must be a name those functions accept. The codes have to stay in step with the
    // labels in xdt_character_code_map.
    static const cTable codes{{"1", "ascii"}, {"2", "cp437"}, {"3", "iso8859-1"}};
    static const std::map<std::string, cTable, std::less<>> m{{"9106", codes}, {"9206", codes}};
    return m;
}

const cTable& xdt_character_code_map()
{
    static const cTable t{{"1", "ASCII (DIN 66003/ISO 646)"}, {"2", "cp437 (8 Bit)"}, {"3", "ISO 8859-1/cp1252"}};
    return t;
}

const cTable& map_gender_xdt2qz()
{
    // Looked up lower-cased: "M" and "W" of older files arrive as "m", "w".
    static const cTable t{{"1", "m"}, {"m", "m"}, {"4", "m"}, {"2", "f"}, {"f", "f"}, {"w", "f"}, {"5", "f"}};
    return t;
}

// Not the inverse of map_gender_xdt2qz: "tm" is written as "1", which reads back as "m", and "h"
// is written as "?", which the reader does not know and turns into no gender.
const cTable& map_gender_qz2xdt()
{
    static const cTable t{{"m", "1"}, {"f", "2"}, {"tm", "1"}, {"tf", "2"}, {"h", "?"}};
    return t;
}

// Returned by value and built anew on each call, so that the labels are the ones tr gives at that
// moment; a static map would freeze those of the first call.
cTable map_8407_2str()
{
    return {{"0", qzI18N::tr("unknown gender")}, {"1", qzI18N::tr("male")}, {"2", qzI18N::tr("female")},
            {"3", qzI18N::tr("child")},          {"4", qzI18N::tr("boy")},  {"5", qzI18N::tr("girl")},
            {"6", qzI18N::tr("animal")}};
}

const cTable& name_xdtID_map()
{
    static const cTable t{
        {"last name", "3101"}, {"first name", "3102"}, {"date of birth", "3103"}, {"gender", "3110"}};
    return t;
}

const std::map<std::string, cTable, std::less<>>& xdt_map_of_content_maps()
{
    static const std::map<std::string, cTable, std::less<>> m{
        {"3108", {{"1", "Mitglied"}, {"3", "Familienversicherter"}, {"5", "Rentner"}}},
        {"3110", map_gender_xdt2qz()},
        {"3674", k_diagnosis_certainty},
        {"6003", k_diagnosis_certainty},
        {"6288", k_diagnosis_certainty},
        {"6293", k_diagnosis_certainty},
        {"3675", k_side},
        {"6004", k_side},
        {"6289", k_side},
        {"6294", k_side},
        {"8000", xdt_packet_type_map()},
        {"9106", xdt_character_code_map()},
        {"9206", xdt_character_code_map()},
    };
    return m;
}

std::string field_label(std::string_view field)
{
    const auto& t = xdt_id_map();
    auto it = t.find(field);
    return it == t.end() ? std::string(field) : it->second;
}

std::optional<std::string> code_label(std::string_view field, std::string_view code)
{
    // An empty result has two causes the caller cannot tell apart: the field has no code list, or
    // its list lacks this code. The code is compared exactly as passed, without trimming, so "V "
    // is not found for field 6003 although "V" is.
    const auto& maps = xdt_map_of_content_maps();
    auto table = maps.find(field);
    if (table == maps.end()) return std::nullopt;
    auto it = table->second.find(code);
    if (it == table->second.end()) return std::nullopt;
    return it->second;
}

}  // namespace qzXdtMappings
