// The program's start-up: log, configuration, preferences, the credential check, the page
// and fonts routes, the desktop host and the start-up task that installs the shell and wires
// the page once the window exists.
#pragma once

#include <memory>

#include "app/core.h"
#include "pavu/http.h"

namespace tavro::app {

// The host's HTTP handler: "/fonts/…" to the embedded fonts, every other path the page
// rendered with the state's sign-in and onboarding flags.
pavu::http::Handler pageHandler(AppState& st);

// Runs the whole program; returns the process's exit status.
int Run();

}  // namespace tavro::app
