// What a server killed before it could tidy up (kill -9, a power cut) leaves behind, removed by the next one
// at its start: its capture folder in the temporary folder, and a half-written virtual instrument's state.
#pragma once

#include <string>

#include "tools/quorvin/layer/session.h"

namespace tool::serve {

// Removes the capture folders (layer/capture_folder.h: quorvin-serve-PID-...) of this account's servers that
// are gone (their process no longer runs), and,
// with --sim-state, the temporary files of a save that a killed run left beside the state (the session holds
// the state's lock, so no other run is saving it).
void RemoveLeftovers(const Session& session);

}  // namespace tool::serve
