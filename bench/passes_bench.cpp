// The removal passes in memory, on every generated input, in bytes per
// second of input. By default each input comes at 1 MB and at 8 MB, so the
// two show whether the time grows with the size alone; --input_size=N runs
// one size instead (a tiny one keeps the program compiling and running).
// --with_reference adds the slow literal passes of the tests on the inputs
// made to defeat them, at 1 MB and below, once each: minutes, not seconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file.hpp"
#include "inputs.hpp"
#include "compare.hpp"
#include "reference.hpp"
#include "spill.hpp"
#include "strip.hpp"
#include "strip_stream.hpp"

namespace {

using tagtrim::bench::input_kind;

// All six passes ("all"), on every input; each pass alone on ordinary HTML,
// to see where the time goes.
const compare::pass& all_passes() {
  for (const compare::pass& p : compare::passes()) {
    if (std::string_view(p.name) == "all") return p;
  }
  std::abort();
}

// Each iteration works on a fresh copy of the input, made outside the time.
void time_pass(benchmark::State& state, const compare::pass& p, input_kind kind,
               std::size_t size) {
  const std::string input = tagtrim::bench::generate_input(kind, size);
  std::vector<char> text(input.size());
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(text.data(), input.data(), input.size());
    state.ResumeTiming();
    benchmark::DoNotOptimize(p.run(text.data(), text.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.size()));
}

// The pieces a reader of files would hand the stream, and small ones.
constexpr std::size_t STREAM_PIECE = std::size_t{64} << 10;
constexpr std::size_t SMALL_PIECE = 100;

// The stream, fed the input in pieces of `piece` bytes, its result copied
// out as a writer would: against strip_markup on the same input, whole.
struct copied_out final : tagtrim::markup_sink {
  bool take(const char* bytes, std::size_t size) override {
    std::memcpy(to + used, bytes, size);
    used += size;
    return true;
  }
  char* to = nullptr;
  std::size_t used = 0;
};

void time_stream(benchmark::State& state, input_kind kind, std::size_t size, std::size_t piece) {
  const std::string input = tagtrim::bench::generate_input(kind, size);
  std::vector<char> result(input.size());
  tagtrim::markup_stream stream;
  for (auto _ : state) {
    copied_out out;
    out.to = result.data();
    for (std::size_t at = 0; at < input.size(); at += piece) {
      stream.feed(input.data() + at, std::min(piece, input.size() - at), out);
    }
    stream.finish(out);
    benchmark::DoNotOptimize(out.used);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.size()));
}

// The shapes that keep the most pending: an unclosed "<font" over the rest
// of the input, and a chain of partial tags two runs for every three
// bytes, completed by its ends. Through a stream that keeps it all in
// memory, and through one that spills past the default bounds into the
// temporary folder: what the spill costs.
enum class pending_shape { unclosed_font, alternating_chain };

std::string pending_input(pending_shape shape, std::size_t size) {
  std::string input;
  if (shape == pending_shape::unclosed_font) {
    input = "<font size=2 ";
    while (input.size() < size) input += "words <sm and </fo more <font x\n";
  } else {
    const std::size_t depth = size / 14;
    for (std::size_t i = 0; i < depth; ++i) input += "<</";
    for (std::size_t i = 0; i < depth; ++i) input += "font>/font>";
  }
  return input;
}

void time_pending(benchmark::State& state, pending_shape shape, std::size_t size, bool spilling) {
  const std::string input = pending_input(shape, size);
  std::vector<char> result(input.size());
  tagtrim::markup_stream stream(spilling ? tagtrim::spill_place_for_pipe() : nullptr);
  for (auto _ : state) {
    copied_out out;
    out.to = result.data();
    for (std::size_t at = 0; at < input.size(); at += STREAM_PIECE) {
      stream.feed(input.data() + at, std::min(STREAM_PIECE, input.size() - at), out);
    }
    stream.finish(out);
    benchmark::DoNotOptimize(out.used);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.size()));
}

void time_reference(benchmark::State& state, input_kind kind, std::size_t size) {
  const std::string input = tagtrim::bench::generate_input(kind, size);
  for (auto _ : state) benchmark::DoNotOptimize(reference::strip_markup(input).size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.size()));
}

// "GROUP/INPUT/SIZE", put together by appending. Built with operator+ from a
// literal instead, it makes g++ 12 at -O3 warn of an overlapping copy inside
// std::string that cannot happen (-Wrestrict).
std::string benchmark_name(std::string_view group, std::string_view input, std::size_t size) {
  std::string name(group);
  name += '/';
  name += input;
  name += '/';
  name += std::to_string(size);
  return name;
}

void register_benchmarks(const std::vector<std::size_t>& sizes, bool with_reference) {
  for (const std::size_t size : sizes) {
    for (const auto& entry : tagtrim::bench::INPUT_KINDS) {
      benchmark::RegisterBenchmark(benchmark_name("strip_markup", entry.name, size).c_str(),
                                   time_pass, std::cref(all_passes()), entry.kind, size)
          ->Unit(benchmark::kMillisecond);
    }
    for (const auto& entry : tagtrim::bench::INPUT_KINDS) {
      for (const std::size_t piece : {STREAM_PIECE, SMALL_PIECE}) {
        std::string group = "stream:";
        group += std::to_string(piece);
        benchmark::RegisterBenchmark(benchmark_name(group, entry.name, size).c_str(), time_stream,
                                     entry.kind, size, piece)
            ->Unit(benchmark::kMillisecond);
      }
    }
    for (const auto& [shape, name] : {std::pair{pending_shape::unclosed_font, "unclosed_font"},
                                      std::pair{pending_shape::alternating_chain, "alternating_chain"}}) {
      for (const bool spilling : {false, true}) {
        benchmark::RegisterBenchmark(
            benchmark_name(spilling ? "spilled" : "pending_in_memory", name, size).c_str(),
            time_pending, shape, size, spilling)
            ->Unit(benchmark::kMillisecond);
      }
    }
    for (const compare::pass& p : compare::passes()) {
      if (&p == &all_passes()) continue;
      std::string group = "pass:";
      group += p.name;
      benchmark::RegisterBenchmark(benchmark_name(group, "html", size).c_str(), time_pass,
                                   std::cref(p), input_kind::html, size)
          ->Unit(benchmark::kMillisecond);
    }
    if (!with_reference || size > tagtrim::BUFFER_SIZE) continue;
    for (const auto& entry : tagtrim::bench::INPUT_KINDS) {
      if (entry.kind != input_kind::back_to_back && entry.kind != input_kind::nested) continue;
      benchmark::RegisterBenchmark(benchmark_name("reference", entry.name, size).c_str(),
                                   time_reference, entry.kind, size)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::size_t> sizes = {tagtrim::BUFFER_SIZE, 8 * tagtrim::BUFFER_SIZE};
  bool with_reference = false;
  constexpr std::string_view SIZE_FLAG = "--input_size=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--with_reference") {
      with_reference = true;
      continue;
    }
    std::size_t size = 0;
    if (arg.starts_with(SIZE_FLAG)) {
      const auto parsed = std::from_chars(arg.data() + SIZE_FLAG.size(), arg.data() + arg.size(), size);
      if (parsed.ec == std::errc() && parsed.ptr == arg.data() + arg.size()) {
        sizes = {size};
        continue;
      }
    }
    std::fprintf(stderr, "passes_bench: %s: unknown argument (besides the benchmark flags, "
                 "only --input_size=BYTES and --with_reference)\n", argv[i]);
    return 2;
  }
  register_benchmarks(sizes, with_reference);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
