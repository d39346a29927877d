// The edit-area protocol without windows: which hooks run in which mode,
// what save() does, and the setters' rules. Runs without a display.
#include "qzEditArea.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qzEditArea;

namespace {

// An edit area without widgets. The hooks write their names to `calls` and return what the flags
// say, so a test can compare the exact order of hook calls.
struct cFakeEA : cSavingEditAreaMixin {
    std::vector<std::string> calls;
    bool valid = true;
    bool as_new_ok = true;
    bool as_update_ok = true;
    // The object bound by a successful `_save_as_new`. It differs from the 1 that tests start
    // with, so finding 7 afterwards proves that the new object replaced the old one.
    int next_key = 7;

    // Kept apart from construction so that a test can also use the object before it is
    // initialised.
    void start(std::any data = {}) { init_edit_area(std::move(data)); }

protected:
    // The comma operator logs the call first and then yields the flag.
    bool _valid_for_save() override { return note("valid"), valid; }
    bool _save_as_new() override
    {
        note("save_as_new");
        // Binding refreshes the area at once, so "refresh_as_new" and "valid" follow "save_as_new"
        // in the log when the mode is new. A failing hook binds nothing.
        if (as_new_ok) set_data(next_key);
        return as_new_ok;
    }
    bool _save_as_update() override { return note("save_as_update"), as_update_ok; }
    bool _refresh_as_new() override { return note("refresh_as_new"), true; }
    bool _refresh_from_existing() override { return note("refresh_from_existing"), true; }
    bool _refresh_as_new_from_existing() override { return note("refresh_as_new_from_existing"), true; }

private:
    void note(const char* hook) { calls.emplace_back(hook); }
};

using calls_t = std::vector<std::string>;

}  // namespace

TEST(EditAreaModes, refresh_runs_the_hook_of_the_mode_and_colours_the_fields_in_the_new_modes)
{
    struct cCase {
        eMode mode;
        calls_t expected;
    } cases[] = {
        {eMode::new_, {"refresh_as_new", "valid"}},
        {eMode::edit, {"refresh_from_existing"}},
        {eMode::new_from_existing, {"refresh_as_new_from_existing", "valid"}},
    };
    for (const auto& c : cases) {
        cFakeEA ea;
        // Data is bound up front because mode edit needs it. The calls made by this setup are
        // cleared below, so the comparison sees `refresh()` alone.
        ea.start(1);
        ea.set_mode(c.mode);
        ea.calls.clear();
        EXPECT_TRUE(ea.refresh());
        EXPECT_EQ(ea.calls, c.expected) << mode_name(c.mode);
    }
}

TEST(EditAreaModes, save_by_mode_and_hook_results)
{
    struct cCase {
        const char* name;
        eMode mode;
        bool valid, as_new_ok, as_update_ok;
        bool result;
        eMode mode_after;
        calls_t expected;
    } cases[] = {
        {"new, invalid fields", eMode::new_, false, true, true, false, eMode::new_, {"valid"}},
        {"new, saved",
         eMode::new_,
         true,
         true,
         true,
         true,
         eMode::edit,
         // the new object is bound (refresh in mode new), then mode edit refreshes from it
         {"valid", "save_as_new", "refresh_as_new", "valid", "refresh_from_existing"}},
        {"new, hook failed", eMode::new_, true, false, true, false, eMode::new_, {"valid", "save_as_new"}},
        {"new from existing, saved",
         eMode::new_from_existing,
         true,
         true,
         true,
         true,
         eMode::edit,
         {"valid", "save_as_new", "refresh_as_new_from_existing", "valid", "refresh_from_existing"}},
        {"edit, invalid fields", eMode::edit, false, true, true, false, eMode::edit, {"valid"}},
        {"edit, updated", eMode::edit, true, true, true, true, eMode::edit, {"valid", "save_as_update"}},
        {"edit, update failed", eMode::edit, true, true, false, false, eMode::edit, {"valid", "save_as_update"}},
    };
    for (const auto& c : cases) {
        cFakeEA ea;
        // Mode new is tried without data, as for a fresh entry; the other two start from the
        // object 1.
        ea.start(c.mode == eMode::new_ ? std::any() : std::any(1));
        ea.set_mode(c.mode);
        // The results are switched after the setup, which thus runs with hooks that succeed.
        ea.valid = c.valid;
        ea.as_new_ok = c.as_new_ok;
        ea.as_update_ok = c.as_update_ok;
        ea.calls.clear();
        EXPECT_EQ(ea.save(), c.result) << c.name;
        EXPECT_EQ(ea.mode(), c.mode_after) << c.name;
        EXPECT_EQ(ea.calls, c.expected) << c.name;
        // An update keeps the object it has and a failed save binds none, so 7 is expected just
        // after a successful save in one of the two new modes.
        if (c.result && c.mode != eMode::edit) {
            EXPECT_EQ(*ea.data_as<int>(), 7) << c.name;
        }
    }
}

