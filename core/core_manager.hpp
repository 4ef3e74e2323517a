// The engine folder and its installer: the Xray-core executable and its routing data are not
// shipped with Velmora but downloaded from the engine project's releases, checked against the
// release's SHA-256 digest and unpacked into the engine folder; the routing data are refreshed from
// their own source. Velmora runs what lands in this folder, so every address is https, nothing is
// replaced before its digest matches, and every file is written beside its target and renamed.
//
// The units' sources: core_manager.cpp (folder, queries, text rules, release listing),
// core_manager_install.cpp (installation and update policy), core_manager_archive.cpp (archive
// unpacking), core_manager_geo.cpp (the routing-data refresh), core_manager_place.cpp (putting a
// staged release in place), core_manager_previous.cpp (the release an update replaced, and the way
// back to it).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "engine_stage.hpp"
#include "error.hpp"
#include "http.hpp"

namespace velmora::core_manager {

// The engine's build for 64-bit Linux and its digest file.
inline constexpr std::string_view archive_asset = "Xray-linux-64.zip";
inline constexpr std::string_view digest_asset = "Xray-linux-64.zip.dgst";

// Files of the engine folder.
inline constexpr std::string_view engine_file = "xray";
inline constexpr std::string_view geoip_file = "geoip.dat";
inline constexpr std::string_view geosite_file = "geosite.dat";
inline constexpr std::string_view version_file = "VERSION";
inline constexpr std::string_view check_marker = "core-checked";
inline constexpr std::string_view geo_marker = "geo-updated";
inline constexpr std::string_view part_file = "download.zip.part";
// A release that an update beside a running connection downloaded, verified and unpacked, with its
// own VERSION written last; it is put in place at the next connection, before the engine starts.
inline constexpr std::string_view staged_dir = "update";
// In the staging folder: the SHA-256 digest of each staged file, VERSION's included, written just
// before VERSION. Putting the release in place checks every file against it.
inline constexpr std::string_view staged_record = "SHA256SUMS";
// In the engine folder: the staging record of the release in place, moved in with it (a first
// installation writes one, and a folder installed without one gets one once its engine runs).
// A Connect checks the engine against it. It also remembers a release refused because it could not
// run here ("refused TAG"), which the daily check then leaves alone.
inline constexpr std::string_view installed_record = "SHA256SUMS";
// In the engine folder: the release that the last update replaced, its files and its record (with
// the refusals the engine folder's record remembered), kept whole until the new release has started
// and listened once. When the new one cannot start where this one had, this one goes back.
inline constexpr std::string_view previous_dir = "previous";
// In the folder a release is put in place from (the staging folder, or the previous release's on
// the way back): written and on the disk before the first of its files is renamed. Only from then on
// may a file missing there have been put in place; before, a missing file is a folder cut short.
inline constexpr std::string_view placing_marker = "placing";
// Held (flock) by the update that fills the staging folder and by whatever puts it in place.
inline constexpr std::string_view update_lock = "update.lock";
// Held (flock) by the routing-data refresh, so that only one runs at a time.
inline constexpr std::string_view geo_lock = "geo-refresh.lock";

// What a CoreError::MalformedLink from the installer carries when the release's digest file has
// no SHA-256 line: the download cannot be verified.
inline constexpr std::string_view no_digest_line = "no SHA2-256 line in .dgst";

// A marker this old (or older) is due again.
inline constexpr std::chrono::seconds marker_max_age{86400};

// The most bytes taken of each download. A larger one is refused before anything in the folder is
// replaced: a hostile or broken host must not fill the disk or, for what is held in memory, the
// memory. Each is several times what the engine project and the routing-data project publish.
struct SizeLimits {
    std::uint64_t listing = std::uint64_t{8} << 20;    // the release listing, read whole
    std::uint64_t digest = std::uint64_t{64} << 10;    // a ".dgst" or ".sha256sum" file
    std::uint64_t archive = std::uint64_t{256} << 20;  // Xray-linux-64.zip, streamed to disk
    std::uint64_t geo_data = std::uint64_t{128} << 20; // geoip.dat or geosite.dat, streamed to disk
};

// How long the installer waits for a host. Any network on the way can hold a transfer open without
// sending anything; a connection that waits for the engine must not wait for ever.
struct TimeLimits {
    // Every transfer, the archive and the routing data included, that moves less than this has
    // stalled and fails as a network error, leaving nothing in the folder replaced.
    http::LowSpeedLimit low_speed{.bytes = 1024, .window = std::chrono::seconds{10}};
    // The release listing, a digest file or a ".sha256sum" file, from the request to the end of
    // the body, redirects included.
    std::chrono::milliseconds small_file{30000};
    // The release listing when an engine is installed already: the engine in place would do.
    std::chrono::milliseconds check{5000};
    // The whole routing-data refresh, both files and their sums: it runs beside a connection, and
    // a line slow enough to keep it going for longer would only keep it from ever finishing.
    std::chrono::milliseconds geo_refresh{std::chrono::minutes(10)};
    // A release's trial: its configuration test, as long as a Connect gives the engine in place for
    // its own. A trial that runs out of it proves nothing either way; the next one gets longer.
    std::chrono::milliseconds trial{30000};
};

// Where releases and routing data come from. Only tests pass other values, through
// `CoreManager::create`: whoever chooses these addresses chooses the program Velmora runs, so no
// setting or environment variable reaches them.
struct Sources {
    // The engine project's release listing; "?per_page=10" or "/latest" is appended.
    std::string releases_url = "https://api.github.com/repos/XTLS/Xray-core/releases";
    // The folder that serves geoip.dat, geosite.dat and their ".sha256sum" files.
    std::string geo_data_base = "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download";
    // Trust only this authority instead of the system's roots.
    std::optional<std::filesystem::path> ca_bundle;
    // The machine the engine is for, as uname(2) names it; none: this machine's.
    std::optional<std::string> machine;
    SizeLimits limits;
    TimeLimits times;
};

// The installer's context: the engine folder and one HTTP client (https only, the low-speed limit
// of `Sources::times` but no overall deadline, the caller's User-Agent). Copies share the client
// and may be used concurrently.
class CoreManager {
public:
    static CoreManager create(std::filesystem::path dir, std::string_view user_agent, Sources sources = {});

