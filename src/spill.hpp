// Spill files on disk for a stream's pending state (strip_stream.hpp), so
// that the memory a stream takes stays bounded whatever the input, and for
// the diffs that wait their turn (batch/diff_spill.hpp). A spill
// file has no name anyone could open, takes no one else's memory, and is
// gone once closed, however the run ends. Both platforms implement this
// header.
//
// POSIX: an O_TMPFILE file (O_EXCL: it can never be linked in), mode 0600;
// where the file system refuses that, a file made under a random name with
// O_EXCL and O_NOFOLLOW and unlinked at once, the termination signals held
// in between. Only in a folder on a disk: on tmpfs or ramfs the file would
// be memory, and charged as such. Windows: a file made with no sharing,
// marked temporary and deleted on close.
#pragma once

#include <memory>

#include "file.hpp"
#include "strip_stream.hpp"

namespace tagtrim {

// Spill files in `folder`, the folder of the file being stripped, which the
// caller keeps open while the place is in use; where that folder is not on
// a disk, as spill_place_for_pipe().
std::shared_ptr<spill_place> spill_place_in(folder_handle folder);

// Spill files for a stream with no folder of its own (a pipe): in the
// first of $TMPDIR, /var/tmp and the working folder that is on a disk and
// takes one, chosen when the first is made. Where none is, the spill files
// are in memory: the stream still works, with its memory unbounded.
// Windows: in the folder GetTempPath names.
std::shared_ptr<spill_place> spill_place_for_pipe();

// As spill_place_for_pipe(), for a library in another program's process,
// which may change none of its state: POSIX, only files made without a name
// (O_TMPFILE), so that no signal is ever held; where no folder on a disk
// takes one, the spill files are in memory. Windows: the same place as
// spill_place_for_pipe(), which holds no signal either.
std::shared_ptr<spill_place> spill_place_without_names();

}  // namespace tagtrim
