// Letters written by the office suite over its UNO bridge.

#include "qzFormsLetters.hpp"

#include "qzCfg.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzGuiBroker.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzOOoBridge.hpp"
#include "qzPersonPatient.hpp"
#include "qzShellAPI.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"

#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#ifndef QZ_OOO_BRIDGE_BUILD_DIR
#define QZ_OOO_BRIDGE_BUILD_DIR ""
#endif
#ifndef QZ_OOO_BRIDGE_INSTALL_DIR
#define QZ_OOO_BRIDGE_INSTALL_DIR ""
#endif
#ifndef QZ_OOO_BRIDGE_INSTALL_SUBDIR
#define QZ_OOO_BRIDGE_INSTALL_SUBDIR "lib/quorel"
#endif
#ifndef QZ_OOO_PROGRAM_DIR
#define QZ_OOO_PROGRAM_DIR "/usr/lib/libreoffice/program"
#endif

namespace fs = std::filesystem;

namespace qzForms {

std::vector<fs::path> ooo_bridge_candidates(const fs::path& program)
{
    std::vector<fs::path> out;
    if (!program.empty()) out.push_back(program.parent_path() / qzOOoBridge::k_module_file_name);
    if (const auto prefix = qzTools::installed_prefix(program))
        out.push_back(*prefix / QZ_OOO_BRIDGE_INSTALL_SUBDIR / qzOOoBridge::k_module_file_name);
    for (const char* dir : {QZ_OOO_BRIDGE_BUILD_DIR, QZ_OOO_BRIDGE_INSTALL_DIR}) {
        const fs::path d(dir);
        if (d.is_absolute() && std::find(out.begin(), out.end(), d / qzOOoBridge::k_module_file_name) == out.end())
            out.push_back(d / qzOOoBridge::k_module_file_name);
    }
    return out;
}

namespace {

const qzLog2::cLogger _log("qz.forms");

constexpr double k_default_settle_time = k_default_ooo_settle_time;
constexpr auto k_poll_interval = std::chrono::milliseconds(200);
constexpr const char* k_settle_time_option = k_ooo_settle_time_option;
constexpr const char* k_writer_filter = "writer8";  // ODF text document

// ---- loading the bridge ----------------------------------------------------------

struct cBridgeLoader {
    std::mutex mutex;
    qzOOoBridge::cBridge* bridge = nullptr;  // lives as long as the process
};
cBridgeLoader& loader()
{
    // Never destroyed: the runtime behind it has threads of its own that
    // may outlive the static destructors.
    static auto* l = new cBridgeLoader;
    return *l;
}

std::mutex& options_mutex()
{
    static std::mutex m;
    return m;
}
cOOoStartOptions& start_options()
{
    static cOOoStartOptions o;
    return o;
}

// "~" and "~/..." expanded, then made absolute.
fs::path expanded_absolute(const fs::path& filename)
{
    std::string p = filename.string();
    if (!p.empty() && p[0] == '~' && (p.size() == 1 || p[1] == '/')) {
        const char* home = std::getenv("HOME");
        p = std::string(home ? home : "") + p.substr(1);
    }
    return fs::absolute(p);
}

// The office's program directory: where the "soffice" on PATH really is.
std::optional<fs::path> located_office_dir()
{
    const auto found = qzShellAPI::find_executable("soffice");
    if (!found) {
        _log.warning("cannot find <soffice> in PATH");
        return std::nullopt;
    }
    std::error_code ec;
    const fs::path real = fs::canonical(*found, ec);
    if (ec) {
        _log.warning("cannot resolve <{}>: {}", found->string(), ec.message());
        return std::nullopt;
    }
    _log.info("office program directory: <{}>", real.parent_path().string());
    return real.parent_path();
}

void* load_module(std::string& errors)
{
    for (const auto& candidate : ooo_bridge_candidates(qzTools::executable_path())) {
        if (!fs::exists(candidate)) continue;
        if (void* h = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            _log.info("office bridge module: <{}>", candidate.string());
            return h;
        }
        const char* err = ::dlerror();
        errors += fmt::format("{}: {}; ", candidate.string(), err ? err : "unknown error");
    }
    if (errors.empty()) errors = "no bridge module found; ";
    return nullptr;
}

// The URE libraries of the office, loaded globally so that the module's
// own references to them resolve.
void preload_ure(const fs::path& program_dir)
{
    for (const char* lib : {"libuno_sal.so.3", "libuno_salhelpergcc3.so.3", "libuno_cppu.so.3",
                            "libuno_cppuhelpergcc3.so.3"}) {
        const fs::path p = program_dir / lib;
        if (!::dlopen(p.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
            const char* err = ::dlerror();
            _log.warning("cannot load <{}>: {}", p.string(), err ? err : "unknown error");
        }
    }
}

qzOOoBridge::cBridge& bridge()
{
    init_ooo();
    return *loader().bridge;
}

// ---- the pipe ----------------------------------------------------------------------

std::string random_pipe_name()
{
    std::array<unsigned char, 12> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot draw a random pipe name");
        }
        got += static_cast<std::size_t>(n);
    }
    std::string hex;
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return "uno-qz2ooo-" + hex;
}

// A new directory (mode 0700) in the process's temporary directory.
fs::path make_private_dir(const std::string& prefix)
{
    std::string tmpl = (qzTools::process_tmp_dir() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        throw fs::filesystem_error("cannot create a private directory", fs::path(tmpl),
                                   std::error_code(errno, std::generic_category()));
    return fs::path(tmpl);
}

void remove_private_dir(const fs::path& dir)
{
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) _log.warning("cannot remove <{}>: {}", dir.string(), ec.message());
}

// The offices this process started, for ending them with the program.
struct cStartedOffice {
    int pid = 0;
    std::string pipe;
    std::shared_ptr<std::atomic<bool>> ended;  // set by the reaping thread
};
struct cStartedOffices {
    std::mutex mutex;
    std::vector<cStartedOffice> offices;
};
cStartedOffices& started_offices()
{
    static auto* s = new cStartedOffices;  // never destroyed, as the loader
    return *s;
}

// One letter connects (and maybe starts the office) at a time: the
// connector's state is shared, and a second office started while the first
// one still starts would only hand its pipe over to it.
std::mutex& load_mutex()
{
    static std::mutex m;
    return m;
}

}  // namespace

