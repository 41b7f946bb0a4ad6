// Resolving a name into open descriptors, one component at a time, so that
// nobody who can rename, swap or link names in the folders on the way can
// redirect what is opened: every step starts from the folder descriptor
// that the step before opened, never from a path.
#pragma once

#include <sys/stat.h>

#include <string>

#include "file.hpp"
#include "file_steps.hpp"
#include "folder.hpp"
#include "handles.hpp"

namespace tagtrim {

// Whether two status records are of one file.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct walked {
  descriptor dir;        // the folder that holds the file; readable where it may be
  int dir_unreadable = 0;  // else why not: a folder is synced only through a reading descriptor
  std::string dir_path;  // that folder as the walk reached it, for messages
  std::string name;      // the file's name in it
  descriptor file;       // the file, open for reading only
  struct stat status {};  // of `file`
};

// Opens the regular file that `path` names. Symbolic links on the way, and
// the file's own, are followed by hand from the folder they are in, the
// link staying a link, but only a link of root's, of the caller's, or of
// the owner of what it leads to: a link of anyone else's is refused
// (problem::foreign_link). A link's owner and target are read from the link
// opened once, and what it leads to is asked of the descriptor open on it.
// A link of another user's leads only where they could have gone: each
// name of its target is looked up with their file-system identity, on this
// thread and for that lookup alone, and one the kernel refuses them refuses
// the link; so does a link of a user the user database does not know, one
// of a third user's on its way, and any such link where this process may
// not take on another user's identity (anyone but root).
// Refused too: a file on a file system whose files are made as they are
// read (proc, sysfs and the like: problem::not_regular), and, where the
// kernel lets anyone make a hard link to any file (fs.protected_hardlinks
// off or unreadable), a file of several names in a folder that another user
// owns or that group or others may write (EPERM). Each name on the
// way is looked at once, on the descriptor it is opened as. Returns
// problem::changed when the file's name turned into another file between
// that look and the file's opening, so that the caller may walk again.
// The file is opened for reading only. A relative `path` starts from the
// folder `start` (AT_FDCWD: the working folder).
failure walk_to_file(int start, const char* path, walked& out);

}  // namespace tagtrim

// A folder held open for a walk.
struct tagtrim::folder::state {
  descriptor fd;             // open for reading: listed and synced through it
  struct stat status {};     // of `fd`
  bool made_as_read = false;  // on proc, sysfs and the like
  std::string path;          // as named, for messages
};

namespace tagtrim {

// Refuses the open file `fd` unless it is on a file system of stored files
// (problem::not_regular for proc, sysfs and the like).
failure refuse_made_as_read(int fd);

// Opens the folder that `path` names, as walk_to_file opens a file:
// ENOTDIR where the name is there but no folder.
failure walk_to_folder(const char* path, folder::state& out);

// Opens the file `name` in the folder `dir`, which stays open meanwhile, as
// walk_to_file would from it, in as few calls as can be: the folder's own
// facts are known already. A name given that is a link, or more than one
// name, takes the whole walk. A name a walk listed is never followed: one
// that is no regular file by now (a link, a folder, a FIFO) is
// problem::passed_over.
failure open_in_folder(const folder::state& dir, const char* name, name_origin from,
                       walked& out);

}  // namespace tagtrim
