/* getrandom(2) for modules linked against a glibc older than 2.25, which
 * lacks the wrapper (manylinux2014 targets glibc 2.17). The definition is
 * hidden, so the module's own calls bind to it and nothing is exported.
 * Kernels before 3.17 lack the system call too: then it reads /dev/urandom,
 * which has the same contract for the engine's use (seeding a store id). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

__attribute__((visibility("hidden"))) ssize_t getrandom(void* buf, size_t len,
                                                        unsigned int flags) {
  long r = syscall(SYS_getrandom, buf, len, flags);
  if (r >= 0 || errno != ENOSYS) return (ssize_t)r;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  int saved = errno;
  close(fd);
  errno = saved;
  return n;
}
