// The command set of the instrument: IEEE 488.2 common commands, SYSTem, the meter, the generator, the scope,
// the screen and the controls by name, as one table of entries against scpi::Instrument.
#pragma once

#include "tools/quorvin/scpi/tree.h"

namespace scpi {

// The manufacturer field of *IDN?.
inline constexpr std::string_view kManufacturer = "Quorvin";

const Tree& Commands();

}  // namespace scpi
