#include "qzLog2.hpp"
#include "qzLog2Files.hpp"

#include "qzFd.hpp"
#include "qzUtf8.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <link.h>
#include <locale.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeinfo>
#include <unordered_map>

namespace qzLog2 {

namespace {

const cLogger _log("qz.logging");

std::mutex g_mutex;  // serialises writers: two messages never interleave
int g_fd = -1;
std::filesystem::path g_path;
std::atomic<int> g_level{static_cast<int>(eLevel::debug)};

// ---------------------------------------------------------------- line format

// Finds the bare function name in a compiler signature such as
// "void ns::cls::fn(int) const [with T = int]" -> "fn".
std::string_view bare_function(std::string_view sig)
{
    if (auto with = sig.find(" [with "); with != std::string_view::npos) sig = sig.substr(0, with);
    // The parameter list is the last parenthesised group at nesting depth 0
    // of templates; everything after it are qualifiers.
    int depth = 0;
    std::size_t close = std::string_view::npos;
    for (std::size_t i = sig.size(); i-- > 0;) {
        char c = sig[i];
        if (c == '>') ++depth;
        else if (c == '<') --depth;
        else if (c == ')' && depth == 0) { close = i; break; }
    }
    if (close != std::string_view::npos) {
        int parens = 0;
        for (std::size_t i = close + 1; i-- > 0;) {
            if (sig[i] == ')') ++parens;
            else if (sig[i] == '(' && --parens == 0) { sig = sig.substr(0, i); break; }
        }
    }
    // Drop the return type and the qualifying scopes, both at depth 0.
    depth = 0;
    for (std::size_t i = sig.size(); i-- > 0;) {
        char c = sig[i];
        if (c == '>' || c == ')') ++depth;
        else if (c == '<' || c == '(') --depth;
        else if (depth == 0 && (c == ' ' || (c == ':' && i > 0 && sig[i - 1] == ':'))) {
            // "operator<" and friends keep their symbol.
            auto name = sig.substr(i + 1);
            if (!name.empty()) return name;
        }
    }
    return sig;
}

#ifndef QZ_SOURCE_ROOT
#define QZ_SOURCE_ROOT ""
#endif
#ifndef QZ_BUILD_ROOT
#define QZ_BUILD_ROOT ""
#endif

// Each log line names its source: worked out once per source file.
std::string relative_source(const char* file)
{
    static std::shared_mutex mutex;
    static std::unordered_map<std::string_view, std::string> names;
    const std::string_view key(file);
    {
        std::shared_lock lock(mutex);
        if (auto it = names.find(key); it != names.end()) return it->second;
    }
    std::string name = source_name(key, QZ_SOURCE_ROOT, QZ_BUILD_ROOT);
    std::unique_lock lock(mutex);
    return names.emplace(key, std::move(name)).first->second;
}

std::string timestamp_now()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// `utf8` (well-formed) as one line: the control characters (C0, DEL, the C1
// range) and the Unicode line and paragraph separators become visible
// escapes. A value can thus never start a line of its own that reads like an
// entry of the log; everything else, any script's letters included, stays.
std::string escape_controls(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(utf8[i]); };
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = byte(i);
        if (c < 0x20 || c == 0x7F) {
            switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += fmt::format("\\x{:02X}", c);
            }
        } else if (c == 0xC2 && i + 1 < utf8.size() && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) {
            out += fmt::format("\\u{:04X}", byte(i + 1));
            ++i;
        } else if (c == 0xE2 && i + 2 < utf8.size() && byte(i + 1) == 0x80 &&
                   (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
            out += fmt::format("\\u{:04X}", 0x2000 + byte(i + 2) - 0x80);
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string one_line(std::string_view text)
{
    return escape_controls(qzUtf8::replace_invalid(text));
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// ---------------------------------------------------------------- encodings

struct cIconv {
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    cIconv(const char* to, const char* from) : cd(::iconv_open(to, from)) {}
    ~cIconv() { if (ok()) ::iconv_close(cd); }
    cIconv(const cIconv&) = delete;
    cIconv& operator=(const cIconv&) = delete;
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

bool is_utf8_name(std::string_view enc)
{
    std::string n;
    for (char c : enc)
        if (c != '-' && c != '_') n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n == "utf8";
}

bool is_ascii_name(std::string_view enc)
{
    return enc == "ANSI_X3.4-1968" || enc == "ASCII" || enc == "US-ASCII" || enc == "ascii";
}

bool can_convert(const std::string& enc)
{
    return !enc.empty() && cIconv("UTF-8", enc.c_str()).ok();
}

std::shared_mutex g_enc_mutex;
std::string g_encoding = "UTF-8";
std::string g_encoding_origin = "default";

struct cEncodingChoice {
    std::string encoding;
    std::string origin;
};

cEncodingChoice detect_encoding()
{
    if (const char* cs = ::nl_langinfo(CODESET); cs && *cs && !is_ascii_name(cs) && can_convert(cs))
        return {cs, "codeset of the process locale"};
    if (const char* name = ::setlocale(LC_CTYPE, nullptr)) {
        std::string_view n = name;
        if (auto dot = n.find('.'); dot != std::string_view::npos) {
            auto cs = n.substr(dot + 1);
            cs = cs.substr(0, cs.find('@'));
            if (std::string enc(cs); can_convert(enc)) return {enc, fmt::format("locale name <{}>", n)};
        }
    }
    if (locale_t env = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr))) {
        std::string enc = ::nl_langinfo_l(CODESET, env);
        ::freelocale(env);
        if (can_convert(enc)) return {enc, "recommended by the environment's locale"};
    }
    if (const char* cs = ::nl_langinfo(CODESET); cs && can_convert(cs)) return {cs, "codeset of the process locale"};
    return {"UTF-8", "fallback"};
}

std::string decode_with(std::string_view bytes, const std::string& encoding)
{
    if (is_utf8_name(encoding)) return qzUtf8::replace_invalid(bytes);
    cIconv conv("UTF-8", encoding.c_str());
    if (!conv.ok()) return qzUtf8::replace_invalid(bytes);
    std::string out;
    std::string buf(4 * bytes.size() + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* o = buf.data();
        std::size_t o_left = buf.size();
        std::size_t r = ::iconv(conv.cd, &in, &in_left, &o, &o_left);
        out.append(buf.data(), static_cast<std::size_t>(o - buf.data()));
        if (r != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) continue;
        // Invalid or truncated sequence: mark it and go on after the byte.
        out.append(masked);
        ++in;
        --in_left;
        ::iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
    }
    char* o = buf.data();
    std::size_t o_left = buf.size();
    ::iconv(conv.cd, nullptr, nullptr, &o, &o_left);
    out.append(buf.data(), static_cast<std::size_t>(o - buf.data()));
    return out;
}

// ---------------------------------------------------------------- the file

std::filesystem::path home_dir()
{
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    struct passwd pw {};
    struct passwd* res = nullptr;
    std::array<char, 4096> buf{};
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
        return res->pw_dir;
    return std::filesystem::current_path();
}

[[noreturn]] void refuse(const std::filesystem::path& file, std::string_view why)
{
    throw std::runtime_error(fmt::format("cannot use log file <{}>: {}", file.string(), why));
}

using qzFd::cFd;

// The file is opened relative to its checked directory so that the
// directory cannot be swapped between the check and the open.
int open_safely(const std::filesystem::path& file)
{
    const auto dir = file.parent_path();
    const auto name = file.filename();
    if (name.empty() || name == "." || name == "..") refuse(file, "no file name");
    cFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0) refuse(file, fmt::format("directory: {}", std::strerror(errno)));
    struct stat ds {};
    if (::fstat(dfd.get(), &ds) != 0 || !S_ISDIR(ds.st_mode)) refuse(file, "not in a directory");
    if (ds.st_uid != ::geteuid() && ds.st_uid != 0) refuse(file, "the directory belongs to another user");
    if ((ds.st_mode & S_IWOTH) && !(ds.st_mode & S_ISVTX))
        refuse(file, "anyone may replace files in the directory");
    if ((ds.st_mode & S_IWGRP) && !(ds.st_mode & S_ISVTX))
        refuse(file, "the directory's group may replace files in it");

    int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    cFd fd(::openat(dfd.get(), name.c_str(), flags | O_CREAT | O_EXCL, 0600));
    if (fd.get() < 0 && errno == EEXIST) {
        fd.reset(::openat(dfd.get(), name.c_str(), flags));
        if (fd.get() < 0) {
            if (errno == ELOOP) refuse(file, "it is a symbolic link");
            refuse(file, std::strerror(errno));
        }
        struct stat fs {};
        if (::fstat(fd.get(), &fs) != 0 || !S_ISREG(fs.st_mode)) refuse(file, "not a plain file");
        if (fs.st_uid != ::geteuid()) refuse(file, "the file belongs to another user");
        if (fs.st_nlink != 1) refuse(file, "the file has further hard links");
        if (::ftruncate(fd.get(), 0) != 0) refuse(file, std::strerror(errno));
    } else if (fd.get() < 0) {
        refuse(file, std::strerror(errno));
    }
    // Exactly 0600 whatever the umask or an older file said.
    if (::fchmod(fd.get(), 0600) != 0) refuse(file, std::strerror(errno));
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd.release();
}

void make_default_dir(const std::filesystem::path& dir)
{
    std::error_code ec;
    auto st = std::filesystem::status(dir, ec);
    if (std::filesystem::exists(st)) {
        if (!std::filesystem::is_directory(st))
            throw std::runtime_error(fmt::format("log directory <{}> exists but is not a directory", dir.string()));
        return;
    }
    std::filesystem::create_directories(dir.parent_path());
    // Private from its first moment: the logs hold patient data.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::filesystem::filesystem_error("cannot create the log directory", dir,
                                                std::error_code(errno, std::generic_category()));
    // Whatever the umask: a directory the group could write to is refused.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

// The program's name as the default log file's starts with it.
std::string log_base_name(const std::vector<std::string>& argv)
{
    if (!argv.empty()) {
        auto stem = std::filesystem::path(argv[0]).filename().stem().string();
        if (!stem.empty()) return stem;
    }
    return "quorel";
}

std::atomic<bool> g_inited{false};

// ---------------------------------------------------------------- stacks

constexpr int kMaxFrames = 64;

struct cThrowRecord {
    const void* object = nullptr;
    int depth = 0;
    std::array<void*, kMaxFrames> frames{};
};

// The stacks of the last throws, newest at g_throw_next - 1. A live
// exception object cannot share its address with a later throw, so the
// newest record for an address belongs to the exception still alive there.
std::mutex g_throw_mutex;
std::array<cThrowRecord, 16> g_throws;
std::size_t g_throw_next = 0;

// `thrower` is the return address into the function that threw: the frames
// before it (this recorder, the hook, a sanitizer's wrappers) are dropped.
void record_throw(const void* object, void* thrower)
{
    cThrowRecord rec;
    rec.object = object;
    rec.depth = ::backtrace(rec.frames.data(), kMaxFrames);
    auto first = std::find(rec.frames.begin(), rec.frames.begin() + rec.depth, thrower);
    if (first != rec.frames.begin() + rec.depth) {
        std::copy(first, rec.frames.begin() + rec.depth, rec.frames.begin());
        rec.depth -= static_cast<int>(first - rec.frames.begin());
    }
    std::lock_guard lock(g_throw_mutex);
    g_throws[g_throw_next % g_throws.size()] = rec;
    ++g_throw_next;
}

const void* thrown_object(const std::exception_ptr& ep)
{
#if defined(__GLIBCXX__)
    // libstdc++'s exception_ptr is the address of the thrown object.
    static_assert(sizeof(std::exception_ptr) == sizeof(void*));
    const void* p = nullptr;
    std::memcpy(&p, &ep, sizeof p);
    return p;
#else
    (void)ep;
    return nullptr;
#endif
}

std::optional<cThrowRecord> find_throw(const std::exception_ptr& ep)
{
    const void* obj = thrown_object(ep);
    if (!obj) return std::nullopt;
    std::lock_guard lock(g_throw_mutex);
    std::size_t n = std::min(g_throw_next, g_throws.size());
    for (std::size_t k = 1; k <= n; ++k) {
        const auto& rec = g_throws[(g_throw_next - k) % g_throws.size()];
        if (rec.object == obj) return rec;
    }
    return std::nullopt;
}

std::string demangle(const char* name)
{
    if (!name) return {};
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && d ? std::string(d.get()) : std::string(name);
}

struct cFrame {
    std::string function = "??";
    std::string file = "??";
    std::string line = "?";
};

const std::filesystem::path& self_exe()
{
    static const std::filesystem::path exe = [] {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::filesystem::path("??") : p;
    }();
    return exe;
}

// The function symbols of one module's symbol table (.symtab), which also
// names what the dynamic symbols leave out: functions of this file only,
// and the parts that the compiler moved away from their function (the
// throw of a function sits in its ".cold" part). Only the table is read,
// a small part of the file and never its debugging data.
class cSymbolTable {
public:
    // An empty table when the file has none (a stripped library) or is no
    // ELF file of this process's kind.
    static cSymbolTable read(const std::string& file)
    {
        cSymbolTable table;
        cFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return table;
        ElfW(Ehdr) eh{};
        if (!read_at(fd.get(), &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
            eh.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
            eh.e_shentsize != sizeof(ElfW(Shdr)) || eh.e_shnum == 0)
            return table;
        std::vector<ElfW(Shdr)> sections(eh.e_shnum);
        if (!read_at(fd.get(), sections.data(), sections.size() * sizeof(ElfW(Shdr)), eh.e_shoff)) return table;
        const auto symtab = std::find_if(sections.begin(), sections.end(),
                                         [](const ElfW(Shdr)& sh) { return sh.sh_type == SHT_SYMTAB; });
        if (symtab == sections.end() || symtab->sh_link >= sections.size() ||
            sections[symtab->sh_link].sh_type != SHT_STRTAB)
            return table;
        const auto& strtab = sections[symtab->sh_link];
        constexpr std::size_t kLimit = 256u << 20;  // a damaged header must not make us read gigabytes
        if (symtab->sh_size > kLimit || strtab.sh_size > kLimit) return table;
        std::vector<ElfW(Sym)> symbols(symtab->sh_size / sizeof(ElfW(Sym)));
        table.m_names.resize(strtab.sh_size);
        if (!read_at(fd.get(), symbols.data(), symbols.size() * sizeof(ElfW(Sym)), symtab->sh_offset) ||
            !read_at(fd.get(), table.m_names.data(), table.m_names.size(), strtab.sh_offset))
            return {};
        for (const auto& sym : symbols) {
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF || sym.st_value == 0 ||
                sym.st_name >= table.m_names.size())
                continue;
            table.m_functions.push_back({sym.st_value, sym.st_size, sym.st_name});
        }
        std::sort(table.m_functions.begin(), table.m_functions.end(),
                  [](const cFunction& a, const cFunction& b) { return a.start < b.start; });
        return table;
    }

    // The raw name of the function that holds `addr` (in the module's own
    // addresses), or null.
    const char* find(std::uintptr_t addr) const
    {
        auto it = std::upper_bound(m_functions.begin(), m_functions.end(), addr,
                                   [](std::uintptr_t a, const cFunction& f) { return a < f.start; });
        if (it == m_functions.begin()) return nullptr;
        --it;
        if (addr >= it->start + std::max<std::uintptr_t>(it->size, 1)) return nullptr;
        return m_names.c_str() + it->name;
    }

private:
    static bool read_at(int fd, void* into, std::size_t size, off_t offset)
    {
        auto* p = static_cast<char*>(into);
        while (size > 0) {
            ssize_t n = ::pread(fd, p, size, offset);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            size -= static_cast<std::size_t>(n);
            offset += n;
        }
        return true;
    }

    struct cFunction {
        std::uintptr_t start;
        std::uintptr_t size;
        std::size_t name;
    };
    std::vector<cFunction> m_functions;
    std::string m_names;  // NUL-separated, as in the file
};

std::mutex g_symtab_mutex;
std::vector<std::pair<std::string, std::shared_ptr<const cSymbolTable>>> g_symtabs;  // read once per module

std::shared_ptr<const cSymbolTable> symbol_table(const std::string& module)
{
    std::lock_guard lock(g_symtab_mutex);
    for (const auto& [name, table] : g_symtabs)
        if (name == module) return table;
    // The program itself through /proc: the very file that runs, even when
    // an update has replaced it on disk meanwhile.
    auto table = std::make_shared<const cSymbolTable>(
        cSymbolTable::read(module == self_exe().string() ? std::string("/proc/self/exe") : module));
    g_symtabs.emplace_back(module, table);
    return table;
}

// Names the frames from what the process itself holds: the dynamic symbol
// around each address (the program is linked with its symbols exported),
// else the module's symbol table; the module and the offset into it give
// the source line afterwards (addr2line -e <module> <offset>). No program is
// run and no debugging data read: an error is logged at once, however large
// the program and its debugging data are.
std::vector<cFrame> symbolize(const std::vector<void*>& frames)
{
    std::vector<cFrame> result(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Return addresses point after the call, past the end of the
        // function when the call does not return (a throw): name the call.
        const void* call = static_cast<const char*>(frames[i]) - 1;
        Dl_info info{};
        link_map* lm = nullptr;
        if (!::dladdr1(call, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) || !info.dli_fbase) {
            result[i].file = fmt::format("{}", frames[i]);
            continue;
        }
        const std::string module = lm && lm->l_name && lm->l_name[0] ? std::string(lm->l_name) : self_exe().string();
        auto addr = reinterpret_cast<std::uintptr_t>(call);
        const auto* eh = static_cast<const ElfW(Ehdr)*>(info.dli_fbase);
        if (eh->e_type == ET_DYN) addr -= reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        if (info.dli_sname) {
            result[i].function = demangle(info.dli_sname);
        } else if (const char* name = symbol_table(module)->find(addr)) {
            result[i].function = demangle(name);
        }
        result[i].file = fmt::format("{}+{:#x}", module, addr);
    }
    return result;
}

// The frames of the throw of `ep`, outermost first; `from_throw` tells
// whether they are those of the throw or, failing that, of the caller.
std::vector<cFrame> stack_of(const std::exception_ptr& ep, bool& from_throw)
{
    std::vector<void*> frames;
    if (auto rec = find_throw(ep)) {
        frames.assign(rec->frames.begin(), rec->frames.begin() + rec->depth);
        from_throw = true;
    } else {
        std::array<void*, kMaxFrames> now{};
        int n = ::backtrace(now.data(), kMaxFrames);
        frames.assign(now.begin() + std::min(n, 2), now.begin() + n);  // skip this module's own frames
        from_throw = false;
    }
    std::reverse(frames.begin(), frames.end());
    return symbolize(frames);
}

}  // namespace

// ================================================================ levels, lines

std::string_view level_name(eLevel level)
{
    switch (level) {
    case eLevel::debug: return "DEBUG";
    case eLevel::info: return "INFO";
    case eLevel::warning: return "WARNING";
    case eLevel::error: return "ERROR";
    case eLevel::critical: return "CRITICAL";
    }
    return "UNKNOWN";
}

void set_level(eLevel level) { g_level.store(static_cast<int>(level)); }
eLevel get_level() { return static_cast<eLevel>(g_level.load()); }
bool enabled(eLevel level) { return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed); }

