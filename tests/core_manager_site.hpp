// A loopback HTTPS stand-in for the engine's release host and the routing-data host, with the
// archives and digest files those hosts serve, built at test time.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_manager.hpp"
#include "test_server.hpp"
#include "zip_builder.hpp"

namespace velmora::testing {

// The hex digest of `bytes` under `md`.
inline std::string hex_of(const EVP_MD* md, std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr);
    constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0xF];
    }
    return hex;
}

inline std::string sha256_of(std::string_view bytes) { return hex_of(EVP_sha256(), bytes); }

// A release's digest file as the engine project publishes it.
inline std::string dgst_for(std::string_view archive) {
    return "MD5= " + hex_of(EVP_md5(), archive) + "\nSHA1= " + hex_of(EVP_sha1(), archive) +
           "\nSHA2-256= " + hex_of(EVP_sha256(), archive) + "\nSHA2-512= " + hex_of(EVP_sha512(), archive) + "\n";
}

// What `xray version` prints for `tag` ("v26.7.11" prints 26.7.11).
inline std::string engine_banner(std::string_view tag) {
    const std::string version(tag.starts_with('v') ? tag.substr(1) : tag);
    return "Xray " + version + " (Xray, Penetrates Everything.) 5e0f2b9 (go1.24.6 linux/amd64)\n"
           "A unified platform for anti-censorship.\n";
}

// An executable that answers `xray version` and passes the configuration test (`run -test`) like
// the engine of `tag`; it cannot run anything.
inline std::string engine_script(std::string_view tag) {
    return "#!/bin/sh\nif [ \"$1\" = version ] || [ \"$1 $2\" = 'run -test' ]; then\ncat <<'EOF'\n" + engine_banner(tag) +
           "EOF\n[ \"$1\" = run ] && echo 'Configuration OK.'\nexit 0\nfi\necho 'Failed to start: not a real engine'\nexit 23\n";
}

inline std::string geo_bytes(std::string_view tag, std::string_view file) {
    return std::string(file) + " data of " + std::string(tag);
}

// The archive's real flat layout, plus `extra` entries.
inline std::vector<ZipEntry> engine_entries(std::string_view tag, std::vector<ZipEntry> extra = {}) {
    std::vector<ZipEntry> entries = {
        {"xray", engine_script(tag)},
        {"geoip.dat", geo_bytes(tag, "geoip.dat")},
        {"geosite.dat", geo_bytes(tag, "geosite.dat")},
        {"README.md", "# Project X\n"},
        {"LICENSE", "Mozilla Public License Version 2.0\n"},
    };
    for (auto& entry : extra) entries.push_back(std::move(entry));
    return entries;
}

inline std::string engine_zip(std::string_view tag) { return make_zip(engine_entries(tag)); }

class ReleaseSite {
public:
    struct Release {
        std::string tag;
        std::string archive;  // the archive's bytes
        bool prerelease = false;
        bool with_archive = true;
        bool with_digest = true;
        std::optional<std::string> digest_text;  // default: the four lines for `archive`
        std::optional<std::string> archive_url;  // default: this site, behind a redirect
    };
    struct Geo {
        std::string bytes;
        std::optional<std::string> sum_text;  // default: the digest, two spaces and the name
        unsigned status = 200;
    };

    static constexpr const char* listing_path = "/repos/XTLS/Xray-core/releases";

    explicit ReleaseSite(const TestPki& pki)
        : ca_file_(pki.ca_file),
          server_(TestServer::tls([this](const ReceivedRequest& r) { return handle(r); }, pki.server_cert_pem,
                                  pki.server_key_pem)) {}
    // The server's thread may still be answering a request a client gave up on (a stalled one);
    // it ends here, before the releases and routes its handler reads.
    ~ReleaseSite() { server_->stop(); }
    // The handler holds `this`.
    ReleaseSite(const ReleaseSite&) = delete;
    ReleaseSite& operator=(const ReleaseSite&) = delete;

    core_manager::Sources sources() const {
        return {.releases_url = server_->url(listing_path), .geo_data_base = server_->url("/geo"), .ca_bundle = ca_file_};
    }

