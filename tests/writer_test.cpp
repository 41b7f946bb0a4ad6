// Writing behind the passes: what is handed over comes out in the file in
// the order it was handed, whole, from a thread of its own that takes no
// signal meant for the process; a write that fails is the error of every
// call after it, with nothing written past it.
#include "writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ending_signals.hpp"
#include "support.hpp"
#include "sys.hpp"
#include "sys_fault.hpp"

namespace {

using fault::role;
using support::read_file;
using support::temp_dir;
using tagtrim::write_behind;

class WriteBehind : public testing::Test {
 protected:
  WriteBehind() {
    tagtrim::set_write_behind_from(0);
    fd = tagtrim::sys::openat(AT_FDCWD, (dir / "result").c_str(),
                              O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600, role::new_file);
    EXPECT_GE(fd, 0) << std::strerror(errno);
  }
  ~WriteBehind() override {
    tagtrim::set_write_behind_from(tagtrim::WRITE_BEHIND_FROM);
    fault::reset();
    tagtrim::sys::close(fd);
  }

  // Piece `n` of `size` bytes: each differs from the next, so that a piece
  // written twice, lost, or overwritten while it waits shows.
  static std::string piece(std::size_t n, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (n * 7 + i) % 26);
    return bytes;
  }

  // Hands `count` pieces over, each filled into the buffer the last call
  // gave back; returns the first error, of a write or of the finish, and
  // what was handed over before it, in `handed`.
  int write_pieces(write_behind& writer, std::size_t count, std::size_t size, std::string& handed) {
    write_behind::buffer bytes(new char[size]);
    for (std::size_t n = 0; n < count; ++n) {
      const std::string next = piece(n, size);
      std::memcpy(bytes.get(), next.data(), size);
      if (int err = writer.write(bytes, size)) return err;
      EXPECT_TRUE(bytes != nullptr);
      handed += next;
    }
    return writer.finish();
  }

  temp_dir dir;
  int fd = -1;
};

struct shape {
  const char* name;
  std::size_t count;
  std::size_t size;
  std::size_t short_writes;  // 0: whole
  int slow_ms;               // each write waits this long first: a slow disk
};

void PrintTo(const shape& s, std::ostream* out) { *out << s.name; }

class WriteBehindShapes : public WriteBehind, public testing::WithParamInterface<shape> {};

TEST_P(WriteBehindShapes, WritesEveryPieceOnceInOrder) {
  const shape& s = GetParam();
  if (s.short_writes > 0) fault::limit_writes(s.short_writes);
  if (s.slow_ms > 0) fault::delay("write", role::new_file, std::chrono::milliseconds(s.slow_ms));
  write_behind writer(fd, s.size, 1 << 20);
  std::string handed;
  ASSERT_EQ(write_pieces(writer, s.count, s.size, handed), 0);
  EXPECT_EQ(writer.written(), s.count * s.size);
  EXPECT_TRUE(read_file(dir / "result") == handed);
}

INSTANTIATE_TEST_SUITE_P(
    Each, WriteBehindShapes,
    testing::Values(shape{"none", 0, 64, 0, 0}, shape{"one", 1, 64, 0, 0},
                    shape{"many_small", 2000, 7, 0, 0}, shape{"large", 24, 1 << 20, 0, 0},
                    shape{"short_writes", 300, 1000, 3, 0},
                    // The caller outruns the disk: it waits for a buffer.
                    shape{"slow_disk", 12, 4096, 0, 2}),
    [](const testing::TestParamInfo<shape>& info) { return std::string(info.param.name); });

// What comes before the bytes a thread is started for is written by the
// caller, as it is handed over; the rest behind, by the thread.
TEST_F(WriteBehind, WritesTheStartItselfAndTheRestOnItsThread) {
  tagtrim::set_write_behind_from(300);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<bool> by_caller;
  fault::before_each([&](const char* call, role on) {
    if (std::strcmp(call, "write") == 0 && on == role::new_file) {
      by_caller.push_back(std::this_thread::get_id() == caller);
    }
  });
  write_behind writer(fd, 100, 1 << 20);
  std::string handed;
  ASSERT_EQ(write_pieces(writer, 8, 100, handed), 0);
  fault::before_each({});
  EXPECT_EQ(by_caller, (std::vector<bool>{true, true, true, false, false, false, false, false}));
  EXPECT_TRUE(read_file(dir / "result") == handed);
}

