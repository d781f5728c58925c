#include "tools/quorvin/layer/controls.h"

#include <array>
#include <string_view>

#include "tools/quorvin/layer/operations.h"
#include "tools/quorvin/layer/rules.h"

namespace tool {
namespace {

using CallFunction = int32_t (*)(const Session&, uint32_t, const uint32_t*);
struct NamedCall {
  std::string_view name;
  CallFunction call;
};

// One call per control, in table order: each export called with its arguments as the header types them.
#define QUORVIN_CONTROL_CALL(name, ...) NamedCall{#name, __VA_ARGS__},
constexpr NamedCall kCalls[] = {
#include "quorvin_control_calls.inc"
};
#undef QUORVIN_CONTROL_CALL

using quorvin::controls::kControls;
static_assert(std::size(kCalls) == kControls.size());

// Being consteval, it turns a reached throw into a compile error: a call out of step with its row
// stops the build instead of reaching the wrong export.
consteval std::array<Control, kControls.size()> MakeControls() {
  std::array<Control, kControls.size()> controls{};
  for (std::size_t i = 0; i < kControls.size(); ++i) {
    const quorvin::controls::Control& entry = kControls[i];
    if (kCalls[i].name != entry.name) throw "the calls are not in the table's order";
    const bool one_ok = quorvin::manifest::Find(entry.name).result == quorvin::manifest::Result::kOneOk;
    // The row's name is handed on as a C string, which relies on its data being zero-terminated.
    controls[i] = {&entry, entry.name.data(), entry.arity, kCalls[i].call, one_ok ? 1 : 0};
  }
  return controls;
}
constexpr std::array kToolControls = MakeControls();

}  // namespace

std::span<const Control> Controls() {
  return kToolControls;
}

const Control* FindControl(std::string_view export_name) {
  for (const Control& control : kToolControls)
    if (control.entry->name == export_name) return &control;
  return nullptr;
}

std::string Call(const Control& control, const std::vector<uint32_t>& values) {
  std::string text = std::string(control.export_name) + "(";
  for (int i = 0; i < control.arity; ++i) {
    if (i > 0) text += ", ";
    text += std::string(control.entry->arguments[static_cast<std::size_t>(i)].name) + "=" +
            std::to_string(static_cast<int32_t>(values[static_cast<std::size_t>(i)]));
  }
  return text + ")";
}

void Send(const Session& session, const char* export_name, std::vector<uint32_t> values) {
  values.resize(4, 0);
  const Control* control = FindControl(export_name);
  if (control == nullptr) throw Failure(std::string("no control named ") + export_name);
  for (int i = 0; i < control->arity; ++i)  // the layer holds the rules itself, whoever calls it
    rules::ControlArgumentValue(*control->entry, i, values[static_cast<std::size_t>(i)]);
  const int32_t result = control->call(session, session.handle(), values.data());
  if (result != control->acknowledged)
    throw Failure(Call(*control, values) + " was not acknowledged by " + Slot(session));
}

}  // namespace tool
