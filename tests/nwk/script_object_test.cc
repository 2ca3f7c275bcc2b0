// Script objects and arrays as script uses them through IDispatchEx.
#include <gtest/gtest.h>

#include <array>

#include "nwk/script_object.h"

namespace nwk {
namespace {

// Drives script objects and arrays the way a script engine does: a name is first turned into an
// id, and the id is then used for the call. Create, Put, Get, Push and Length wrap these two
// steps, and Holder keeps the one reference each test owns. Ids of ordinary members come from a
// descending counter that all objects share, while an array's push and length have fixed ids. The
// last tests ask objects and member tables whether an id is a method or a property.
VARIANT Int(int32_t v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}

struct Holder {
  IDispatchEx* p = nullptr;
  // Runs when an ASSERT leaves the test early as well, so the object is released on that path too.
  ~Holder() {
    if (p) p->Release();
  }
};

Holder Create(const char16_t* type) {
  IDispatch* d = nullptr;
  EXPECT_EQ(CreateObject(type, &d), S_OK);
  Holder h;
  EXPECT_EQ(d->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&h.p)), S_OK);
  // The query took its own reference for the holder, so the first one is given back and the holder
  // is left as the single owner.
  d->Release();
  return h;
}

HRESULT Put(IDispatchEx* o, const char16_t* name, VARIANT v) {
  BSTR n = SysAllocString(name);
  DISPID id;
  // The flag creates the member if it is absent, so the same helper serves for adding and for
  // overwriting.
  HRESULT hr = o->GetDispID(n, fdexNameEnsure, &id);
  SysFreeString(n);
  if (FAILED(hr)) return hr;
  // By the IDispatch convention the assigned value is passed as a named argument with this id. The
  // one VARIANT therefore counts both as an argument and as a named one.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS p{&v, &named, 1, 1};
  return o->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr);
}

// Does not create the member. An unknown name gives an empty VARIANT, which the test for a gap in
// an array relies on.
VARIANT Get(IDispatchEx* o, const char16_t* name) {
  VARIANT r;
  VariantInit(&r);
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  DISPID id;
  if (o->GetIDsOfNames(IID_NULL, names, 1, 0, &id) != S_OK) return r;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  o->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr);
  return r;
}

uint32_t Length(IDispatchEx* a) {
  VARIANT r = Get(a, u"length");
  EXPECT_EQ(r.vt, VT_UI4);
  return r.ulVal;
}

void Push(IDispatchEx* a, VARIANT v) {
  LPOLESTR names[1] = {const_cast<LPOLESTR>(u"push")};
  DISPID id;
  ASSERT_EQ(a->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, kDispIdArrayPush);
  // One positional argument and no named ones, unlike the assignment in Put.
  DISPPARAMS p{&v, nullptr, 1, 0};
  ASSERT_EQ(a->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), S_OK);
}

TEST(ScriptObject, CreateObjectTypes) {
  IDispatch* d = nullptr;
  // Type names ignore case, as this and "Array" below show.
  EXPECT_EQ(CreateObject(u"OBJECT", &d), S_OK);
  d->Release();
  EXPECT_EQ(CreateObject(u"Array", &d), S_OK);
  d->Release();
  EXPECT_EQ(CreateObject(u"map", &d), E_NOINTERFACE);
  EXPECT_EQ(CreateObject(u"object", nullptr), E_INVALIDARG);
}

TEST(ScriptObject, ArrayPushAndLength) {
  Holder a = Create(u"array");
  Push(a.p, Int(10));
  Push(a.p, Int(11));
  Push(a.p, Int(12));
  EXPECT_EQ(Length(a.p), 3u);
  EXPECT_EQ(Get(a.p, u"2").lVal, 12);
  // A named member counts too; the next push uses the new length.
  ASSERT_EQ(Put(a.p, u"name", Int(99)), S_OK);
  EXPECT_EQ(Length(a.p), 4u);
  // The elements so far are 0, 1 and 2, but the named member has raised the length to 4. The push
  // uses that as its index, so 13 lands at "4" and "3" is never created.
  Push(a.p, Int(13));
  EXPECT_EQ(Get(a.p, u"4").lVal, 13);
  EXPECT_EQ(Get(a.p, u"3").vt, VT_EMPTY) << "a gap in the indices";
  VARIANT r;
  VariantInit(&r);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // The length can be read but not called.
  EXPECT_EQ(a.p->Invoke(kDispIdArrayLength, IID_NULL, 0, DISPATCH_METHOD, &none, &r, nullptr,
                        nullptr),
            E_INVALIDARG);
}

TEST(ScriptObject, EnumerationNewestFirstAndLastAssignmentWins) {
  Holder o = Create(u"object");
  ASSERT_EQ(Put(o.p, u"first", Int(1)), S_OK);
  ASSERT_EQ(Put(o.p, u"second", Int(2)), S_OK);
  // Assigning again replaces the value but keeps the member's id and place, so "first" is listed
  // once and still after "second".
  ASSERT_EQ(Put(o.p, u"first", Int(3)), S_OK);
  std::vector<std::u16string> order;
  DISPID id = DISPID_STARTENUM;
  // The current id is passed by value and the next one is written to the same variable. The loop
  // ends at the first result other than S_OK.
  while (o.p->GetNextDispID(0, id, &id) == S_OK) {
    BSTR name = nullptr;
    ASSERT_EQ(o.p->GetMemberName(id, &name), S_OK);
    order.emplace_back(name);
    SysFreeString(name);
  }
  EXPECT_EQ(order, (std::vector<std::u16string>{u"second", u"first"}));
  EXPECT_EQ(Get(o.p, u"first").lVal, 3);
}

