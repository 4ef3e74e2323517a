#include "lib.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.hpp"
#include "temp_dir.hpp"

using namespace velmora;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

namespace {

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::string io_path(const CoreError& e) {
    const auto* io = e.get_if<CoreError::Io>();
    return io ? io->path.string() : "<not an i/o error>";
}

}  // namespace

TEST(TemporaryPath, ReplacesTheLastExtension) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"/a/profiles.json", "/a/profiles.tmp"},
        {"/a/state.json", "/a/state.tmp"},
        {"/a/archive.tar.gz", "/a/archive.tar.tmp"},
        {"/a/noext", "/a/noext.tmp"},
        {"/a/.hidden", "/a/.hidden.tmp"},
        {"rel.json", "rel.tmp"},
    };
    for (const auto& c : cases) EXPECT_EQ(lib::temporary_path(c.in), c.out);
}

TEST(WriteAtomic, CreatesPrivateFoldersAndFileAndLeavesNoTemporary) {
    TempDir dir;
    const mode_t old_umask = ::umask(022);
    const auto file = dir / "config/velmora/profiles.json";
    auto written = lib::write_atomic(file, "{\"a\": 1}");
    ::umask(old_umask);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_file(file), "{\"a\": 1}");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(dir / "config"), 0700u);
    EXPECT_EQ(mode_of(dir / "config/velmora"), 0700u);
    EXPECT_FALSE(std::filesystem::exists(dir / "config/velmora/profiles.tmp"));
}

// The names in `dir` other than `keep`: temporary files a save left behind.
std::vector<std::string> leftovers(const std::filesystem::path& dir, const std::set<std::string>& keep) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!keep.contains(name)) names.push_back(name);
    }
    return names;
}

TEST(WriteAtomic, LeavesAnotherWritersTemporaryFileAlone) {
    TempDir dir;
    const auto file = dir / "profiles.json";
    const auto tmp = dir / "profiles.tmp";
    write_file(file, "old");
    // Another writer (an older Velmora, say) is still writing its file under the plain name.
    const int other = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::write(other, "their half", 10), 10);

    ASSERT_TRUE(lib::write_atomic(file, "new"));
    // Whatever the other writer does next lands in its own file, never in the saved one.
    ASSERT_EQ(::write(other, " and more", 9), 9);
    ::close(other);
    EXPECT_EQ(read_file(file), "new");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(read_file(tmp), "their half and more");
    EXPECT_EQ(leftovers(dir.path(), {"profiles.json", "profiles.tmp"}), std::vector<std::string>{});
}

TEST(WriteAtomic, SavesAtOnceEachPutAWholeFileInPlace) {
    TempDir dir;
    const auto file = dir / "profiles.json";
    constexpr int writers = 4;
    constexpr int rounds = 150;
    std::vector<std::string> contents;
    for (int i = 0; i < writers; ++i) contents.push_back(std::string(64 * 1024, static_cast<char>('a' + i)));
    std::atomic<int> failures{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < rounds; ++round) {
                if (!lib::write_atomic(file, contents[static_cast<std::size_t>(i)])) ++failures;
                const std::string seen = read_file(file);
                if (std::ranges::find(contents, seen) == contents.end()) ++torn;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(leftovers(dir.path(), {"profiles.json"}), std::vector<std::string>{});
}

TEST(WriteAtomic, AFailedWriteTakesItsTemporaryFileAlong) {
    TempDir dir;
    const auto file = dir / "profiles.json";
    write_file(file, "old");
    // A file size limit fails the write part-way, as a full disk does.
    const int code = velmora::testing::run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        auto written = lib::write_atomic(file, std::string(1 << 20, 'x'));
        if (written) return 4;
        const auto* io = written.error().get_if<CoreError::Io>();
        return io && io->error == std::errc::file_too_large ? 0 : 5;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(file), "old");
    EXPECT_EQ(leftovers(dir.path(), {"profiles.json"}), std::vector<std::string>{});
}

