// Binding of the client library "qmxclient": its search, its configuration texts and its entry.
#include "InstallDirs.h"
#include "ServiceMag.h"
#include "helper/helper.h"
#include "log/LogSpd.h"
#include "platform/codepage.h"

namespace {

// Configuration texts larger than this are not read (an empty text is handed over instead).
constexpr size_t kMaxClientTextSize = 4u << 20;
constexpr int kClientErrLen = 1024;

std::string ReadOrEmpty(const std::string& path) {
  std::string text;
  ReadTextFile(path, kMaxClientTextSize, &text);
  return text;
}

// An address inside this library: its directory is searched after the configured ones.
void Anchor() {}

}  // namespace

bool ServiceMag::LoadAndInitRPCClient(const std::string& logPath, bool engineFlag) {
  std::lock_guard<std::mutex> bindLock(m_clientBindMu);
  {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_client) {
      QLOG_INFO_("Client模块已经加载");
      return true;
    }
  }
  const InstallDirs& dirs = GetInstallDirs();
  const std::vector<std::string> searchDirs = {
      dirs[InstallDirs::kHost],
      dirs[InstallDirs::kPython] + "/Lib/site-packages/qmxsdk",
      dirs[InstallDirs::kInstall] + "/bin",
  };
  std::string found;
  if (!m_clientLib.LoadSearch("qmxclient", searchDirs, reinterpret_cast<const void*>(&Anchor), &found)) {
    QLOG_ERROR_("加载qmxclient.dll失败:{}", m_clientLib.ErrorText());
    return false;
  }
  QLOG_INFO_("qmxclient.dll path={}", found);
  m_clientLib.KeepMappedAfterFree();
  auto create = reinterpret_cast<CreateClientManagerFn>(m_clientLib.GetSymbol(kCreateClientManagerEntry));
  if (!create) {
    QLOG_ERROR_("加载qmxclient.dll失败:{}", m_clientLib.ErrorText());
    m_clientLib.Free();
    return false;
  }

  // The texts are handed over as read; they may hold credentials and are never logged.
  std::string clientText = ReadOrEmpty(dirs[InstallDirs::kInstall] + "/InstallDoc/Live/qmxclient.json5");
  if (!clientText.empty()) {
    ReplaceAll(clientText, "%LogPath%", logPath);
    ReplaceAll(clientText, "qmxclient.log", "host_qmxclient.log");
  }
  std::string kvText = ReadOrEmpty(dirs[InstallDirs::kInstall] + "/InstallDoc/Live/kv.json5");
  if (!kvText.empty()) {
    for (const char* form : {"LoadFirst:true", "LoadFirst :true", "LoadFirst: true", "LoadFirst : true"})
      ReplaceAll(kvText, form, "LoadFirst:false");
    if (engineFlag)
      ReplaceAll(kvText, "Dealcraft", dirs[InstallDirs::kPython] + "/Lib/site-packages/qmxsdk/Dealcraft");
  }
  std::string tradeText = engineFlag ? ReadOrEmpty(dirs[InstallDirs::kProject] + "/.vscode/tradeclient.json5") : "";
  QLOG_INFO_("开始加载qmxclient.dll path={}", logPath);

  clientText = plat::Utf8ToSystem(clientText);
  kvText = plat::Utf8ToSystem(kvText);
  tradeText = plat::Utf8ToSystem(tradeText);
  const std::string installDir = dirs[InstallDirs::kInstall];

  ClientManagerConfig config{};
  config.clientText = clientText.c_str();
  config.kvText = kvText.c_str();
  config.tradeText = tradeText.c_str();
  config.installDir = installDir.c_str();
  config.mode = engineFlag ? ServMode_Local : ServMode_Prod;
  config.host = static_cast<IRPC*>(this);
  AddRef();  // the client's reference to the host face

  int code = 0;
  char err[kClientErrLen] = {};
  IRPC* client = nullptr;
  try {
    client = create(&code, err, kClientErrLen, &config);
  } catch (...) {
    client = nullptr;
    code = -1;
  }
  err[kClientErrLen - 1] = '\0';
  if (!client || code != 0) {
    QLOG_ERROR_("加载qmxclient.dll失败,CreateClientManager 返回失败,错误号:{},错误信息:{}", code, err);
    // A client that reported failure is not used: the host stays without one.
    if (client) client->Release();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_client = client;
  }
  QLOG_INFO_("加载qmxclient.dll 成功");
  return true;
}
