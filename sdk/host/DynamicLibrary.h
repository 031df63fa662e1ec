// Loader of one shared library: by base name and directory, with the readable text of the last
// failure. Used for the client library, the extension modules and the trade-matching module.
//
// File names follow the Linux form of the library's name: "X" (or "X.dll") is "libX.so", a
// Python-extension library ("X.pyd") is "X" followed by the interpreter's extension suffix, and a
// name that already ends in ".so" is the file name itself.
//
// Failures are reported only through the result and ErrorText(); nothing is logged here and
// nothing throws. Not thread-safe: one owner uses the object at a time.
#pragma once

#include <string>
#include <vector>

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  // Frees a held library.
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Frees a held library, then loads FileName(name, pyd) from `directory` (directory + "/" +
  // file name, no separator removed or doubled), or through the system's default search when
  // the directory is empty. false with "LoadLibrary failed: <path>\nError: <loader text>".
  bool Load(const std::string& name, const std::string& directory, bool pyd);

  // As Load, trying each directory of `dirs` in order, then the directory of the shared object
  // that contains `anchor` (skipped when null), then the system's default search. On success
  // *foundPath (when given) is the path that was opened. false with "LoadLibrary failed: <file
  // name>\nError: <what was tried and why it failed>".
  bool LoadSearch(const std::string& name, const std::vector<std::string>& dirs, const void* anchor,
                  std::string* foundPath = nullptr);

  // The address of entry `name`, or null with "Library not loaded" (nothing held) or
  // "GetProcAddress failed: <name>\nError: <loader text>".
  void* GetSymbol(const char* name);

  // Frees a held library and clears the error text; the object can load again.
  void Free();

  // After Load: the library stays mapped until the process ends even once freed, so that objects
  // it made (and that others may still hold) never point into unmapped code. Freeing still drops
  // this object's hold on it.
  void KeepMappedAfterFree();

  bool IsLoaded() const { return m_handle != nullptr; }
  const std::string& ErrorText() const { return m_error; }

  // The Linux file name of a library called `name` (see the file comment).
  static std::string FileName(const std::string& name, bool pyd);

 private:
  void* m_handle = nullptr;
  std::string m_path;
  std::string m_error;
};
