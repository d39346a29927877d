/*
 * Collects person records that other programs have left in files, and turns a chosen one into a
 * person of this system. Four loaders, for xDT, PracSoft, KVK and MSVA, find their files through
 * drive roots, the configuration or a spool directory, and return records with a label for
 * display; load_persons_from_external_sources joins their lists. take_person_from_records then has
 * one record chosen, searches for its candidates on a worker, has one of them chosen and
 * activated, and imports the record's remaining data on a worker. The outcome goes to the `taken`
 * callback, with no person if the taking ended early, and is withheld once `given_up` says so.
 */
#include "qzExternalPersonSources.hpp"

#include "qzCA_MSVA.hpp"
#include "qzCfg.hpp"
#include "qzExceptionText.hpp"
#include "qzI18N.hpp"
#include "qzKVK.hpp"
#include "qzLog2.hpp"
#include "qzPracSoftAU.hpp"
#include "qzSurgery.hpp"
#include "qzTasks.hpp"
#include "qzXdtObjects.hpp"

#include <fmt/format.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace qzExternalPersonSources {

namespace fs = std::filesystem;
using qzCfg2::ePolicy;

namespace {

const qzLog2::cLogger _log("qz.person");

// Every source appends, so files named in several configuration sources are all read, not just
// those of the first source that names any.
const qzCfg2::cSourceOrder k_every_file_source{{"explicit", ePolicy::append},
                                               {"workbase", ePolicy::append},
                                               {"local", ePolicy::append},
                                               {"user", ePolicy::append},
                                               {"system", ePolicy::append}};

// Builds an order in which the first listed source that has the option decides; the sequence of
// names passed in is therefore the precedence.
qzCfg2::cSourceOrder first_of(const std::vector<std::string>& sources)
{
    qzCfg2::cSourceOrder order;
    for (const auto& s : sources) order.push_back({s, ePolicy::return_first});
    return order;
}

// Every text a look-up yields, lists taken item by item.
std::vector<std::string> texts(const qzCfg2::cLookup& found)
{
    std::vector<std::string> out;
    // A value is either one text or a list of texts; any other type is passed over. Empty texts
    // are dropped, so callers need not check for them.
    auto take = [&](const qzCfg2::cCfgValue& v) {
        if (const auto* s = std::get_if<std::string>(&v)) {
            if (!s->empty()) out.push_back(*s);
        } else if (const auto* list = std::get_if<qzCfg2::cList>(&v)) {
            for (const auto& item : *list)
                if (!item.empty()) out.push_back(item);
        }
    };
    // A look-up holds either a single value or several collected ones. If it holds neither, the
    // result is an empty list.
    if (const auto* one = std::get_if<qzCfg2::cCfgValue>(&found)) take(*one);
    if (const auto* many = std::get_if<std::vector<qzCfg2::cCfgValue>>(&found))
        for (const auto& v : *many) take(v);
    return out;
}

// Returns one text for an option, or none. An option set to an empty text counts as not set,
// because texts() drops it; of a list, the first item that is not empty is used.
std::optional<std::string> first_text(const std::string& group, const std::string& option,
                                      const std::vector<std::string>& sources)
{
    auto all = texts(qzCfg2::qzCfgData().get(group, option, first_of(sources)));
    if (all.empty()) return std::nullopt;
    return all.front();
}

// The message callbacks are optional, and calling an empty std::function would throw, so messages
// go through here.
void tell(const std::function<void(const std::string&, const std::string&)>& box, const std::string& caption,
          const std::string& text)
{
    if (box) box(caption, text);
}

// The files matching `pattern` in `dir`, by name.
std::vector<fs::path> matching(const fs::path& dir, const char* pattern)
{
    std::vector<fs::path> out;
    std::error_code ec;
    // Errors go into `ec` instead of being thrown: a directory that does not exist gives an empty
    // list, and an error on the way ends the scan with the files found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (::fnmatch(pattern, it->path().filename().c_str(), 0) == 0) out.push_back(it->path());
    // A directory is listed in no particular order; sorting keeps the records in the same order
    // from one run to the next.
    std::sort(out.begin(), out.end());
    return out;
}

// One xDT file still to be read, whether found on a drive or named by a profile, so that a single
// loop can read both kinds.
struct cXdtSource {
    fs::path file;
    std::optional<std::string> label;  // none: the record's own source
    qzPerson::cXdtReadOptions read{};
};

}  // namespace