TEST(ScriptObject, IdsKeepDecreasingAcrossObjects) {
  Holder a = Create(u"object"), b = Create(u"object");
  BSTR n = SysAllocString(u"x");
  DISPID ida, idb;
  ASSERT_EQ(a.p->GetDispID(n, fdexNameEnsure, &ida), S_OK);
  ASSERT_EQ(b.p->GetDispID(n, fdexNameEnsure, &idb), S_OK);
  SysFreeString(n);
  EXPECT_LT(ida, -6000);
  // The name is the same in both objects, yet the second gets a lower id: ids belong to a member
  // of one object, not to a name.
  EXPECT_LT(idb, ida);
}

TEST(ScriptObject, Errors) {
  Holder o = Create(u"object");
  LPOLESTR names[1] = {const_cast<LPOLESTR>(u"missing")};
  DISPID id;
  EXPECT_EQ(o.p->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(o.p->GetIDsOfNames(IID_NULL, names, 1, 0, nullptr), E_INVALIDARG);
  VARIANT r;
  VariantInit(&r);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(o.p->Invoke(-1, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr),
            E_INVALIDARG);
  ASSERT_EQ(Put(o.p, u"m", Int(1)), S_OK);
  // The temporary array lives until the end of the full expression, so the pointer from data()
  // stays valid during the call.
  ASSERT_EQ(o.p->GetIDsOfNames(IID_NULL, const_cast<LPOLESTR*>(std::array<LPOLESTR, 1>{const_cast<LPOLESTR>(u"m")}.data()), 1, 0, &id), S_OK);
  // A read with nowhere to put the result is refused, even though the member exists.
  EXPECT_EQ(o.p->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, nullptr, nullptr, nullptr),
            E_INVALIDARG);
  // The member holds a number, so it can be read but not called.
  EXPECT_EQ(o.p->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, &r, nullptr, nullptr), E_NOTIMPL);
  BSTR name;
  EXPECT_EQ(o.p->GetMemberName(-12345, &name), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(o.p->DeleteMemberByDispID(id), E_NOTIMPL);
}

TEST(ScriptObject, StoredObjectsHoldOneReference) {
  Holder outer = Create(u"object");
  IDispatch* inner = nullptr;
  ASSERT_EQ(CreateObject(u"array", &inner), S_OK);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  // The VARIANT borrows inner without an AddRef and is therefore not cleared; the stored copy
  // takes a reference of its own.
  v.pdispVal = inner;
  ASSERT_EQ(Put(outer.p, u"child", v), S_OK);
  EXPECT_EQ(inner->AddRef(), 3u);  // ours, the stored copy, this AddRef
  inner->Release();
  inner->Release();  // ours; the stored copy goes with outer (LeakSanitizer checks)
}

}  // namespace
}  // namespace nwk

namespace nwk {
namespace {

// The script bridge asks objects whether a member is called or read.
TEST(MemberKindsTest, ScriptObjectsAndArraysTellMethodsFromProperties) {
  CArray* array = CArray::New();
  IMemberKinds* kinds = nullptr;
  ASSERT_EQ(array->QueryInterface(IID_IMemberKinds, reinterpret_cast<void**>(&kinds)), S_OK);
  // Starts with a kind that the first query must not return, so a call that leaves it unwritten
  // would be noticed.
  MemberKind kind = MemberKind::kGetPut;
  EXPECT_EQ(kinds->GetMemberKind(kDispIdArrayPush, &kind), S_OK);
  EXPECT_EQ(kind, MemberKind::kMethod);
  EXPECT_EQ(kinds->GetMemberKind(kDispIdArrayLength, &kind), S_OK);
  EXPECT_EQ(kind, MemberKind::kGet);
  VARIANT v = MakeI4Variant(5);
  // The first element is stored under the name "0". It gets an ordinary member id, which is looked
  // up below, and unlike the length it can be written.
  ASSERT_EQ(array->Push(v), S_OK);
  BSTR zero = SysAllocString(u"0");
  LPOLESTR names[1] = {zero};
  DISPID id = 0;
  ASSERT_EQ(array->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  SysFreeString(zero);
  EXPECT_EQ(kinds->GetMemberKind(id, &kind), S_OK);
  EXPECT_EQ(kind, MemberKind::kGetPut);
  // An id that belongs to no member is an error here, not a default kind.
  EXPECT_EQ(kinds->GetMemberKind(-1, &kind), DISP_E_MEMBERNOTFOUND);
  kinds->Release();
  array->Release();
}

TEST(MemberKindsTest, MemberTablesAnswerFromTheirKinds) {
  static const MemberEntry kTable[] = {{-10, u"go", MemberKind::kMethod},
                                       {-11, u"size", MemberKind::kGetPut}};
  CMemberTable table(kTable, 2);
  // Neither entry of the table has this kind, so the values compared below must come from the
  // calls.
  MemberKind kind = MemberKind::kGet;
  EXPECT_EQ(table.GetMemberKind(-10, &kind), S_OK);
  EXPECT_EQ(kind, MemberKind::kMethod);
  EXPECT_EQ(table.GetMemberKind(-11, &kind), S_OK);
  EXPECT_EQ(kind, MemberKind::kGetPut);
  EXPECT_EQ(table.GetMemberKind(-12, &kind), DISP_E_MEMBERNOTFOUND);
}

}  // namespace
}  // namespace nwk
