/*
 * Checks the core manager, which keeps a proxy engine and its two routing-data files in one
 * folder, using a temporary folder per test and a local HTTPS release site built on the fixture's
 * certificates. The text rules come first: version tags, digest files, checksum files and the
 * engine's own error text. Then come the folder queries, the release listing, the daily update
 * check, verified installs under size and time limits, and archive unpacking. After those come
 * routing-data refreshes, folder locking, abandoned operations, staged updates and the trial run a
 * staged release must pass before it is put in place. Most tests preinstall an engine, publish
 * releases on the site, run one coroutine to completion on the shared runtime, and then compare
 * folder snapshots, logged text, reported stages and the requests the site received.
 */
#include "core_manager.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/syscall.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core_manager_detail.hpp"
#include "core_manager_trial.hpp"
#include "engine_folder.hpp"
#include "child.hpp"
#include "core_manager_site.hpp"
#include "log.hpp"
#include "server.hpp"
#include "log_capture.hpp"
#include "pki_fixture.hpp"
#include "runtime.hpp"
#include "tcp_targets.hpp"
#include "temp_dir.hpp"
#include "text.hpp"

using namespace velmora;
using namespace velmora::core_manager;
using velmora::testing::ReleaseSite;
using velmora::testing::Reply;
using velmora::testing::ReceivedRequest;
using velmora::testing::TempDir;
using velmora::testing::TestServer;
using velmora::testing::ZipEntry;
using velmora::testing::engine_zip;
using velmora::testing::geo_bytes;
using velmora::testing::read_file;
using velmora::testing::write_file;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Lets the synchronous test bodies call the manager's coroutines: the calling thread blocks on the
// shared runtime until the awaitable finishes, and its value is handed back unchanged.
template <typename T>
T run(asio::awaitable<T> task) {
    // The task is moved in because an awaitable can be started only once.
    return runtime::runtime().block_on(std::move(task));
}

// Collects what the installer logs while it lives.
struct LogCapture : velmora::testing::LogCapture {
    // Hooks onto the logger the installer writes to, so a test can clear the text between cases
    // and search it for the WARN line a case expects. An expected empty text means the case must
    // log nothing at all.
    LogCapture() : velmora::testing::LogCapture(log::get("velmora_core::core_manager")) {}
};

// Collects the stages an operation reports, in order.
struct StageLog {
    // Every stage is kept in the order it is reported, so a test can compare the whole sequence,
    // or fold it with stage_outline first.
    std::vector<EngineStage> stages;
    // The callback captures `this`, so the StageLog must outlive every operation it is given to;
    // each test keeps both in the same scope.
    ReportStage callback() {
        return [this](EngineStage stage) { stages.push_back(std::move(stage)); };
    }
};

// Sets a file's modification time to `age` before now (negative: in the future).
void set_age(const fs::path& path, std::chrono::nanoseconds age) {
    // Reads the wall clock instead of using file_clock, so the time set here is on the same clock
    // as the modification time that utimensat and stat use.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The target instant is now minus age. A negative age puts the file in the future, which the
    // staleness rules treat as stale.
    const auto at = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) - age;
    // floor, not a cast, keeps the remainder non-negative for times before the epoch, because
    // utimensat needs tv_nsec in [0, 1e9). Example: at = 99999.35 s gives 99999 s and 350000000
    // ns.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
    // Access time and modification time are set to the same instant; only the modification time is
    // read back by mtime_of.
    const timespec times[2] = {{seconds.count(), (at - seconds).count()}, {seconds.count(), (at - seconds).count()}};
    // An ASSERT inside a void helper ends only this helper. The failure is still recorded against
    // the test, with the path.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Gives the modification time to full nanosecond precision, so same_time can tell whether a marker
// was touched at all between two readings.
timespec mtime_of(const fs::path& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    // The stat result is not checked; callers use this only on files the test has just made.
    return st.st_mtim;
}

std::string upper(std::string text) {
    // Each char goes through unsigned char first, because passing a negative char to toupper is
    // undefined. Used to make an upper-case checksum that the refresh must still accept.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Both fields must match exactly, so even a touch that lands within the same second counts as a
// change.
bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// lstat reports a link itself and not what it points to, so a test that sees 0700 here knows the
// name is not a link to some other file's mode.
unsigned mode_of(const fs::path& path) {
    struct stat st{};
    // A name that does not exist reads as mode 0, which no expected mode equals.
    if (::lstat(path.c_str(), &st) != 0) return 0;
    // The mask keeps the permission bits plus setuid, setgid and sticky, and drops the file-type
    // bits, so 0700 means exactly rwx for the owner with no special bits.
    return st.st_mode & 07777;
}

// What the installed engine prints for `xray version`, which proves its bytes and its mode.
std::string run_engine(const fs::path& dir) {
    // stderr is merged into the output, so a shell's refusal to run a file that is not executable
    // appears in place of the banner and the StartsWith checks fail.
    const std::string command = (dir / "xray").string() + " version 2>&1";
    // popen runs the command through /bin/sh. The engines here are shell scripts, so running one
    // proves both its bytes and its execute bit.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "cannot run";
    // All lines are collected, but callers only look at the start of the output, or at a
    // substring.
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    // The text "cannot run" never starts with a banner, so a failed popen fails any banner check
    // instead of passing it silently.
    return out;
}

// Every file below `dir` with its content ("->target" for links), to show what changed. The empty
// lock files of the update and the routing-data refresh, which stay once made, are left out.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // A sorted map, so two snapshots compare key by key and gtest prints a stable difference when
    // they are not equal.
    std::map<std::string, std::string> files;
    // A folder that does not exist snapshots as empty, which lets tests compare a removed folder
    // with an empty one.
    if (!fs::exists(dir)) return files;
    // The iterator does not follow links to folders, so a link planted in the folder is listed as
    // a link and is never entered.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // Names are relative to dir, so snapshots of the same folder taken before and after an
        // operation line up by name.
        const std::string name = fs::relative(entry.path(), dir).string();
        // The two lock files stay once created, so leaving them out lets a failed operation
        // compare equal to the folder it started from.
        if (name == update_lock || name == geo_lock) continue;
        // Links are checked first, because is_regular_file follows links and would otherwise show
        // a link's target as if it were a file held in the folder.
        if (entry.is_symlink()) files[name] = "->" + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file()) files[name] = read_file(entry.path());
        else files[name] = "<dir>";
    }
    // Entries that are neither links nor regular files, such as folders, are kept as "<dir>", so
    // an unexpected folder still makes two snapshots differ.
    return files;
}

// Folds a result into a single string, so a table's expected value can be either a tag or "error:
// " followed by the error's text.
std::string tag_of(const Result<std::string>& result) { return result ? *result : "error: " + result.error().to_string(); }

// A refresh's outcome where an installation's is expected: done, or its error.
Result<void> done_or_error(Result<GeoRefresh> outcome) {
    // Drops the GeoRefresh value, refreshed or already_running, so a refresh can be compared in
    // the same way as an installation: done, or its error.
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return {};
}

// Gives each stage a short text for the outlines the tests compare.
std::string stage_text(const EngineStage& stage) {
    // The variant base is visited through the cast at the end, since EngineStage is passed to
    // std::visit through its base.
    return std::visit(
        [](const auto& s) -> std::string {
            using S = std::decay_t<decltype(s)>;
            // Compile-time dispatch on the decayed alternative type; each branch formats only the
            // fields that alternative has.
            if constexpr (std::is_same_v<S, EngineStage::Preparing>) return "Preparing";
            else if constexpr (std::is_same_v<S, EngineStage::Downloading>) {
                // A Downloading stage shows downloaded/total, with "?" when the server sent no
                // length. Example: Downloading{512, 1024} gives "Downloading(512/1024)".
                return "Downloading(" + std::to_string(s.downloaded) + "/" +
                       (s.total ? std::to_string(*s.total) : "?") + ")";
            } else if constexpr (std::is_same_v<S, EngineStage::Verifying>) return "Verifying";
            else if constexpr (std::is_same_v<S, EngineStage::Installing>) return "Installing";
            else if constexpr (std::is_same_v<S, EngineStage::Reinstalling>) return "Reinstalling";
            else return "Installed(" + s.tag + ")";
        },
        static_cast<const EngineStage::variant&>(stage));
}

// The stages with every Downloading after the first folded into one "Downloading…".
std::vector<std::string> stage_outline(const std::vector<EngineStage>& stages) {
    // Folds any run of progress reports into one entry, so an outline does not depend on chunk
    // sizes or on whether a length was sent.
    std::vector<std::string> out;
    // Example: Preparing, Downloading{0}, Downloading{256K}, Downloading{512K}, Verifying gives
    // "Preparing", "Downloading(0)", "Downloading…", "Verifying".
    for (const auto& stage : stages) {
        // The check is done up front so that the same flag both picks the folding branch and
        // chooses the label below.
        const bool downloading = std::holds_alternative<EngineStage::Downloading>(stage);
        // Only reports with bytes already counted are folded. A zero report is kept by itself, so
        // an outline still shows that the download began.
        if (downloading && std::get<EngineStage::Downloading>(stage).downloaded > 0) {
            // A run of nonzero reports becomes a single "Downloading…". A zero report between two
            // runs would start a new run.
            if (out.empty() || out.back() != "Downloading…") out.push_back("Downloading…");
            continue;
        }
        // A zero report is written without its total, so outlines match whether or not the length
        // was sent.
        out.push_back(downloading ? "Downloading(0)" : stage_text(stage));
    }
    return out;
}

// The fixture's certificate authority (pki) lets the local release site serve HTTPS that the
// manager accepts.
class CoreManagerTest : public velmora::testing::PkiTest {
protected:
    // Members are initialised in the order they are declared. temp must come before dir, which is
    // built from its path.
    TempDir temp;
    // Two folders deep under temp, so the tests can check that the missing parent "data" is also
    // created with mode 0700.
    fs::path dir = temp.path() / "data" / "core";
    // Behind a pointer so that tests can swap in a fresh site with no routes, or drop a site while
    // a client is still talking to it.
    std::unique_ptr<ReleaseSite> site = std::make_unique<ReleaseSite>(pki());

    // A new manager each time, over the same folder and the site's current sources. After the site
    // is replaced, the next call points at the new site.
    CoreManager manager() const { return CoreManager::create(dir, "velmora-test/1.0", site->sources()); }

    // An engine of `tag` as an earlier installation left it.
    void preinstall(const std::string& tag, bool with_version = true) {
        // The folder and its parents are created here, with default modes. Only the installer's
        // own creation is expected to give 0700.
        fs::create_directories(dir);
        write_file(dir / "xray", velmora::testing::engine_script(tag));
        // 0755 is not the 0700 an installation gives, so the engine's mode tells whether a test
        // kept this engine or replaced it.
        fs::permissions(dir / "xray", static_cast<fs::perms>(0755));
        write_file(dir / "geoip.dat", geo_bytes(tag, "geoip.dat"));
        write_file(dir / "geosite.dat", geo_bytes(tag, "geosite.dat"));
        // Without a VERSION file the folder holds engine files but counts as holding no release,
        // which some cases rely on.
        if (with_version) write_file(dir / "VERSION", tag + "\n");
    }

    // Only the tag and the archive are set. Tests change the other fields, such as digest_text or
    // archive_url, to tamper with one release.
    static ReleaseSite::Release release(const std::string& tag) { return {.tag = tag, .archive = engine_zip(tag)}; }

    // v26.7.11 installed with its daily check due, and v26.7.28 listed. Returns the marker's time.
    timespec due_update() {
        // The installed engine is v26.7.11, which is at the tunnel-mode threshold.
        preinstall("v26.7.11");
        // An empty marker file; its age alone decides whether the daily check is due.
        write_file(dir / "core-checked", "");
        // Exactly 86400 s, which MarkersAreStale shows to be the first age that counts as stale.
        set_age(dir / "core-checked", 86400s);
        // A newer release is listed, so the due check has something to install or to stage.
        site->publish({release("v26.7.28")});
        // Tests compare this reading with same_time later, to prove that an abandoned operation
        // left the marker untouched.
        return mtime_of(dir / "core-checked");
    }
};

}  // namespace

// ---- text rules ----

TEST(CoreManagerText, VersionsAndTunnelSupport) {
    using V = std::array<std::uint32_t, 3>;
    const std::tuple<const char*, std::optional<V>, bool> cases[] = {
        {"v25.8.3", V{25, 8, 3}, false},
        {"  v26.7.11\n", V{26, 7, 11}, true},
        {"vv1.2.3", V{1, 2, 3}, false},
        {"1.2.3.4", V{1, 2, 3}, false},
        {"27.0.0.anything-at-all", V{27, 0, 0}, true},
        {"+26.+8.+0", V{26, 8, 0}, true},
        {"26.7.10", V{26, 7, 10}, false},
        {"26.6.99", V{26, 6, 99}, false},
        {"4294967295.0.0", V{4294967295u, 0, 0}, true},
        {"4294967296.0.0", std::nullopt, false},
        {"V26.7.11", std::nullopt, false},
        {"v26.7", std::nullopt, false},
        {"26.7.11-rc1", std::nullopt, false},
        {"1..3", std::nullopt, false},
        {"1.-2.3", std::nullopt, false},
        {"1.++2.3", std::nullopt, false},
        {"", std::nullopt, false},
    };
    // Tunnel support compares the three numbers in order: 26.6.99 and 26.7.10 fail, 26.7.11
    // passes, and 27.0.0 passes whatever follows its third number.
    for (const auto& [tag, version, tunnel] : cases) {
        EXPECT_EQ(parse_version(tag), version) << tag;
        EXPECT_EQ(supports_tunnel(tag), tunnel) << tag;
    }
}

TEST(CoreManagerText, DigestFiles) {
    // A 64-character lower-case hex digest, which is the form parse_dgst returns.
    const std::string lower(64, 'a');
    // Mixed-case hex, 22 + 42 = 64 characters, which must come back lower-cased.
    const std::string mixed = "0123456789ABCDEFabcdef" + std::string(42, 'F');
    // The digest comes from a SHA2-256 or SHA256 line, with any letter case in the key and spaces
    // around '='. CRLF line ends are accepted. A 63-character value is skipped in favour of a
    // later line. A 65-character value, a non-hex character or a 64-character SHA2-512 value gives
    // none.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"MD5= 00\nSHA1= 11\nSHA2-256= " + lower + "\nSHA2-512= " + std::string(128, 'b') + "\n", lower},
        {"MD5= 00\r\nSHA2-256= " + std::string(64, 'C') + "\r\n", std::string(64, 'c')},
        {"sha256 =  " + mixed + "  ", text::ascii_lower(mixed)},
        {"SHA256= " + std::string(63, 'a') + "\nSHA2-256= " + lower, lower},  // a short value is skipped
        {"SHA2-256= " + std::string(63, 'a') + "g\n", std::nullopt},
        {"SHA2-256=\nSHA2-256 " + lower, std::nullopt},
        {"SHA2-512= " + std::string(128, 'b') + "\nSHA2-512= " + lower, std::nullopt},
        {"SHA2-256= " + lower + "0", std::nullopt},
        {"", std::nullopt},
    };
    // The content is streamed with each failure, so the failing case can be seen.
    for (const auto& [content, digest] : cases) EXPECT_EQ(parse_dgst(content), digest) << content;
}

TEST(CoreManagerText, Sha256SumFiles) {
    // An upper-case digest that must come back lower-cased.
    const std::string upper(64, 'E');
    // Only the first word of the file counts; leading blanks and newlines are skipped. It must be
    // exactly 64 hex characters and must be followed by white space or the end of the text. The
    // first word being 63 characters gives none even when a valid second word follows.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {upper + "  geoip.dat\n", std::string(64, 'e')},
        {"\n\t " + std::string(64, '1') + "\n", std::string(64, '1')},
        {std::string(64, '2') + "\u00a0geoip.dat", std::string(64, '2')},  // any Unicode white space ends the word
        {std::string(63, '3') + "  " + std::string(64, '3'), std::nullopt},  // only the first word counts
        {std::string(64, '4') + "geoip.dat", std::nullopt},
        {"", std::nullopt},
        {"   \n", std::nullopt},
    };
    // An empty or blank file has no first word, so it gives none.
    for (const auto& [content, digest] : cases) EXPECT_EQ(parse_sha256sum(content), digest) << content;
}

// What `xray version` says is quoted in the log, a toast and a notification: its first line that
// holds anything, without control characters.
TEST(CoreManagerText, TheEnginesFirstWordsAreReadableText) {
    // Each case's script prints the raw text given and exits 1. version_fault turns that output
    // into the one line that is quoted to the user.
    const TempDir dir;
    const fs::path engine = dir.path() / "xray";
    // The output is printf format text: the shell's printf turns its octal escapes into control
    // bytes before the engine function reads them.
    struct Case { const char* output; std::string fault; };
    // The control characters are dropped and any readable text beside them is kept. A line holding
    // only controls and blanks is passed over. Tabs inside a line read as one space, and a
    // carriage return is dropped. When no line has readable text, only "exit code 1" is left.
    const Case cases[] = {
        {R"(\033[31mcannot run\033[0m\n)", "exit code 1: [31mcannot run[0m"},
        {R"(\n \007\033\n\tfirst\tline\r\nsecond\n)", "exit code 1: first line"},
        {R"(\302\233\000\177\n)", "exit code 1"},
    };
    // The same path is rewritten for each case, so each run sees only the current script.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        // fmt places the case's escapes inside single quotes, so the shell passes them to printf
        // untouched.
        write_file(engine, fmt::format("#!/bin/sh\nprintf '{}'\nexit 1\n", c.output));
        // owner_all gives the execute bit needed to run the script directly.
        fs::permissions(engine, fs::perms::owner_all);
        // The 10 s limit only bounds the run; these scripts end at once.
        EXPECT_EQ(version_fault(engine, 10s), c.fault);
    }
}

// ---- folder queries ----

TEST_F(CoreManagerTest, InstalledMeansThreeRegularFilesFollowingLinks) {
    // Each case changes one file after a fresh preinstall. A name must exist and resolve, after
    // following links, to a regular file.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"all three", [] {}},
        {"xray is a folder", [&] { fs::remove(dir / "xray"); fs::create_directory(dir / "xray"); }},
        {"geosite.dat missing", [&] { fs::remove(dir / "geosite.dat"); }},
        {"geoip.dat links to a regular file",
         [&] { fs::rename(dir / "geoip.dat", temp / "real-geoip"); fs::create_symlink(temp / "real-geoip", dir / "geoip.dat"); }},
        {"geoip.dat is a dangling link", [&] { fs::remove(dir / "geoip.dat"); fs::create_symlink(temp / "gone", dir / "geoip.dat"); }},
    };
    // Indexed in parallel with cases: a folder named xray, a missing geosite.dat and a dangling
    // link fail, while a link to a real file passes.
    const bool expected[] = {true, false, false, true, false};
    // Each case starts again from a removed folder and a removed link target, so no case sees what
    // an earlier one changed.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        fs::remove_all(dir);
        fs::remove(temp / "real-geoip");
        preinstall("v25.8.3");
        // The change runs after preinstall, so it acts on a complete installation.
        cases[i].second();
        // The case's name is streamed with a failure, since every case uses the same check.
        EXPECT_EQ(is_installed(manager()), expected[i]) << cases[i].first;
    }
    // Without the folder at all, is_installed must answer false rather than fail.
    fs::remove_all(dir);
    EXPECT_FALSE(is_installed(manager())) << "no folder";
}