// On Windows these are the roots C: to Z:, whether or not such a drive exists; the loaders cope
// with roots that are not there. Elsewhere the list is empty, and the drive searches do nothing
// unless the caller supplies roots.
std::vector<fs::path> cSourceOptions::default_drive_roots()
{
#ifdef _WIN32
    std::vector<fs::path> roots;
    for (char d = 'c'; d <= 'z'; ++d) roots.emplace_back(std::string(1, d) + ":\\");
    return roots;
#else
    return {};
#endif
}

fs::path expand_user_path(const std::string& path)
{
    std::string p = path;
    // Only "~" alone or "~/..." is expanded. With HOME set to /home/me, "~/in/a.bdt" becomes
    // "/home/me/in/a.bdt", while "~other/a.bdt" is treated as an ordinary relative path.
    if (!p.empty() && p[0] == '~' && (p.size() == 1 || p[1] == '/')) {
        const char* home = std::getenv("HOME");
        p = std::string(home ? home : "") + p.substr(1);
    }
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    // If the path cannot be made absolute, it is returned as it stands after the expansion, so
    // callers always have something to open or to name in a message.
    return ec ? fs::path(p) : abs;
}

// Works in two passes: first it gathers the files from the drives and from the configured
// profiles, then it reads them one by one. Each file yields at most one record, and one that
// cannot be read is reported without stopping the others.
std::vector<cSourceRecord> load_persons_from_xdt(const cSourceOptions& options)
{
    std::vector<cXdtSource> sources;
    for (const auto& root : options.drive_roots) {
        for (const auto& file : matching(root / "Winacs" / "TEMP", "BDT*.tmp")) {
            // The last two characters of the name tell the files apart in the label: "BDT01.tmp"
            // has the stem "BDT01" and is shown as "MCS/Isynet 01".
            const std::string stem = file.stem().string();
            sources.push_back({file, qzI18N::subst(qzI18N::tr("MCS/Isynet %s"),
                                                   {stem.size() >= 2 ? stem.substr(stem.size() - 2) : stem})});
        }
    }
    // The list of profiles has an order of its own: the explicit source is marked to end the
    // look-up, while the other four add to one another. The options inside a profile are read with
    // `first_sources`, where one source decides.
    qzCfg2::cSourceOrder profile_order{{"explicit", ePolicy::return_first}};
    for (const char* s : {"workbase", "local", "user", "system"}) profile_order.push_back({s, ePolicy::append});
    const std::vector<std::string> first_sources{"explicit", "workbase", "local", "user", "system"};
    for (const auto& profile : texts(qzCfg2::qzCfgData().get("workplace", "XDT profiles", profile_order))) {
        const std::string group = "XDT profile " + profile;
        const auto filename = first_text(group, "filename", first_sources);
        if (!filename) {
            // A profile without a file name has nothing to read; only this profile is skipped.
            _log.error("XDT profile [{}] does not define a <filename>", profile);
            continue;
        }
        cXdtSource source{expand_user_path(*filename), first_text(group, "source", first_sources), {}};
        // A missing encoding or date format is only warned about. The option then stays unset, and
        // the file is still read.
        source.read.encoding = first_text(group, "encoding", first_sources);
        if (!source.read.encoding)
            _log.warning("xDT source profile [{}] does not specify an <encoding> for BDT file [{}]", profile,
                         *filename);
        source.read.dob_format = first_text(group, "DOB format", first_sources);
        if (!source.read.dob_format)
            _log.warning("XDT profile [{}] does not define a date of birth format in <DOB format>", profile);
        sources.push_back(std::move(source));
    }

    std::vector<cSourceRecord> out;
    for (const auto& s : sources) {
        // The try block is inside the loop, so a bad file costs only its own record. The handlers
        // go from the specific to the general; std::exception has to stay last, or it would take
        // the cases that have their own message.
        try {
            auto dto = std::make_shared<qzXdtObjects::cDTO_xdt>(qzXdtObjects::read_person_from_xdt(s.file, s.read));
            // The profile's label wins, then the source named in the record, then an empty text.
            // It has to be worked out before the next line moves `dto` away.
            std::string label = s.label.value_or(dto->source.value_or(""));
            out.push_back({std::move(dto), std::move(label)});
        } catch (const std::system_error&) {
            // A file that cannot be accessed is shown as information with a hint at the
            // configuration, while unreadable content goes to the error box.
            _log.exception("cannot access xDT file [{}]", s.file.string());
            tell(options.reporter.info, qzI18N::tr("Activating xDT patient"),
                 qzI18N::subst(qzI18N::tr("Cannot access BDT file\n\n [%s]\n\nto import patient.\n\n"
                                          "Please check your configuration."),
                               {s.file.string()}));
        } catch (const qzPersonFiles::cFormatError& e) {
            // The file itself is at fault: what and where is for the user.
            _log.exception("cannot read patient from xDT file [{}]", s.file.string());
            tell(options.reporter.error, qzI18N::tr("Activating xDT patient"),
                 qzI18N::subst(qzI18N::tr("Cannot load patient from BDT file\n\n [%s]\n\n%s"),
                               {s.file.string(), e.what()}));
        } catch (const std::exception&) {
            _log.exception("cannot read patient from xDT file [{}]", s.file.string());
            tell(options.reporter.error, qzI18N::tr("Activating xDT patient"),
                 qzI18N::subst(qzI18N::tr("Cannot load patient from BDT file\n\n [%s]"), {s.file.string()}));
        }
    }
    return out;
}