namespace {

// The entry's head line, then its continuation lines (only the logger adds
// those: the description and the stack of an exception), each indented so
// that nothing but a head line starts at the left margin.
std::string entry_text(std::string_view when, eLevel level, std::string_view logger, std::string_view message,
                       const std::vector<std::string>& continuation, const std::source_location& where)
{
    std::string text = fmt::format("{}  {:<8}  {} ({}::{}() #{}): {}", when, level_name(level), one_line(logger),
                                   one_line(relative_source(where.file_name())),
                                   one_line(bare_function(where.function_name())), where.line(), one_line(message));
    for (const auto& c : continuation) {
        text += "\n  ";
        text += one_line(c);
    }
    return text;
}

void write_entry(eLevel level, std::string_view logger, std::string_view message,
                 const std::vector<std::string>& continuation, const std::source_location& where)
{
    if (!enabled(level)) return;
    std::string text = entry_text(timestamp_now(), level, logger, message, continuation, where);
    text += '\n';
    std::lock_guard lock(g_mutex);
    if (g_fd >= 0) {
        // Nothing in logging reports errors to the user.
        (void)write_all(g_fd, text);
    } else if (level >= eLevel::warning) {
        (void)write_all(STDERR_FILENO, text);
    }
}

}  // namespace

std::string format_line(std::string_view when, eLevel level, std::string_view logger,
                        std::string_view message, const std::source_location& where)
{
    return entry_text(when, level, logger, message, {}, where);
}

