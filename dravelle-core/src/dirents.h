// Raw folder listing for the tree walks: getdents64 batches read from a directory descriptor.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace dravelle::dirents {

// One record of a getdents64 batch.
struct Record {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Flags for opening a folder to list it; a link or a non-folder is refused.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Fills `buf` with the next records of the folder open at `fd`. Returns the
// byte count, 0 at the end, or below 0 when the rest cannot be read.
inline long read_batch(int fd, char* buf, std::size_t size) { return ::syscall(SYS_getdents64, fd, buf, size); }

// The record at `off` in a batch.
inline const Record* at(const char* buf, long off) { return reinterpret_cast<const Record*>(buf + off); }

// True for "." and "..".
inline bool dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

}  // namespace dravelle::dirents