// Gathers the files at the fixed place on each drive and those named in the configuration, then
// reads them all. One file can hold several persons, who then share its label. Problems are only
// logged here, with no message to the user.
std::vector<cSourceRecord> load_persons_from_pracsoft_au(const cSourceOptions& options)
{
    std::vector<std::pair<fs::path, std::string>> files;
    for (const auto& root : options.drive_roots) {
        const fs::path file = root / "MDW2" / "PATIENTS.IN";
        std::error_code ec;
        // With the error code passed, a drive that is missing or not ready simply gives false
        // instead of an exception.
        if (fs::is_regular_file(file, ec))
            files.emplace_back(file, qzI18N::subst(qzI18N::tr("PracSoft (AU): drive %s"),
                                                   {root.root_name().string().empty() ? root.string()
                                                                                      : root.root_name().string()}));
    }
    const std::string group = "AU PracSoft PATIENTS.IN";
    // The order of sources differs from that of the xDT profiles: here user and system come before
    // local and workbase. The source text labels the records, and without it the configured file
    // names are not looked up at all.
    const auto source = first_text(group, "source", {"explicit", "user", "system", "local", "workbase"});
    if (source) {
        for (const auto& name : texts(qzCfg2::qzCfgData().get(group, "filename", k_every_file_source))) {
            const fs::path file = expand_user_path(name);
            std::error_code ec;
            // Files on the drives are optional and skipped silently, but a configured one that is
            // missing or unreadable is logged, since somebody asked for it.
            if (fs::is_regular_file(file, ec) && ::access(file.c_str(), R_OK) == 0)
                files.emplace_back(file, *source);
            else
                _log.error("cannot read [{}] in AU PracSoft profile", file.string());
        }
    }
    std::vector<cSourceRecord> out;
    for (const auto& [file, label] : files) {
        try {
            for (auto& dto : qzPracSoftAU::read_persons_from_pracsoft_file(file))
                out.push_back({std::make_shared<qzPracSoftAU::cDTO_PracSoft>(std::move(dto)), label});
        } catch (const std::exception&) {
            _log.exception("cannot parse PracSoft file [{}]", file.string());
        }
    }
    return out;
}

