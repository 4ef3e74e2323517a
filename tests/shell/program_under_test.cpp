// The program as installed, but with the data folder of the build tree (VELMORA_TEST_DATA_DIR) and,
// when named, its icons in another folder (VELMORA_TEST_ICON_DIR), as an install outside the
// system's data folders has them.
#include <cstdlib>

#include "build_constants.hpp"
#include "program.hpp"

int main(int argc, char** argv) {
    velmora::app::BuildConstants constants = velmora::app::installed_constants();
    if (const char* data = std::getenv("VELMORA_TEST_DATA_DIR")) constants.data_dir = data;
    if (const char* icons = std::getenv("VELMORA_TEST_ICON_DIR")) constants.icon_dir = icons;
    return velmora::app::run_program(constants, argc, argv);
}