TEST_F(CoreManagerTest, VersionFileIsTrimmedAndMustBeUtf8Text) {
    // VERSION is trimmed of Unicode white space as well as ASCII, here a no-break space and an
    // ideographic space. Empty or blank content, or bytes that are not UTF-8, read as no version,
    // as does a missing file.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {" v25.8.3\n", "v25.8.3"},
        {"v26.7.11\u00a0\u3000", "v26.7.11"},
        {"", std::nullopt},
        {" \t\r\n", std::nullopt},
        {"v25.8.3\xff\n", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    // Created once; each case only swaps the VERSION file inside it.
    fs::create_directories(dir);
    for (const auto& [content, version] : cases) {
        // Removed first, so the nullopt case really finds no file.
        fs::remove(dir / "VERSION");
        if (content) write_file(dir / "VERSION", *content);
        // value_or labels the no-file case in the failure text.
        EXPECT_EQ(installed_version(manager()), version) << content.value_or("(missing)");
    }
}

TEST_F(CoreManagerTest, MarkersAreStaleFromADayOnAndWhenFromTheFuture) {
    // The marker is read with no manager; is_stale takes only a path.
    fs::create_directories(dir);
    const fs::path marker = dir / "core-checked";
    // A marker that does not exist is stale, so the first check on a new folder always runs.
    EXPECT_TRUE(is_stale(marker)) << "missing";
    // Ages in nanoseconds: up to and including 86399.9 s is fresh, and 86400 s or more is stale. A
    // marker dated 60 s in the future is also stale, so a clock that was set back cannot hold off
    // the check.
    const std::pair<std::chrono::nanoseconds, bool> cases[] = {
        {-60s, true}, {0s, false}, {60s, false}, {86399s, false}, {86399s + 900ms, false}, {86400s, true}, {86401s, true},
        {std::chrono::hours(24 * 365), true},
    };
    // The same marker is rewritten and aged for each row, so only its modification time differs
    // between rows.
    for (const auto& [age, stale] : cases) {
        write_file(marker, "");
        set_age(marker, age);
        EXPECT_EQ(is_stale(marker), stale) << age.count() << " ns old";
    }
    // Aged to stale before the touch, so the check that follows proves the touch refreshed it.
    set_age(marker, 86400s);
    // touch_check_marker updates only the time; the size check below shows it writes no content.
    touch_check_marker(manager());
    EXPECT_FALSE(is_stale(marker));
    // The marker carries meaning only in its time, so it stays empty.
    EXPECT_EQ(fs::file_size(marker), 0u);
}

// ---- the release listing ----

namespace {

// A listing written by hand: releases with exactly the named assets.
std::string listing_of(const std::vector<std::tuple<std::string, bool, std::vector<std::string>>>& releases) {
    // ordered_json keeps keys in the order they are inserted, so the text is exact and a test can
    // rely on where each field sits.
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    // Each release takes its tag, its pre-release flag and its asset names, in that order.
    for (const auto& [tag, prerelease, names] : releases) {
        nlohmann::ordered_json assets = nlohmann::ordered_json::array();
        for (const auto& name : names) {
            // The download address is built from tag and name, so a test can compare the chosen
            // URLs with what it expects without contacting that host.
            assets.push_back({{"name", name}, {"browser_download_url", "https://dl.example/" + tag + "/" + name}});
        }
        // Three fields per release, all that the listing reader is shown to need.
        all.push_back({{"tag_name", tag}, {"prerelease", prerelease}, {"assets", assets}});
    }
    // A JSON array of releases, the shape asked for when pre-releases are allowed.
    return all.dump();
}

}  // namespace

// The first release that has the exact archive name wins; its digest file must be in that same
// release. A matching release that lacks the digest is an error naming the .dgst file, and the
// search does not go on to an older release.
TEST_F(CoreManagerTest, ListingPicksTheFirstReleaseWithTheArchive) {
    const std::string zip = "Xray-linux-64.zip";
    const std::string dgst = "Xray-linux-64.zip.dgst";
    // listing is served as the raw response body for each case.
    struct Case {
        const char* name;
        bool allow_prerelease;
        std::string listing;
        std::string expected;  // the tag, or the error's text
    };
    // With pre-releases allowed, the listing is an array and a pre-release may be chosen. Without
    // them, the latest endpoint answers with one object, and a pre-release there means there is no
    // usable asset. Unknown fields and surrounding white space are ignored, and asset order does
    // not matter.
    const Case cases[] = {
        {"a pre-release is taken when allowed", true,
         listing_of({{"v26.8.0-rc", true, {dgst, zip}}, {"v26.7.28", false, {zip, dgst}}}), "v26.8.0-rc"},
        {"a pre-release is skipped otherwise", false,
         R"({"tag_name":"v26.8.0-rc","prerelease":true,"assets":[{"name":"Xray-linux-64.zip","browser_download_url":"u"}]})",
         "no Xray release asset for architecture `Xray-linux-64.zip`"},
        {"one object when pre-releases are not allowed", false,
         R"( {"tag_name":"v26.7.28","prerelease":false,"assets":[{"name":"Xray-linux-64.zip.dgst","browser_download_url":"https://dl.example/v26.7.28/Xray-linux-64.zip.dgst"},{"name":"Xray-linux-64.zip","browser_download_url":"https://dl.example/v26.7.28/Xray-linux-64.zip"}],"extra":[1,{"x":null}]} )",
         "v26.7.28"},
        {"a release without the archive is skipped", true,
         listing_of({{"v26.8.0", false, {"Xray-linux-32.zip", dgst}}, {"v26.7.28", false, {zip, dgst}}}), "v26.7.28"},
        {"the name is case-sensitive", true,
         listing_of({{"v26.8.0", false, {"xray-linux-64.zip", "xray-linux-64.zip.dgst"}}, {"v26.7.28", false, {zip, dgst}}}),
         "v26.7.28"},
        {"the chosen release lacks its digest file", true,
         listing_of({{"v26.8.0", false, {zip}}, {"v26.7.28", false, {zip, dgst}}}),
         "no Xray release asset for architecture `Xray-linux-64.zip.dgst`"},
        {"no release qualifies", true, listing_of({{"v26.8.0", false, {"Xray-macos-64.zip"}}}),
         "no Xray release asset for architecture `Xray-linux-64.zip`"},
        {"an empty listing", true, "[]", "no Xray release asset for architecture `Xray-linux-64.zip`"},
    };
    // The same site serves every case, and only the listing text changes.
    for (const auto& c : cases) {
        site->set_listing_text(c.listing);
        // fetch_release returns the chosen tag and its two URLs, or an error.
        auto got = run(fetch_release(manager(), c.allow_prerelease));
        // A single string comparison covers both outcomes: the tag when a release was found, the
        // error text when none was.
        EXPECT_EQ(got ? got->tag : got.error().to_string(), c.expected) << c.name;
        // The URLs are checked only on success: each must be the named asset's address from the
        // listing.
        if (got) {
            EXPECT_EQ(got->archive_url, "https://dl.example/" + got->tag + "/" + zip) << c.name;
            EXPECT_EQ(got->digest_url, "https://dl.example/" + got->tag + "/" + dgst) << c.name;
        }
        // Each case must send at least one request, even when it fails.
        const auto requests = site->requests();
        ASSERT_FALSE(requests.empty());
        // The last request shows which endpoint was asked: the list form with ten per page when
        // pre-releases are allowed, and "/latest" otherwise.
        EXPECT_EQ(requests.back().target, std::string(ReleaseSite::listing_path) + (c.allow_prerelease ? "?per_page=10" : "/latest"))
            << c.name;
    }
}

TEST_F(CoreManagerTest, TheRealListingShapeIsReadAndOnlyTheUserAgentIsAdded) {
    // Newest first, as the listing endpoint returns releases.
    site->publish({release("v26.7.28"), release("v26.7.11")});
    auto got = run(fetch_release(manager(), true));
    ASSERT_TRUE(got) << got.error();
    // Compares the whole EngineRelease, so the tag and both URLs must match what the site would
    // serve.
    EXPECT_EQ(*got, (EngineRelease{"v26.7.28", site->download_url("v26.7.28", "Xray-linux-64.zip"),
                                   site->download_url("v26.7.28", "Xray-linux-64.zip.dgst")}));
    const auto requests = site->requests();
    // Exactly one request: choosing a release asks only the listing.
    ASSERT_EQ(requests.size(), 1u);
    // The user agent given to CoreManager::create is sent as it was given.
    EXPECT_EQ(requests[0].header("user-agent"), "velmora-test/1.0");
    // No authorization header is added; the empty string is what the site reports for a header
    // that was not sent.
    EXPECT_EQ(requests[0].header("authorization"), "");
}

TEST_F(CoreManagerTest, AnUnreadableListingIsANetworkError) {
    // Every failure to read the listing is a Network error: HTML, trailing text, a duplicate key,
    // a null or mistyped field, a missing assets list, an asset without a string name or an
    // address, "null", an object where an array is expected, and non-200 statuses.
    const std::pair<std::string, unsigned> cases[] = {
        {"<html>rate limited</html>", 200},
        {listing_of({{"v26.7.28", false, {"Xray-linux-64.zip"}}}) + " x", 200},
        {R"([{"tag_name":"a","tag_name":"b","prerelease":false,"assets":[]}])", 200},
        {R"([{"tag_name":null,"prerelease":false,"assets":[]}])", 200},
        {R"([{"tag_name":"v1.2.3","prerelease":"false","assets":[]}])", 200},
        {R"([{"tag_name":"v1.2.3","prerelease":false}])", 200},
        {R"([{"tag_name":"v1.2.3","prerelease":false,"assets":[{"name":7,"browser_download_url":"u"}]}])", 200},
        {R"([{"tag_name":"v1.2.3","prerelease":false,"assets":[{"name":"Xray-linux-64.zip"}]}])", 200},
        {"null", 200},
        {R"({"tag_name":"v1.2.3","prerelease":false,"assets":[]})", 200},  // an object where a list belongs
        {R"({"message":"API rate limit exceeded"})", 403},
        {"", 500},
    };
    // The listing text and status are replaced for each case; nothing else on the site changes.
    for (const auto& [listing, status] : cases) {
        site->set_listing_text(listing, status);
        // Pre-releases are allowed, so the body must be an array; this is why a single object
        // counts as unreadable here.
        auto got = run(fetch_release(manager(), true));
        ASSERT_FALSE(got) << listing;
        // The error's kind is checked rather than its text, because the parser's wording varies by
        // case.
        EXPECT_EQ(got.error().kind(), CoreError::Kind::Network) << listing << ": " << got.error();
    }
}

// ---- when to install ----

TEST_F(CoreManagerTest, TheListingIsConsultedAtMostOnceADay) {
    // Watches the installer's log so each case can demand its WARN line, or demand silence.
    LogCapture log_capture;

    // installed: the tag preinstalled, or none for an empty folder. marker_age: none for no
    // marker. listed: the releases on the site, newest first. outline: the folded stages, where an
    // empty outline means the listing was never asked. marker_fresh_after: whether the day counts
    // as checked afterwards.
    struct Case {
        const char* name;
        std::optional<std::string> installed;  // none: an empty folder
        bool with_version;
        std::optional<std::chrono::seconds> marker_age;
        std::vector<std::string> listed;  // newest first; empty: the listing answers 503
        std::string expected;
        std::vector<std::string> outline;
        bool marker_fresh_after;
        std::string warning = {};  // the WARN line expected, if any
        std::optional<std::string> listing_text = {};  // served instead of the releases, with status 200
    };
    // The prefix of the warning logged when the check fails but the installed engine is kept.
    const std::string keeping = "core update check failed, keeping v25.8.3: ";
    // A fresh marker means no request. A due check with the same tag refreshes the marker. A
    // failed check keeps the engine but leaves the marker stale, so the next connection tries
    // again. Without VERSION the folder counts as empty even under a fresh marker. Any tag that
    // differs from the installed one replaces it, even an older one.
    const Case cases[] = {
        {"fresh marker", "v25.8.3", true, 3600s, {"v26.7.28"}, "v25.8.3", {}, true},
        {"due, same tag", "v25.8.3", true, 86400s, {"v25.8.3"}, "v25.8.3", {"Preparing"}, true},
        {"due, marker missing", "v25.8.3", true, std::nullopt, {"v25.8.3"}, "v25.8.3", {"Preparing"}, true},
        {"due, listing down", "v25.8.3", true, 86400s, {}, "v25.8.3", {"Preparing"}, false,
         keeping + "network error: the server answered with HTTP status 503"},
        {"due, listing unreadable", "v25.8.3", true, 86400s, {}, "v25.8.3", {"Preparing"}, false,
         keeping + "network error: the release listing is unreadable: ", "{\"tag_name\": nul"},
        {"due, no release qualifies", "v25.8.3", true, 86400s, {}, "v25.8.3", {"Preparing"}, false,
         keeping + "no Xray release asset for architecture `Xray-linux-64.zip`", "[]"},
        {"nothing installed, no release qualifies", std::nullopt, false, std::nullopt, {},
         "error: no Xray release asset for architecture `Xray-linux-64.zip`", {"Preparing"}, false, "", "[]"},
        {"nothing installed, listing down", std::nullopt, false, std::nullopt, {},
         "error: network error: the server answered with HTTP status 503", {"Preparing"}, false},
        {"no VERSION, fresh marker", "v25.8.3", false, 60s, {"v26.7.28"}, "v26.7.28",
         {"Preparing", "Downloading(0)", "Downloading…", "Verifying", "Installing", "Installed(v26.7.28)"}, true},
        {"no VERSION, listing down", "v25.8.3", false, 60s, {}, "error: network error: the server answered with HTTP status 503",
         {"Preparing"}, true},
        {"an older tag replaces a newer one", "v25.8.3", true, 86400s, {"v1.8.24"}, "v1.8.24",
         {"Preparing", "Downloading(0)", "Downloading…", "Verifying", "Installing", "Installed(v1.8.24)"}, true},
    };
    // Each case starts from a removed folder and a cleared log.
    for (const auto& c : cases) {
        fs::remove_all(dir);
        log_capture.clear();
        // with_version false gives engine files without a VERSION file.
        if (c.installed) preinstall(*c.installed, c.with_version);
        // A marker is written only when the case gives an age; otherwise the check is due because
        // the marker is missing.
        if (c.marker_age) {
            fs::create_directories(dir);
            write_file(dir / "core-checked", "");
            set_age(dir / "core-checked", *c.marker_age);
        }
        // Releases are built for the tags listed.
        std::vector<ReleaseSite::Release> listed;
        for (const auto& tag : c.listed) listed.push_back(release(tag));
        site->publish(listed);
        // A case's own listing text wins, with status 200.
        if (c.listing_text) site->set_listing_text(c.listing_text, 200);
        else site->set_listing_text(c.listed.empty() ? std::optional<std::string>("down") : std::nullopt, 503);
        // Kept so a case with nothing to do can prove that no request was made.
        const std::size_t before = site->requests().size();

        StageLog log;
        const auto report = log.callback();
        // ensure_installed returns the tag in use, or the error that stopped it.
        auto got = run(ensure_installed(manager(), report));
        EXPECT_EQ(tag_of(got), c.expected) << c.name;
        EXPECT_EQ(stage_outline(log.stages), c.outline) << c.name;
        // is_stale is the inverse of fresh; a marker that does not exist counts as stale.
        EXPECT_EQ(is_stale(dir / "core-checked"), !c.marker_fresh_after) << c.name;
        // An empty outline means the daily check was skipped, so no request may have reached the
        // site.
        if (c.outline.empty()) {
            EXPECT_EQ(site->requests().size(), before) << c.name << ": no request";
        }
        // More than "Preparing" means an install ran: VERSION and the engine's own banner must
        // both name the new tag.
        if (got && c.outline.size() > 1) {
            EXPECT_EQ(read_file(dir / "VERSION"), *got + "\n") << c.name;
            EXPECT_THAT(run_engine(dir), ::testing::StartsWith(velmora::testing::engine_banner(*got))) << c.name;
        }
        // Cases without a warning must log nothing at all, not merely nothing at WARN.
        if (c.warning.empty()) EXPECT_EQ(log_capture.text(), "") << c.name;
        else EXPECT_THAT(log_capture.text(), ::testing::HasSubstr(c.warning)) << c.name;
    }
}

TEST_F(CoreManagerTest, TunnelModeNeedsAtLeast26_7_11) {
    // installed: the tag preinstalled. listed: an empty list means the listing answers 503.
    // expected: "tag/installed" on success, or the error's text. requests_listing: whether any
    // request was made.
    struct Case {
        const char* name;
        std::string installed;
        std::vector<std::string> listed;  // empty: the listing answers 503
        std::string expected;             // "tag/installed" or the error's text
        bool requests_listing;
    };
    // Tunnel mode needs at least v26.7.11. An engine that already qualifies is used without any
    // request. One that is too old triggers a fetch, and the newest release is installed only when
    // it qualifies itself; otherwise the error names it.
    const Case cases[] = {
        {"too old, newer listed", "v26.7.10", {"v26.7.11"}, "v26.7.11/true", true},
        {"new enough, whatever the marker", "v26.7.11", {"v26.7.28"}, "v26.7.11/false", false},
        {"too old, nothing newer", "v26.7.10", {"v26.7.10"},
         "tunnel mode: newest core v26.7.10 does not support tunnel routing yet", true},
        {"too old, listing down", "v26.7.10", {}, "network error: the server answered with HTTP status 503", true},
    };
    // Each case starts from a fresh folder with no marker at all.
    for (const auto& c : cases) {
        fs::remove_all(dir);
        preinstall(c.installed);
        std::vector<ReleaseSite::Release> listed;
        for (const auto& tag : c.listed) listed.push_back(release(tag));
        site->publish(listed);
        // With releases listed no text replaces them; with none listed, the listing answers "down"
        // with status 503.
        site->set_listing_text(c.listed.empty() ? std::optional<std::string>("down") : std::nullopt, 503);
        const std::size_t before = site->requests().size();

        StageLog log;
        const auto report = log.callback();
        auto got = run(ensure_tunnel_support(manager(), report));
        // The result is folded to "tag/true" when an install happened and "tag/false" when the
        // installed engine was kept.
        const std::string text = got ? got->version + (got->installed ? "/true" : "/false") : got.error().to_string();
        EXPECT_EQ(text, c.expected) << c.name;
        // The request count before and after tells whether the listing was asked.
        EXPECT_EQ(site->requests().size() > before, c.requests_listing) << c.name;
        // The tunnel check never writes the daily marker, so it cannot postpone or bring forward
        // the daily check.
        EXPECT_FALSE(fs::exists(dir / "core-checked")) << c.name << ": the tunnel check leaves the daily marker alone";
        // After an install, the last stage must name the new tag and the engine's banner must
        // match it.
        if (got && got->installed) {
            EXPECT_EQ(log.stages.back(), EngineStage(EngineStage::Installed{got->version})) << c.name;
            EXPECT_THAT(run_engine(dir), ::testing::StartsWith(velmora::testing::engine_banner(got->version))) << c.name;
        }
    }
}

TEST_F(CoreManagerTest, AFailedUpdateKeepsTheInstalledEngine) {
    LogCapture log_capture;
    // A plain-HTTP server that must never be contacted; any request to it would mean a non-HTTPS
    // address was followed.
    auto plain = TestServer::plain([](const ReceivedRequest&) { return Reply{.body = "plain"}; });
    // An address where connections are refused, so the download fails to connect at all.
    const velmora::testing::RefusingPort refusing;
    // Requests for this archive path answer 503.
    site->route("/busy/Xray-linux-64.zip", Reply{.status = 503});
    // change alters the listed release before it is published, and reason is the start of the
    // error text expected.
    struct Case {
        const char* name;
        std::function<void(ReleaseSite::Release&)> change;  // to the listed v26.7.28
        std::string reason;                                 // the start of the error's text
    };
    // The failures are a 404, a 503, a refused connection, a plain-HTTP address, a digest that
    // does not match, a digest file with no SHA2-256 line, an archive that is not a ZIP, and an
    // archive that cannot be written because a folder holds its part file's name.
    const Case cases[] = {
        {"the archive is gone", [&](auto& r) { r.archive_url = site->url("/gone/Xray-linux-64.zip"); },
         "network error: the server answered with HTTP status 404"},
        {"the archive host is busy", [&](auto& r) { r.archive_url = site->url("/busy/Xray-linux-64.zip"); },
         "network error: the server answered with HTTP status 503"},
        {"no network",
         [&](auto& r) { r.archive_url = "https://127.0.0.1:" + std::to_string(refusing.port()) + "/Xray-linux-64.zip"; },
         "network error: "},
        {"an http address", [&](auto& r) { r.archive_url = plain->url("/Xray-linux-64.zip"); }, "network error: "},
        {"a tampered archive", [](auto& r) { r.digest_text = velmora::testing::dgst_for(engine_zip("v26.7.28-original")); },
         "checksum mismatch for "},
        {"no SHA2-256 line", [](auto& r) { r.digest_text = "SHA2-512= " + std::string(128, 'a') + "\n"; },
         "malformed link: no SHA2-256 line in .dgst"},
        {"not a ZIP", [](auto& r) { r.archive = "not an archive"; }, "archive error: Not a zip archive"},
        {"the archive cannot be stored",
         [&](auto&) { fs::create_directory(dir / "download.zip.part"); },
         "i/o error at " + (dir / "download.zip.part").string() + ": Is a directory"},
    };
    // Each case runs twice: once with v26.7.11 installed and its check due, and once over an empty
    // folder.
    for (const bool engine_installed : {true, false}) {
        for (const auto& c : cases) {
            // An update is downloaded into the staging folder, which is made afresh for it.
            if (engine_installed && std::string_view(c.name) == "the archive cannot be stored") continue;
            // The name carries the variant, so a failure shows which of the two runs it came from.
            const std::string name = std::string(c.name) + (engine_installed ? ", engine installed" : ", empty folder");
            fs::remove_all(dir);
            if (engine_installed) {
                // due_update publishes v26.7.28 unchanged, but the publish below replaces it with
                // the case's altered release.
                due_update();
            } else {
                fs::create_directories(dir);
            }
            // A fresh unaltered release, changed in place by the case.
            auto listed = release("v26.7.28");
            c.change(listed);
            site->publish({listed});
            // Cleared after setup, so only the operation's own log lines are searched.
            log_capture.clear();

            StageLog log;
            const auto report = log.callback();
            // The check is due, so the listing is asked and the altered release is downloaded.
            auto got = run(ensure_installed(manager(), report));
            // With an engine installed, a failed update keeps it: the same tag comes back, the
            // WARN line names both tags, and VERSION and the running engine are unchanged.
            if (engine_installed) {
                EXPECT_EQ(tag_of(got), "v26.7.11") << name;
                EXPECT_THAT(log_capture.text(),
                            ::testing::HasSubstr("core update to v26.7.28 failed, keeping v26.7.11: " + c.reason))
                    << name;
                EXPECT_EQ(read_file(dir / "VERSION"), "v26.7.11\n") << name;
                EXPECT_THAT(run_engine(dir), ::testing::StartsWith(velmora::testing::engine_banner("v26.7.11"))) << name;
                // The marker is refreshed even though the update failed, so one failed update does
                // not repeat the download before every connection of the day.
                EXPECT_FALSE(is_stale(dir / "core-checked")) << name << ": tried again tomorrow, not at every connection";
                // A second call on the same day sends no request.
                const std::size_t before = site->requests().size();
                EXPECT_EQ(tag_of(run(ensure_installed(manager(), report))), "v26.7.11") << name;
                EXPECT_EQ(site->requests().size(), before) << name;
            } else {
                // With nothing installed there is nothing to keep, so the error itself is
                // returned.
                EXPECT_THAT(tag_of(got), ::testing::StartsWith("error: " + c.reason)) << name;
                EXPECT_FALSE(is_installed(manager())) << name;
                EXPECT_FALSE(fs::exists(dir / "VERSION")) << name;
                // After a failed first install the marker stays stale, so the next connection
                // tries again.
                EXPECT_TRUE(is_stale(dir / "core-checked")) << name;
            }
            // The part file never outlives the operation, whether it succeeded or failed.
            EXPECT_FALSE(fs::exists(dir / "download.zip.part")) << name;
            // No case may reach the plain-HTTP server, including the case whose archive address
            // points at it.
            EXPECT_TRUE(plain->requests().empty()) << name;
        }
    }
}

// ---- installing ----

TEST_F(CoreManagerTest, InstallRefusesWhatItCannotVerify) {
    // release: what the site serves. expected: the error's text, where {url} stands for the
    // archive's address. archive_requested: whether the archive was fetched at all.
    struct Case {
        const char* name;
        ReleaseSite::Release release;
        std::string expected;  // the error's text; "{url}" stands for the archive's address
        bool archive_requested;
    };
    const std::string good = engine_zip("v26.7.28");
    const std::string sha512_only = "SHA2-512= " + std::string(128, 'a') + "\n";
    const std::string wrong = std::string(64, '0');
    // The digest is checked before the archive is fetched: a digest file without a SHA2-256 line
    // stops everything before the archive is requested. A mismatch names the URL and both digests.
    // A file that is not a ZIP, or a ZIP without the engine, is refused after it is fetched.
    const Case cases[] = {
        {"no SHA2-256 line", {.tag = "v26.7.28", .archive = good, .digest_text = sha512_only},
         "malformed link: no SHA2-256 line in .dgst", false},
        {"digest mismatch", {.tag = "v26.7.28", .archive = good, .digest_text = "SHA2-256= " + wrong},
         "checksum mismatch for {url}: expected " + wrong + ", got " + velmora::testing::sha256_of(good), true},
        {"not a ZIP", {.tag = "v26.7.28", .archive = "this is not an archive"},
         "archive error: Not a zip archive", true},
        {"the engine missing", {.tag = "v26.7.28", .archive = velmora::testing::make_zip({{"geoip.dat", "g"}, {"geosite.dat", "s"}})},
         "archive error: xray: No such file", true},
    };
    // Each case starts over with v26.7.11 installed, which must survive the refusal.
    for (const auto& c : cases) {
        fs::remove_all(dir);
        preinstall("v26.7.11");
        site->publish({c.release});
        // Requests are counted from here, so only this install's requests are examined.
        const std::size_t before = site->requests().size();
        // The release is handed to install directly, skipping the listing.
        const EngineRelease chosen{c.release.tag, site->download_url(c.release.tag, "Xray-linux-64.zip"),
                                   site->download_url(c.release.tag, "Xray-linux-64.zip.dgst")};
        StageLog log;
        const auto report = log.callback();
        auto got = run(install(manager(), chosen, report));
        ASSERT_FALSE(got) << c.name;
        std::string expected = c.expected;
        // Example: "checksum mismatch for {url}: …" becomes the text with the archive address in
        // place of the five characters "{url}".
        if (const auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, chosen.archive_url);
        EXPECT_EQ(got.error().to_string(), expected) << c.name;
        bool archive_requested = false;
        // The archive counts as requested if any request since this install began ends with the
        // archive name.
        for (std::size_t i = before; i < site->requests().size(); ++i) {
            archive_requested |= site->requests()[i].target.ends_with("/Xray-linux-64.zip");
        }
        // Compared both ways, so a digest failure that still fetched the archive would also be
        // caught.
        EXPECT_EQ(archive_requested, c.archive_requested) << c.name;
        // A refused archive's part file is removed, so nothing unverified stays in the folder.
        EXPECT_FALSE(fs::exists(dir / "download.zip.part")) << c.name << ": a refused archive is not kept";
        EXPECT_EQ(read_file(dir / "VERSION"), "v26.7.11\n") << c.name;
        EXPECT_THAT(run_engine(dir), ::testing::StartsWith(velmora::testing::engine_banner("v26.7.11"))) << c.name;
    }
}

TEST_F(CoreManagerTest, DownloadsOverTheirLimitAreRefusedAndReplaceNothing) {
    // The archive's exact size sets the limits in the cases below.
    const std::string archive = engine_zip("v26.7.28");
    site->publish({{.tag = "v26.7.28", .archive = archive}});
    // Routing data "new ip" is 6 bytes and "new site" is 8 bytes; the geo_data limits below are
    // chosen around those sizes.
    site->set_geo("geoip.dat", {"new ip"});
    site->set_geo("geosite.dat", {"new site"});
    // The release is handed straight to install, so no case depends on the listing.
    const auto chosen = EngineRelease{"v26.7.28", site->download_url("v26.7.28", "Xray-linux-64.zip"),
                                      site->download_url("v26.7.28", "Xray-linux-64.zip.dgst")};
    // limits: the only sizes the case changes. archive_length_sent: whether the server sends a
    // length. expected: an empty string for success. geo_data: true when the case runs a
    // routing-data refresh instead of an install. geoip_replaced: true when geoip.dat was already
    // replaced before geosite.dat failed.
    struct Case {
        const char* name;
        SizeLimits limits;
        bool archive_length_sent;
        std::string expected;  // "" for success
        bool geo_data;         // the routing-data refresh instead of an installation
        bool geoip_replaced = false;  // before geosite.dat was refused
    };
    // Limits are strict: one byte under the archive's size is refused, whether the length is
    // declared or the download only grows past it, and exactly the size passes. A sum file over 64
    // bytes is refused, since 64 hex characters plus the name exceed that. With geo_data at 7,
    // geoip.dat's 6 bytes pass but geosite.dat's 8 do not, and at 8 both pass.
    const Case cases[] = {
        {"a digest file too large", {.digest = 100}, true, "network error: the digest file is larger than 100 bytes", false},
        {"an archive declared too large", {.archive = archive.size() - 1}, true,
         fmt::format("network error: the engine archive is larger than {} bytes", archive.size() - 1), false},
        {"an archive growing too large", {.archive = archive.size() - 1}, false,
         fmt::format("network error: the engine archive is larger than {} bytes", archive.size() - 1), false},
        {"an archive of exactly the limit", {.archive = archive.size()}, false, "", false},
        {"a checksum file too large", {.digest = 64}, true, "network error: the geoip.dat.sha256sum is larger than 64 bytes", true},
        {"routing data too large", {.geo_data = 7}, true, "network error: the geosite.dat is larger than 7 bytes", true, true},
        {"routing data of exactly the limit", {.geo_data = 8}, true, "", true},
    };
    // Each case starts from v26.7.11, and its snapshot is what a refusal must leave.
    for (const auto& c : cases) {
        fs::remove_all(dir);
        preinstall("v26.7.11");
        // Taken after preinstall, so the comparison covers the engine, the routing data and
        // VERSION.
        const auto before = snapshot(dir);
        // Switches between a reply that declares its length and one that does not, to test both
        // the declared-size check and the counted-size check.
        site->set_archive_reply(c.archive_length_sent);
        auto sources = site->sources();
        // Fields the case does not name keep their default limits.
        sources.limits = c.limits;
        const auto limited = CoreManager::create(dir, "velmora-test/1.0", sources);
        StageLog log;
        const auto report = log.callback();
        // Both branches yield Result<void>, so one comparison serves installs and refreshes alike.
        auto got = c.geo_data ? done_or_error(run(update_geo_data(limited))) : run(install(limited, chosen, report));
        EXPECT_EQ(got ? std::string() : got.error().to_string(), c.expected) << c.name;
        // Only refusals are checked against the snapshot; a success is expected to change the
        // folder.
        if (!c.expected.empty()) {
            // Taken by value so its geoip.dat entry can be adjusted before comparing.
            auto after = snapshot(dir);
            // geoip.dat is replaced only in the case where its download passed before geosite.dat
            // was refused.
            EXPECT_EQ(after["geoip.dat"], c.geoip_replaced ? "new ip" : before.at("geoip.dat")) << c.name;
            // Once geoip.dat has been accounted for, everything else must match: no part file, no
            // marker and no other file.
            after["geoip.dat"] = before.at("geoip.dat");
            // Also checks that no marker was written by a refused refresh, since the marker would
            // appear as a new file here.
            EXPECT_EQ(after, before) << c.name << ": nothing else changed, no part file, no marker";
            EXPECT_THAT(run_engine(dir), ::testing::StartsWith(velmora::testing::engine_banner("v26.7.11"))) << c.name;
        }
    }
    // The listing is read whole as well.
    auto sources = site->sources();
    // A listing limit of 1000 bytes, smaller than the published listing.
    sources.limits.listing = 1000;
    auto listing = run(fetch_release(CoreManager::create(dir, "velmora-test/1.0", sources), true));
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().to_string(), "network error: the release listing is larger than 1000 bytes");
    // 1000 spaces plus "[]" is 1002 bytes, so white space counts against the limit before any
    // parsing.
    site->set_listing_text(std::string(1000, ' ') + "[]", 200);
    EXPECT_EQ(run(fetch_release(CoreManager::create(dir, "velmora-test/1.0", sources), true)).error().to_string(),
              "network error: the release listing is larger than 1000 bytes");
    // The default archive limit, shown as 256 MiB in the message.
    EXPECT_EQ(detail::too_large("engine archive", SizeLimits{}.archive).to_string(),
              "network error: the engine archive is larger than 256 MiB");
}

