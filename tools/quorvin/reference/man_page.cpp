#include "tools/quorvin/reference/man_page.h"

#include <CLI/CLI.hpp>

#include <regex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "tools/quorvin/layer/controls.h"
#include "tools/quorvin/layer/library_files.h"
#include "tools/quorvin/layer/meanings_text.h"
#include "tools/quorvin/reference/roff.h"

namespace tool::reference {
namespace {

// The man page's prose sections and the headings of docs/tool.md they come from.
struct ProseSection {
  const char* man;
  const char* manual;
};
constexpr ProseSection kProse[] = {
    {"EXIT STATUS", "Exit codes"}, {"ENVIRONMENT", "Environment"}, {"FILES", "Files"},
    {"EXAMPLES", "Examples"},      {"SEE ALSO", "See also"},
};

// What every control and family says in its help without --sim ("the library gives these numbers no meaning;
// with --sim ..."): the page says it once, in the description.
constexpr std::string_view kWithSim = "With --sim: what the virtual instrument makes of them.";

std::vector<const CLI::App*> Subcommands(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App*) { return true; });
}

// "gen shape" for the app of `quorvin gen shape`.
std::string PathOf(const CLI::App& app) {
  std::string path;
  for (const CLI::App* at = &app; at->get_parent() != nullptr; at = at->get_parent())
    path = at->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

bool IsControl(const CLI::App& app) {
  const CLI::App* parent = app.get_parent();
  if (parent == nullptr || parent->get_parent() == nullptr) return false;
  for (const Control& control : Controls())
    if (!control.entry->wrapped && control.entry->tool_family == parent->get_name() &&
        control.entry->tool_name == app.get_name())
      return true;
  return false;
}

// The options a reader can give: not the hidden ones (group ""), not --help, which every command takes.
std::vector<const CLI::Option*> Options(const CLI::App& app, bool positional) {
  std::vector<const CLI::Option*> options;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_group().empty() || option == app.get_help_ptr()) continue;
    if (option->nonpositional() != positional) options.push_back(option);
  }
  return options;
}

// The option's value as its help names it: "N", "FILE"; CLI11's "UINT:UINT in [1 - 65535]" as "UINT".
std::string Metavar(const CLI::Option& option) {
  if (option.get_type_size() == 0) return "";
  const std::string type = option.get_type_name();
  return type.substr(0, type.find(':'));
}

// What CLI11's checks add to the type ("UINT in [1 - 65535]", "{sine,square,triangle}"), in words.
std::string Constraint(const CLI::Option& option) {
  const std::string type = option.get_type_name();
  const std::size_t colon = type.find(':');
  if (colon == std::string::npos) return "";
  std::smatch match;
  const std::string check = type.substr(colon + 1);
  if (std::regex_search(check, match, std::regex(R"(\[(\S+) - (\S+)\])")))
    return "From " + match[1].str() + " to " + match[2].str() + ".";
  if (std::regex_search(check, match, std::regex(R"(\{(.*)\})")))
    return "One of " + std::regex_replace(match[1].str(), std::regex(","), ", ") + ".";
  return "";
}

