#include "qzDispatcherEvents.hpp"

#include "qzValue.hpp"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

namespace qzDispatcher {

namespace {

std::optional<std::int64_t> key_from_text(std::string_view text, std::string_view name)
{
    if (text.empty()) return std::nullopt;
    std::int64_t key = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), key);
    if (error != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument(fmt::format("keyword argument [{}] is no person key: [{}]", name, text));
    return key;
}

template <class T>
const T* held(const std::any& a)
{
    return std::any_cast<T>(&a);
}

std::any key_value(const std::optional<std::int64_t>& key)
{
    return key ? std::any(*key) : std::any();
}

}  // namespace

std::optional<std::int64_t> key_argument(const cKwargs& kwargs, std::string_view name)
{
    auto it = kwargs.find(name);
    if (it == kwargs.end() || !it->second.has_value()) return std::nullopt;
    const std::any& a = it->second;
    // Senders pass what they hold: the patient holder a 64-bit key, older
    // code an int, the listener its channel's text.
    if (auto* v = held<int>(a)) return *v;
    if (auto* v = held<long>(a)) return *v;
    if (auto* v = held<long long>(a)) return *v;
    if (auto* v = held<unsigned>(a)) return *v;
    if (auto* v = held<std::optional<long>>(a)) return *v ? std::optional<std::int64_t>(**v) : std::nullopt;
    if (auto* v = held<std::optional<long long>>(a)) return *v ? std::optional<std::int64_t>(**v) : std::nullopt;
    if (auto* v = held<std::optional<int>>(a)) return *v ? std::optional<std::int64_t>(**v) : std::nullopt;
    if (auto* v = held<std::string>(a)) return key_from_text(*v, name);
    if (auto* v = held<const char*>(a)) return *v ? key_from_text(*v, name) : std::nullopt;
    if (auto* v = held<qzValue::cValue>(a)) {
        if (v->is_null()) return std::nullopt;
        if (const auto* text = v->get_if<std::string>()) return key_from_text(*text, name);
        return v->as_int();
    }
    throw std::invalid_argument(
        fmt::format("keyword argument [{}] of unexpected type <{}>", name, detail::type_name(a.type())));
}

cKwargs cPatientSelected::to_kwargs() const
{
    return {{"pk_identity", key_value(pk_identity)}};
}

cPatientSelected cPatientSelected::from_kwargs(const cKwargs& kwargs)
{
    return {.pk_identity = key_argument(kwargs, "pk_identity")};
}

cKwargs cPatientChanging::to_kwargs() const
{
    return {{"pk_identity", key_value(pk_identity)}};
}

cPatientChanging cPatientChanging::from_kwargs(const cKwargs& kwargs)
{
    return {.pk_identity = key_argument(kwargs, "pk_identity")};
}

cKwargs cRowsChanged::to_kwargs() const
{
    return {{"table", table},
            {"name", name},
            {"pk_identity", key_value(pk_identity)},
            {"originated_in_database", true},
            {"sending_backend_pid", sending_backend_pid},
            {"listener_pid", listener_pid}};
}

cRowsChanged cRowsChanged::from_kwargs(const cKwargs& kwargs)
{
    return {.table = kw_get<std::string>(kwargs, "table").value_or(""),
            .name = kw_get<std::string>(kwargs, "name").value_or(""),
            .pk_identity = key_argument(kwargs, "pk_identity"),
            .sending_backend_pid = kw_get<int>(kwargs, "sending_backend_pid").value_or(0),
            .listener_pid = kw_get<int>(kwargs, "listener_pid").value_or(0)};
}

cKwargs cStatusText::to_kwargs() const
{
    return {{"msg", msg ? std::any(*msg) : std::any()},
            {"loglevel", loglevel ? std::any(*loglevel) : std::any()},
            {"beep", beep}};
}

