#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

// Runs each test in a fresh directory under the system temporary directory,
// so relative paths such as "./ini/42.ini" see only what the test creates.
// The old working directory comes back and the directory goes away in
// TearDown, also when many tests run in one process.
template <typename Base = ::testing::Test>
class InTempDir : public Base {
protected:
    void SetUp() override
    {
        old_dir_ = std::filesystem::current_path();
        std::string name = (std::filesystem::temp_directory_path() / "fentra-cfg-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        dir_ = name;
        std::filesystem::current_path(dir_);
    }

    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::current_path(old_dir_, ec);
        EXPECT_FALSE(ec) << ec.message();
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }

    // Writes text to a path relative to the test directory, making its
    // parent directories.
    static void WriteFile(const std::string& path, const std::string& text)
    {
        const std::filesystem::path p(path);
        if (p.has_parent_path())
            std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
        ASSERT_TRUE(out.good()) << path;
    }

private:
    std::filesystem::path old_dir_;
    std::filesystem::path dir_;
};
