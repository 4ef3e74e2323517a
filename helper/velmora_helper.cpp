// velmora-helper: run as root through pkexec, it gives the user's Velmora engine the two network
// capabilities tunnel mode needs. It does exactly that and refuses everything else:
//
//   velmora-helper grant-tun /home/USER/.local/share/velmora/core/xray
//
// The path must be canonical and end in velmora/core/xray; the file and its two folders must belong
// to the invoking user and be writable by nobody else, so that no other user can slip a program of
// their own under the capabilities. No other user may run the file either: the core folder must be
// closed to group and others, and the file loses any group and other bits before it gets the
// capabilities. Every check after the path text is made on open descriptors, and the mode and the
// capabilities are set through the file's descriptor, never by path, so that nothing can be
// swapped between the check and the set.
//
// Exit codes: 0 granted, 1 refused, 2 the set failed; each failure prints one line on standard
// error. 126 and 127 are never used: the caller reads them as pkexec's own.
#include <fcntl.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int exit_refused = 1;
constexpr int exit_set_failed = 2;
constexpr std::string_view required_tail = "/velmora/core/xray";

[[noreturn]] void fail(int code, const std::string& what) {
    std::fprintf(stderr, "velmora-helper: %s\n", what.c_str());
    std::exit(code);
}

[[noreturn]] void refuse(const std::string& what) { fail(exit_refused, what); }

// Closes a descriptor at the end of its scope.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The user who asked: pkexec names them in PKEXEC_UID; run directly, it is the real user.
uid_t invoking_user() {
    const char* text = std::getenv("PKEXEC_UID");
    if (!text) return ::getuid();
    if (*text == '\0' || std::strspn(text, "0123456789") != std::strlen(text) || std::strlen(text) > 10) {
        refuse("PKEXEC_UID is not a user id");
    }
    const unsigned long value = std::strtoul(text, nullptr, 10);
    if (value >= static_cast<unsigned long>(static_cast<uid_t>(-1))) refuse("PKEXEC_UID is not a user id");
    return static_cast<uid_t>(value);
}

// A folder of the chain: a real folder (no link), owned by `user`, not writable by others.
void check_folder(int fd, const std::string& path, uid_t user) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) refuse(path + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) refuse(path + " is not a folder");
    if (st.st_uid != user) refuse(path + " does not belong to user " + std::to_string(user));
    if ((st.st_mode & S_IWOTH) != 0) refuse(path + " is writable by others");
}

// The core folder is the last gate before the file: closed to everyone but its owner, no one else
// can reach the engine whatever the file's own bits say.
void check_private_folder(int fd, const std::string& path) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) refuse(path + ": " + std::strerror(errno));
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) refuse(path + " is open to group or others (must be 0700)");
}

int open_folder(int at, const char* name, const std::string& shown) {
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) refuse(shown + ": " + std::strerror(errno));
    return fd;
}

int grant_tun(const std::string& path) {
    if (path.empty() || path.front() != '/') refuse("the engine path is not absolute");
    if (!path.ends_with(required_tail)) refuse(path + " is not a Velmora engine (…/velmora/core/xray)");
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) refuse(path + ": " + std::strerror(errno));
    if (path != resolved) refuse(path + " is not in canonical form");

    const uid_t user = invoking_user();
    const std::string core_path = path.substr(0, path.size() - std::string_view("/xray").size());
    const std::string velmora_path = core_path.substr(0, core_path.size() - std::string_view("/core").size());

    // Walk down from the velmora folder on descriptors: what is checked is what is changed.
    const Descriptor velmora(open_folder(AT_FDCWD, velmora_path.c_str(), velmora_path));
    check_folder(velmora.fd, velmora_path, user);
    const Descriptor core(open_folder(velmora.fd, "core", core_path));
    check_folder(core.fd, core_path, user);
    check_private_folder(core.fd, core_path);
    const Descriptor file(::openat(core.fd, "xray", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) refuse(path + ": " + std::strerror(errno));

    struct stat st{};
    if (::fstat(file.fd, &st) != 0) refuse(path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) refuse(path + " is not a regular file");
    if (st.st_nlink != 1) refuse(path + " has more than one link");
    if (st.st_uid != user) refuse(path + " does not belong to user " + std::to_string(user));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) refuse(path + " is writable by group or others");
    // An engine installed by an earlier version may still be 0755. Only its owner keeps any right
    // to it, and set-id bits go too: the capabilities are for the owner's engine alone.
    if ((st.st_mode & 07077) != 0 && ::fchmod(file.fd, st.st_mode & S_IRWXU) != 0) {
        fail(exit_set_failed, "cannot restrict " + path + " to its owner: " + std::strerror(errno));
    }

    cap_t caps = ::cap_from_text("cap_net_admin,cap_net_raw=ep");
    if (caps == nullptr) fail(exit_set_failed, std::string("cannot build the capability set: ") + std::strerror(errno));
    const int set = ::cap_set_fd(file.fd, caps);
    const int set_errno = errno;
    ::cap_free(caps);
    if (set != 0) fail(exit_set_failed, "cannot set capabilities on " + path + ": " + std::strerror(set_errno));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "grant-tun") refuse("usage: velmora-helper grant-tun PATH");
    return grant_tun(argv[2]);
}
