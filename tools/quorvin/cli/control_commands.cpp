#include "tools/quorvin/cli/control_commands.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

#include "tools/quorvin/cli/commands.h"
#include "tools/quorvin/layer/controls.h"
#include "tools/quorvin/layer/meanings_text.h"
#include "tools/quorvin/layer/operations.h"
#include "tools/quorvin/layer/output.h"
#include "tools/quorvin/layer/rules.h"
#include "tools/quorvin/layer/text.h"

namespace tool {
namespace {

// Success is the entry's own acknowledged value, not simply zero or non-zero, so the result has to
// be compared with that.
void RunControl(const Session& session, const Control& control, const std::vector<uint32_t>& values) {
  const int32_t result = control.call(session, session.handle(), values.data());
  if (result != control.acknowledged)
    throw Failure(Call(control, values) + " was not acknowledged by " + Slot(session));
  Out(Call(control, values) + ": acknowledged");
}

}  // namespace

void AddControls(Program& program, CLI::App* family, const char* name) {
  for (const Control& control : Controls()) {
    const quorvin::controls::Control& entry = *control.entry;
    if (entry.tool_family != name || entry.wrapped) continue;
    auto* command = family->add_subcommand(std::string(entry.tool_name),
                                           std::string(entry.name) + ": " + std::string(entry.help));
    auto texts = std::make_shared<std::vector<std::string>>(static_cast<std::size_t>(control.arity));
    for (int i = 0; i < control.arity; ++i) {
      const quorvin::controls::Argument& argument = entry.arguments[static_cast<std::size_t>(i)];
      command
          ->add_option(std::string(argument.name), (*texts)[static_cast<std::size_t>(i)],
                       std::string(argument.name) + " (0 to " + std::to_string(argument.most) + ")")
          ->required();
    }
    command->footer([&program, &entry] {
      std::string text =
          entry.confirm ? "Needs --yes (it " + std::string(entry.effect) + ").\n" : std::string();
      if (program.options.sim) return text + MeaningOf(program.options, entry.name);
      return text + kNoMeaningFromTheLibrary + " With --sim: what the virtual instrument makes of them.";
    });
    command->callback([&program, &control, &entry, texts] {
      std::vector<uint32_t> values(4, 0);
      try {
        for (int i = 0; i < control.arity; ++i)
          values[static_cast<std::size_t>(i)] =
              rules::ControlArgument(entry, i, (*texts)[static_cast<std::size_t>(i)]);
      } catch (const rules::Refused& refused) {
        throw Failure(refused.what(), 2);
      }
      // Refused before any session: nothing is sent, and a state is neither loaded nor saved.
      if (entry.confirm && !program.yes)
        throw Failure(rules::Unconfirmed(Call(control, values), entry, "add --yes to do it"), 2);
      program.action = [&control, values](const Session& session) { RunControl(session, control, values); };
    });
  }
}

}  // namespace tool
