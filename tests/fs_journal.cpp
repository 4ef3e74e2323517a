// The renames and syncs of the system-proxy tests' children, for the power-cut model of
// crash_states.hpp. Defined in the test program, these two functions stand in for the C library's
// everywhere in it, the core library included. With VELMORA_TEST_FS_JOURNAL naming a folder, each
// call that succeeds is written to the file "journal" there: a rename with a copy of the file it
// put in place, an fsync with the path of what it synced. Without it they only pass the call on.
// The journal is written with plain writes, never through the calls it records.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "fs_journal_writer.hpp"

using namespace velmora::testing::fs_journal;

extern "C" int fsync(int fd) { return fsync_recorded(fd); }

extern "C" int rename(const char* from, const char* to) noexcept {
    if (!journal_folder()) return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
    const std::lock_guard lock(journal_mutex);
    // Copied first: afterwards the name is gone.
    const std::string copy = copy_of(from);
    const int result = static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
    if (result == 0) append("rename\t" + absolute(to) + "\t" + copy);
    return result;
}
