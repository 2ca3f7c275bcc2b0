// The plug-in registry, the .so loader and the per-window plug-in manager.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>

#include "nwk/dispatch.h"
#include "nwk/plugin_manage.h"
#include "tests/support/test_util.h"

namespace nwk {
namespace {

// An in-process plug-in that counts its notifications.
struct Counts {
  // The counters live outside the plug-in, so they can still be read after an instance has deleted
  // itself. Only alive goes down again; the others grow until the next reset.
  int created = 0, alive = 0, initialized = 0, navigate = 0, document = 0;
};
Counts g_counts;

class Builtin final : public IPluginImpl<IPlugin> {
 public:
  // The count m_refs starts at 1, and that first reference belongs to whoever asked the factory
  // for the object.
  Builtin() {
    ++g_counts.created;
    ++g_counts.alive;
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IPlugin) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    // The new count is kept in a local, because m_refs no longer exists once the object has
    // deleted itself.
    ULONG n = --m_refs;
    if (n == 0) {
      --g_counts.alive;
      delete this;
    }
    return n;
  }
  HRESULT Initialize(ICore*, IWebBrowser2*) override {
    ++g_counts.initialized;
    return E_FAIL;  // ignored by the host
  }
  HRESULT OnNavigateComplete(void*) override {
    ++g_counts.navigate;
    return S_OK;
  }
  HRESULT OnDocumentComplete(void*) override {
    ++g_counts.document;
    return S_OK;
  }

 private:
  // Being private, the destructor rules out stack instances and a delete from outside, so Release
  // is the one way to end an object.
  ~Builtin() = default;
  ULONG m_refs = 1;
};

// The object's first reference passes to the caller without another AddRef. The cast makes the
// untyped pointer hold the IPlugin address that the caller will read it as.
HRESULT BuiltinFactory(REFIID riid, void** out) {
  if (riid != IID_IPlugin) return E_NOINTERFACE;
  *out = static_cast<IPlugin*>(new Builtin());
  return S_OK;
}

HRESULT FailingFactory(REFIID, void** out) {
  *out = nullptr;
  return E_OUTOFMEMORY;
}

class PluginManageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is shared by the whole process and keeps the first factory for a name, so
    // entries of an earlier test have to go before the names are registered again.
    CPluginRegistry::Instance().ResetForTest();
    g_counts = Counts{};
    CPluginRegistry::Instance().Register(u"window", BuiltinFactory, 0);
    // Both names use the same factory, so a difference in behaviour between them comes from the
    // flag alone.
    CPluginRegistry::Instance().Register(u"minizip", BuiltinFactory, kPluginFlagNewPerAccess);
    CPluginRegistry::Instance().Register(u"broken", FailingFactory, 0);
  }
};

TEST_F(PluginManageTest, SameInstancePerWindowNewPerAccessOtherwise) {
  CPluginManage w1, w2;
  DISPID id;
  // The name is registered, but this window has no instance yet; an unregistered name gives
  // kNotFound instead.
  EXPECT_EQ(w1.LookUp(u"window", &id), CPluginManage::Lookup::kCreatePending);
  EXPECT_EQ(w1.LookUp(u"nothing", &id), CPluginManage::Lookup::kNotFound);
  IPlugin *a = nullptr, *b = nullptr, *c = nullptr;
  DISPID id1;
  ASSERT_EQ(w1.Create(u"window", &a, &id1), S_OK);
  EXPECT_EQ(g_counts.initialized, 1) << "Initialize ran; its failure is ignored";
  ASSERT_EQ(w1.LookUp(u"window", &id), CPluginManage::Lookup::kFound);
  EXPECT_EQ(id, id1);
  ASSERT_EQ(w1.GetById(id1, &b), S_OK);
  EXPECT_EQ(a, b) << "same object on repeated look-ups";
  DISPID id2;
  ASSERT_EQ(w2.Create(u"window", &c, &id2), S_OK);
  EXPECT_NE(a, c) << "another window, another object";
  // Both managers draw from one descending counter, so an id from one window does not turn up for
  // a plug-in of another.
  EXPECT_EQ(id2, id1 - 1) << "ids keep decreasing across managers";
  a->Release();
  b->Release();
  c->Release();

  DISPID zid;
  // The object pointer may be null when just the id is wanted. For this plug-in the id is a handle
  // from which GetById makes a new object on each call.
  ASSERT_EQ(w1.Create(u"minizip", nullptr, &zid), S_OK);
  IPlugin *z1 = nullptr, *z2 = nullptr;
  ASSERT_EQ(w1.GetById(zid, &z1), S_OK);
  ASSERT_EQ(w1.GetById(zid, &z2), S_OK);
  EXPECT_NE(z1, z2) << "new-per-access";
  z1->Release();
  z2->Release();
  // The factory's own error comes back unchanged, while a name without a registration gives a
  // plain E_FAIL.
  EXPECT_EQ(w1.Create(u"broken", nullptr, &id), E_OUTOFMEMORY);
  EXPECT_EQ(w1.Create(u"absent", nullptr, &id), E_FAIL);
  EXPECT_EQ(w1.GetById(-1, &z1), E_FAIL);
}

