// A private temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::testing {

class TempDir {
public:
    // mkdtemp fills in the six X characters in place, so the pattern is kept in a writable string
    // and passed by its data() buffer.
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing; a folder that cannot be
        // removed is left behind silently.
        std::filesystem::remove_all(path_, ignored);
    }
    // Copying is deleted so that only one object removes the folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    // The temporary stream truncates any existing file before writing.
    std::ofstream(path, std::ios::binary) << bytes;
}

// With VELMORA_TEST_DATA unset, test_data("a.json") gives "tests/data/a.json", resolved against
// the current working directory.
inline std::filesystem::path test_data(const std::string& relative) {
    const char* root = std::getenv("VELMORA_TEST_DATA");
    return std::filesystem::path(root ? root : "tests/data") / relative;
}

}  // namespace velmora::testing
