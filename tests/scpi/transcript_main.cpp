// Runs one SCPI session against the fake instrument: the client's bytes from standard input, the answers to
// standard output, then the calls the instrument saw to standard error, one a line. For checks by real
// clients' own readers and writers (pyvisa_check.py).
#include <iostream>
#include <iterator>
#include <string>

#include "tests/scpi/fake_instrument.h"
#include "tools/quorvin/scpi/commands.h"
#include "tools/quorvin/scpi/session.h"

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  scpi::testing::FakeInstrument instrument;
  scpi::Session session(instrument, scpi::Commands(), nullptr);
  std::string_view rest = input;
  std::string output;
  while (!rest.empty()) {
    std::size_t taken = session.Receive(rest);
    rest.remove_prefix(taken);
    output += session.TakeOutput();
    if (taken == 0 && session.Closed()) break;
  }
  session.EndOfInput();
  std::cout << output << std::flush;
  for (const std::string& call : instrument.calls) std::cerr << call << '\n';
  return 0;
}