// The write of each piece fails in turn: that error comes out of a later
// call, every call after it says it too, and the file holds exactly the
// pieces before the one that failed.
TEST_F(WriteBehind, EachWriteFailingInTurnIsTheErrorAndNothingAfterIsWritten) {
  constexpr std::size_t COUNT = 12;
  constexpr std::size_t SIZE = 100;
  for (std::size_t k = 0; k < COUNT; ++k) {
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    fault::fail("write", role::new_file, EIO, static_cast<int>(k), 1);
    write_behind writer(fd, SIZE, 1 << 20);
    std::string handed;
    EXPECT_EQ(write_pieces(writer, COUNT, SIZE, handed), EIO) << "write " << k;
    write_behind::buffer more(new char[SIZE]);
    std::memset(more.get(), 'z', SIZE);
    EXPECT_EQ(writer.write(more, SIZE), EIO) << "write " << k;
    EXPECT_EQ(writer.finish(), EIO) << "write " << k;
    std::string before;
    for (std::size_t n = 0; n < k; ++n) before += piece(n, SIZE);
    EXPECT_TRUE(read_file(dir / "result") == before) << "write " << k;
    EXPECT_EQ(writer.written(), k * SIZE) << "write " << k;
    fault::reset();
  }
}

// The disk is asked to start writing each time a step more is written, and
// a refusal of that is the error too.
TEST_F(WriteBehind, HandsEachStepToTheDiskAndItsRefusalIsTheError) {
  {
    write_behind writer(fd, 1000, 4000);
    std::string handed;
    ASSERT_EQ(write_pieces(writer, 41, 1000, handed), 0);
    EXPECT_EQ(fault::calls("sync_file_range", role::new_file), 10);
  }
  fault::reset();
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  fault::fail("sync_file_range", role::new_file, EIO, 1, 1);
  write_behind writer(fd, 1000, 4000);
  std::string handed;
  EXPECT_EQ(write_pieces(writer, 41, 1000, handed), EIO);
}

// The pieces are written by another thread while the caller goes on: the
// first write waits until the caller has handed over a second piece, which
// a writer that wrote in the caller's thread would never let it do. That
// thread blocks the signals that end the program, whatever the caller's
// mask: they go to the thread that holds them back while a file is named.
TEST_F(WriteBehind, WritesOnAThreadOfItsOwnThatTakesNoTerminationSignal) {
  std::promise<void> second_handed;
  std::shared_future<void> handed = second_handed.get_future().share();
  const std::thread::id caller = std::this_thread::get_id();
  bool other_thread = false;
  bool waited = false;
  bool signals_blocked = true;
  fault::before("write", role::new_file, [&] {
    other_thread = std::this_thread::get_id() != caller;
    if (other_thread) waited = handed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    tagtrim::for_each_ending_signal(
        [&](int signal) { signals_blocked = signals_blocked && sigismember(&now, signal) == 1; });
  });
  write_behind writer(fd, 16, 1 << 20);
  write_behind::buffer bytes(new char[16]);
  std::memset(bytes.get(), 'a', 16);
  ASSERT_EQ(writer.write(bytes, 16), 0);
  std::memset(bytes.get(), 'b', 16);
  ASSERT_EQ(writer.write(bytes, 16), 0);
  second_handed.set_value();
  ASSERT_EQ(writer.finish(), 0);
  EXPECT_TRUE(other_thread);
  EXPECT_TRUE(waited);
  EXPECT_TRUE(signals_blocked);
  EXPECT_EQ(read_file(dir / "result"), std::string(16, 'a') + std::string(16, 'b'));
}

}  // namespace
