/*
 * Opens one shared library through the platform layer and keeps its handle, the path it was opened
 * by and the text of the last failure. Both loaders start with Free, so a failed load leaves the
 * object empty instead of still holding the earlier library. Symbol look-ups and the request to
 * stay mapped need the handle of a successful load.
 */
#include "DynamicLibrary.h"

#include <dlfcn.h>

#include "platform/dynlib.h"

DynamicLibrary::~DynamicLibrary() { Free(); }

std::string DynamicLibrary::FileName(const std::string& name, bool pyd) {
  if (pyd) {
    std::string base = name;
    const size_t dot = base.rfind(".pyd");
    // Only an ending is cut: in "calc.pyd" the dot is at 4, and 4 + 4 equals the length 8, which
    // leaves "calc".
    if (dot != std::string::npos && dot + 4 == base.size()) base.resize(dot);
    return plat::LibraryFileName(base, plat::LibNaming::kPython);
  }
  return plat::LibraryFileName(name, plat::LibNaming::kPlain);
}

bool DynamicLibrary::Load(const std::string& name, const std::string& directory, bool pyd) {
  Free();
  const std::string file = FileName(name, pyd);
  const std::string path = directory.empty() ? file : directory + "/" + file;
  // A bare file name (empty directory) goes to the system's default search.
  std::string error;
  m_handle = plat::OpenLibrary(path, &error);
  if (!m_handle) {
    m_error = "LoadLibrary failed: " + path + "\nError: " + error;
    return false;
  }
  m_path = path;
  return true;
}

bool DynamicLibrary::LoadSearch(const std::string& name, const std::vector<std::string>& dirs, const void* anchor,
                                std::string* foundPath) {
  Free();
  const std::string file = FileName(name, false);
  std::string error;
  std::string found;
  m_handle = plat::OpenLibrarySearch(file, dirs, anchor, &found, &error);
  if (!m_handle) {
    m_error = "LoadLibrary failed: " + file + "\nError: " + error;
    return false;
  }
  // The path that was opened, not the bare file name, since KeepMappedAfterFree names the library
  // to dlopen by m_path.
  m_path = found;
  if (foundPath) *foundPath = found;
  return true;
}

void* DynamicLibrary::GetSymbol(const char* name) {
  // Drops the text of an earlier failure, so that after a successful look-up ErrorText is empty.
  m_error.clear();
  if (!m_handle) {
    m_error = "Library not loaded";
    return nullptr;
  }
  std::string error;
  void* p = plat::LibrarySymbol(m_handle, name, &error);
  if (!p) m_error = std::string("GetProcAddress failed: ") + (name ? name : "") + "\nError: " + error;
  return p;
}

void DynamicLibrary::KeepMappedAfterFree() {
  if (!m_handle || m_path.empty()) return;
  // Opening an already loaded library with RTLD_NOLOAD | RTLD_NODELETE marks it never to be
  // unmapped; the extra hold this takes is dropped at once.
  if (void* h = dlopen(m_path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(h);
}

void DynamicLibrary::Free() {
  if (m_handle) plat::CloseLibrary(m_handle);
  m_handle = nullptr;
  m_path.clear();
  m_error.clear();
}
