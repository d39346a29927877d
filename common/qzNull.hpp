#pragma once
// A null object: stands in for "nothing" where callers should not have to
// test for it (the active-patient holder with no patient, the current
// provider before login). It accepts every use and does nothing:
//
//   qzNull::cNull n;
//   n("any", 1, 2.0);             // a call gives the object itself
//   n.attr("name").attr("x")(3);  // attribute reads chain, calls too
//   n["field"] = 42;              // writing an attribute does nothing
//   n.del_attr("field");          // nor does deleting one
//   if (!n) ...;  n.size() == 0;  // it tests false and has length 0
//
// C++ has no dynamic attributes, so reading one is attr(name) or [key].
// With printing switched on (for all null objects) every use prints the
// operation's name on the standard output.

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace qzNull {

// Among the constructor's arguments, switches printing on or off.
struct cWarn {
    bool on = true;
};

class cNull {
public:
    cNull() { note("init"); }
    // All arguments are ignored, except a cWarn.
    template <class... A>
        requires(!(sizeof...(A) == 1 && (std::is_same_v<std::remove_cvref_t<A>, cNull> && ...)))
    explicit cNull(A&&... args)
    {
        (take_warn(args), ...);
        note("init");
    }
    cNull(const cNull&) { note("init"); }
    cNull& operator=(const cNull&) { return *this; }

    template <class... A>
    const cNull& operator()(A&&...) const
    {
        note("call");
        return *this;
    }

    const cNull& attr(std::string_view) const
    {
        note("getattr");
        return *this;
    }
    template <class K>
    const cNull& operator[](const K&) const
    {
        note("getattr");
        return *this;
    }

    template <class V>
    void set_attr(std::string_view, const V&) const
    {
        note("setattr");
    }
    // So that n["field"] = value and n.attr("field") = value do nothing.
    template <class V>
        requires(!std::is_same_v<std::remove_cvref_t<V>, cNull>)
    const cNull& operator=(const V&) const
    {
        note("setattr");
        return *this;
    }
    void del_attr(std::string_view) const { note("delattr"); }

    explicit operator bool() const
    {
        note("bool");
        return false;
    }
    std::size_t size() const
    {
        note("len");
        return 0;
    }

    // "cNull instance"
    std::string str() const;
    // "<cNull instance @ <address>>"
    std::string repr() const;

    static void set_warn(bool on);
    static bool warn();

private:
    template <class T>
    static void take_warn(const T& arg)
    {
        if constexpr (std::is_same_v<T, cWarn>) set_warn(arg.on);
    }
    static void note(const char* operation);
};

std::ostream& operator<<(std::ostream& os, const cNull& n);

}  // namespace qzNull