void init_ooo()
{
    auto& l = loader();
    std::lock_guard lock(l.mutex);
    if (l.bridge) return;

    std::string errors;
    void* handle = load_module(errors);
    const auto office_dir = located_office_dir();
    if (!handle && office_dir) {
        _log.info("trying the office's runtime from <{}>", office_dir->string());
        preload_ure(*office_dir);
        handle = load_module(errors);
    }
    if (!handle) throw cOOoBridgeMissingError("cannot load the office bridge: " + errors);
    auto create = reinterpret_cast<qzOOoBridge::cCreateBridgeFn>(::dlsym(handle, qzOOoBridge::k_create_bridge_symbol));
    if (!create) throw cOOoBridgeMissingError("the office bridge module has no entry point");
    const std::string program_dir = office_dir ? office_dir->string() : std::string(QZ_OOO_PROGRAM_DIR);
    std::array<char, 1024> error{};
    qzOOoBridge::cBridge* b = create(program_dir.c_str(), error.data(), error.size());
    if (!b) throw cOOoBridgeMissingError(std::string("cannot start the office's UNO runtime: ") + error.data());
    // The runtime writes to its office's pipe without sparing itself the
    // signal: an office that went first would end the whole program, and
    // the user's unsaved work with it. Such a write now fails on its own;
    // programs started from here get the signal's default back.
    ::signal(SIGPIPE, SIG_IGN);
    l.bridge = b;
    _log.info("office bridge ready (runtime of <{}>)", program_dir);
}

bool ooo_bridge_loaded()
{
    auto& l = loader();
    std::lock_guard lock(l.mutex);
    return l.bridge != nullptr;
}

void set_ooo_start_options(cOOoStartOptions options)
{
    std::lock_guard lock(options_mutex());
    start_options() = std::move(options);
}

cOOoStartOptions ooo_start_options()
{
    std::lock_guard lock(options_mutex());
    return start_options();
}

// ---- the connection --------------------------------------------------------------

struct cOfficeLink {
    std::shared_ptr<qzOOoBridge::cOffice> office;
    std::atomic<bool> lost = false;  // set on the GUI thread, read by loading workers
    int next_id = 0;
    std::vector<std::pair<int, std::function<void()>>> on_lost;  // GUI thread

