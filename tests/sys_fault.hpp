// System calls that fail on demand, linked into the file layer's tests in
// place of the plain forwards.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace fault {

// The call named `call` ("write", "fsync", "renameat", ...) fails with
// `error` once `skip` more calls of it have gone through, `times` times or,
// when `times` is negative, every time until reset().
void fail(const std::string& call, int error, int skip = 0, int times = -1);

// Runs `action` right before the call named `call` once `skip` more calls
// of it have gone through: another process at work between two steps.
void before(const std::string& call, std::function<void()> action, int skip = 0);

// Every write and pwrite moves at most `size` bytes: short writes.
void limit_writes(std::size_t size);

// Every pread reads `content` in place of the file, whatever the file's
// size says: a file that is made as it is read. Until reset().
void read_content(const std::string& content);

// How many times `call` has been made since the last reset().
int calls(const std::string& call);

void reset();

}  // namespace fault
