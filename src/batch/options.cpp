/*
 * Turns the arguments into an options in one pass from left to right, ending at the first one that
 * is wrong; what was set before it stays in the result. Each argument is either an operand or is
 * tried against the options in a fixed order. The position is shared between the loop in parse and
 * value_of, which moves it on when an option's value is the following argument. Option names are
 * widened to the platform's path character before they are compared, and values go back to bytes
 * for parsing numbers and for messages.
 */
#include "options.hpp"

#include <charconv>

#include "message.hpp"

namespace tagtrim::batch {

namespace {

// Converts one char at a time, which is enough for the plain ASCII literals it is given here.
path_string widen(const char* text) { return path_string(text, text + std::char_traits<char>::length(text)); }

bool starts_with(const path_string& text, const char* prefix) {
  // compare cuts the length to what the text has, so a text shorter than the prefix is simply
  // unequal.
  return text.compare(0, std::char_traits<char>::length(prefix), widen(prefix)) == 0;
}

// The whole text must be one decimal number that fits: "12x" stops at the x and is refused, as are
// "", "-1" and an overflow. Zero is accepted, and count changes only on success.
bool parse_count(const path_string& text, std::size_t& count) {
  const std::string digits = path_bytes(text.c_str());
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return false;
  count = value;
  return true;
}

// As parse_count, but zero is refused too, because 0 in options::jobs means one worker for each
// core.
bool parse_jobs(const path_string& text, unsigned& jobs) {
  const std::string digits = path_bytes(text.c_str());
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value == 0) return false;
  jobs = value;
  return true;
}

// An option that takes no value: whether `arg` is one, then set in `out`.
bool parse_flag(const path_string& arg, options& out) {
  if (arg == widen("--color") || arg == widen("--colour")) {
    out.colour = options::when::always;  // as git takes it alone
  } else if (arg == widen("--diff")) {
    out.diff = true;
    out.check = true;
  } else if (arg == widen("--one-file-system") || arg == widen("-x")) {
    out.one_file_system = true;
  } else if (arg == widen("--no-ignore")) {
    out.no_ignore = true;
  } else if (arg == widen("--no-ignore-vcs")) {
    out.no_ignore_vcs = true;
  } else if (arg == widen("--check")) {
    out.check = true;
  } else if (arg == widen("--quiet") || arg == widen("-q")) {
    out.quiet = true;
  } else if (arg == widen("--help") || arg == widen("-h")) {
    out.help = true;
  } else if (arg == widen("--version")) {
    out.version = true;
  } else {
    return false;
  }
  return true;
}

// The WHEN of --color=WHEN: the error, or "".
std::string parse_colour(const path_string& when, options& out) {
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
  return "";
}

}  // namespace

namespace {

// The arguments, one at a time: an option's value may be the next one.
struct arguments {
  int argc;
  path_char** argv;
  int i;

  // An option that takes a value: "--name=value" or "--name value", 1; -1
  // when the value is missing; 0 when `arg` is not `long_name`.
  int value_of(const path_string& arg, const char* long_name, path_string& value) {
    const path_string name = widen(long_name);
    if (arg == name) {
      if (i + 1 >= argc) return -1;
      // Moves the loop in parse past the value, so that it is not read again as an argument. The
      // value is taken whatever it looks like: "--jobs --diff" gives "--diff" as the number of
      // jobs, which parse_jobs then refuses.
      value = argv[++i];
      return 1;
    }
    // The '=' right after the name keeps "--exclude-dir=x" from being taken for "--exclude". With
    // nothing after the '=', the value is empty but not missing.
    if (starts_with(arg, long_name) && arg.size() > name.size() && arg[name.size()] == '=') {
      value = arg.substr(name.size() + 1);
      return 1;
    }
    return 0;
  }

  // As value_of, for an option with a short name too: also "-xN", "-x N".
  int value_of(const path_string& arg, const char* long_name, const char* short_name,
               path_string& value) {
    int got = value_of(arg, long_name, value);
    if (got == 0) got = value_of(arg, short_name, value);
    // "-j8" gives "8". A bare "-j" was settled by the call above, so something follows the letter
    // here; reading arg[1] relies on parse having passed on anything shorter than two characters.
    if (got == 0 && arg[1] == path_char(short_name[1])) {
      value = arg.substr(2);
      got = 1;
    }
    return got;
  }
};

std::string needs_argument(const path_string& arg) {
  return "option '" + printable(path_bytes(arg.c_str())) + "' requires an argument";
}

}  // namespace

std::string parse(int argc, path_char** argv, options& out) {
  bool operands_only = false;
  for (arguments args{argc, argv, 1}; args.i < argc; ++args.i) {
    const path_string arg = argv[args.i];
    // A lone "-" is an operand, standing for standard input, and so is an empty argument.
    if (operands_only || arg.size() < 2 || arg[0] != '-') {
      out.files.push_back(arg);
      continue;
    }
    if (arg == widen("--")) {
      operands_only = true;
      continue;
    }
    path_string value;
    // Both are tried before the chain below, on the same copy of the argument. At most one can
    // match, so the position moves once at most, and a miss leaves value untouched.
    const int jobs = args.value_of(arg, "--jobs", "-j", value);
    const int unified = args.value_of(arg, "--unified", "-U", value);
    const auto pattern_of = [&](const char* long_name, std::vector<path_string>& into) -> int {
      const int got = args.value_of(arg, long_name, value);
      // These options may be repeated, each adding one more pattern.
      if (got > 0) into.push_back(value);
      return got;
    };
    int got = 0;
    if (unified != 0) {
      if (unified < 0) return needs_argument(arg);
      if (!parse_count(value, out.context)) {
        return "invalid number of context lines: '" + printable(path_bytes(value.c_str())) + "'";
      }
    } else if (parse_flag(arg, out)) {
      continue;
    } else if (starts_with(arg, "--color=") || starts_with(arg, "--colour=")) {
      std::string error = parse_colour(arg.substr(arg.find('=') + 1), out);
      if (!error.empty()) return error;
    } else if ((got = args.value_of(arg, "--files0-from", value)) != 0) {
      if (got < 0) return "option '--files0-from' requires an argument";
      out.has_files0_from = true;
      out.files0_from = value;
    } else if ((got = pattern_of("--include", out.include)) != 0 ||
               (got = pattern_of("--exclude-dir", out.exclude_dir)) != 0 ||
               (got = pattern_of("--exclude", out.exclude)) != 0) {
      if (got < 0) return "option '" + path_bytes(arg.c_str()) + "' requires an argument";
    } else if (jobs != 0) {
      if (jobs < 0) return needs_argument(arg);
      if (!parse_jobs(value, out.jobs)) {
        return "invalid number of jobs: '" + printable(path_bytes(value.c_str())) + "'";
      }
    } else if (arg[1] == '-') {
      return "unrecognized option '" + printable(path_bytes(arg.c_str())) + "'";
    } else {
      // Short flags cannot be joined: "-qh" equals no flag, so it ends here and is refused with
      // 'q' named.
      return "invalid option -- '" + printable(path_bytes(arg.substr(1, 1).c_str())) + "'";
    }
  }
  // Checked after the loop, since the list and the operand may come in either order; both would
  // read the same stream.
  if (out.has_files0_from && out.files0_from == widen("-")) {
    for (const path_string& file : out.files) {
      if (file == widen("-")) return "standard input cannot be both a file and the list of files";
    }
  }
  return "";
}

}  // namespace tagtrim::batch
