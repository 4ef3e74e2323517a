// The process entry, taking the build constants so that tests run the same code against the
// build tree.
#pragma once

#include "build_constants.hpp"

namespace velmora::app {

// Installs logging, loads and registers the resource bundle, sets up the message catalogues and
// runs the application; returns the process exit status.
int run_program(const BuildConstants& constants, int argc, char** argv);

}  // namespace velmora::app
