// The engine's decoder: every object of a document is read against the key table of
// engine-keys.json, as strictly as the engine reads it. A key its object does not have, or a
// value of the wrong JSON type, refuses the document.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace standin {

// The one-line reason ("decode config: PATH: json: ...") of the first fault, or none.
std::optional<std::string> decode_strictly(const nlohmann::json& document);

// The engine release whose key table the stand-in holds.
const std::string& key_table_release();

}  // namespace standin
