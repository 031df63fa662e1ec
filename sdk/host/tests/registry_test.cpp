/*
 * Exercises CHostService, the registry that maps names to functions, objects, handles, module
 * faces and modules. Names are normalised and split first, then registrations are stored,
 * replaced, aliased and looked up through FindRegistration, GetParam and QueryObject, which differ
 * in what they answer for the same name. Most checks read reference counts: a counted test object
 * starts at 1, a registration adds one, and a look-up that hands out a reference adds another.
 * FakeHost stands behind the registry for "/sys/" paths and for objects that are modules.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "HostService.h"
#include "rpc/RPCMessage.h"
#include "test_objects.h"

namespace {

// Ignores the request, so a test may pass null for it. The answer is a new message the caller must
// release, and param has to be a C string whenever this is called.
IRPCMessage* EchoSync(svc::IRunTime*, IRPCMessage*, void* param) {
  auto* m = new RPCMessage;
  m->SetParam("param", static_cast<const char*>(param));
  return m;
}
// NopAsync and OtherSync are registered only to be told apart by kind or address; no test calls
// them.
int NopAsync(svc::IRunTime*, IRPCMessage*, IRPCNotify*, void*) { return 0; }
IRPCMessage* OtherSync(svc::IRunTime*, IRPCMessage*, void*) { return nullptr; }

// A host that answers the system paths and adds modules, recording what it was asked.
class FakeHost : public IHostRuntime {
 public:
  IObject* QuerySystemObject(const std::string& path) override {
    // Records the path as the registry passes it on, which shows both its case and which queries
    // get this far.
    asked.push_back(path);
    if (path == "/sys/timer") {
      // The caller receives its own reference and releases it; the timer itself is a member and
      // stays.
      timer.AddRef();
      return &timer;
    }
    return nullptr;
  }
  bool AddModule(const std::string& name, void* module) override {
    added.push_back(name);
    addedModule = module;
    return true;
  }
  svc::ILog* LogOpen(const char*) override { return nullptr; }
  svc::ISharedMemory* SharedMemoryCreate(size_t) override { return nullptr; }

  CountedObject timer;
  std::vector<std::string> asked;
  std::vector<std::string> added;
  void* addedModule = nullptr;
};

class Registry : public ::testing::Test {
 protected:
  // Objects outlive the registry (declared before it), so its teardown releases live objects.
  CountedObject& Obj(std::string answer = {}) { return objs_.emplace_back(std::move(answer)); }
  // Like Obj, answers an object with the count 1, held by the fixture.
  CountedRPC& Face() { return faces_.emplace_back(); }

  // Deques, because emplace_back leaves references to earlier elements valid; a vector could move
  // them while the registry holds their addresses.
  std::deque<CountedObject> objs_;
  std::deque<CountedRPC> faces_;
  // Declared before reg as well: tests give its address to SetHostRuntime and do not take it back,
  // so it must be destroyed after the registry.
  FakeHost host_;
  CHostService reg;
  char err[256] = {};
};

// The function is the last segment and the module the one before it, each cut at "?". With a
// single segment the module is "datacenters". A slash inside the query still separates:
// "dc/bar?x=1/2" splits into "bar?x=1" and "2", giving module "bar" and function "2". An empty
// segment, as in "a//c", stays empty and does not become the default.
TEST(RegistryNames, NormalizeAndSplit) {
  struct {
    const char* in;
    const char* normalized;
    const char* module;
    const char* function;
  } cases[] = {
      {"dc/bar", "/dc/bar", "dc", "bar"},
      {"/dc/bar/", "/dc/bar", "dc", "bar"},
      {"/", "", "datacenters", ""},
      {"bar", "/bar", "datacenters", "bar"},
      {"a/b/c", "/a/b/c", "b", "c"},
      {"dc/bar?x=1/2", "/dc/bar?x=1/2", "bar", "2"},
      {"dc/bar?x=1", "/dc/bar?x=1", "dc", "bar"},
      {"a//c", "/a//c", "", "c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CHostService::NormalizeName(c.in), c.normalized) << c.in;
    std::string module, function;
    CHostService::SplitFuncName(c.in, &module, &function);
    EXPECT_EQ(module, c.module) << c.in;
    EXPECT_EQ(function, c.function) << c.in;
  }
}

TEST_F(Registry, FunctionsAreStoredUnderTheNormalisedName) {
  char param[] = "p1";
  for (const char* name : {"dc/bar", "/dc/bar/"}) {
    // Both spellings normalise to "/dc/bar", so the second call replaces the first and still
    // answers 0.
    ASSERT_EQ(reg.RegisterProcess(nullptr, err, sizeof err, name, 7, &EchoSync, param), 0);
  }
  ASSERT_EQ(reg.RegisterProcess(nullptr, err, sizeof err, "dc/tick", 0, &NopAsync, nullptr), 0);
  for (const char* name : {"dc/bar", "/dc/bar", "/dc/bar/"}) {
    auto e = reg.FindRegistration(name);
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e->kind, ProcessKind_Sync);
    EXPECT_EQ(e->SyncFn(), &EchoSync);
    EXPECT_EQ(e->param, param);
    // The accessors check the kind: a synchronous entry answers null for the asynchronous
    // function.
    EXPECT_EQ(e->AsyncFn(), nullptr);
  }
  auto a = reg.FindRegistration("dc/tick");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, ProcessKind_Async);
  EXPECT_EQ(a->AsyncFn(), &NopAsync);
  // Empty and null names find nothing; they do not fall back to a module.
  EXPECT_FALSE(reg.FindRegistration(""));
  EXPECT_FALSE(reg.FindRegistration(nullptr));
  EXPECT_FALSE(reg.FindRegistration("dc/none"));

  // The registered function is callable through the copy the look-up answers.
  auto e = reg.FindRegistration("dc/bar");
  // The request may be null here only because EchoSync does not read it.
  IRPCMessage* answer = e->SyncFn()(nullptr, nullptr, e->param);
  ASSERT_NE(answer, nullptr);
  EXPECT_STREQ(answer->GetParam("param"), "p1");
  answer->Release();
}

TEST_F(Registry, ObjectsHandlesAndFunctionsUnderTheSameText) {
  CountedObject& obj = Obj();
  // The result -1 speaks of the module hand-over alone. The object is registered all the same, as
  // its count of 2 shows.
  EXPECT_EQ(reg.RegisterObject(nullptr, err, sizeof err, "quote", &obj), -1);  // not a module
  EXPECT_EQ(obj.Ref(), 2);
  ASSERT_EQ(reg.RegisterProcess(nullptr, err, sizeof err, "quote", 0, &OtherSync, nullptr), 0);
  // The object keeps the plain key; the function took "/quote".
  auto e = reg.FindRegistration("quote");
  // The name as given is tried before its form with the slash, so "quote" finds the object and
  // only "/quote" finds the function.
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, ProcessKind_Object);
  EXPECT_EQ(e->Object(), &obj);
  EXPECT_EQ(reg.FindRegistration("/quote")->kind, ProcessKind_Sync);

  int handle = 42;
  ASSERT_EQ(reg.RegisterHandle(nullptr, err, sizeof err, "@IMrHandle", &handle), 0);
  // A handle comes back as the registered pointer itself, cast to const char*; it must not be read
  // as a string.
  EXPECT_EQ(reg.GetParam("@IMrHandle"), reinterpret_cast<const char*>(&handle));
  EXPECT_EQ(reg.FindRegistration("@IMrHandle")->kind, ProcessKind_Handle);
}

TEST_F(Registry, ReplacingARegistrationReleasesTheOldReference) {
  CountedObject& a = Obj();
  CountedObject& b = Obj();
  reg.RegisterObject(nullptr, err, sizeof err, "obj", &a);
  reg.RegisterObject(nullptr, err, sizeof err, "obj", &a);  // the same object again
  // One for the fixture and one for the registry: registering the same object again must not leave
  // the count at 3, nor drop it to 1.
  EXPECT_EQ(a.Ref(), 2);
  reg.RegisterObject(nullptr, err, sizeof err, "obj", &b);
  EXPECT_EQ(a.Ref(), 1);
  EXPECT_EQ(b.Ref(), 2);
  int h = 0;
  // Handles carry no reference count, so this only releases b, from 2 to 1.
  reg.RegisterHandle(nullptr, err, sizeof err, "obj", &h);  // any kind replaces
  EXPECT_EQ(b.Ref(), 1);
  EXPECT_EQ(reg.FindRegistration("obj")->kind, ProcessKind_Handle);

  CountedObject& c = Obj();
  CountedObject& m = Obj();
  CountedRPC& face = Face();
  reg.RegisterObject(nullptr, err, sizeof err, "c", &c);
  ASSERT_EQ(reg.RegisterModuleFace("m", &face), 0);
  // The face and the module share the name "m" but are kept apart, each with its own reference.
  reg.SetModule("m", &m);
  EXPECT_EQ(face.Ref(), 2);
  EXPECT_EQ(m.Ref(), 2);
  // Each count falls from 2 to 1, leaving the fixture's reference.
  reg.Clear();  // teardown releases objects, module faces and modules
  EXPECT_EQ(c.Ref(), 1);
  EXPECT_EQ(face.Ref(), 1);
  EXPECT_EQ(m.Ref(), 1);
  EXPECT_FALSE(reg.FindRegistration("c"));
}

TEST_F(Registry, Aliases) {
  ASSERT_EQ(reg.RegisterProcess(nullptr, err, sizeof err, "dc/bar", 0, &EchoSync, nullptr), 0);
  // A string as the last argument selects the alias overload. The original is looked up exactly as
  // written, hence the leading slash.
  EXPECT_EQ(reg.RegisterProcess(nullptr, err, sizeof err, "bars", "/dc/bar"), 0);
  auto e = reg.FindRegistration("bars");
  ASSERT_TRUE(e);
  // The alias resolves to the function of the original, so callers need not know which name they
  // used.
  EXPECT_EQ(e->SyncFn(), &EchoSync);

  // The stored key has the slash: an alias naming "dc/bar" cannot be made.
  EXPECT_EQ(reg.RegisterProcess(nullptr, err, sizeof err, "bars2", "dc/bar"), -2);
  EXPECT_STREQ(err, "Original name not found");
  EXPECT_FALSE(reg.FindRegistration("bars2"));

  // One step only: an alias of an alias does not resolve through the first.
  EXPECT_EQ(reg.RegisterProcess(nullptr, err, sizeof err, "bars3", "bars"), -2);
}

// Each bad call must answer its code and its text, and must leave the registry and the object's
// count unchanged. The null functions are written as typed values, because a bare nullptr would
// not tell the overloads apart.
TEST_F(Registry, ErrorTextsForBadArguments) {
  CountedObject& obj = Obj();
  int h = 0;
  struct Case {
    const char* what;
    int result;
    const char* text;
    std::function<int(char*, size_t)> call;
  } cases[] = {
      {"object null name", -1, "Invalid parameters",
       [&](char* b, size_t n) { return reg.RegisterObject(nullptr, b, n, nullptr, &obj); }},
      {"object null object", -1, "Invalid parameters",
       [&](char* b, size_t n) { return reg.RegisterObject(nullptr, b, n, "x", nullptr); }},
      {"sync null fn", -1, "Invalid parameters for sync registration",
       [&](char* b, size_t n) { return reg.RegisterProcess(nullptr, b, n, "x", 0, SyncProcessFn{}, nullptr); }},
      {"sync null name", -1, "Invalid parameters for sync registration",
       [&](char* b, size_t n) { return reg.RegisterProcess(nullptr, b, n, nullptr, 0, &EchoSync, nullptr); }},
      {"async null fn", -1, "Invalid parameters for async registration",
       [&](char* b, size_t n) { return reg.RegisterProcess(nullptr, b, n, "x", 0, AsyncProcessFn{}, nullptr); }},
      {"alias null", -1, "Invalid alias parameters",
       [&](char* b, size_t n) { return reg.RegisterProcess(nullptr, b, n, "x", static_cast<const char*>(nullptr)); }},
      {"alias unknown", -2, "Original name not found",
       [&](char* b, size_t n) { return reg.RegisterProcess(nullptr, b, n, "x", "nothing"); }},
      {"handle null", -1, "Invalid parameters",
       [&](char* b, size_t n) { return reg.RegisterHandle(nullptr, b, n, "x", nullptr); }},
      {"handle null name", -1, "Invalid parameters",
       [&](char* b, size_t n) { return reg.RegisterHandle(nullptr, b, n, nullptr, &h); }},
  };
  for (auto& c : cases) {
    char buf[128];
    // Filled with a non-zero character, so the comparison passes only if the call writes the text
    // and its terminator.
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(c.call(buf, sizeof buf), c.result) << c.what;
    EXPECT_STREQ(buf, c.text) << c.what;
    // Null buffers are allowed.
    EXPECT_EQ(c.call(nullptr, 0), c.result) << c.what;
    // A null buffer with a non-zero length must not be written to either.
    EXPECT_EQ(c.call(nullptr, 16), c.result) << c.what;
  }
  // Still the fixture's reference alone.
  EXPECT_EQ(obj.Ref(), 1);  // nothing was registered
  EXPECT_FALSE(reg.FindRegistration("x"));

  // A short buffer: the first length-1 characters, zero-filled, last position zero.
  char small[5];
  std::memset(small, 'z', sizeof small);
  EXPECT_EQ(reg.RegisterObject(nullptr, small, sizeof small, nullptr, nullptr), -1);
  // The length 5 makes the comparison include the final zero: four characters of "Invalid
  // parameters", then the terminator.
  EXPECT_EQ(std::string(small, 5), std::string("Inva\0", 5));
}

// GetParam answers untyped pointers, so a caller casts the result by the name it asked for. A
// fallback or an entry of the wrong kind would be cast to the wrong type; such names must give
// null.
TEST_F(Registry, GetParamNeverAnswersAnotherKind) {
  FakeHost& host = host_;
  reg.SetHostRuntime(&host);
  CountedRPC& dcFace = Face();
  ASSERT_EQ(reg.RegisterModuleFace("datacenters", &dcFace), 0);
  ASSERT_EQ(reg.RegisterProcess(nullptr, err, sizeof err, "dc/bar", 0, &EchoSync, nullptr), 0);
  CountedObject& cfg = Obj("cfg-answer");
  reg.RegisterObject(nullptr, err, sizeof err, "Config", &cfg);

  // The cast to the interface comes first, because the address of a base can differ from that of
  // the whole object.
  EXPECT_EQ(reg.GetParam("@IService"), reinterpret_cast<const char*>(static_cast<svc::IService*>(&reg)));
  // The name only has to contain "@IService"; text around it is ignored.
  EXPECT_EQ(reg.GetParam("x@IServicey"), reg.GetParam("@IService"));
  EXPECT_EQ(reg.GetParam("Config"), reinterpret_cast<const char*>(static_cast<IObject*>(&cfg)));
  EXPECT_EQ(reg.GetParam("datacenters"), reinterpret_cast<const char*>(static_cast<IRPC*>(&dcFace)));
  // Unregistered names do not fall back to the "datacenters" module, and functions are not objects.
  EXPECT_EQ(reg.GetParam("unknown"), nullptr);
  EXPECT_EQ(reg.GetParam("@IMrHandle"), nullptr);
  // FindRegistration would answer this name with a function, which is no object pointer.
  EXPECT_EQ(reg.GetParam("dc/bar"), nullptr);
  EXPECT_EQ(reg.GetParam(""), nullptr);
  EXPECT_EQ(reg.GetParam(nullptr), nullptr);
  // Routing still reaches the module for an unregistered function.
  auto e = reg.FindRegistration("other");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ModuleFace(), &dcFace);
  // "@X" not registered itself asks the object registered under "X".
  EXPECT_STREQ(reg.GetParam("@Config"), "cfg-answer");
  EXPECT_EQ(cfg.Ref(), 2);  // the delegation added and dropped its own reference
  EXPECT_EQ(reg.GetParam("@datacenters"), nullptr);  // module faces are not asked
}

TEST_F(Registry, QueryObject) {
  FakeHost& host = host_;
  reg.SetHostRuntime(&host);
  CountedObject& obj = Obj();
  CountedRPC& face = Face();
  reg.RegisterObject(nullptr, err, sizeof err, "datacenter", &obj);
  reg.RegisterModuleFace("datacenters", &face);
  int h = 0;
  reg.RegisterHandle(nullptr, err, sizeof err, "raw", &h);
  reg.RegisterProcess(nullptr, err, sizeof err, "fn", 0, &EchoSync, nullptr);

  const int32_t before = reg.RefCount();
  // System paths match in any letter case.
  IObject* svc = reg.QueryObject(err, sizeof err, "/SYS/Service");
  EXPECT_EQ(svc, static_cast<IObject*>(&reg));
  // The registry counts itself like any other object it hands out, so the caller has to release
  // it.
  EXPECT_EQ(reg.RefCount(), before + 1);
  svc->Release();

  IObject* found = reg.QueryObject(err, sizeof err, "datacenter");
  EXPECT_EQ(found, &obj);
  // Three references: the fixture's, the registration's and the caller's.
  EXPECT_EQ(obj.Ref(), 3);
  found->Release();

  IObject* timer = reg.QueryObject(err, sizeof err, "/Sys/Timer");
  EXPECT_EQ(timer, &host.timer);
  timer->Release();
  // The host gets the path in lower case. "/SYS/Service" is absent because the registry answers it
  // itself, and "datacenter" because it was found among the registrations.
  EXPECT_EQ(host.asked, std::vector<std::string>{"/sys/timer"});

  // Not an object: a module face, a handle, a function, nothing at all, a system path the host
  // does not offer.
  for (const char* path : {"datacenters", "raw", "fn", "/fn", "unknown", "/sys/rpc", ""}) {
    // Refilled on each round so that the text of the previous path cannot satisfy the check.
    std::memset(err, 'z', sizeof err);
    EXPECT_EQ(reg.QueryObject(err, sizeof err, path), nullptr) << path;
    EXPECT_EQ(std::string(err), std::string("null object ") + path);
  }
  char small[8];
  EXPECT_EQ(reg.QueryObject(small, sizeof small, "unknown"), nullptr);
  // Eight bytes hold the first seven characters of "null object unknown" and the terminator.
  EXPECT_STREQ(small, "null ob");
  // The failed query for "datacenters" took no reference: the fixture's and the registration's
  // remain.
  EXPECT_EQ(face.Ref(), 2);
}

TEST_F(Registry, QueryObjectWithoutAHostAnswersNullForSystemPaths) {
  for (const char* path : {"/sys/timer", "/sys/rpc"}) {
    EXPECT_EQ(reg.QueryObject(err, sizeof err, path), nullptr);
    EXPECT_EQ(std::string(err), std::string("null object ") + path);
  }
  // The one system path that needs no host, since the registry is the object asked for.
  EXPECT_NE(reg.QueryObject(err, sizeof err, "/sys/service"), nullptr);
  // Gives back the reference that the query above added.
  reg.Release();
}

TEST_F(Registry, ModulesAnsweringIModuleAreHandedToTheHost) {
  CountedObject& module = Obj();
  module.m_isModule = true;
  // Being a module is not enough: without a host there is nobody to add it, so the answer is the
  // same -1 as for an ordinary object.
  EXPECT_EQ(reg.RegisterObject(nullptr, err, sizeof err, "mod", &module), -1);  // no host: not added

  FakeHost& host = host_;
  reg.SetHostRuntime(&host);
  // The result is now that of the host's AddModule, which receives the registered name and the
  // object.
  EXPECT_EQ(reg.RegisterObject(nullptr, err, sizeof err, "mod", &module), 0);
  EXPECT_EQ(host.added, std::vector<std::string>{"mod"});
  // Compared as void pointers, so the registry must pass the address of the object exactly as
  // expected here.
  EXPECT_EQ(host.addedModule, &module);
}

TEST_F(Registry, ModuleBookkeeping) {
  // Only a module explicitly marked as not ready is held back; an unknown name is not.
  EXPECT_TRUE(reg.IsModuleReady("dc"));  // absent counts as ready
  reg.SetModuleReady("dc", false);
  EXPECT_FALSE(reg.IsModuleReady("dc"));
  reg.SetModuleReady("dc", true);
  EXPECT_TRUE(reg.IsModuleReady("dc"));

  CountedObject& m1 = Obj();
  CountedObject& m2 = Obj();
  reg.SetModule("dc", &m1);
  IObject* got = reg.GetModule("dc");
  EXPECT_EQ(got, &m1);
  // The fixture, the registry and the caller of GetModule hold one each.
  EXPECT_EQ(m1.Ref(), 3);
  got->Release();
  reg.SetModule("dc", &m2);
  // Replacing the module released the registry's reference to the old one; the caller's had gone
  // just before.
  EXPECT_EQ(m1.Ref(), 1);
  EXPECT_EQ(reg.ModuleNames(), std::vector<std::string>{"dc"});
  // Unlike a function look-up, an unknown module name has no default.
  EXPECT_EQ(reg.GetModule("none"), nullptr);
}

TEST_F(Registry, ReferenceCountAndParameterStubs) {
  EXPECT_EQ(reg.RefCount(), 1);
  reg.AddRef();
  reg.Release();
  // The count runs 1, 2, 1, 0. The registry is a member of the fixture, so reaching 0 must not
  // delete it; the checks below still use it.
  reg.Release();  // the host's own reference is never what ends the registry
  EXPECT_EQ(reg.RefCount(), 0);
  EXPECT_EQ(reg.SetParam("a", "b"), 0);
  // SetParam answers 0 but stores nothing, so the name remains unknown.
  EXPECT_EQ(reg.GetParam("a"), nullptr);
  // Restores the count to 1 before the fixture is torn down.
  reg.AddRef();
}

TEST_F(Registry, LookUpWithAddedReference) {
  CountedObject& obj = Obj();
  reg.RegisterObject(nullptr, err, sizeof err, "obj", &obj);
  // With true, the look-up adds a reference for the caller. Without it, the object in the copied
  // entry is only borrowed and may go when the registration does.
  auto e = reg.FindRegistration("obj", true);
  ASSERT_TRUE(e);
  EXPECT_EQ(obj.Ref(), 3);
  reg.Clear();
  EXPECT_EQ(obj.Ref(), 2);  // the caller's reference outlives the registration
  // The entry does not release the added reference by itself; the caller does so through the
  // object, bringing the count back to 1.
  e->Object()->Release();
}

}  // namespace
