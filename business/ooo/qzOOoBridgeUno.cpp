// The office bridge over UNO: the implementation of qzOOoBridge.hpp.
//
// The connection is built by hand (a connector on the pipe, a URP bridge
// from the bridge factory, then the office's component context) rather than
// through the URL resolver, because only the bridge object tells when the
// office has gone away without closing its documents.
//
// Every entry from the client is wrapped: a UNO exception never leaves this
// module, it becomes a qzOOoBridge::cBridgeError.

#include "qzOOoBridge.hpp"

#include <com/sun/star/awt/SystemDependentXWindow.hpp>
#include <com/sun/star/awt/XSystemDependentWindowPeer.hpp>
#include <com/sun/star/awt/XWindow.hpp>
#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/bridge/BridgeFactory.hpp>
#include <com/sun/star/bridge/XBridge.hpp>
#include <com/sun/star/connection/Connector.hpp>
#include <com/sun/star/connection/NoConnectException.hpp>
#include <com/sun/star/container/XEnumeration.hpp>
#include <com/sun/star/container/XEnumerationAccess.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/frame/XComponentLoader.hpp>
#include <com/sun/star/frame/XController.hpp>
#include <com/sun/star/frame/XDesktop2.hpp>
#include <com/sun/star/frame/XFrame.hpp>
#include <com/sun/star/frame/XModel.hpp>
#include <com/sun/star/frame/XStorable.hpp>
#include <com/sun/star/io/IOException.hpp>
#include <com/sun/star/lang/DisposedException.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <com/sun/star/lang/XEventListener.hpp>
#include <com/sun/star/lang/SystemDependent.hpp>
#include <com/sun/star/lang/XServiceInfo.hpp>
#include <com/sun/star/text/XTextField.hpp>
#include <com/sun/star/text/XTextFieldsSupplier.hpp>
#include <com/sun/star/text/XTextRange.hpp>
#include <com/sun/star/uno/XComponentContext.hpp>
#include <com/sun/star/util/XCloseBroadcaster.hpp>
#include <com/sun/star/util/XCloseListener.hpp>
#include <com/sun/star/util/XSearchDescriptor.hpp>
#include <com/sun/star/util/XSearchable.hpp>
#include <cppuhelper/bootstrap.hxx>
#include <cppuhelper/implbase1.hxx>
#include <osl/file.hxx>
#include <rtl/bootstrap.hxx>
#include <rtl/process.h>
#include <rtl/ref.hxx>
#include <rtl/ustring.hxx>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace css = com::sun::star;
using css::uno::Reference;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;
using rtl::OUString;

