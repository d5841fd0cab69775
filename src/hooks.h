// Test hooks of the library: every allocation (the library's and stb's),
// the open() of the temporary output file, the point right before its first
// byte of image data, its fsync, and the reading of a batch's folder listing.
//
// A build of the sources with VELLUM_HOOKS_HEADER="file.h" includes that
// file first; whatever it defines replaces the plain call below. Test
// programs build their own copy of the library that way to inject failures,
// count allocations and watch the safe replace. The shipped library uses
// the plain calls.
#ifndef VELLUM_HOOKS_H
#define VELLUM_HOOKS_H

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#ifdef VELLUM_HOOKS_HEADER
#include VELLUM_HOOKS_HEADER
#endif

#ifndef VELLUM_MALLOC
#define VELLUM_MALLOC(n) malloc(n)
#define VELLUM_CALLOC(n, m) calloc((n), (m))
#define VELLUM_REALLOC(p, n) realloc((p), (n))
#define VELLUM_FREE(p) free(p)
#endif
#ifndef VELLUM_OPEN
#define VELLUM_OPEN(path, flags, mode) open((path), (flags), (mode))
#endif
#ifndef VELLUM_BEFORE_IMAGE_DATA
#define VELLUM_BEFORE_IMAGE_DATA(fd) ((void)0)
#endif
#ifndef VELLUM_FSYNC
#define VELLUM_FSYNC(fd) fsync(fd)
#endif
#ifndef VELLUM_READDIR
#define VELLUM_READDIR(dir) readdir(dir)
#endif

#endif
