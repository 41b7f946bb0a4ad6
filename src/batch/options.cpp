#include "options.hpp"

#include <charconv>

#include "message.hpp"

namespace tagtrim::batch {

namespace {

path_string widen(const char* text) { return path_string(text, text + std::char_traits<char>::length(text)); }

bool starts_with(const path_string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), widen(prefix)) == 0;
}

bool parse_count(const path_string& text, std::size_t& count) {
  const std::string digits = path_bytes(text.c_str());
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return false;
  count = value;
  return true;
}

bool parse_jobs(const path_string& text, unsigned& jobs) {
  const std::string digits = path_bytes(text.c_str());
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value == 0) return false;
  jobs = value;
  return true;
}

}  // namespace

std::string parse(int argc, path_char** argv, options& out) {
  bool operands_only = false;
  for (int i = 1; i < argc; ++i) {
    const path_string arg = argv[i];
    if (operands_only || arg.size() < 2 || arg[0] != '-') {
      out.files.push_back(arg);
      continue;
    }
    if (arg == widen("--")) {
      operands_only = true;
      continue;
    }
    // An option that takes a value: "--name=value", "--name value", or for
    // a short one "-jN" and "-j N".
    const auto value_of = [&](const char* long_name, path_string& value) -> int {
      const path_string name = widen(long_name);
      if (arg == name) {
        if (i + 1 >= argc) return -1;
        value = argv[++i];
        return 1;
      }
      if (starts_with(arg, long_name) && arg.size() > name.size() && arg[name.size()] == '=') {
        value = arg.substr(name.size() + 1);
        return 1;
      }
      return 0;
    };
    path_string value;
    int jobs = value_of("--jobs", value);
    if (jobs == 0) jobs = value_of("-j", value);
    if (jobs == 0 && arg[1] == 'j') {  // "-jN"
      value = arg.substr(2);
      jobs = 1;
    }
    const auto pattern_of = [&](const char* long_name, std::vector<path_string>& into) -> int {
      const int got = value_of(long_name, value);
      if (got > 0) into.push_back(value);
      return got;
    };
    int unified = value_of("--unified", value);
    if (unified == 0) unified = value_of("-U", value);
    if (unified == 0 && arg[1] == 'U') {  // "-UN"
      value = arg.substr(2);
      unified = 1;
    }
    int got = 0;
    if (unified != 0) {
      if (unified < 0) {
        return "option '" + printable(path_bytes(arg.c_str())) + "' requires an argument";
      }
      if (!parse_count(value, out.context)) {
        return "invalid number of context lines: '" + printable(path_bytes(value.c_str())) + "'";
      }
    } else if (arg == widen("--color") || arg == widen("--colour")) {
      out.colour = options::when::always;  // as git takes it alone
    } else if (starts_with(arg, "--color=") || starts_with(arg, "--colour=")) {
      const path_string when = arg.substr(arg.find('=') + 1);
      if (when == widen("auto")) {
        out.colour = options::when::automatic;
      } else if (when == widen("always")) {
        out.colour = options::when::always;
      } else if (when == widen("never")) {
        out.colour = options::when::never;
      } else {
        return "invalid argument '" + printable(path_bytes(when.c_str())) +
               "' for '--color': auto, always or never";
      }
    } else if (arg == widen("--diff")) {
      out.diff = true;
      out.check = true;
    } else if ((got = value_of("--files0-from", value)) != 0) {
      if (got < 0) return "option '--files0-from' requires an argument";
      out.has_files0_from = true;
      out.files0_from = value;
    } else if ((got = pattern_of("--include", out.include)) != 0 ||
               (got = pattern_of("--exclude-dir", out.exclude_dir)) != 0 ||
               (got = pattern_of("--exclude", out.exclude)) != 0) {
      if (got < 0) return "option '" + path_bytes(arg.c_str()) + "' requires an argument";
    } else if (jobs != 0) {
      if (jobs < 0) {
        return "option '" + printable(path_bytes(arg.c_str())) + "' requires an argument";
      }
      if (!parse_jobs(value, out.jobs)) {
        return "invalid number of jobs: '" + printable(path_bytes(value.c_str())) + "'";
      }
    } else if (arg == widen("--one-file-system") || arg == widen("-x")) {
      out.one_file_system = true;
    } else if (arg == widen("--check")) {
      out.check = true;
    } else if (arg == widen("--quiet") || arg == widen("-q")) {
      out.quiet = true;
    } else if (arg == widen("--help") || arg == widen("-h")) {
      out.help = true;
    } else if (arg == widen("--version")) {
      out.version = true;
    } else if (arg[1] == '-') {
      return "unrecognized option '" + printable(path_bytes(arg.c_str())) + "'";
    } else {
      return "invalid option -- '" + printable(path_bytes(arg.substr(1, 1).c_str())) + "'";
    }
  }
  if (out.has_files0_from && out.files0_from == widen("-")) {
    for (const path_string& file : out.files) {
      if (file == widen("-")) return "standard input cannot be both a file and the list of files";
    }
  }
  return "";
}

}  // namespace tagtrim::batch
