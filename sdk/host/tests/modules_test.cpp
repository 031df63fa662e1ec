// Extension modules loaded from "qmxhost.json" through the real loader, their parameters and
// their start sequence; the configuration file's failures; the client library's binding.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <sstream>

#include "ServiceMag.h"
#include "host_support.h"
#include "test_objects.h"

namespace {

using namespace host_test;

std::vector<std::string> TraceLines(const std::string& path) {
  std::istringstream in(TempInstall::Read(path));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class Modules : public ::testing::Test {
 protected:
  // The installation directory's name holds a double quote, which must reach modules escaped.
  Modules() : inst("inst\"q") {}
  void SetUp() override {
    for (const char* m : {"qmxecho", "qmxAuxd", "qmxsvcdemo"}) TempInstall::LinkLibrary(m, inst.Moudles());
    TempInstall::LinkLibrary("qmxclient", inst.Root() + "/bin");
    trace = inst.Top() + "/trace.txt";
  }
  std::string Params(const std::string& id, const std::string& extra = {}) {
    return "{\"id\":\"" + id + "\",\"trace\":\"" + trace + "\"" + extra + "}";
  }
  void WriteConfig(const std::string& modulesJson, const std::string& more = {}) {
    TempInstall::Write(inst.Config(), "{" + more + "\"serviceMoudles\": [" + modulesJson + "]}");
  }
  // Drives the host as the engine does.
  void RunEngineSequence(const std::string& list = "") {
    engine = std::make_shared<TaskQueue>(false);
    host = std::make_unique<ServiceMag>(inst.Home(), engine, inst.Config());
    TempInstall::Write(trace, TempInstall::Read(trace) + "-- constructed\n");
    host->LoadAndInitRPCClient(inst.Root() + "/logs", true);
    host->SetStartCallback([this](StartProType kind, ServiceMag* h) {
      std::ofstream(trace, std::ios::app) << "callback:" << kind << (h == host.get() ? "" : " wrong host") << "\n";
    });
    host->Init(2, inst.Config(), "", list, true, {{"strategy_type", "1"}, {"marketIds", "sh,sz"}});
  }
  IObject* Module(const std::string& name) { return host->Service().GetModule(name); }

  LogCapture log;
  TempInstall inst;
  std::string trace;
  std::shared_ptr<TaskQueue> engine;
  std::unique_ptr<ServiceMag> host;
};

TEST_F(Modules, LoadInConfigurationOrderAndStartInNameOrder) {
  WriteConfig(
      "{\"name\": \"zeta\", \"moudle\": \"qmxecho.dll\", \"params\": " + Params("zeta") + "},"
      "{\"name\": \"pre\", \"moudle\": \"qmxecho.dll\", \"preInit\": true, \"params\": " + Params("pre") + "},"
      "{\"name\": \"gone\", \"moudle\": \"qmxnosuch.dll\"},"
      "{\"name\": \"qmxAuxd\", \"moudle\": \"qmxAuxd.dll\", \"params\": " + Params("auxd", ",\"failInit\":true") + "},"
      "{\"name\": \"svc\", \"moudle\": \"qmxsvcdemo.dll\", \"svcmoudle\": true, \"params\": " +
      Params("svc", ",\"asModule\":true,\"object\":\"alpha\",\"home\":\"%HomePath%\",\"type\":\"%strategyType%\"") +
      "},"
      "{\"name\": \"zeta\", \"moudle\": \"qmxecho.dll\"},"
      "{\"name\": \"dup##x\", \"moudle\": \"qmxecho.dll\"}");
  RunEngineSequence();

  // The pre-init module ran its whole sequence inside construction, without the callback; in the
  // main pass the modules start in byte-wise name order (alpha, qmxAuxd, zeta) with the callback
  // between Init and Start. A failing Init stops nothing.
  const std::vector<std::string> expect = {
      "pre:Create",          "pre:Init",           "pre:Start",     "pre:AttachProcess", "-- constructed",
      "zeta:Create",         "auxd:Create",        "svc:svc_module", "svc:Init",         "auxd:Init",
      "zeta:Init",           "callback:1",         "svc:Start",     "auxd:Start",        "zeta:Start",
      "svc:AttachProcess",   "auxd:AttachProcess", "zeta:AttachProcess",
  };
  EXPECT_EQ(TraceLines(trace), expect);
  EXPECT_TRUE(host->ModulesStarted());

  // The failing library is named; the second "zeta" is already loaded; "##" is skipped quietly.
  EXPECT_TRUE(log.Contains("拓展模块:加载失败 " + inst.Moudles() + "/qmxnosuch.dll"));
  EXPECT_NE(log.LineWith("libqmxnosuch.so", "加载失败"), "");
  EXPECT_TRUE(log.Contains("拓展模块 : zeta 已经加载"));
  EXPECT_TRUE(log.Contains("拓展模块:初始化失败 qmxAuxd  stand-in told to fail Init"));
  EXPECT_EQ(Module("dup##x"), nullptr);

  // Parameters: factories get theirs as compact JSON and the client in the main pass only; the
  // svc_module text has its placeholders replaced, the path escaped, the type bare.
  for (const char* name : {"zeta", "pre", "qmxAuxd"}) {
    IObject* m = Module(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_STREQ(m->GetParam("@HomePath"), inst.Root().c_str());
    EXPECT_STREQ(m->GetParam("@HasClient"), std::string(name) == "pre" ? "0" : "1") << name;
    m->Release();
  }
  IObject* zeta = Module("zeta");
  EXPECT_EQ(std::string(zeta->GetParam("@Params")), Params("zeta"));
  zeta->Release();
  IObject* svc = Module("alpha");  // registered by svc_module as a module object
  ASSERT_NE(svc, nullptr);
  const std::string svcParams = svc->GetParam("@Params");
  svc->Release();
  EXPECT_NE(svcParams.find("\"home\":\"" + JsonEscape(inst.Root()) + "\""), std::string::npos) << svcParams;
  EXPECT_NE(svcParams.find("\"type\":1"), std::string::npos) << svcParams;

  // The module faces and the svc_module function are served once a rule keeps them local.
  CAutoRel<IRPCMessage> r1(MakeRequest("zeta/ping", "", {{"@NetInvoke", "1"}}));
  CAutoRel<IRPCMessage> a1(host->InvokeSync("zeta/ping", r1.get()));
  ASSERT_TRUE(a1);
  EXPECT_EQ(DataOf(a1.get()), "zeta:zeta/ping");
  CAutoRel<IRPCMessage> r2(MakeRequest("alpha/echo", "x", {{"@NetInvoke", "1"}}));
  CAutoRel<IRPCMessage> a2(host->InvokeSync("alpha/echo", r2.get()));
  ASSERT_TRUE(a2);
  EXPECT_EQ(DataOf(a2.get()), "x");

  // Teardown: DetachProcess then Stop for each module in name order.
  std::ofstream(trace, std::ios::app) << "-- shutdown\n";
  host->Shutdown();
  auto lines = TraceLines(trace);
  auto from = std::find(lines.begin(), lines.end(), "-- shutdown");
  std::vector<std::string> teardown;
  for (auto it = from + 1; it != lines.end(); ++it)
    if (it->find("destroyed") == std::string::npos) teardown.push_back(*it);
  EXPECT_EQ(teardown, (std::vector<std::string>{"svc:DetachProcess", "svc:Stop", "pre:DetachProcess", "pre:Stop",
                                                "auxd:DetachProcess", "auxd:Stop", "zeta:DetachProcess",
                                                "zeta:Stop"}));
  EXPECT_FALSE(host->ModulesStarted());
  host->Shutdown();  // a second one does nothing
}

TEST_F(Modules, PathsFromTheConfigurationStayInTheModulesDirectory) {
  TempInstall::Write(inst.Moudles() + "/conf/p.json", Params("fromfile"));
  TempInstall::Write(inst.Top() + "/outside.json", Params("outside"));
  std::filesystem::create_symlink(inst.Top() + "/outside.json", inst.Moudles() + "/link.json");
  WriteConfig(
      "{\"name\": \"escape\", \"moudle\": \"../../qmxecho.dll\"},"
      "{\"name\": \"abs\", \"moudle\": \"/usr/lib/qmxecho.dll\"},"
      "{\"name\": \"inside\", \"moudle\": \"qmxecho.dll\", \"paramsPath\": \"conf/p.json\"},"
      "{\"name\": \"up\", \"moudle\": \"qmxecho.dll\", \"params\": \"kept\", \"paramsPath\": \"../../../outside.json\"},"
      "{\"name\": \"linked\", \"moudle\": \"qmxecho.dll\", \"params\": \"kept\", \"paramsPath\": \"link.json\"}");
  RunEngineSequence();
  EXPECT_EQ(Module("escape"), nullptr);
  EXPECT_EQ(Module("abs"), nullptr);
  EXPECT_NE(log.LineWith("escape", "must be a file name"), "");
  auto params = [this](const char* name) {
    IObject* m = Module(name);
    std::string p = m ? m->GetParam("@Params") : "(not loaded)";
    if (m) m->Release();
    return p;
  };
  EXPECT_EQ(params("inside"), Params("fromfile"));
  EXPECT_EQ(params("up"), "kept");
  EXPECT_EQ(params("linked"), "kept");
  EXPECT_NE(log.LineWith("linked", "leads outside"), "");
}

TEST_F(Modules, TheRunServerListAdmitsWholeNames) {
  WriteConfig(
      "{\"name\": \"alpha\", \"moudle\": \"qmxecho.dll\"},"
      "{\"name\": \"pha\", \"moudle\": \"qmxecho.dll\"},"
      "{\"name\": \"beta\", \"moudle\": \"qmxecho.dll\"}",
      "\"runServer\": \"alpha,beta\",");
  RunEngineSequence();
  std::vector<std::string> names = host->Service().ModuleNames();
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(log.Contains("当前模块不在加载列表，跳过加载: alpha,beta,,  pha"));
}

TEST_F(Modules, AConfigurationThatDoesNotParseLoadsNothingAndSaysWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"byte-order mark", "\xEF\xBB\xBF{\"serviceMoudles\": [{\"name\": \"a\", \"moudle\": \"qmxecho.dll\"}]}"},
      {"comment", "{/* c */ \"serviceMoudles\": [{\"name\": \"a\", \"moudle\": \"qmxecho.dll\"}]}"},
      {"trailing comma", "{\"serviceMoudles\": [{\"name\": \"a\", \"moudle\": \"qmxecho.dll\"},]}"},
      {"nested a million levels", std::string(1000000, '[')},
      {"an invalid byte before deep nesting", "{\"a\":\"\xff\",\"b\":" + std::string(1000000, '[')},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    LogCapture caseLog;
    TempInstall::Write(inst.Config(), text);
    ServiceMag h(inst.Home(), nullptr, inst.Config());
    h.Init(1, inst.Config(), "", "", true, {});
    EXPECT_FALSE(h.HasConfig());
    EXPECT_TRUE(h.Service().ModuleNames().empty());
    EXPECT_EQ(h.LoadExtMoudle("*", {}, false), -1);
    const std::string line = caseLog.LineWith("host configuration", "not loaded");
    EXPECT_NE(line.find(inst.Config()), std::string::npos) << line;
    EXPECT_NE(line.find("parse error at offset"), std::string::npos) << line;
  }
  // A file that parsed stays: a later change is not read.
  WriteConfig("{\"name\": \"a\", \"moudle\": \"qmxecho.dll\"}");
  ServiceMag h(inst.Home(), nullptr, inst.Config());
  TempInstall::Write(inst.Config(), "{}");
  h.Init(1, inst.Config(), "", "", true, {});
  EXPECT_EQ(h.Service().ModuleNames(), std::vector<std::string>{"a"});
}

TEST_F(Modules, TheClientLibraryReceivesItsPreparedTexts) {
  const std::string live = inst.Root() + "/InstallDoc/Live/";
  TempInstall::Write(live + "qmxclient.json5", "{log: \"%LogPath%/qmxclient.log\", again: \"qmxclient.log\"}");
  TempInstall::Write(live + "kv.json5",
                     "{a: {LoadFirst : true}, b: {LoadFirst:true}, c: {LoadFirst:false}, dir: \"Dealcraft\"}");
  TempInstall::Write(inst.Root() + "/project/.vscode/tradeclient.json5", "{trade: 1}");
  const std::string logs = inst.Root() + "/logs";

  struct Case {
    bool engine;
    std::string mode, trade, dir;
  };
  for (const Case& c : {Case{true, "0", "{trade: 1}", inst.Root() + "/Python/Lib/site-packages/qmxsdk/Dealcraft"},
                        Case{false, "2", "", "Dealcraft"}}) {
    SCOPED_TRACE(c.engine);
    LogCapture caseLog;
    ServiceMag h(inst.Home(), nullptr, inst.Config());
    ASSERT_TRUE(h.LoadAndInitRPCClient(logs, c.engine));
    IRPC* client = h.Client();
    ASSERT_NE(client, nullptr);
    EXPECT_STREQ(client->GetParam("@ClientText"),
                 ("{log: \"" + logs + "/host_qmxclient.log\", again: \"host_qmxclient.log\"}").c_str());
    EXPECT_STREQ(client->GetParam("@KvText"),
                 ("{a: {LoadFirst:false}, b: {LoadFirst:false}, c: {LoadFirst:false}, dir: \"" + c.dir + "\"}").c_str());
    EXPECT_STREQ(client->GetParam("@TradeText"), c.trade.c_str());
    EXPECT_STREQ(client->GetParam("@Mode"), c.mode.c_str());
    EXPECT_STREQ(client->GetParam("@InstallDir"), inst.Root().c_str());
    EXPECT_STREQ(client->GetParam("@HasHost"), "1");
    // Found in the installation's "bin" after the two directories before it.
    EXPECT_TRUE(caseLog.Contains("qmxclient.dll path=" + inst.Root() + "/bin/libqmxclient.so"));
    EXPECT_FALSE(caseLog.Contains("LoadFirst"));  // configuration texts are never logged
    const int32_t refs = h.RefCount();
    EXPECT_TRUE(h.LoadAndInitRPCClient(logs, c.engine));
    EXPECT_TRUE(caseLog.Contains("Client模块已经加载"));
    EXPECT_EQ(h.RefCount(), refs);
    h.Shutdown();
    EXPECT_EQ(h.RefCount(), 1);  // the client gave its reference to the host back
  }

  // A client that reports failure is not kept.
  TempInstall::Write(live + "kv.json5", "{StandinFail: true}");
  LogCapture failLog;
  ServiceMag h(inst.Home(), nullptr, inst.Config());
  EXPECT_FALSE(h.LoadAndInitRPCClient(logs, true));
  EXPECT_EQ(h.Client(), nullptr);
  EXPECT_EQ(h.RefCount(), 1);
  EXPECT_TRUE(failLog.Contains("CreateClientManager 返回失败,错误号:-5,错误信息:stand-in told to fail"));
}

}  // namespace

