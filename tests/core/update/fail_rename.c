// Preloaded into the release tool by its test: rename() and renameat() onto a path ending in
// $VELMORA_FAIL_RENAME_TO fail with EIO, as on a failing device, so that the last step of a publish,
// moving the signature into place, can be made to fail after every earlier step succeeded; unlink() of a
// path ending in $VELMORA_FAIL_UNLINK_TO fails the same way, for the removal of what a publish kept
// only until its files were in place.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int ends_in(const char* path, const char* variable) {
    const char* suffix = getenv(variable);
    if (!suffix || !*suffix) return 0;
    const size_t n = strlen(path), m = strlen(suffix);
    return n >= m && strcmp(path + n - m, suffix) == 0;
}

static int is_refused(const char* path) { return ends_in(path, "VELMORA_FAIL_RENAME_TO"); }

int unlink(const char* path) {
    if (ends_in(path, "VELMORA_FAIL_UNLINK_TO")) {
        errno = EIO;
        return -1;
    }
    int (*real)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
    return real(path);
}

int rename(const char* from, const char* to) {
    if (is_refused(to)) {
        errno = EIO;
        return -1;
    }
    int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    if (is_refused(to)) {
        errno = EIO;
        return -1;
    }
    int (*real)(int, const char*, int, const char*) =
        (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    return real(from_dir, from, to_dir, to);
}