TEST(WriteAtomic, SyncsTheFolderAfterTheRenameAndEachFolderMade) {
    // Opening a folder to sync it fails in the child: a save that does sync reports that.
    struct Case { std::string target, folder_named; };
    const Case cases[] = {
        {"profiles.json", ""},                // the rename into an existing folder
        {"new/profiles.json", "new"},         // a folder made for the file
    };
    for (const auto& c : cases) {
        TempDir dir;
        const int code = velmora::testing::run_in_child([&] {
            if (!velmora::testing::fail_system_call(SYS_openat, 2, O_DIRECTORY, EDQUOT)) return 3;
            auto written = lib::write_atomic(dir / c.target, "x");
            if (written) return 4;
            const auto* io = written.error().get_if<CoreError::Io>();
            if (!io || io->error.value() != EDQUOT) return 5;
            const auto named = c.folder_named.empty() ? dir.path() : dir / c.folder_named;
            return io->path == named ? 0 : 6;
        });
        EXPECT_EQ(code, 0) << c.target;
    }
}

// What another program renamed into place is synced with the folder that holds it: the link's
// target's folder for a link, the folder alone for a file that is gone, nothing where no folder
// is; anything but a regular file fails at once instead of waiting on it.
TEST(SyncEntry, SyncsTheFolderTheFileIsInAndNeverWaits) {
    TempDir dir;
    std::filesystem::create_directories(dir / "config");
    std::filesystem::create_directories(dir / "dotfiles");
    write_file(dir / "config/kioslaverc", "[Proxy Settings]\n");
    write_file(dir / "dotfiles/linked", "[Proxy Settings]\n");
    std::filesystem::create_symlink(dir / "dotfiles/linked", dir / "config/linkedrc");
    ASSERT_EQ(::mkfifo((dir / "config/fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::filesystem::path synced;  // the folder whose opening fails in the child; empty: none
    };
    const Case cases[] = {
        {"config/kioslaverc", std::filesystem::canonical(dir / "config")},
        {"config/linkedrc", std::filesystem::canonical(dir / "dotfiles")},
        {"config/gone", dir / "config"},
        {"nowhere/kioslaverc", {}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(lib::sync_entry(dir / c.name)) << c.name;
        // Opening a folder to sync it fails in the child: the error names the folder synced.
        const int code = velmora::testing::run_in_child([&] {
            if (!velmora::testing::fail_system_call(SYS_openat, 2, O_DIRECTORY, EDQUOT)) return 3;
            auto synced = lib::sync_entry(dir / c.name);
            if (c.synced.empty()) return synced ? 0 : 4;
            const auto* io = synced ? nullptr : synced.error().get_if<CoreError::Io>();
            if (!io || io->error.value() != EDQUOT) return 5;
            return io->path == c.synced ? 0 : 6;
        });
        EXPECT_EQ(code, 0) << c.name;
    }
    const auto fifo = lib::sync_entry(dir / "config/fifo");
    ASSERT_FALSE(fifo);
    EXPECT_NE(fifo.error().to_string().find("is not a regular file"), std::string::npos) << fifo.error().to_string();
}

TEST(WriteAtomic, EmptyContentIsWritten) {
    TempDir dir;
    const auto file = dir / "empty.json";
    write_file(file, "old");
    ASSERT_TRUE(lib::write_atomic(file, ""));
    EXPECT_EQ(read_file(file), "");
}

TEST(WriteAtomic, NeverFollowsALinkPlantedAtTheTemporaryName) {
    TempDir dir;
    const auto victim = dir / "victim";
    write_file(victim, "keep me");
    std::filesystem::create_symlink(victim, dir / "profiles.tmp");
    ASSERT_TRUE(lib::write_atomic(dir / "profiles.json", "secret"));
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(read_file(dir / "profiles.json"), "secret");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "profiles.tmp"));
}

TEST(WriteAtomic, ErrorsNameTheFailingStep) {
    TempDir dir;
    write_file(dir / "a-file", "x");
    // The parent folder cannot be made because a file stands in its place.
    auto parent = lib::write_atomic(dir / "a-file/sub/profiles.json", "x");
    ASSERT_FALSE(parent);
    EXPECT_EQ(io_path(parent.error()), (dir / "a-file/sub").string());
    EXPECT_NE(parent.error().to_string().find("Not a directory"), std::string::npos) << parent.error();

    // The rename fails when a non-empty folder stands at the target: the target is named and no
    // temporary file stays behind.
    std::filesystem::create_directories(dir / "target.json/inner");
    auto rename = lib::write_atomic(dir / "target.json", "data");
    ASSERT_FALSE(rename);
    EXPECT_EQ(io_path(rename.error()), (dir / "target.json").string());
    EXPECT_EQ(leftovers(dir.path(), {"a-file", "target.json"}), std::vector<std::string>{});
}

TEST(WriteAtomic, UnwritableFolderNamesTheTemporaryFile) {
    if (::geteuid() == 0) {
        // Root ignores folder permissions; check it from a child that gives them up.
        TempDir dir;
        std::filesystem::create_directory(dir / "ro");
        ::chmod((dir / "ro").c_str(), 0555);
        ::chmod(dir.path().c_str(), 0755);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
            auto written = lib::write_atomic(dir / "ro/profiles.json", "x");
            _exit(!written && io_path(written.error()) == (dir / "ro/profiles.tmp").string() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return;
    }
    TempDir dir;
    std::filesystem::create_directory(dir / "ro");
    ::chmod((dir / "ro").c_str(), 0555);
    auto written = lib::write_atomic(dir / "ro/profiles.json", "x");
    ::chmod((dir / "ro").c_str(), 0755);
    ASSERT_FALSE(written);
    EXPECT_EQ(io_path(written.error()), (dir / "ro/profiles.tmp").string());
}

namespace {

// How a test places the name "tool" in one folder of the search path.
enum class Entry { Absent, Executable, NotExecutable, Folder, LinkToExecutable, DanglingLink };

void place(const std::filesystem::path& dir, Entry entry) {
    std::filesystem::create_directories(dir);
    const auto tool = dir / "tool";
    const auto target = dir / "target";
    switch (entry) {
        case Entry::Absent: return;
        case Entry::Executable: write_file(tool, "#!/bin/sh\n"); ::chmod(tool.c_str(), 0755); return;
        case Entry::NotExecutable: write_file(tool, "#!/bin/sh\n"); ::chmod(tool.c_str(), 0644); return;
        case Entry::Folder: std::filesystem::create_directory(tool); return;
        case Entry::LinkToExecutable:
            write_file(target, "#!/bin/sh\n");
            ::chmod(target.c_str(), 0755);
            std::filesystem::create_symlink(target, tool);
            return;
        case Entry::DanglingLink: std::filesystem::create_symlink(dir / "missing", tool); return;
    }
}

// Sets PATH for one case and puts the old value back afterwards.
class ScopedPath {
public:
    explicit ScopedPath(const char* value) {
        if (const char* old = std::getenv("PATH")) old_ = old;
        if (value) ::setenv("PATH", value, 1);
        else ::unsetenv("PATH");
    }
    ~ScopedPath() {
        if (old_) ::setenv("PATH", old_->c_str(), 1);
        else ::unsetenv("PATH");
    }

private:
    std::optional<std::string> old_;
};

}  // namespace

TEST(FindProgram, SearchesOnlyAbsoluteEntriesForAnExecutableFile) {
    struct Case {
        const char* label;
        Entry in_a, in_b, in_current;  // folders A and B, and the current folder
        const char* search;            // "{A}", "{B}" and "{C}" stand for the folders
        const char* name;
        const char* found;             // "A", "B" or nullptr for none
    };
    const Case cases[] = {
        {"first folder wins", Entry::Executable, Entry::Executable, Entry::Absent, "{A}:{B}", "tool", "A"},
        {"later folder", Entry::Absent, Entry::Executable, Entry::Absent, "{A}:{B}", "tool", "B"},
        {"missing folder skipped", Entry::Absent, Entry::Executable, Entry::Absent, "/nonexistent:{B}", "tool", "B"},
        {"not executable skipped", Entry::NotExecutable, Entry::Executable, Entry::Absent, "{A}:{B}", "tool", "B"},
        {"folder skipped", Entry::Folder, Entry::Executable, Entry::Absent, "{A}:{B}", "tool", "B"},
        {"dangling link skipped", Entry::DanglingLink, Entry::Executable, Entry::Absent, "{A}:{B}", "tool", "B"},
        {"link followed", Entry::LinkToExecutable, Entry::Executable, Entry::Absent, "{A}:{B}", "tool", "A"},
        {"trailing slash", Entry::Executable, Entry::Absent, Entry::Absent, "{A}/", "tool", "A"},
        {"only not executable", Entry::NotExecutable, Entry::Absent, Entry::Absent, "{A}", "tool", nullptr},
        {"empty entry is not the current folder", Entry::Absent, Entry::Absent, Entry::Executable,
         "{A}::{B}", "tool", nullptr},
        {"leading empty entry", Entry::Absent, Entry::Executable, Entry::Executable, ":{B}", "tool", "B"},
        {"trailing empty entry", Entry::Absent, Entry::Absent, Entry::Executable, "{A}:", "tool", nullptr},
        {"relative entry", Entry::Absent, Entry::Absent, Entry::Executable, ".:bin:{A}", "tool", nullptr},
        {"empty search path", Entry::Absent, Entry::Absent, Entry::Executable, "", "tool", nullptr},
        {"name with a slash", Entry::Executable, Entry::Absent, Entry::Absent, "{C}", "A/tool", nullptr},
        {"empty name", Entry::Executable, Entry::Absent, Entry::Absent, "{A}", "", nullptr},
    };
    const auto old_cwd = std::filesystem::current_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const auto a = dir / "A", b = dir / "B", current = dir / "C";
        place(a, c.in_a);
        place(b, c.in_b);
        place(current, c.in_current);
        // The current folder also holds bin/tool, which the relative entry "bin" would name.
        place(current / "bin", c.in_current);
        std::string search = c.search;
        for (const auto& [mark, folder] : {std::pair{"{A}", a}, {"{B}", b}, {"{C}", dir.path()}}) {
            for (std::size_t at; (at = search.find(mark)) != std::string::npos;) search.replace(at, 3, folder.string());
        }
        std::filesystem::current_path(current);
        std::optional<std::filesystem::path> found;
        {
            const ScopedPath scoped(search.c_str());
            found = lib::find_program(c.name);
        }
        std::filesystem::current_path(old_cwd);
        if (!c.found) {
            EXPECT_FALSE(found) << *found;
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, (std::string(c.found) == "A" ? a : b) / "tool");
    }
}

TEST(FindProgram, UnsetSearchPathFindsNothing) {
    const ScopedPath scoped(nullptr);
    EXPECT_FALSE(lib::find_program("sh"));
}

// ---- temporary files of saves that were killed ----

namespace {

// A save of `size` bytes in a child; the child is stopped once its temporary file (one not among
// the files there before) has grown, so that it holds the file mid-way. Returns the child's pid.
pid_t stopped_mid_save(const std::filesystem::path& file, std::size_t size) {
    const auto before = leftovers(file.parent_path(), {});
    const std::set<std::string> earlier(before.begin(), before.end());
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string bytes(size, 'x');
        _exit(lib::write_atomic(file, bytes) ? 0 : 1);
    }
    for (int waited = 0; waited < 2000; ++waited) {
        for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
            std::error_code ec;
            const std::string name = entry.path().filename().string();
            if (name.starts_with("profiles.tmp-") && !earlier.contains(name) && entry.file_size(ec) > 0) {
                ::kill(child, SIGSTOP);
                return child;
            }
        }
        ::usleep(1000);
    }
    ADD_FAILURE() << "the save never started its temporary file";
    return child;
}