void write(eLevel level, std::string_view logger, std::string_view message,
           const std::source_location& where)
{
    write_entry(level, logger, message, {}, where);
}

void cLogger::write_with_exception(eLevel level, std::string message,
                                   const std::source_location& where) const
{
    if (!enabled(level)) return;
    std::vector<std::string> continuation;
    if (auto ep = std::current_exception()) {
        continuation.push_back(describe_exception(ep));
        bool from_throw = false;
        auto frames = stack_of(ep, from_throw);
        continuation.emplace_back(from_throw ? "stack of the throw, outermost frame first:"
                                             : "stack of the handler (the throw's is not known), outermost frame first:");
        for (const auto& f : frames)
            continuation.push_back(fmt::format("  {} in {} at line {}", mask_password(f.function), f.file, f.line));
    }
    write_entry(level, m_name, message, continuation, where);
}

// ================================================================ the file

// ================================================================ source names

namespace {

// `path` below `root` as a relative path, or empty.
std::filesystem::path below(const std::filesystem::path& path, const std::filesystem::path& root)
{
    if (root.empty() || !path.is_absolute()) return {};
    auto rel = path.lexically_normal().lexically_relative(root);
    if (rel.empty() || rel == "." || *rel.begin() == "..") return {};
    return rel;
}

std::filesystem::path without_trailing_separator(std::string_view dir)
{
    std::filesystem::path p = std::filesystem::path(dir).lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p;
}

}  // namespace

