/*
 * Hands the installed build constants and the arguments to run_program, returning its status.
 */
#include "build_constants.hpp"
#include "program.hpp"

int main(int argc, char** argv) { return velmora::app::run_program(velmora::app::installed_constants(), argc, argv); }
