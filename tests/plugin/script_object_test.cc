// The script object's dispatch rules without a daemon: the export, the
// version object, names, flags, argument counts and types, the constants,
// getErrorInfo in both languages, getUsableLetters, the refresh callback's
// reference and the trace file.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "common/utf.h"
#include "nwk/dispatch.h"
#include "nwk/plugin.h"
#include "plugin/plugin_trace.h"
#include "plugin/script/sarvo_plugin.h"
#include "tests/plugin/plugin_harness.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

using namespace nwk;
using test::B;
using test::CallCode;
using test::I;
using test::S;
using test::Var;

// Gives each test a fresh plug-in object, hosted by a FakeCore and pointed at a temporary folder
// through the environment. Tests reach the object either by name, through the harness, or by
// DISPID, through Invoke below.
class ScriptObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variables are set before the object is created, so whatever it reads at creation or
    // later stays inside the temporary folder. Nothing creates no-daemon, so there is no daemon to
    // reach.
    const std::string& d = dir_.path();
    setenv("SARVO_CONTROL", (d + "/no-daemon").c_str(), 1);
    setenv("SARVO_STATE_DIR", (d + "/state").c_str(), 1);
    setenv("SARVO_DRIVES_ROOT", (d + "/drives").c_str(), 1);
    // init fails early (no drivers folder can be made here), after the
    // language flag is set.
    setenv("SARVO_DRIVER_DIR", "/proc/sarvo-no-folder", 1);
    // The trace tests look for SarvoTrace.log in this folder.
    setenv("TMPDIR", d.c_str(), 1);
    IPlugin* plugin = nullptr;
    ASSERT_EQ(CreateInterface(IID_IPlugin, reinterpret_cast<void**>(&plugin)), S_OK);
    // browser_ is a plain int whose address only has to be non-null, since Initialize refuses a
    // null browser. It must not be called through.
    ASSERT_EQ(plugin->Initialize(&core_, reinterpret_cast<IWebBrowser2*>(&browser_)), S_OK);
    // object_ holds its own reference, so the plug-in outlives the Release of the creation
    // reference below.
    ASSERT_EQ(plugin->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&object_)), S_OK);
    plugin->Release();
  }
  void TearDown() override {
    // object_ is still null when an assertion in SetUp failed, and TearDown runs even then.
    if (object_) object_->Release();
    PluginTrace().SetMask(0);
    // The environment belongs to the whole process, so values left here would reach the next test.
    for (const char* name : {"SARVO_CONTROL", "SARVO_STATE_DIR", "SARVO_DRIVES_ROOT",
                             "SARVO_DRIVER_DIR", "TMPDIR", "LANG", "LC_ALL", "LC_MESSAGES"}) {
      unsetenv(name);
    }
  }
  // Calls by DISPID without a name lookup, which lets tests send ids and flag combinations that
  // the harness would not get through. Arguments come in script order and are cleared here,
  // whether the call succeeds or not.
  HRESULT Invoke(DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{reversed.data(), (flags & DISPATCH_PROPERTYPUT) ? &named : nullptr,
                      static_cast<UINT>(reversed.size()), (flags & DISPATCH_PROPERTYPUT) ? 1u : 0u};
    HRESULT hr = object_->Invoke(id, IID_NULL, 0, flags, &params, result, nullptr, nullptr);
    for (VARIANT& v : args) VariantClear(&v);
    return hr;
  }
  std::u16string ErrorText(uint32_t code) {
    Var result;
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(Invoke(kDispGetErrorInfo, DISPATCH_METHOD, {I(static_cast<int32_t>(code))},
                     &result.v),
              S_OK);
    // The marker keeps a result that is no string apart from an empty string, which is the answer
    // for code 0.
    if (result.v.vt != VT_BSTR) return u"<none>";
    return std::u16string(result.v.bstrVal, SysStringLen(result.v.bstrVal));
  }

  test::TempDir dir_;
  CMessageWindow window_;
  // core_ takes the handle of window_, so window_ has to be declared first. TearDown releases
  // object_ before either of them is destroyed.
  test::FakeCore core_{window_.handle()};
  int browser_ = 0;
  IDispatch* object_ = nullptr;
};