TEST_F(PluginManageTest, NotificationsAndClear) {
  CPluginManage w;
  DISPID id;
  ASSERT_EQ(w.Create(u"window", nullptr, &id), S_OK);
  ASSERT_EQ(w.Create(u"minizip", nullptr, &id), S_OK);  // not cached: no notifications
  w.NotifyAll(CPluginManage::Notification::kNavigateComplete);
  w.NotifyAll(CPluginManage::Notification::kDocumentComplete);
  EXPECT_EQ(g_counts.navigate, 1);
  EXPECT_EQ(g_counts.document, 1);
  // Create was given no object pointer, so the test holds no reference and Clear has to bring the
  // live count to zero. The registration survives, which is why the look-up below reports
  // kCreatePending again.
  w.Clear();
  EXPECT_EQ(g_counts.alive, 0) << "every cached instance released";
  DISPID again;
  EXPECT_EQ(w.LookUp(u"window", &again), CPluginManage::Lookup::kCreatePending);
}

TEST_F(PluginManageTest, CatchUpNotificationsForLatePlugins) {
  // A plug-in created late has missed the page's events, and the state says which ones to replay:
  // 0 none, 1 the navigation, 2 the navigation and the document.
  struct Case {
    int state;
    int navigate, document;
  } cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 1}};
  for (const Case& c : cases) {
    g_counts = Counts{};
    CPluginManage w;
    // The state has to be set before the plug-in is created, since the replay happens during
    // creation.
    w.set_navigation_state(c.state);
    DISPID id;
    ASSERT_EQ(w.CreateWithCatchUp(u"window", &id), S_OK);
    EXPECT_EQ(g_counts.navigate, c.navigate) << c.state;
    EXPECT_EQ(g_counts.document, c.document) << c.state;
    ASSERT_EQ(w.CreateWithCatchUp(u"minizip", &id), S_OK);
    EXPECT_EQ(g_counts.navigate, c.navigate) << "new-per-access: none";
  }
  // Clear is not called here: w goes out of scope at the end of each pass, and its destructor has
  // to release the cached plug-in.
  EXPECT_EQ(g_counts.alive, 0);
}

TEST_F(PluginManageTest, FirstRegistrationWins) {
  // The refused call returns false and leaves the first factory in place.
  EXPECT_FALSE(CPluginRegistry::Instance().Register(u"window", FailingFactory, 1));
  EXPECT_EQ(CPluginRegistry::Instance().Find(u"window")->factory, &BuiltinFactory);
  EXPECT_EQ(CPluginRegistry::Instance().Find(u"Window"), nullptr) << "case-sensitive";
}

std::string PluginPath(const char* name) { return std::string(TEST_PLUGIN_DIR) + "/" + name; }

