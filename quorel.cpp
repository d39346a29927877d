#include "quorel.hpp"

#include "qzCfg2.hpp"
#include "qzLog2.hpp"

#include <unistd.h>

namespace quorel {

namespace {
const qzLog2::cLogger _log("qz.launcher");
}

int run(const std::vector<std::string>& argv, const cLauncherEnv& env)
{
    unsigned euid = env.effective_uid ? env.effective_uid() : ::geteuid();
    if (euid == 0) return 1;
    qzLog2::init(argv);
    _log.info("Quorel client version [{}] on branch [{}]", client_version, client_branch);
    qzCfg2::qzCfgData cfg;
    cfg.set_option("client_version", std::string(client_version));
    cfg.set_option("client_branch", std::string(client_branch));
    if (env.gui_main) env.gui_main();
    _log.info("Normally shutting down as main module.");
    return 0;
}

}  // namespace quorel
