// Folders held open for a walk, on Windows: not built yet; every call
// refuses.
#include "folder.hpp"

#include <windows.h>

namespace tagtrim {

struct folder::state {
  std::string path;
};

folder::folder(std::unique_ptr<state> s) : state_(std::move(s)) {}
folder::~folder() = default;

folder_handle folder::handle() const { return INVALID_HANDLE_VALUE; }
std::uint64_t folder::volume() const { return 0; }
const std::string& folder::path() const { return state_->path; }

int folder::list(const std::function<bool(const path_char*, entry_kind)>&) const {
  return ERROR_CALL_NOT_IMPLEMENTED;
}

int open_folder(const path_char*, std::unique_ptr<folder>&) { return ERROR_CALL_NOT_IMPLEMENTED; }

int open_folder(const folder&, const path_char*, std::unique_ptr<folder>&) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}

bool names_no_folder(int error) { return error == ERROR_DIRECTORY; }

}  // namespace tagtrim