    int add_on_lost(std::function<void()> fn)
    {
        on_lost.emplace_back(++next_id, std::move(fn));
        return next_id;
    }
    void remove_on_lost(int id) { std::erase_if(on_lost, [id](const auto& e) { return e.first == id; }); }
    void report_lost()
    {
        if (lost) return;
        lost = true;
        _log.warning("the office has gone away");
        auto callbacks = std::move(on_lost);
        on_lost.clear();
        for (auto& [id, fn] : callbacks) fn();
    }
};

namespace {

std::shared_ptr<cOfficeLink> make_link(std::shared_ptr<qzOOoBridge::cOffice> office)
{
    auto link = std::make_shared<cOfficeLink>();
    link->office = std::move(office);
    // On a bridge thread: only hand over.
    link->office->set_on_lost([weak = std::weak_ptr<cOfficeLink>(link)] {
        qzGuiBroker::call_after([weak] {
            if (auto l = weak.lock()) l->report_lost();
        });
    });
    return link;
}

std::shared_ptr<cOfficeLink> try_connect(const std::string& pipe)
{
    try {
        return make_link(bridge().connect_pipe(pipe));
    } catch (const qzOOoBridge::cBridgeError& e) {
        if (e.kind() == qzOOoBridge::eBridgeErrorKind::no_connection) return nullptr;
        // The office's messages may name the pipe: it stays out of the log.
        std::string msg = e.what();
        for (auto at = msg.find(pipe); at != std::string::npos; at = msg.find(pipe))
            msg.replace(at, pipe.size(), "<pipe>");
        _log.warning("{}", msg);
        return nullptr;
    }
}

}  // namespace

cOOoConnectorState& qzOOoConnector::shared_state()
{
    // Never destroyed, for the reason the loader is not.
    static auto* s = new cOOoConnectorState;
    return *s;
}

qzOOoConnector::qzOOoConnector() : cBorg(shared_state())
{
    init_ooo();
    auto& s = state();
    const auto options = ooo_start_options();
    s.pipe_name = random_pipe_name();
    s.ooo_start_cmd = {options.program, "--invisible", "--norestore", "--nologo",
                       "--accept=pipe,name=" + s.pipe_name + ";urp;"};
    s.ooo_start_cmd.insert(s.ooo_start_cmd.end(), options.extra_args.begin(), options.extra_args.end());
    s.remote_context_uri = "uno:pipe,name=" + s.pipe_name + ";urp;StarOffice.ComponentContext";
    s.link.reset();
    s.office_pid.reset();
    _log.debug("office pipe <{}>", s.pipe_name);
    _log.debug("office start command <{}>", fmt::join(s.ooo_start_cmd, " "));
    _log.debug("office context URI <{}>", s.remote_context_uri);
}

double qzOOoConnector::ooo_startup_settle_time()
{
    if (const auto fixed = ooo_start_options().settle_time) return *fixed;
    try {
        const auto value = qzCfg::cCfgSQL().get2(k_settle_time_option, qzSurgery::qzCurrentPractice().active_workplace(),
                                                 "workplace", {.default_value = qzValue::cValue(k_default_settle_time)});
        if (value && !value->is_null()) return value->as_double();
    } catch (const std::exception& e) {
        _log.warning("cannot read <{}>, using {} s: {}", k_settle_time_option, k_default_settle_time, e.what());
    }
    return k_default_settle_time;
}

