// The extended-data service of the "qmxAuxd" stand-in module: the four functions
// "qmxAuxd/getExRemark", "qmxAuxd/getSymbolTable", "qmxAuxd/getExData" and "qmxAuxd/addExData".
//
// Data sets come from a read-only SQLite store inside the installation (parameter "store", a path
// relative to the installation directory; the format is in sample/README.md), read once on the
// first call, and from adds, which are kept in memory only and shadow a stored set of the same
// category and name. Every answer owns its bytes: addresses in an answer point into the answer's
// own body, so they stay valid exactly as long as the answer message. Failures answer ErrNO -1
// with a text. Thread-safe (one lock); never throws.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "rpc/rpc_interface.h"

namespace auxd_standin {

class AuxdService {
 public:
  // `store`: path of the store relative to the installation ("" = none); `record`: directory into
  // which every add request body is written as "addExData-<n>.bin" ("" = none).
  void Configure(std::string store, std::string record);
  void SetHome(std::string home);

  // The answer of one of the four functions (a new message the caller owns), or nullptr when
  // `funcName` is not one of them.
  IRPCMessage* Answer(const char* funcName, IRPCMessage* request);

 private:
  struct Content {
    uint32_t itemSize = 0;
    uint32_t count = 0;
    std::string payload;
  };
  struct DataSet {
    std::string remark;
    std::map<std::string, Content> contents;  // by code, ascending
    std::map<std::string, bool> symbols;      // codes named without content (adds)
  };
  using Key = std::pair<std::string, std::string>;  // category, name

  IRPCMessage* Remark(IRPCMessage* request);
  IRPCMessage* Symbols(IRPCMessage* request);
  IRPCMessage* Data(IRPCMessage* request);
  IRPCMessage* Add(IRPCMessage* request);
  const DataSet* Find(const Key& key, std::string* error);
  void LoadStore();

  std::mutex m_mu;
  std::string m_home;
  std::string m_store;
  std::string m_record;
  bool m_loaded = false;
  std::string m_loadError;
  std::map<Key, DataSet> m_stored;
  std::map<Key, DataSet> m_added;
  unsigned m_recorded = 0;
};

}  // namespace auxd_standin
