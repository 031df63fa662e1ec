// Environment variables.
//
// The process environment is shared by every thread and the C library does not guard it; change
// it only during start-up, before other threads read it. The functions here serialise their own
// callers.
#pragma once

#include <string>
#include <vector>

namespace plat {

// Reads variable `name` whatever its length. Returns false (and leaves *value empty) when it is
// not set; an empty value gives true.
bool GetEnv(const char* name, std::string* value);

// The value of `name`, or `fallback` when it is not set.
std::string GetEnvOr(const char* name, const std::string& fallback);

// Puts `dirs` (in their order, empty entries and repeats dropped) in front of the ':'-separated
// list in variable `name`, keeping the old value whole after them; an unset or empty old value
// gives just the new entries. When the value already begins with exactly these entries it is
// left as it is, so repeated runs do not grow it. A directory containing ':' cannot be listed:
// the call then changes nothing and returns false with *error set. Returns false also when the
// system refuses the change.
bool PrependPathList(const char* name, const std::vector<std::string>& dirs, std::string* error);

}  // namespace plat