    std::string url(std::string_view path) const { return server_->url(path); }
    std::vector<ReceivedRequest> requests() const { return server_->requests(); }
    // Replies to the request for `target` being sent now, and the most there were at once.
    std::size_t open_replies(const std::string& target) const { return server_->open_replies(target); }
    std::size_t peak_replies(const std::string& target) const { return server_->peak_replies(target); }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& request : server_->requests()) out.push_back(request.target);
        return out;
    }

    // Newest first.
    void publish(std::vector<Release> releases) {
        // Digest files are made once here, not on every request: hashing a large archive four
        // times would otherwise count against the installer in the benchmark.
        for (auto& release : releases) {
            if (!release.digest_text) release.digest_text = dgst_for(release.archive);
        }
        const std::lock_guard lock(mutex_);
        releases_ = std::move(releases);
    }
    void set_listing_text(std::optional<std::string> text, unsigned status = 200) {
        const std::lock_guard lock(mutex_);
        listing_text_ = std::move(text);
        listing_status_ = status;
    }
    void set_geo(const std::string& name, Geo geo) {
        const std::lock_guard lock(mutex_);
        geo_[name] = std::move(geo);
    }
    // How archive downloads are answered.
    void set_archive_reply(bool with_length, std::size_t piece = 0, std::chrono::milliseconds pause = {}) {
        const std::lock_guard lock(mutex_);
        archive_with_length_ = with_length;
        archive_piece_ = piece;
        archive_pause_ = pause;
    }

    // A fixed answer for one path.
    void route(const std::string& path, Reply reply) {
        const std::lock_guard lock(mutex_);
        routes_[path] = std::move(reply);
    }

    std::string download_url(const std::string& tag, const std::string& name) const {
        return server_->url("/XTLS/Xray-core/releases/download/" + tag + "/" + name);
    }

