// The front end of tagtrim-batch on Windows (see src/batch/front.hpp). No
// signal stops a write here, and no descriptor wakes a wait on a stop.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "front.hpp"

namespace tagtrim::batch::front {

namespace {

std::atomic<bool> console_stop{false};
std::atomic<bool> run_over{false};

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  console_stop.store(true);
  // The process ends once this returns from a closing console: give the
  // files in hand the time the system allows to be finished.
  if (event == CTRL_CLOSE_EVENT) {
    for (int waited = 0; waited < 45 && !run_over.load(); ++waited) Sleep(100);
  }
  return TRUE;
}

}  // namespace

struct stop_signals::state {};

stop_signals::stop_signals() { SetConsoleCtrlHandler(on_console_event, TRUE); }
stop_signals::~stop_signals() = default;
bool stop_signals::requested() const { return console_stop.load(); }
int stop_signals::descriptor() const { return -1; }
void stop_signals::over() { run_over.store(true); }

void ignore_write_signals() {}

void raise_descriptor_limit() {}

bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

void output_as_bytes() { _setmode(_fileno(stdout), _O_BINARY); }

}  // namespace tagtrim::batch::front

// Wide-character paths throughout.
int wmain(int argc, wchar_t** argv) { return tagtrim::batch::front::main_guarded(argc, argv); }
