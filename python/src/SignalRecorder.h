// The signal recorder: indicator values and signals of a column container kept in a SQLite table
// qmx_signal(stock, rtime, exval) for later inspection.
//
// SignalDbHolder is the process-wide holder of the signal database (one connection, one prepared
// INSERT), made on first use and closed at process exit. SetCPartDb opens the file (read-write,
// created when missing, no URIs) and prepares the INSERT; only when both succeed do they replace
// the held ones (the old ones finalized and closed); a failure raises and keeps the old ones.
// RecordIndAndSignal writes per security one header row (rtime 0, {"keys":[names..., "signal"]})
// and one row per sampling step (rtime: the step bar's time in milliseconds, exval: the values as
// "%f" joined by ","), in one transaction; a refused row rolls the call back and raises. No lock:
// callers hold the interpreter lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "GpuData.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tl {

class SignalDbHolder {
 public:
  static SignalDbHolder& Get();
  ~SignalDbHolder();
  SignalDbHolder(const SignalDbHolder&) = delete;
  SignalDbHolder& operator=(const SignalDbHolder&) = delete;

  // Throws std::runtime_error "Can't open database: <path>" or the SQLite text of a failed prepare.
  void Open(const std::string& path);
  sqlite3* db() const { return db_; }
  sqlite3_stmt* stmt() const { return stmt_; }

 private:
  SignalDbHolder() = default;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// {"keys":[...]} of names, each a JSON string.
std::string HeaderJson(const std::vector<std::string>& names);

void SetCPartDb(const std::string& path);
// matrix: matrixCount consecutive float32 values, one block of n x d per name, then the signals.
// Throws std::invalid_argument for a step below 1 or a short matrix, std::runtime_error without
// SetCPartDb or for a refused row.
void RecordIndAndSignal(const GPUBarData& bars, const float* matrix, size_t matrixCount, int64_t step,
                        const std::vector<std::string>& names);

}  // namespace tl
