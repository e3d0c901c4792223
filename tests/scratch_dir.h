// A private, freshly made directory under the system's temporary directory,
// removed with everything in it when the owner goes away.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace rowpack_test {

class ScratchDir {
 public:
  // Windows has no mkdtemp: a random name is taken only if the directory did
  // not exist yet, which is as safe against tests running side by side.
  explicit ScratchDir(const std::string& prefix = "rowpack_") {
    std::random_device entropy;
    std::error_code ignored;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ignored);
    static constexpr char kHex[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      std::string name = prefix;
      for (unsigned bits = entropy(), i = 0; i < 8; ++i, bits >>= 4) name += kHex[bits & 0xf];
      const std::filesystem::path candidate = base / name;
      if (std::filesystem::create_directory(candidate, ignored)) dir_ = candidate.string();
    }
    // Throwing fails the test at once instead of letting it write elsewhere.
    if (dir_.empty()) throw std::runtime_error("no scratch directory in " + base.string());
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes `bytes` to the file `name` in the directory; returns its path.
  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::string dir_;
};

}  // namespace rowpack_test
