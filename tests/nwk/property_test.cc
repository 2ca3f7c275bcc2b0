// Property readers and writers over script objects, and the callback rule.
#include <gtest/gtest.h>

#include "nwk/dispatch.h"
#include "nwk/plugin.h"
#include "nwk/script_object.h"
#include "nwk/trace_logger.h"

namespace nwk {
namespace {

// Checks how host code reads, writes and calls script objects, and how a member table turns names
// into ids and checks the kind of access. Str returns a VARIANT that owns its string, so the
// caller has to clear it. The property test stores values in a CObject by name and reads them back
// as a bool, a path or a raw VARIANT, with FakeCore resolving relative paths. The callback test
// looks from the other side: Recorder keeps what a call delivers to the object.
VARIANT Str(const char16_t* s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(s);
  return v;
}

// A core whose ResolvePath prefixes "/page/".
struct FakeCore : ICore {
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The count is a constant because the core lives on the test's stack and is not freed through
  // Release.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT CreateBrowserWindow(BSTR, VARIANT_BOOL, VARIANT*, VARIANT*, IDispatch**) override {
    return E_NOTIMPL;
  }
  HWND GetWindowHandle() override { return nullptr; }
  HRESULT GetPlugin(BSTR, IDispatch**) override { return E_NOTIMPL; }
  HRESULT ResolvePath(BSTR path, BSTR* resolved) override {
    // The result is a newly allocated string that passes to the caller.
    std::u16string r = u"/page/" + std::u16string(path);
    *resolved = SysAllocString(r.c_str());
    return S_OK;
  }
  HRESULT CreateObject(BSTR, IDispatch**) override { return E_NOTIMPL; }
};

TEST(Properties, ReadersAndPut) {
  CObject* o = CObject::New();
  VARIANT t;
  VariantInit(&t);
  t.vt = VT_BOOL;
  t.boolVal = VARIANT_TRUE;
  o->Put(u"yes", t);
  VARIANT one;
  VariantInit(&one);
  one.vt = VT_I4;
  one.lVal = 1;
  o->Put(u"one", one);
  VARIANT rel = Str(u"img/a.png"), url = Str(u"https://x/y"), empty = Str(u"");
  o->Put(u"rel", rel);
  o->Put(u"url", url);
  o->Put(u"empty", empty);
  // The originals are freed before the first read, so the object must have made its own copies in
  // Put.
  VariantClear(&rel);
  VariantClear(&url);
  VariantClear(&empty);

  EXPECT_TRUE(GetBoolProperty(o, u"yes"));
  EXPECT_FALSE(GetBoolProperty(o, u"one")) << "only VT_BOOL true";
  EXPECT_FALSE(GetBoolProperty(o, u"missing"));
  VARIANT v;
  VariantInit(&v);
  // Reading an absent property succeeds and gives an empty value; it is not reported as an error.
  EXPECT_EQ(GetProperty(o, u"missing", &v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  FakeCore core;
  EXPECT_EQ(GetPathProperty(o, u"rel", &core), u"/page/img/a.png");
  EXPECT_EQ(GetPathProperty(o, u"url", &core), u"https://x/y");
  // An empty path has to skip ResolvePath, which would turn it into "/page/".
  EXPECT_EQ(GetPathProperty(o, u"empty", &core), u"");
  EXPECT_EQ(GetPathProperty(o, u"one", &core), u"") << "not a string";

  // Put by reference first for an object, plain put otherwise.
  IDispatch* child = nullptr;
  ASSERT_EQ(CreateObject(u"object", &child), S_OK);
  VARIANT obj;
  VariantInit(&obj);
  obj.vt = VT_DISPATCH;
  // The VARIANT borrows child without an AddRef, so obj must not be cleared; the reference from
  // CreateObject is released by hand below.
  obj.pdispVal = child;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(u"one")};
  DISPID id;
  ASSERT_EQ(o->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
  ASSERT_EQ(PutProperty(o, id, obj), S_OK);
  ASSERT_EQ(GetProperty(o, u"one", &v), S_OK);
  EXPECT_EQ(v.vt, VT_DISPATCH);
  // An object is stored as a reference to the same instance, not as a copy. The read adds a
  // reference of its own, which the clear below gives back.
  EXPECT_EQ(v.pdispVal, child);
  VariantClear(&v);
  child->Release();
  o->Release();
  EXPECT_TRUE(IsUrl(u"about:blank"));
  // One letter and a colon is a drive, not a URL scheme.
  EXPECT_FALSE(IsUrl(u"C:\\x"));
  EXPECT_FALSE(IsUrl(u"/tmp/a"));
}

// A script function stand-in that records how it was called.
struct Recorder : CDispatchBase {
  // Starts at 1 so that the DISPID_VALUE, which is 0, expected later can only come from the call.
  DISPID id = 1;
  WORD flags = 0;
  std::vector<int32_t> args;
  HRESULT OnInvoke(DISPID i, WORD f, DISPPARAMS* p, VARIANT* result) override {
    id = i;
    flags = f;
    // The arguments are kept in the order they lie in the array, and each is read as a 32-bit
    // integer whatever its type.
    for (UINT k = 0; k < p->cArgs; ++k) args.push_back(p->rgvarg[k].lVal);
    if (result) {
      result->vt = VT_BOOL;
      result->boolVal = VARIANT_FALSE;
    }
    return S_OK;
  }
};

TEST(Callbacks, ArgumentsReversedOnDispIdZero) {
  Recorder* r = new Recorder();
  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  a.vt = b.vt = VT_I4;
  a.lVal = 1;
  b.lVal = 2;
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(CallBack(r, {a, b}, &result), S_OK);
  EXPECT_EQ(r->id, DISPID_VALUE);
  EXPECT_EQ(r->flags, DISPATCH_METHOD);
  // DISPPARAMS holds the last argument first, so the call with 1, 2 arrives as 2, 1.
  EXPECT_EQ(r->args, (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(result.vt, VT_BOOL);
  EXPECT_EQ(result.boolVal, VARIANT_FALSE);
  // Starts at 9 to show that the call really writes the 0.
  UINT count = 9;
  EXPECT_EQ(r->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  LPOLESTR names[1] = {const_cast<LPOLESTR>(u"x")};
  DISPID id;
  EXPECT_EQ(r->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNINTERFACE);
  r->Release();
}

TEST(MemberTable, LookupFlagsAndUnknownNameTrace) {
  static const MemberEntry kMembers[] = {{-10, u"mount", MemberKind::kMethod},
                                         {-11, u"S_OK", MemberKind::kGet},
                                         {-12, u"trace", MemberKind::kGetPut}};
  CTraceLogger logger;
  std::u16string traced;
  logger.SetDebugSink([&](const std::u16string& l) { traced += l; });
  logger.SetMask(0x10);
  CMemberTable table(kMembers, 3, UnknownNameTrace(logger, "CSarvoPlugin::GetIDsOfNames"));
  LPOLESTR names[1] = {const_cast<LPOLESTR>(u"mount")};
  DISPID id;
  ASSERT_EQ(table.GetIDsOfNames(names, 1, &id), S_OK);
  EXPECT_EQ(id, -10);
  names[0] = const_cast<LPOLESTR>(u"Mount");
  EXPECT_EQ(table.GetIDsOfNames(names, 1, &id), DISP_E_UNKNOWNNAME);
  EXPECT_NE(traced.find(u"CSarvoPlugin::GetIDsOfNames Not implement name: Mount\n"),
            std::u16string::npos);
  // The name is still the unknown "Mount", so this result also shows that the null id pointer is
  // checked before the name is looked up.
  EXPECT_EQ(table.GetIDsOfNames(names, 1, nullptr), E_INVALIDARG);
  struct Case {
    DISPID id;
    WORD flags;
    HRESULT expect;
  } cases[] = {
      {-10, DISPATCH_METHOD, S_OK},          {-10, DISPATCH_PROPERTYGET, E_NOTIMPL},
      {-11, DISPATCH_PROPERTYGET, S_OK},     {-11, DISPATCH_METHOD, E_NOTIMPL},
      {-11, DISPATCH_PROPERTYPUT, E_NOTIMPL}, {-12, DISPATCH_PROPERTYPUT, S_OK},
      {-12, DISPATCH_PROPERTYGET | DISPATCH_METHOD, S_OK},
  };
  for (const Case& c : cases) {
    // Find returns null for an id outside the table, so each row has to use an id from kMembers.
    // The last row shows that one permitted flag is enough: script engines often send read and
    // call together when they cannot tell which is meant.
    EXPECT_EQ(CMemberTable::CheckFlags(*table.Find(c.id), c.flags), c.expect)
        << c.id << " flags " << c.flags;
  }
  EXPECT_EQ(table.Find(-99), nullptr);
}

}  // namespace
}  // namespace nwk