// Help text as a paragraph: the terminal's line breaks joined, what --sim adds left to the description.
std::string Paragraph(std::string text) {
  for (const std::string_view said : {std::string_view(kNoMeaningFromTheLibrary), kWithSim}) {
    for (std::size_t at; (at = text.find(said)) != std::string::npos;) text.erase(at, said.size());
  }
  for (char& c : text)
    if (c == '\n') c = ' ';
  text = std::regex_replace(text, std::regex("  +"), " ");
  while (!text.empty() && text.back() == ' ') text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

std::string OptionTag(const CLI::Option& option) {
  std::string names;
  for (const std::string& name : option.get_snames())
    names += (names.empty() ? "" : ", ") + ("\\fB\\-" + name + "\\fR");
  for (const std::string& name : option.get_lnames())
    names += (names.empty() ? "" : ", ") + ("\\fB" + Escape("--" + name, true) + "\\fR");
  if (!option.nonpositional()) return "\\fI" + Escape(option.get_name(true), true) + "\\fR";
  const std::string metavar = Metavar(option);
  return metavar.empty() ? names : names + " \\fI" + Escape(metavar, true) + "\\fR";
}

// A sentence: help texts end without a full stop, the page's sentences after them need one.
std::string Sentence(std::string text) {
  if (!text.empty() && std::string_view(".:;!?").find(text.back()) == std::string_view::npos) text += '.';
  return text;
}

std::string OptionText(const CLI::Option& option) {
  std::string text = Escape(Sentence(Paragraph(option.get_description())));
  if (const std::string constraint = Constraint(option); !constraint.empty())
    text += " " + Escape(constraint);
  std::string excluded;
  for (const CLI::Option* other : option.get_excludes())
    excluded += (excluded.empty() ? "" : " or ") + ("\\fB" + Escape(other->get_name(), true) + "\\fR");
  if (!excluded.empty()) text += " Not with " + excluded + ".";
  if (option.get_required() && option.nonpositional()) text += " Required.";
  return text;
}

std::string OptionList(const std::vector<const CLI::Option*>& options) {
  std::string out;
  for (const CLI::Option* option : options)
    out += ".TP\n" + OptionTag(*option) + "\n" + OptionText(*option) + "\n";
  return out;
}

// "\fBquorvin gen shape\fR [\fIoptions\fR] \fISHAPE\fR": how the command is typed.
std::string Usage(const CLI::App& app) {
  std::string usage = "\\fBquorvin " + Escape(PathOf(app), true) + "\\fR";
  if (!Options(app, false).empty()) usage += " [\\fIoptions\\fR]";
  for (const CLI::Option* option : Options(app, true)) {
    const std::string name = "\\fI" + Escape(option->get_name(true), true) + "\\fR";
    usage += " " + (option->get_required() ? name : "[" + name + "]");
  }
  if (!Subcommands(app).empty()) usage += " \\fIcommand\\fR";
  return usage;
}

void Command(const CLI::App& app, std::string& out) {
  out += ".SS \"quorvin " + Escape(PathOf(app), true) + "\"\n" + Usage(app) + "\n.PP\n" +
         Escape(Sentence(Paragraph(app.get_description()))) + "\n";
  out += OptionList(Options(app, true)) + OptionList(Options(app, false));
  if (const std::string footer = Paragraph(app.get_footer()); !footer.empty())
    out += ".PP\n" + Escape(footer) + "\n";
  const std::vector<const CLI::App*> subcommands = Subcommands(app);
  if (!subcommands.empty()) {
    out += ".PP\nIts commands:";
    for (std::size_t i = 0; i < subcommands.size(); ++i)
      out += std::string(i == 0 ? " " : ", ") + "\\fB" + Escape(subcommands[i]->get_name(), true) + "\\fR";
    out += ".\n";
  }
  for (const CLI::App* subcommand : subcommands) Command(*subcommand, out);
}

void Inventory(const CLI::App& app, std::string& out) {
  const std::string path = app.get_parent() == nullptr ? "-" : PathOf(app);
  if (app.get_parent() != nullptr) out += (IsControl(app) ? "control " : "command ") + path + "\n";
  for (const CLI::Option* option : Options(app, false))
    for (const std::string& name : option->get_lnames()) out += "option " + path + " --" + name + "\n";
  for (const CLI::App* subcommand : Subcommands(app)) Inventory(*subcommand, out);
}

}  // namespace

std::string ManPage(const CLI::App& app, const ManPageText& text) {
  const std::string description = app.get_description();
  const std::string name = description.substr(description.find(": ") + 2);
  // The page's first paragraph, under its title: what the tool is.
  std::string introduction = text.manual.substr(text.manual.find('\n') + 1);
  introduction = introduction.substr(0, introduction.find("\n\n", introduction.find_first_not_of('\n')));

  std::string out =
      ".\\\" The man page of quorvin, made at build time from the tool's command line and docs/tool.md.\n";
  out += ".TH QUORVIN 1 " + text.date + " \"quorvin " + text.version + "\" \"User Commands\"\n";
  out += ".SH NAME\nquorvin \\- " + Escape(name) + "\n";
  out +=
      ".SH SYNOPSIS\n\\fBquorvin\\fR [\\fIoptions\\fR] \\fIcommand\\fR [\\fIcommand options\\fR] "
      "[\\fIarguments\\fR]\n";
  out += ".br\n\\fBquorvin\\fR [\\fIcommand\\fR...] \\fB\\-\\-help\\fR\n";
  out += ".br\n\\fBquorvin \\-\\-version\\fR\n";
  out += ".SH DESCRIPTION\n" + Blocks(introduction);
  out +=
      ".PP\nThe options below stand anywhere on the command line; every command takes \\fB\\-\\-help\\fR, "
      "which "
      "shows its own arguments. " +
      Escape(Paragraph(kNoMeaningFromTheLibrary)) +
      " With \\fB\\-\\-sim\\fR, the help and \\fBquorvin tables\\fR show what the virtual instrument makes "
      "of them. "
      "Without \\fB\\-\\-sim\\fR the tool uses the installed device library \\fB" +
      Escape(DeviceLibraryName(), true) + "\\fR.\n";
  out += ".SH OPTIONS\n" + OptionList(Options(app, false));
  out += ".SH COMMANDS\n";
  for (const CLI::App* subcommand : Subcommands(app)) Command(*subcommand, out);
  for (const ProseSection& section : kProse) {
    const std::string body = Section(text.manual, section.manual);
    if (body.find_first_not_of(" \n") == std::string::npos)
      throw std::runtime_error(std::string("docs/tool.md has no section \"## ") + section.manual +
                               "\" for the man page's " + section.man);
    out += ".SH \"" + std::string(section.man) + "\"\n" + Blocks(body);
  }
  return out;
}

std::string Inventory(const CLI::App& app) {
  std::string out;
  Inventory(app, out);
  return out;
}

}  // namespace tool::reference
