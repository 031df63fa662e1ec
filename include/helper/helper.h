// Small helpers shared by the engine, the service host and the pipe client.
#pragma once

#include <string>

// The directory of the process's executable (its path without the last "/" and what follows);
// "" when it cannot be read.
std::string GetExeDir();

// A version-4 UUID text "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" (36 characters, lowercase hex,
// y one of 8, 9, a, b) drawn from the system's random source on every call.
std::string GenerateUUID();
