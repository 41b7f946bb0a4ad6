// The extended attributes a file carries beside its content and mode: its
// access ACL (system.posix_acl_access), its security labels (security.*),
// and what users and the administrator stored (user.*, trusted.*).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tagtrim {

// Makes the extended attributes of `to` exactly those of `from`: removes
// what `to` inherited from its folder (a default ACL becomes a new file's
// access ACL), then copies every attribute of `from`, all but file
// capabilities (security.capability), which a write to the file itself
// would have cleared. Returns 0 or the error number of a step that failed
// for a reason of the system's (no memory, the disk); `reproduced` is false
// when this process or this file system could not give `to` some attribute
// `from` has, or take away one it has not.
int copy_attributes(int from, int to, bool& reproduced);

// Every extended attribute of `fd`, name and value, in the order of the
// names: what a file carries that a change of its status may not show.
using attribute_list = std::vector<std::pair<std::string, std::string>>;
int read_attributes(int fd, attribute_list& out);

// Whether `to` carries the same access ACL as `from`, byte for byte: a
// change of mode after the ACL was set rewrites its mask.
int same_acl(int from, int to, bool& same);

}  // namespace tagtrim
