/*
 * Fills a caller's cache with report items on demand and supplies the small arithmetic that
 * formulas over those items use. A fetch narrows the wanted names to the keys the cache lacks,
 * checks the text lengths, asks for the nearest announced period, then sends one request for all
 * missing names and stores the answers. A failure of the handle is printed and stores nothing.
 * Keys are the plain item name, or the name followed by its quarter offset, so one map can hold an
 * item at several distances. Code, date and derivation are not in the key: the caller keeps them
 * apart by using separate maps.
 */
#include "finance/IndicatorCache.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "SecCode.h"
#include "marketrule/IMrHandle.h"

namespace tl::fin {

namespace {

void PrintHandleError(const char* operation, const MRERRINF& err) {
  // strnlen bounds the read in case the message fills msg without a terminating zero.
  std::cout << "Error: " << operation << " Info: " << std::string(err.msg, strnlen(err.msg, sizeof(err.msg)))
            << std::endl;
}

// Room on the stack for the requests of one fetch; a longer request takes the heap.
constexpr size_t kInlineItems = 48;

// A buffer of n elements: inline when n fits, else on the heap. Elements are value-initialised.
template <typename T>
class Scratch {
 public:
  explicit Scratch(size_t n) {
    if (n > kInlineItems) {
      heap_.assign(n, T{});
      data_ = heap_.data();
    } else {
      for (size_t i = 0; i < n; ++i) inline_[i] = T{};
      data_ = inline_;
    }
  }
  T* data() { return data_; }
  T& operator[](size_t i) { return data_[i]; }

 private:
  T inline_[kInlineItems];
  std::vector<T> heap_;
  // May point at this object's own inline_, so a Scratch must stay where it was built: a copy
  // would still point into the source. 48 elements stay inline, 49 go to the heap.
  T* data_;
};

// Plain names of the keys (name + suffix) the cache lacks, in order; pointers into names.
std::vector<const std::string*> MissingNames(const std::vector<std::string>& names, const IndicatorValueMap& cache,
                                             std::string_view suffix) {
  std::vector<const std::string*> missing;
  // Keys are put together on the stack so that looking up a cached name allocates nothing; name
  // "abc" with suffix "4" is looked up as "abc4".
  char key[128];
  for (const std::string& name : names) {
    bool absent;
    if (suffix.empty()) {
      absent = cache.find(name) == cache.end();
    } else if (name.size() + suffix.size() <= sizeof(key)) {
      std::memcpy(key, name.data(), name.size());
      std::memcpy(key + name.size(), suffix.data(), suffix.size());
      absent = cache.find(std::string_view(key, name.size() + suffix.size())) == cache.end();
    } else {
      absent = cache.find(std::string(name).append(suffix)) == cache.end();
    }
    if (absent) {
      // Reserved at the first miss, so a fully cached call allocates nothing.
      if (missing.empty()) missing.reserve(names.size());
      missing.push_back(&name);
    }
  }
  return missing;
}

// Must run before a request is filled: code and item names are copied into fixed-size fields by
// their own length.
void CheckRequestTexts(const std::string& code, const std::vector<const std::string*>& names) {
  CheckCodeLength(code);
  for (const std::string* name : names) CheckItemNameLength(*name);
}

// Stores each answer under its name + suffix.
void StoreAnswers(const std::vector<const std::string*>& missing, std::string_view suffix, double* values,
                  IndicatorValueMap& cache) {
  // values[i] belongs to missing[i], so the request must keep the order of missing. A name listed
  // twice is asked twice and its later answer stays. NaN is stored as it comes.
  for (size_t i = 0; i < missing.size(); ++i) {
    std::string key;
    key.reserve(missing[i]->size() + suffix.size());
    key.append(*missing[i]).append(suffix);
    cache[std::move(key)] = values[i];
  }
}

// The nearest period announced by date; 0 after a failure (reported) or when none was announced.
int32_t NearestPeriod(const std::string& code, int32_t date, IMrHandle* handle) {
  MRERRINF err;
  std::memset(&err, 0, sizeof(err));
  const int32_t period = handle->GetRptPeriodNearest(&err, code.data(), code.size(), date);
  if (err.code != 0) {
    PrintHandleError("GetRptPeriodNearest", err);
    return 0;
  }
  return period;
}

void FetchAnnual(const std::string& code, int32_t date, const std::vector<std::string>& names,
                 IndicatorValueMap& cache, std::string_view suffix, IMrHandle* handle) {
  const std::vector<const std::string*> missing = MissingNames(names, cache, suffix);
  if (missing.empty()) return;
  CheckRequestTexts(code, missing);
  // The period serves as a gate here: its value is dropped, and the request goes out with period 0
  // and the date.
  if (NearestPeriod(code, date, handle) <= 0) return;
  std::string list;
  size_t bytes = 0;
  // One extra byte per name leaves room for the commas.
  for (const std::string* name : missing) bytes += name->size() + 1;
  list.reserve(bytes);
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) list += ',';
    list += *missing[i];
  }
  Scratch<double> values(missing.size());
  RptNearestReq req;
  std::memset(&req, 0, sizeof(req));
  std::memcpy(req.code, code.data(), code.size());
  req.date = date;
  req.period = 0;
  req.month = 12;
  req.names = list.data();
  req.out = values.data();
  req.outCount = static_cast<int32_t>(missing.size());
  MRERRINF err;
  std::memset(&err, 0, sizeof(err));
  handle->GetRptDataNearest(&err, &req, sizeof(req));
  if (err.code != 0) {
    PrintHandleError("GetRptDataNearest", err);
    return;
  }
  StoreAnswers(missing, suffix, values.data(), cache);
}

