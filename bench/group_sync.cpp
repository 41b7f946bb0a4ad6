// tagtrim_group_sync MODE JOBS FOLDERS FILES DIR: how long a batch takes to
// replace every file of a tree made by tagtrim_tree (DIR/dF/pageN.html, N
// from 0 to FILES - 1, in folder N % FOLDERS), for each way of making a
// group of new files durable. JOBS threads each take every JOBS-th file:
// read it, write its content into a new file beside it, and, every GROUP
// files, make the group's new files durable, rename each over its
// original, and sync the group's folders, as tagtrim-batch does:
//
//   fsync              fsync of each new file, in turn
//   fdatasync          fdatasync of each new file, in turn
//   start+fsync        each new file's writing started (sync_file_range)
//                      as soon as it is written, then each one's fsync
//   syncfs+fdatasync   one syncfs of the whole file system, then each new
//                      file's fdatasync, which finds little left to write
//                      but reports an error of its own file
//
// Timing only: no markup is removed, no lock taken, no identity checked.
// Prints the wall time, the system time, and the time spent making groups
// durable (per thread). Run it next to another writer (dd without a sync)
// to see what syncfs costs then.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t GROUP = 128;

enum class mode { fsync, fdatasync, start_then_fsync, syncfs_then_fdatasync };

using seconds = std::chrono::duration<double>;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "tagtrim_group_sync: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

struct new_file {
  unsigned folder = 0;
  int dir = -1;
  int original = -1;
  int fd = -1;
  std::string name;
  std::string target;
};

void worker(mode how, unsigned id, unsigned jobs, unsigned folders, std::size_t files,
            const std::string& root, double& durable) {
  std::vector<char> buffer(1 << 20);
  std::vector<new_file> group;
  const auto commit = [&] {
    const auto start = std::chrono::steady_clock::now();
    if (how == mode::syncfs_then_fdatasync && !group.empty() && ::syncfs(group.front().fd) != 0) {
      fail("syncfs");
    }
    for (const new_file& f : group) {
      const bool data_only = how == mode::fdatasync || how == mode::syncfs_then_fdatasync;
      if ((data_only ? ::fdatasync(f.fd) : ::fsync(f.fd)) != 0) fail(f.target);
    }
    durable += seconds(std::chrono::steady_clock::now() - start).count();
    std::set<unsigned> synced;
    for (const new_file& f : group) {
      if (::renameat(f.dir, f.name.c_str(), f.dir, f.target.c_str()) != 0) fail(f.target);
      ::close(f.fd);
      ::close(f.original);  // the replaced file goes here
    }
    for (const new_file& f : group) {  // each folder once for the group
      if (synced.insert(f.folder).second && ::fsync(f.dir) != 0) fail("folder");
      ::close(f.dir);
    }
    group.clear();
  };
  for (std::size_t i = id; i < files; i += jobs) {
    new_file f;
    f.folder = static_cast<unsigned>(i % folders);
    const std::string folder = root + "/d" + std::to_string(f.folder);
    f.target = "page" + std::to_string(i) + ".html";
    f.name = ".probe-" + std::to_string(i);
    f.dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f.dir < 0) fail(folder);
    f.original = ::openat(f.dir, f.target.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.original < 0) fail(f.target);
    const ssize_t size = ::read(f.original, buffer.data(), buffer.size());
    if (size < 0) fail(f.target);
    f.fd = ::openat(f.dir, f.name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (f.fd < 0 || ::write(f.fd, buffer.data(), static_cast<std::size_t>(size)) != size) fail(f.name);
    if (how == mode::start_then_fsync && ::sync_file_range(f.fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
      fail(f.name);
    }
    group.push_back(std::move(f));
    if (group.size() == GROUP) commit();
  }
  commit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs("usage: tagtrim_group_sync fsync|fdatasync|start+fsync|syncfs+fdatasync JOBS FOLDERS FILES DIR\n",
               stderr);
    return 2;
  }
  const std::string name = argv[1];
  mode how = mode::fsync;
  if (name == "fdatasync") {
    how = mode::fdatasync;
  } else if (name == "start+fsync") {
    how = mode::start_then_fsync;
  } else if (name == "syncfs+fdatasync") {
    how = mode::syncfs_then_fdatasync;
  } else if (name != "fsync") {
    std::fprintf(stderr, "tagtrim_group_sync: %s: unknown mode\n", argv[1]);
    return 2;
  }
  const auto jobs = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const auto folders = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  const std::size_t files = std::strtoul(argv[4], nullptr, 10);
  if (jobs == 0 || folders == 0) return 2;
  std::vector<double> durable(jobs);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (unsigned id = 0; id < jobs; ++id) {
    threads.emplace_back(worker, how, id, jobs, folders, files, std::string(argv[5]), std::ref(durable[id]));
  }
  for (std::thread& t : threads) t.join();
  const double wall = seconds(std::chrono::steady_clock::now() - start).count();
  rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  double spent = 0;
  for (double d : durable) spent += d;
  std::printf("%s wall %.3f s, system %.3f s, durable %.3f s per thread\n", argv[1], wall,
              static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6,
              spent / jobs);
  return 0;
}
