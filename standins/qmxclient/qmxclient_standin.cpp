// Stand-in of the client library that connects the host to the data-center and trading services.
//
// It keeps copies of the configuration it is handed and answers a few functions itself:
//   "test/echo"     : an answer carrying the request's data, error number 0;
//   "test/loopback" : a call that came in "from the network": a new request with "@NetInvoke" "1"
//                     and the request's data, handed to the host's InvokeSync for the function
//                     named by the request's parameter "func"; the host's answer is returned;
//   "qmxmr/meminfo", "qmxmr/mrinfo" : forwarded over the pipe protocol to the market-rule host
//                     named by `marketrule: "<pipe>"` in the client text (error number -1 when
//                     none is named); the host's answer is returned;
//   anything else   : error number -1, "功能不存在".
// GetParam answers what it recorded: "@ClientText", "@KvText", "@TradeText", "@InstallDir",
// "@Mode", "@HasHost" ("1"/"0"), "@LastHostSelf", "@LastServMode" (of the last request) and
// "@Calls" (count of calls) and "@LiveRunCalls" (count of PrepareLiveRun calls). Each
// PrepareLiveRun call also appends a line "PrepareLiveRun code=C len=L kind=K buffer_zero=Z" to
// Temporary/qmxclient_standin.txt under the installation directory (Z: 1 when the buffer arrived
// zero-filled); it answers 0 and writes nothing into the code or the buffer. A kv text containing "StandinFail" makes CreateClientManager report
// the error code -5 while still answering an object (a client that reports failure).
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "httpipc/IPCCall.h"
#include "rpc/RPCMessage.h"
#include "svc/svc_module.h"

namespace {

// The pipe name after the key `marketrule` in a configuration text (`marketrule: "NAME"`, quotes
// single or double); "" when there is none or it holds characters a pipe name cannot have.
std::string MarketRulePipe(const std::string& text) {
  size_t at = text.find("marketrule");
  if (at == std::string::npos) return "";
  at = text.find_first_of("\"'", at);
  if (at == std::string::npos) return "";
  const size_t end = text.find(text[at], at + 1);
  if (end == std::string::npos) return "";
  const std::string name = text.substr(at + 1, end - at - 1);
  if (name.empty() || name.size() > 64 || name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                                  "0123456789_.-") != std::string::npos)
    return "";
  return name;
}

class ClientStandin final : public IClientManager {
 public:
  ClientStandin(const ClientManagerConfig& c) : m_host(c.host) {
    Set("@ClientText", c.clientText ? c.clientText : "");
    Set("@KvText", c.kvText ? c.kvText : "");
    Set("@TradeText", c.tradeText ? c.tradeText : "");
    Set("@InstallDir", c.installDir ? c.installDir : "");
    Set("@Mode", std::to_string(c.mode));
    Set("@HasHost", c.host ? "1" : "0");
    m_rulePipe = MarketRulePipe(c.clientText ? c.clientText : "");
    Set("@MarketRulePipe", m_rulePipe);
  }

  void Release() override {
    if (m_ref.fetch_sub(1) == 1) {
      if (m_host) m_host->Release();  // the reference the host added for us
      delete this;
    }
  }
  void AddRef() override { m_ref.fetch_add(1); }
  int SetParam(const char* name, const char* value) override {
    if (!name) return -1;
    Set(name, value ? value : "");
    return 0;
  }
  const char* GetParam(const char* name) override {
    if (!name) return nullptr;
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_params.find(name);
    return it == m_params.end() ? nullptr : it->second.c_str();
  }

  int Invoke(const char* funcName, IRPCMessage* request, IRPCNotify* notify) override {
    IRPCMessage* answer = Answer(funcName, request);
    if (notify) notify->Notify(nullptr, request, answer);
    answer->Release();
    return 0;
  }
  IRPCMessage* InvokeSync(const char* funcName, IRPCMessage* request) override { return Answer(funcName, request); }
  int Reserved6() override { return -1; }
  int PrepareLiveRun(int* errorCode, char* err, int len, int32_t kind) override {
    bool zero = err != nullptr && len > 0;
    for (int i = 0; zero && i < len; ++i) zero = err[i] == 0;
    Set("@LiveRunCalls", std::to_string(++m_liveRunCalls));
    const std::string dir = InstallDir();
    if (!dir.empty()) {
      std::ofstream out(dir + "/Temporary/qmxclient_standin.txt", std::ios::app);
      out << "PrepareLiveRun code=" << (errorCode ? std::to_string(*errorCode) : "null") << " len=" << len
          << " kind=" << kind << " buffer_zero=" << (zero ? 1 : 0) << "\n";
    }
    return 0;
  }