    const std::filesystem::path& dir() const { return dir_; }
    const http::Client& client() const { return client_; }
    const Sources& sources() const { return sources_; }

    // `name` joined to the engine folder.
    std::filesystem::path file(std::string_view name) const;

    // The engine document a release is tried on before it is placed: the one the caller is about to
    // run (a connection's, for its server), so that a release that cannot serve it never replaces
    // the engine that does. Empty: a document with one outbound of every kind Velmora writes.
    const std::string& trial_document() const { return trial_document_; }
    void set_trial_document(std::string document) { trial_document_ = std::move(document); }

private:
    CoreManager(std::filesystem::path dir, http::Client client, Sources sources);

    std::filesystem::path dir_;
    http::Client client_;
    Sources sources_;
    std::string trial_document_;
};

// The release chosen for installation.
struct EngineRelease {
    std::string tag;          // "tag_name"; becomes the content of VERSION
    std::string archive_url;  // the download address of Xray-linux-64.zip
    std::string digest_url;   // the download address of Xray-linux-64.zip.dgst
    bool operator==(const EngineRelease&) const = default;
};

// ---- the folder and the text rules ----

// xray, geoip.dat and geosite.dat all exist and are regular files (links followed).
bool is_installed(const CoreManager& manager);

// The trimmed content of VERSION; none when it is unreadable, not UTF-8 or blank.
std::optional<std::string> installed_version(const CoreManager& manager);

// Writes an empty core-checked, so that its modification time is now. Failures are ignored.
void touch_check_marker(const CoreManager& manager);

// True when `path` is missing, has no usable modification time, lies in the future or is at least
// `marker_max_age` old.
bool is_stale(const std::filesystem::path& path);

// "v26.7.11" -> (26, 7, 11): leading "v"s dropped, then three dot-separated decimal fields.
std::optional<std::array<std::uint32_t, 3>> parse_version(std::string_view tag);

// Whether the engine of this tag can route a tunnel (26.7.11 or newer).
bool supports_tunnel(std::string_view tag);

// The SHA-256 digest of a release's ".dgst" file (its SHA2-256 or SHA256 line), lower-case hex.
std::optional<std::string> parse_dgst(std::string_view text);

// The first word of a ".sha256sum" file when it is a SHA-256 digest, lower-case hex.
std::optional<std::string> parse_sha256sum(std::string_view text);

// ---- network operations ----

// The engine archive built for `machine` (as uname(2) names it); none where the engine project
// publishes no build this program can install.
std::optional<std::string_view> archive_for(std::string_view machine);

// The newest listed release that carries Xray-linux-64.zip (pre-releases only when allowed),
// with its digest file. Unreadable listings are CoreError::Network; no qualifying release or no
// digest file, CoreError::NoReleaseAsset. On a machine without a build (`archive_for`) nothing is
// fetched: CoreError::NoReleaseAsset names the machine's architecture. The listing must arrive within `deadline` (none: the
// small-file limit); a stalled one is CoreError::Network with NetworkReason::TimedOut.
boost::asio::awaitable<Result<EngineRelease>> fetch_release(
    const CoreManager& manager, bool allow_prerelease, std::optional<std::chrono::milliseconds> deadline = std::nullopt);

// Downloads, verifies and unpacks `release`, then writes VERSION (through VERSION.tmp, so that a
// failed write leaves the old content). `report_stage` is called on the awaiting coroutine, in
// step order. A failure removes download.zip.part. Abandoning it at an await stops the transfer,
// keeps the part file and leaves VERSION and core-checked alone.
boost::asio::awaitable<Result<void>> install(const CoreManager& manager, const EngineRelease& release,
                                             const ReportStage& report_stage);

// Makes sure an engine is installed and, at most once per `marker_max_age`, current, waiting for
// the download: what a connection without any engine needs. Returns the version now in effect. A failed check keeps an installed engine, and so does a failed update,
// which also counts as the day's check: only a missing engine makes this fail. Engine files in
// place, with or without VERSION, stay until a release has been tried and placed through the
// staging folder; a release refused here is never downloaded, also when nothing else is installed
// (CoreError::EngineCannotRun then). With an engine
// installed the listing gets the short check limit, and a check that stalled counts as the day's
// check too, so that a network that holds transfers open delays one connection a day at most.
boost::asio::awaitable<Result<std::string>> ensure_installed(const CoreManager& manager,
                                                             const ReportStage& report_stage);

// The daily check for a connection that already runs an engine: at most once per
// `marker_max_age`, a newer release is downloaded, verified and unpacked into the staging folder
// (its VERSION written last), never into the engine folder. Returns the tag staged; none when no
// engine is installed, the check is not due, the release is the installed one or one refused
// earlier (`refused_release`), or another update holds the folder's update lock. A failed, stalled or abandoned download counts as the day's
// check and leaves no staging folder; a failed listing counts only when it stalled. Failures are
// logged as warnings.
boost::asio::awaitable<Result<std::optional<std::string>>> stage_update(const CoreManager& manager);

// Whether a staged release waits to be put in place or refused: the staging folder holds its
// VERSION or its record (a placing cut short leaves the record until it is finished).
bool has_staged_release(const CoreManager& manager);

// Puts a staged release in place, only while no engine of ours runs from the folder. Blocking.
// The engine folder and the staging folder must be this user's own (they are made 0700), and each
// staged file is opened without following links and must be this user's own regular file matching
// the record. The staged engine must then pass its configuration test on the manager's trial
// document (`CoreManager::trial_document`) with its own routing data, or the release is refused
// (CoreError::EngineCannotRun naming it) and its tag remembered (`refused_release`); a document that
// the engine in place fails too is replaced by one of every outbound kind. A test that runs out of
// `times.trial` refuses nothing: the release stays staged for a test with twice the limit at the
// next placing, and after three such tests it is removed until another day's check. Then xray, geoip.dat and
// geosite.dat are renamed into the engine folder, each checked to be the very file that was
// checked, synced, then VERSION, synced, and the record, while the folder's lock is held. Before
// the first rename the release in place is kept whole in the previous release's folder (the way
// back) and the staging folder's placing marker is put on the disk. A placing cut short (a kill, a
// power cut) is finished here: once the marker is there, a file no longer staged counts as placed
// when the engine folder's one matches the record; before, a missing file refuses the release.
// Returns the tag now installed; none when nothing was staged or an update still fills the staging
// folder. Anything else is refused: the error says why, the staging folder is renamed aside and
// removed, and the engine in place stays; when a placing cut short can be neither finished nor
// kept apart from the release before it, VERSION is removed too, so that the folder counts as
// having no engine and the next preparation installs one whole. Placed or refused, the day counts
// as checked (core-checked).
Result<std::optional<std::string>> place_staged_release(const CoreManager& manager);

// The tag of the release an update replaced, kept in the previous release's folder while the new
// one has not yet started and listened; none.
std::optional<std::string> previous_release(const CoreManager& manager);

// A way back that a kill or a power cut cut short: the previous release's folder holds the placing
// marker. The next connection finishes it (`go_back_to_previous_release`) before anything else.
bool way_back_cut_short(const CoreManager& manager);

struct WayBack {
    std::string back;     // the release in place again
    std::string refused;  // the release it replaced, remembered as refused; empty when none was named
    bool operator==(const WayBack&) const = default;
};

// Puts the previous release back in place, as any release is placed: each file checked against its
// record, renamed in and checked to be that file, VERSION and then the record last, with a sync
// wherever a later step relies on an earlier one. The release it replaces is remembered as refused
// before the first rename (in the record that comes back, and in the one in place), and it is gone
// afterwards, as is the previous release's folder. Finishes a way back cut short. Only while no
// engine of ours runs from the folder. Blocking.
Result<WayBack> go_back_to_previous_release(const CoreManager& manager);

// The release in place has started and listened: the release it replaced is no longer needed and
// its folder is removed, with whatever an earlier removal left. Failures are logged. Blocking.
void release_served(const CoreManager& manager);

// Why `program version` shows that the engine cannot run: the system's words when it cannot be
// started for a reason of the file (missing, not executable, on a noexec mount, no program for
// this machine), or its exit code or signal with the first line it printed (the engine's own words,
// such as a processor it was not built for, as text::readable gives them). None when it answers
// with exit code 0, and when it does not answer within `limit`: a slow machine is no reason to
// replace an engine in place. Blocking; the run is killed at `limit`.
std::optional<std::string> version_fault(const std::filesystem::path& program, std::chrono::milliseconds limit);

// What a Connect finds of the engine in place.
enum class EngineState : std::uint8_t {
    runs,        // it answers `xray version` (or takes longer than the limit to)
    damaged,     // it differs from the record of its release, is not this user's own or fails
                 // without a record to tell why: installing it again may help
    cannot_run,  // it matches its record and still fails: installing it again would not help
};

struct EngineCheck {
    EngineState state = EngineState::runs;
    std::string why;      // damaged or cannot_run: what was found, in the system's or the engine's words
    bool usable = true;   // damaged: whether it may still be run as it is (this user's own and it answers)
};

// Checks the engine in place before a Connect runs it: this user's own regular file, its digest
// against the installed record (when the record names the release VERSION names), then a run of
// `xray version` within `limit`. A whole engine whose mode lost the owner's execute bit or gained
// others' write bits gets 0700 back. A folder without a record gets one once its engine runs.
// Blocking.
EngineCheck check_installed_engine(const CoreManager& manager, std::chrono::milliseconds limit = std::chrono::seconds(5));

// The release the installed record remembers as refused (it could not run here); none.
std::optional<std::string> refused_release(const CoreManager& manager);

// Remembers `tag` as refused in the installed record, which is made when missing.
Result<void> remember_refused_release(const CoreManager& manager, std::string_view tag);

// Installs the newest release again through the staging folder and puts it in place: a damaged
// engine in place, and VERSION naming it, stay until the whole replacement is placed. Returns the
// tag placed; none when the newest release is one refused earlier because it could not run here.
// A staged release that cannot run is refused (CoreError::EngineCannotRun), remembered and removed.
boost::asio::awaitable<Result<std::optional<std::string>>> reinstall(const CoreManager& manager,
                                                                     const ReportStage& report_stage);

struct TunnelSupport {
    std::string version;  // the engine version now in effect
    bool installed;       // whether this call installed it
    bool operator==(const TunnelSupport&) const = default;
};

// Makes sure the installed engine can route a tunnel, installing the newest release when it is
// older than 26.7.11: through the staging folder and its placing, as every update, so that the
// folder holds one whole release whenever it is cut short. CoreError::TunnelMode when even the
// newest one cannot; CoreError::EngineCannotRun when the newest was refused here, at once and
// without a download when it was refused before.
boost::asio::awaitable<Result<TunnelSupport>> ensure_tunnel_support(const CoreManager& manager,
                                                                    const ReportStage& report_stage);

// The SHA-256 digest (64 lower-case hex digits) of each file of a release, by file name.
using ReleaseDigests = std::map<std::string, std::string, std::less<>>;

// Unpacks xray (mode 0700), geoip.dat and geosite.dat from `archive` into `dir`, each through
// "<name>.tmp", synced, and a rename, while holding the folder's lock; the folder is synced last.
// Returns the digest of each file written. Each entry may unpack to no more
// than its declared size and its limit (the engine: `limits.archive`; each routing-data file:
// `limits.geo_data`). A declared size over the limit is refused before anything is replaced; an
// entry that inflates past either is CoreError::Archive, its temporary file removed. Blocking; the
// installer runs it on the blocking pool.
Result<ReleaseDigests> extract_engine(const std::filesystem::path& archive, const std::filesystem::path& dir,
                            const SizeLimits& limits);

enum class GeoRefresh {
    refreshed,        // both files replaced and geo-updated written
    already_running,  // another refresh holds the folder's refresh lock; nothing was done
};

// Refreshes geoip.dat and geosite.dat from the routing-data source, each streamed into
// "<name>.part" while it is hashed, checked against its ".sha256sum" and renamed into place, then
// writes an empty geo-updated. One refresh at a time per folder (its lock file); the whole of it
// within `times.geo_refresh`, or it fails as a time-out. Abandoning it at an await stops the
// transfer and removes the part file. Takes its own copy: it runs in the background.
boost::asio::awaitable<Result<GeoRefresh>> update_geo_data(CoreManager manager);

}  // namespace velmora::core_manager
