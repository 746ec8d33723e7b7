// Runs the system's b3sum as the independent oracle for hashes and output streams.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

namespace zlv::consensus::testing {

inline std::string write_temp(std::span<const std::uint8_t> bytes) {
  std::string path = std::string(ZLV_BINARY_DIR) + "/consensus-test-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return {};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return path;
}

// Raw output of `b3sum --raw [--keyed] --length len` over `input`; empty on failure.
inline std::vector<std::uint8_t> b3sum_raw(std::span<const std::uint8_t> input, std::size_t len,
                                           const std::array<std::uint8_t, 32>* key = nullptr) {
  const std::string in = write_temp(input);
  std::string key_file;
  std::string cmd = std::string(ZLV_B3SUM) + " --raw --length " + std::to_string(len);
  if (key != nullptr) {
    key_file = write_temp(*key);
    cmd += " --keyed";
  }
  cmd += " '" + in + "'";
  if (key != nullptr) cmd += " < '" + key_file + "'";
  std::vector<std::uint8_t> out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::uint8_t buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    if (::pclose(p) != 0) out.clear();
  }
  ::unlink(in.c_str());
  if (!key_file.empty()) ::unlink(key_file.c_str());
  return out;
}

}  // namespace zlv::consensus::testing