int exit_code_of(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace

TEST(StaleTemporaries, OnlyOurOwnNamesOfFilesNobodyWritesAreRemoved) {
    TempDir dir;
    const auto file = dir / "profiles.json";
    write_file(file, "store");
    write_file(dir / "secret.txt", "not ours");
    struct Case {
        const char* name;
        const char* kind;  // "file", "folder" or "link"
        bool removed;
    };
    const Case cases[] = {
        {"profiles.tmp-a1B2c3", "file", true},
        {"profiles.tmp-ZZZZZZ", "file", true},
        {"profiles.tmp", "file", false},           // an older version's plain name
        {"profiles.tmp-abc12", "file", false},     // too short
        {"profiles.tmp-abc1234", "file", false},   // too long
        {"profiles.tmp-ab.c12", "file", false},    // not mkstemp's letters
        {"state.tmp-a1B2c3", "file", false},       // another file's saves
        {"xprofiles.tmp-a1B2c3", "file", false},
        {"profiles.tmp-Folder", "folder", false},
        {"profiles.tmp-Link12", "link", false},    // never followed, never removed
    };
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        const std::string kind = c.kind;
        if (kind == "file") write_file(path, "{\"servers\": [\"credentials\"]}");
        else if (kind == "folder") std::filesystem::create_directory(path);
        else std::filesystem::create_symlink(dir / "secret.txt", path);
    }
    const auto removed = lib::remove_stale_temporaries(file);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 2u);
    for (const auto& c : cases) {
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(dir / c.name)), !c.removed) << c.name;
    }
    EXPECT_EQ(read_file(file), "store");
    EXPECT_EQ(read_file(dir / "secret.txt"), "not ours");

    // A folder that does not exist yet has nothing to clean.
    const auto none = lib::remove_stale_temporaries(dir / "missing/profiles.json");
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, 0u);
}

