#include "attributes.hpp"

#include <winternl.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "file.hpp"
#include "handles.hpp"
#include "io.hpp"
#include "sys.hpp"

namespace tagtrim {

namespace {

// What a file system answers when it keeps no such thing (FAT for security
// descriptors and streams; wine for streams).
bool not_kept(DWORD err) {
  return err == ERROR_INVALID_FUNCTION || err == ERROR_INVALID_PARAMETER ||
         err == ERROR_NOT_SUPPORTED || err == ERROR_CALL_NOT_IMPLEMENTED;
}

// Whether the file system that holds `file` keeps `feature`
// (FILE_PERSISTENT_ACLS, FILE_NAMED_STREAMS): FAT keeps neither.
DWORD volume_keeps(HANDLE file, DWORD feature, bool& keeps) {
  DWORD flags = 0;
  if (!sys::GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr,
                                          0)) {
    return GetLastError();
  }
  keeps = (flags & feature) != 0;
  return ERROR_SUCCESS;
}

// The parts `what` of the security descriptor of `file`, self-relative;
// `none` when its file system keeps none.
DWORD descriptor_of(HANDLE file, SECURITY_INFORMATION what, std::vector<unsigned char>& sd,
                    bool& none) {
  none = false;
  DWORD size = 512;
  for (;;) {
    sd.resize(size);
    DWORD needed = 0;
    if (sys::GetKernelObjectSecurity(file, what, sd.data(), size, &needed)) return ERROR_SUCCESS;
    const DWORD err = GetLastError();
    if (err == ERROR_INSUFFICIENT_BUFFER && needed > size) {
      size = needed;
      continue;
    }
    if (not_kept(err)) none = true;
    return none ? ERROR_SUCCESS : err;
  }
}

// Whether the two descriptors have the same DACL: the same entries in the
// same order, and the same protection from inheritance.
bool same_dacl(PSECURITY_DESCRIPTOR a, PSECURITY_DESCRIPTOR b) {
  SECURITY_DESCRIPTOR_CONTROL control_a = 0;
  SECURITY_DESCRIPTOR_CONTROL control_b = 0;
  DWORD revision = 0;
  BOOL present_a = FALSE;
  BOOL present_b = FALSE;
  BOOL defaulted = FALSE;
  ACL* acl_a = nullptr;
  ACL* acl_b = nullptr;
  if (!GetSecurityDescriptorControl(a, &control_a, &revision) ||
      !GetSecurityDescriptorControl(b, &control_b, &revision) ||
      !GetSecurityDescriptorDacl(a, &present_a, &acl_a, &defaulted) ||
      !GetSecurityDescriptorDacl(b, &present_b, &acl_b, &defaulted)) {
    return false;
  }
  if ((control_a & SE_DACL_PROTECTED) != (control_b & SE_DACL_PROTECTED)) return false;
  // No DACL and a null one both let everyone in.
  if (!present_a || acl_a == nullptr || !present_b || acl_b == nullptr) {
    return (!present_a || acl_a == nullptr) == (!present_b || acl_b == nullptr);
  }
  if (acl_a->AceCount != acl_b->AceCount) return false;
  for (DWORD i = 0; i < acl_a->AceCount; ++i) {
    void* ace_a = nullptr;
    void* ace_b = nullptr;
    if (!GetAce(acl_a, i, &ace_a) || !GetAce(acl_b, i, &ace_b)) return false;
    const WORD size = static_cast<const ACE_HEADER*>(ace_a)->AceSize;
    if (static_cast<const ACE_HEADER*>(ace_b)->AceSize != size ||
        std::memcmp(ace_a, ace_b, size) != 0) {
      return false;
    }
  }
  return true;
}

// The names of the alternate data streams of `file` (":name:$DATA"), the
// file's content itself ("::$DATA") left out.
DWORD stream_names(HANDLE file, std::vector<std::wstring>& names) {
  names.clear();
  std::vector<ULONGLONG> buffer(4096 / sizeof(ULONGLONG));  // aligned for the entries
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(ULONGLONG));
    if (sys::GetFileInformationByHandleEx(file, FileStreamInfo, buffer.data(), size)) break;
    const DWORD err = GetLastError();
    if (err == ERROR_MORE_DATA || err == ERROR_INSUFFICIENT_BUFFER) {
      if (size >= (DWORD{1} << 24)) return err;
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // No stream at all, or none that the file system keeps.
    if (err == ERROR_HANDLE_EOF || not_kept(err)) return ERROR_SUCCESS;
    return err;
  }
  const auto* at = reinterpret_cast<const unsigned char*>(buffer.data());
  for (;;) {
    const auto* entry = reinterpret_cast<const FILE_STREAM_INFO*>(at);
    std::wstring name(entry->StreamName, entry->StreamNameLength / sizeof(wchar_t));
    if (name != L"::$DATA") names.push_back(std::move(name));
    if (entry->NextEntryOffset == 0) return ERROR_SUCCESS;
    at += entry->NextEntryOffset;
  }
}

