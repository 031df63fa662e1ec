// The process-wide table of the installation's directories.
//
// Eleven texts, built on first use from the executable's directory and rebuilt once the run names
// the installation (SetBase). "InstallInfo.xml" in the installation directory may redirect the
// data directories, naming an environment variable as "%NAME%". Every separator in every entry is
// "/". Each deliverable that carries this code has its own table.
//
// Not locked: SetBase and Load run during the engine's initialisation, before other threads read
// the table. The table is rebuilt in place, so readers that keep a reference see the new texts.
#pragma once

#include <array>
#include <cstddef>
#include <string>

class InstallDirs {
 public:
  enum Index : size_t {
    kInstall = 0,      // installation directory
    kProject = 1,      // project (run) directory
    kPublic = 2,       // public data: "Public" ("PublicDataDir")
    kPrivate = 3,      // private data: "Users" ("PrivateDataDir")
    kTemporary = 4,    // temporary: "Temporary" ("TemporaryDataDir")
    kPython = 5,       // Python: "Python" ("PythonDir")
    kInstallDoc = 6,   // installation documents: "InstallDoc" ("InstallDocRedir")
    kUnused = 7,       // always empty
    kStrategyLog = 8,  // temporary + "logs/strategylog"
    kHost = 9,         // installation + "qmxhost", or the installation itself without that directory
    kLog = 10,         // temporary + "logs"
    kCount = 11,
  };

  // Entry 0 := the executable's directory, then Load.
  InstallDirs();

  // Entry 0 := installPath, else projectPath, else the executable's directory; entry 1 :=
  // projectPath, else entry 0 joined with "project"; then Load.
  void SetBase(const std::string& installPath, const std::string& projectPath);
  // Recomputes entries 2 to 10 from entry 0 and "InstallInfo.xml". Reports nothing: a missing or
  // broken file and undefined variables leave the defaults or the text unexpanded.
  void Load();

  const std::string& operator[](size_t index) const { return m_dirs.at(index); }
  const std::array<std::string, kCount>& Entries() const { return m_dirs; }

  // "InstallInfo.xml" files larger than this are not read.
  static constexpr size_t kMaxInfoFileSize = 1 << 20;

 private:
  std::array<std::string, kCount> m_dirs;
};

// The process-wide table, built on the first call (thread-safe).
InstallDirs& GetInstallDirs();

// text with its first "%NAME%" replaced by the value of the environment variable NAME when that
// is defined (further pairs stay as written); defaultText when text is empty.
std::string ExpandEnvVars(const std::string& text, const std::string& defaultText);

// Path joining: "a" + "/" + "b", without the separator when a is empty or already ends in one.
std::string JoinDirs(const std::string& a, const std::string& b);
