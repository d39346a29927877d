// Types, viewers and showing files: the mailcap rules (exact type before
// the major type, tests, the file name as one argument, entries passed over),
// extensions from the system's table and the configuration, the type guess
// falling back step by step, and call_viewer_on_file (and the watched
// showing without waiting) with recording openers and viewers on a PATH of
// their own.

#include "qzCfg2.hpp"
#include "qzMimeLib.hpp"
#include "qzProgramsTestSupport.hpp"
#include "qzTools.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace std::string_literals;
using namespace qzProgramsTest;

namespace {

// A PATH made of one directory: a few real tools linked in, and whatever
// the test plants there. No desktop opener unless the test plants one.
class cBinDir {
public:
    cBinDir() : m_path("PATH", m_dir.path().string())
    {
        for (const char* tool : {"sh", "test", "true", "false", "printf", "cat"}) {
            for (const char* d : {"/usr/bin/", "/bin/"}) {
                if (fs::exists(std::string(d) + tool)) {
                    fs::create_symlink(std::string(d) + tool, m_dir.path() / tool);
                    break;
                }
            }
        }
        qzMimeLib::forget_desktop_opener();
    }
    ~cBinDir() { qzMimeLib::forget_desktop_opener(); }

    // A program that appends its arguments (NUL-terminated, one line per
    // call) to "<name>.record" and exits with 1 for a file name ending in
    // ".tmp" when `refuses_tmp`, else 0.
    void plant_recorder(const std::string& name, bool refuses_tmp = false)
    {
        std::string script = "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" + record_file(name).string() + "'\nprintf '\\n' >> '" +
                             record_file(name).string() + "'\n";
        if (refuses_tmp) script += "case \"$1\" in *.tmp) exit 1;; esac\n";
        script += "exit 0\n";
        write_executable(m_dir.path() / name, script);
    }
    // The calls of a recorder, each with its arguments.
    std::vector<std::vector<std::string>> calls(const std::string& name) const
    {
        std::vector<std::vector<std::string>> out;
        std::istringstream in(read_file(record_file(name)));
        std::string line;
        while (std::getline(in, line)) out.push_back(split_nul(line));
        return out;
    }
    const fs::path& dir() const { return m_dir.path(); }

private:
    fs::path record_file(const std::string& name) const { return m_dir.path() / (name + ".record"); }
    cTmpDir m_dir;
    cEnvVar m_path;
};

// MAILCAPS pointed at files of the test's own.
class cMailcaps {
public:
    explicit cMailcaps(const std::vector<std::string>& files_text)
    {
        std::string list;
        for (std::size_t i = 0; i < files_text.size(); ++i) {
            const fs::path f = m_dir.path() / ("mailcap" + std::to_string(i));
            write_file(f, files_text[i]);
            if (!list.empty()) list += ":";
            list += f.string();
        }
        m_env.emplace("MAILCAPS", list.empty() ? (m_dir.path() / "none").string() : list);
    }

private:
    cTmpDir m_dir;
    std::optional<cEnvVar> m_env;
};

std::vector<std::string> words_of(const std::optional<qzShellAPI::cCommandWords>& cmd)
{
    return cmd ? cmd->words : std::vector<std::string>{"(none)"};
}

}  // namespace