std::string source_name(std::string_view file, std::string_view source_root, std::string_view build_root)
{
    namespace fs = std::filesystem;
    const fs::path root = without_trailing_separator(source_root);
    if (fs::path(file).is_absolute()) {
        if (auto rel = below(fs::path(file), root); !rel.empty()) return rel.generic_string();
        return std::string(file);
    }
    std::string_view rest = file;
    int ups = 0;
    for (;;) {
        if (rest.starts_with("./")) {
            rest.remove_prefix(2);
        } else if (rest.starts_with("../")) {
            rest.remove_prefix(3);
            ++ups;
        } else {
            break;
        }
    }
    if (!build_root.empty()) {
        // The compiler ran in the build directory (Ninja) or `depth` levels
        // below it (a generator that runs it per folder): going up `ups`
        // levels from there is going up `ups - depth` levels from the build
        // directory. The shallowest working directory that lands in the
        // checkout wins.
        const fs::path build = without_trailing_separator(build_root);
        for (int depth = 0; depth <= ups; ++depth) {
            fs::path base = build;
            for (int i = 0; i < ups - depth; ++i) base = base.parent_path();
            if (auto rel = below(base / fs::path(rest), root); !rel.empty()) return rel.generic_string();
        }
    }
    return std::string(rest);
}

