#pragma once
// A file's MIME type, viewer and editor commands from the mailcap files, a
// file-name extension for a type, and showing a file with what the
// workstation offers (the desktop's opener, a mailcap viewer).
//
// Commands found here are argument vectors: a mailcap command is split into
// words once and the file name and type are put in as whole arguments, so a
// file name never reaches a shell. Copies made for showing a file go into the
// process's temporary directory and are removed when the process ends.

#include "qzResult.hpp"
#include "qzShellAPI.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzMimeLib {

// The desktop openers, tried in this order; each is run with the file name
// as its one data argument; the first word is what is looked up.
inline const std::vector<std::string> open_cmds = {"xdg-open", "kfmclient exec", "gnome-open", "exo-open", "op", "open"};

// The type without its parameters (what follows ";"), trimmed, lower case.
std::string base_mimetype(std::string_view mimetype);

// The file's MIME type, never empty ("application/octet-stream" for
// unknown): the C library of the file command, then the "extract" program
// where one is installed, then the built-in magic table. A file that cannot
// be read at that last step raises std::filesystem::filesystem_error.
std::string guess_mimetype(const std::filesystem::path& filename);

// The mailcap "view" (or "edit") command for the type, with the file name
// (and type) put in as whole arguments: the entries for the exact type, then
// for "<major>/*", from the files of MAILCAPS (else ~/.mailcap, /etc/mailcap,
// /usr/etc/mailcap, /usr/local/etc/mailcap); the first whose "test" passes.
// Entries that need a terminal or show their output as text are passed over
// (there is no terminal to give them), as are entries a shell would be
// needed for. Without a file name "%s" stays as it is (logged as an error).
std::optional<qzShellAPI::cCommandWords> get_viewer_cmd(std::string_view mimetype,
                                                        const std::optional<std::filesystem::path>& filename);
std::optional<qzShellAPI::cCommandWords> get_editor_cmd(std::string_view mimetype,
                                                        const std::optional<std::filesystem::path>& filename);

// An extension with its leading dot for the type: the system's mime.types
// table first (the first extension it lists), then option <type> of group
// "extensions" in the configuration sources "user-mime" and "system-mime".
std::optional<std::string> guess_ext_by_mimetype(std::string_view mimetype);

// The desktop opener command text found first among open_cmds, looked for
// once per process (also when none was found).
std::optional<std::string> desktop_opener();
// Forgets what desktop_opener() found, so that the next call looks again
// (after PATH changed, and for tests).
void forget_desktop_opener();

// Shows the file: with the desktop's opener, else the mailcap viewer of its
// type; a file without an extension (or with ".tmp") is then shown as a copy
// with the type's extension. `block` as qzShellAPI's `blocking`: none waits
// for the openers, false starts them in the background. A failure carries
// the message for the user.
qzResult::cResult<void> call_viewer_on_file(const std::filesystem::path& file, std::optional<bool> block = std::nullopt);

// A desktop opener or viewer that did not show what it was given: the
// message for the user, naming what was tried and how it ended.
using cOpenFailed = std::function<void(const std::string& message)>;

// Opens `target` (a file or a web address, one argument) with the desktop
// opener in the background, and watches the run: an opener that cannot be
// found or started, or that ends with a failure (xdg-open's exit code 3: no
// program for it, 4: that program failed), is reported to `on_failed` with
// the opener's name and how it ended, at once on the caller's thread or
// later on the thread that reaps the opener. True when an opener started.
// `shown_as` names the target in the log and the message (a web address with
// its credentials masked); empty: the target itself.
bool open_in_background(const std::string& target, cOpenFailed on_failed, const std::string& shown_as = {});

// Shows the file without waiting: the desktop opener and, when it fails, the
// mailcap viewer of its type, each watched; when neither shows it (or the
// file cannot be read), `on_failed` gets the message for the user with what
// was tried, on the caller's thread or on a reaping one.
void show_file_in_background(const std::filesystem::path& file, cOpenFailed on_failed);

// The copies made for showing files so far; removed at the end of the process
// or by remove_viewer_copies().
std::vector<std::filesystem::path> viewer_copies();
void remove_viewer_copies();

}  // namespace qzMimeLib