TEST(CreateInterfaceTest, VersionObjectAndUnknownIid) {
  IVersion* version = nullptr;
  ASSERT_EQ(CreateInterface(IID_IVersion, reinterpret_cast<void**>(&version)), S_OK);
  int32_t major = 0, minor = 0;
  // Starts at 7 so that the check for 0 proves GetFlags wrote to it.
  uint32_t flags = 7;
  BSTR name = nullptr;
  EXPECT_EQ(version->GetVersion(&major, &minor), S_OK);
  EXPECT_EQ(major, 3);
  EXPECT_EQ(minor, 1);
  EXPECT_EQ(version->GetName(&name), S_OK);
  EXPECT_EQ(std::u16string(name, SysStringLen(name)), u"Sarvo");
  SysFreeString(name);
  EXPECT_EQ(version->GetFlags(&flags), S_OK);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(version->Release(), 0u);  // the creation reference was handed over
  // Starts non-null to show that a refused interface id also clears the out pointer.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CreateInterface(IID_IDispatch, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

TEST(CreateInterfaceTest, ModuleExportsOnlyCreateInterface) {
  // Loads the built module itself, while the other tests use the CreateInterface linked into this
  // program.
  void* module = dlopen(SARVOWK_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto create = reinterpret_cast<PluginFactory>(dlsym(module, "CreateInterface"));
  ASSERT_NE(create, nullptr);
  // The lookup takes the mangled C++ name, and null shows that this internal method is not
  // exported.
  EXPECT_EQ(dlsym(module, "_ZN5sarvo12CDiskManager4InitEb"), nullptr);
  IVersion* version = nullptr;
  ASSERT_EQ(create(IID_IVersion, reinterpret_cast<void**>(&version)), S_OK);
  // Must come before dlclose, because the object's code lives in the module.
  version->Release();
  void* out = nullptr;
  EXPECT_EQ(create(IID_IMenu, &out), E_NOINTERFACE);
  dlclose(module);
}

TEST(InitializeTest, BrowserIsRequired) {
  IPlugin* plugin = nullptr;
  ASSERT_EQ(CreateInterface(IID_IPlugin, reinterpret_cast<void**>(&plugin)), S_OK);
  // A refused Initialize leaves the object usable enough to answer the two event methods and to be
  // released.
  EXPECT_EQ(plugin->Initialize(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(plugin->OnNavigateComplete(nullptr), E_NOTIMPL);
  EXPECT_EQ(plugin->OnDocumentComplete(nullptr), E_NOTIMPL);
  plugin->Release();
}

TEST_F(ScriptObjectTest, NamesAreExactAndUnknownNamesFail) {
  struct Case {
    const char16_t* name;
    HRESULT hr;
    DISPID id;
  };
  // The ids written as plain numbers pin their values: renumbering the constants would break this
  // test even if the plug-in stayed consistent with itself. The pair init and Init shows that case
  // matters.
  for (const Case& c : {Case{u"init", S_OK, kDispInit}, Case{u"getUsableLetters", S_OK, -9982},
                        Case{u"isAllCrytped", DISP_E_UNKNOWNNAME, 0},
                        Case{u"Init", DISP_E_UNKNOWNNAME, 0}, Case{u"E_ABORT", S_OK, -9978},
                        Case{u"trace", S_OK, -9980}}) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(c.name)};
    DISPID id = 12345;
    // The name is converted to UTF-8 for the failure message.
    EXPECT_EQ(object_->GetIDsOfNames(IID_NULL, names, 1, 0, &id), c.hr) << Utf16ToUtf8(c.name);
    if (c.hr == S_OK) {
      EXPECT_EQ(id, c.id);
    }
  }
  UINT count = 0;
  EXPECT_EQ(object_->GetTypeInfoCount(&count), E_NOTIMPL);
}

TEST_F(ScriptObjectTest, ConstantsFlagsAndArgumentCounts) {
  Var value;
  EXPECT_EQ(Invoke(kDispSOk, DISPATCH_PROPERTYGET, {}, &value.v), S_OK);
  EXPECT_EQ(value.v.vt, VT_I4);
  EXPECT_EQ(value.v.lVal, 0);
  EXPECT_EQ(Invoke(kDispEAbort, DISPATCH_PROPERTYGET, {}, &value.v), S_OK);
  // lVal is signed and holds 0x80004004 as -2147467260, hence the cast.
  EXPECT_EQ(static_cast<uint32_t>(value.v.lVal), 0x80004004u);
  EXPECT_EQ(Invoke(kDispSOk, DISPATCH_METHOD, {}, &value.v), E_NOTIMPL);
  // Adding DISPATCH_PROPERTYGET to DISPATCH_METHOD does not help: a constant answers only to the
  // plain get used above.
  EXPECT_EQ(Invoke(kDispSOk, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, &value.v), E_NOTIMPL);
  EXPECT_EQ(Invoke(kDispInit, DISPATCH_PROPERTYGET, {}, &value.v), E_NOTIMPL);
  // trace can be put but not read back.
  EXPECT_EQ(Invoke(kDispTrace, DISPATCH_PROPERTYGET, {}, &value.v), E_NOTIMPL);
  EXPECT_EQ(Invoke(-1234, DISPATCH_METHOD, {}, &value.v), E_NOTIMPL);
  // mount with three arguments: E_NOTIMPL, not E_INVALIDARG.
  EXPECT_EQ(Invoke(kDispMount, DISPATCH_METHOD, {S(u"Disk1_Vol0"), S(u"pw"), S(u"F")}, &value.v),
            E_NOTIMPL);
  // Wrong types: E_INVALIDARG.
  struct Case {
    DISPID id;
    // A function instead of a stored vector, because Invoke clears the variants it is given; each
    // call has to build new ones.
    std::vector<VARIANT> (*args)();
  };
  // The kDispAddVol row has the number 0 in the place where the later call has the text "ten", and
  // the two expect different errors.
  const std::vector<Case> wrong = {
      {kDispMount, [] { return std::vector<VARIANT>{I(1), S(u"pw"), S(u"F"), B(false)}; }},
      {kDispMount, [] { return std::vector<VARIANT>{S(u"Disk1_Vol0"), I(5), S(u"F"), B(false)}; }},
      {kDispMount, [] { return std::vector<VARIANT>{S(u"Disk1_Vol0"), S(u""), S(u"F"), I(1)}; }},
      {kDispAddVol, [] { return std::vector<VARIANT>{S(u"v"), S(u""), B(true), I(0), B(false)}; }},
      {kDispCreateSvf, [] { return std::vector<VARIANT>{S(u"/x"), S(u""), I(0), B(false)}; }},
      {kDispGetErrorInfo, [] { return std::vector<VARIANT>{S(u"0")}; }},
      {kDispRestoreDisk, [] { return std::vector<VARIANT>{S(u"Disk1"), I(1)}; }},
      {kDispInitWizard, [] { return std::vector<VARIANT>{S(u"Disk1"), S(u"[]")}; }},
  };
  for (const Case& c : wrong) {
    EXPECT_EQ(Invoke(c.id, DISPATCH_METHOD, c.args(), &value.v), E_INVALIDARG) << c.id;
  }
  // A size that is not a number: the conversion's error.
  EXPECT_EQ(Invoke(kDispAddVol, DISPATCH_METHOD,
                   {S(u"Disk1_Vol0"), S(u""), B(true), S(u"ten"), B(false)}, &value.v),
            DISP_E_TYPEMISMATCH);
  // A put of the wrong type changes nothing and fails.
  EXPECT_EQ(Invoke(kDispTrace, DISPATCH_PROPERTYPUT, {I(1)}, nullptr), E_INVALIDARG);
  // The callback takes an object, or null to drop it, as RefreshCallbackKeepsOneReference shows; a
  // string is neither.
  EXPECT_EQ(Invoke(kDispRefreshCallback, DISPATCH_PROPERTYPUT, {S(u"f")}, nullptr), E_INVALIDARG);
  // Results that need a variant.
  EXPECT_EQ(Invoke(kDispGetAllInfos, DISPATCH_METHOD, {}, nullptr), E_INVALIDARG);
  EXPECT_EQ(Invoke(kDispGetUsableLetters, DISPATCH_METHOD, {}, nullptr), E_INVALIDARG);
}

TEST_F(ScriptObjectTest, OperationsBeforeAWorkingInitReportTheDriver) {
  // init fails: the drivers folder cannot be made.
  EXPECT_EQ(static_cast<uint32_t>(CallCode(object_, u"init", {})), 0xE0030F0Au);
  // The failed init leaves the object answering, but the disk operations now return a different
  // code from the one init gave.
  EXPECT_EQ(static_cast<uint32_t>(CallCode(object_, u"initDisk", {S(u"Disk1")})), 0xE0030003u);
  EXPECT_EQ(static_cast<uint32_t>(CallCode(object_, u"unmount", {S(u"Disk1_Vol0")})), 0xE0030003u);
  Var list;
  ASSERT_EQ(test::InvokeByName(object_, u"getAllInfos", DISPATCH_METHOD, {}, &list.v), S_OK);
  ASSERT_EQ(list.v.vt, VT_DISPATCH);
  // The list call still succeeds after the failed init. Length would be -1 if the object had no
  // length, so 0 means a real, empty array.
  EXPECT_EQ(test::Length(list.v.pdispVal), 0);
}

TEST_F(ScriptObjectTest, ErrorTextsInBothLanguages) {
  EXPECT_EQ(ErrorText(0xE0030F07),
            u"Initialization failed, please restart the computer and try again!\r\n\r\n"
            u"Error code:0xE0030F07");
  EXPECT_EQ(ErrorText(0x80070005), u"Abnormal operation!\r\n\r\nErrorCode:0x80070005");
  EXPECT_EQ(ErrorText(0), u"");
  EXPECT_EQ(ErrorText(0x80004004), u"<none>");  // cancelled: nothing at all
  // The new LANG takes effect through the init call that follows; no init has run in this test
  // before, so the texts above did not depend on one.
  setenv("LANG", "zh_CN.UTF-8", 1);
  CallCode(object_, u"init", {});  // sets the language flag, then fails
  EXPECT_EQ(ErrorText(0xE0030F07),
            u"初始化失败，请重启计算机后重新尝试！\r\n\r\n错误码:0xE0030F07");
  // Here only the message is translated and the label stays "ErrorCode:", while the text before it
  // has a translated label.
  EXPECT_EQ(ErrorText(0x80070005), u"操作失败！\r\n\r\nErrorCode:0x80070005");
  // This text carries no error code at all.
  EXPECT_EQ(ErrorText(0xE0050005), u"密码错误！");
}

TEST_F(ScriptObjectTest, UsableLettersSkipTakenOnesAndNeverOfferAOrB) {
  std::filesystem::create_directories(dir_.path() + "/state/letters");
  // The name of the link is what takes the letter Z.
  ASSERT_EQ(symlink("/dev/null", (dir_.path() + "/state/letters/Z").c_str()), 0);
  Var letters;
  ASSERT_EQ(test::InvokeByName(object_, u"getUsableLetters", DISPATCH_METHOD, {}, &letters.v),
            S_OK);
  ASSERT_EQ(letters.v.vt, VT_DISPATCH);
  std::u16string all;
  for (int i = 0; i < test::Length(letters.v.pdispVal); ++i) {
    IDispatch* item = test::Item(letters.v.pdispVal, i);
    // Item returns null for anything but an object, so there is no reference to release here.
    ASSERT_EQ(item, nullptr);  // items are strings, read below
  }
  for (int i = 0; i < test::Length(letters.v.pdispVal); ++i) {
    std::string index = std::to_string(i);
    all += test::StrProp(letters.v.pdispVal, std::u16string(index.begin(), index.end()).c_str());
  }
  // One comparison covers order, content and count: 23 letters from Y down to C, without the taken
  // Z.
  EXPECT_EQ(all, u"YXWVUTSRQPONMLKJIHGFEDC");
}

TEST_F(ScriptObjectTest, RefreshCallbackKeepsOneReference) {
  // The smallest dispatch object that can be counted; the test never needs it to do anything when
  // invoked.
  struct Counted final : public CDispatchBase {
    HRESULT OnInvoke(DISPID, WORD, DISPPARAMS*, VARIANT*) override { return S_OK; }
  };
  auto* callback = new Counted();
  ASSERT_EQ(Invoke(kDispRefreshCallback, DISPATCH_PROPERTYPUT, {test::D(callback)}, nullptr), S_OK);
  // Putting the same object again must not add a reference. The count goes from 1 to 2 with the
  // first put and stays at 2, so the AddRef below returns 3.
  ASSERT_EQ(Invoke(kDispRefreshCallback, DISPATCH_PROPERTYPUT, {test::D(callback)}, nullptr), S_OK);
  EXPECT_EQ(callback->AddRef(), 3u);  // ours, the plug-in's one, this call
  callback->Release();
  // A null put makes the plug-in give up its reference: the count falls back to 1, and the next
  // AddRef returns 2.
  ASSERT_EQ(Invoke(kDispRefreshCallback, DISPATCH_PROPERTYPUT, {test::Null()}, nullptr), S_OK);
  EXPECT_EQ(callback->AddRef(), 2u);
  callback->Release();
  // The last reference goes here, so callback must not be used afterwards.
  EXPECT_EQ(callback->Release(), 0u);
}

TEST_F(ScriptObjectTest, TraceFileGetsOneByteOrderMarkAndAppends) {
  const std::string path = dir_.path() + "/SarvoTrace.log";
  ASSERT_EQ(Invoke(kDispTrace, DISPATCH_PROPERTYPUT, {B(true)}, nullptr), S_OK);
  UINT count = 0;
  object_->GetTypeInfoCount(&count);  // one traced line
  ASSERT_EQ(Invoke(kDispTrace, DISPATCH_PROPERTYPUT, {B(false)}, nullptr), S_OK);
  object_->GetTypeInfoCount(&count);  // off: not written
  // Switching trace on again has to continue the existing file: a truncated one would lose the
  // first line, and a careless append would add a second mark.
  ASSERT_EQ(Invoke(kDispTrace, DISPATCH_PROPERTYPUT, {B(true)}, nullptr), S_OK);
  object_->GetTypeInfoCount(&count);
  ASSERT_EQ(Invoke(kDispTrace, DISPATCH_PROPERTYPUT, {B(false)}, nullptr), S_OK);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE"));
  // The search starts behind the mark at offset 0, so it finds only a repeated one.
  EXPECT_EQ(bytes.find("\xFF\xFE", 2), std::string::npos);
  // Skips the two bytes of the mark and reads the rest as UTF-16 in the byte order of the machine,
  // which has to be little-endian to match FF FE.
  std::u16string text(reinterpret_cast<const char16_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
  size_t lines = 0;
  // Counts only the lines of this one method, so other traced calls do not disturb the number. Of
  // the three calls above, the middle one ran with trace off, which leaves 2.
  for (size_t at = text.find(u"CSarvoPlugin::GetTypeInfoCount"); at != std::u16string::npos;
       at = text.find(u"CSarvoPlugin::GetTypeInfoCount", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u);
}

// The trace file is opened as root in a shared folder: whatever someone
// planted under its name gets none of our lines.
TEST_F(ScriptObjectTest, TraceFileIsNeverAPlantedLinkOrSomeoneElsesFile) {
  // Only root can hand a file to another user with chown.
  if (geteuid() != 0) GTEST_SKIP() << "needs root (a file of another user)";
  struct Case {
    const char* name;
    // Gets the path the trace file will have and the path of an existing file of 8 bytes, and puts
    // something in the way at the first.
    std::function<void(const std::string& log, const std::string& target)> plant;
  };
  const std::vector<Case> cases = {
      {"a symbolic link to a file of ours",
       [](const std::string& log, const std::string& target) {
         ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
       }},
      {"a dangling symbolic link",
       [](const std::string& log, const std::string& target) {
         ASSERT_EQ(unlink(target.c_str()), 0);
         ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
       }},
      {"a hard link to a file of ours",
       [](const std::string& log, const std::string& target) {
         ASSERT_EQ(link(target.c_str(), log.c_str()), 0);
       }},
      {"a file of another user",
       [](const std::string& log, const std::string&) {
         std::ofstream(log) << "theirs";
         ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
       }},
      {"a FIFO", [](const std::string& log, const std::string&) {
         ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same two file names, so each needs its own folder: case0, case1 and so
    // on.
    const std::string folder = dir_.path() + "/case" + std::to_string(n++);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string log = folder + "/SarvoTrace.log", target = folder + "/precious";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // anything is planted.
    std::ofstream(target) << "precious";
    c.plant(log, target);
    // A failed ASSERT in plant leaves only the lambda, so the test has to stop here itself.
    if (HasFatalFailure()) return;
    struct stat planted {};
    // lstat describes the planted name itself; stat would follow a link to its target.
    ASSERT_EQ(lstat(log.c_str(), &planted), 0);
    // The object already exists, so the case counts on the trace path being worked out when trace
    // is switched on.
    setenv("TMPDIR", folder.c_str(), 1);
    // The put is expected to succeed even though the file cannot be used.
    ASSERT_EQ(Invoke(kDispTrace, DISPATCH_PROPERTYPUT, {B(true)}, nullptr), S_OK);
    UINT count = 0;
    object_->GetTypeInfoCount(&count);  // a line to write
    ASSERT_EQ(Invoke(kDispTrace, DISPATCH_PROPERTYPUT, {B(false)}, nullptr), S_OK);
    struct stat after {};
    ASSERT_EQ(lstat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, planted.st_size) << "nothing written to what was planted";
    // The mode includes the file type, so this also notices a link or FIFO replaced by a regular
    // file.
    EXPECT_EQ(after.st_mode, planted.st_mode);
    struct stat precious {};
    // In the dangling case the target is gone and stat fails, which is fine. Had a write through
    // the link created it again, its size would be checked against the 8 bytes of "precious".
    if (stat(target.c_str(), &precious) == 0) {
      EXPECT_EQ(precious.st_size, 8) << "nothing written through the link";
    }
    if (S_ISFIFO(planted.st_mode)) {
      // O_NONBLOCK keeps open from waiting for a writer. The read then gives 0 without a writer or
      // -1 when one is connected but sent nothing; 1 would mean trace data.
      const int fd = open(log.c_str(), O_RDONLY | O_NONBLOCK);
      char byte = 0;
      EXPECT_LE(read(fd, &byte, 1), 0) << "no line went into the FIFO";
      close(fd);
    }
  }
}

}  // namespace
}  // namespace sarvo
