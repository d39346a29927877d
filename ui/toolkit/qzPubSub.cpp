/*
 * Packs both arguments into one event and hands it to qzDispatcher.
 */
#include "qzPubSub.hpp"

#include "qzDispatcherEvents.hpp"

namespace qzPubSub {

void send_statustext(const std::string& msg, bool beep)
{
    qzDispatcher::send(qzDispatcher::cStatusText{.msg = msg, .beep = beep});
}

}  // namespace qzPubSub
