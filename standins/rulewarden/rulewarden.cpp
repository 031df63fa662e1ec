// qmx_rulewarden: stand-in of the outside market-rule host program. It loads libruledesk.so,
// initialises one handle in the shared-memory host mode (InitMode 1) over the given directories
// and AppType, and serves over the pipe protocol:
//   qmxmr/meminfo   status 0, the 72 bytes of the handle's GetMemInfo
//   qmxmr/mrinfo    status 0, the 448 bytes of the handle's GetMrInfo
//   anything else   404 "Not Found"
//
//   qmx_rulewarden --pipe NAME --rule DIR --db DIR [--user DIR] [--finance DIR] [--apptype N]
//                  [--lib PATH]
//
// The pipe starts listening only after the load succeeded; a failed load prints the library's
// error and exits with 1. SIGTERM or SIGINT end it; the zone names are removed at exit (a
// process killed outright leaves them to the next host, which removes sets of processes gone).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "marketrule/IMrHandle.h"
#include "pipe_service/pipe_server.h"
#include "platform/dynlib.h"
#include "platform/process.h"

namespace {

std::atomic<bool> g_stop{false};
IMrHandle* g_handle = nullptr;

void OnSignal(int) { g_stop.store(true); }

using InitFn = IMrHandle* (*)(MRERRINF*, INITREQ*, size_t, int32_t, mr_malloc_func, mr_free_func);

void CopyPath(char* dst, const std::string& src) {
  std::memset(dst, 0, 256);
  std::strncpy(dst, src.c_str(), 255);
}

void Handle(const std::shared_ptr<pipesrv::Session>& s, const std::shared_ptr<HttpPacket>& req) {
  const std::string func = req->Url().substr(0, req->Url().find('?'));
  MRERRINF err{};
  if (func == "qmxmr/meminfo") {
    MemInfo mi{};
    g_handle->GetMemInfo(&err, &mi);
    if (err.code < 0) {
      s->Write(pipesrv::AnswerBytes(*req, 500, err.msg, std::string()));
      return;
    }
    s->Write(pipesrv::AnswerBytes(*req, 0, "OK", std::string(reinterpret_cast<const char*>(&mi), sizeof mi)));
  } else if (func == "qmxmr/mrinfo") {
    MrInfo* info = g_handle->GetMrInfo(&err);
    if (!info) {
      s->Write(pipesrv::AnswerBytes(*req, 500, err.msg[0] ? err.msg : "no MrInfo", std::string()));
      return;
    }
    s->Write(pipesrv::AnswerBytes(*req, 0, "OK", std::string(reinterpret_cast<const char*>(info), sizeof *info)));
  } else {
    s->Write(pipesrv::AnswerBytes(*req, 404, "Not Found", std::string()));
  }
}

int Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s --pipe NAME --rule DIR --db DIR [--user DIR] [--finance DIR] [--apptype N] [--lib PATH]\n",
               argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pipe, rule, db, user, finance, lib;
  int32_t appType = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage(argv[0]);
    const std::string v = argv[++i];
    if (a == "--pipe") pipe = v;
    else if (a == "--rule") rule = v;
    else if (a == "--db") db = v;
    else if (a == "--user") user = v;
    else if (a == "--finance") finance = v;
    else if (a == "--lib") lib = v;
    else if (a == "--apptype") appType = std::atoi(v.c_str());
    else return Usage(argv[0]);
  }
  if (pipe.empty() || rule.empty() || db.empty() || rule.size() > 255 || db.size() > 255 || user.size() > 255 ||
      finance.size() > 255)
    return Usage(argv[0]);

  std::string why;
  void* so = nullptr;
  if (!lib.empty()) {
    so = plat::OpenLibrary(lib, &why);
  } else {
    const std::string exeDir = plat::DirName(plat::ExecutablePath());
    so = plat::OpenLibrarySearch("libruledesk.so", {exeDir + "/../lib", exeDir}, nullptr, nullptr, &why);
  }
  auto init = so ? reinterpret_cast<InitFn>(plat::LibrarySymbol(so, "InitHandleMarketRuleV2", &why)) : nullptr;
  if (!init) {
    std::fprintf(stderr, "rulewarden: %s\n", why.c_str());
    return 1;
  }
  INITREQ req;
  std::memset(&req, 0, sizeof req);
  CopyPath(req.RuleFilePath, rule);
  CopyPath(req.DbFilePath, db);
  CopyPath(req.UserPath, user);
  CopyPath(req.FinanceFilePath, finance.empty() ? db : finance);
  req.InitMode = 1;
  MRERRINF err{};
  g_handle = init(&err, &req, sizeof req, appType, std::malloc, std::free);
  if (!g_handle || err.code < 0) {
    std::fprintf(stderr, "rulewarden: load failed (%d): %s\n", err.code, err.msg);
    return 1;
  }

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int rc = pipesrv::RunPipeServer(pipe, Handle, &g_stop);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(rc);  // runs the library's exit handler, which removes the zone names
}