TEST_F(CoreManagerTest, ProgressCountsEveryChunkWithOrWithoutALength) {
    // An archive far larger than one chunk, served in pieces.
    std::vector<ZipEntry> entries = velmora::testing::engine_entries("v26.7.28");
    // Filler pushes the archive past 3 MiB, far more than one 256 KiB piece.
    std::string filler;
    // Hex digests of counters, 64 characters each, appended until there are at least 3 MiB of
    // varied text rather than a run of one byte.
    for (int i = 0; filler.size() < 3 * 1024 * 1024; ++i) filler += velmora::testing::sha256_of(std::to_string(i));
    // Stored without compression, as the third field false shows.
    entries.push_back({"filler.bin", filler, false});
    const std::string archive = velmora::testing::make_zip(entries);
    site->publish({{.tag = "v26.7.28", .archive = archive}});
    for (const bool with_length : {true, false}) {
        fs::remove_all(dir);
        // Served in 256 KiB pieces with 1 ms between them, so each piece arrives as its own chunk.
        // Run once with a declared length and once without.
        site->set_archive_reply(with_length, 256 * 1024, 1ms);
        // Stages come from the installer's own coroutine, never from the HTTP layer's strand or
        // the blocking pool: run on a strand, every report is made on it.
        auto strand = asio::make_strand(runtime::runtime().get_executor());
        // The log is filled from the report callback on the strand.
        StageLog log;
        // Starts true and becomes false for good at the first report made off the strand.
        bool on_strand = true;
        const ReportStage report = [&](EngineStage stage) {
            // running_in_this_thread is true only when the report is made by the strand itself.
            on_strand = on_strand && strand.running_in_this_thread();
            log.stages.push_back(std::move(stage));
        };
        // co_spawn on the strand runs the whole operation there; .get() blocks until it ends.
        auto got = asio::co_spawn(strand, ensure_installed(manager(), report), asio::use_future).get();
        ASSERT_TRUE(got) << got.error();
        EXPECT_TRUE(on_strand);
        std::vector<EngineStage::Downloading> downloads;
        for (const auto& stage : log.stages) {
            if (const auto* d = std::get_if<EngineStage::Downloading>(&stage)) downloads.push_back(*d);
        }
        // More than three Downloading reports prove the progress came in several chunks, not only
        // at the start and the end.
        ASSERT_GT(downloads.size(), 3u) << with_length;
        // The first report is made before any byte arrives.
        EXPECT_EQ(downloads.front().downloaded, 0u);
        // The last report counts every byte of the archive.
        EXPECT_EQ(downloads.back().downloaded, archive.size());
        // Strictly increasing counts: one report per chunk received, and none repeated.
        for (std::size_t i = 1; i < downloads.size(); ++i) {
            EXPECT_GT(downloads[i].downloaded, downloads[i - 1].downloaded) << "one report per chunk";
        }
        // The total is the declared length when one was sent and none otherwise, in every report.
        for (const auto& d : downloads) {
            EXPECT_EQ(d.total, with_length ? std::optional<std::uint64_t>(archive.size()) : std::nullopt) << with_length;
        }
    }
}

TEST_F(CoreManagerTest, TheFolderIsMadePrivateAndAnExistingOneIsLeftAlone) {
    // Both geo files are set so that the refreshes below succeed.
    site->publish({release("v26.7.28")});
    site->set_geo("geoip.dat", {"ip"});
    site->set_geo("geosite.dat", {"site"});
    StageLog log;
    const auto report = log.callback();
    ASSERT_TRUE(run(ensure_installed(manager(), report)));
    // A data folder that did not exist is created as 0700, like the engine folder under it.
    EXPECT_EQ(mode_of(temp / "data"), 0700u);
    // The engine folder itself is private to its owner.
    EXPECT_EQ(mode_of(dir), 0700u);
    // A freshly installed engine is the owner's alone: 0700 and no other bits.
    EXPECT_EQ(mode_of(dir / "xray"), 0700u);

    // A folder that already exists, with a group read bit the installer must not remove.
    const fs::path shared = temp / "shared" / "core";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 0750);
    // A second manager over that folder, with the same site.
    auto elsewhere = CoreManager::create(shared, "velmora-test/1.0", site->sources());
    ASSERT_TRUE(run(update_geo_data(elsewhere)));
    // An existing folder keeps its mode; only folders the manager creates are made 0700.
    EXPECT_EQ(mode_of(shared), 0750u);
    EXPECT_EQ(read_file(shared / "geoip.dat"), "ip");

    // Three missing levels, created by the refresh itself.
    const fs::path fresh = temp / "fresh" / "deeper" / "core";
    ASSERT_TRUE(run(update_geo_data(CoreManager::create(fresh, "velmora-test/1.0", site->sources()))));
    // Each level the refresh creates is made 0700, the top one and the engine folder alike.
    EXPECT_EQ(mode_of(temp / "fresh"), 0700u);
    EXPECT_EQ(mode_of(fresh), 0700u);
}

TEST_F(CoreManagerTest, AnExceptionWhileUnpackingBecomesAnArchiveError) {
    // A std::exception thrown by the job becomes the fixed archive error; its own message is not
    // passed on.
    auto thrown = run(detail::unpack_on_blocking_pool([]() -> Result<ReleaseDigests> { throw std::runtime_error("boom"); }));
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().to_string(), "archive error: extract task panicked");
    // A thrown int is caught too, with the same message, so a throw of any type cannot escape the
    // blocking pool.
    auto non_standard = run(detail::unpack_on_blocking_pool([]() -> Result<ReleaseDigests> { throw 42; }));
    ASSERT_FALSE(non_standard);
    EXPECT_EQ(non_standard.error().to_string(), "archive error: extract task panicked");
    // The job's own error passes unchanged.
    auto failed = run(detail::unpack_on_blocking_pool([]() -> Result<ReleaseDigests> {
        return std::unexpected(CoreError::Archive{"geosite.dat: No such file"});
    }));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "archive error: geosite.dat: No such file");
}

