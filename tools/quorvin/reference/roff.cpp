#include "tools/quorvin/reference/roff.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <vector>

namespace tool::reference {
namespace {

bool StartsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// A roff text line: one that would start with a control character starts with the zero-width \& instead.
std::string Line(std::string text) {
  if (!text.empty() && (text.front() == '.' || text.front() == '\'')) text.insert(0, "\\&");
  return text + "\n";
}

std::vector<std::string> Cells(std::string_view row) {
  row = Trim(row);
  if (StartsWith(row, "|")) row.remove_prefix(1);
  if (!row.empty() && row.back() == '|' && (row.size() < 2 || row[row.size() - 2] != '\\'))
    row.remove_suffix(1);
  std::vector<std::string> cells(1);
  bool code = false;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] == '`') code = !code;
    if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      cells.back() += '|';
      ++i;
    } else if (row[i] == '|' && !code) {
      cells.emplace_back();
    } else {
      cells.back() += row[i];
    }
  }
  for (std::string& cell : cells) cell = std::string(Trim(cell));
  return cells;
}

bool IsRule(std::string_view row) {
  return Trim(row).find_first_not_of("|-: ") == std::string_view::npos;
}

// A table as tagged paragraphs: the first cell is the tag, the last the text, and each cell between a
// sentence after it, named by its column's heading ("Read by: ...").
std::string Table(const std::vector<std::string>& rows) {
  std::string out;
  const std::vector<std::string> heading = Cells(rows.front());
  for (std::size_t r = 1; r < rows.size(); ++r) {
    if (IsRule(rows[r])) continue;
    const std::vector<std::string> cells = Cells(rows[r]);
    out += ".TP\n" + Line(Inline(cells.front()));
    std::string text = Inline(cells.back());
    for (std::size_t c = 1; c + 1 < cells.size(); ++c) {
      if (cells[c].empty()) continue;
      if (!text.empty() && text.back() != '.') text += '.';
      std::string name = c < heading.size() ? heading[c] : "";
      if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
      text += " " + Escape(name) + ": " + Inline(cells[c]) + ".";
    }
    out += Line(text);
  }
  return out;
}

}  // namespace

std::string Escape(std::string_view text, bool code) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      // A UTF-8 sequence as its code point.
      const int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      uint32_t point = length == 1 ? byte : byte & (0x7Fu >> length);
      for (int k = 1; k < length && i + 1 < text.size(); ++k)
        point = point << 6 | (static_cast<unsigned char>(text[++i]) & 0x3Fu);
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\[u%04X]", static_cast<unsigned>(point));
      out += buffer;
    } else if (text[i] == '\\') {
      out += "\\e";
    } else if (text[i] == '-') {
      const char before = i == 0 ? ' ' : text[i - 1];
      const bool starts_word = before == ' ' || before == '(' || before == '[' || before == '/' ||
                               before == '-' || before == '"' || before == '=' || before == ',';
      out += code || starts_word ? "\\-" : "-";
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Inline(std::string_view markdown) {
  std::string out;
  std::string plain;
  auto flush = [&] {
    out += Escape(plain);
    plain.clear();
  };
  for (std::size_t i = 0; i < markdown.size(); ++i) {
    const char c = markdown[i];
    const std::string_view rest = markdown.substr(i);
    if (c == '\\' && i + 1 < markdown.size() &&
        std::string_view("|*_`[]#").find(markdown[i + 1]) != std::string_view::npos) {
      plain += markdown[++i];
    } else if (c == '`' && rest.find('`', 1) != std::string_view::npos) {
      const std::size_t end = rest.find('`', 1);
      flush();
      out += "\\fB" + Escape(rest.substr(1, end - 1), true) + "\\fR";
      i += end;
    } else if (StartsWith(rest, "**") && rest.find("**", 2) != std::string_view::npos) {
      const std::size_t end = rest.find("**", 2);
      flush();
      out += "\\fB" + Escape(rest.substr(2, end - 2)) + "\\fR";
      i += end + 1;
    } else if (c == '*' && rest.size() > 1 && rest[1] != ' ' && rest.find('*', 1) != std::string_view::npos) {
      const std::size_t end = rest.find('*', 1);
      flush();
      out += "\\fI" + Escape(rest.substr(1, end - 1)) + "\\fR";
      i += end;
    } else if (c == '[' && rest.find(']') != std::string_view::npos && rest.find(']') + 1 < rest.size() &&
               rest[rest.find(']') + 1] == '(' && rest.find(')', rest.find(']')) != std::string_view::npos) {
      const std::size_t middle = rest.find(']');
      const std::size_t end = rest.find(')', middle);
      const std::string_view text = rest.substr(1, middle - 1);
      const std::string_view target = rest.substr(middle + 2, end - middle - 2);  // "](" ... ")"
      flush();
      // The link's text; where it leads is for the browser. Another page of the manual by its own name is
      // named by its place in the source tree, where the man page's reader finds it.
      const bool page = target.find('/') == std::string_view::npos &&
                        target.substr(0, target.find('#')) == text && text.size() > 3 &&
                        text.substr(text.size() - 3) == ".md";
      out += page ? Escape("docs/" + std::string(text)) : Inline(text);
      i += end;
    } else {
      plain += c;
    }
  }
  flush();
  return out;
}

std::string Blocks(std::string_view markdown) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < markdown.size()) {
    std::size_t end = markdown.find('\n', at);
    if (end == std::string_view::npos) end = markdown.size();
    lines.push_back(markdown.substr(at, end - at));
    at = end + 1;
  }
  std::string out;
  bool in_paragraph = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = Trim(lines[i]);
    if (line.empty()) {
      in_paragraph = false;
    } else if (StartsWith(line, "<!--")) {
      while (i < lines.size() && lines[i].find("-->") == std::string_view::npos) ++i;
      in_paragraph = false;
    } else if (StartsWith(line, "```")) {
      out += ".PP\n.RS 4\n.nf\n";
      for (++i; i < lines.size() && !StartsWith(Trim(lines[i]), "```"); ++i)
        out += Line(Escape(lines[i], true));
      out += ".fi\n.RE\n";
      in_paragraph = false;
    } else if (StartsWith(line, "#")) {
      out += ".SS \"" + Escape(Trim(line.substr(line.find(' ') + 1))) + "\"\n";
      in_paragraph = false;
    } else if (StartsWith(line, "|")) {
      std::vector<std::string> rows;
      for (; i < lines.size() && StartsWith(Trim(lines[i]), "|"); ++i) rows.emplace_back(lines[i]);
      --i;
      out += Table(rows);
      in_paragraph = false;
    } else if (StartsWith(line, "- ") || StartsWith(line, "* ")) {
      out += ".IP \\(bu 2\n" + Line(Inline(Trim(line.substr(2))));
      in_paragraph = true;  // the lines that follow, indented, continue the item
    } else {
      if (!in_paragraph) out += ".PP\n";  // else the paragraph or the list item goes on
      out += Line(Inline(line));
      in_paragraph = true;
    }
  }
  return out;
}

std::string Section(std::string_view markdown, std::string_view heading) {
  std::istringstream page{std::string(markdown)};
  std::string text;
  bool inside = false;
  bool fenced = false;
  for (std::string line; std::getline(page, line);) {
    if (StartsWith(Trim(line), "```")) fenced = !fenced;
    if (!fenced && (StartsWith(line, "## ") || StartsWith(line, "# "))) {
      if (inside) break;
      inside = line == "## " + std::string(heading);
      continue;
    }
    if (inside) text += line + "\n";
  }
  return text;
}

}  // namespace tool::reference
