// Hooks of test_safe_writes on the library's file calls: the open() of the
// temporary output file, the moment before its first byte of image data,
// its fsync, and the batch's reading of its folder. Defined in test_safe_writes.cpp.
#ifndef VELLUM_TEST_SAFE_WRITE_HOOKS_H
#define VELLUM_TEST_SAFE_WRITE_HOOKS_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace hook {
int open_file(const char *path, int flags, mode_t mode);
void before_data(int fd);
int sync_file(int fd);
struct dirent *read_dir(DIR *dir);
}  // namespace hook
#define VELLUM_OPEN(path, flags, mode) hook::open_file((path), (flags), (mode))
#define VELLUM_BEFORE_IMAGE_DATA(fd) hook::before_data(fd)
#define VELLUM_FSYNC(fd) hook::sync_file(fd)
#define VELLUM_READDIR(dir) hook::read_dir(dir)

#endif
