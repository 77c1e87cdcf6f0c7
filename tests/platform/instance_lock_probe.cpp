// Takes the program's one-copy lock as a copy of the program would, for the
// tests that run it as another user: instance_lock_probe <lock file> [<name>].
// Prints "held" and keeps the lock until its standard input ends, or prints
// "refused <pid> <uid>" (0 for what is not known) and exits.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/instance_lock.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto lock =
      argc > 2 ? platform::InstanceLock::acquire(argv[1], argv[2]) : platform::InstanceLock::acquire(argv[1]);
  if (!lock) {
    const auto& e = lock.error();
    if (e.kind != platform::InstanceLockError::kHeld) {
      std::printf("error %s\n", e.text.c_str());
      return 1;
    }
    std::printf("refused %d %u\n", e.holder.value_or(0), e.holder_uid.value_or(0));
    return 0;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
