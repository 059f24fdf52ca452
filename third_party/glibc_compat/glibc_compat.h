/* Declarations of the replacements in this directory. Headers of a glibc
 * older than the function (as zig presents glibc 2.17) do not declare it;
 * the build force-includes this file into the engine's sources when
 * TARNWICK_GLIBC_COMPAT is on. Matches glibc's own declaration. */
#ifndef TARNWICK_GLIBC_COMPAT_H_
#define TARNWICK_GLIBC_COMPAT_H_
#include <sys/types.h>
#ifdef __cplusplus
extern "C" {
#endif
ssize_t getrandom(void* buf, size_t len, unsigned int flags);
#ifdef __cplusplus
}
#endif
#endif
