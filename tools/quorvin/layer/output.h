// The tool's standard output. Every write is checked: a failed write or flush (a full disk, /dev/full) is a
// failure with exit status 1; a reader that went away (a closed pipe, as in `| head`) ends the run quietly.
// JSON goes through nlohmann-json, its fields in the order added.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tool {

using Json = nlohmann::ordered_json;

// `line` and a line end.
void Out(const std::string& line);
// `text` as it stands.
void OutText(const std::string& text);
// One JSON document on a line of its own.
void OutJson(const Json& json);
// Pushes what is buffered out to the reader; throws as a failed write does.
void FlushOutput();

// A number for JSON: whole numbers as integers (200000, not 200000.0), others as doubles, non-finite as null.
Json JsonNumber(double value);

}  // namespace tool
