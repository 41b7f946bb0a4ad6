#include "attributes.hpp"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys.hpp"

namespace tagtrim {

namespace {

constexpr char ACCESS_ACL[] = "system.posix_acl_access";
constexpr char CAPABILITIES[] = "security.capability";

// A file system that keeps no extended attributes has none to copy.
bool unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// Errors that say this process or this file system cannot set or remove
// the attribute, not that anything else went wrong.
bool refused(int error) {
  return error == EPERM || error == EACCES || unsupported(error) || error == EINVAL ||
         error == E2BIG || error == ERANGE;
}

// Reads what `call(buffer, size)` gives into `out`, asking its size first
// (`call(nullptr, 0)`) and again if it grew meanwhile; returns 0 or errno.
template <typename Call>
int read_sized(std::string& out, Call call) {
  for (;;) {
    ssize_t size = call(nullptr, 0);
    if (size >= 0) {
      out.resize(static_cast<std::size_t>(size));
      if (size == 0) return 0;
      size = call(out.data(), out.size());
      if (size >= 0) {
        out.resize(static_cast<std::size_t>(size));
        return 0;
      }
      if (errno == ERANGE) continue;  // it grew meanwhile
    }
    return errno;
  }
}

int list(int fd, std::vector<std::string>& names) {
  names.clear();
  std::string buffer;
  const int err = read_sized(
      buffer, [fd](char* to, std::size_t size) { return sys::flistxattr(fd, to, size); });
  if (err != 0) return unsupported(err) ? 0 : err;
  for (std::size_t at = 0; at < buffer.size();) {
    const std::size_t end = buffer.find('\0', at);
    names.emplace_back(buffer, at, end - at);
    at = end == std::string::npos ? buffer.size() : end + 1;
  }
  return 0;
}

// The value of `name`, or `present` false when the file has it no longer.
int get(int fd, const std::string& name, std::string& value, bool& present) {
  const int err = read_sized(value, [fd, &name](char* to, std::size_t size) {
    return sys::fgetxattr(fd, name.c_str(), to, size);
  });
  present = err != ENODATA;
  return present ? err : 0;
}

}  // namespace

int copy_attributes(int from, int to, bool& reproduced) {
  reproduced = true;
  std::vector<std::string> wanted;
  std::vector<std::string> inherited;
  if (int err = list(from, wanted)) return err;
  std::erase(wanted, CAPABILITIES);
  if (int err = list(to, inherited)) return err;
  for (const std::string& name : inherited) {
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) continue;
    if (sys::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) {
      if (!refused(errno)) return errno;
      reproduced = false;
      return 0;
    }
  }
  for (const std::string& name : wanted) {
    std::string value;
    bool present = false;
    if (int err = get(from, name, value, present)) return err;
    if (!present) continue;
    if (sys::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) {
      if (!refused(errno)) return errno;
      reproduced = false;
      return 0;
    }
  }
  return 0;
}

int read_attributes(int fd, attribute_list& out) {
  out.clear();
  std::vector<std::string> names;
  if (int err = list(fd, names)) return err;
  std::sort(names.begin(), names.end());
  for (std::string& name : names) {
    std::string value;
    bool present = false;
    if (int err = get(fd, name, value, present)) return err;
    if (present) out.emplace_back(std::move(name), std::move(value));
  }
  return 0;
}

int same_acl(int from, int to, bool& same) {
  same = true;
  std::string wanted;
  std::string got;
  bool wanted_present = false;
  bool got_present = false;
  if (int err = get(from, ACCESS_ACL, wanted, wanted_present)) return unsupported(err) ? 0 : err;
  if (int err = get(to, ACCESS_ACL, got, got_present)) return unsupported(err) ? 0 : err;
  same = wanted_present == got_present && wanted == got;
  return 0;
}

}  // namespace tagtrim
