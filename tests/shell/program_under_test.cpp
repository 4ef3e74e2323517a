// The program as installed, but with the data folder of the build tree (VELMORA_TEST_DATA_DIR).
#include <cstdlib>

#include "build_constants.hpp"
#include "program.hpp"

int main(int argc, char** argv) {
    velmora::app::BuildConstants constants = velmora::app::installed_constants();
    if (const char* data = std::getenv("VELMORA_TEST_DATA_DIR")) constants.data_dir = data;
    return velmora::app::run_program(constants, argc, argv);
}
