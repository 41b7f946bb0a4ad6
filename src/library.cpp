// The C interface of libtagtrim (include/tagtrim.h.in): the passes and
// their stream, behind calls that let no exception out and change nothing
// of the process but the memory and spill files a stream takes.
#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <system_error>

#include "spill.hpp"
#include "strip.hpp"
#include "strip_stream.hpp"
#include "tagtrim.h"

struct tagtrim_stream {
  enum class state { ready, done };

  tagtrim::markup_stream passes{tagtrim::spill_place_without_names()};
  state now = state::ready;
  int error = 0;
};

namespace {

// The caller's output function as the stream's sink; it remembers whether
// the function asked to stop, so that a stop is told from a failure.
class output_sink final : public tagtrim::markup_sink {
 public:
  output_sink(tagtrim_output output, void* context) : output_(output), context_(context) {}

  bool take(const char* bytes, std::size_t size) override {
    if (size == 0) return true;
    if (output_(context_, bytes, size) != 0) {
      stopped_ = true;
      return false;
    }
    return true;
  }

  bool stopped() const { return stopped_; }

 private:
  tagtrim_output output_;
  void* context_;
  bool stopped_ = false;
};

// Runs `step` (feeding or finishing the stream's passes into `sink`) and
// turns how it went into a code. Anything but success leaves the stream
// done with: its passes may be halfway through a piece.
template <class step_type>
int run(tagtrim_stream& stream, output_sink& sink, step_type&& step) noexcept {
  int code = TAGTRIM_OK;
  try {
    if (!step()) code = TAGTRIM_STOPPED;
  } catch (const std::bad_alloc&) {
    code = TAGTRIM_NO_MEMORY;
  } catch (const std::system_error& failure) {
    code = TAGTRIM_SYSTEM;
    stream.error = failure.code().value() != 0 ? failure.code().value() : EIO;
  } catch (...) {
    code = TAGTRIM_SYSTEM;
    stream.error = EIO;
  }
  // A false from the passes that the output did not ask for is a failure
  // the passes kept to themselves.
  if (code == TAGTRIM_STOPPED && !sink.stopped()) {
    code = TAGTRIM_SYSTEM;
    stream.error = EIO;
  }
  if (code != TAGTRIM_OK) stream.now = tagtrim_stream::state::done;
  return code;
}

}  // namespace

extern "C" {

int tagtrim_version(void) { return TAGTRIM_VERSION; }

const char* tagtrim_code_text(int code) {
  switch (code) {
    case TAGTRIM_OK:
      return "success";
    case TAGTRIM_STOPPED:
      return "stopped by the output function";
    case TAGTRIM_MISUSE:
      return "misuse: a NULL where none may be, or a call out of order";
    case TAGTRIM_NO_MEMORY:
      return "out of memory";
    case TAGTRIM_SYSTEM:
      return "a system call failed";
    default:
      return "unknown code";
  }
}

size_t tagtrim_strip(char* text, size_t length) {
  if (text == nullptr) return length == 0 ? 0 : TAGTRIM_STRIP_MISUSE;
  return tagtrim::strip_markup(text, length);
}

int tagtrim_stream_new(tagtrim_stream** stream) {
  if (stream == nullptr) return TAGTRIM_MISUSE;
  *stream = nullptr;
  try {
    *stream = new tagtrim_stream;
  } catch (const std::bad_alloc&) {
    return TAGTRIM_NO_MEMORY;
  } catch (const std::system_error&) {
    return TAGTRIM_SYSTEM;
  } catch (...) {
    return TAGTRIM_SYSTEM;
  }
  return TAGTRIM_OK;
}

int tagtrim_stream_feed(tagtrim_stream* stream, const char* bytes, size_t size,
                        tagtrim_output output, void* context) {
  if (stream == nullptr || output == nullptr || (bytes == nullptr && size != 0)) {
    return TAGTRIM_MISUSE;
  }
  if (stream->now != tagtrim_stream::state::ready) return TAGTRIM_MISUSE;
  if (size == 0) return TAGTRIM_OK;
  output_sink sink(output, context);
  return run(*stream, sink, [&] { return stream->passes.feed(bytes, size, sink); });
}

int tagtrim_stream_finish(tagtrim_stream* stream, tagtrim_output output, void* context) {
  if (stream == nullptr || output == nullptr) return TAGTRIM_MISUSE;
  if (stream->now != tagtrim_stream::state::ready) return TAGTRIM_MISUSE;
  output_sink sink(output, context);
  return run(*stream, sink, [&] { return stream->passes.finish(sink); });
}

int tagtrim_stream_error(const tagtrim_stream* stream) {
  if (stream == nullptr) return -1;
  return stream->error;
}

int tagtrim_stream_free(tagtrim_stream* stream) {
  if (stream == nullptr) return TAGTRIM_MISUSE;
  delete stream;  // the passes' destructor closes the spill files and throws nothing
  return TAGTRIM_OK;
}

}  // extern "C"