private:
    nlohmann::ordered_json person() const {
        return {{"login", "github-actions[bot]"}, {"id", 41898282}, {"type", "Bot"}, {"site_admin", false},
                {"avatar_url", "https://avatars.example/u/41898282"}};
    }

    nlohmann::ordered_json asset(const std::string& name, const std::string& download, std::size_t size, int id) const {
        return {{"url", server_->url("/api/assets/" + std::to_string(id))}, {"id", id}, {"node_id", "RA_kwDO" + std::to_string(id)},
                {"name", name}, {"label", nullptr}, {"uploader", person()}, {"content_type", "application/zip"},
                {"state", "uploaded"}, {"size", size}, {"digest", nullptr}, {"download_count", 12345},
                {"created_at", "2026-07-28T10:00:00Z"}, {"updated_at", "2026-07-28T10:05:00Z"},
                {"browser_download_url", download}};
    }

    nlohmann::ordered_json release_json(const Release& release) const {
        nlohmann::ordered_json assets = nlohmann::ordered_json::array();
        int id = 1000;
        // Other platforms' files come first, as in the real listing.
        for (const char* other : {"Xray-android-arm64-v8a.zip", "Xray-linux-32.zip", "Xray-linux-arm64-v8a.zip"}) {
            assets.push_back(asset(other, download_url(release.tag, other), 10, ++id));
            assets.push_back(asset(std::string(other) + ".dgst", download_url(release.tag, std::string(other) + ".dgst"), 10, ++id));
        }
        if (release.with_digest) {
            assets.push_back(asset("Xray-linux-64.zip.dgst", download_url(release.tag, "Xray-linux-64.zip.dgst"), 300, ++id));
        }
        if (release.with_archive) {
            assets.push_back(asset("Xray-linux-64.zip",
                                   release.archive_url.value_or(download_url(release.tag, "Xray-linux-64.zip")),
                                   release.archive.size(), ++id));
        }
        assets.push_back(asset("Xray-windows-64.zip", download_url(release.tag, "Xray-windows-64.zip"), 10, ++id));
        std::string body;
        for (int i = 0; i < 200; ++i) body += "* Fix " + std::to_string(i) + ": routing — «détails» and `code`\r\n";
        return {{"url", server_->url("/api/releases/1")}, {"html_url", "https://example.invalid/releases/" + release.tag},
                {"id", 230000000}, {"author", person()}, {"node_id", "RE_kwDO"}, {"tag_name", release.tag},
                {"target_commitish", "main"}, {"name", "Xray-core " + release.tag}, {"draft", false},
                {"immutable", false}, {"prerelease", release.prerelease}, {"created_at", "2026-07-28T09:00:00Z"},
                {"published_at", "2026-07-28T09:30:00Z"}, {"assets", assets}, {"tarball_url", nullptr},
                {"body", body}, {"reactions", {{"+1", 40}, {"rocket", 7}, {"total_count", 47}}}, {"mentions_count", 3},
                {"score", 1.5}};
    }

    const Release* find(const std::string& tag) const {
        for (const auto& release : releases_) {
            if (release.tag == tag) return &release;
        }
        return nullptr;
    }

    Reply handle(const ReceivedRequest& request) {
        const std::lock_guard lock(mutex_);
        const std::string& target = request.target;
        if (const auto it = routes_.find(target); it != routes_.end()) return it->second;
        const std::string listing = listing_path;
        if (target == listing + "?per_page=10" || target == listing + "/latest") {
            if (listing_text_) return Reply{.status = listing_status_, .body = *listing_text_};
            if (target.ends_with("/latest")) {
                for (const auto& release : releases_) {
                    if (!release.prerelease) return Reply{.body = release_json(release).dump()};
                }
                return Reply{.status = 404, .body = R"({"message":"Not Found"})"};
            }
            nlohmann::ordered_json all = nlohmann::ordered_json::array();
            for (const auto& release : releases_) all.push_back(release_json(release));
            return Reply{.headers = {{"Content-Type", "application/json; charset=utf-8"}}, .body = all.dump(1)};
        }
        const std::string download = "/XTLS/Xray-core/releases/download/";
        if (target.starts_with(download)) {
            // The release host sends every asset on to its storage host.
            return Reply{.status = 302, .headers = {{"Location", server_->url("/objects/" + target.substr(download.size()))}}};
        }
        if (target.starts_with("/objects/")) {
            const std::string rest = target.substr(9);
            const std::string tag = rest.substr(0, rest.find('/'));
            const std::string name = rest.substr(rest.find('/') + 1);
            const Release* release = find(tag);
            if (release == nullptr) return Reply{.status = 404};
            if (name == "Xray-linux-64.zip.dgst") return Reply{.body = *release->digest_text};
            if (name == "Xray-linux-64.zip") {
                Reply reply{.body = release->archive, .piece = archive_piece_, .pause = archive_pause_};
                reply.until_close = !archive_with_length_;
                return reply;
            }
            return Reply{.status = 404};
        }
        if (target.starts_with("/geo/")) {
            std::string name = target.substr(5);
            const bool sum = name.ends_with(".sha256sum");
            if (sum) name.resize(name.size() - 10);
            const auto it = geo_.find(name);
            if (it == geo_.end()) return Reply{.status = 404};
            const Geo& geo = it->second;
            if (geo.status != 200 && !sum) return Reply{.status = geo.status};
            if (sum) return Reply{.body = geo.sum_text.value_or(sha256_of(geo.bytes) + "  " + name + "\n")};
            return Reply{.body = geo.bytes};
        }
        return Reply{.status = 404};
    }

    std::filesystem::path ca_file_;
    mutable std::mutex mutex_;
    std::vector<Release> releases_;
    std::optional<std::string> listing_text_;
    unsigned listing_status_ = 200;
    std::map<std::string, Geo> geo_;
    std::map<std::string, Reply> routes_;
    bool archive_with_length_ = true;
    std::size_t archive_piece_ = 0;
    std::chrono::milliseconds archive_pause_{0};
    // Last: made once everything its handler reads is there, and gone before any of it.
    std::unique_ptr<TestServer> server_;
};

}  // namespace velmora::testing
