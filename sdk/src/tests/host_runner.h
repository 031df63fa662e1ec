// Running qmx_engine_host as a child process in a fresh installation tree.
#pragma once

#include <gtest/gtest.h>
#include <link.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace enginetest {

namespace fs = std::filesystem;

// 2024-01-02 00:00 China time, epoch seconds: the first day of the sample window.
inline constexpr int64_t kJan2 = 1704124800;

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A temporary installation: <root>/inst with Public, Users, Temporary, Python and InstallDoc. By
// default a copy of the sample installation whose "moudles" directory links the built stand-in
// modules (the client library is found beside libqmxsdk.so) and whose "Public/quantdata/hqdata"
// links the generated bar store; kEmpty gives the bare directories.
class TempInstall {
 public:
  enum Kind { kSample, kEmpty };
  explicit TempInstall(Kind kind = kSample) {
    std::string tmpl = (fs::temp_directory_path() / "qmxengine-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    if (kind == kSample) {
      fs::copy(QMX_SAMPLE_INSTALL, inst(), fs::copy_options::recursive);
      for (const char* m : {"qmxecho", "qmxAuxd", "qmxsvcdemo", "qmxdatacenter"}) {
        const std::string lib = std::string("lib") + m + ".so";
        fs::create_symlink(fs::path(QMX_BINARY_DIR) / "lib" / lib, moudles() / lib);
      }
      // The generated bar store, linked (50 MB) where the data configuration points.
      fs::create_directories(inst() / "Public" / "quantdata" / "hqdata");
      fs::create_symlink(QMX_SAMPLE_BARS, inst() / "Public" / "quantdata" / "hqdata" / "bars.db");
    }
    for (const char* d : {"Public", "Users", "Temporary", "Python", "InstallDoc"}) fs::create_directories(inst() / d);
  }
  ~TempInstall() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  TempInstall(const TempInstall&) = delete;
  TempInstall& operator=(const TempInstall&) = delete;

  fs::path root() const { return root_; }
  fs::path inst() const { return root_ / "inst"; }
  fs::path strategyLogDir() const { return inst() / "Temporary" / "logs" / "strategylog"; }
  fs::path projectDir() const { return inst() / "project"; }
  fs::path sdkHome() const { return inst() / "Python" / "Lib" / "site-packages" / "qmxsdk"; }
  fs::path moudles() const { return sdkHome() / "moudles"; }
  // What the data-center stand-in recorded ("mrhandle=...", "@MDFConfig=...").
  std::string datacenterRecord() const { return ReadAll(inst() / "Temporary" / "datacenter_standin.txt"); }

 private:
  fs::path root_;
};

// A JSON object written from raw member values, in key order.
inline std::string JsonObject(const std::map<std::string, std::string>& members) {
  std::string text = "{";
  for (const auto& [k, v] : members) {
    if (text.size() > 1) text += ",";
    text += "\"" + k + "\":" + v;
  }
  return text + "}";
}

inline std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

struct HostResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;

  bool Has(const std::string& text) const { return out.find(text) != std::string::npos; }
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
  }
  // Position of text in the output (npos when absent).
  size_t At(const std::string& text) const { return out.find(text); }
};

inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// The host's command line (the program first) with the two texts, written as <prefix>strategy.json
// and <prefix>backtest.json under the installation's root, and then args.
inline std::vector<std::string> HostArgv(const TempInstall& inst, const std::string& prefix,
                                         const std::string& strategyJson, const std::string& backtestJson,
                                         const std::vector<std::string>& args) {
  const fs::path sj = inst.root() / (prefix + "strategy.json");
  const fs::path bj = inst.root() / (prefix + "backtest.json");
  WriteAll(sj, strategyJson);
  WriteAll(bj, backtestJson);
  std::vector<std::string> argv = {QMX_ENGINE_HOST, "--strategy", sj.string(), "--backtest", bj.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Runs the host with the two texts and extra arguments; at most 60 s. env ("NAME=VALUE" each) is
// set for the host alone.
inline HostResult RunHost(const TempInstall& inst, const std::string& strategyJson, const std::string& backtestJson,
                          const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  const fs::path out = inst.root() / "host.out";
  const fs::path err = inst.root() / "host.err";
  std::string cmd = "/usr/bin/timeout 60 ";
  if (!env.empty()) cmd += "/usr/bin/env ";
  for (const auto& e : env) cmd += ShellQuote(e) + " ";
  for (const auto& a : HostArgv(inst, "", strategyJson, backtestJson, args)) cmd += ShellQuote(a) + " ";
  cmd += ">" + ShellQuote(out.string()) + " 2>" + ShellQuote(err.string());
  HostResult r;
  const int rc = std::system(cmd.c_str());
  r.status = (rc != -1 && WIFEXITED(rc)) ? WEXITSTATUS(rc) : -1;
  r.out = ReadAll(out);
  r.err = ReadAll(err);
  return r;
}

// The host's environment with the engine's test hook preloaded (test_points_preload.cpp) and one
// of its settings ("NAME=VALUE"). An instrumented host needs the sanitizer runtime first in
// LD_PRELOAD: the one this process loaded.
inline std::vector<std::string> TestPointsEnv(const std::string& setting) {
  std::string runtime;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* found) {
        if (!info->dlpi_name || !std::strstr(info->dlpi_name, "/libasan.so")) return 0;
        *static_cast<std::string*>(found) = info->dlpi_name;
        return 1;
      },
      &runtime);
  return {"LD_PRELOAD=" + (runtime.empty() ? "" : runtime + ":") + QMX_TEST_POINTS_LIB, setting};
}

// The first column of the first row sql answers in the database ("" when none).
inline std::string Query(const fs::path& db, const std::string& sql) {
  std::string out;
  sqlite3* c = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open(db.c_str(), &c) == SQLITE_OK && sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(c);
  return out;
}

// The rows of a table of the database (-1 when it cannot be read).
inline int Rows(const fs::path& db, const std::string& table) {
  const std::string n = Query(db, "SELECT COUNT(*) FROM " + table);
  return n.empty() ? -1 : std::stoi(n);
}

using Row = std::map<std::string, std::string>;

// Every row of a table (column name to text; NULL reads "NULL"), in insertion order.
inline std::vector<Row> ReadTable(const fs::path& db, const std::string& table) {
  std::vector<Row> rows;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, ("SELECT * FROM " + table + " ORDER BY rowid").c_str(), -1, &st, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        Row row;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
          const unsigned char* t = sqlite3_column_text(st, c);
          row[sqlite3_column_name(st, c)] = t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        rows.push_back(row);
      }
      sqlite3_finalize(st);
    }
  }
  sqlite3_close(conn);
  return rows;
}

// Every stored row of got's result tables (evaluation, orders, positions) equals want's, in order;
// reals (read back from "%f" texts) to 1e-6.
inline void ExpectSameTables(const fs::path& want, const fs::path& got) {
  for (const char* table : {"qmx_backtest_profit_detail", "qmx_entrust", "qmx_daily_position_profit"}) {
    SCOPED_TRACE(table);
    const auto w = ReadTable(want, table);
    const auto g = ReadTable(got, table);
    ASSERT_EQ(g.size(), w.size());
    ASSERT_FALSE(w.empty());
    for (size_t i = 0; i < w.size(); ++i) {
      for (const auto& [col, text] : w[i]) {
        const std::string& other = g[i].at(col);
        if (other == text) continue;
        char* end = nullptr;
        const double a = std::strtod(text.c_str(), &end);
        EXPECT_TRUE(*end == '\0' && !text.empty()) << col << " row " << i << ": " << other << " != " << text;
        EXPECT_NEAR(std::atof(other.c_str()), a, 1e-6) << col << " row " << i;
      }
    }
  }
}

}  // namespace enginetest
