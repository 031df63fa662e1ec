// Named shared-memory objects mapped at fixed addresses (POSIX shm_open + mmap).
//
// A zone NAME is the object "/NAME" (names: [A-Za-z0-9_#.-]+, at most 200 bytes). The creator
// makes it with O_CREAT|O_EXCL, mode 0600, and ftruncate (the new object reads as zeros and costs
// no memory until touched); others open it without O_CREAT after checking that it belongs to the
// effective user, is not readable by anyone else and has the expected size. Mappings are
// read-write and shared. Nothing here throws; failures answer false / null and an errno-style
// code, and `why` (when given) gets a readable text.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// True when name is a valid zone name (see above).
bool ShmNameValid(const std::string& name);

// Creates the object: removes a leftover object of the same name first, then O_CREAT|O_EXCL,
// 0600, ftruncate(size). Returns the descriptor (close-on-exec) or -1 with *err = errno.
int ShmCreate(const std::string& name, uint64_t size, int* err, std::string* why = nullptr);

// Opens an existing object read-write, never creating it; refuses an object of another owner,
// one readable or writable by group or others, or one whose size is not `size` (*err EACCES or
// EINVAL). Returns the descriptor or -1 with *err (ENOENT when it does not exist).
int ShmOpenExisting(const std::string& name, uint64_t size, int* err, std::string* why = nullptr);

// Maps fd (size bytes) at exactly `address` without replacing anything already mapped there
// (MAP_FIXED_NOREPLACE; a kernel that only takes it as a hint is checked). When the range is
// taken and elsewhereOk is set, maps it where the system chooses. Null with *err on failure.
void* ShmMap(int fd, uint64_t size, void* address, bool elsewhereOk, int* err);

// Unmaps a mapping made by ShmMap; false with *err on failure.
bool ShmUnmap(void* address, uint64_t size, int* err);

// Removes the name (mappings and open descriptors stay valid). False when it did not exist.
bool ShmUnlink(const std::string& name);

// Names of the objects of the effective user whose name starts with prefix.
std::vector<std::string> ShmListOwn(const std::string& prefix);

// True while a process with this id exists (it may belong to another user).
bool ProcessAlive(pid_t pid);

}  // namespace plat
