// tagtrim_group_sync MODE JOBS GROUP FILES DIR: how long making groups of
// new files durable takes, each way a batch could do it. JOBS threads each
// write their share of FILES new files of 2 to 60 KB (the sizes of the
// pages tree) into DIR, GROUP at a time, and make each group durable before
// the next:
//
//   fsync              fsync of each file of the group, in turn
//   fdatasync          fdatasync of each file of the group, in turn
//   syncfs+fdatasync   one syncfs of the file system, then each file's
//                      fdatasync (which then finds little left to write,
//                      and reports an error of its own file)
//   syncfs             one syncfs alone (its error names no file)
//
// Prints the wall time of the whole and the part of it spent making groups
// durable (summed over the threads, divided by JOBS). The files are removed
// at the end. Run it next to another writer to see what syncfs costs then.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class mode { fsync, fdatasync, syncfs_then_fdatasync, syncfs };

using seconds = std::chrono::duration<double>;

bool fail(const std::string& what) {
  std::fprintf(stderr, "tagtrim_group_sync: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

void worker(mode how, unsigned id, unsigned jobs, std::size_t group, std::size_t files,
            const std::string& dir, std::atomic<double>& durable) {
  std::string content(60'000, 'x');
  std::vector<int> fds;
  std::vector<std::string> names;
  std::uint64_t state = 0x9e3779b97f4a7c15u + id;
  double spent = 0;
  const auto flush = [&] {
    const auto start = std::chrono::steady_clock::now();
    if (how == mode::syncfs || how == mode::syncfs_then_fdatasync) {
      if (!fds.empty() && ::syncfs(fds.front()) != 0) fail("syncfs");
    }
    for (int fd : fds) {
      if (how == mode::fsync && ::fsync(fd) != 0) fail("fsync");
      if ((how == mode::fdatasync || how == mode::syncfs_then_fdatasync) && ::fdatasync(fd) != 0) {
        fail("fdatasync");
      }
    }
    spent += seconds(std::chrono::steady_clock::now() - start).count();
    for (int fd : fds) ::close(fd);
    fds.clear();
  };
  for (std::size_t i = id; i < files; i += jobs) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::size_t size = 2000 + state % 58'001;
    std::string name = dir + "/.probe-" + std::to_string(i);
    const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) fail(name);
    if (::write(fd, content.data(), size) != static_cast<ssize_t>(size)) fail(name);
    fds.push_back(fd);
    names.push_back(std::move(name));
    if (fds.size() == group) flush();
  }
  flush();
  for (const std::string& name : names) ::unlink(name.c_str());
  durable = durable + spent;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs("usage: tagtrim_group_sync fsync|fdatasync|syncfs+fdatasync|syncfs JOBS GROUP FILES DIR\n",
               stderr);
    return 2;
  }
  const std::string name = argv[1];
  mode how = mode::fsync;
  if (name == "fdatasync") {
    how = mode::fdatasync;
  } else if (name == "syncfs+fdatasync") {
    how = mode::syncfs_then_fdatasync;
  } else if (name == "syncfs") {
    how = mode::syncfs;
  } else if (name != "fsync") {
    std::fprintf(stderr, "tagtrim_group_sync: %s: unknown mode\n", argv[1]);
    return 2;
  }
  const unsigned jobs = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const std::size_t group = std::strtoul(argv[3], nullptr, 10);
  const std::size_t files = std::strtoul(argv[4], nullptr, 10);
  if (jobs == 0 || group == 0) return 2;
  std::atomic<double> durable{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (unsigned id = 0; id < jobs; ++id) {
    threads.emplace_back(worker, how, id, jobs, group, files, std::string(argv[5]), std::ref(durable));
  }
  for (std::thread& t : threads) t.join();
  std::printf("%.3f %.3f\n", seconds(std::chrono::steady_clock::now() - start).count(),
              durable.load() / jobs);
  return 0;
}