TEST(EditAreaModes, same_mode_does_not_refresh_but_setting_data_always_does)
{
    cFakeEA ea;
    ea.start();
    // The refresh during initialisation does not check the fields, while a later `refresh()` in
    // the same mode adds "valid".
    EXPECT_EQ(ea.calls, calls_t{"refresh_as_new"});
    EXPECT_EQ(ea.mode(), eMode::new_);
    EXPECT_FALSE(ea.has_data());

    ea.calls.clear();
    ea.set_mode(eMode::new_);
    ea.set_mode("new");
    EXPECT_TRUE(ea.calls.empty());

    // Binding data leaves the mode at new, hence the "refresh_as_new" entries. The second call
    // passes an equal value and still refreshes.
    ea.set_data(3);
    ea.set_data(3);
    EXPECT_EQ(ea.calls, (calls_t{"refresh_as_new", "valid", "refresh_as_new", "valid"}));

    ea.calls.clear();
    ea.set_mode("edit");
    EXPECT_EQ(ea.calls, calls_t{"refresh_from_existing"});
}

TEST(EditAreaModes, construction_with_data_binds_it_then_switches_to_edit)
{
    cFakeEA ea;
    ea.start(std::optional<int>(5).value());
    // The first entry comes from starting without data, the next two from binding 5 while still in
    // mode new, and the last from the switch to edit.
    EXPECT_EQ(ea.calls, (calls_t{"refresh_as_new", "refresh_as_new", "valid", "refresh_from_existing"}));
    EXPECT_EQ(ea.mode(), eMode::edit);
    EXPECT_EQ(*ea.data_as<int>(), 5);
}

TEST(EditAreaModes, programming_errors_are_refused_with_their_texts)
{
    cFakeEA ea;
    // This has to run before `start()`, since afterwards a refresh is allowed.
    EXPECT_THROW(ea.refresh(), std::logic_error);  // init_edit_area() not called yet
    ea.start();

    try {
        ea.set_mode("bogus");
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "[cFakeEA] <mode> must be in ['new', 'edit', 'new_from_existing']");
    }
    try {
        ea.set_mode(eMode::edit);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "[cFakeEA] <mode> \"edit\" needs data value");
    }
    // A refused mode change leaves the mode as it was.
    EXPECT_EQ(ea.mode(), eMode::new_);

    ea.set_data(1);
    ea.set_mode(eMode::edit);
    // In mode edit the data cannot be taken away, and the refused call leaves the old object
    // bound.
    EXPECT_THROW(ea.set_data(std::any()), std::invalid_argument);
    EXPECT_EQ(*ea.data_as<int>(), 1);
    EXPECT_THROW(ea.data_as<std::string>(), std::logic_error);

    // a save hook that claims success without binding the new object
    struct cNoBind : cFakeEA {
        // `start()` binds nothing and the fields count as valid, so `save()` believes this hook
        // and fails on the switch to mode edit.
        bool _save_as_new() override { return true; }
    } nobind;
    nobind.start();
    EXPECT_THROW(nobind.save(), std::invalid_argument);
}

TEST(EditAreaModes, optional_data_binds_or_clears)
{
    cFakeEA ea;
    ea.start();
    ea.set_data(std::optional<std::string>("x"));
    // The optional is unwrapped on binding, so the data is asked for as a string and not as an
    // optional.
    EXPECT_EQ(*ea.data_as<std::string>(), "x");
    ea.set_data(std::optional<std::string>());
    EXPECT_FALSE(ea.has_data());
    ea.set_data(1);
    ea.set_data(std::nullopt);  // none, not a value holding "none"
    EXPECT_FALSE(ea.has_data());
    // With nothing bound the result is a null pointer, whereas asking for the wrong type of bound
    // data throws.
    EXPECT_EQ(ea.data_as<std::string>(), nullptr);
}