TEST_F(PluginManageTest, LoaderRegistersCallsAndReleases) {
  ASSERT_EQ(LoadPluginFile(PluginPath("libtestplug.so")), S_OK);
  ASSERT_NE(CPluginRegistry::Instance().Find(u"testplug"), nullptr);
  EXPECT_EQ(CPluginRegistry::Instance().modules().size(), 1u);
  CPluginManage w;
  IPlugin* p = nullptr;
  DISPID id;
  ASSERT_EQ(w.Create(u"testplug", &p, &id), S_OK);
  IDispatch* d = nullptr;
  // The members that script can call are reached through IDispatch, and this query adds a second
  // reference that is released separately.
  ASSERT_EQ(p->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
  LPOLESTR names[1] = {const_cast<LPOLESTR>(u"add")};
  DISPID add;
  ASSERT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, &add), S_OK);
  VARIANT args[2], result;
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  VariantInit(&result);
  args[1].vt = VT_I4;  // first argument: placed last
  args[1].lVal = 1;
  args[0].vt = VT_I4;
  args[0].lVal = 2;
  DISPPARAMS params{args, nullptr, 2, 0};
  ASSERT_EQ(d->Invoke(add, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
            S_OK);
  // The result shows the order of the arguments: 1 + 2 * 10 is 21, whereas swapped arguments would
  // give 2 + 1 * 10 = 12.
  EXPECT_EQ(result.lVal, 1 + 2 * 10);
  EXPECT_EQ(d->Invoke(add, IID_NULL, 0, DISPATCH_PROPERTYGET, &params, &result, nullptr, nullptr),
            E_NOTIMPL);
  // Only the count shrinks; the array behind it still has two elements.
  params.cArgs = 1;
  EXPECT_EQ(d->Invoke(add, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
            E_NOTIMPL) << "wrong argument count";
  params.cArgs = 2;
  args[0].vt = VT_BSTR;
  // The type is what gets refused here; with a null string there is nothing to free afterwards.
  args[0].bstrVal = nullptr;
  EXPECT_EQ(d->Invoke(add, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
            E_INVALIDARG) << "wrong argument type";
  names[0] = const_cast<LPOLESTR>(u"Add");
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, &add), DISP_E_UNKNOWNNAME);
  // The test's two references, from QueryInterface and from Create, go back before Clear drops the
  // manager's own.
  d->Release();
  p->Release();
  w.Clear();
}

TEST_F(PluginManageTest, LoaderEdgeCases) {
  // No CreateInterface, or a wrong major version: success, nothing registered.
  EXPECT_EQ(LoadPluginFile(PluginPath("libtestplug_noexport.so")), S_OK);
  EXPECT_EQ(LoadPluginFile(PluginPath("libtestplug_v2.so")), S_OK);
  EXPECT_EQ(CPluginRegistry::Instance().Find(u"noexport"), nullptr);
  EXPECT_EQ(CPluginRegistry::Instance().Find(u"version2"), nullptr);
  EXPECT_TRUE(CPluginRegistry::Instance().modules().empty()) << "unloaded again";
  // A .so whose name is taken by a built-in: stays loaded, registers nothing.
  EXPECT_EQ(LoadPluginFile(PluginPath("libtestplug_window.so")), S_OK);
  EXPECT_EQ(CPluginRegistry::Instance().Find(u"window")->factory, &BuiltinFactory);
  EXPECT_EQ(CPluginRegistry::Instance().modules().size(), 1u);
  // An ELF of another class (32-bit) and a non-ELF file are skipped unloaded.
  sarvo::test::TempDir dir;
  // 64 bytes hold a complete header of either class, 52 bytes for 32-bit and 64 for 64-bit, so the
  // file is not cut short within its header.
  std::vector<uint8_t> elf32(64, 0);
  elf32[0] = 0x7F;
  elf32[1] = 'E';
  elf32[2] = 'L';
  elf32[3] = 'F';
  elf32[4] = 1;  // ELFCLASS32
  // Little-endian data. The type and machine fields set below are two bytes wide, so their low
  // byte comes first and the high byte stays zero.
  elf32[5] = 1;
  elf32[16] = 3;  // ET_DYN
  elf32[18] = 3;  // EM_386
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the loader opens it.
  std::ofstream(dir.path() + "/x86.so", std::ios::binary)
      .write(reinterpret_cast<const char*>(elf32.data()), elf32.size());
  std::ofstream(dir.path() + "/text.so") << "not a library";
  EXPECT_EQ(LoadPluginFile(dir.path() + "/x86.so"), E_FAIL);
  EXPECT_EQ(LoadPluginFile(dir.path() + "/text.so"), E_FAIL);
  EXPECT_EQ(LoadPluginFile(dir.path() + "/missing.so"), E_FAIL);
}

TEST_F(PluginManageTest, FolderScanIsRecursiveAndOnce) {
  ScanPluginFolder(TEST_PLUGIN_DIR);
  EXPECT_NE(CPluginRegistry::Instance().Find(u"testplug"), nullptr);
  const size_t loaded = CPluginRegistry::Instance().modules().size();
  // This is a lower bound, so further libraries in the folder do not break the test.
  EXPECT_GE(loaded, 2u);  // testplug and the one named "window"
  ScanPluginFolder(TEST_PLUGIN_DIR);
  EXPECT_EQ(CPluginRegistry::Instance().modules().size(), loaded) << "skipped once loaded";
}

}  // namespace
}  // namespace nwk