TEST_F(CoreManagerTest, EveryAddressAndHopMustBeHttps) {
    // Any request reaching this plain-HTTP server would fail the test.
    auto plain = TestServer::plain([](const ReceivedRequest&) { return Reply{.body = "plain"}; });
    preinstall("v26.7.11");
    const auto before = snapshot(dir);
    struct Case {
        const char* name;
        std::function<Result<void>()> attempt;
    };
    // Republishes the release and installs with the given archive address, keeping the real digest
    // address.
    const auto install_from = [&](std::string archive_url) {
        site->publish({release("v26.7.28")});
        const EngineRelease chosen{"v26.7.28", std::move(archive_url), site->download_url("v26.7.28", "Xray-linux-64.zip.dgst")};
        StageLog log;
        const auto report = log.callback();
        return run(install(manager(), chosen, report));
    };
    // A plain archive address, a redirect to one, a plain listing address and a plain routing-data
    // base are all refused before any plain request is made.
    const Case cases[] = {
        {"an http archive", [&] { return install_from(plain->url("/Xray-linux-64.zip")); }},
        {"a redirect to http", [&] {
             // The redirect comes from the HTTPS site, so the scheme must be checked at every hop
             // and not only for the first address.
             site->route("/to-plain", Reply{.status = 302, .headers = {{"Location", plain->url("/Xray-linux-64.zip")}}});
             return install_from(site->url("/to-plain"));
         }},
        {"an http listing", [&] {
             auto sources = site->sources();
             sources.releases_url = plain->url("/releases");
             // transform to void lets the listing's result share the attempt's Result<void> type.
             return run(fetch_release(CoreManager::create(dir, "velmora-test/1.0", sources), true)).transform([](auto&&) {});
         }},
        {"http routing data", [&] {
             auto sources = site->sources();
             sources.geo_data_base = plain->url("/geo");
             // done_or_error gives the refresh the same type as the others.
             return done_or_error(run(update_geo_data(CoreManager::create(dir, "velmora-test/1.0", sources))));
         }},
    };
    // Each attempt must fail as a Network error quoting the HTTPS rule, send nothing to the plain
    // server, and leave the folder as it was.
    for (const auto& c : cases) {
        auto got = c.attempt();
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind(), CoreError::Kind::Network) << c.name << ": " << got.error();
        // The same phrase is required for every case, whether the address was given directly or
        // reached by a redirect.
        EXPECT_THAT(got.error().to_string(), ::testing::HasSubstr("only https addresses are requested")) << c.name;
        EXPECT_TRUE(plain->requests().empty()) << c.name;
        EXPECT_EQ(snapshot(dir), before) << c.name;
    }
}

// ---- unpacking ----

TEST_F(CoreManagerTest, ArchiveVariants) {
    // The engine's files for this tag; the cases change one entry or add entries.
    const std::string tag = "v26.7.28";
    // engine_entries with extras adds entries beside the three files.
    const auto entries = [&](std::vector<ZipEntry> extra = {}) { return velmora::testing::engine_entries(tag, std::move(extra)); };
    // Drops one named entry from the release's layout.
    const auto without = [&](const std::string& name) {
        auto list = entries();
        std::erase_if(list, [&](const ZipEntry& e) { return e.name == name; });
        return list;
    };
    // Applies the change to the named entry only.
    const auto with_changed = [&](const std::string& name, auto change) {
        auto list = entries();
        for (auto& e : list) {
            if (e.name == name) change(e);
        }
        return list;
    };
    // The engine's bytes for the new tag, used both to damage the archive and to recognise the
    // unpacked engine.
    const std::string stored_engine = velmora::testing::engine_script(tag);
    // A path outside the engine folder, which no entry may create.
    const fs::path outside = temp / "outside";
    struct Case {
        const char* name;
        std::string archive;
        std::string expected;  // "" for success, else the error's text
        std::vector<std::string> replaced;  // of xray, geoip.dat, geosite.dat
    };
    // The three files in the order they are unpacked: a case that fails partway leaves the first
    // ones replaced.
    const std::vector<std::string> all = {"xray", "geoip.dat", "geosite.dat"};
    // Only the exact top-level names count. A stored entry unpacks like a compressed one. An
    // engine inside a folder or under an upper-case name counts as missing. An encrypted entry is
    // refused. A damaged CRC is reported at xray.tmp. A recorded size of 0xFFFFFFF0 is refused
    // against geoip.dat's 128 MiB limit. Escaping names and links are ignored, and "./xray" does
    // not replace the engine.
    const Case cases[] = {
        {"the real layout", velmora::testing::make_zip(entries()), "", all},
        {"stored, not compressed",
         velmora::testing::make_zip(with_changed("xray", [](ZipEntry& e) { e.compressed = false; })), "", all},
        {"geosite.dat missing", velmora::testing::make_zip(without("geosite.dat")), "archive error: geosite.dat: No such file",
         {"xray", "geoip.dat"}},
        {"the engine in a folder",
         velmora::testing::make_zip(with_changed("xray", [](ZipEntry& e) { e.name = "bin/xray"; })),
         "archive error: xray: No such file", {}},
        {"the engine named in upper case",
         velmora::testing::make_zip(with_changed("xray", [](ZipEntry& e) { e.name = "XRAY"; })),
         "archive error: xray: No such file", {}},
        {"an encrypted engine",
         velmora::testing::make_zip(with_changed("xray", [](ZipEntry& e) { e.encrypted = true; })),
         "archive error: xray: encrypted entries are not supported", {}},
        {"not a ZIP", "plain text", "archive error: Not a zip archive", {}},
        {"a cut-off ZIP", velmora::testing::make_zip(entries()).substr(0, 300), "archive error: ", {}},
        {"a damaged CRC",
         velmora::testing::damage_entry_data(
             velmora::testing::make_zip(with_changed("xray", [](ZipEntry& e) { e.compressed = false; })), stored_engine),
         "i/o error at {dir}/xray.tmp: CRC error", {}},
        {"a huge recorded size",
         velmora::testing::set_recorded_size(
             velmora::testing::make_zip(with_changed("geoip.dat", [](ZipEntry& e) { e.compressed = false; })), "geoip.dat",
             0xFFFFFFF0u),
         "archive error: geoip.dat unpacks to more than 128 MiB", {}},
        {"unsafe names and links are ignored",
         velmora::testing::make_zip(entries({{"../escape", "up"},
                                             {(outside / "absolute").string(), "abs"},
                                             {"link", outside.string(), true, false, true},
                                             {"./xray", "dot"}})),
         "", all},
    };
    // Each case starts with v26.7.11 installed and no outside folder.
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::remove_all(outside);
        preinstall("v26.7.11");
        write_file(temp / "archive.zip", c.archive);
        // SizeLimits{} uses the default limits.
        auto got = extract_engine(temp / "archive.zip", dir, SizeLimits{});
        std::string expected = c.expected;
        // "{dir}" is replaced by the engine folder, giving the full path of xray.tmp.
        if (const auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir.string());
        if (expected.empty()) {
            EXPECT_TRUE(got) << c.name << ": " << got.error();
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_THAT(got.error().to_string(), ::testing::StartsWith(expected)) << c.name;
        }
        // Each of the three files is either the new release's or still the preinstalled one,
        // according to the case's list.
        for (const std::string& name : all) {
            const bool replaced = std::ranges::find(c.replaced, name) != c.replaced.end();
            // Old and new bytes of the file, used to tell which version is in place.
            const std::string old = name == "xray" ? velmora::testing::engine_script("v26.7.11")
                                                   : geo_bytes("v26.7.11", name);
            const std::string fresh = name == "xray" ? stored_engine : geo_bytes(tag, name);
            EXPECT_EQ(read_file(dir / name), replaced ? fresh : old) << c.name << ": " << name;
            EXPECT_EQ(mode_of(dir / name) & 0170000, 0u) << "mode bits only";
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name))) << c.name << ": " << name;
        }
        // A fresh engine is its owner's alone; one that stayed is as the earlier installation left it.
        const bool engine_replaced = std::ranges::find(c.replaced, "xray") != c.replaced.end();
        // A replaced engine is 0700; a kept engine keeps the 0755 that preinstall gave it.
        EXPECT_EQ(mode_of(dir / "xray"), engine_replaced ? 0700u : 0755u) << c.name;
        // Only the engine's files and their temporary siblings may be in the folder.
        for (const auto& [name, content] : snapshot(dir)) {
            // On failure, at most the three files, VERSION and the temporary siblings may be in
            // the folder: no escaped name, link or other entry.
            EXPECT_THAT(name, ::testing::AnyOf("xray", "geoip.dat", "geosite.dat", "VERSION", "xray.tmp", "geoip.dat.tmp"))
                << c.name;
        }
        if (c.expected.empty()) {
            // After success no temporary file is left beside the engine.
            for (const char* name : {"xray.tmp", "geoip.dat.tmp", "geosite.dat.tmp"}) EXPECT_FALSE(fs::exists(dir / name)) << c.name;
        }
        // Neither the absolute entry nor the "../" entry may appear outside the folder.
        EXPECT_FALSE(fs::exists(outside)) << c.name;
        EXPECT_FALSE(fs::exists(dir.parent_path() / "escape")) << c.name;
    }
    // An archive that does not exist is an i/o error naming the archive's path, with the system's
    // message.
    EXPECT_EQ(extract_engine(temp / "missing.zip", dir, SizeLimits{}).error().to_string(),
              "i/o error at " + (temp / "missing.zip").string() + ": No such file or directory");
}

// ---- routing data ----

TEST_F(CoreManagerTest, RoutingDataRefresh) {
    // geoip and geosite are each served as bytes, an optional sum text and an optional status.
    // expected is an empty string for success, and geoip_replaced says whether geoip.dat must be
    // the new bytes.
    struct Case {
        const char* name;
        ReleaseSite::Geo geoip;
        ReleaseSite::Geo geosite;
        std::string expected;  // "" for success
        bool geoip_replaced;
    };
    const std::string wrong(64, '0');
    // An upper-case sum still matches. An empty sum is a malformed-sum error. A wrong sum for
    // geoip.dat replaces nothing. A 404 for geosite.dat leaves geoip.dat, already refreshed, in
    // place.
    const Case cases[] = {
        {"both files", {"new ip"}, {"new site"}, "", true},
        {"an upper-case sum", {"new ip", upper(velmora::testing::sha256_of("new ip")) + "  geoip.dat\n"}, {"new site"}, "", true},
        {"an empty sum", {"new ip", ""}, {"new site"}, "subscription error: malformed geoip.dat.sha256sum", false},
        {"geoip.dat mismatches", {"new ip", wrong + "  geoip.dat"}, {"new site"},
         "checksum mismatch for geoip.dat: expected " + wrong + ", got " + velmora::testing::sha256_of("new ip"), false},
        {"geosite.dat is gone", {"new ip"}, {"new site", std::nullopt, 404},
         "network error: the server answered with HTTP status 404", true},
    };
    // Each case starts with v26.7.28 installed and its own routing data.
    for (const auto& c : cases) {
        fs::remove_all(dir);
        preinstall("v26.7.28");
        site->set_geo("geoip.dat", c.geoip);
        site->set_geo("geosite.dat", c.geosite);
        auto got = run(update_geo_data(manager()));
        EXPECT_EQ(got ? std::string() : got.error().to_string(), c.expected) << c.name;
        // geoip.dat is compared with the served bytes or with the preinstalled bytes, according to
        // the case.
        EXPECT_EQ(read_file(dir / "geoip.dat"), c.geoip_replaced ? c.geoip.bytes : geo_bytes("v26.7.28", "geoip.dat")) << c.name;
        EXPECT_EQ(read_file(dir / "geosite.dat"), c.expected.empty() ? c.geosite.bytes : geo_bytes("v26.7.28", "geosite.dat"))
            << c.name;
        // geo-updated is written only when both files were refreshed.
        EXPECT_EQ(fs::exists(dir / "geo-updated"), c.expected.empty()) << c.name;
        EXPECT_EQ(is_stale(dir / "geo-updated"), !c.expected.empty()) << c.name;
        // No temporary or part file of either file may stay, after success or failure alike.
        for (const char* left : {"geoip.dat.tmp", "geosite.dat.tmp", "geoip.dat.part", "geosite.dat.part"}) {
            EXPECT_FALSE(fs::exists(dir / left)) << c.name << ": " << left;
        }
        // The marker is empty; only its time matters.
        if (c.expected.empty()) {
            EXPECT_EQ(read_file(dir / "geo-updated"), "") << c.name;
        }
    }
}

// ---- writes that fail in the engine folder ----

TEST_F(CoreManagerTest, AVersionOrMarkerThatCannotBeWrittenKeepsTheEngineUsable) {
    // Full disk and read-only folder, each in a child: the one as a file size limit, the other as
    // the unprivileged owner of a folder without write permission.
    const fs::path marker = dir / "geo-updated";
    // prepare runs in the child before the write. named is the path the i/o error must name, and
    // error is the errno it must carry.
    struct Case {
        const char* name;
        std::function<bool()> prepare;  // in the child
        std::function<Result<void>()> write;
        fs::path named;
        std::errc error;
    };
    // The child's file size limit becomes 0. Ignoring SIGXFSZ makes a write past the limit fail
    // with EFBIG instead of killing the child.
    const auto full_disk = [] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits both 0, so the child cannot raise them again.
        const rlimit limit{0, 0};
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    };
    // A marker touch writes no bytes, so a size limit would not stop it; creating the file is made
    // to fail with ENOSPC instead.
    const auto no_inodes = [] { return velmora::testing::fail_system_call(SYS_openat, 2, O_CREAT, ENOSPC); };
    // Runs as the folder's unprivileged owner, who may enter the 0555 folder but not write in it.
    const auto read_only = [] {
        return velmora::testing::drop_to(velmora::testing::unprivileged_uid, velmora::testing::unprivileged_gid);
    };
    // VERSION is written through VERSION.tmp, which is the path its error must name.
    const auto version = [&] { return detail::write_version(dir, "v26.7.28"); };
    // The routing-data marker is touched in place, so its error names the marker itself.
    const auto geo_marker = [&] { return detail::touch(marker); };
    // Each way a write can fail, full disk or read-only folder, is tested for both writes.
    const Case cases[] = {
        {"VERSION on a full disk", full_disk, version, dir / "VERSION.tmp", std::errc::file_too_large},
        {"VERSION in a read-only folder", read_only, version, dir / "VERSION.tmp", std::errc::permission_denied},
        {"geo-updated on a full disk", no_inodes, geo_marker, marker, std::errc::no_space_on_device},
        {"geo-updated in a read-only folder", read_only, geo_marker, marker, std::errc::permission_denied},
    };
    // Each case starts from v26.7.11 with a fresh daily marker, so the call after the failure has
    // no reason to ask the network.
    for (const auto& c : cases) {
        fs::remove_all(dir);
        preinstall("v26.7.11");
        // Written now, so the daily marker is fresh for the connection that follows.
        write_file(dir / "core-checked", "");
        // The folder belongs to the unprivileged user, who may enter but not write it.
        ::chmod(temp.path().c_str(), 0755);
        ::chmod((temp / "data").c_str(), 0755);
        // The unprivileged user owns the engine folder.
        ASSERT_EQ(::chown(dir.c_str(), velmora::testing::unprivileged_uid, velmora::testing::unprivileged_gid), 0);
        // 0555 also takes write permission from its owner, while still letting it read and enter.
        ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
        // The child's exit code says which step went wrong: 3 setup, 4 the write succeeded, 5 a
        // wrong error or path, 6 a wrong errno.
        const int code = velmora::testing::run_in_child([&] {
            // The resource limit or identity change stays inside the child and never reaches the
            // test process.
            if (!c.prepare()) return 3;
            auto written = c.write();
            if (written) return 4;
            const auto* io = written.error().get_if<CoreError::Io>();
            // get_if gives the Io error, or null when the error is of another kind.
            if (io == nullptr || io->path != c.named) return 5;
            return io->error == c.error ? 0 : 6;
        });
        ::chmod(dir.c_str(), 0755);
        // Checked after the mode is restored, so a failure still leaves the folder writable for
        // cleanup.
        EXPECT_EQ(code, 0) << c.name;
        // The failed write left the installed VERSION untouched.
        EXPECT_EQ(read_file(dir / "VERSION"), "v26.7.11\n") << c.name;
        // The failed marker touch, or the untouched marker in the VERSION cases, reads as stale.
        EXPECT_TRUE(is_stale(marker)) << c.name;
        // The next connection starts the engine in place without asking the network.
        const std::size_t before = site->requests().size();
        // The daily marker written before is fresh, so this call starts the engine in place
        // without asking the network.
        StageLog log;
        const auto report = log.callback();
        // The VERSION still says v26.7.11, so that is the tag in use.
        EXPECT_EQ(tag_of(run(ensure_installed(manager(), report))), "v26.7.11") << c.name;
        EXPECT_EQ(site->requests().size(), before) << c.name;
        EXPECT_THAT(run_engine(dir), ::testing::StartsWith(velmora::testing::engine_banner("v26.7.11"))) << c.name;
    }
}

// The last write of a fresh install, VERSION through VERSION.tmp, and the last write of a refresh,
// the geo-updated marker, are each made impossible by a folder holding the name.
TEST_F(CoreManagerTest, AnInstallationOrRefreshWhoseLastWriteFailsSaysWhere) {
    LogCapture log_capture;
    // Nothing can be written under these names: they are folders. (An update of an installed
    // engine writes into the staging folder, made afresh for it, and moves its VERSION in.)
    StageLog log;
    // The stage log is shared by both parts, since only the results are compared.
    const auto report = log.callback();
    site->publish({release("v26.7.28")});
    fs::remove_all(dir);
    // A fresh install writes VERSION through VERSION.tmp, and a folder there makes that write
    // fail.
    fs::create_directories(dir / "VERSION.tmp");
    // The folder has no engine, so ensure_installed installs at once.
    auto fresh = run(ensure_installed(manager(), report));
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().to_string(), "i/o error at " + (dir / "VERSION.tmp").string() + ": Is a directory");
    // With its last write failed, the install leaves no VERSION file, so the folder does not count
    // as holding a release.
    EXPECT_FALSE(fs::exists(dir / "VERSION"));

    fs::remove_all(dir);
    preinstall("v26.7.28");
    // The refresh's marker cannot be created where a folder holds its name.
    fs::create_directory(dir / "geo-updated");
    site->set_geo("geoip.dat", {"new ip"});
    site->set_geo("geosite.dat", {"new site"});
    // The refresh does everything else before this failing marker write.
    auto refreshed = run(update_geo_data(manager()));
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().to_string(), "i/o error at " + (dir / "geo-updated").string() + ": Is a directory");
    // Both routing-data files were replaced before the marker write failed, and they stay
    // replaced.
    EXPECT_EQ(read_file(dir / "geoip.dat"), "new ip");
    EXPECT_EQ(read_file(dir / "geosite.dat"), "new site");
    EXPECT_TRUE(is_installed(manager()));
    // The engine still runs after the failed refresh.
    EXPECT_THAT(run_engine(dir), ::testing::StartsWith(velmora::testing::engine_banner("v26.7.28")));
}

