// Files for the Windows tests: a page with CR LF line ends and what it
// becomes, and the reading, writing and listing of files the tests make.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace win32_files {

namespace fs = std::filesystem;

// Line ends as Windows text files have them: CR LF, each read as LF.
inline const std::string OLD = "<font size=2>Hello</font>,\r\n<small>world</small>\r\n";
inline const std::string NEW = "Hello,\r\nworld\r\n";

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folders on the way are made where missing.
inline void write_file(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// The names in a folder, sorted.
inline std::vector<std::wstring> names_in(const fs::path& dir) {
  std::vector<std::wstring> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().wstring());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace win32_files
