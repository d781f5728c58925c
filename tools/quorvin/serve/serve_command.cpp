/*
 * Registers the "serve" subcommand: parsing fills the options and stores an action in the program,
 * and the server starts only when that action is run with a session.
 */
#include "tools/quorvin/serve/serve.h"

#include <CLI/CLI.hpp>

#include <memory>

#include "tools/quorvin/commands.h"
#include "tools/quorvin/serve/server.h"

namespace tool {

void AddServe(CLI::App& app, Program& program) {
  auto* command = app.add_subcommand("serve", "A front panel in the browser: screen, meter and controls");
  command->footer(
      "Open the printed URL. A loopback address (127.0.0.1, ::1, localhost) needs no token; any other\n"
      "address needs --token, which every request must then carry (?token=T or Authorization: Bearer T).\n"
      "Port 0 picks a free port. Ctrl-C stops the server.");
  // Shared because CLI11 writes into these fields during parsing, after AddServe() has returned,
  // and the stored action reads them later still.
  auto options = std::make_shared<serve::ServeOptions>();
  command->add_option("--listen", options->listen, "HOST:PORT to listen on (default 127.0.0.1:8080)")
      ->type_name("HOST:PORT");
  command->add_option("--token", options->token, "The token every request must carry; auto generates one")
      ->type_name("T");
  command->callback([&program, options] {
    program.action = [options](const Session& session) { serve::RunServer(session, *options); };
  });
}

}  // namespace tool
