// A look at a JSON text's shape before it is parsed: how deep it nests and how many values it holds. A body
// of half a million nested arrays is a few hundred kilobytes of text but over a hundred megabytes of parsed
// values; refused here, no body costs more than a small multiple of its length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tool::serve {

// Enough for every body the server takes: a waveform of 65535 samples, two levels deep.
inline constexpr std::size_t kDeepestJson = 32;
inline constexpr std::size_t kMostJsonValues = 66000;

// What is wrong with the shape of `text` (nested deeper than `deepest`, or more than `most` values in its
// arrays and objects together), "" when nothing is. Strings are skipped as JSON writes them (escapes
// included); whether the text is JSON at all is the parser's to say.
std::string JsonShapeRefusal(std::string_view text, std::size_t deepest = kDeepestJson,
                             std::size_t most = kMostJsonValues);

}  // namespace tool::serve