std::shared_ptr<cOfficeLink> qzOOoConnector::link()
{
    auto& s = state();
    if (s.link && !s.link->lost && s.link->office->alive()) return s.link;
    s.link.reset();
    if (auto link = try_connect(s.pipe_name)) {
        s.link = link;
        _log.info("connection seems established");
        return s.link;
    }
    _log.info("cannot connect to office, trying to start it");
    // The office's temporary files go into a directory of its own that goes
    // with the process started here, so that an office that is killed or
    // crashes leaves nothing behind.
    std::optional<fs::path> office_tmp;
    try {
        office_tmp = make_private_dir("office-");
    } catch (const fs::filesystem_error& e) {
        _log.warning("the office keeps the temporary directory of its environment: {}", e.what());
    }
    qzShellAPI::cBackgroundOptions start;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    if (office_tmp) start.environment = {"TMPDIR=" + office_tmp->string()};
    start.on_exit = [dir = office_tmp, ended] {
        *ended = true;
        if (dir) remove_private_dir(*dir);
    };
    s.office_pid = qzShellAPI::start_in_background(s.ooo_start_cmd, std::move(start));
    if (!s.office_pid) {
        if (office_tmp) remove_private_dir(*office_tmp);
        _log.error("cannot start the office (<{}>)", s.ooo_start_cmd.front());
        return nullptr;
    }
    {
        auto& started = started_offices();
        std::lock_guard lock(started.mutex);
        std::erase_if(started.offices, [](const cStartedOffice& o) { return o.ended->load(); });
        started.offices.push_back({.pid = *s.office_pid, .pipe = s.pipe_name, .ended = ended});
    }
    const double settle = ooo_startup_settle_time();
    _log.info("waiting up to {} s for the office (pid {})", settle, *s.office_pid);
    // Its first start on a workstation takes long (a quarter of a minute and
    // more): the user is told what the wait is for, from the GUI thread.
    qzGuiBroker::call_after(
        [msg = qzI18N::tr("Starting the office for the letter; its first start can take a minute ...")] {
            qzDispatcher::send_statustext(msg);
        });
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(settle));
    for (;;) {
        std::this_thread::sleep_for(k_poll_interval);
        if (auto link = try_connect(s.pipe_name)) {
            s.link = link;
            _log.info("connection seems established");
            return s.link;
        }
        if (std::chrono::steady_clock::now() >= until) break;
    }
    _log.error("cannot start (or connect to started) office within {} s", settle);
    return nullptr;
}

qzOOoBridge::cOffice* qzOOoConnector::desktop()
{
    auto l = link();
    return l ? l->office.get() : nullptr;
}

std::unique_ptr<qzOOoBridge::cDocument> qzOOoConnector::open_document(const fs::path& filename)
{
    auto* office = desktop();
    if (!office) {
        _log.error("cannot access office desktop");
        return nullptr;
    }
    const fs::path path = expanded_absolute(filename);
    try {
        return office->load(path.string());
    } catch (const qzOOoBridge::cBridgeError& e) {
        // nothing_loaded: the office refused without saying why (a lock
        // file of another office beside the file, a format it cannot read).
        _log.error("cannot open <{}> in the office: {}", path.string(), e.what());
        return nullptr;
    }
}

void qzOOoConnector::cleanup(bool force)
{
    auto& s = state();
    if (!s.link || s.link->lost || !s.link->office->alive()) {
        _log.info("no desktop, no cleanup");
        return;
    }
    try {
        if (!s.link->office->terminate()) _log.warning("the office refused to terminate (force: {})", force);
    } catch (const qzOOoBridge::cBridgeError& e) {
        _log.error("cannot terminate the office: {}", e.what());
    }
}

// ---- the letter --------------------------------------------------------------------

struct cOOoLetterState {
    fs::path template_file;
    std::string instance_type;
    cOOoConnectorState connection;  // as it was at opening
    std::shared_ptr<cOfficeLink> link;
    std::unique_ptr<qzOOoBridge::cDocument> doc;
    bool holds_lock = false;
    bool shows_window = false;
    bool listed = false;  // among the open letters
    std::optional<fs::path> saved_as;
    int lost_id = 0;

    void release_lock()
    {
        if (!holds_lock) return;
        holds_lock = false;
        qzPerson::qzCurrentPatient().set_locked(false);
    }
    // Forgets the document and everything tied to it.
    void forget_document();
};

namespace {

// The open letters, GUI thread only.
std::vector<std::weak_ptr<cOOoLetterState>>& letter_list()
{
    static auto* l = new std::vector<std::weak_ptr<cOOoLetterState>>;
    return *l;
}

}  // namespace

void cOOoLetterState::forget_document()
{
    if (link && lost_id) link->remove_on_lost(lost_id);
    lost_id = 0;
    doc.reset();
    link.reset();
    if (listed) {
        listed = false;
        std::erase_if(letter_list(), [this](const std::weak_ptr<cOOoLetterState>& w) {
            auto l = w.lock();
            return !l || l.get() == this;
        });
    }
}

cOOoLetter::cOOoLetter(fs::path template_file, std::string instance_type) : m(std::make_shared<cOOoLetterState>())
{
    m->template_file = std::move(template_file);
    m->instance_type = std::move(instance_type);
    init_ooo();
}

