/*
 * Gives processes of one user named shared memory on top of POSIX shm and mmap. A creator gets a
 * descriptor from ShmCreate, a peer from ShmOpenExisting, and either one then goes to ShmMap. The
 * functions keep no state between calls, so the caller owns each descriptor and mapping, and the
 * name lasts until ShmUnlink.
 */
#include "platform/shm_zone.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef MAP_FIXED_NOREPLACE
// For C library headers that lack the flag. A kernel that does not know it either may map
// elsewhere, which ShmMap detects by comparing addresses.
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace plat {

namespace {

void SetWhy(std::string* why, const std::string& text) {
  if (why) *why = text;
}

std::string ObjectName(const std::string& name) { return "/" + name; }

}  // namespace

bool ShmNameValid(const std::string& name) {
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  // A slash is refused, so ObjectName gives a single path component. The names "." and ".." would
  // pass this loop, hence their own test above.
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '#' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

int ShmCreate(const std::string& name, uint64_t size, int* err, std::string* why) {
  int dummy = 0;
  if (!err) err = &dummy;
  // off_t is signed: a size above INT64_MAX would turn negative in the cast for ftruncate.
  if (!ShmNameValid(name) || size == 0 || size > static_cast<uint64_t>(INT64_MAX)) {
    *err = EINVAL;
    SetWhy(why, "invalid shared-memory name or size: " + name);
    return -1;
  }
  const std::string obj = ObjectName(name);
  shm_unlink(obj.c_str());  // a leftover of a crashed process with the same id
  // With O_EXCL, a process that makes the same name just after the unlink causes EEXIST here
  // rather than two creators sharing one object.
  int fd = shm_open(obj.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = errno;
    SetWhy(why, "shm_open(" + obj + "): " + std::strerror(*err));
    return -1;
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    *err = errno;
    SetWhy(why, "ftruncate(" + obj + "): " + std::strerror(*err));
    // errno is already saved, as these calls may change it. Unlinking keeps an unsized object from
    // staying under the name.
    close(fd);
    shm_unlink(obj.c_str());
    return -1;
  }
  *err = 0;
  return fd;
}

int ShmOpenExisting(const std::string& name, uint64_t size, int* err, std::string* why) {
  int dummy = 0;
  if (!err) err = &dummy;
  if (!ShmNameValid(name)) {
    *err = EINVAL;
    SetWhy(why, "invalid shared-memory name: " + name);
    return -1;
  }
  const std::string obj = ObjectName(name);
  int fd = shm_open(obj.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    SetWhy(why, "shm_open(" + obj + "): " + std::strerror(*err));
    return -1;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    *err = errno;
    close(fd);
    SetWhy(why, "fstat(" + obj + "): " + std::strerror(*err));
    return -1;
  }
  // Checked on the open descriptor, so the answer holds for the very object that will be mapped.
  // Mode 0640 & 077 leaves 040 and is refused; 0600 leaves 0.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    *err = EACCES;
    close(fd);
    SetWhy(why, obj + " belongs to another user or is open to others");
    return -1;
  }
  // Touching mapped pages past the object's end raises SIGBUS. An object whose creator has not yet
  // reached ftruncate has 0 bytes and is refused here too.
  if (static_cast<uint64_t>(st.st_size) != size) {
    *err = EINVAL;
    close(fd);
    SetWhy(why, obj + " has " + std::to_string(st.st_size) + " bytes, expected " + std::to_string(size));
    return -1;
  }
  *err = 0;
  return fd;
}

void* ShmMap(int fd, uint64_t size, void* address, bool elsewhereOk, int* err) {
  int dummy = 0;
  if (!err) err = &dummy;
  if (address) {
    void* p = mmap(address, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    if (p == address) {
      *err = 0;
      return p;
    }
    if (p != MAP_FAILED) {  // an old kernel took the flag as a hint and mapped elsewhere
      munmap(p, size);
      *err = EEXIST;
    } else {
      *err = errno;
    }
    // With elsewhereOk, any failure of the fixed mapping falls through, not just a taken range,
    // and the second mmap then decides *err.
    if (!elsewhereOk) return nullptr;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    *err = errno;
    return nullptr;
  }
  *err = 0;
  return p;
}

bool ShmUnmap(void* address, uint64_t size, int* err) {
  if (munmap(address, size) == 0) return true;
  if (err) *err = errno;
  return false;
}

bool ShmUnlink(const std::string& name) {
  if (!ShmNameValid(name)) return false;
  return shm_unlink(ObjectName(name).c_str()) == 0;
}

std::vector<std::string> ShmListOwn(const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = opendir("/dev/shm");
  if (!d) return out;
  const uid_t me = geteuid();
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.compare(0, prefix.size(), prefix) != 0 || !ShmNameValid(n)) continue;
    struct stat st{};
    // An object removed since readdir is skipped. A symbolic link is judged as itself, so S_ISREG
    // drops it.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == me) out.push_back(n);
  }
  closedir(d);
  return out;
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests for the process; EPERM means it exists under another
  // user. Zero and negative ids would address process groups, hence the test above.
  return kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace plat
