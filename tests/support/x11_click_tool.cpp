// `velmora-x11-click X Y`: the first button pressed and released at (X, Y) on the display named by
// DISPLAY, through XTEST, for the tests written in shell.
#include <charconv>
#include <cstdio>
#include <string_view>

#include "x11_windows.hpp"

namespace {

bool read_int(std::string_view text, int& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
    int x = 0, y = 0;
    if (argc != 3 || !read_int(argv[1], x) || !read_int(argv[2], y)) {
        std::fprintf(stderr, "usage: velmora-x11-click X Y\n");
        return 2;
    }
    const velmora::testing::X11Windows display;
    if (!display.open()) {
        std::fprintf(stderr, "velmora-x11-click: cannot open the display\n");
        return 1;
    }
    return display.click(x, y, 1) ? 0 : 1;
}
