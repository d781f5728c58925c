#include "tools/quorvin/serve/json_shape.h"

namespace tool::serve {

std::string JsonShapeRefusal(std::string_view text, std::size_t deepest, std::size_t most) {
  std::size_t depth = 0, values = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) return "the body nests deeper than " + std::to_string(deepest) + " levels";
        [[fallthrough]];
      case ',':
        // Each container and each separator stands for (at most) one more value.
        if (++values > most) return "the body holds more than " + std::to_string(most) + " values";
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return "";
}

}  // namespace tool::serve
