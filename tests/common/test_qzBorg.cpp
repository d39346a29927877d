/*
 * Checks that handles of one class share one state, that a subclass can have a state of its own,
 * and that racing first constructions agree on one. A public constructor asks instance_for for the
 * state of the class it names and passes it down to cBorg, which state() and same_instance() then
 * work on.
 */
#include "qzBorg.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

struct cCounterState {
    std::atomic<int> inits{0};
    bool already_inited = false;
    std::string value;
};

class cHolder : public qzBorg::cBorg<cCounterState> {
public:
    cHolder() : cHolder(instance_for<cHolder>()) {}
    void set(std::string v) { state().value = std::move(v); }
    std::string get() const { return state().value; }

protected:
    explicit cHolder(cCounterState& own) : cBorg(own)
    {
        // Every construction runs this; the first one marks the state.
        if (state().already_inited) return;
        ++state().inits;
        state().already_inited = true;
    }
};

// Naming itself in instance_for and using the protected constructor is what gives it its own
// state; cHolder's default constructor would hand it the state of cHolder.
class cSubHolder : public cHolder {
public:
    cSubHolder() : cHolder(instance_for<cSubHolder>()) {}
};

}  // namespace

TEST(qzBorg, HandlesOfOneClassShareOneStateSubclassHasItsOwn)
{
    cHolder a;
    cHolder b;
    EXPECT_TRUE(a.same_instance(b));
    a.set("seen through b");
    EXPECT_EQ(b.get(), "seen through b");
    EXPECT_EQ(a.state().inits.load(), 1) << "the initialisation ran only once";

    cSubHolder s;
    EXPECT_FALSE(s.same_instance(a));
    EXPECT_EQ(s.get(), "") << "the subclass starts from a state of its own";
    s.set("sub");
    EXPECT_EQ(a.get(), "seen through b");
    EXPECT_TRUE(cSubHolder().same_instance(s));
}

TEST(qzBorg, FirstConstructionOnManyThreadsGivesOneState)
{
    struct cThreadsState {
        int dummy = 0;
    };
    struct cRaced : qzBorg::cBorg<cThreadsState> {
        cRaced() : cBorg(instance_for<cRaced>()) {}
    };
    std::vector<const cThreadsState*> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes a different element of a vector sized beforehand, so no lock is needed.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &cRaced().state(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen.front());
}