namespace {

using qzOOoBridge::cBridgeError;
using qzOOoBridge::eBridgeErrorKind;

// The length goes along with the pointer, so a NUL inside the text survives. Bytes are read as
// UTF-8 and become UTF-16: the two bytes C3 BC turn into the single unit "ü".
OUString to_ou(const std::string& s)
{
    return rtl::OStringToOUString(rtl::OString(s.data(), static_cast<sal_Int32>(s.size())), RTL_TEXTENCODING_UTF8);
}
// The way back from to_ou, again with an explicit length. The office's exception messages pass
// through here too, so what cBridgeError carries is UTF-8.
std::string from_ou(const OUString& s)
{
    const rtl::OString u = rtl::OUStringToOString(s, RTL_TEXTENCODING_UTF8);
    return std::string(u.getStr(), static_cast<std::size_t>(u.getLength()));
}

OUString file_url(const std::string& path)
{
    OUString url;
    if (osl::FileBase::getFileURLFromSystemPath(to_ou(path), url) != osl::FileBase::E_None)
        throw cBridgeError(eBridgeErrorKind::io, "not a file path: " + path);
    return url;
}

// Runs fn and translates what UNO throws.
template <class F>
auto guarded(const char* what, F&& fn) -> decltype(fn())
{
    // The handlers go from the special to the general: css::uno::Exception is the base of the
    // others, so placed earlier it would swallow them and each error would arrive as kind runtime.
    // terminate() depends on the kind disposed being kept apart. What is not a UNO exception, such
    // as a cBridgeError thrown inside fn or an exception from a caller's callback, is not caught
    // and keeps its own kind and message.
    try {
        return fn();
    } catch (const css::connection::NoConnectException& e) {
        throw cBridgeError(eBridgeErrorKind::no_connection, std::string(what) + ": " + from_ou(e.Message));
    } catch (const css::lang::DisposedException& e) {
        throw cBridgeError(eBridgeErrorKind::disposed, std::string(what) + ": " + from_ou(e.Message));
    } catch (const css::io::IOException& e) {
        throw cBridgeError(eBridgeErrorKind::io, std::string(what) + ": " + from_ou(e.Message));
    } catch (const css::uno::Exception& e) {
        throw cBridgeError(eBridgeErrorKind::runtime, std::string(what) + ": " + from_ou(e.Message));
    }
}

// A named argument as the UNO calls take it. `name` must be plain ASCII and NUL-terminated, as
// createFromAscii expects; other text has to go through to_ou.
css::beans::PropertyValue prop(const char* name, const css::uno::Any& value)
{
    css::beans::PropertyValue p;
    p.Name = OUString::createFromAscii(name);
    p.Value = value;
    return p;
}

// Calls its function once, when the object it listens to is disposed.
class cOnceCallback {
public:
    // Replaces whatever function was waiting. Setting one after fire() arms the object again, so
    // "once" counts per function set, not per object.
    void set(std::function<void()> fn)
    {
        std::lock_guard lock(m_mutex);
        m_fn = std::move(fn);
    }
    void fire()
    {
        // The function is taken out under the lock but runs outside it: it may then call set() or
        // clear() on this same object, which would deadlock on the non-recursive mutex if the lock
        // were still held. When two threads fire together, the first takes the function and the
        // second finds nothing.
        std::function<void()> fn;
        {
            std::lock_guard lock(m_mutex);
            fn = std::move(m_fn);
            // A moved-from std::function has an unspecified state; only the explicit reset
            // guarantees that the next fire() finds it empty.
            m_fn = nullptr;
        }
        if (fn) fn();
    }
    void clear() { set(nullptr); }

private:
    std::mutex m_mutex;
    std::function<void()> m_fn;
};

// Tells the client when a document is gone. The object is reference-counted, and the office's
// broadcaster holds it as well as cUnoDocument, so it can outlive the cUnoDocument that made it;
// forget() is what cuts the way back to the client then.
class cCloseListener : public cppu::WeakImplHelper1<css::util::XCloseListener> {
public:
    explicit cCloseListener(std::function<void()> fn) { m_callback.set(std::move(fn)); }
    // Returning without a CloseVetoException agrees to the closing. The client is not told here or
    // in notifyClosing, because another listener may still veto; it is told in disposing, when the
    // document really goes.
    void SAL_CALL queryClosing(const css::lang::EventObject&, sal_Bool) override {}
    void SAL_CALL notifyClosing(const css::lang::EventObject&) override {}
    void SAL_CALL disposing(const css::lang::EventObject&) override { m_callback.fire(); }
    void forget() { m_callback.clear(); }

private:
    cOnceCallback m_callback;
};

// Told by the bridge when it goes. The bridge holds the listener and may
// call it after the office object is gone (releasing the desktop can end
// the bridge), so the listener shares the flag instead of referring to the
// office's.
class cBridgeListener : public cppu::WeakImplHelper1<css::lang::XEventListener> {
public:
    explicit cBridgeListener(std::shared_ptr<std::atomic<bool>> alive) : m_alive(std::move(alive)) {}
    void SAL_CALL disposing(const css::lang::EventObject&) override
    {
        *m_alive = false;
        // Runs after the flag is cleared, so a callback that asks the office alive() already gets
        // false. set_on_lost relies on the same order.
        m_callback.fire();
    }
    cOnceCallback& callback() { return m_callback; }

private:
    const std::shared_ptr<std::atomic<bool>> m_alive;
    cOnceCallback m_callback;
};

// One open document, reached through the generic XComponent reference. Each method queries the
// interface it needs at the time of the call; UNO_QUERY_THROW turns a document that lacks it into
// a cBridgeError of kind runtime by way of guarded. Destroying the object neither closes the
// document nor calls the office to unregister the listener: it only empties the callback.
class cUnoDocument : public qzOOoBridge::cDocument {
public:
    explicit cUnoDocument(Reference<css::lang::XComponent> doc) : m_doc(std::move(doc)) {}
    ~cUnoDocument() override
    {
        // Only our side: the office may have gone, and the document stays
        // open for the user.
        if (m_listener.is()) m_listener->forget();
    }

