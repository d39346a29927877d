#pragma once
// The seam between the client and the office suite's UNO runtime.
//
// Everything that includes UNO headers lives in a module of its own
// (libqz_ooo_bridge.so, business/ooo/) that qzFormsLetters loads at run
// time, so that the client starts, and every other feature works, on a
// machine without the office. This header holds only standard types: the
// module translates every UNO exception into cBridgeError before it
// crosses, and callbacks given to it must not throw.
//
// All calls block until the office has answered. The callbacks registered
// for a document's or a connection's end run on a thread of the bridge.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace qzOOoBridge {

enum class eBridgeErrorKind {
    runtime,        // any other failure the office or the runtime reported
    no_connection,  // nothing accepts on the pipe (yet)
    disposed,       // the document or the connection is gone
    io,             // loading or storing a file failed
    nothing_loaded, // the office handed back no document (it may be starting still)
};

class cBridgeError : public std::runtime_error {
public:
    cBridgeError(eBridgeErrorKind kind, const std::string& msg) : std::runtime_error(msg), m_kind(kind) {}
    eBridgeErrorKind kind() const { return m_kind; }

private:
    eBridgeErrorKind m_kind;
};

// One document open in the office.
class cDocument {
public:
    virtual ~cDocument() = default;
    // Shows or hides the container window of its current controller's frame.
    virtual void show(bool visible) = 0;
    // Whether the office puts the document into a window of a window
    // system. False for an office without one (started headless, or an
    // install without a window plugin): show() changes nothing anybody
    // could see there, and the user can never close the document.
    virtual bool has_screen_window() = 0;
    // Finds the regular expression (not case sensitive; whole words when
    // asked) and replaces each match by value_for(match); the next search
    // starts after the replaced text. Gives the number of replacements.
    virtual int replace_matches(const std::string& regex, bool whole_words,
                                const std::function<std::string(const std::string&)>& value_for) = 0;
    // For each JumpEdit field whose PlaceHolderType is 0 (text): value_for
    // its PlaceHolder text; a value replaces the text of the field's anchor,
    // none leaves the field. Gives the number of fields changed.
    virtual int replace_jump_edits(const std::function<std::optional<std::string>(const std::string&)>& value_for) = 0;
    // Stores under the file (a system path, absolute) with the filter, overwriting.
    virtual void store_to(const std::string& path, const std::string& filter) = 0;
    // Stores in place.
    virtual void store() = 0;
    // The system path of the document's location; empty when it has none.
    virtual std::string location_path() = 0;
    // on_disposing runs once, on a bridge thread, when the office disposes
    // the document (the user closed it, or dispose() below).
    virtual void add_close_listener(std::function<void()> on_disposing) = 0;
    // Takes the listener off the document again (nothing when there is none).
    virtual void remove_close_listener() = 0;
    virtual void dispose() = 0;
};

// One connection (bridge) to a running office.
class cOffice {
public:
    virtual ~cOffice() = default;
    // Loads the file (a system path, absolute) into a new frame.
    virtual std::unique_ptr<cDocument> load(const std::string& path) = 0;
    // Asks the desktop to terminate the office; false when it refused.
    virtual bool terminate() = 0;
    // false once the bridge has been disposed (the office died or quit).
    virtual bool alive() const = 0;
    // on_lost runs once, on a bridge thread, when the bridge is disposed.
    // Set before anything else is done with the connection.
    virtual void set_on_lost(std::function<void()> on_lost) = 0;
};

// The loaded runtime: its local component context.
class cBridge {
public:
    virtual ~cBridge() = default;
    // Connects to an office accepting on the named pipe and gets its
    // component context and desktop; eBridgeErrorKind::no_connection when
    // nothing accepts there.
    virtual std::shared_ptr<cOffice> connect_pipe(const std::string& pipe_name) = 0;
};

// The entry point of the module: bootstraps the runtime from the office's
// program directory (which holds fundamentalrc and unorc). On failure it
// gives null and writes why into error (NUL-terminated, cut to error_size).
extern "C" {
using cCreateBridgeFn = cBridge* (*)(const char* office_program_dir, char* error, std::size_t error_size);
}
inline constexpr const char* k_create_bridge_symbol = "qz_ooo_bridge_create";
inline constexpr const char* k_module_file_name = "libqz_ooo_bridge.so";

}  // namespace qzOOoBridge
