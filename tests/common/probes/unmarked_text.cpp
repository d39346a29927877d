// What tr() accepts: a string literal or a text marked with tr_noop. Each
// case hands it something else, and must not compile.
#include "qzI18N.hpp"

#include <string>

[[maybe_unused]] constexpr qzI18N::cMsgid k_marked = qzI18N::tr_noop("A marked caption");

void probe(bool choice)
{
    (void)qzI18N::tr("A literal");
    (void)qzI18N::tr(k_marked);
    (void)qzI18N::tr(choice ? qzI18N::tr_noop("One") : qzI18N::tr_noop("Other"));
    (void)qzI18N::tr_data(std::string("a word the database brings"));
#if defined(QZ_PROBE_POINTER)
    const char* caption = "An unmarked caption";
    (void)qzI18N::tr(caption);
#elif defined(QZ_PROBE_STRING)
    const std::string caption = "An unmarked caption";
    (void)qzI18N::tr(caption);
#elif defined(QZ_PROBE_CHOICE)
    (void)qzI18N::tr(choice ? "One" : "Other");
#elif defined(QZ_PROBE_MSGID)
    // A marked text is made by tr_noop only, which xgettext sees.
    [[maybe_unused]] constexpr qzI18N::cMsgid caption = "An unmarked caption";
#elif defined(QZ_PROBE_BUFFER)
    char buffer[16] = "typed";
    (void)qzI18N::tr(buffer);
#endif
}