cStatusText cStatusText::from_kwargs(const cKwargs& kwargs)
{
    cStatusText e{.msg = kw_get<std::string>(kwargs, "msg"), .beep = kw_get<bool>(kwargs, "beep").value_or(true)};
    // Older senders give the level as its number.
    if (auto it = kwargs.find("loglevel"); it != kwargs.end() && it->second.has_value()) {
        if (auto* level = held<qzLog2::eLevel>(it->second))
            e.loglevel = *level;
        else
            e.loglevel = static_cast<qzLog2::eLevel>(kw_get<int>(kwargs, "loglevel").value_or(0));
    }
    return e;
}

bool cRowsChanged::of(std::initializer_list<std::string_view> tables) const
{
    for (auto t : tables)
        if (t == table) return true;
    return false;
}

namespace {

std::any optional_text(const std::optional<std::string>& text)
{
    return text ? std::any(*text) : std::any();
}

}  // namespace

cKwargs cConnectionLost::to_kwargs() const
{
    return {{"msg", msg}};
}

cConnectionLost cConnectionLost::from_kwargs(const cKwargs& kwargs)
{
    return {.msg = kw_get<std::string>(kwargs, "msg").value_or("")};
}

cKwargs cImportDocumentFromFile::to_kwargs() const
{
    return {{"filename", filename}, {"document_type", document_type}, {"unlock_patient", unlock_patient}};
}

cImportDocumentFromFile cImportDocumentFromFile::from_kwargs(const cKwargs& kwargs)
{
    return {.filename = kw_get<std::string>(kwargs, "filename").value_or(""),
            .document_type = kw_get<std::string>(kwargs, "document_type").value_or(""),
            .unlock_patient = kw_get<bool>(kwargs, "unlock_patient").value_or(false)};
}

cKwargs cDisplayWidget::to_kwargs() const
{
    cKwargs kw{{"name", name}};
    if (sort_mode) kw.emplace("sort_mode", *sort_mode);
    return kw;
}

cDisplayWidget cDisplayWidget::from_kwargs(const cKwargs& kwargs)
{
    auto name = kw_get<std::string>(kwargs, "name");
    if (!name) throw std::invalid_argument("display_widget: argument <name> missing");
    return {.name = *name, .sort_mode = kw_get<std::string>(kwargs, "sort_mode")};
}

cKwargs cPluginLoaded::to_kwargs() const
{
    cKwargs kw{{"plugin_name", plugin_name}, {"class_name", class_name}};
    if (menu_name) kw.emplace("menu_name", *menu_name);
    if (menu_item_name) kw.emplace("menu_item_name", *menu_item_name);
    if (menu_help_string) kw.emplace("menu_help_string", *menu_help_string);
    return kw;
}

cPluginLoaded cPluginLoaded::from_kwargs(const cKwargs& kwargs)
{
    return {.plugin_name = kw_get<std::string>(kwargs, "plugin_name").value_or(""),
            .class_name = kw_get<std::string>(kwargs, "class_name").value_or(""),
            .menu_name = kw_get<std::string>(kwargs, "menu_name"),
            .menu_item_name = kw_get<std::string>(kwargs, "menu_item_name"),
            .menu_help_string = kw_get<std::string>(kwargs, "menu_help_string")};
}

cKwargs cRequestUserAttention::to_kwargs() const
{
    return {{"msg", optional_text(msg)}, {"urgent", urgent}};
}

cRequestUserAttention cRequestUserAttention::from_kwargs(const cKwargs& kwargs)
{
    return {.msg = kw_get<std::string>(kwargs, "msg"), .urgent = kw_get<bool>(kwargs, "urgent").value_or(false)};
}

cKwargs cMaintenanceWarning::to_kwargs() const
{
    cKwargs kw;
    if (originated_in_database) kw.emplace("originated_in_database", true);
    if (sending_backend_pid) kw.emplace("sending_backend_pid", *sending_backend_pid);
    return kw;
}

cMaintenanceWarning cMaintenanceWarning::from_kwargs(const cKwargs& kwargs)
{
    cMaintenanceWarning e{.originated_in_database = kwargs.contains("originated_in_database")};
    // A pid of another type (a forged or broken send) is no pid.
    try {
        e.sending_backend_pid = kw_get<int>(kwargs, "sending_backend_pid");
    } catch (const std::invalid_argument&) {
    }
    return e;
}

}  // namespace qzDispatcher