namespace {

IRPCMessage* QuoteOrBar(svc::IRunTime*, IRPCMessage* request, void* param) {
  ++*static_cast<std::atomic<int>*>(param);
  auto* answer = new RPCMessage();
  answer->SetData(request->FuncName(), std::strlen(request->FuncName()), 0, true);
  return answer;
}

// The sample installation's configuration with the stand-in modules, driven as the engine drives
// the host: data-center functions and quote pushes are served in the process, everything else
// goes to the client library.
TEST(SampleInstallation, ServesDataCenterAndQuotesInTheProcess) {
  LogCapture log;
  TempInstall inst;
  const std::string sample = std::string(QMX_SAMPLE_INSTALL) + "/Python/Lib/site-packages/qmxsdk";
  std::filesystem::copy_file(sample + "/qmxhost.json", inst.Config());
  std::filesystem::copy_file(sample + "/moudles/qmxsvcdemo.json", inst.Moudles() + "/qmxsvcdemo.json");
  std::ofstream(inst.Moudles() + "/qmxdatacenter.json") << "{}";  // records nothing
  for (const char* m : {"qmxecho", "qmxAuxd", "qmxsvcdemo", "qmxdatacenter"})
    TempInstall::LinkLibrary(m, inst.Moudles());
  TempInstall::LinkLibrary("qmxclient", inst.Root() + "/bin");

  auto engine = std::make_shared<TaskQueue>(false);
  ServiceMag host(inst.Home(), engine, inst.Config());
  ASSERT_TRUE(host.LoadAndInitRPCClient(inst.Root() + "/logs", true));
  host.Init(2, inst.Config(), "", "", true, {{"strategy_type", "0"}, {"marketIds", "sh"}});
  std::atomic<int> calls{0};
  host.Service().RegisterProcess(nullptr, nullptr, 0, "dc/bar", 0, &QuoteOrBar, &calls);
  host.Service().RegisterProcess(nullptr, nullptr, 0, "sdk/HQNotify", 0, &QuoteOrBar, &calls);
  // The data-center stand-in is an extension module too (its Start reports an unusable store).
  EXPECT_EQ(host.Service().ModuleNames(), (std::vector<std::string>{"datacenter", "qmxAuxd", "qmxecho"}));
  EXPECT_FALSE(log.Contains("加载失败")) << log.LineWith("加载失败");

  for (const char* f : {"dc/bar", "sdk/HQNotify", "svcdemo/echo"}) {
    CAutoRel<IRPCMessage> req(MakeRequest(f, "svcdemo"));
    CAutoRel<IRPCMessage> answer(host.InvokeSync(f, req.get()));
    ASSERT_TRUE(answer) << f;
    EXPECT_EQ(answer->ErrNO(), 0) << f;
    EXPECT_EQ(DataOf(answer.get()), std::string(f) == "svcdemo/echo" ? "svcdemo" : f);
  }
  EXPECT_EQ(calls.load(), 2);
  CAutoRel<IRPCMessage> req(MakeRequest("test/echo", "out"));
  CAutoRel<IRPCMessage> answer(host.InvokeSync("test/echo", req.get()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(DataOf(answer.get()), "out");
  EXPECT_STREQ(host.Client()->GetParam("@LastHostSelf"), "1");
  host.Shutdown();
}

}  // namespace

namespace {

// Loaded from a thread that is not the engine queue's: the start sequence (and the start
// callback) runs on the engine queue's thread, in the order it was posted.
TEST(ModuleStartThread, StartRunsOnTheEngineQueuesThread) {
  LogCapture log;
  TempInstall inst;
  TempInstall::LinkLibrary("qmxecho", inst.Moudles());
  const std::string trace = inst.Top() + "/trace.txt";
  TempInstall::Write(inst.Config(), "{\"serviceMoudles\": [{\"name\": \"m\", \"moudle\": \"qmxecho.dll\", \"params\": "
                                    "{\"id\": \"m\", \"trace\": \"" + trace + "\"}}]}");
  auto engine = std::make_shared<TaskQueue>(true, TaskQueue::IdleCallback{}, 1);
  engine->Start();
  ServiceMag host(inst.Home(), engine, inst.Config());
  std::promise<bool> onEngine;
  host.SetStartCallback([&](StartProType, ServiceMag*) { onEngine.set_value(engine->IsInWorkerThread()); });
  host.Init(1, inst.Config(), "", "", true, {});
  EXPECT_TRUE(onEngine.get_future().get());
  std::promise<void> drained;
  engine->PostFunc([&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_TRUE(host.ModulesStarted());
  EXPECT_EQ(TempInstall::Read(trace), "m:Create\nm:Init\nm:Start\nm:AttachProcess\n");
  host.Shutdown();
}

}  // namespace

namespace {

// Start answers -1 with a reason naming a file deep in the tree, as the data module does.
class DeepPathModule : public QuietModule {
 public:
  int Start(svc::IRunTime*, char* err, int len) override {
    std::snprintf(err, static_cast<size_t>(len), "%s", reason.c_str());
    return -1;
  }
  std::string reason = "the store " + std::string(1000, 'd') + "/bars.db is not usable";
};

// A start-up reason reaches the caller whole: it once lost everything past 255 bytes, the file's
// name with it.
TEST(ModuleStartReason, ALongReasonIsKeptWhole) {
  LogCapture log;
  TempInstall inst;
  TempInstall::Write(inst.Config(), "{}");
  auto engine = std::make_shared<TaskQueue>(false);
  ServiceMag host(inst.Home(), engine, inst.Config());
  DeepPathModule module;
  host.AddMoudle("deep", &module);
  host.StartModules(false);
  EXPECT_EQ(host.ModuleProblem("deep"), "启动模块失败: " + module.reason);
  host.Shutdown();
}

}  // namespace