// ================================================================ earlier logs

std::vector<std::filesystem::path> remove_old_logs(const std::filesystem::path& dir, std::string_view base,
                                                   const std::filesystem::path& current,
                                                   std::chrono::system_clock::time_point now,
                                                   const cLogRetention& retention)
{
    namespace fs = std::filesystem;
    struct cEarlier {
        fs::path file;
        std::time_t mtime;
    };
    std::vector<cEarlier> earlier;
    const std::string prefix = std::string(base) + "-";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".log")) continue;
        const std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size() - 4);
        long pid = 0;
        const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (digits.empty() || err != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
        if (entry.path() == current || entry.path().filename() == current.filename()) continue;
        struct stat st {};
        // Not through a link, not another user's, nothing but a plain file.
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // The log of a client that still runs stays, whatever its age.
        if (pid <= std::numeric_limits<pid_t>::max() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
            continue;
        earlier.push_back({entry.path(), st.st_mtime});
    }
    std::sort(earlier.begin(), earlier.end(), [](const cEarlier& a, const cEarlier& b) {
        return a.mtime != b.mtime ? a.mtime > b.mtime : a.file > b.file;
    });
    const std::time_t oldest = std::chrono::system_clock::to_time_t(now - retention.max_age);
    std::vector<fs::path> removed;
    for (std::size_t i = 0; i < earlier.size(); ++i) {
        if (i < retention.keep && earlier[i].mtime >= oldest) continue;
        if (fs::remove(earlier[i].file, ec)) removed.push_back(earlier[i].file);
    }
    return removed;
}

