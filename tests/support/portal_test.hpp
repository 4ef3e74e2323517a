// Pieces shared by the portal request tests: the test catalogue and reading recorded options.
#pragma once

#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gio/gio.h>

namespace velmora::testing {

// Turns on the German test catalogue for the text domain "velmora" while it lives. The build root
// has no German locale, and gettext translates nothing in C or C.UTF-8; a copy of C.UTF-8 under the
// name de_DE.UTF-8 in a private LOCPATH folder serves.
class TestCatalogue {
public:
    explicit TestCatalogue(const std::filesystem::path& folder) {
        const char* built = std::getenv("VELMORA_TEST_CATALOGUE");
        const auto target = folder / "de" / "LC_MESSAGES";
        std::filesystem::create_directories(target);
        std::filesystem::copy_file(built ? built : "velmora-de.mo", target / "velmora.mo");
        std::filesystem::create_directories(folder / "locales");
        std::filesystem::copy("/usr/lib/locale/C.utf8", folder / "locales" / "de_DE.UTF-8",
                              std::filesystem::copy_options::recursive);
        ::setenv("LOCPATH", (folder / "locales").c_str(), 1);
        active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        bindtextdomain("velmora", folder.c_str());
        bind_textdomain_codeset("velmora", "UTF-8");
    }
    ~TestCatalogue() {
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
    }
    TestCatalogue(const TestCatalogue&) = delete;
    TestCatalogue& operator=(const TestCatalogue&) = delete;

    // Whether the locale could be switched.
    bool active() const { return active_; }

private:
    bool active_ = false;
};

// The type string of the option `key` of an a{sv}; "" when missing.
inline std::string option_type(GVariant* options, const char* key) {
    GVariant* value = g_variant_lookup_value(options, key, nullptr);
    if (!value) return "";
    std::string type = g_variant_get_type_string(value);
    g_variant_unref(value);
    return type;
}

// The option's value as GVariant text without type annotations; "" when missing.
inline std::string option_text(GVariant* options, const char* key) {
    GVariant* value = g_variant_lookup_value(options, key, nullptr);
    if (!value) return "";
    char* printed = g_variant_print(value, FALSE);
    std::string text = printed;
    g_free(printed);
    g_variant_unref(value);
    return text;
}

// The option's string value; "" when missing or not a string.
inline std::string option_string(GVariant* options, const char* key) {
    const char* value = nullptr;
    if (!g_variant_lookup(options, key, "&s", &value)) return "";
    return value;
}

}  // namespace velmora::testing
