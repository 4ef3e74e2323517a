// A file descriptor that is closed when it goes out of scope, for the units that open files and
// /proc entries with open(2) flags the standard streams cannot give (O_NOFOLLOW, O_NONBLOCK).
#pragma once

#include <unistd.h>

namespace velmora {

struct Descriptor {
    int fd;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace velmora
