// The reference of bulk_read_bench: the rows GetBarDataFromGpu and GetPriceLimit answer, read by
// one prepared SQLite query per code (and, for the price limits, each row's rule query on a
// market-rule handle loaded from the same files), in the Python process that times both.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "marketrule/IMrHandle.h"

namespace py = pybind11;

namespace {

class Reference {
 public:
  // store: the bar store; rules: the directory holding "db" and "xml" of the market rules.
  Reference(const std::string& store, const std::string& rules) {
    if (sqlite3_open_v2(store.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "SELECT time, open, close, low, high, volume, money, pre_close FROM bars "
                           "WHERE code = ?1 AND unit = 2 AND time >= ?2 AND time <= ?3 ORDER BY time",
                           -1, &stmt_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("store: ") + sqlite3_errmsg(db_));
    INITREQ req;
    std::memset(&req, 0, sizeof(req));
    std::strncpy(req.DbFilePath, (rules + "/db").c_str(), 255);
    std::strncpy(req.RuleFilePath, (rules + "/xml").c_str(), 255);
    MRERRINF err{};
    handle_ = InitHandleMarketRuleV2(&err, &req, sizeof(req), 2, std::malloc, std::free);
    if (!handle_ || err.code < 0) throw std::runtime_error(std::string("rules: ") + err.msg);
  }
  ~Reference() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
    if (handle_) handle_->Destroy(1);
  }

  // Per code its daily bars of [start, end] (seconds) as a time column and seven price columns;
  // the number of bars of each code.
  std::vector<size_t> Bars(const std::vector<std::string>& codes, int64_t start, int64_t end) {
    std::vector<size_t> counts;
    counts.reserve(codes.size());
    for (const std::string& code : codes) {
      std::vector<uint32_t> times;
      std::vector<float> columns[7];
      Each(code, start, end, [&](sqlite3_stmt* s) {
        times.push_back(static_cast<uint32_t>(sqlite3_column_int64(s, 0)));
        for (int c = 0; c < 7; ++c) columns[c].push_back(static_cast<float>(sqlite3_column_double(s, c + 1)));
      });
      counts.push_back(times.size());
    }
    return counts;
  }

  // Per bar of [start, end] the limits of the code's rule at the bar's day for its previous close:
  // the number of rows and the sum of their finite limits.
  std::pair<size_t, double> Limits(const std::vector<std::string>& codes, int64_t start, int64_t end) {
    struct Row {
      uint32_t time;
      float upper, lower;
    };
    size_t rows = 0;
    double sum = 0;
    for (const std::string& code : codes) {
      std::vector<Row> out;
      Each(code, start, end, [&](sqlite3_stmt* s) {
        const auto time = static_cast<uint32_t>(sqlite3_column_int64(s, 0));
        const auto preClose = static_cast<float>(sqlite3_column_double(s, 7));
        TradeRule rule;
        std::memset(&rule, 0, sizeof(rule));
        MRERRINF err;
        err.code = 0;
        const auto ref = static_cast<int64_t>((static_cast<double>(preClose) + 0.00001) * 100000);
        handle_->GetTradeRule(&err, code.data(), code.size(), time, ref, &rule, sizeof(rule));
        out.push_back({time, static_cast<float>((rule.upLimit + 0.00001) / 100000),
                       static_cast<float>((rule.downLimit + 0.00001) / 100000)});
      });
      rows += out.size();
      for (const Row& r : out) sum += static_cast<double>(r.upper) + static_cast<double>(r.lower);
    }
    return {rows, sum};
  }

 private:
  template <class F>
  void Each(const std::string& code, int64_t start, int64_t end, F&& row) {
    sqlite3_bind_text(stmt_, 1, code.data(), static_cast<int>(code.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmt_, 2, start);
    sqlite3_bind_int64(stmt_, 3, end);
    while (sqlite3_step(stmt_) == SQLITE_ROW) row(stmt_);
    sqlite3_reset(stmt_);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  IMrHandle* handle_ = nullptr;
};

}  // namespace

PYBIND11_MODULE(bulk_read_reference, m) {
  py::class_<Reference>(m, "Reference")
      .def(py::init<const std::string&, const std::string&>())
      .def("Bars", &Reference::Bars)
      .def("Limits", &Reference::Limits);
}