// Reads the cards waiting in one spool directory. A directory given in the options is used as it
// is and saves the configuration look-up; otherwise the setting of the active workplace applies,
// with "~" expanded.
std::vector<cSourceRecord> load_persons_from_kvks(const cSourceOptions& options)
{
    fs::path dir;
    if (options.kvk_spool_dir) {
        dir = *options.kvk_spool_dir;
    } else {
        const auto value = qzCfg::cCfgSQL().get2("DE.KVK.spool_dir", qzSurgery::qzCurrentPractice().active_workplace(),
                                                 "workplace",
                                                 {.default_value = qzValue::cValue(std::string(qzKVK::k_default_spool_dir))});
        // The setting can be absent or null in spite of the default passed above, so both cases
        // fall back to the default directory here.
        dir = expand_user_path(value && !value->is_null() ? value->to_text() : qzKVK::k_default_spool_dir);
    }
    std::vector<cSourceRecord> out;
    for (auto& dto : qzKVK::get_available_kvks_as_dtos(dir))
        out.push_back({std::make_shared<qzKVK::cDTO_KVK>(std::move(dto)), "KVK"});
    return out;
}

// Reads every configured MSVA file, each of which can hold several persons. The label comes from
// the record itself, and a file that fails is logged and shown to the user before the next one is
// tried.
std::vector<cSourceRecord> load_persons_from_ca_msva(const cSourceOptions& options)
{
    std::vector<cSourceRecord> out;
    for (const auto& name : texts(qzCfg2::qzCfgData().get("CA Medical Manager MSVA", "filename", k_every_file_source))) {
        const fs::path file = expand_user_path(name);
        try {
            for (auto& dto : qzCA_MSVA::read_persons_from_msva_file(file)) {
                // The label is copied out first, because the next line moves the record it comes
                // from.
                std::string label = dto.source.value_or("");
                out.push_back({std::make_shared<qzPerson::cDTO_person>(std::move(dto)), std::move(label)});
            }
        } catch (const std::exception&) {
            _log.exception("cannot read patient from MSVA file [{}]", file.string());
            tell(options.reporter.error, qzI18N::tr("Activating MSVA patient"),
                 qzI18N::subst(qzI18N::tr("Cannot load patient from Medical Manager MSVA file\n\n [%s]"),
                               {file.string()}));
        }
    }
    return out;
}

std::vector<cSourceRecord> load_persons_from_external_sources(const cSourceOptions& options)
{
    std::vector<cSourceRecord> out;
    // The loaders run one after another, and their order here is the order in which the user sees
    // the records. A new loader needs the same signature to join the list.
    for (auto* loader : {&load_persons_from_xdt, &load_persons_from_pracsoft_au, &load_persons_from_kvks,
                         &load_persons_from_ca_msva}) {
        auto part = loader(options);
        std::move(part.begin(), part.end(), std::back_inserter(out));
    }
    return out;
}

// ---- taking a person ------------------------------------------------------------------