TEST(MimeLib, MailcapViewerAndEditorCommands)
{
    cBinDir bin;
    cEnvVar display("QZ_TEST_DISPLAY", ":7");
    cMailcaps mailcaps({
        "# comment\n"
        "image/*; generic-image-viewer %s\n"
        "image/png; png-viewer --title=%t '%s'\n"
        "application/pdf; pdf-in-terminal %s; needsterminal\n"
        "application/pdf; pdf-pager; copiousoutput\n"
        "application/pdf; pdf-filter < %s\n"
        "application/pdf; pdf-never %s; test=false\n"
        "application/pdf; pdf-display %s; test=test -n \"$QZ_TEST_DISPLAY\"\n"
        "application/pdf; pdf-late %s\n"
        "TEXT/Plain; text-viewer --charset=%{charset} %s; edit=text-editor \\\n"
        "  --wait %s\n"
        "text; any-text %s\n"
        "application/x-semi; semi-viewer a\\;b %s\n",
        "image/png; png-second-file %s\n"
        "application/x-second; only-in-second %s\n",
    });
    const fs::path file = "/data/my scan; $(rm -rf x) 'it'.png";
    const struct {
        const char* what;
        std::string type;
        std::vector<std::string> view;
    } cases[] = {
        {"exact type before the major type, the file name as one word", "image/png",
         {"png-viewer", "--title=image/png", file.string()}},
        {"major type", "image/jpeg", {"generic-image-viewer", file.string()}},
        {"terminal, output, input and failing tests passed over", "application/pdf", {"pdf-display", file.string()}},
        {"type in another case and with parameters", "text/plain; charset=ISO-8859-1",
         {"text-viewer", "--charset=ISO-8859-1", file.string()}},
        {"a major type alone means major/*", "text/x-tex", {"any-text", file.string()}},
        {"escaped semicolon", "application/x-semi", {"semi-viewer", "a;b", file.string()}},
        {"later files", "application/x-second", {"only-in-second", file.string()}},
        {"nothing", "video/mp4", {"(none)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(words_of(qzMimeLib::get_viewer_cmd(c.type, file)), c.view);
    }
    EXPECT_EQ(words_of(qzMimeLib::get_editor_cmd("text/plain", file)),
              (std::vector<std::string>{"text-editor", "--wait", file.string()}));
    EXPECT_EQ(words_of(qzMimeLib::get_editor_cmd("image/png", file)), (std::vector<std::string>{"(none)"}));
    // Without a file name the place stays marked.
    EXPECT_EQ(words_of(qzMimeLib::get_viewer_cmd("image/jpeg", std::nullopt)),
              (std::vector<std::string>{"generic-image-viewer", "%s"}));

    // The test's variable gone: the entry after it.
    ::unsetenv("QZ_TEST_DISPLAY");
    EXPECT_EQ(words_of(qzMimeLib::get_viewer_cmd("application/pdf", file)),
              (std::vector<std::string>{"pdf-late", file.string()}));
}

TEST(MimeLib, ExtensionsFromTheSystemTableThenTheConfiguration)
{
    qzCfg2::qzCfgData cfg;
    std::istringstream system("[extensions]\napplication/x-qz-scan = .qzs\napplication/x-qz-both = .sys\n"
                              "application/pdf = .configured\n");
    std::istringstream user("[extensions]\napplication/x-qz-both = .usr\n");
    cfg.add_stream_source("system-mime", system);
    cfg.add_stream_source("user-mime", user);
    const struct {
        const char* type;
        std::optional<std::string> ext;
    } cases[] = {
        {"application/pdf", ".pdf"},  // the system's table wins
        {"Application/PDF; name=x", ".pdf"},
        {"image/jpeg", ".jpeg"},  // the first the table lists
        {"application/x-qz-scan", ".qzs"},
        {"application/x-qz-both", ".usr"},
        {"application/x-qz-unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(qzMimeLib::guess_ext_by_mimetype(c.type), c.ext);
    }
    cfg.remove_source("system-mime");
    cfg.remove_source("user-mime");
}

TEST(MimeLib, TypeGuessFallsBackToExtractThenTheTable)
{
    cBinDir bin;
    cTmpDir dir;
    // Bytes libmagic has no name for.
    const fs::path f = dir.path() / "blob";
    write_file(f, "\x01\x02\x03\xfe\xfd\xfc\x00\x9a\x8b\x7c\x11\x22\x33"s);
    EXPECT_EQ(qzMimeLib::guess_mimetype(f), "data");

    write_executable(bin.dir() / "extract",
                     "#!/bin/sh\n[ \"$1 $2\" = '-p mimetype' ] || exit 2\nprintf 'mimetype - application/x-qz-blob\\n'\n");
    EXPECT_EQ(qzMimeLib::guess_mimetype(f), "application/x-qz-blob");
    write_executable(bin.dir() / "extract", "#!/bin/sh\nprintf 'mimetype - application/octet-stream\\n'\n");
    EXPECT_EQ(qzMimeLib::guess_mimetype(f), "data");
    write_executable(bin.dir() / "extract", "#!/bin/sh\nprintf 'mimetype - application/x-qz-blob\\n'; exit 1\n");
    EXPECT_EQ(qzMimeLib::guess_mimetype(f), "data");

    // libmagic answers first where it knows the type.
    write_file(dir.path() / "page", "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n");
    EXPECT_EQ(qzMimeLib::guess_mimetype(dir.path() / "page"), "application/pdf");
    EXPECT_THROW(qzMimeLib::guess_mimetype(dir.path() / "missing"), fs::filesystem_error);
}

TEST(MimeLib, DesktopOpenerIsLookedUpOncePerProcess)
{
    cBinDir bin;
    EXPECT_EQ(qzMimeLib::desktop_opener(), std::nullopt);
    bin.plant_recorder("exo-open");
    EXPECT_EQ(qzMimeLib::desktop_opener(), std::nullopt);  // remembered: none
    qzMimeLib::forget_desktop_opener();
    EXPECT_EQ(qzMimeLib::desktop_opener(), "exo-open");
    bin.plant_recorder("xdg-open");
    EXPECT_EQ(qzMimeLib::desktop_opener(), "exo-open");  // remembered
    qzMimeLib::forget_desktop_opener();
    EXPECT_EQ(qzMimeLib::desktop_opener(), "xdg-open");  // first in the order
}

TEST(MimeLib, ShowsThroughTheOpenerOrTheMailcapViewer)
{
    cBinDir bin;
    cTmpDir dir;
    const fs::path f = dir.path() / "Befund vom 3. März; $HOME.pdf";
    write_file(f, "%PDF-1.4\n%%EOF\n");

    // No opener, no viewer: the message names file and type.
    {
        cMailcaps none({});
        auto r = qzMimeLib::call_viewer_on_file(f, true);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.message().find("Unable to display the file:"), std::string::npos);
        EXPECT_NE(r.message().find(" [" + f.string() + "]"), std::string::npos) << r.message();
        EXPECT_NE(r.message().find(" [application/pdf]"), std::string::npos) << r.message();
    }
    // A mailcap viewer.
    {
        bin.plant_recorder("qz-pdf-viewer");
        cMailcaps mc({"application/pdf; qz-pdf-viewer --page=1 %s\n"});
        ASSERT_TRUE(qzMimeLib::call_viewer_on_file(f, true).ok());
        EXPECT_EQ(bin.calls("qz-pdf-viewer"), (std::vector<std::vector<std::string>>{{"--page=1", f.string()}}));
    }
    // The desktop opener comes first.
    {
        bin.plant_recorder("xdg-open");
        qzMimeLib::forget_desktop_opener();
        cMailcaps mc({"application/pdf; qz-pdf-viewer %s\n"});
        ASSERT_TRUE(qzMimeLib::call_viewer_on_file(f, std::nullopt).ok());
        EXPECT_EQ(bin.calls("xdg-open"), (std::vector<std::vector<std::string>>{{f.string()}}));
        EXPECT_EQ(bin.calls("qz-pdf-viewer").size(), 1u);  // not again
    }
    // Unreadable.
    auto r = qzMimeLib::call_viewer_on_file(dir.path() / "gone.pdf");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "[" + (dir.path() / "gone.pdf").string() + "] is not a readable file");
    EXPECT_FALSE(qzMimeLib::call_viewer_on_file(dir.path()).ok());
}

TEST(MimeLib, TmpFileIsShownAsAnExclusiveCopyWithItsExtension)
{
    cBinDir bin;
    cTmpDir dir;
    cMailcaps none({});
    bin.plant_recorder("xdg-open", /*refuses_tmp=*/true);
    const std::string pdf = "%PDF-1.4\n% a scanned page\n%%EOF\n";
    const fs::path f = dir.path() / "qz-scan-page.tmp";
    write_file(f, pdf);

    // Something else already has the copy's name: it is not overwritten.
    const fs::path taken = qzTools::process_tmp_dir() / "qz-scan-page.tmp.pdf";
    write_file(taken, "not ours");

    ASSERT_TRUE(qzMimeLib::call_viewer_on_file(f, true).ok());
    const auto calls = bin.calls("xdg-open");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::vector<std::string>{f.string()});
    ASSERT_EQ(calls[1].size(), 1u);
    const fs::path copy = calls[1][0];
    EXPECT_EQ(copy, qzTools::process_tmp_dir() / "qz-scan-page.tmp-1.pdf");
    EXPECT_EQ(read_file(copy), pdf);
    EXPECT_EQ(read_file(taken), "not ours");
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto made = qzMimeLib::viewer_copies();
    EXPECT_NE(std::find(made.begin(), made.end(), copy), made.end());

    // A file with a real extension is shown as it is, without a copy.
    const fs::path named = dir.path() / "letter.pdf";
    write_file(named, pdf);
    EXPECT_TRUE(qzMimeLib::call_viewer_on_file(named, true).ok());
    EXPECT_EQ(bin.calls("xdg-open").back(), std::vector<std::string>{named.string()});
    EXPECT_EQ(qzMimeLib::viewer_copies().size(), made.size());

    // A ".tmp" file of a type without a known extension: no copy, and the
    // refusing opener is not asked twice about the same name.
    const fs::path odd = dir.path() / "odd.tmp";
    write_file(odd, "\x01\x02\x03\xfe\xfd\xfc\x00\x9a"s);
    const auto before = bin.calls("xdg-open").size();
    auto r = qzMimeLib::call_viewer_on_file(odd, true);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.message().find(" [" + odd.string() + "]"), std::string::npos) << r.message();
    EXPECT_EQ(bin.calls("xdg-open").size(), before + 1);
    EXPECT_EQ(qzMimeLib::viewer_copies().size(), made.size());

    qzMimeLib::remove_viewer_copies();
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(fs::exists(taken));  // not one of ours
    fs::remove(taken);
}

