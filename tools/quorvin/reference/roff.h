// Writing roff for the man page: escaped text, and the small part of Markdown that the manual's pages use
// (paragraphs, lists, tables, code blocks, `code`, **bold**, *emphasis*, [links](...)), so that a section of
// docs/tool.md is the man page's section too.
#pragma once

#include <string>
#include <string_view>

namespace tool::reference {

// Text safe in a roff line: backslashes escaped, a dash that starts a word (an option, a minus sign) as \-,
// and every character outside ASCII as \[uXXXX]. With `code`, every dash is \-.
std::string Escape(std::string_view text, bool code = false);
// A line of Markdown as roff text: `code` bold, **bold**, *emphasis* italic, a link as its text.
std::string Inline(std::string_view markdown);
// Markdown blocks as roff requests; HTML comments are left out, ### headings become .SS.
std::string Blocks(std::string_view markdown);
// The text under "## heading" of a Markdown page, up to the next heading of that level; "" when there is
// none.
std::string Section(std::string_view markdown, std::string_view heading);

}  // namespace tool::reference