    void show(bool visible) override
    {
        guarded("show", [&] { container_window()->setVisible(visible); });
    }

    bool has_screen_window() override
    {
        // The answer is false as soon as one step yields nothing: no system-dependent peer, or a
        // handle that is not a SystemDependentXWindow. A document without a controller or window
        // is an error instead, thrown by container_window.
        return guarded("ask for the document's window", [&] {
            // The handle of the window in the window system: an office
            // without one (its headless backend) gives neither a display
            // nor a window there; every backend that draws on a screen
            // (X11, or Wayland through GTK or Qt) gives its display.
            Reference<css::awt::XSystemDependentWindowPeer> peer(container_window(), UNO_QUERY);
            if (!peer.is()) return false;
            // rtl_getGlobalProcessId writes 16 bytes, so the sequence must have that length before
            // its array is handed over.
            css::uno::Sequence<sal_Int8> process_id(16);
            rtl_getGlobalProcessId(reinterpret_cast<sal_uInt8*>(process_id.getArray()));
            const css::uno::Any handle =
                peer->getWindowHandle(process_id, css::lang::SystemDependent::SYSTEM_XWINDOW);
            css::awt::SystemDependentXWindow x_window;
            if (!(handle >>= x_window)) return false;
            return x_window.DisplayPointer != 0 || x_window.WindowHandle != 0;
        });
    }

    // Replaces the matches one after the other in the live document and returns how many there
    // were, 0 for none. The search ignores case, so value_for gets the text as it stands in the
    // document, not as the regex spells it. An empty value deletes the match. If value_for throws,
    // the replacements made so far stay.
    int replace_matches(const std::string& regex, bool whole_words,
                        const std::function<std::string(const std::string&)>& value_for) override
    {
        return guarded("replace placeholders", [&] {
            Reference<css::util::XSearchable> searchable(m_doc, UNO_QUERY_THROW);
            Reference<css::util::XSearchDescriptor> desc = searchable->createSearchDescriptor();
            Reference<css::beans::XPropertySet> props(desc, UNO_QUERY_THROW);
            props->setPropertyValue("SearchCaseSensitive", css::uno::Any(false));
            props->setPropertyValue("SearchRegularExpression", css::uno::Any(true));
            props->setPropertyValue("SearchWords", css::uno::Any(whole_words));
            desc->setSearchString(to_ou(regex));
            int count = 0;
            Reference<css::uno::XInterface> found = searchable->findFirst(desc);
            // findFirst and findNext give an empty reference when nothing is left, which ends the
            // loop.
            while (found.is()) {
                Reference<css::text::XTextRange> range(found, UNO_QUERY_THROW);
                range->setString(to_ou(value_for(from_ou(range->getString()))));
                ++count;
                // The range now spans the value: searching on after it never
                // expands a placeholder that a value brought in.
                found = searchable->findNext(range, desc);
            }
            return count;
        });
    }

    // Handles placeholders that are JumpEdit fields rather than plain text, which the text search
    // in replace_matches is not meant for. It works in two passes, collecting and then replacing.
    // A value_for that returns nullopt leaves the field as it is and uncounted: three fields with
    // one unknown give 2.
    int replace_jump_edits(const std::function<std::optional<std::string>(const std::string&)>& value_for) override
    {
        return guarded("replace old-style placeholders", [&] {
            Reference<css::text::XTextFieldsSupplier> supplier(m_doc, UNO_QUERY_THROW);
            Reference<css::container::XEnumeration> it = supplier->getTextFields()->createEnumeration();
            // Collected first: replacing a field's anchor removes the field.
            std::vector<Reference<css::text::XTextField>> fields;
            while (it->hasMoreElements()) {
                // A plain UNO_QUERY gives an empty reference instead of throwing, so an element
                // that is no text field, or has no service info, is skipped and does not end the
                // whole replacement.
                Reference<css::text::XTextField> field(it->nextElement(), UNO_QUERY);
                Reference<css::lang::XServiceInfo> info(field, UNO_QUERY);
                if (!info.is() || !info->supportsService("com.sun.star.text.TextField.JumpEdit")) continue;
                Reference<css::beans::XPropertySet> props(field, UNO_QUERY_THROW);
                // The extraction leaves the variable untouched when the property holds another
                // type; starting at -1 makes such a field fail the test below instead of passing
                // as 0.
                sal_Int16 type = -1;
                props->getPropertyValue("PlaceHolderType") >>= type;
                if (type != 0) continue;
                fields.push_back(field);
            }
            int count = 0;
            for (const auto& field : fields) {
                Reference<css::beans::XPropertySet> props(field, UNO_QUERY_THROW);
                OUString placeholder;
                props->getPropertyValue("PlaceHolder") >>= placeholder;
                const auto value = value_for(from_ou(placeholder));
                if (!value) continue;
                // Writing to the anchor puts plain text where the field stood, so a second call
                // does not find this field again.
                field->getAnchor()->setString(to_ou(*value));
                ++count;
            }
            return count;
        });
    }

