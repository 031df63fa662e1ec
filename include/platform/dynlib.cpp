/*
 * Builds Linux library file names and opens, queries and closes shared objects through the dl
 * functions. OpenLibrarySearch joins the pieces: it walks the list from LibrarySearchDirs, tries
 * the files it finds through OpenLibrary, and then leaves the bare name to the loader's own
 * search. A handle passes to the caller, who hands it to LibrarySymbol and in the end to
 * CloseLibrary; no table of open handles is kept here. The open, symbol and close calls first
 * empty dlerror, so that LoaderError reports the failure at hand and not an earlier one.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "platform/process.h"

#ifndef QMX_PY_EXT_SUFFIX
#define QMX_PY_EXT_SUFFIX ".so"
#endif

namespace plat {

namespace {

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// The loader's last error text (dlerror is per thread in glibc), or `fallback` when it has none.
std::string LoaderError(const char* fallback) {
  // Reading dlerror also clears it, so it is called once and the text is copied at once; a second
  // call would give null.
  const char* e = dlerror();
  return e ? std::string(e) : std::string(fallback);
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(), [](char a, char b) {
    // tolower is undefined for negative values other than EOF, so bytes above 127 go through
    // unsigned char first.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

const char* PythonExtensionSuffix() { return QMX_PY_EXT_SUFFIX; }

// The suffix tests ignore case: "Foo.DLL" gives "libFoo.so" under kPlain and "Foo.so" under
// kModule, while "foo.SO" comes back untouched. One suffix is removed at most, so "a.dll.pyd"
// keeps "a.dll" as its base.
std::string LibraryFileName(std::string_view name, LibNaming naming) {
  // A path, or a name that already is a Linux library file name, is used as it stands.
  if (naming == LibNaming::kAsIs || name.find('/') != std::string_view::npos || EndsWithNoCase(name, ".so"))
    return std::string(name);
  std::string_view base = name;
  if (EndsWithNoCase(base, ".dll") || EndsWithNoCase(base, ".pyd")) base.remove_suffix(4);
  switch (naming) {
    case LibNaming::kPlain:
      return "lib" + std::string(base) + ".so";
    case LibNaming::kModule:
      return std::string(base) + ".so";
    case LibNaming::kPython:
      return std::string(base) + PythonExtensionSuffix();
    case LibNaming::kAsIs:
      break;
  }
  return std::string(name);
}

void* OpenLibrary(const std::string& path, std::string* error) {
  if (path.empty()) {
    SetError(error, "empty library path");
    return nullptr;
  }
  dlerror();  // drop a stale text
  // RTLD_NOW makes an unresolved function fail here, with a text, instead of at its first call.
  // RTLD_LOCAL keeps the library's symbols out of the global scope, so opening it this way does
  // not make them visible to ProcessSymbol.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    SetError(error, LoaderError(("cannot open " + path).c_str()));
    return nullptr;
  }
  if (error) error->clear();
  return h;
}

void* ProcessSymbol(const char* name) {
  if (!name || !*name) return nullptr;
  return dlsym(RTLD_DEFAULT, name);
}

void* LibrarySymbol(void* handle, const char* name, std::string* error) {
  if (!handle) {
    SetError(error, "Library not loaded");
    return nullptr;
  }
  if (!name || !*name) {
    SetError(error, "no symbol name");
    return nullptr;
  }
  // dlsym may return null without setting an error, when the symbol's value is null. With the old
  // text dropped, LoaderError then uses the fallback that names the symbol.
  dlerror();
  void* p = dlsym(handle, name);
  if (!p) {
    // A symbol whose value is null is not an entry point either.
    SetError(error, LoaderError((std::string("undefined symbol: ") + name).c_str()));
    return nullptr;
  }
  if (error) error->clear();
  return p;
}

bool CloseLibrary(void* handle, std::string* error) {
  // Success leaves *error as it was, so the result tells the outcome, not the text.
  if (!handle) return true;
  dlerror();
  if (dlclose(handle) != 0) {
    SetError(error, LoaderError("dlclose failed"));
    return false;
  }
  return true;
}

std::vector<std::string> LibrarySearchDirs(const std::vector<std::string>& dirs, const void* anchor) {
  std::vector<std::string> out;
  // Trailing slashes go before the duplicate test, so "/opt/x/" and "/opt/x" count as one entry,
  // while "/" itself stays. The comparison is textual: two spellings of one directory through a
  // link remain two entries.
  auto add = [&out](std::string d) {
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (d.empty() || std::find(out.begin(), out.end(), d) != out.end()) return;
    out.push_back(std::move(d));
  };
  for (const auto& d : dirs) add(d);
  if (anchor) {
    const std::string file = LibraryPathOf(anchor);
    if (!file.empty()) add(DirName(file));
  }
  return out;
}

void* OpenLibrarySearch(const std::string& fileName, const std::vector<std::string>& dirs, const void* anchor,
                        std::string* foundPath, std::string* error) {
  if (fileName.empty()) {
    SetError(error, "empty library name");
    return nullptr;
  }
  if (fileName.find('/') != std::string::npos) {
    // A path bypasses the search: neither dirs nor anchor is looked at, and the error is the one
    // OpenLibrary sets.
    void* h = OpenLibrary(fileName, error);
    if (h && foundPath) *foundPath = fileName;
    return h;
  }
  std::string tried;
  std::string firstLoadError;  // an existing file that failed to load explains more than "not found"
  for (const auto& dir : LibrarySearchDirs(dirs, anchor)) {
    // The root directory already ends in a slash, so it gets no second one.
    const std::string path = (dir == "/" ? dir : dir + "/") + fileName;
    if (!tried.empty()) tried += ':';
    tried += dir;
    // stat follows links, so a link to a regular file passes. Absent files are skipped here
    // without an error text, which keeps firstLoadError for files that were really there.
    if (!IsRegularFile(path)) continue;
    std::string e;
    if (void* h = OpenLibrary(path, &e)) {
      if (foundPath) *foundPath = path;
      if (error) error->clear();
      return h;
    }
    if (firstLoadError.empty()) firstLoadError = e;
  }
  std::string sysError;
  // fileName has no slash at this point, so dlopen applies its default search rather than the
  // current directory.
  if (void* h = OpenLibrary(fileName, &sysError)) {
    if (foundPath) {
      // The loader knows where its search found the file.
      struct link_map* map = nullptr;
      *foundPath = (dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name) ? map->l_name
                                                                                                 : fileName;
    }
    if (error) error->clear();
    return h;
  }
  std::string text = "cannot load " + fileName + " (searched " + (tried.empty() ? "no directories" : tried) +
                     ", then the system default)";
  // The error of a file found in the listed directories wins over the loader's final "not found",
  // which would hide the cause, such as a missing dependency.
  text += ": " + (firstLoadError.empty() ? sysError : firstLoadError);
  SetError(error, std::move(text));
  return nullptr;
}

}  // namespace plat