 private:
  ~ClientStandin() {
    if (m_ruleHost) m_ruleHost->Release();
  }

  // The market-rule host's pipe, connected on first use (and again after a failed attempt).
  IRPCMessage* ForwardToRuleHost(const std::string& name, IRPCMessage* request) {
    if (m_rulePipe.empty()) {
      auto* error = new RPCMessage();
      error->SetErrNO(-1, "no market-rule host pipe in the client configuration");
      return error;
    }
    IPCCall* call = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_ruleMu);
      if (!m_ruleHost) {
        m_ruleHost = new IPCCall();
        m_ruleHost->Init(m_rulePipe.c_str(), false);  // a failed connect is retried by the call
      }
      call = m_ruleHost;
      call->AddRef();
    }
    IRPCMessage* answer = call->InvokeSync(name.c_str(), request);
    call->Release();
    return answer;
  }

  std::string InstallDir() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_params["@InstallDir"];
  }

  void Set(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_params[name] = value;
  }

  static std::string ParamText(IRPCMessage* msg, const char* name) {
    const char* v = msg ? msg->GetParam(name) : nullptr;
    return v ? v : "";
  }

  IRPCMessage* Answer(const char* funcName, IRPCMessage* request) {
    const std::string name = funcName ? funcName : "";
    Set("@LastHostSelf", ParamText(request, "@HostSelf"));
    Set("@LastServMode", ParamText(request, "@ServMode"));
    Set("@Calls", std::to_string(++m_calls));
    if (name == "test/echo") {
      auto* answer = new RPCMessage();
      answer->SetFuncName(name.c_str());
      if (request && request->Data()) answer->SetData(request->Data(), request->Size(), request->GetItemSize(), true);
      return answer;
    }
    if (name == "qmxmr/meminfo" || name == "qmxmr/mrinfo") return ForwardToRuleHost(name, request);
    if (name == "test/loopback" && m_host && request) {
      const std::string target = ParamText(request, "func");
      auto* in = new RPCMessage();
      in->SetFuncName(target.c_str());
      in->SetParam("@NetInvoke", "1");
      if (request->Data()) in->SetData(request->Data(), request->Size(), request->GetItemSize(), true);
      IRPCMessage* answer = m_host->InvokeSync(target.c_str(), in);
      in->Release();
      if (answer) return answer;
      auto* error = new RPCMessage();
      error->SetErrNO(-1, "no answer from the host");
      return error;
    }
    auto* error = new RPCMessage();
    error->SetErrNO(-1, "功能不存在");
    return error;
  }

  std::atomic<int32_t> m_ref{1};
  std::atomic<int> m_calls{0};
  std::atomic<int> m_liveRunCalls{0};
  IRPC* m_host;
  std::mutex m_mu;
  std::map<std::string, std::string> m_params;
  std::string m_rulePipe;
  std::mutex m_ruleMu;
  IPCCall* m_ruleHost = nullptr;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) IRPC* CreateClientManager(int* errorCode, char* err, int len,
                                                                             ClientManagerConfig* config) {
  if (!config) {
    if (errorCode) *errorCode = -1;
    if (err && len > 0) std::snprintf(err, static_cast<size_t>(len), "%s", "no configuration record");
    return nullptr;
  }
  try {
    auto* client = new ClientStandin(*config);
    if (config->kvText && std::strstr(config->kvText, "StandinFail")) {
      if (errorCode) *errorCode = -5;
      if (err && len > 0) std::snprintf(err, static_cast<size_t>(len), "%s", "stand-in told to fail");
    }
    return client;
  } catch (...) {
    if (errorCode) *errorCode = -1;
    return nullptr;
  }
}
