#include "qzNull.hpp"

#include "qzI18N.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>

namespace qzNull {

namespace {
std::atomic<bool> g_warn{false};
}

void cNull::set_warn(bool on)
{
    g_warn.store(on);
}

bool cNull::warn()
{
    return g_warn.load();
}

void cNull::note(const char* operation)
{
    if (g_warn.load()) std::printf("%s\n", operation);
}

std::string cNull::str() const
{
    note("str");
    return "cNull instance";
}

std::string cNull::repr() const
{
    note("repr");
    return qzI18N::subst("<cNull instance @ %s>", std::vector<std::string>{fmt::format("{}", fmt::ptr(this))});
}

std::ostream& operator<<(std::ostream& os, const cNull& n)
{
    return os << n.str();
}

}  // namespace qzNull
