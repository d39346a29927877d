#pragma once
// Shared-state base for the few objects that exist once per process
// (configuration store, paths, listener, active patient, ...).
//
// An object of such a class is a light handle: every handle of one class
// reaches the same state, created on first use (thread-safe). A class derived
// from a shared-state class gets a state of its own by passing its own tag:
//
//   class qzPaths : public qzBorg::cBorg<cPathsState> {
//   public:
//       qzPaths() : cBorg(instance_for<qzPaths>()) {}
//   protected:
//       explicit qzPaths(cPathsState& own) : cBorg(own) {}   // for subclasses
//   };
//
// States that another thread may read carry their own std::shared_mutex.

namespace qzBorg {

template <class State>
class cBorg {
public:
    State& state() const { return *m_state; }
    // Two handles of one class compare equal: they are "the same object".
    bool same_instance(const cBorg& other) const { return m_state == other.m_state; }

protected:
    explicit cBorg(State& state) : m_state(&state) {}

    template <class Tag>
    static State& instance_for()
    {
        static State s;
        return s;
    }

private:
    State* m_state;
};

}  // namespace qzBorg