    // storeAsURL, unlike storeToURL, makes the new file the document's own location: a later
    // store() writes there and location_path() returns it. An existing file is overwritten without
    // asking. `filter` is the office's internal filter name and decides the format; the path's
    // extension does not.
    void store_to(const std::string& path, const std::string& filter) override
    {
        guarded("store the document", [&] {
            Reference<css::frame::XStorable> storable(m_doc, UNO_QUERY_THROW);
            // The array's length is repeated as the 2 in the sequence below; an argument added
            // here needs that number changed too.
            const css::beans::PropertyValue props[] = {prop("Overwrite", css::uno::Any(true)),
                                                       prop("FilterName", css::uno::Any(to_ou(filter)))};
            const css::uno::Sequence<css::beans::PropertyValue> args(props, 2);
            storable->storeAsURL(file_url(path), args);
        });
    }

    // Writes to the location the document already has. A document that was never stored has none
    // and needs store_to first.
    void store() override
    {
        guarded("store the document", [&] { Reference<css::frame::XStorable>(m_doc, UNO_QUERY_THROW)->store(); });
    }

    std::string location_path() override
    {
        return guarded("read the document's location", [&] {
            Reference<css::frame::XModel> model(m_doc, UNO_QUERY_THROW);
            const OUString url = model->getURL();
            // A document not yet stored has an empty URL; that is a normal answer, not an error,
            // so it gives an empty path. A URL that is no local file, such as an http one, throws
            // kind io.
            if (url.isEmpty()) return std::string();
            OUString path;
            if (osl::FileBase::getSystemPathFromFileURL(url, path) != osl::FileBase::E_None)
                throw cBridgeError(eBridgeErrorKind::io, "not a file URL: " + from_ou(url));
            return from_ou(path);
        });
    }

    // Holds one listener at a time: a new one replaces the old. The callback runs at most once,
    // when the office disposes the document, and on whatever thread the bridge delivers that call,
    // so the client must move GUI work to its own thread.
    void add_close_listener(std::function<void()> on_disposing) override
    {
        guarded("listen to the document", [&] {
            // Queried before the old listener is removed, so that a failure here leaves the
            // existing registration in place.
            Reference<css::util::XCloseBroadcaster> broadcaster(m_doc, UNO_QUERY_THROW);
            remove_close_listener();
            m_listener = new cCloseListener(std::move(on_disposing));
            broadcaster->addCloseListener(Reference<css::util::XCloseListener>(m_listener.get()));
        });
    }

    void remove_close_listener() override
    {
        if (!m_listener.is()) return;
        // The member is emptied before the remote call: if that call throws because the office has
        // gone, this object already counts as having no listener, and a second call returns at
        // once. forget() comes first for the same reason, so the callback is off even when
        // unregistering fails.
        rtl::Reference<cCloseListener> listener = std::move(m_listener);
        listener->forget();
        guarded("stop listening to the document", [&] {
            Reference<css::util::XCloseBroadcaster> broadcaster(m_doc, UNO_QUERY_THROW);
            broadcaster->removeCloseListener(Reference<css::util::XCloseListener>(listener.get()));
        });
    }