void FetchDerived(const std::string& code, int32_t date, const std::vector<std::string>& names,
                  IndicatorValueMap& cache, std::string_view suffix, int32_t derivation, int32_t offset,
                  IMrHandle* handle) {
  const std::vector<const std::string*> missing = MissingNames(names, cache, suffix);
  if (missing.empty()) return;
  CheckRequestTexts(code, missing);
  const int32_t nearest = NearestPeriod(code, date, handle);
  if (nearest <= 0) return;
  // Just the period moves back; the request below keeps the caller's date.
  const int32_t period = offset == 0 ? nearest : PeriodQuartersBefore(nearest, offset);
  Scratch<RptDerivedItem> items(missing.size());
  for (size_t i = 0; i < missing.size(); ++i) {
    RptDerivedItem& item = items[i];
    item.period = period;
    // Scratch has zeroed the items, so the bytes after the copied name are already zero.
    std::memcpy(item.name, missing[i]->data(), missing[i]->size());
    item.derivation = derivation;
  }
  Scratch<double> values(missing.size());
  RptDerivedReq req;
  std::memset(&req, 0, sizeof(req));
  std::memcpy(req.code, code.data(), code.size());
  req.date = date;
  req.items = items.data();
  req.itemCount = static_cast<int32_t>(missing.size());
  req.out = values.data();
  MRERRINF err;
  std::memset(&err, 0, sizeof(err));
  handle->GetRptDataDerived(&err, &req, sizeof(req));
  if (err.code != 0) {
    PrintHandleError("GetRptDataDerived", err);
    return;
  }
  StoreAnswers(missing, suffix, values.data(), cache);
}

// The decimal text of a small offset, without building a string.
struct OffsetText {
  explicit OffsetText(int32_t offset) : size(static_cast<size_t>(std::to_chars(text, text + sizeof(text), offset).ptr - text)) {}
  // Points into this object. The temporaries passed by the offset fetches live until the call
  // returns, which is long enough. Twelve bytes hold any int32_t, the longest being 11 characters
  // with its sign.
  std::string_view view() const { return std::string_view(text, size); }
  char text[12];
  size_t size;
};

}  // namespace

void CheckCodeLength(const std::string& code) {
  CheckSecCode(code);
}

void CheckItemNameLength(const std::string& name) {
  // A name of exactly kMaxItemNameBytes passes; a longer one throws instead of being cut.
  if (name.size() > kMaxItemNameBytes)
    throw std::invalid_argument("item name of " + std::to_string(name.size()) + " bytes (at most " +
                                std::to_string(kMaxItemNameBytes) + "): " + name);
}

std::string JoinNames(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

void FetchReportItems(const std::string& code, int32_t date, const std::vector<std::string>& names,
                      IndicatorValueMap& cache, IMrHandle* handle) {
  FetchAnnual(code, date, names, cache, "", handle);
}

void FetchReportItemsOffset(const std::string& code, int32_t date, const std::vector<std::string>& names,
                            IndicatorValueMap& cache, int32_t offset, IMrHandle* handle) {
  // Whole years only; every date moves, so a December date reads the year before as well.
  const int32_t shifted = date - 10000 * (offset / 4);
  // With offset 4, 20240515 becomes 20230515; offsets 1 to 3 leave the date as it is, yet still
  // store under their own suffix.
  FetchAnnual(code, shifted, names, cache, OffsetText(offset).view(), handle);
}

void FetchDerivedItems(const std::string& code, int32_t date, const std::vector<std::string>& names,
                       IndicatorValueMap& cache, int32_t derivation, IMrHandle* handle) {
  // Derivation is not part of the key, so a name already cached under another derivation is not
  // fetched again.
  FetchDerived(code, date, names, cache, "", derivation, 0, handle);
}

void FetchDerivedItemsOffset(const std::string& code, int32_t date, const std::vector<std::string>& names,
                             IndicatorValueMap& cache, int32_t offset, IMrHandle* handle) {
  // Offset 0 reads the nearest period but stores under the suffix "0", apart from the plain name.
  FetchDerived(code, date, names, cache, OffsetText(offset).view(), 3, offset, handle);
}

int32_t PeriodQuartersBefore(int32_t period, int32_t offset) {
  const int32_t year = period / 100;
  const int32_t month = period % 100;
  const int32_t months = 3 * offset;
  const int32_t k = months / 12;
  const int32_t m = month - (months - 12 * k);
  // A month of zero or less borrows one year. 202403 with offset 5: 15 months give k = 1 and m =
  // 0, so the result is 202212. For offsets from 0 up the remainder is at most 9 months, so one
  // borrow is enough.
  return m > 0 ? (year - k) * 100 + m : (year - k - 1) * 100 + m + 12;
}

double ReadItem(IndicatorValueMap& values, const std::string& key) {
  // A missing key is inserted as 0.0, and later fetches then count it as cached; fetch before
  // reading.
  const double v = values[key];
  return std::isnan(v) ? 0.0 : v;
}

double Quotient(double numerator, double denominator) {
  // Gives NaN instead of an infinity, so a zero base stays recognisable as no value.
  if (denominator == 0.0) return kNaN;
  return numerator / denominator;
}

double DaysOf(double rate) {
  // A rate of 4 gives 90 days; zero has no day count and gives NaN.
  if (std::isnan(rate) || rate == 0.0) return kNaN;
  return 360.0 / rate;
}

}  // namespace tl::fin
