// What the command-line tools share to open a market-rule handle on an installation: a temporary
// user directory for it, and the handle of application type 2 made by an init function (the
// library's export, loaded or linked) with the library's load report kept off standard output.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "marketrule/IMrHandle.h"

namespace ruletool {

// A temporary directory named from prefix, removed with the object; dir is empty when it could
// not be made.
struct TempUser {
  std::filesystem::path dir;
  explicit TempUser(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (mkdtemp(pattern.data())) dir = pattern;
  }
  ~TempUser() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  TempUser(const TempUser&) = delete;
  TempUser& operator=(const TempUser&) = delete;
};

using InitFn = IMrHandle* (*)(MRERRINF*, INITREQ*, size_t, int32_t, mr_malloc_func, mr_free_func);

// The handle of application type 2 over the market rules of the installation `install`
// (Public/quantdata/ruledesk_data), with user directory `user`; null with *err saying why. The
// library's load report, which it writes on standard output, goes to `reportFd` (a descriptor
// the caller owns; -1: standard output keeps it). The caller destroys the handle (slot 0).
inline IMrHandle* OpenRules(InitFn init, const std::string& install, const std::filesystem::path& user, int reportFd,
                            MRERRINF* err) {
  const std::string data = install + "/Public/quantdata/ruledesk_data";
  INITREQ req;
  std::memset(&req, 0, sizeof(req));
  std::snprintf(req.RuleFilePath, sizeof req.RuleFilePath, "%s/xml", data.c_str());
  std::snprintf(req.DbFilePath, sizeof req.DbFilePath, "%s/db", data.c_str());
  std::snprintf(req.UserPath, sizeof req.UserPath, "%s", user.c_str());
  std::snprintf(req.FinanceFilePath, sizeof req.FinanceFilePath, "%s/db", data.c_str());
  std::fflush(stdout);
  const int savedOut = reportFd >= 0 ? dup(STDOUT_FILENO) : -1;
  if (savedOut >= 0) dup2(reportFd, STDOUT_FILENO);
  IMrHandle* h = init(err, &req, sizeof(req), 2, std::malloc, std::free);
  std::fflush(stdout);
  if (savedOut >= 0) {
    dup2(savedOut, STDOUT_FILENO);
    close(savedOut);
  }
  if (h && err->code < 0) {
    h->Destroy(1);
    return nullptr;
  }
  return h;
}

}  // namespace ruletool