    // Disposing notifies the listeners, so a callback set with add_close_listener runs for this
    // too; a caller that does not want it calls remove_close_listener first.
    void dispose() override
    {
        guarded("dispose the document", [&] { m_doc->dispose(); });
    }

private:
    // Goes from the model over its current controller and frame to the top window. Call it inside
    // guarded, as show and has_screen_window do: the UNO calls here are not wrapped themselves.
    // The two errors thrown by hand replace what would otherwise be a call on an empty reference.
    Reference<css::awt::XWindow> container_window()
    {
        Reference<css::frame::XModel> model(m_doc, UNO_QUERY_THROW);
        Reference<css::frame::XController> controller = model->getCurrentController();
        if (!controller.is()) throw cBridgeError(eBridgeErrorKind::runtime, "the document has no controller");
        Reference<css::awt::XWindow> window = controller->getFrame()->getContainerWindow();
        if (!window.is()) throw cBridgeError(eBridgeErrorKind::runtime, "the document has no window");
        return window;
    }

    Reference<css::lang::XComponent> m_doc;
    rtl::Reference<cCloseListener> m_listener;
};

// The connected office. Loss of the connection reaches it through two shared objects: the flag,
// which cBridgeListener clears, and the listener's callback, which set_on_lost fills. Neither
// refers back to this object, so the bridge may end during or after its destruction.
class cUnoOffice : public qzOOoBridge::cOffice {
public:
    cUnoOffice(Reference<css::lang::XComponent> bridge, Reference<css::frame::XDesktop2> desktop,
               rtl::Reference<cBridgeListener> listener, std::shared_ptr<std::atomic<bool>> alive)
        : m_bridge(std::move(bridge)), m_desktop(std::move(desktop)), m_listener(std::move(listener)),
          m_alive(std::move(alive))
    {
    }
    // Must come before the members are released: letting go of the desktop can end the bridge, and
    // the listener would then report a deliberate teardown as a lost office.
    ~cUnoOffice() override { m_listener->callback().clear(); }

    std::unique_ptr<qzOOoBridge::cDocument> load(const std::string& path) override
    {
        return guarded("load the document", [&] {
            Reference<css::lang::XComponent> doc =
                m_desktop->loadComponentFromURL(file_url(path), "_blank", 0, {});
            // The office can answer an unloadable file with an empty reference and no exception,
            // hence a kind of its own for this case.
            if (!doc.is()) throw cBridgeError(eBridgeErrorKind::nothing_loaded, "the office loaded nothing from " + path);
            // The conversion to the base pointer is spelled out because guarded returns exactly
            // the type that the lambda returns.
            return std::unique_ptr<qzOOoBridge::cDocument>(std::make_unique<cUnoDocument>(doc));
        });
    }

    // True when the office agreed to end or is already gone, false when something in it refused,
    // for instance a document the user wants to keep.
    bool terminate() override
    {
        try {
            // Asking the office to end may cut the connection before the answer arrives, and the
            // error for that need not be a DisposedException; this is why the handler looks at
            // alive() as well as at the kind.
            return guarded("terminate the office", [&] { return static_cast<bool>(m_desktop->terminate()); });
        } catch (const cBridgeError& e) {
            // The office going away under the call is what was asked for.
            if (e.kind() == eBridgeErrorKind::disposed || !alive()) return true;
            throw;
        }
    }

    bool alive() const override { return *m_alive; }

    void set_on_lost(std::function<void()> on_lost) override
    {
        // The callback is stored first and the flag tested afterwards. With the order turned
        // round, a bridge ending between the two steps would find no callback, and the loss would
        // go unreported. As it is, both sides may fire, but cOnceCallback hands the function to
        // only one of them. The callback can therefore run inside this very call.
        m_listener->callback().set(std::move(on_lost));
        // Lost before the callback was there: it still runs once.
        if (!alive()) m_listener->callback().fire();
    }

private:
    // Not used by the methods: it keeps the bridge referenced for the life of this object. Members
    // are destroyed in reverse order, so the desktop proxy is released before the bridge it works
    // through.
    Reference<css::lang::XComponent> m_bridge;
    Reference<css::frame::XDesktop2> m_desktop;
    rtl::Reference<cBridgeListener> m_listener;
    std::shared_ptr<std::atomic<bool>> m_alive;
};

// Holds the local component context, from which the connector and the bridge factory are created.
// The office's own context is a different one, fetched over the bridge for each connection.
class cUnoBridge : public qzOOoBridge::cBridge {
public:
    explicit cUnoBridge(Reference<css::uno::XComponentContext> ctx) : m_ctx(std::move(ctx)) {}