namespace {

// Writes the date with fixed widths, so that equal dates give equal text in the keys below: 5
// March 1970 becomes "1970-03-05".
std::string iso_date(const qzDateTime::cDateTime& dt)
{
    const auto d = dt.date();
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

// First names, last names, date of birth and gender run together: equal
// keys are the same person as far as a file can tell.
std::string key_of(const qzPerson::cDTO_person& dto)
{
    return dto.firstnames + dto.lastnames + (dto.dob() ? iso_date(*dto.dob()) : "") + dto.gender().value_or("");
}

// Has to join the same parts in the same order as the overload for records, or the check for an
// already active patient would never match. Anna Muster, born 5 March 1970, gives
// "AnnaMuster1970-03-05" and then the gender; a missing part adds nothing.
std::string key_of(qzPerson::cIdentity& person)
{
    // The person's row holds its active name.
    std::string key = person.firstnames().value_or("") + person.lastnames().value_or("");
    if (const auto dob = person.dob()) key += iso_date(*dob);
    return key + person.gender().value_or("");
}

// Gives the date of birth for messages, and an empty text if the record has none.
std::string dob_text(const qzPerson::cDTO_person& dto)
{
    return dto.dob() ? qzDateTime::format_dob(dto.dob()) : std::string();
}

// The rest of a taking once its candidates are known, on the GUI thread.
void take_candidate(const std::shared_ptr<qzPerson::cDTO_person>& record,
                    std::optional<std::vector<qzPerson::cIdentity>> candidates, const cTakeOptions& options,
                    cTaken taken)
{
    // No list and an empty list are treated alike. The search was asked to create a person when
    // none is found, so having no candidate here means that creating one did not work.
    if (!candidates || candidates->empty()) {
        tell(options.sources.reporter.info, qzI18N::tr("Activating external patient"),
             qzI18N::subst(qzI18N::tr("Cannot create new patient:\n\n [%s %s (%s), %s]"),
                           {record->firstnames, record->lastnames, record->gender().value_or(""),
                            dob_text(*record)}));
        return taken(std::nullopt);
    }
    std::size_t person_index = 0;
    // The user is asked only if there is a real choice. Without a picker the first candidate is
    // taken, and a cancelled or out-of-range pick ends the taking with no person.
    if (candidates->size() > 1 && options.pick_person) {
        const auto pick = options.pick_person(*candidates);
        if (!pick || *pick >= candidates->size()) return taken(std::nullopt);
        person_index = *pick;
    }
    // A copy, because the steps that follow can run after the list of candidates is gone.
    qzPerson::cIdentity person = (*candidates)[person_index];

    // The record's data go to the person once it is active, and the record
    // leaves its source only then: a refused activation leaves it for the
    // next time. Both on a worker.
    auto finish = [person, record, info = options.sources.reporter.info, error = options.sources.reporter.error,
                   given_up = options.given_up, taken = std::move(taken)](bool activated) mutable {
        if (!activated) {
            tell(info, qzI18N::tr("Activating external patient"),
                 qzI18N::subst(qzI18N::tr("Cannot activate patient:\n\n%s %s (%s)\n%s"),
                               {record->firstnames, record->lastnames, record->gender().value_or(""),
                                dob_text(*record)}));
            return taken(std::nullopt);
        }
        // Both the import and the removal from the source run on the worker; the two callbacks
        // after it deliver the outcome.
        qzTasks::submit(
            [person, record]() mutable {
                // The order matters: if the import throws, the removal is not reached and the
                // source keeps its data.
                record->import_extra_data(person);
                record->delete_from_source();
                return person;
            },
            [given_up, taken](qzPerson::cIdentity imported) {
                // The caller may have gone away while the worker ran. In that case `taken` is not
                // called at all, not even with an empty result.
                if (given_up && given_up()) return;
                taken(std::move(imported));
            },
            [person, record, error, given_up, taken](std::exception_ptr e) {
                // The person is active; what the record held beyond the
                // person stays in its source for the next time.
                const std::string what = qzExceptionText::error_text(e);
                // Logged before asking whether the caller has given up, so the failure leaves a
                // trace even if nobody is there to see the message.
                _log.error("cannot import the external record's data to person [{}]: {}", person.ID(), what);
                if (given_up && given_up()) return;
                tell(error, qzI18N::tr("Activating external patient"),
                     qzI18N::subst(qzI18N::tr("Cannot import the data of the external record:\n\n%s %s (%s)\n%s\n\n%s"),
                                   {record->firstnames, record->lastnames, record->gender().value_or(""),
                                    dob_text(*record), what}));
                // The person is still handed over: a failed import is reported but does not undo
                // the choice.
                taken(person);
            });
    };
    // With activation, `finish` is handed on as the continuation and waits for the answer. If
    // activation is not wanted or no function for it was given, the import goes ahead at once as
    // if it had succeeded.
    if (options.activate_immediately && options.activate) return options.activate(person, std::move(finish));
    finish(true);
}

}  // namespace

// Entry point for taking one of the loaded records. It returns as soon as the search is submitted,
// so the result has to be awaited through `taken` and not expected on return. Cases settled
// without a search, such as an empty list or a cancelled choice, call `taken` before this returns.
void take_person_from_records(const std::vector<cSourceRecord>& records, const cTakeOptions& options,
                              cTaken taken)
{
    // An empty callback is replaced by one that does nothing, so the many places that report an
    // outcome can call it without a check.
    if (!taken) taken = [](std::optional<qzPerson::cIdentity>) {};
    auto status = [&](const std::string& text, bool beep) {
        if (options.status) options.status(text, beep);
    };
    if (records.empty()) {
        status(qzI18N::tr("No patients found in external sources."), true);
        return taken(std::nullopt);
    }
    // The comparison is made only for a single record that has a date of birth; without the date,
    // the key would rest on little more than the names. With several records the user chooses
    // first, and no such check is made.
    if (records.size() == 1 && records.front().dto->dob() && options.active_patient) {
        if (auto active = options.active_patient()) {
            const std::string current = key_of(*active);
            const std::string from_file = key_of(*records.front().dto);
            _log.debug("current patient: {}", current);
            _log.debug("dto patient    : {}", from_file);
            if (current == from_file) {
                status(qzI18N::tr("The only external patient is already active in Quorel."), false);
                return taken(std::nullopt);
            }
        }
    }
    std::size_t chosen = 0;
    // The choice is skipped only for a single record with `search_immediately` set. A single
    // record without that option is still shown for confirmation, and if there is no picker the
    // first record is taken.
    if (!(records.size() == 1 && options.search_immediately) && options.pick_record) {
        const auto pick = options.pick_record(records);
        if (!pick || *pick >= records.size()) return taken(std::nullopt);
        chosen = *pick;
    }
    // This shares ownership of the record, which the worker and the callbacks need after the
    // caller's list may be gone.
    const auto record = records[chosen].dto;
    // The candidates are searched for (and a new person created) on a
    // worker: the window goes on answering meanwhile.
    qzTasks::submit(
        [record] { return record->get_candidate_identities(true); },
        [record, options, taken](std::optional<std::vector<qzPerson::cIdentity>> candidates) mutable {
            // Asked before any dialog can open, since the search may have outlasted the window
            // that started it.
            if (options.given_up && options.given_up()) return;
            take_candidate(record, std::move(candidates), options, std::move(taken));
        },
        [record, info = options.sources.reporter.error, given_up = options.given_up, taken](std::exception_ptr e) {
            if (given_up && given_up()) return;
            const std::string what = qzExceptionText::error_text(e);
            // Covers an exception during the search or creation; a search that merely finds nobody
            // is reported by take_candidate. Here the reason is known, so it is added to the
            // message.
            _log.error("cannot find or create the person of the external record: {}", what);
            tell(info, qzI18N::tr("Activating external patient"),
                 qzI18N::subst(qzI18N::tr("Cannot create new patient:\n\n [%s %s (%s), %s]\n\n%s"),
                               {record->firstnames, record->lastnames, record->gender().value_or(""),
                                dob_text(*record), what}));
            taken(std::nullopt);
        });
}

}  // namespace qzExternalPersonSources
