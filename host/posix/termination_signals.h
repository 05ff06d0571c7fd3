#pragma once

namespace pyxol::host {

// SIGTERM, SIGHUP and SIGINT (a logout, a closed terminal, a service stop) end the host the way
// quitting does: the event loop ends and everything is torn down in order, the runtime stopping
// its cores and removing their configuration folders, instead of the process dying on the spot.
// Call once, after the application object exists.
void quitOnTerminationSignals();

}  // namespace pyxol::host
