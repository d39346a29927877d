#include "qzI18N.hpp"

namespace qzI18N {

std::string tr(std::string_view text)
{
    return std::string(text);
}

std::string subst(std::string_view text, const std::vector<std::string>& args)
{
    std::string out;
    out.reserve(text.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size()) {
            if (text[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (text[i + 1] == 's' && next < args.size()) {
                out += args[next++];
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string subst(std::string_view text, const std::map<std::string, std::string>& args)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size()) {
            if (text[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (text[i + 1] == '(') {
                auto close = text.find(")s", i + 2);
                if (close != std::string_view::npos && close > i + 2) {
                    auto it = args.find(std::string(text.substr(i + 2, close - i - 2)));
                    if (it != args.end()) {
                        out += it->second;
                        i = close + 1;
                        continue;
                    }
                }
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace qzI18N
