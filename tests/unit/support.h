// Shared pieces of the unit tests: a logger that keeps records, and a
// temporary working directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"

namespace converter::testing {

struct CapturedRecord {
  log::Level level;
  std::string target;
  std::string message;
};

// Installs itself for its lifetime and keeps every record at Info and above.
class CaptureLogger : public log::Logger {
 public:
  CaptureLogger() { log::set_logger(this, log::Level::Info); }
  ~CaptureLogger() override { log::set_logger(nullptr, log::Level::Off); }
  void log(const log::Record& r) override {
    records.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.message);
    return out;
  }
  std::vector<CapturedRecord> records;
};

// A fresh directory that is the working directory for the test's lifetime.
class TempDir {
 public:
  TempDir() : previous_(std::filesystem::current_path()) {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("converter-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
    std::filesystem::current_path(path_);
  }
  ~TempDir() {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace converter::testing
