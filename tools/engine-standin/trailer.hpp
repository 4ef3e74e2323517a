// What a copy of the stand-in carries after its end. Tests give each release its own engine by
// appending lines to the stand-in's bytes (the loader reads only what the program's headers name),
// so two releases differ in their engines whatever document they are given. A trailer line
//
//   standin: fails at start
//
// makes that copy answer `version` and pass the configuration test, and then end every real start
// with a Go panic, as a release does that crashes once it runs (exit code 2, the panic on standard
// error). It is recorded as "panicked" after the usual lines of the run.
#pragma once

namespace standin {

// Whether this program's own file ends with the trailer line above among its last lines.
bool fails_at_start();

}  // namespace standin
