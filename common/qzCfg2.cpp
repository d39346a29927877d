#include "qzCfg2.hpp"

#include <mutex>

namespace qzCfg2 {

std::optional<std::string> qzCfgData::get_text(const std::optional<std::string>& group,
                                               const std::string& option,
                                               const cSourceOrder& source_order) const
{
    std::shared_lock lock(state().mutex);
    for (const auto& sp : source_order) {
        auto src = state().sources.find(sp.source);
        if (src == state().sources.end()) continue;
        auto it = src->second.find(group.value_or(sp.source) + "::" + option);
        if (it == src->second.end()) continue;
        if (auto* s = std::get_if<std::string>(&it->second)) return *s;
        return std::nullopt;
    }
    return std::nullopt;
}

void qzCfgData::set_option(const std::string& option, const cCfgValue& value,
                           const std::optional<std::string>& group, const std::string& source)
{
    std::unique_lock lock(state().mutex);
    state().sources[source][group.value_or(source) + "::" + option] = value;
}

}  // namespace qzCfg2