// ================================================================ the file

cLogfileChoice choose_logfile(const std::vector<std::string>& argv, const std::filesystem::path& home,
                              const std::filesystem::path& cwd, long pid)
{
    const std::string base = log_base_name(argv);
    const std::string default_name = fmt::format("{}-{}.log", base, pid);
    for (std::size_t i = 1; i < argv.size(); ++i) {
        std::string_view arg = argv[i];
        if (!arg.starts_with("--log-file=")) continue;
        std::string value(arg.substr(arg.find('=') + 1));
        auto slash = value.rfind('/');
        std::string dir = slash == std::string::npos ? std::string() : value.substr(0, slash + 1);
        std::string name = slash == std::string::npos ? value : value.substr(slash + 1);
        if (name.empty()) name = default_name;
        std::filesystem::path d;
        if (dir == "~" || dir.starts_with("~/")) d = home / dir.substr(std::min<std::size_t>(dir.size(), 2));
        else if (dir.empty()) d = cwd;
        else d = dir;
        if (d.is_relative()) d = cwd / d;
        return {(d / name).lexically_normal(), false};
    }
    return {(home / ("." + base) / default_name).lexically_normal(), true};
}

void open_file(const std::filesystem::path& file)
{
    auto abs = std::filesystem::absolute(file).lexically_normal();
    int fd = open_safely(abs);
    int old = -1;
    {
        std::lock_guard lock(g_mutex);
        old = g_fd;
        g_fd = fd;
        g_path = abs;
    }
    if (old >= 0) ::close(old);
}