TEST(MimeLib, BackgroundOpenerSucceedsOnceStarted)
{
    cBinDir bin;
    cTmpDir dir;
    cMailcaps none({});
    write_executable(bin.dir() / "xdg-open", "#!/bin/sh\nexit 4\n");
    const fs::path f = dir.path() / "x.pdf";
    write_file(f, "%PDF-1.4\n");
    EXPECT_TRUE(qzMimeLib::call_viewer_on_file(f, false).ok());
    EXPECT_FALSE(qzMimeLib::call_viewer_on_file(f, true).ok());
    EXPECT_FALSE(qzMimeLib::call_viewer_on_file(f, std::nullopt).ok());  // waited for
}

namespace {

// What a watched opener reported, once it has: its message, or none when it
// did not report within the time.
class cReported {
public:
    qzMimeLib::cOpenFailed callback()
    {
        return [this](const std::string& message) {
            std::lock_guard lock(m_mutex);
            m_messages.push_back(message);
            m_changed.notify_all();
        };
    }
    std::vector<std::string> wait(std::chrono::seconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [this] { return !m_messages.empty(); });
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_messages;
};

}  // namespace

// An opener that starts but ends without having opened anything (xdg-open
// without a browser ends with 3) is told, with what it was and how it ended.
TEST(MimeLib, AWatchedOpenerThatFailsIsToldWithWhatItTried)
{
    cBinDir bin;
    {
        cReported reported;
        EXPECT_FALSE(qzMimeLib::open_in_background("https://example.org/a?b", reported.callback()));
        const auto messages = reported.wait();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find("no desktop opener is installed (looked for: xdg-open, kfmclient"), std::string::npos)
            << messages[0];
    }
    const struct {
        int exit_code;
        std::string told;  // empty: nothing
    } cases[] = {{3, "Cannot open [https://example.org/a?b]: xdg-open: no program for it is installed (exit code 3)."},
                 {4, "Cannot open [https://example.org/a?b]: xdg-open: the program for it failed (exit code 4)."},
                 {7, "Cannot open [https://example.org/a?b]: xdg-open ended with exit code 7."},
                 {0, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exit_code);
        const fs::path ran = bin.dir() / "ran";
        write_executable(bin.dir() / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + ran.string() + "'\nexit " +
                                                      std::to_string(c.exit_code) + "\n");
        qzMimeLib::forget_desktop_opener();
        cReported reported;
        EXPECT_TRUE(qzMimeLib::open_in_background("https://example.org/a?b", reported.callback()));
        const auto messages = reported.wait(c.told.empty() ? std::chrono::seconds(3) : std::chrono::seconds(30));
        EXPECT_EQ(read_file(ran), "https://example.org/a?b");
        if (c.told.empty())
            EXPECT_TRUE(messages.empty());
        else
            EXPECT_EQ(messages, std::vector<std::string>{c.told});
        fs::remove(ran);
    }
}

