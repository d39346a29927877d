#include "qzCfgWidgets.hpp"

#include "qzCfg.hpp"
#include "qzCfg2.hpp"
#include "qzDispatcher.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzNetworkTools.hpp"
#include "qzSurgery.hpp"
#include "qzValue.hpp"

#include <exception>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

namespace qzCfgWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzI18N::subst;
using qzI18N::tr;

constexpr const char* k_default_update_url = "https://www.quorel.example/client/versions.conf";

// Touched on the GUI thread only; the worker sees nothing of it but its
// stop token.
struct cCheckState {
    std::jthread worker;
    // From the start of a check until its finding is handled or it is stopped.
    bool running = false;
};

cCheckState& state()
{
    static cCheckState s;
    return s;
}

struct cRequest {
    std::string url = k_default_update_url;
    bool consider_latest_branch = true;
    std::string branch;
    std::string version;
};

// A setting that cannot be read leaves its default in place: the check
// still runs and reports whatever it finds.
cRequest read_request()
{
    cRequest req;
    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    try {
        auto v = qzCfg::cCfgSQL().get2("tarvospace.update.url", workplace, "workplace",
                                       {.default_value = qzValue::cValue(req.url)});
        if (v && !v->is_null()) req.url = v->kind() == qzValue::eKind::text ? v->as_text() : v->to_text();
    } catch (const std::exception& e) {
        _log.error("cannot read tarvospace.update.url: {}", e.what());
    }
    try {
        auto v = qzCfg::cCfgSQL().get2("tarvospace.update.consider_latest_branch", workplace, "workplace",
                                       {.default_value = qzValue::cValue(true)});
        if (v && !v->is_null()) req.consider_latest_branch = qzCfg::is_true(*v);
    } catch (const std::exception& e) {
        _log.error("cannot read tarvospace.update.consider_latest_branch: {}", e.what());
    }
    qzCfg2::qzCfgData cfg;
    req.branch = cfg.get_text("internal", "client_branch").value_or("");
    req.version = cfg.get_text("internal", "client_version").value_or("");
    return req;
}

void report(const qzNetworkTools::cUpdateState& found, const std::string& version)
{
    if (found.newer == false) {
        qzDispatcher::send("statustext", {{"msg", subst(tr("Your client (%s) is up to date."), {version})}});
        return;
    }
    if (!found.message) return;
    qzGuiHelpers::qz_show_info(*found.message, tr("Checking for client updates"));
}

}  // namespace

void check_for_updates()
{
    auto& s = state();
    if (s.running) {
        _log.info("an update check is running already, request ignored");
        return;
    }
    // A finished check's worker has nothing left to do but end.
    if (s.worker.joinable()) s.worker.join();
    cRequest req = read_request();
    _log.info("checking for client updates at [{}]", qzNetworkTools::mask_url(req.url));
    s.running = true;
    s.worker = std::jthread([req = std::move(req)](std::stop_token stop) {
        qzNetworkTools::cUpdateState found;
        try {
            found = qzNetworkTools::check_for_update(req.url, req.branch, req.version,
                                                     {.consider_latest_branch = req.consider_latest_branch,
                                                      .stop = stop});
        } catch (const std::exception& e) {
            _log.exception("update check failed: {}", e.what());
        }
        if (stop.stop_requested()) return;
        // The token travels along: a finding that reaches the GUI thread
        // after the stop finds no window to report to.
        qzGuiBroker::call_after([stop, found = std::move(found), version = req.version] {
            if (stop.stop_requested()) {
                _log.info("update check finding dropped: the check was stopped");
                return;
            }
            state().running = false;
            report(found, version);
        });
    });
}

void stop_update_check()
{
    auto& s = state();
    if (s.worker.joinable()) {
        s.worker.request_stop();
        s.worker.join();
        _log.info("update check stopped");
    }
    s.running = false;
}

}  // namespace qzCfgWidgets