void init(const std::vector<std::string>& argv)
{
    if (g_inited.exchange(true)) return;
    {
        auto choice = detect_encoding();
        std::unique_lock lock(g_enc_mutex);
        g_encoding = choice.encoding;
        g_encoding_origin = choice.origin;
    }
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    const auto home = home_dir();
    auto choice = choose_logfile(argv, home, cwd, static_cast<long>(::getpid()));
    std::string problem;
    if (!choice.is_default) {
        try {
            open_file(choice.file);
        } catch (const std::exception& e) {
            problem = e.what();
            choice = choose_logfile(argv.empty() ? argv : std::vector<std::string>{argv[0]}, home, cwd,
                                    static_cast<long>(::getpid()));
        }
    }
    if (choice.is_default) {
        make_default_dir(choice.file.parent_path());
        open_file(choice.file);
    }
    if (!problem.empty()) {
        std::string notice = fmt::format("{}; logging to <{}> instead\n", problem, choice.file.string());
        (void)write_all(STDERR_FILENO, notice);
    }
    _log.critical("-------- start of logging ------------------------------");
    _log.info("log file is <{}>", logfile_name().string());
    _log.info("log level is [{}]", level_name(get_level()));
    _log.info("log file encoding is <utf8>");
    {
        std::shared_lock lock(g_enc_mutex);
        _log.info("byte string encoding is <{}> ({})", g_encoding, g_encoding_origin);
    }
    if (!problem.empty()) _log.error("{}", problem);
    // One file per start: those of earlier starts are kept in bounds where
    // the log goes under its default name (a file the user named is theirs).
    const std::string base = log_base_name(argv);
    if (choice.file.filename() == fmt::format("{}-{}.log", base, ::getpid())) {
        const auto removed =
            remove_old_logs(choice.file.parent_path(), base, choice.file, std::chrono::system_clock::now());
        if (!removed.empty()) _log.info("{} log file(s) of earlier starts removed", removed.size());
    }
}

std::filesystem::path logfile_name()
{
    std::lock_guard lock(g_mutex);
    return g_path;
}

void flush()
{
    _log.critical("-------- synced log file -------------------------------");
    // Lines go to the file unbuffered; only the standard streams may hold some.
    std::fflush(stderr);
    std::fflush(stdout);
}

// ================================================================ byte strings

bool set_string_encoding(const std::optional<std::string>& encoding)
{
    cEncodingChoice choice;
    if (encoding) {
        if (!can_convert(*encoding))
            throw std::invalid_argument(fmt::format("unknown encoding <{}>", *encoding));
        choice = {*encoding, "set by the caller"};
    } else {
        choice = detect_encoding();
    }
    {
        std::unique_lock lock(g_enc_mutex);
        g_encoding = choice.encoding;
        g_encoding_origin = choice.origin;
    }
    _log.info("byte string encoding is <{}> ({})", choice.encoding, choice.origin);
    return true;
}

std::string string_encoding()
{
    std::shared_lock lock(g_enc_mutex);
    return g_encoding;
}

std::string bytes_to_text(std::string_view bytes)
{
    return decode_with(bytes, string_encoding());
}

// ================================================================ exceptions

std::string describe_exception(const std::exception_ptr& ep)
{
    if (!ep) return {};
    std::string type = "unknown exception";
#if defined(__GLIBCXX__)
    try {
        std::rethrow_exception(ep);
    } catch (...) {
        if (const std::type_info* t = abi::__cxa_current_exception_type()) type = demangle(t->name());
        try {
            throw;
        } catch (const std::exception& e) {
            return mask_password(fmt::format("{}: {}", type, e.what()));
        } catch (...) {
        }
    }
#endif
    return type;
}

void log_stack_trace(std::string_view message)
{
    log_stack_trace(message, std::current_exception());
}