const fs::path& cOOoLetter::template_file() const { return m->template_file; }
const std::string& cOOoLetter::instance_type() const { return m->instance_type; }
bool cOOoLetter::is_open() const { return m->doc != nullptr; }
bool cOOoLetter::holds_patient_lock() const { return m->holds_lock; }
const cOOoConnectorState& cOOoLetter::connection() const { return m->connection; }
qzOOoBridge::cDocument* cOOoLetter::document() const { return m->doc.get(); }
bool cOOoLetter::shows_window() const { return m->shows_window; }
std::optional<fs::path> cOOoLetter::stored_file() const
{
    // Where the office has it now: the user may have stored it elsewhere.
    if (m->doc) {
        try {
            if (auto path = m->doc->location_path(); !path.empty()) return fs::path(path);
        } catch (const qzOOoBridge::cBridgeError& e) {
            _log.debug("the letter's document has no location: {}", e.what());
        }
    }
    return m->saved_as;
}
cOOoLetter::cOOoLetter(std::shared_ptr<cOOoLetterState> state) : m(std::move(state)) {}

bool cOOoLetter::open_in_ooo()
{
    if (m->holds_lock) {
        _log.warning("letter from <{}> is open already", m->template_file.string());
        return true;
    }
    return load_in_ooo() && attach();
}

bool cOOoLetter::load_in_ooo()
{
    if (m->doc) {
        _log.warning("letter from <{}> is loaded already", m->template_file.string());
        return true;
    }
    std::lock_guard lock(load_mutex());
    qzOOoConnector connector;
    m->connection = connector.state();
    m->connection.link.reset();  // the letter's own link is m->link
    auto doc = connector.open_document(m->template_file);
    m->connection.office_pid = connector.office_pid();
    if (!doc) {
        _log.error("cannot open document in office");
        return false;
    }
    m->link = connector.state().link;
    m->doc = std::move(doc);
    if (const auto fixed = ooo_start_options().screen_windows) {
        m->shows_window = *fixed;
    } else {
        try {
            m->shows_window = m->doc->has_screen_window();
        } catch (const qzOOoBridge::cBridgeError& e) {
            // Nobody could close a letter that is never shown: better filed unseen.
            _log.warning("cannot tell whether the office shows windows, taking it does not: {}", e.what());
            m->shows_window = false;
        }
    }
    if (!m->shows_window) _log.warning("the office shows no windows here (headless, or no window plugin installed)");
    return true;
}

bool cOOoLetter::attach()
{
    if (!m->doc) throw std::logic_error("attach(): the letter is not loaded");
    if (m->holds_lock) return true;
    // A link lost already has run its callbacks: one added now would never run.
    if (m->link->lost || !m->link->office->alive()) {
        _log.error("the office went away before the letter from <{}> was opened", m->template_file.string());
        m->forget_document();
        return false;
    }
    qzPerson::qzCurrentPatient().set_locked(true);
    m->holds_lock = true;
    m->listed = true;
    letter_list().push_back(m);

    // Both notices arrive on a bridge thread; the letter is changed on the
    // GUI thread only. The state is held until the notice is handled.
    m->lost_id = m->link->add_on_lost([state = m] {
        if (!state->doc) return;
        _log.warning("the office went away while the letter from <{}> was open", state->template_file.string());
        state->lost_id = 0;  // the link drops its callbacks itself
        state->forget_document();
        state->release_lock();
    });
    try {
        m->doc->add_close_listener([state = m] {
            qzGuiBroker::call_after([state] {
                if (!state->doc) return;  // closed by us, or the office is gone
                cOOoLetter letter(state);
                letter.on_disposed_by_ooo();
            });
        });
    } catch (const qzOOoBridge::cBridgeError& e) {
        _log.error("cannot listen to the letter's document: {}", e.what());
        close_in_ooo();
        return false;
    }
    return true;
}

void cOOoLetter::show(bool visible)
{
    if (!m->doc) throw std::logic_error("show(): the letter is not open");
    m->doc->show(visible);
}

void cOOoLetter::replace_placeholders(cPlaceholderSource& handler, bool old_style_too)
{
    if (!m->doc) throw std::logic_error("replace_placeholders(): the letter is not open");
    auto lookup = [&handler](const std::string& placeholder) -> std::optional<std::string> {
        try {
            if (auto value = handler.value_of(placeholder)) return value->text;
            _log.warning("no value for placeholder [{}]", placeholder);
        } catch (const std::exception& e) {
            _log.error("cannot fill placeholder [{}]: {}", placeholder, e.what());
        } catch (...) {
            _log.error("cannot fill placeholder [{}]", placeholder);
        }
        return std::nullopt;
    };
    // Whole words as the office sees them: "$<" and ">$" are no word
    // characters, so a placeholder is a match only when the expression may
    // start and end there; see the tests.
    const int n = m->doc->replace_matches(handler.placeholder_regex(), true, [&](const std::string& match) {
        if (auto value = lookup(match)) return *value;
        return qzI18N::subst(qzI18N::tr("error with placeholder [%s]"), {match});
    });
    _log.debug("replaced {} placeholder(s)", n);
    if (!old_style_too) return;
    const int fields = m->doc->replace_jump_edits(lookup);
    _log.debug("filled {} old-style field(s)", fields);
}

