// The text of a JSON value, as every file and stream socsim writes holds it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace socsim {

// A string that is not valid UTF-8 (a file name in another encoding) is written with each bad
// byte replaced by U+FFFD rather than refused: the name is the user's, the output must not
// fail on it.
inline std::string JsonText(const nlohmann::json& value, int indent = -1) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace socsim