void log_stack_trace(std::string_view message, const std::exception_ptr& ep)
{
    if (!ep) {
        _log.debug("no stack to trace");
        return;
    }
    bool from_throw = false;
    auto frames = stack_of(ep, from_throw);
    if (!message.empty()) _log.log(eLevel::debug, message);
    _log.debug("stack trace follows:");
    _log.debug("(locals by frame, outmost frame first)");
    if (!from_throw) _log.debug("(the stack of the throw is not known: frames of the handler)");
    for (const auto& f : frames)
        _log.debug(">>> execution frame [{}] in [{}] at line {} <<<", mask_password(f.function), f.file, f.line);
}

std::vector<std::string> stack_trace_lines(const std::exception_ptr& ep)
{
    std::vector<std::string> lines;
    if (!ep) return lines;
    bool from_throw = false;
    auto frames = stack_of(ep, from_throw);
    if (!from_throw) lines.emplace_back("(the stack of the throw is not known: frames of the handler)");
    for (const auto& f : frames)
        lines.push_back(fmt::format(">>> execution frame [{}] in [{}] at line {} <<<", mask_password(f.function), f.file, f.line));
    return lines;
}

// ================================================================ secrets

std::string mask_password(std::string_view text)
{
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    auto is_key_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    };
    // The blanks a connection string quotes (never the locale's: a byte of
    // a UTF-8 character may be a blank in a one-byte locale).
    auto is_ascii_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // URI user information: scheme://user:secret@host
        if (text.compare(i, 3, "://") == 0) {
            std::size_t start = i + 3;
            std::size_t end = text.find_first_of("/?# \t\n", start);
            if (end == std::string_view::npos) end = text.size();
            std::size_t at = text.substr(start, end - start).rfind('@');
            if (at != std::string_view::npos) {
                auto userinfo = text.substr(start, at);
                if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
                    out.append(text.substr(i, 3 + colon + 1));
                    out.append(masked);
                    out += '@';
                    i = start + at + 1;
                    continue;
                }
            }
        }
        // key=value with a key that contains "password"
        if (is_key_char(text[i]) && (i == 0 || !is_key_char(text[i - 1]))) {
            std::size_t k = i;
            while (k < text.size() && is_key_char(text[k])) ++k;
            std::string key;
            for (std::size_t j = i; j < k; ++j) key += lower(text[j]);
            std::size_t v = k;
            while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
            if (key.find("password") != std::string::npos && v < text.size() && text[v] == '=') {
                ++v;
                while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
                // A value is quoted, or ends at white space; "&" ends it only
                // in a URI's query, since the keyword form takes it as text.
                const bool uri_param = i > 0 && (text[i - 1] == '?' || text[i - 1] == '&');
                std::size_t e = v;
                if (e < text.size() && text[e] == '\'') {
                    for (++e; e < text.size() && text[e] != '\''; ++e)
                        if (text[e] == '\\' && e + 1 < text.size()) ++e;
                    if (e < text.size()) ++e;
                } else {
                    while (e < text.size() && !is_ascii_space(text[e]) && !(uri_param && text[e] == '&'))
                        ++e;
                }
                out.append(text.substr(i, v - i));
                out.append(masked);
                i = e;
                continue;
            }
            // Another pair's closed quoted value is passed over whole (masked
            // inside as well), so a "password=" in it cannot take the quote
            // that opens the real password's value.
            if (v < text.size() && text[v] == '=') {
                std::size_t q = v + 1;
                while (q < text.size() && (text[q] == ' ' || text[q] == '\t')) ++q;
                if (q < text.size() && text[q] == '\'') {
                    std::size_t e = q + 1;
                    for (; e < text.size() && text[e] != '\''; ++e)
                        if (text[e] == '\\' && e + 1 < text.size()) ++e;
                    if (e < text.size()) {
                        out.append(text.substr(i, q + 1 - i));
                        out.append(mask_password(text.substr(q + 1, e - q - 1)));
                        out += '\'';
                        i = e + 1;
                        continue;
                    }
                }
            }
            out.append(text.substr(i, k - i));
            i = k;
            continue;
        }
        out += text[i++];
    }
    return out;
}

}  // namespace qzLog2

// Every throw passes through here so that the stack at the throw can be
// logged later from the handler: C++ exceptions carry no stack of their own.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*))
{
    using throw_fn = void (*)(void*, std::type_info*, void (*)(void*));
    static const throw_fn real = reinterpret_cast<throw_fn>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    qzLog2::record_throw(object, __builtin_return_address(0));
    if (!real) std::abort();
    real(object, type, destructor);
    __builtin_unreachable();
}
}  // namespace __cxxabiv1