TEST(StaleTemporaries, AKilledSaveIsCleanedAndARunningOneIsLeftToFinish) {
    TempDir dir;
    const auto file = dir / "profiles.json";
    constexpr std::size_t size = 48u << 20;

    // Killed part-way: its file stays behind until the next clean-up.
    const pid_t killed = stopped_mid_save(file, size);
    ::kill(killed, SIGKILL);
    EXPECT_EQ(exit_code_of(killed), -SIGKILL);
    ASSERT_EQ(leftovers(dir.path(), {}).size(), 1u);

    // Another process saving the same store right now (a second instance): left alone.
    const pid_t running = stopped_mid_save(file, size);
    const auto removed = lib::remove_stale_temporaries(file);
    EXPECT_EQ(leftovers(dir.path(), {}).size(), 1u);
    ::kill(running, SIGCONT);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 1u);
    EXPECT_EQ(exit_code_of(running), 0);
    EXPECT_EQ(std::filesystem::file_size(file), size);
    EXPECT_EQ(leftovers(dir.path(), {"profiles.json"}), std::vector<std::string>{});
}

TEST(StaleTemporaries, CleaningWhileSavingNeverFailsASave) {
    TempDir dir;
    const auto file = dir / "profiles.json";
    std::atomic<bool> saving{true};
    std::atomic<int> failures{0};
    std::thread cleaner([&] {
        while (saving) {
            if (!lib::remove_stale_temporaries(file)) ++failures;
        }
    });
    std::vector<std::thread> savers;
    for (int i = 0; i < 3; ++i) {
        savers.emplace_back([&, i] {
            for (int round = 0; round < 300; ++round) {
                if (auto saved = lib::write_atomic(file, std::string(4096, static_cast<char>('a' + i))); !saved) {
                    ++failures;
                }
            }
        });
    }
    for (auto& saver : savers) saver.join();
    saving = false;
    cleaner.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(leftovers(dir.path(), {"profiles.json"}), std::vector<std::string>{});
}

