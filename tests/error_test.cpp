/*
 * Tests of CoreError: each case in a table must render to one exact message, kind() numbers must
 * follow the order the variants are declared in, get_if must hand back only the variant that is
 * held, and streaming and fmt::format must give the same text as to_string. Together they fix the
 * user-visible wording and the numbering that other code may depend on.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace velmora;

// Besides the plain templates, the table checks that newlines and escape bytes in quoted values
// come out as visible backslash sequences, and that an empty payload still prints the prefix.
TEST(CoreError, DisplaysEveryVariantExactly) {
    struct Case { CoreError error; std::string text; };
    const Case cases[] = {
        {CoreError::UnsupportedScheme{"http"}, "unsupported link scheme `http`"},
        {CoreError::MalformedLink{"missing `://`"}, "malformed link: missing `://`"},
        {CoreError::io_errno("/a/b", ENOENT), "i/o error at /a/b: No such file or directory"},
        {CoreError::io_message("/x", "failed to write whole buffer"), "i/o error at /x: failed to write whole buffer"},
        {CoreError::json(JsonError{"missing field `version`", 1, 2}), "json error: missing field `version` at line 1 column 2"},
        {CoreError::json(JsonError{"invalid UTF-8", std::nullopt, std::nullopt}), "json error: invalid UTF-8"},
        {CoreError::Network{"timed out"}, "network error: timed out"},
        {CoreError::NoReleaseAsset{"Xray-linux-64.zip"}, "no Xray release asset for architecture `Xray-linux-64.zip`"},
        {CoreError::Checksum{"a.zip", "aa", "bb"}, "checksum mismatch for a.zip: expected aa, got bb"},
        {CoreError::Archive{"bad zip"}, "archive error: bad zip"},
        {CoreError::CoreMissing{}, "Xray core is not installed"},
        {CoreError::ConfigRejected{"line"}, "Xray rejected the configuration:\nline"},
        {CoreError::EngineExited{"exit code 1", "a\nb"}, "Xray exited unexpectedly (exit code 1):\na\nb"},
        {CoreError::StartTimeout{"127.0.0.1:2080"}, "Xray did not start listening on 127.0.0.1:2080 in time"},
        {CoreError::SystemProxy{"kwriteconfig not found"}, "system proxy error: kwriteconfig not found"},
        {CoreError::DBus{"no bus"}, "d-bus error: no bus"},
        {CoreError::Stats{"down"}, "stats error: down"},
        {CoreError::Latency{"h:1: timed out"}, "latency test failed: h:1: timed out"},
        {CoreError::Subscription{"empty response"}, "subscription error: empty response"},
        {CoreError::Clash{}, "the subscription server returned a Clash/YAML profile instead of share links"},
        {CoreError::TunnelMode{"no route"}, "tunnel mode: no route"},
        {CoreError::PermissionDismissed{}, "the permission request was dismissed"},
        {CoreError::CustomConfig{"x at line 1 column 1"}, "the custom configuration is not valid JSON: x at line 1 column 1"},
        {CoreError::EngineCannotRun{"Exec format error"}, "the Xray core cannot run on this machine: Exec format error"},
        // Values quoted from a link cannot break the log line they end up in.
        {CoreError::UnsupportedScheme{"x\ny"}, "unsupported link scheme `x\\ny`"},
        {CoreError::MalformedLink{"unknown security `a\x1b[31m`"}, "malformed link: unknown security `a\\x1b[31m`"},
        // An empty payload leaves the rest of the template in place.
        {CoreError::MalformedLink{""}, "malformed link: "},
    };
    // EXPECT rather than ASSERT, so a single run reports every mismatching case, not only the
    // first.
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(CoreError, KindsFollowTheVariantOrder) {
    EXPECT_EQ(CoreError(CoreError::UnsupportedScheme{}).kind(), CoreError::Kind::UnsupportedScheme);
    EXPECT_EQ(CoreError(CoreError::Clash{}).kind(), CoreError::Kind::Clash);
    // Pinning CustomConfig to 20 means that adding, removing or reordering variants ahead of it
    // fails here.
    EXPECT_EQ(static_cast<int>(CoreError(CoreError::CustomConfig{}).kind()), 20);
    const CoreError e = CoreError::Checksum{"f", "e", "a"};
    // ASSERT stops the test before the dereference on the next line could touch a null pointer.
    ASSERT_NE(e.get_if<CoreError::Checksum>(), nullptr);
    EXPECT_EQ(e.get_if<CoreError::Checksum>()->actual, "a");
    // A request for a variant other than the one held yields null rather than throwing.
    EXPECT_EQ(e.get_if<CoreError::Io>(), nullptr);
}

TEST(CoreError, IoPathWithInvalidUtf8ShowsReplacementCharacter) {
    // The literal is split so that b is not read as part of the \xFF hex escape. 0xFF is never
    // valid UTF-8, so it must be replaced while the bytes around it stay as they are.
    const CoreError e = CoreError::io_errno(std::string("/tmp/a\xFF" "b"), EACCES);
    EXPECT_EQ(e.to_string(), "i/o error at /tmp/a\xEF\xBF\xBD" "b: Permission denied");
    std::ostringstream out;
    // Streaming must not take a separate formatting path that could drift from to_string.
    out << e;
    EXPECT_EQ(out.str(), e.to_string());
    EXPECT_EQ(fmt::format("{}", e), e.to_string());
}