void cOOoLetter::save_in_ooo(const std::optional<fs::path>& filename)
{
    if (!m->doc) throw std::logic_error("save_in_ooo(): the letter is not open");
    if (!filename) {
        m->doc->store();
        return;
    }
    const fs::path target = expanded_absolute(*filename);
    m->doc->store_to(target.string(), k_writer_filter);
    m->saved_as = target;
}

void cOOoLetter::close_in_ooo()
{
    if (!m->doc) {
        _log.debug("letter from <{}> is not open", m->template_file.string());
        return;
    }
    try {
        m->doc->remove_close_listener();
        m->doc->dispose();
    } catch (const qzOOoBridge::cBridgeError& e) {
        _log.warning("cannot close the letter's document: {}", e.what());
    }
    m->forget_document();
    m->release_lock();
}

void cOOoLetter::hand_in()
{
    if (!m->doc) throw std::logic_error("hand_in(): the letter is not open");
    try {
        m->doc->dispose();
    } catch (const qzOOoBridge::cBridgeError& e) {
        _log.error("the office cannot close the letter's document, handing it on from here: {}", e.what());
        on_disposed_by_ooo();
    }
}

void cOOoLetter::on_disposed_by_ooo()
{
    if (!m->doc) {
        _log.debug("letter from <{}> is not open", m->template_file.string());
        return;
    }
    std::string path;
    try {
        path = m->doc->location_path();
    } catch (const qzOOoBridge::cBridgeError& e) {
        _log.debug("the disposed document has no location: {}", e.what());
    }
    if (path.empty() && m->saved_as) path = m->saved_as->string();
    m->forget_document();
    if (path.empty()) {
        _log.warning("letter from <{}> closed without being stored: nothing to import", m->template_file.string());
        m->release_lock();
        return;
    }
    qzDispatcher::sweep();
    const bool has_receiver = qzDispatcher::has_receivers<qzDispatcher::cImportDocumentFromFile>();
    // The receiver gives the lock back once it has filed the letter.
    if (has_receiver) m->holds_lock = false;
    qzDispatcher::send(qzDispatcher::cImportDocumentFromFile{
        .filename = path, .document_type = m->instance_type, .unlock_patient = true});
    if (!has_receiver) {
        _log.warning("nobody imports <{}>: unlocking the patient here", path);
        m->release_lock();
    }
}

std::vector<cOOoLetter> open_letters()
{
    std::vector<cOOoLetter> out;
    for (const auto& w : letter_list())
        if (auto state = w.lock(); state && state->doc) out.push_back(cOOoLetter(state));
    return out;
}

void end_started_offices()
{
    std::vector<cStartedOffice> running;
    {
        auto& started = started_offices();
        std::lock_guard lock(started.mutex);
        // Reaped, its process is gone even before the reaper has told.
        for (const auto& o : started.offices)
            if (!o.ended->load() && ::kill(o.pid, 0) == 0) running.push_back(o);
        started.offices.clear();
    }
    for (const auto& o : running) {
        std::shared_ptr<qzOOoBridge::cOffice> office;
        try {
            office = bridge().connect_pipe(o.pipe);
        } catch (const qzOOoBridge::cBridgeError&) {
            // Its message may name the pipe: it stays out of the log.
        }
        if (!office) {
            _log.warning("the office (pid {}) never answered, ending it", o.pid);
            ::kill(-o.pid, SIGTERM);
            continue;
        }
        try {
            if (office->terminate())
                _log.info("the office (pid {}) ends", o.pid);
            else
                _log.warning("the office (pid {}) refused to end: it holds documents of the user", o.pid);
        } catch (const qzOOoBridge::cBridgeError& e) {
            _log.error("cannot end the office (pid {}): {}", o.pid, e.what());
        }
    }
}

}  // namespace qzForms