// The folder of the engine's record as a normal user meets it (run as the unprivileged uid: root
// owns everything and may write anywhere). The user's own private folder is made or taken, also
// below a linked home; a folder that is itself a link (into another user's folder, or even to one
// of the user's own), that belongs to another user or that others may write to is refused by name.
TEST(MakeOwnFolder, TakesOnlyTheUsersOwnUnsharedFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "the folders of other users are made as root";
    namespace fs = std::filesystem;
    const uid_t user = velmora::testing::unprivileged_uid;
    const gid_t group = velmora::testing::unprivileged_gid;
    struct Case {
        const char* name;
        // Makes what the case needs under `root` (as root), given the user's `home`.
        std::function<void(const fs::path& root, const fs::path& home)> prepare;
        const char* folder;  // below `root`
        const char* refusal;  // none: taken
    };
    const auto own = [&](const fs::path& path, mode_t mode) {
        fs::create_directories(path);
        ASSERT_EQ(::chown(path.c_str(), user, group), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    const std::vector<Case> cases = {
        {"missing: made", [](const fs::path&, const fs::path&) {}, "home/.local/state/velmora", nullptr},
        {"the user's own", [&](const fs::path&, const fs::path& home) { own(home / ".local/state/velmora", 0700); },
         "home/.local/state/velmora", nullptr},
        {"below a linked home",
         [&](const fs::path& root, const fs::path& home) {
             own(home / ".local/state/velmora", 0700);
             fs::create_directory_symlink(home, root / "linked-home");
         },
         "linked-home/.local/state/velmora", nullptr},
        {"a link into another user's folder",
         [&](const fs::path& root, const fs::path& home) {
             own(home / ".local/state", 0700);
             fs::create_directories(root / "other/velmora");
             write_file(root / "other/velmora/engine-process", "velmora engine record 1\n");
             fs::create_directory_symlink(root / "other/velmora", home / ".local/state/velmora");
         },
         "home/.local/state/velmora", "is a link"},
        {"a link to a folder of the user's own",
         [&](const fs::path&, const fs::path& home) {
             own(home / ".local/state", 0700);
             own(home / "elsewhere", 0700);
             fs::create_directory_symlink(home / "elsewhere", home / ".local/state/velmora");
         },
         "home/.local/state/velmora", "is a link"},
        {"another user's folder",
         [&](const fs::path&, const fs::path& home) {
             own(home / ".local/state", 0700);
             fs::create_directory(home / ".local/state/velmora");
         },
         "home/.local/state/velmora", "belongs to another user"},
        {"others may write to it", [&](const fs::path&, const fs::path& home) { own(home / ".local/state/velmora", 0703); },
         "home/.local/state/velmora", "others may write to it"},
        {"its group may write to it",
         [&](const fs::path&, const fs::path& home) { own(home / ".local/state/velmora", 0770); },
         "home/.local/state/velmora", "others may write to it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        ::chmod(root.path().c_str(), 0755);
        const fs::path home = root / "home";
        own(home, 0755);
        c.prepare(root.path(), home);
        const fs::path folder = root.path() / c.folder;
        const std::string refusal = c.refusal ? c.refusal : "";
        const int outcome = velmora::testing::run_unprivileged([&] {
            const auto taken = lib::make_own_folder(folder);
            if (refusal.empty()) return taken ? 0 : 1;
            if (taken) return 2;
            const auto* io = taken.error().get_if<CoreError::Io>();
            return io && io->path == folder && io->message.starts_with(refusal) ? 0 : 3;
        });
        EXPECT_EQ(outcome, 0) << "1: refused, 2: taken, 3: another error";
        if (c.refusal) continue;
        struct stat st{};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

TEST(ReadFile, ReadsOnlyARegularFileAndNeverWaits) {
    TempDir dir;
    const auto file = dir.path() / "profiles.json";
    write_file(file, "stored");
    const auto read = lib::read_file(file);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, "stored");
    const auto missing = lib::read_file(dir.path() / "missing.json");
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_EQ(*missing, std::nullopt);

    const struct {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        const char* says;
    } cases[] = {
        // Opened as it used to be, a FIFO would wait for a writer that never comes.
        {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
        {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto odd = dir.path() / (std::string(c.what) + ".json");
        c.make(odd);
        auto reading = std::async(std::launch::async, [&] { return lib::read_file(odd); });
        if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Lets the read end, so that the failure is reported instead of the test hanging.
            const int writer = ::open(odd.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
            FAIL() << "still reading after 5 s";
        }
        const auto got = reading.get();
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(io_path(got.error()), odd.string());
        EXPECT_NE(got.error().to_string().find(c.says), std::string::npos) << got.error();
    }
}