// Showing without waiting falls back from a failing opener to the mailcap
// viewer; when neither shows the file, the message lists both.
TEST(MimeLib, AFileShownInTheBackgroundFallsBackAndToldWhenNothingShowsIt)
{
    cBinDir bin;
    cTmpDir dir;
    const fs::path f = dir.path() / "quorel-1234.log";
    write_file(f, "2026-05-21 10:00:00  INFO      qz.test (x.cpp::f:1): started\n");
    write_executable(bin.dir() / "xdg-open", "#!/bin/sh\nexit 4\n");
    {
        cMailcaps none({});
        cReported reported;
        qzMimeLib::show_file_in_background(f, reported.callback());
        const auto messages = reported.wait();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find("Unable to display the file:\n\n [" + f.string() + "]"), std::string::npos);
        EXPECT_NE(messages[0].find("Tried:\n xdg-open: the program for it failed (exit code 4)\n mailcap: no viewer for "
                                   "text/plain"),
                  std::string::npos)
            << messages[0];
    }
    {
        bin.plant_recorder("qz-text-viewer");
        cMailcaps mc({"text/plain; qz-text-viewer %s\n"});
        cReported reported;
        qzMimeLib::show_file_in_background(f, reported.callback());
        EXPECT_TRUE(reported.wait(std::chrono::seconds(3)).empty());
        EXPECT_EQ(bin.calls("qz-text-viewer"), (std::vector<std::vector<std::string>>{{f.string()}}));
    }
    cReported unreadable;
    qzMimeLib::show_file_in_background(dir.path() / "gone.log", unreadable.callback());
    EXPECT_EQ(unreadable.wait(), std::vector<std::string>{"[" + (dir.path() / "gone.log").string() + "] is not a readable file"});
}