// Opens the stream `name` of the file `file` has open, by that handle: a
// change of the file's name meanwhile cannot make it another file's.
DWORD open_stream(HANDLE file, const std::wstring& name, ACCESS_MASK access, ULONG share,
                  ULONG disposition, handle& stream) {
  UNICODE_STRING object;
  object.Buffer = const_cast<wchar_t*>(name.c_str());
  object.Length = object.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object, OBJ_CASE_INSENSITIVE, file, nullptr);
  IO_STATUS_BLOCK status{};
  HANDLE opened = INVALID_HANDLE_VALUE;
  const NTSTATUS result = sys::NtCreateFile(
      &opened, access | SYNCHRONIZE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL, share,
      disposition, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
  if (!NT_SUCCESS(result)) return RtlNtStatusToDosError(result);
  stream.reset(opened);
  return ERROR_SUCCESS;
}

// Copies what is left of `source` to the end of `target`.
DWORD copy_content(HANDLE source, HANDLE target) {
  try {
    const auto buffer = std::make_unique_for_overwrite<char[]>(BUFFER_SIZE);
    for (;;) {
      DWORD got = 0;
      if (!sys::ReadFile(source, buffer.get(), BUFFER_SIZE, &got, nullptr)) return GetLastError();
      if (got == 0) return ERROR_SUCCESS;
      for (DWORD done = 0; done < got;) {
        DWORD wrote = 0;
        if (!sys::WriteFile(target, buffer.get() + done, got - done, &wrote, nullptr)) {
          return GetLastError();
        }
        if (wrote == 0) return ERROR_WRITE_FAULT;
        done += wrote;
      }
    }
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace

DWORD private_descriptor::make() {
  if (made_) return ERROR_SUCCESS;
  HANDLE token = nullptr;
  if (!sys::OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
  handle held(token);
  user_.resize(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE);
  DWORD size = 0;
  if (!sys::GetTokenInformation(token, TokenUser, user_.data(), static_cast<DWORD>(user_.size()),
                                &size)) {
    return GetLastError();
  }
  if (DWORD err = held.close()) return err;
  const PSID user = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
  acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user));
  auto* acl = reinterpret_cast<ACL*>(acl_.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) ||
      !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return GetLastError();
  }
  attributes_ = SECURITY_ATTRIBUTES{sizeof attributes_, &descriptor_, FALSE};
  made_ = true;
  return ERROR_SUCCESS;
}

DWORD copy_security(HANDLE from, HANDLE to, bool& reproduced) {
  reproduced = true;
  bool kept = false;
  if (DWORD err = volume_keeps(from, FILE_PERSISTENT_ACLS, kept)) return err;
  if (!kept) return ERROR_SUCCESS;
  std::vector<unsigned char> sd;
  bool none = false;
  if (DWORD err = descriptor_of(
          from, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          sd, none)) {
    return err;
  }
  if (none) return ERROR_SUCCESS;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd.data(), &control, &revision)) return GetLastError();
  // Set as it is, by the call that takes nothing from the folder (unlike
  // SetSecurityInfo, which would inherit its entries anew): the entries
  // marked inherited stay as the original has them, and no others come.
  const SECURITY_INFORMATION dacl =
      DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED)
                                       ? PROTECTED_DACL_SECURITY_INFORMATION
                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
  if (!sys::SetKernelObjectSecurity(to, dacl, sd.data())) {
    reproduced = false;
    return ERROR_SUCCESS;
  }
  // Read back, in case the system took the folder's entries in after all
  // (where the original's are out of date with its folder's): what the new
  // file has must be what the original has, else the original keeps its own.
  std::vector<unsigned char> now;
  if (descriptor_of(to, DACL_SECURITY_INFORMATION, now, none) != ERROR_SUCCESS || none ||
      !same_dacl(sd.data(), now.data())) {
    reproduced = false;
    return ERROR_SUCCESS;
  }
  // An owner other than this process's own takes a privilege (restore) it
  // rarely holds; the group alone does not. What cannot be set stays as the
  // new file was made: this process's.
  if (!sys::SetKernelObjectSecurity(to, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                                    sd.data())) {
    sys::SetKernelObjectSecurity(to, GROUP_SECURITY_INFORMATION, sd.data());
  }
  return ERROR_SUCCESS;
}

DWORD stream_copies::open(HANDLE from) {
  bool kept = false;
  if (DWORD err = volume_keeps(from, FILE_NAMED_STREAMS, kept)) return err;
  if (!kept) return ERROR_SUCCESS;
  try {
    if (DWORD err = stream_names(from, names_)) return err;
    sources_.reserve(names_.size());
    targets_.reserve(names_.size());
    for (const std::wstring& name : names_) {
      handle source;
      // Readers may share the stream being copied, writers may not.
      if (DWORD err = open_stream(from, name, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, source)) {
        return err;
      }
      sources_.push_back(std::move(source));
    }
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_SUCCESS;
}

DWORD stream_copies::create(HANDLE to) {
  // Reserved by open(): no allocation here, while `to` is spared.
  for (std::size_t i = targets_.size(); i < sources_.size(); ++i) {
    handle target;
    if (DWORD err = open_stream(to, names_[i], GENERIC_WRITE, 0, FILE_CREATE, target)) return err;
    targets_.push_back(std::move(target));
  }
  return ERROR_SUCCESS;
}

DWORD stream_copies::copy() {
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    if (DWORD err = copy_content(sources_[i].get(), targets_[i].get())) return err;
    if (DWORD err = sources_[i].close()) return err;
  }
  return ERROR_SUCCESS;
}

DWORD stream_copies::make_durable() {
  for (handle& target : targets_) {
    if (DWORD err = tagtrim::make_durable(target.get())) return err;
    if (DWORD err = target.close()) return err;
  }
  return ERROR_SUCCESS;
}

}  // namespace tagtrim
