// libtagtrim when memory runs out: each allocation a stream makes, from its
// making to its last finish, failed in turn. Every failure is told as
// TAGTRIM_NO_MEMORY by the call it came in, never thrown nor an abort, and
// leaves the stream to be freed only; the rest run as if nothing failed.
#include <gtest/gtest.h>

#include <string>

#include "alloc_fault.hpp"
#include "strip.hpp"
#include "tagtrim.h"

namespace {

int gather(void* context, const char* bytes, std::size_t size) {
  const alloc_fault::exempt mine;
  static_cast<std::string*>(context)->append(bytes, size);
  return 0;
}

// A page whose stream allocates as it goes: a hold after an unclosed
// "<font" that grows, partial tags of every pass, and plain stretches.
std::string page() {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "</fo</fon<sma<lar</sma</lar plain <small>x";
  text += "<font size=2";
  text += std::string(100000, 'h');
  text += "> after <font ";
  text += std::string(50000, 'k');
  return text;
}

TEST(LibraryMemory, EachAllocationFailedIsNoMemoryFromItsCall) {
  const std::string input = page();
  std::string expected = input;
  expected.resize(tagtrim::strip_markup(expected.data(), expected.size()));
  int failed_somewhere = 0;
  for (long nth = 0;; ++nth) {
    alloc_fault::reset();
    std::string out;
    int code = TAGTRIM_OK;
    tagtrim_stream* stream = nullptr;
    alloc_fault::fail_after(nth);
    code = tagtrim_stream_new(&stream);
    const char* step = "new";
    for (std::size_t at = 0; code == TAGTRIM_OK && at < input.size(); at += 4093) {
      step = "feed";
      code = tagtrim_stream_feed(stream, input.data() + at, std::min<std::size_t>(4093, input.size() - at),
                                 gather, &out);
    }
    if (code == TAGTRIM_OK) {
      step = "finish";
      code = tagtrim_stream_finish(stream, gather, &out);
    }
    const int failures = alloc_fault::failures();
    alloc_fault::reset();
    if (failures == 0) {
      // No allocation was left to fail: the plain run.
      EXPECT_EQ(code, TAGTRIM_OK) << nth;
      EXPECT_TRUE(out == expected) << nth;
      tagtrim_stream_free(stream);
      break;
    }
    ++failed_somewhere;
    ASSERT_EQ(code, TAGTRIM_NO_MEMORY) << "allocation " << nth << " failed in " << step;
    if (std::string(step) == "new") {
      EXPECT_EQ(stream, nullptr) << nth;
      continue;
    }
    EXPECT_TRUE(expected.compare(0, out.size(), out) == 0) << nth << ": gave other bytes";
    EXPECT_EQ(tagtrim_stream_feed(stream, "a", 1, gather, &out), TAGTRIM_MISUSE) << nth;
    EXPECT_EQ(tagtrim_stream_finish(stream, gather, &out), TAGTRIM_MISUSE) << nth;
    EXPECT_EQ(tagtrim_stream_error(stream), 0) << nth << ": no memory is no system error";
    EXPECT_EQ(tagtrim_stream_free(stream), TAGTRIM_OK) << nth;
  }
  EXPECT_GT(failed_somewhere, 2);
}

}  // namespace
