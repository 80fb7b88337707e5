#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vostrel_auth::testing {

// A file in the test's temporary directory, removed when it goes out of scope (some hold a
// private key).
struct TempFile {
  TempFile(const std::string& name, const std::string& content)
      : path(::testing::TempDir() + std::to_string(getpid()) + "_" + name) {
    std::ofstream(path) << content;
  }
  ~TempFile() { std::remove(path.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string path;
};

}  // namespace vostrel_auth::testing
