// A test suite that shares one certificate authority, made once for all its tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "test_server.hpp"

namespace velmora::testing {

// Tests deriving from this share one TestPki per suite, made in a temporary directory named after
// the process id.
class PkiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<std::filesystem::path>(std::filesystem::temp_directory_path() /
                                                       ("velmora-pki-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*dir_);
        pki_ = std::make_unique<TestPki>(TestPki::make(*dir_));
    }
    // The directory is removed before pki_ is reset, so the files the TestPki refers to are
    // already gone.
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*dir_);
        pki_.reset();
        dir_.reset();
    }
    // Valid only between SetUpTestSuite and TearDownTestSuite, while pki_ is set.
    static const TestPki& pki() { return *pki_; }

private:
    static inline std::unique_ptr<std::filesystem::path> dir_;
    static inline std::unique_ptr<TestPki> pki_;
};

}  // namespace velmora::testing
