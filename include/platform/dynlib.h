// Dynamic libraries: the small loader interface over dlopen/dlsym/dlclose that the service host's
// library class and the trade-module loader sit on.
//
// Changing PATH or LD_LIBRARY_PATH at run time does not steer the system loader, so a caller that
// needs a library from its own directories hands an ordered directory list to
// `OpenLibrarySearch`. Every function reports failure by a null result and a readable error
// text; none throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plat {

// How a caller's library name becomes a file name (see `LibraryFileName`).
enum class LibNaming {
  kAsIs,    // the name is the file name
  kPlain,   // "X" or "X.dll" -> "libX.so"
  kModule,  // "X", "X.dll" or "X.pyd" -> "X.so"
  kPython,  // "X" or "X.pyd" -> "X" + the Python extension suffix (".cpython-311-x86_64-linux-gnu.so")
};

// The file name of a library called `name` under the given naming. A trailing ".dll" or ".pyd"
// (any letter case) is dropped before the Linux form is built. A name containing "/" (a path) or
// ending in ".so" (already a file name) is returned unchanged.
std::string LibraryFileName(std::string_view name, LibNaming naming);

// The Python extension suffix this build was made for (".cpython-311-x86_64-linux-gnu.so").
const char* PythonExtensionSuffix();

// Opens the library at `path` with dlopen(RTLD_NOW | RTLD_LOCAL); a path without "/" is looked up
// by the system's default search. Returns the handle (owned by the caller, released with
// `CloseLibrary`) or null with *error set to the loader's text (which names the file and the
// cause). `error` may be null.
void* OpenLibrary(const std::string& path, std::string* error);

// The address of the symbol `name` in an open library, or null with *error set ("symbol not
// found" text naming the symbol). A null handle or name gives null and "Library not loaded" /
// "no symbol name". `error` may be null.
void* LibrarySymbol(void* handle, const char* name, std::string* error);

// The address of a symbol already loaded anywhere in the process (the default search scope: the
// executable and every library loaded globally, such as the Python interpreter hosting us), or
// null when there is none.
void* ProcessSymbol(const char* name);

// Releases a handle from `OpenLibrary`; null is ignored. Returns false (and sets *error when given)
// when the system refuses.
bool CloseLibrary(void* handle, std::string* error = nullptr);

// The ordered directory list `OpenLibrarySearch` tries: the non-empty entries of `dirs` in their
// order, then the directory of the shared object that contains `anchor` (skipped for a null
// anchor or when it cannot be found). Duplicates are dropped, the first place kept. The system's
// default search comes after these and is not listed.
std::vector<std::string> LibrarySearchDirs(const std::vector<std::string>& dirs, const void* anchor);

// Opens `fileName` (a bare file name such as "libqmxclient.so"; build it with `LibraryFileName`)
// from the first directory of `LibrarySearchDirs(dirs, anchor)` that holds it, else through the
// system's default search. A file that exists but fails to load is reported with its own error
// text (a later directory is still tried). A `fileName` containing "/" is opened as a path.
// On success returns the handle and sets *foundPath (when given) to the path that was opened;
// on failure returns null and *error names the file, the directories tried and the loader's text.
void* OpenLibrarySearch(const std::string& fileName, const std::vector<std::string>& dirs, const void* anchor,
                        std::string* foundPath, std::string* error);

}  // namespace plat
