#include "tests/support/LockHolder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kx::test {

LockHolder::LockHolder(const std::filesystem::path& file) {
  int ready[2];
  int release[2];
  if (pipe(ready) != 0 || pipe(release) != 0) return;
  mPid = fork();
  if (mPid == 0) {
    close(ready[0]);
    close(release[1]);
    const int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const char ok = (fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0) ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    char byte = 0;
    while (read(release[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  mRelease = release[1];
  char ok = 'n';
  mLocked = read(ready[0], &ok, 1) == 1 && ok == 'y';
  close(ready[0]);
}

LockHolder::~LockHolder() {
  if (mRelease >= 0) close(mRelease);
  if (mPid > 0) waitpid(mPid, nullptr, 0);
}

}  // namespace kx::test