TEST_F(CoreManagerTest, WritersWaitForTheFolderLock) {
    preinstall("v26.7.11");
    // An archive for extract_engine to unpack directly, with no download.
    write_file(temp / "archive.zip", engine_zip("v26.7.28"));
    site->set_geo("geoip.dat", {"new ip"});
    site->set_geo("geosite.dat", {"new site"});

    // A descriptor on the folder itself, where the writers take their lock.
    const int held = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    // flock is held for as long as the descriptor stays open.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // The extraction runs on its own thread, since extract_engine blocks while it waits for the
    // lock.
    auto extraction = std::async(std::launch::async, [&] { return extract_engine(temp / "archive.zip", dir, SizeLimits{}); });
    // The refresh runs on the shared runtime and is observed through a future.
    auto refresh = runtime::runtime().spawn(update_geo_data(manager()), asio::use_future);
    // 300 ms is long enough for either writer to have got past a lock it did not wait on.
    std::this_thread::sleep_for(300ms);
    // Neither writer may finish while the lock is held.
    EXPECT_EQ(extraction.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(refresh.wait_for(0s), std::future_status::timeout);
    // No temporary file exists yet: each writer takes the lock before it writes anything in the
    // folder.
    for (const char* name : {"xray.tmp", "geoip.dat.tmp", "geosite.dat.tmp"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
    // The routing data is still the preinstalled copy.
    EXPECT_EQ(read_file(dir / "geoip.dat"), geo_bytes("v26.7.11", "geoip.dat"));

    ::close(held);
    // After the lock is released, both complete; their order does not matter for the checks below.
    EXPECT_TRUE(extraction.get());
    EXPECT_TRUE(refresh.get());
    EXPECT_THAT(run_engine(dir), ::testing::StartsWith(velmora::testing::engine_banner("v26.7.28")));
    for (const char* name : {"xray.tmp", "geoip.dat.tmp", "geosite.dat.tmp"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
}

// ---- abandoning ----

namespace {

// Runs `operation` on a strand, as the connection session does, racing it against `stop`; returns
// 0 when the operation finished first, 1 when it was abandoned.
std::size_t run_until_stopped(asio::awaitable<Result<std::string>> operation, runtime::Receiver<bool>& stop) {
    using namespace asio::experimental::awaitable_operators;
    // Runs on a strand, as a connection session runs.
    auto strand = asio::make_strand(runtime::runtime().get_executor());
    // use_future with .get() blocks until the race ends. The lambda captures by reference, which
    // holds because this frame waits for it.
    return asio::co_spawn(
               strand,
               [&]() -> asio::awaitable<std::size_t> {
                   // The || operator awaits both and finishes when either does, cancelling the
                   // other; the variant's index says which finished first.
                   auto outcome = co_await (std::move(operation) || stop.async_receive(asio::as_tuple(asio::use_awaitable)));
                   // 0 means the operation finished first, and 1 means stop arrived first and the
                   // operation was abandoned.
                   co_return outcome.index();
               }(),
               asio::use_future)
        .get();
}

}  // namespace

TEST_F(CoreManagerTest, AbandoningAStalledDownloadReturnsAtOnceAndChangesNothing) {
    // v26.7.11 is installed and due, with v26.7.28 listed.
    const timespec marker_time = due_update();
    // A 1024-byte piece arrives after the head, then nothing for 60 s.
    site->set_archive_reply(true, 1024, 60s);  // nothing after the head for a minute

    // An unbounded channel, so send never blocks the report callback.
    auto [stop, stopped] = runtime::unbounded_channel<bool>();
    StageLog log;
    // Stop is sent from inside the report, at the first Downloading stage, so the abandonment
    // lands while the download is under way.
    const ReportStage report = [&](EngineStage stage) {
        // The user gives up once the download has started.
        if (std::holds_alternative<EngineStage::Downloading>(stage)) stop.send(true);
        log.stages.push_back(std::move(stage));
    };
    // Timed to prove the abandonment took effect within the stall, not after it.
    const auto started = std::chrono::steady_clock::now();
    // 1 means the stop signal won the race.
    EXPECT_EQ(run_until_stopped(ensure_installed(manager(), report), stopped), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Only the start of the download was reported before the abandonment.
    EXPECT_EQ(stage_outline(log.stages), (std::vector<std::string>{"Preparing", "Downloading(0)"}));
    // What was downloaded of an update goes with it; nothing of it waits to be put in place.
    EXPECT_FALSE(has_staged_release(manager()));
    // The installed engine, its VERSION and the marker's exact time are all unchanged.
    EXPECT_EQ(read_file(dir / "VERSION"), "v26.7.11\n");
    // same_time proves the marker was not touched, so the next connection checks again.
    EXPECT_TRUE(same_time(mtime_of(dir / "core-checked"), marker_time));
    EXPECT_THAT(run_engine(dir), ::testing::StartsWith(velmora::testing::engine_banner("v26.7.11")));

    // A normal reply now, with length and no stall.
    site->set_archive_reply(true);
    StageLog again;
    const auto report_again = again.callback();
    // The update now installs, so nothing left by the abandoned one stands in its way.
    EXPECT_EQ(tag_of(run(ensure_installed(manager(), report_again))), "v26.7.28");
    // No part file stays after the successful retry.
    EXPECT_FALSE(fs::exists(dir / "download.zip.part"));
    EXPECT_THAT(run_engine(dir), ::testing::StartsWith(velmora::testing::engine_banner("v26.7.28")));
}

TEST_F(CoreManagerTest, AnUnpackingUnderwayWhenAbandonedLeavesTheEngineInPlace) {
    // v26.7.11 is installed and due, with v26.7.28 listed.
    const timespec marker_time = due_update();

    // The unpacking waits for the folder's lock, which the test holds until the caller gave up.
    const int held = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    // LOCK_EX on the folder's descriptor, the same lock the writers wait for.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // Fulfilled from the report callback when the Installing stage arrives.
    std::promise<void> installing;
    // Waits for Installing, then releases the lock 200 ms later, after the caller has given up.
    std::thread releaser([&, ready = installing.get_future()] {
        ready.wait();
        // The delay lets the abandonment complete while the unpacking is still waiting.
        std::this_thread::sleep_for(200ms);
        ::close(held);
    });
    // The stop channel races the operation in run_until_stopped.
    auto [stop, stopped] = runtime::unbounded_channel<bool>();
    StageLog log;
    // Installing means the archive has been downloaded and verified and the unpacking has begun.
    const ReportStage report = [&](EngineStage stage) {
        if (std::holds_alternative<EngineStage::Installing>(stage)) {
            // Stop is sent first, so the abandonment is under way before the lock is released.
            stop.send(true);
            installing.set_value();
        }
        log.stages.push_back(std::move(stage));
    };
    // 1 means the caller gave up while the unpacking waited.
    EXPECT_EQ(run_until_stopped(ensure_installed(manager(), report), stopped), 1u);
    // Joined, so the lock has been released before the checks below run.
    releaser.join();

    // Installing was the last stage reported.
    EXPECT_EQ(stage_outline(log.stages).back(), "Installing");
    // The unpacking went to the staging folder, and a release without its VERSION there is never
    // put in place: the engine in place is untouched.
    EXPECT_THAT(run_engine(dir), ::testing::StartsWith(velmora::testing::engine_banner("v26.7.11")));
    // The unpacking finished in the staging folder without a VERSION there, so no staged release
    // counts as ready.
    EXPECT_FALSE(has_staged_release(manager()));
    EXPECT_EQ(read_file(dir / "VERSION"), "v26.7.11\n");
    // The marker is untouched, so the next connection checks again.
    EXPECT_TRUE(same_time(mtime_of(dir / "core-checked"), marker_time));
}

// ---- hosts that stall ----

namespace {

// Limits a test can wait for: a transfer below 1 KiB/s for a second has stalled, a small file
// must be whole within 4 s, the daily check's listing within 1 s.
TimeLimits quick_times() { return {.low_speed = {.bytes = 1024, .window = 1s}, .small_file = 4s, .check = 1s}; }

// Far past the limits above on a loaded machine, and far short of waiting for ever.
constexpr auto patience = 25s;

// Runs `operation` for at most `patience`; none when it was still waiting then (it is abandoned).
template <typename T>
std::optional<T> run_patiently(asio::awaitable<T> operation) {
    using namespace asio::experimental::awaitable_operators;
    // A strand, as in run_until_stopped.
    auto strand = asio::make_strand(runtime::runtime().get_executor());
    return asio::co_spawn(
               strand,
               [&]() -> asio::awaitable<std::optional<T>> {
                   // The timer is made on the coroutine's own executor.
                   asio::steady_timer timer(co_await asio::this_coro::executor, patience);
                   // Whichever finishes first wins; the other is cancelled.
                   auto outcome = co_await (std::move(operation) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
                   // Index 1 means the timer fired first, so the operation was still waiting at 25
                   // s.
                   if (outcome.index() == 1) co_return std::nullopt;
                   // Otherwise the operation's own result is returned.
                   co_return std::get<0>(std::move(outcome));
               }(),
               asio::use_future)
        .get();
}

// True only for a Network error whose reason is TimedOut. Any other error, or a Network error with
// another reason, is false.
bool timed_out(const CoreError& error) {
    const auto* network = error.get_if<CoreError::Network>();
    return network != nullptr && network->reason == CoreError::NetworkReason::TimedOut;
}

}  // namespace

// The cases below replace the site while a client they gave up on may still be talking to it. A
// site that goes while its handler runs must let that handler finish before the releases it reads
// go: here a listing of many releases keeps the handler busy while the site is dropped.
TEST_F(CoreManagerTest, AReleaseSiteGoesOnlyAfterTheAnswerItIsMaking) {
    // Its own site, dropped below while a request to it is still being answered.
    auto doomed = std::make_unique<ReleaseSite>(pki());
    std::vector<ReleaseSite::Release> many;
    // 400 releases give the handler a large listing to build while the site is dropped.
    for (int i = 0; i < 400; ++i) many.push_back({.tag = "v1." + std::to_string(i) + ".0", .archive = "zip"});
    doomed->publish(std::move(many));
    // The same listing path and query that fetch_release uses when pre-releases are allowed.
    const std::string url = doomed->url(std::string(ReleaseSite::listing_path) + "?per_page=10");
    // The client trusts the fixture's certificate authority, as the manager does.
    const std::string ca = pki().ca_file.string();
    // Joined however the test ends; its transfer ends when the site goes, or at its own limit.
    std::jthread client([url, ca] {
        // A raw curl client, independent of the manager.
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        // No proxy from the environment is used, so the request goes straight to the local site.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        // Its own 30 s limit bounds the join should the site not close the connection.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
        // The unary + turns the captureless lambda into the plain function pointer that
        // curl_easy_setopt's variadic argument needs; the body is counted and thrown away.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
    });
    // The request is noted just before its handler is called.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (doomed->requests().empty() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    // The request reached the site, so its handler has been or is being called.
    ASSERT_EQ(doomed->requests().size(), 1u);
    // The site goes now; it must wait for the handler that is running before releasing the
    // releases that handler reads.
    doomed.reset();
}

TEST_F(CoreManagerTest, AStalledCheckOrDownloadFailsSoonAndReplacesNothing) {
    LogCapture log_capture;
    // An address that never accepts connections, so a connection attempt waits until a limit ends
    // it.
    const velmora::testing::BlackHole black_hole;
    // An archive that would take hours at a trickle.
    std::string filler;
    // About 256 KiB of hex text; at one byte per 100 ms this would take hours to download.
    for (int i = 0; filler.size() < (256u << 10); ++i) filler += velmora::testing::sha256_of(std::to_string(i));
    // The listing request's target, where the check cases route their stalling replies.
    const std::string listing = std::string(ReleaseSite::listing_path) + "?per_page=10";
    // The digest file's target for v26.7.28, under the site's objects path.
    const std::string digest = "/objects/v26.7.28/Xray-linux-64.zip.dgst";
    // 1 MiB of spaces, a body long enough never to finish within the limits.
    const std::string endless(1 << 20, ' ');
    struct Case {
        const char* name;
        std::function<void(ReleaseSite::Release&)> arrange;
        bool check;  // the listing stalls, rather than the update after it
    };
    // The archive cases stall the download after the check. The listing cases stall the check
    // itself, whether before the head, after the headers, after one byte, or while sending
    // forever. The digest cases stall after the headers or send forever.
    const Case cases[] = {
        {"an archive that trickles", [&](auto&) { site->set_archive_reply(true, 1, 100ms); }, false},
        {"an archive host that never accepts",
         [&](auto& r) { r.archive_url = "https://127.0.0.1:" + std::to_string(black_hole.port()) + "/Xray-linux-64.zip"; },
         false},
        {"a listing that never answers", [&](auto&) { site->route(listing, Reply{.body = "[]", .head_delay = 60s}); }, true},
        {"a listing that stalls after its headers", [&](auto&) { site->route(listing, Reply{.body = endless, .stall_after = 0}); },
         true},
        {"a listing that stalls after one byte", [&](auto&) { site->route(listing, Reply{.body = endless, .stall_after = 1}); },
         true},
        {"a listing that never ends",
         [&](auto&) { site->route(listing, Reply{.body = endless, .piece = 512, .pause = 50ms}); }, true},
        {"a digest that stalls after its headers",
         [&](auto& r) { site->route(digest, Reply{.body = velmora::testing::dgst_for(r.archive), .stall_after = 0}); }, false},
        {"a digest that never ends",
         [&](auto&) { site->route(digest, Reply{.body = std::string(60000, ' '), .piece = 256, .pause = 50ms}); }, false},
    };
    // Each case runs with an engine installed and due, and again over an empty folder.
    for (const bool engine_installed : {true, false}) {
        for (const auto& c : cases) {
            // An update is downloaded into the staging folder, which is made afresh for it.
            if (engine_installed && std::string_view(c.name) == "the archive cannot be stored") continue;
            const std::string name = std::string(c.name) + (engine_installed ? ", engine installed" : ", empty folder");
            // A new site each time, so no route from an earlier case still answers.
            site = std::make_unique<ReleaseSite>(pki());  // no routes of the case before
            auto sources = site->sources();
            // Short limits: 1 KiB/s over 1 s counts as a stall, a small file gets 4 s, and the
            // check's listing gets 1 s.
            sources.times = quick_times();
            const auto impatient = CoreManager::create(dir, "velmora-test/1.0", sources);
            fs::remove_all(dir);
            if (engine_installed) {
                due_update();
            } else {
                fs::create_directories(dir);
            }
            auto listed = release("v26.7.28");
            listed.archive = velmora::testing::make_zip(velmora::testing::engine_entries("v26.7.28", {{"filler.bin", filler, false}}));
            c.arrange(listed);
            site->publish({listed});
            // The marker is left out of the comparison, since a run may write it.
            auto before = snapshot(dir);
            before.erase("core-checked");
            log_capture.clear();

            StageLog log;
            const auto report = log.callback();
            const auto started = std::chrono::steady_clock::now();
            // run_patiently gives up at 25 s, so a stall that no limit ends shows as a failure
            // rather than hanging the test.
            const auto got = run_patiently(ensure_installed(impatient, report));
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            // A value means the manager ended the stall by itself, before the 25 s patience ran
            // out.
            ASSERT_TRUE(got.has_value()) << name << ": still waiting after " << patience.count() << " s";
            // The time taken is printed for diagnosis on a loaded machine.
            std::cout << name << ": the install step took " << took.count() << " ms\n";
            auto after = snapshot(dir);
            after.erase("core-checked");
            EXPECT_EQ(after, before) << name << ": nothing replaced, no part file";
            // With an engine installed, every stall keeps v26.7.11 and logs whether it was the
            // check or the update that failed.
            if (engine_installed) {
                EXPECT_EQ(tag_of(*got), "v26.7.11") << name;
                const std::string said = c.check ? "core update check failed, keeping v26.7.11: network error: "
                                                 : "core update to v26.7.28 failed, keeping v26.7.11: network error: ";
                EXPECT_THAT(log_capture.text(), ::testing::HasSubstr(said)) << name;
                // The listing has a 1 s limit, so a stalled check must end before the 4 s
                // small-file limit.
                if (c.check) {
                    EXPECT_LT(took, quick_times().small_file) << name << ": the daily check has the shorter limit";
                }
                EXPECT_THAT(run_engine(dir), ::testing::StartsWith(velmora::testing::engine_banner("v26.7.11"))) << name;
                // Tried again tomorrow, not at every connection of the day.
                EXPECT_FALSE(is_stale(dir / "core-checked")) << name;
                // The day now counts as checked, so the next call asks nothing.
                const std::size_t requests = site->requests().size();
                EXPECT_EQ(tag_of(run(ensure_installed(impatient, report))), "v26.7.11") << name;
                EXPECT_EQ(site->requests().size(), requests) << name;
            } else {
                // With nothing installed, the stall's error is returned and must be a timeout.
                ASSERT_FALSE(*got) << name;
                EXPECT_TRUE(timed_out(got->error())) << name << ": " << got->error();
                // The marker stays stale, so the next connection tries again.
                EXPECT_TRUE(is_stale(dir / "core-checked")) << name;
            }
        }
    }
}

TEST_F(CoreManagerTest, StalledRoutingDataFailSoonAndReplaceNothing) {
    // geosite is the file as served, reply replaces what the site answers at path, and path is the
    // target being stalled.
    struct Case {
        const char* name;
        ReleaseSite::Geo geosite;
        Reply reply;  // for the path below
        std::string path;
    };
    // 64 KiB of routing data.
    const std::string data(64 << 10, 's');
    // A sum file that stalls after its headers, a sum file that never ends, and data sent one byte
    // per 100 ms, which is 10 B/s against a floor of 1 KiB/s.
    const Case cases[] = {
        {"a checksum file that stalls", {data}, Reply{.body = velmora::testing::sha256_of(data) + "  geosite.dat\n", .stall_after = 0},
         "/geo/geosite.dat.sha256sum"},
        {"a checksum file that never ends", {data}, Reply{.body = std::string(60000, ' '), .piece = 256, .pause = 50ms},
         "/geo/geosite.dat.sha256sum"},
        {"routing data that trickle", {data}, Reply{.body = data, .piece = 1, .pause = 100ms}, "/geo/geosite.dat"},
    };
    for (const auto& c : cases) {
        // A new site for each case, so no route from an earlier case remains.
        site = std::make_unique<ReleaseSite>(pki());
        auto sources = site->sources();
        sources.times = quick_times();
        fs::remove_all(dir);
        preinstall("v26.7.28");
        site->set_geo("geoip.dat", {"new ip"});
        site->set_geo("geosite.dat", c.geosite);
        // The route replaces the site's normal answer for that one path.
        site->route(c.path, c.reply);
        const auto started = std::chrono::steady_clock::now();
        const auto got = run_patiently(update_geo_data(CoreManager::create(dir, "velmora-test/1.0", sources)));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // Ended by the manager, not by the 25 s patience.
        ASSERT_TRUE(got.has_value()) << c.name << ": still waiting after " << patience.count() << " s";
        std::cout << c.name << ": " << took.count() << " ms\n";
        ASSERT_FALSE(*got) << c.name;
        // Each stall must end as a timeout, not as some other network error.
        EXPECT_TRUE(timed_out(got->error())) << c.name << ": " << got->error();
        // geosite.dat keeps the preinstalled bytes.
        EXPECT_EQ(read_file(dir / "geosite.dat"), geo_bytes("v26.7.28", "geosite.dat")) << c.name;
        EXPECT_FALSE(fs::exists(dir / "geo-updated")) << c.name;
        // The refused download leaves no temporary file.
        EXPECT_FALSE(fs::exists(dir / "geosite.dat.tmp")) << c.name;
    }
}

TEST_F(CoreManagerTest, ARoutingDataRefreshEndsAtItsOverallLimit) {
    // 4 KB/s, and 64 KiB would take sixteen seconds. The stall limit is set far below that rate, so
    // that a loaded machine's slow start cannot end the transfer before the overall limit does.
    const std::string data(64 << 10, 'i');
    // Quick limits, with two changed below.
    auto sources = site->sources();
    sources.times = quick_times();
    // The stall floor is 128 bytes per 3 s, far below the 4 KiB/s sent, so only the overall limit
    // can end this transfer.
    sources.times.low_speed = {.bytes = 128, .window = 3s};
    // The whole refresh must finish within 1500 ms.
    sources.times.geo_refresh = 1500ms;
    preinstall("v26.7.28");
    site->set_geo("geoip.dat", {data});
    site->set_geo("geosite.dat", {"new site"});
    // 2048 bytes every 500 ms is 4 KiB/s, so the 64 KiB take about 16 s.
    site->route("/geo/geoip.dat", Reply{.body = data, .piece = 2048, .pause = 500ms});
    const auto started = std::chrono::steady_clock::now();
    const auto got = run_patiently(update_geo_data(CoreManager::create(dir, "velmora-test/1.0", sources)));
    ASSERT_TRUE(got.has_value()) << "still waiting after " << patience.count() << " s";
    ASSERT_FALSE(*got);
    EXPECT_TRUE(timed_out(got->error())) << got->error();
    // The 1500 ms limit shows in the message as "1s".
    EXPECT_EQ(got->error().to_string(), "network error: the routing-data refresh did not finish within 1s");
    // Far under the 16 s the transfer would need.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
    EXPECT_EQ(read_file(dir / "geoip.dat"), geo_bytes("v26.7.28", "geoip.dat"));
    // No part file or marker is left after the timeout.
    EXPECT_FALSE(fs::exists(dir / "geoip.dat.part"));
    EXPECT_FALSE(fs::exists(dir / "geo-updated"));
}

TEST_F(CoreManagerTest, OneRoutingDataRefreshAtATime) {
    auto sources = site->sources();
    // Quick limits, so the first refresh's stall ends within seconds.
    sources.times = quick_times();
    preinstall("v26.7.28");
    site->set_geo("geoip.dat", {"new ip"});
    site->set_geo("geosite.dat", {"new site"});
    // The first refresh's data file sends one byte, then nothing until the stall limit ends it.
    site->route("/geo/geoip.dat", Reply{.body = "new ip", .stall_after = 1});
    // The first refresh runs in the background, observed through a future.
    auto first = runtime::runtime().spawn(update_geo_data(CoreManager::create(dir, "velmora-test/1.0", sources)),
                                          asio::use_future);
    // Waits at most 10 s for the first refresh to be receiving geoip.dat.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (site->open_replies("/geo/geoip.dat") == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // Exactly one reply to geoip.dat is open, so the first refresh holds its place.
    ASSERT_EQ(site->open_replies("/geo/geoip.dat"), 1u);

    // Another connection's refresh, in this process or another, leaves it to the first.
    const auto second = run(update_geo_data(CoreManager::create(dir, "velmora-test/1.0", sources)));
    // A second refresh while the first runs is no error.
    ASSERT_TRUE(second) << second.error();
    // It reports already_running and does nothing itself.
    EXPECT_EQ(*second, GeoRefresh::already_running);
    // geoip.dat was requested once only: the second refresh sent no request for it.
    EXPECT_EQ(std::ranges::count(site->targets(), "/geo/geoip.dat"), 1);

    // The first refresh must end within the patience, ended by its stall limit.
    ASSERT_EQ(first.wait_for(patience), std::future_status::ready);
    const auto ended = first.get();
    // It ends as a timeout and leaves no part file.
    ASSERT_FALSE(ended);
    EXPECT_TRUE(timed_out(ended.error())) << ended.error();
    EXPECT_FALSE(fs::exists(dir / "geoip.dat.part"));

    // Once it has ended, the next one runs.
    site->route("/geo/geoip.dat", Reply{.body = "new ip"});
    // With the first refresh ended, a new one runs in full.
    const auto third = run(update_geo_data(CoreManager::create(dir, "velmora-test/1.0", sources)));
    ASSERT_TRUE(third) << third.error();
    // refreshed, not already_running: the running state ends with the refresh that set it.
    EXPECT_EQ(*third, GeoRefresh::refreshed);
    EXPECT_EQ(read_file(dir / "geoip.dat"), "new ip");
}

// ---- updates beside a running engine ----

TEST_F(CoreManagerTest, AnUpdateIsStagedBesideTheEngineAndPutInPlaceLater) {
    // The marker's time, compared below.
    const timespec checked = due_update();
    // The engine folder before staging.
    const auto before = snapshot(dir);
    // Staging downloads and unpacks the due update beside the engine.
    auto staged = run(stage_update(manager()));
    ASSERT_TRUE(staged) << staged.error();
    // The staged tag is returned.
    EXPECT_EQ(*staged, std::optional<std::string>("v26.7.28"));
    // The engine folder is as it was; the release waits beside it, with the record of its files.
    // The day counts as checked only once the release is in place or refused.
    auto after = snapshot(dir);
    // Staging alone does not count as a check; the marker's time is exactly as before.
    EXPECT_TRUE(same_time(mtime_of(dir / "core-checked"), checked));
    // The files in place are untouched by staging.
    for (const auto& name : {"xray", "geoip.dat", "geosite.dat", "VERSION"}) EXPECT_EQ(after[name], before.at(name)) << name;
    EXPECT_EQ(read_file(dir / "update" / "VERSION"), "v26.7.28\n");
    // The expected record: each staged file's SHA-256 with two spaces and its name, for xray,
    // geoip.dat, geosite.dat and VERSION in that order.
    std::string record;
    for (const char* name : {"xray", "geoip.dat", "geosite.dat", "VERSION"}) {
        record += velmora::testing::sha256_of(read_file(dir / "update" / name)) + "  " + name + "\n";
    }
    // The record is written with the staged release.
    EXPECT_EQ(read_file(dir / "update" / "SHA256SUMS"), record);
    // The staging folder keeps no part file.
    EXPECT_FALSE(fs::exists(dir / "update" / "download.zip.part"));
    EXPECT_TRUE(has_staged_release(manager()));

    // A release waits: the next call asks nothing.
    const auto requests = site->requests().size();
    // A release is already staged, so no request is made and nothing new is staged.
    auto again = run(stage_update(manager()));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(site->requests().size(), requests);

    // Placing checks the staged release and moves it into place.
    auto placed = place_staged_release(manager());
    ASSERT_TRUE(placed) << placed.error();
    // The placed tag is returned.
    EXPECT_EQ(*placed, std::optional<std::string>("v26.7.28"));
    EXPECT_EQ(installed_version(manager()), "v26.7.28");
    EXPECT_THAT(run_engine(dir), ::testing::StartsWith(velmora::testing::engine_banner("v26.7.28")));
    // The placed engine is 0700.
    EXPECT_EQ(mode_of(dir / "xray"), 0700u);
    // The staging folder is gone after a successful placing.
    EXPECT_FALSE(fs::exists(dir / "update"));
    EXPECT_FALSE(has_staged_release(manager()));
    // Placing counts the day as checked.
    EXPECT_FALSE(is_stale(dir / "core-checked"));
}

TEST_F(CoreManagerTest, AnUpdateGivenUpWithItsConnectionIsLoggedAndLeavesNoStagingFolder) {
    LogCapture log_capture;
    // v26.7.11 is installed and due, with v26.7.28 listed.
    due_update();
    // Long enough to be under way when its connection ends.
    site->set_archive_reply(/*with_length=*/true, /*piece=*/16, /*pause=*/200ms);
    using namespace asio::experimental::awaitable_operators;
    // The coroutine races staging against a 1.5 s timer that stands for the connection ending.
    run([&]() -> asio::awaitable<void> {
        asio::steady_timer connection(co_await asio::this_coro::executor, 1500ms);
        // 16 bytes every 200 ms cannot finish within 1.5 s, so the timer wins and staging is
        // cancelled.
        co_await (stage_update(manager()) || connection.async_wait(asio::use_awaitable));
    }());
    // The cancellation is logged, naming both tags.
    EXPECT_THAT(log_capture.text(),
                ::testing::HasSubstr("core update to v26.7.28 abandoned with its connection, keeping v26.7.11"));
    // Abandoned staging leaves no staging folder.
    EXPECT_FALSE(fs::exists(dir / "update"));
    // The day still counts as checked after the abandonment.
    EXPECT_FALSE(is_stale(dir / "core-checked"));
    EXPECT_EQ(installed_version(manager()), "v26.7.11");
}

TEST_F(CoreManagerTest, OnlyACompleteStagedReleaseIsPutInPlace) {
    // files are what is written into update/. locked means another update holds the update lock.
    // staging_kept means the staging folder must stay exactly as it was. refusal is the end of the
    // error's text when the release is refused.
    struct Case {
        const char* name;
        std::vector<std::string> files;  // written into update/
        bool locked;                     // another update holds the update lock
        bool staging_kept;               // the staging folder stays as it was
        std::string refusal;             // the end of the error that refuses it, when it is refused
    };
    // Without VERSION, or while another update holds the lock, nothing is placed and the staging
    // folder stays. A VERSION without the record is refused and the staging folder is removed.
    const Case cases[] = {
        {"an unpacking given up before its VERSION", {"xray", "geoip.dat", "geosite.dat"}, false, true, ""},
        {"a VERSION without the routing data", {"xray", "VERSION"}, false, false,
         "update/SHA256SUMS: is missing: the staged files cannot be checked"},
        {"an update still writing", {"xray", "geoip.dat", "geosite.dat", "VERSION"}, true, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        preinstall("v26.7.11");
        fs::create_directories(dir / "update");
        for (const auto& name : c.files) {
            // VERSION gets the tag. Every other file, the engine included, gets routing-data
            // bytes, since only presence matters to these cases.
            write_file(dir / "update" / name, name == "VERSION" ? std::string("v26.7.28\n") : geo_bytes("v26.7.28", name));
        }
        std::optional<int> lock;
        if (c.locked) {
            // O_CLOEXEC keeps the descriptor out of any child the placing starts, so a child
            // cannot keep the lock held.
            lock = ::open((dir / "update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            // Held while the placing runs.
            ASSERT_EQ(::flock(*lock, LOCK_EX), 0);
        }
        // Snapshot before placing, for the cases where the folder must not change.
        const auto before = snapshot(dir);
        auto placed = place_staged_release(manager());
        // Closing the descriptor releases the lock.
        if (lock) ::close(*lock);
        if (c.refusal.empty()) {
            ASSERT_TRUE(placed) << placed.error();
            // Success with no value means nothing was placed.
            EXPECT_FALSE(placed->has_value());
        } else {
            ASSERT_FALSE(placed);
            // The refusal's text names the file that is missing.
            EXPECT_THAT(placed.error().to_string(), ::testing::EndsWith(c.refusal));
        }
        EXPECT_EQ(installed_version(manager()), "v26.7.11");
        // The engine in place is untouched in every case.
        EXPECT_EQ(read_file(dir / "xray"), velmora::testing::engine_script("v26.7.11"));
        // The staging folder stays only when the case says it is kept.
        EXPECT_EQ(fs::exists(dir / "update"), c.staging_kept);
        if (c.staging_kept) {
            // Where it is kept, nothing in the folder changed.
            EXPECT_EQ(snapshot(dir), before);
        }
    }
}

namespace {

// A release of `tag` whose engine is `engine`.
ReleaseSite::Release release_with_engine(const std::string& tag, const std::string& engine) {
    // A release whose archive holds the given engine and this tag's routing data.
    return {.tag = tag,
            .archive = velmora::testing::make_zip({{"xray", engine},
                                                   {"geoip.dat", geo_bytes(tag, "geoip.dat")},
                                                   {"geosite.dat", geo_bytes(tag, "geosite.dat")}})};
}

// An engine that cannot run on this processor, in its own words.
constexpr const char* cannot_run_here = "#!/bin/sh\necho 'This program can only be run on AMD64 processors with v3 "
                                        "microarchitecture support.'\nexit 1\n";

// Downloads of an archive: the requests that reached it behind its redirect.
std::size_t archive_downloads(const ReleaseSite& site) {
    // Counts requests for the archive's stored location, the address it is served from after its
    // redirect.
    return static_cast<std::size_t>(std::ranges::count_if(site.targets(), [](const std::string& target) {
        return target.starts_with("/objects/") && target.ends_with("/Xray-linux-64.zip");
    }));
}

}  // namespace

TEST_F(CoreManagerTest, AFolderWithoutVersionAsksTheRefusalTriesTheReleaseAndKeepsTheRefusal) {
    // engine_files means v26.7.11's files are in place without VERSION. refused is the tag
    // remembered before the call. newest_engine is the engine of v26.7.28. outcome is the tag
    // installed or the start of the error. downloads is the number of archive downloads.
    // refused_after is the tag remembered after the call.
    struct Case {
        const char* name;
        bool engine_files;             // v26.7.11's files in place, without VERSION
        std::string refused;           // remembered before the Connect
        std::string newest_engine;     // the engine of the newest release, v26.7.28
        std::string outcome;           // the tag installed, or the start of the error
        std::size_t downloads;
        std::string refused_after;
    };
    // A refused newest release gives an error with no download. A newest release that cannot run
    // is downloaded once, refused, and remembered. A refusal of another tag does not stop the
    // newest from installing, and that refusal is kept.
    const Case cases[] = {
        {"engine files, the newest release refused here", true, "v26.7.28", velmora::testing::engine_script("v26.7.28"),
         "error: the Xray core cannot run on this machine: core v26.7.28 was tried here and refused", 0, "v26.7.28"},
        {"engine files, a newest release that cannot run here", true, "", cannot_run_here,
         "error: the Xray core cannot run on this machine: exit code 1: This program can only be run", 1, "v26.7.28"},
        {"no engine, an older release refused", false, "v26.7.11", velmora::testing::engine_script("v26.7.28"), "v26.7.28",
         1, "v26.7.11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        // A new site for each case, so the download count starts at zero.
        site = std::make_unique<ReleaseSite>(pki());
        fs::create_directories(dir);
        // Engine files without VERSION: the folder counts as holding no release.
        if (c.engine_files) preinstall("v26.7.11", /*with_version=*/false);
        if (!c.refused.empty()) {
            // The refusal is recorded before the call.
            ASSERT_TRUE(remember_refused_release(manager(), c.refused));
        }
        site->publish({release_with_engine("v26.7.28", c.newest_engine)});
        StageLog report;
        // The whole ensure_installed call, from listing to trial, is run.
        const std::string got = tag_of(run(ensure_installed(manager(), report.callback())));
        EXPECT_THAT(got, ::testing::StartsWith(c.outcome));
        // Compared exactly: 0 when the refusal is known, and 1 otherwise.
        EXPECT_EQ(archive_downloads(*site), c.downloads);
        // The refusal kept or written by the call.
        EXPECT_EQ(refused_release(manager()), c.refused_after);
        // Files that were in place stay unless a whole release that runs replaced them.
        if (c.engine_files) {
            // The engine in place stays whenever an engine was in place before.
            EXPECT_EQ(read_file(dir / "xray"), velmora::testing::engine_script("v26.7.11"));
        } else {
            EXPECT_EQ(installed_version(manager()), "v26.7.28");
            // An installed release brings its record, which lists xray.
            EXPECT_THAT(read_file(dir / "SHA256SUMS"), ::testing::HasSubstr("  xray\n"));
        }
    }
}

TEST_F(CoreManagerTest, AStagingFolderWhoseRemovalWasCutShortIsRefusedAndTheEngineInPlaceStays) {
    // The release ships the routing data the engine folder holds, as a release of the day of the
    // last refresh does; its engine cannot run here.
    preinstall("v26.7.11");
    // A marker 86400 s old, so the update is due.
    write_file(dir / "core-checked", "");
    set_age(dir / "core-checked", 86400s);
    // The routing data equals what is already installed.
    site->publish({{.tag = "v26.7.28",
                    .archive = velmora::testing::make_zip({{"xray", cannot_run_here},
                                                           {"geoip.dat", geo_bytes("v26.7.11", "geoip.dat")},
                                                           {"geosite.dat", geo_bytes("v26.7.11", "geosite.dat")}})}});
    // Staging succeeds and yields v26.7.28.
    ASSERT_EQ(run(stage_update(manager())).value_or(std::nullopt), "v26.7.28");
    // A removal of the staging folder cut short: the routing data gone, the rest still there.
    fs::remove(dir / "update" / "geoip.dat");
    // Both routing-data files are removed from the staging folder, leaving the engine and VERSION.
    fs::remove(dir / "update" / "geosite.dat");
    // Placing must refuse the staged release that is no longer complete.
    auto placed = place_staged_release(manager());
    ASSERT_FALSE(placed);
    // The error names the file that is missing.
    EXPECT_THAT(placed.error().to_string(), ::testing::EndsWith("is missing"));
    EXPECT_EQ(installed_version(manager()), "v26.7.11");
    EXPECT_EQ(read_file(dir / "xray"), velmora::testing::engine_script("v26.7.11"));
    // Refused, so nothing remains staged.
    EXPECT_FALSE(has_staged_release(manager()));
    // The staging folder is removed, so it is not placed on a later call.
    EXPECT_FALSE(fs::exists(dir / "update"));
}

TEST_F(CoreManagerTest, AnEntryThatUnpacksPastItsLimitIsRefused) {
    // Zeros inflate a thousandfold: each of these archives is a few kilobytes.
    const std::string zeros(1 << 20, '\0');
    // The new engine's script, made larger by the zeros appended to it.
    const std::string engine = velmora::testing::engine_script("v26.7.28");
    // The release's layout with one entry's content replaced.
    const auto archive_with = [&](const std::string& name, const std::string& content) {
        auto entries = velmora::testing::engine_entries("v26.7.28");
        for (auto& e : entries) {
            if (e.name == name) e.content = content;
        }
        return velmora::testing::make_zip(entries);
    };
    // expected is an empty string for success. replaced lists the files, of the three, changed by
    // the install.
    struct Case {
        const char* name;
        std::string archive;
        std::string expected;               // "" for success
        std::vector<std::string> replaced;  // of xray, geoip.dat, geosite.dat
    };
    const std::vector<std::string> all = {"xray", "geoip.dat", "geosite.dat"};
    // The archive limit of 64 KiB bounds the engine entry, and the routing-data limit of 32 KiB
    // bounds each data file. An entry that declares more is refused. An entry that declares less
    // and inflates past it is refused at the declared size. An engine at 65536 bytes or a
    // geosite.dat at 32768 bytes passes exactly.
    const Case cases[] = {
        {"geosite.dat says it is larger than its limit", archive_with("geosite.dat", zeros),
         "archive error: geosite.dat unpacks to more than 32 KiB", {}},
        {"the engine says it is larger than its limit", archive_with("xray", engine + zeros),
         "archive error: xray unpacks to more than 64 KiB", {}},
        {"the engine says it is small and inflates past that",
         velmora::testing::set_recorded_size(archive_with("xray", engine + zeros), "xray", 1000),
         "archive error: xray unpacks to more than the 1000 bytes it declares", {}},
        // The engine before it came from the same verified archive; the release is not recorded.
        {"geoip.dat says it is small and inflates past that",
         velmora::testing::set_recorded_size(archive_with("geoip.dat", zeros), "geoip.dat", 100),
         "archive error: geoip.dat unpacks to more than the 100 bytes it declares", {"xray"}},
        {"the engine at exactly its limit", archive_with("xray", engine + std::string((64 << 10) - engine.size(), '\n')), "", all},
        {"geosite.dat at exactly its limit", archive_with("geosite.dat", std::string(32 << 10, 's')), "", all},
    };
    // Each case starts with v26.7.11 installed.
    for (const auto& c : cases) {
        fs::remove_all(dir);
        preinstall("v26.7.11");
        site->publish({{.tag = "v26.7.28", .archive = c.archive}});
        auto sources = site->sources();
        // 64 KiB for the archive, which also bounds the engine, and 32 KiB for each routing-data
        // file.
        sources.limits = {.archive = 64 << 10, .geo_data = 32 << 10};
        const auto limited = CoreManager::create(dir, "velmora-test/1.0", sources);
        // Taken before the install, so each file can be compared with its old bytes.
        const auto before = snapshot(dir);
        const EngineRelease chosen{"v26.7.28", site->download_url("v26.7.28", "Xray-linux-64.zip"),
                                   site->download_url("v26.7.28", "Xray-linux-64.zip.dgst")};
        StageLog log;
        const auto report = log.callback();
        // The release is handed straight to install.
        auto got = run(install(limited, chosen, report));
        EXPECT_EQ(got ? std::string() : got.error().to_string(), c.expected) << c.name;
        // VERSION changes only when the whole release passed.
        EXPECT_EQ(read_file(dir / "VERSION"), c.expected.empty() ? "v26.7.28\n" : "v26.7.11\n") << c.name;
        for (const std::string& name : all) {
            const bool replaced = std::ranges::find(c.replaced, name) != c.replaced.end();
            // Compared both ways: a file is replaced exactly when the case says so.
            EXPECT_EQ(read_file(dir / name) == before.at(name), !replaced) << c.name << ": " << name;
        }
        // No temporary or part file remains after any case.
        for (const char* name : {"xray.tmp", "geoip.dat.tmp", "geosite.dat.tmp", "download.zip.part"}) {
            EXPECT_FALSE(fs::exists(dir / name)) << c.name << ": " << name;
        }
    }
}

// ---- end to end ----

TEST_F(CoreManagerTest, InstallUpdateRefuseAndRefreshOnOneFolder) {
    // 1. Install into an empty folder.
    site->publish({release("v26.7.11")});
    {
        // Stages of a first install into an empty folder.
        StageLog log;
        const auto report = log.callback();
        EXPECT_EQ(tag_of(run(ensure_installed(manager(), report))), "v26.7.11");
        // The full outline of a first install: every stage once, with the download folded.
        EXPECT_EQ(stage_outline(log.stages), (std::vector<std::string>{"Preparing", "Downloading(0)", "Downloading…",
                                                                       "Verifying", "Installing", "Installed(v26.7.11)"}));
        // The engine is 0700.
        EXPECT_EQ(mode_of(dir / "xray"), 0700u);
        EXPECT_EQ(read_file(dir / "VERSION"), "v26.7.11\n");
        // The names in the folder after the install.
        std::vector<std::string> names;
        for (const auto& [name, content] : snapshot(dir)) names.push_back(name);
        // The record of the release installed comes with it.
        EXPECT_THAT(names, ::testing::UnorderedElementsAre("xray", "geoip.dat", "geosite.dat", "VERSION", "SHA256SUMS",
                                                           "core-checked"));
        // The record: each of the four files' SHA-256, two spaces, and the name.
        std::string record;
        for (const char* name : {"xray", "geoip.dat", "geosite.dat", "VERSION"}) {
            record += velmora::testing::sha256_of(read_file(dir / name)) + "  " + name + "\n";
        }
        EXPECT_EQ(read_file(dir / "SHA256SUMS"), record);
        // The engine's banner names 26.7.11.
        EXPECT_THAT(run_engine(dir), ::testing::HasSubstr("Xray 26.7.11 "));
    }
    // 2. A day later a newer release is listed first.
    site->publish({release("v26.7.28"), release("v26.7.11")});
    // Ages the marker by 86400 s, so the check is due.
    set_age(dir / "core-checked", 86400s);
    {
        StageLog log;
        const auto report = log.callback();
        // The newer tag is installed by ensure_installed itself.
        EXPECT_EQ(tag_of(run(ensure_installed(manager(), report))), "v26.7.28");
        EXPECT_THAT(run_engine(dir), ::testing::HasSubstr("Xray 26.7.28 "));
        const std::size_t before = site->requests().size();
        // The marker is fresh after the update, so a second call in the same day asks nothing.
        EXPECT_EQ(tag_of(run(ensure_installed(manager(), report))), "v26.7.28");
        EXPECT_EQ(site->requests().size(), before) << "the next call sends no request";
    }
    // 3. A newer tag whose archive does not match its digest.
    {
        // A newer tag whose digest belongs to another archive.
        auto tampered = release("v26.8.0");
        tampered.digest_text = velmora::testing::dgst_for(engine_zip("v26.8.0-original"));
        site->publish({tampered, release("v26.7.28")});
        set_age(dir / "core-checked", 86400s);
        StageLog log;
        const auto report = log.callback();
        // The refused update keeps the installed v26.7.28.
        EXPECT_EQ(tag_of(run(ensure_installed(manager(), report))), "v26.7.28") << "the installed engine is kept";
        EXPECT_FALSE(fs::exists(dir / "download.zip.part"));
        EXPECT_EQ(read_file(dir / "VERSION"), "v26.7.28\n");
        // The refusal counts as the day's check, so it is not retried before every connection.
        EXPECT_FALSE(is_stale(dir / "core-checked")) << "a refused update is not fetched again before every connection";
        EXPECT_THAT(run_engine(dir), ::testing::HasSubstr("Xray 26.7.28 "));
    }
    // 4. A newer tag whose archive holds unsafe names besides the three files.
    {
        const fs::path outside = temp / "absolute-escape";
        // Escaping names, an absolute name and a link to a system file, placed beside the three
        // files.
        ReleaseSite::Release unsafe{
            .tag = "v26.8.1",
            .archive = velmora::testing::make_zip(velmora::testing::engine_entries(
                "v26.8.1", {{"../escape", "up"}, {outside.string(), "abs"}, {"link", "/etc/passwd", true, false, true}}))};
        site->publish({unsafe});
        set_age(dir / "core-checked", 86400s);
        StageLog log;
        const auto report = log.callback();
        // The release installs; its unsafe entries are ignored.
        EXPECT_EQ(tag_of(run(ensure_installed(manager(), report))), "v26.8.1");
        for (const char* name : {"xray", "geoip.dat", "geosite.dat"}) {
            // Each of the three names is a regular file, not a link.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name))) << name;
        }
        EXPECT_THAT(run_engine(dir), ::testing::HasSubstr("Xray 26.8.1 "));
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_FALSE(fs::exists(dir.parent_path() / "escape"));
        EXPECT_FALSE(fs::exists(dir / "link"));
        // No "escape" anywhere under the temporary folder.
        EXPECT_THAT(snapshot(temp.path()), ::testing::Not(::testing::Contains(::testing::Key("escape"))));
    }
    // 5. Routing data: a full refresh, then one whose geosite.dat does not match.
    {
        site->set_geo("geoip.dat", {"geoip v2"});
        site->set_geo("geosite.dat", {"geosite v2"});
        // A full refresh with new bytes for both files.
        ASSERT_TRUE(run(update_geo_data(manager())));
        EXPECT_EQ(read_file(dir / "geoip.dat"), "geoip v2");
        EXPECT_EQ(read_file(dir / "geosite.dat"), "geosite v2");
        EXPECT_EQ(read_file(dir / "geo-updated"), "");
        EXPECT_FALSE(is_stale(dir / "geo-updated"));
        // Aged 3600 s, so the later check can see whether the marker changed.
        set_age(dir / "geo-updated", 3600s);
        const timespec marker_time = mtime_of(dir / "geo-updated");

        site->set_geo("geoip.dat", {"geoip v3"});
        // A wrong sum for geosite.dat.
        site->set_geo("geosite.dat", {"geosite v3", std::string(64, 'a') + "  geosite.dat"});
        auto got = run(update_geo_data(manager()));
        ASSERT_FALSE(got);
        // The error is a checksum error naming geosite.dat.
        ASSERT_TRUE(got.error().get_if<CoreError::Checksum>());
        EXPECT_EQ(got.error().get_if<CoreError::Checksum>()->file, "geosite.dat");
        // geoip.dat, refreshed first, stays new; geosite.dat stays at its earlier bytes.
        EXPECT_EQ(read_file(dir / "geoip.dat"), "geoip v3");
        EXPECT_EQ(read_file(dir / "geosite.dat"), "geosite v2");
        // The marker's time is unchanged after the failed refresh.
        EXPECT_TRUE(same_time(mtime_of(dir / "geo-updated"), marker_time));
    }
}

// ---- hosts that never end a redirect ----

// A redirect's own body is thrown away. One that never ends must neither hold the download, which
// has no overall deadline, nor count for nothing against its limits: the transfer goes on to the
// next address, or fails there, within the limits.
TEST_F(CoreManagerTest, ARedirectWhoseBodyNeverEndsHoldsNoDownload) {
    // The release's tag.
    const std::string tag = "v26.7.28";
    // 40000 bytes of routing data.
    const std::string geosite = std::string(40000, 'g');
    // archive chooses the engine archive or geosite.dat. back_to_itself makes the redirect point
    // at its own path. expected is an empty string for success.
    struct Case {
        const char* name;
        bool archive;         // the engine archive, or else geosite.dat of the routing data
        bool back_to_itself;  // the redirect leads to itself, not on to the file
        std::string expected;  // "" for success
    };
    // A redirect on to the file lets the download succeed. A redirect back to itself ends as "too
    // many redirects". Both must end within 10 s.
    const Case cases[] = {
        {"the archive, on to the file", true, false, ""},
        {"the archive, back to itself", true, true, "network error: too many redirects"},
        {"geosite.dat, on to the file", false, false, ""},
        {"geosite.dat, back to itself", false, true, "network error: too many redirects"},
    };
    for (const auto& c : cases) {
        // A new site for each case.
        site = std::make_unique<ReleaseSite>(pki());
        fs::remove_all(dir);
        preinstall("v26.7.11");
        site->publish({release(tag)});
        site->set_geo("geoip.dat", {"new ip"});
        site->set_geo("geosite.dat", {geosite});
        // The path that redirects.
        const std::string moved = c.archive ? "/moved/Xray-linux-64.zip" : "/geo/geosite.dat";
        // Where a forward redirect points: the archive's real address, or a stored copy of
        // geosite.dat.
        const std::string next = c.archive ? site->download_url(tag, "Xray-linux-64.zip") : site->url("/stored/geosite.dat");
        // A 302 whose body never ends.
        site->route(moved, Reply{.status = 302, .headers = {{"Location", c.back_to_itself ? moved : next}}, .body = "moved ",
                                 .endless = true});
        // The stored geosite.dat that a forward redirect reaches.
        site->route("/stored/geosite.dat", Reply{.body = geosite});
        auto sources = site->sources();
        // Quick limits, so a redirect body that does not end cannot hold a download for long.
        sources.times = quick_times();
        const auto impatient = CoreManager::create(dir, "velmora-test/1.0", sources);
        const auto before = snapshot(dir);
        StageLog log;
        const auto report = log.callback();
        // The engine release with its archive at the redirecting path and its real digest address.
        const EngineRelease chosen{tag, site->url(moved), site->download_url(tag, "Xray-linux-64.zip.dgst")};
        const auto started = std::chrono::steady_clock::now();
        std::optional<Result<void>> got;
        // The archive cases call install, and the routing-data cases call update_geo_data.
        if (c.archive) {
            got = run_patiently(install(impatient, chosen, report));
        } else if (auto refreshed = run_patiently(update_geo_data(impatient))) {
            // A refresh's result is reduced to done or its error, like an install's.
            got = *refreshed ? Result<void>{} : Result<void>(std::unexpected(refreshed->error()));
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // The manager ended each case itself, before the patience ran out.
        ASSERT_TRUE(got.has_value()) << c.name << ": still waiting after " << patience.count() << " s";
        std::cout << c.name << ": " << took.count() << " ms\n";
        // Every case, success or failure, ends within 10 s.
        EXPECT_LT(took, 10s) << c.name;
        EXPECT_EQ(*got ? std::string() : got->error().to_string(), c.expected) << c.name;
        if (c.expected.empty()) {
            // On success the engine, or the data reached after the redirect, is in place.
            EXPECT_EQ(read_file(dir / (c.archive ? "xray" : "geosite.dat")),
                      c.archive ? velmora::testing::engine_script(tag) : geosite) << c.name;
        } else {
            auto after = snapshot(dir);
            // geoip.dat is refreshed before geosite.dat is tried, so it is counted as changed.
            if (!c.archive) after["geoip.dat"] = before.at("geoip.dat");  // refreshed before geosite.dat was tried
            EXPECT_EQ(after, before) << c.name << ": nothing else changed, no part or temporary file";
        }
    }
}

// ---- entries that fail part-way ----

// An entry that fails while it is unpacked leaves nothing beside the engine: its temporary file may
// have grown to the entry's limit.
TEST_F(CoreManagerTest, AnEntryThatFailsPartWayLeavesNoTemporaryFile) {
    // The release's tag.
    const std::string tag = "v26.7.28";
    // 600 KiB, needing several reads of the copy buffer.
    const std::string large(600 << 10, 'd');  // several reads of the copy buffer
    // damaged is the entry whose stored data is damaged. replaced lists the files unpacked before
    // it.
    struct Case {
        const char* name;
        std::string damaged;                // this entry, stored, fails its CRC check
        std::vector<std::string> replaced;  // of xray, geoip.dat, geosite.dat
    };
    // The damaged entry is the last, the middle or the first, so everything before it is replaced
    // and nothing after it.
    const Case cases[] = {
        {"geosite.dat", "geosite.dat", {"xray", "geoip.dat"}},
        {"geoip.dat", "geoip.dat", {"xray"}},
        {"the engine", "xray", {}},
    };
    for (const auto& c : cases) {
        auto entries = velmora::testing::engine_entries(tag);
        std::string content;
        // Only the damaged entry changes: stored rather than compressed, with large content for a
        // data file.
        for (auto& e : entries) {
            if (e.name != c.damaged) continue;
            // The engine's content stays its script, so the engine can still be recognised.
            if (e.name != "xray") e.content = large;
            e.compressed = false;
            // Its content is what damage_entry_data looks for in the archive.
            content = e.content;
        }
        fs::remove_all(dir);
        preinstall("v26.7.11");
        write_file(temp / "archive.zip", velmora::testing::damage_entry_data(velmora::testing::make_zip(entries), content));
        // The archive is unpacked straight into the folder.
        auto got = extract_engine(temp / "archive.zip", dir, SizeLimits{});
        ASSERT_FALSE(got) << c.name;
        // The error names the damaged entry's temporary file.
        EXPECT_EQ(got.error().to_string(), "i/o error at " + (dir / (c.damaged + ".tmp")).string() + ": CRC error") << c.name;
        for (const auto& [name, bytes] : snapshot(dir)) {
            // No temporary file remains.
            EXPECT_THAT(name, ::testing::AnyOf("xray", "geoip.dat", "geosite.dat", "VERSION")) << c.name;
        }
        for (const std::string name : {"xray", "geoip.dat", "geosite.dat"}) {
            const bool replaced = std::ranges::find(c.replaced, name) != c.replaced.end();
            const std::string old = name == "xray" ? velmora::testing::engine_script("v26.7.11") : geo_bytes("v26.7.11", name);
            // A file is replaced exactly when it was unpacked before the damaged entry.
            EXPECT_EQ(read_file(dir / name) != old, replaced) << c.name << ": " << name;
        }
    }
}

// ---- where the engine can run ----

TEST_F(CoreManagerTest, AMachineWithoutABuildDownloadsNothingAndIsNamed) {
    // machine is the machine name given; archive is the matching archive, or none.
    const struct {
        const char* machine;
        std::optional<std::string_view> archive;
    } machines[] = {
        {"x86_64", "Xray-linux-64.zip"}, {"aarch64", std::nullopt}, {"armv7l", std::nullopt},
        {"i686", std::nullopt},          {"riscv64", std::nullopt}, {"", std::nullopt},
    };
    // Only x86_64 has an archive; every other machine name, including an empty one, has none.
    for (const auto& m : machines) EXPECT_EQ(archive_for(m.machine), m.archive) << m.machine;

    site->publish({release("v26.7.28")});
    auto sources = site->sources();
    // The sources claim an aarch64 machine.
    sources.machine = "aarch64";
    const auto on_arm = CoreManager::create(dir, "velmora-test/1.0", sources);
    auto fetched = run(fetch_release(on_arm, true));
    ASSERT_FALSE(fetched);
    // The error names the machine, not an archive.
    EXPECT_EQ(fetched.error().to_string(), "no Xray release asset for architecture `aarch64`");
    StageLog log;
    auto installed = run(ensure_installed(on_arm, log.callback()));
    ASSERT_FALSE(installed);
    // The error kind is NoReleaseAsset.
    EXPECT_EQ(installed.error().kind(), CoreError::Kind::NoReleaseAsset);
    // No request at all: the machine has no archive, so nothing is fetched.
    EXPECT_TRUE(site->requests().empty()) << "nothing is asked of the release host";
    // No part file is made.
    EXPECT_FALSE(fs::exists(dir / "download.zip.part"));
}

namespace {

// Another user who waits until the placing has read the staged engine (its access time changes)
// and then puts a program of their own in its place, as fast as a shell can. Killed when it goes.
class Racer {
public:
    // Forks a child that swaps the staged engine for its own program while the placing reads it.
    explicit Racer(const fs::path& staging) {
        pid_ = ::fork();
        // The child, in its own process group, so the destructor can end the shell and any command
        // it runs.
        if (pid_ == 0) {
            ::setpgid(0, 0);
            // Runs as the unprivileged user; exit code 120 marks a failed change of identity.
            if (!velmora::testing::drop_to(velmora::testing::unprivileged_uid, velmora::testing::unprivileged_gid)) ::_exit(120);
            // The script writes its own executable, notes the staged engine's access time, waits
            // until that time changes, and then moves its file over the engine. The staging path
            // is passed as $0.
            const std::string script =
                "cd \"$0\" || exit 1\n"
                "printf '#!/bin/sh\\necho raced\\n' > theirs && chmod 755 theirs || exit 1\n"
                "read_at=$(stat -c %x xray)\n"
                "while [ \"$(stat -c %x xray 2>/dev/null)\" = \"$read_at\" ]; do :; done\n"
                "mv -f theirs xray\n";
            ::execl("/bin/sh", "/bin/sh", "-c", script.c_str(), staging.c_str(), static_cast<char*>(nullptr));
            ::_exit(121);
        }
    }
    Racer(const Racer&) = delete;
    Racer& operator=(const Racer&) = delete;
    // Kills the child's process group and then the child, and reaps it, so no racer outlives its
    // attempt.
    ~Racer() {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        // waitpid reaps the child so it leaves no zombie.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
};

}  // namespace

TEST_F(CoreManagerTest, AStagedFileSwappedByAnotherUserIsNeverPlaced) {
    // Folders as a user's own chmod or an older installation may have left them: others may pass
    // through the engine folder and write to the staging folder.
    fs::create_directories(dir);
    // Adds the others' search bit on each folder up to the temporary folder, so the other user can
    // reach the staging folder.
    for (fs::path up = dir.parent_path(); up != temp.path().parent_path(); up = up.parent_path()) {
        fs::permissions(up, fs::perms::others_exec, fs::perm_options::add);
    }
    // Four attempts, because the race may land differently each time.
    for (int attempt = 0; attempt < 4; ++attempt) {
        SCOPED_TRACE(attempt);
        fs::remove_all(dir);
        // v26.7.11 is installed and due.
        due_update();
        // Routing data large enough that reading them after the engine leaves the racer its chance.
        site->publish({{.tag = "v26.7.28",
                        .archive = velmora::testing::make_zip({{"xray", velmora::testing::engine_script("v26.7.28")},
                                                               {"geoip.dat", std::string(std::size_t{48} << 20, 'g')},
                                                               {"geosite.dat", geo_bytes("v26.7.28", "geosite.dat")}})}});
        // Staging the release with its large routing data.
        auto staged = run(stage_update(manager()));
        // A release must be staged for the race to happen.
        ASSERT_TRUE(staged && *staged) << (staged ? "nothing staged" : staged.error().to_string());
        // 0711 lets others pass through the engine folder without listing it.
        fs::permissions(dir, static_cast<fs::perms>(0711));
        // The staging folder is writable by everyone, so the racer can replace the engine in it.
        fs::permissions(dir / "update", fs::perms::all);
        {
            // The racer lives only in this block, so it is killed when the block ends.
            const Racer racer(dir / "update");
            // The racer watches before the placing begins.
            for (int i = 0; i < 5000 && !fs::exists(dir / "update" / "theirs"); ++i) std::this_thread::sleep_for(1ms);
            // The racer has made its file before the placing begins.
            ASSERT_TRUE(fs::exists(dir / "update" / "theirs"));
            (void)place_staged_release(manager());
        }
        struct stat st{};
        ASSERT_EQ(::stat((dir / "xray").c_str(), &st), 0);
        // The engine in place is owned by this process's user, not by the racer.
        EXPECT_EQ(st.st_uid, ::geteuid()) << "another user's file was placed";
        // The engine in place never prints the racer's text.
        EXPECT_THAT(run_engine(dir), ::testing::Not(::testing::HasSubstr("raced")));
        // Both folders are this user's alone now.
        EXPECT_EQ(mode_of(dir), 0700u);
    }
    // Whichever way each attempt went, the engine in place is one of the two releases.
    EXPECT_THAT(run_engine(dir), ::testing::AnyOf(::testing::HasSubstr("Xray 26.7.11 "), ::testing::HasSubstr("Xray 26.7.28 ")));
}

// ---- the trial of a release ----

namespace {

// A release's engine that answers `xray version` like the engine of `tag` and runs `test`, shell
// text that sees the document as "$4", for its configuration test.
std::string engine_with_test(std::string_view tag, std::string_view test) {
    // Answers `version` with the given tag's banner. For `run -test` it runs the given text and
    // then exits 0; any other call exits 23.
    return "#!/bin/sh\nif [ \"$1\" = version ]; then\ncat <<'EOF'\n" + velmora::testing::engine_banner(tag) +
           "EOF\nexit 0\nfi\nif [ \"$1 $2\" = 'run -test' ]; then\n" + std::string(test) + "\nexit 0\nfi\nexit 23\n";
}

// The bytes this process has read so far, by any means.
std::uint64_t bytes_read_so_far() {
    // Reads the rchar count from /proc/self/io, which counts every byte this process has read
    // through read calls.
    std::ifstream io("/proc/self/io");
    // Each key is followed by its value.
    for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        io >> value;
        // Returns the rchar value.
        if (key == "rchar:") return value;
    }
    // 0 when no such line is found.
    return 0;
}

}  // namespace

TEST_F(CoreManagerTest, AStagedReleaseIsTriedOnTheDocumentItIsToRunAndRefusedOnlyForItsOwnFailure) {
    const fs::path seen = temp.path() / "seen";
    // A document the engine in place refuses too (a server the engine family no longer accepts).
    const std::string users_document = R"({"outbounds":[{"protocol":"vless","tag":"proxy","settings":"a dropped setting"}]})";
    // Refuses any document holding "a dropped setting", with exit 23, and accepts every other.
    const std::string refuses_dropped_setting =
        "if grep -q 'a dropped setting' \"$4\"; then echo 'Failed to start: main: the setting is no longer supported'; exit 23; fi\n"
        "echo 'Configuration OK.'; exit 0";
    // test is the staged engine's configuration test, and in_place_test is the engine in place's,
    // where empty means it passes every document. document is the caller's, where none means the
    // document of every outbound kind. refusal is the error's words, where empty means the release
    // is placed.
    struct Case {
        const char* name;
        std::string test;               // the staged engine's configuration test
        std::string in_place_test;      // the engine in place's; empty: it passes every document
        std::optional<std::string> document;  // the caller's; none: the document of every outbound kind
        std::string refusal;            // the error's words; empty: placed
    };
    // A release that fails its test, crashes or is killed is refused with the cause. One that
    // passes is placed. One failing a document the engine in place also fails is placed, while one
    // failing a document the engine in place runs is refused.
    const std::vector<Case> cases = {
        {"fails the configuration test, with colours", "echo 'Xray 26.7.28 (Xray, Penetrates Everything.)'\n"
         "printf 'Failed to start: main: \\033[31mthe setting \"encryption\" is no longer supported\\033[0m\\a\\n'; exit 23",
         "", users_document, "exit code 23: Failed to start: main: the setting \"encryption\" is no longer supported"},
        {"crashes at its start", "echo 'Xray 26.7.28'; echo 'panic: runtime error: index out of range [3]' >&2; "
         "echo 'goroutine 1 [running]:' >&2; exit 2", "", users_document, "exit code 2: panic: runtime error: index out of range [3]"},
        {"killed by a signal", "kill -ILL $$", "", users_document, "signal 4"},
        {"passes, given the caller's document and its routing data",
         "cat \"$4\" > '" + seen.string() + "'; echo \"$XRAY_LOCATION_ASSET\" >> '" + seen.string() + "'; echo 'Configuration OK.'",
         "", users_document, ""},
        {"passes the document of every outbound kind when no document is given",
         "grep -q '\"wireguard\"' \"$4\" && grep -q '\"reality\"' \"$4\" && grep -q '\"xhttp\"' \"$4\" || exit 23; echo 'Configuration OK.'",
         "", std::nullopt, ""},
        {"fails a document the engine in place fails too, and passes every outbound kind", refuses_dropped_setting,
         refuses_dropped_setting, users_document, ""},
        {"fails a document the engine in place runs", refuses_dropped_setting, "echo 'Configuration OK.'", users_document,
         "exit code 23: Failed to start: main: the setting is no longer supported"},
    };
    // Each case starts with v26.7.11 installed and due.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::remove(seen);
        // v26.7.11 is installed and due, with v26.7.28 listed.
        due_update();
        // The engine in place is replaced only when the case gives its test.
        if (!c.in_place_test.empty()) {
            // Mode 0700, as an installation gives.
            write_file(dir / "xray", engine_with_test("v26.7.11", c.in_place_test));
            fs::permissions(dir / "xray", static_cast<fs::perms>(0700));
        }
        // Its bytes, compared after a refusal.
        const std::string engine_in_place = read_file(dir / "xray");
        // The staged release's engine runs the case's test.
        site->publish({release_with_engine("v26.7.28", engine_with_test("v26.7.28", c.test))});
        // The release is staged.
        auto staged = run(stage_update(manager()));
        ASSERT_TRUE(staged && *staged) << (staged ? "nothing staged" : staged.error().to_string());

        // A manager given the caller's document, when the case has one.
        auto with_document = manager();
        if (c.document) with_document.set_trial_document(*c.document);
        // Placing tries the staged release on the document.
        auto placed = place_staged_release(with_document);
        // Placed or refused, nothing of the trial stays, and the day counts as checked.
        EXPECT_FALSE(fs::exists(dir / "update"));
        // The day counts as checked whether the release was placed or refused.
        EXPECT_FALSE(is_stale(dir / "core-checked"));
        // An empty refusal means the release was placed.
        if (c.refusal.empty()) {
            ASSERT_TRUE(placed) << placed.error();
            EXPECT_EQ(*placed, std::optional<std::string>("v26.7.28"));
            EXPECT_EQ(installed_version(manager()), "v26.7.28");
            EXPECT_EQ(refused_release(manager()), std::nullopt);
            // Where the trial notes what it was given: the caller's very document, and the
            // routing data of the staging folder it was tried in.
            if (c.test.contains(seen.string())) {
                // The test got the caller's document, and the routing-data folder it was pointed
                // at was the staging folder.
                EXPECT_EQ(read_file(seen), users_document + (dir / "update").string() + "\n");
            }
            continue;
        }
        ASSERT_FALSE(placed);
        // A refusal is an EngineCannotRun error.
        const auto* cannot_run = placed.error().get_if<CoreError::EngineCannotRun>();
        ASSERT_NE(cannot_run, nullptr) << placed.error();
        // Its words are the failing line, stripped of colours.
        EXPECT_EQ(cannot_run->why, c.refusal);
        EXPECT_EQ(cannot_run->release, "v26.7.28");
        // The engine that runs stays, and the same bytes are not fetched again.
        EXPECT_EQ(installed_version(manager()), "v26.7.11");
        EXPECT_EQ(read_file(dir / "xray"), engine_in_place);
        // The refused tag is remembered.
        EXPECT_EQ(refused_release(manager()), "v26.7.28");
    }
}

TEST_F(CoreManagerTest, ATrialThatRunsOutOfTimeIsNoRefusalAndIsTriedAgainWithALongerLimit) {
    // Records the hung test's process ID.
    const fs::path hung_once = temp.path() / "hung-once";
    // outcomes lists the result of each placing: kept, placed or removed.
    struct Case {
        const char* name;
        std::string test;
        std::vector<std::string> outcomes;  // of each placing: "kept", "placed" or "removed"
    };
    // A test that hangs once is placed on the next try. A test that never ends is kept twice, then
    // removed, and never refused.
    const std::vector<Case> cases = {
        // Slow once, as on a loaded machine or a cold disk: `version` was as slow as the test.
        {"slow once", "if [ ! -e '" + hung_once.string() + "' ]; then echo $$ > '" + hung_once.string() + "'; exec sleep 600; fi\n"
                      "echo 'Configuration OK.'", {"kept", "placed"}},
        // Never ends: tried with ever longer limits, then left for another day's check, not refused.
        {"never ends", "echo $$ > '" + hung_once.string() + "'; exec sleep 600", {"kept", "kept", "removed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::remove(hung_once);
        due_update();
        site->publish({release_with_engine("v26.7.28", engine_with_test("v26.7.28", c.test))});
        // The release is staged.
        ASSERT_TRUE(run(stage_update(manager())));
        auto sources = site->sources();
        // The trial's first limit is 1 s.
        sources.times.trial = 1s;
        const auto patient = CoreManager::create(dir, "velmora-test/1.0", sources);
        for (std::size_t attempt = 0; attempt < c.outcomes.size(); ++attempt) {
            SCOPED_TRACE(attempt);
            const auto started = std::chrono::steady_clock::now();
            // Each placing tries the staged release.
            auto placed = place_staged_release(patient);
            const auto took = std::chrono::steady_clock::now() - started;
            const std::string& outcome = c.outcomes[attempt];
            // A release that passes is placed.
            if (outcome == "placed") {
                ASSERT_TRUE(placed) << placed.error();
                EXPECT_EQ(*placed, std::optional<std::string>("v26.7.28"));
                EXPECT_EQ(installed_version(manager()), "v26.7.28");
            } else {
                // Every other outcome fails on the trial's time limit. Each limit is twice the one
                // before, so attempt 0 takes at least 1 s, attempt 1 at least 2 s and attempt 2 at
                // least 4 s.
                ASSERT_FALSE(placed);
                EXPECT_THAT(placed.error().to_string(), ::testing::HasSubstr("its configuration test did not end within"));
                // Each limit is twice the one before it.
                EXPECT_GE(took, 1s * (1 << attempt));
                EXPECT_EQ(installed_version(manager()), "v26.7.11");
                // The staged release stays after a kept outcome and is gone after a removed one.
                EXPECT_EQ(has_staged_release(manager()), outcome == "kept");
            }
            // Running out of time says nothing of the release: it is never remembered as refused.
            EXPECT_EQ(refused_release(manager()), std::nullopt);
        }
        // The engine that ran out of time was ended and reaped.
        const pid_t hung = std::stoi(read_file(hung_once));
        // kill with signal 0 fails for a process that no longer exists. A zombie would still
        // answer, so the failure shows the hung test was ended and reaped.
        EXPECT_NE(::kill(hung, 0), 0);
    }
}

TEST_F(CoreManagerTest, TunnelModeDownloadsARefusedReleaseOnceAndThenSaysAtOnceThatItCannotRunHere) {
    // An engine too old for tunnel mode.
    preinstall("v26.7.1");
    const std::string engine_in_place = read_file(dir / "xray");
    // The newest release crashes in its trial.
    site->publish({release_with_engine("v26.7.28", engine_with_test("v26.7.28", "echo 'panic: illegal instruction' >&2; exit 2"))});
    const std::string archive = "/objects/v26.7.28/Xray-linux-64.zip";
    // Three connections in turn.
    for (int connect = 1; connect <= 3; ++connect) {
        SCOPED_TRACE(connect);
        StageLog log;
        const auto report = log.callback();
        // Each connection checks tunnel support.
        auto support = run(ensure_tunnel_support(manager(), report));
        ASSERT_FALSE(support);
        const auto* cannot_run = support.error().get_if<CoreError::EngineCannotRun>();
        ASSERT_NE(cannot_run, nullptr) << support.error();
        // Each error says the newest release cannot run here.
        EXPECT_THAT(cannot_run->why, ::testing::StartsWith("tunnel mode needs core 26.7.11 or newer, and the newest, v26.7.28, "
                                                           "cannot run on this machine"));
        // Only the first connection, which ran the trial, quotes the crash.
        if (connect == 1) EXPECT_THAT(cannot_run->why, ::testing::EndsWith(": exit code 2: panic: illegal instruction"));
        // The archive is downloaded only once.
        EXPECT_EQ(std::ranges::count(site->targets(), archive), 1);
        EXPECT_EQ(installed_version(manager()), "v26.7.1");
        // The engine in place is untouched.
        EXPECT_EQ(read_file(dir / "xray"), engine_in_place);
        EXPECT_FALSE(fs::exists(dir / "update"));
    }
}

TEST_F(CoreManagerTest, ARecordOrVersionFarOverItsLimitIsReadOnlyToItsLimitAndCountsAsDamaged) {
    preinstall("v26.7.28");
    // The record of these files, as an installation writes it.
    std::string record;
    // The record: each file's SHA-256, two spaces and its name.
    for (const char* name : {"xray", "geoip.dat", "geosite.dat"}) {
        record += velmora::testing::sha256_of(read_file(dir / name)) + "  " + name + "\n";
    }
    // The VERSION line and a line naming v26.8.1 as refused.
    record += velmora::testing::sha256_of("v26.7.28\n") + "  VERSION\nrefused v26.8.1\n";
    // 1 GiB.
    constexpr std::uint64_t gib = std::uint64_t{1} << 30;
    // Well past both limits, and nowhere near a gibibyte.
    constexpr std::uint64_t bound = std::uint64_t{1} << 20;
    struct Case {
        const char* name;
        const char* file;
    };
    // Each pass writes both files fresh, then makes one of them 1 GiB.
    for (const Case c : {Case{"a record", "SHA256SUMS"}, Case{"a VERSION", "VERSION"}}) {
        SCOPED_TRACE(c.name);
        write_file(dir / "SHA256SUMS", record);
        write_file(dir / "VERSION", "v26.7.28\n");
        // What is there stays at its start; a gibibyte of holes follows.
        fs::resize_file(dir / c.file, gib);
        // The bytes read so far, before the three calls.
        const auto before = bytes_read_so_far();
        const auto version = installed_version(manager());
        const auto refused = refused_release(manager());
        // check_installed_engine also reads the record.
        const auto check = check_installed_engine(manager());
        const auto read = bytes_read_so_far() - before;
        // The three calls read less than 1 MiB, though one file holds 1 GiB.
        EXPECT_LT(read, bound);
        // An oversized VERSION names no release, but the record's refusal is still read.
        if (std::string_view(c.file) == "VERSION") {
            // No release is named: the folder counts as holding none, and is installed again.
            EXPECT_EQ(version, std::nullopt);
            EXPECT_EQ(refused, "v26.8.1");
        } else {
            // A record that says nothing: the engine runs, so a new record is written for it.
            EXPECT_EQ(version, "v26.7.28");
            // An oversized record says nothing, so no refusal is read.
            EXPECT_EQ(refused, std::nullopt);
            // The engine still runs.
            EXPECT_EQ(check.state, EngineState::runs);
            // A new record, well under 4 KiB, replaces the oversized one.
            EXPECT_LT(fs::file_size(dir / "SHA256SUMS"), 4096u);
        }
    }
}

// A release no connection gave a document for is tried on one outbound of every kind this program
// writes; the stand-in, which checks documents as the engine's loader does, must take it whole.
TEST_F(CoreManagerTest, TheDocumentOfEveryOutboundKindHoldsEveryKindAndPassesTheStandInsTest) {
    // The document used to try a release when no connection gave one.
    const std::string text = detail::every_outbound_document();
    const auto document = nlohmann::json::parse(text);
    std::set<std::string> kinds;
    // Collects each outbound's protocol and, where present, its stream's network and security.
    for (const auto& outbound : document.at("outbounds")) {
        kinds.insert(outbound.at("protocol").get<std::string>());
        if (!outbound.contains("streamSettings")) continue;
        const auto& stream = outbound.at("streamSettings");
        kinds.insert(stream.at("network").get<std::string>());
        kinds.insert(stream.at("security").get<std::string>());
    }
    // Every protocol, transport and security tag appears somewhere in the document.
    for (const auto protocol : protocol_texts) EXPECT_TRUE(kinds.contains(std::string(protocol))) << protocol;
    for (const auto transport : Transport::tags) EXPECT_TRUE(kinds.contains(std::string(transport))) << transport;
    for (const auto security : Security::tags) EXPECT_TRUE(kinds.contains(std::string(security))) << security;

    // An engine in the folder made by the test helper.
    const fs::path xray = velmora::testing::make_engine_folder(dir);
    write_file(temp.path() / "every-kind.json", text);
    // The configuration test runs on that engine with a 30 s limit.
    const auto trial = detail::test_configuration(xray, dir, temp.path() / "every-kind.json", 30s);
    EXPECT_EQ(trial.verdict, detail::TrialVerdict::passed) << trial.why;
}