    std::shared_ptr<qzOOoBridge::cOffice> connect_pipe(const std::string& pipe_name) override
    {
        return guarded("connect to the office", [&] {
            Reference<css::connection::XConnector> connector = css::connection::Connector::create(m_ctx);
            // Nobody listening on the pipe gives a NoConnectException, which guarded turns into
            // kind no_connection; a caller waiting for an office to start can tell that from other
            // failures. The name must be the one the office was told to accept on.
            Reference<css::connection::XConnection> connection = connector->connect("pipe,name=" + to_ou(pipe_name));
            Reference<css::bridge::XBridgeFactory2> factory = css::bridge::BridgeFactory::create(m_ctx);
            // The empty name makes an anonymous bridge, so connecting again does not collide with
            // a bridge that already exists under the same name.
            Reference<css::bridge::XBridge> bridge = factory->createBridge("", "urp", connection, {});
            Reference<css::lang::XComponent> bridge_component(bridge, UNO_QUERY_THROW);
            auto alive = std::make_shared<std::atomic<bool>>(true);
            rtl::Reference<cBridgeListener> listener = new cBridgeListener(alive);
            // Registered before the first call to the office, so a connection that breaks during
            // the steps below still clears the flag and the office object starts out as not alive.
            bridge_component->addEventListener(Reference<css::lang::XEventListener>(listener.get()));
            // A plain query, so that an office that offers no such object reaches the check below
            // and its clear message.
            Reference<css::uno::XComponentContext> remote(bridge->getInstance("StarOffice.ComponentContext"),
                                                          UNO_QUERY);
            if (!remote.is())
                throw cBridgeError(eBridgeErrorKind::runtime, "the office gave no component context");
            Reference<css::frame::XDesktop2> desktop = css::frame::Desktop::create(remote);
            return std::shared_ptr<qzOOoBridge::cOffice>(
                std::make_shared<cUnoOffice>(bridge_component, desktop, listener, alive));
        });
    }

private:
    Reference<css::uno::XComponentContext> m_ctx;
};

// Copies what fits and ends it with a NUL: with error_size 8, "no component context" becomes "no
// comp" and the terminator. A null buffer or size 0 drops the message.
void write_error(char* error, std::size_t error_size, const std::string& msg)
{
    if (!error || error_size == 0) return;
    const std::size_t n = std::min(msg.size(), error_size - 1);
    std::memcpy(error, msg.data(), n);
    error[n] = '\0';
}

}  // namespace

// The module's entry, with C linkage and default visibility so that it can be looked up by its
// plain name. The caller owns the returned bridge. On failure the result is null and the text is
// in `error`; no exception crosses this boundary, which is why the handlers end with a catch-all.
extern "C" __attribute__((visibility("default"))) qzOOoBridge::cBridge*
qz_ooo_bridge_create(const char* office_program_dir, char* error, std::size_t error_size)
{
    try {
        const std::string dir = office_program_dir ? office_program_dir : "";
        // unorc names the type and service registries; the office's API
        // types (types/offapi.rdb) come in through fundamentalrc beside it,
        // which the runtime reads as its URE_BOOTSTRAP.
        rtl::Bootstrap::set("URE_BOOTSTRAP", "vnd.sun.star.pathname:" + to_ou(dir + "/fundamentalrc"));
        Reference<css::uno::XComponentContext> ctx =
            cppu::defaultBootstrap_InitialComponentContext(file_url(dir + "/unorc"));
        if (!ctx.is()) throw cBridgeError(eBridgeErrorKind::runtime, "no component context");
        return new cUnoBridge(ctx);
    } catch (const cBridgeError& e) {
        write_error(error, error_size, e.what());
    } catch (const cppu::BootstrapException& e) {
        // BootstrapException is no css::uno::Exception and carries its text behind getMessage(),
        // so it needs a handler of its own.
        write_error(error, error_size, "cannot bootstrap the office runtime: " + from_ou(e.getMessage()));
    } catch (const css::uno::Exception& e) {
        write_error(error, error_size, "cannot bootstrap the office runtime: " + from_ou(e.Message));
    } catch (const std::exception& e) {
        write_error(error, error_size, std::string("cannot bootstrap the office runtime: ") + e.what());
    } catch (...) {
        write_error(error, error_size, "cannot bootstrap the office runtime");
    }
    return nullptr;
}
