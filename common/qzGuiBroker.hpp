#pragma once
// The registry of GUI objects through which the main window hands its menus
// and notebook to the plugins ("main.helpmenu", "tarvospace.notebook", ...),
// and the seam through which code below ui/ hands work to the GUI thread.
//
// Objects are kept as std::any: what is registered has no common base (a
// menu, the notebook, the list of loaded plugins, a map of plugins by class
// name), so a base pointer would force wrappers on all of them. Register
// non-owning pointers to wx windows (wx parents own them) and values or
// shared pointers for the rest; read back with get<T>(key), which throws
// std::bad_any_cast on a wrong type.

#include "qzBorg.hpp"

#include <any>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace qzGuiBroker {

struct cBrokerState {
    mutable std::shared_mutex mutex;
    std::map<std::string, std::any> objects;
    long long last_number = 0;  // of keys assigned by addobject()
};

// All instances share one map. Used from the GUI thread; guarded anyway.
class GuiBroker : public qzBorg::cBorg<cBrokerState> {
public:
    GuiBroker() : cBorg(instance_for<GuiBroker>()) {}

    // Stores the object under the key, replacing what was there, and returns
    // the key. Without a key (or with an empty one) the key is the next whole
    // number, counting on from the last one assigned so, that is not in use.
    std::string addobject(std::any widget, const std::string& key = {});

    // The object under the key; an unknown key raises std::out_of_range.
    std::any getobject(const std::string& key) const;
    template <class T>
    T get(const std::string& key) const
    {
        return std::any_cast<T>(getobject(key));
    }

    bool has_key(const std::string& key) const;
    std::vector<std::string> keylist() const;
    std::vector<std::any> valuelist() const;
    std::vector<std::pair<std::string, std::any>> itemlist() const;

    // broker["key"] reads through getobject(), broker["key"] = x stores
    // through addobject().
    class cEntry {
    public:
        cEntry& operator=(std::any value)
        {
            m_broker.addobject(std::move(value), m_key);
            return *this;
        }
        operator std::any() const { return m_broker.getobject(m_key); }
        template <class T>
        T as() const
        {
            return m_broker.get<T>(m_key);
        }

    private:
        friend class GuiBroker;
        cEntry(GuiBroker& b, std::string key) : m_broker(b), m_key(std::move(key)) {}
        GuiBroker& m_broker;
        std::string m_key;
    };
    cEntry operator[](std::string key) { return cEntry(*this, std::move(key)); }
    std::any operator[](const std::string& key) const { return getobject(key); }

protected:
    explicit GuiBroker(cBrokerState& own) : cBorg(own) {}
};

// ------------------------------------------------------------ GUI thread

// Runs a task on the GUI thread some time later; the application installs
// one built on wxTheApp->CallAfter.
using cRunner = std::function<void(std::function<void()>)>;

// Hands `fn` to the GUI thread. Never runs it on the caller's stack: a
// receiver may hold a lock that `fn` takes. Until a runner is installed,
// tasks wait in a queue, in order.
void call_after(std::function<void()> fn);

// Installs the runner (an empty one uninstalls it, e.g. when the GUI ends)
// and hands it the waiting tasks in order.
void set_call_after(cRunner runner);

// Runs the waiting tasks on the calling thread (a program or test without
// GUI event loop); tasks they queue wait for the next call. Returns how many
// ran. An exception of a task reaches the caller; later tasks stay queued.
std::size_t run_pending_calls();

std::size_t pending_calls();

}  // namespace qzGuiBroker
