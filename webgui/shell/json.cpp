/*
 * Switches on the stored type, so numbers are compared with zero while strings and containers are
 * tested for emptiness; the string "0" is therefore true.
 */
#include "webgui/shell/json.hpp"

namespace ostrel {

bool truthy(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return false;
        case json::value_t::boolean: return v.get<bool>();
        case json::value_t::number_integer: return v.get<long long>() != 0;
        case json::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
        case json::value_t::number_float: return v.get<double>() != 0.0;
        case json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object: return !v.empty();
        // Reached by binary and discarded values, which count as true.
        default: return true;
    }
}

}  // namespace ostrel
