// nwk ABI: Windows x64 layouts, BSTRs, VARIANT copy/clear/conversion with
// balanced reference counts.
#include <gtest/gtest.h>

#include <cstring>

#include "nwk/com.h"
#include "nwk/script_object.h"

namespace nwk {
namespace {

// Pins down the memory layout of the COM types, then the ownership rules of the strings and
// VARIANTs built on them. Counted is an object whose reference count can be read at any moment:
// the VARIANT tests hand it to copy, clear and conversion, then compare the count. A reference
// stored in a VARIANT is taken with AddRef first, because VariantClear gives it back.
TEST(ComLayout, MatchesWindowsX64) {
  EXPECT_EQ(sizeof(VARIANT), 24u);
  EXPECT_EQ(offsetof(VARIANT, vt), 0u);
  EXPECT_EQ(offsetof(VARIANT, lVal), 8u);
  // The record member holds two pointers, at 8 and at 16. They stretch the union to 16 bytes, so
  // the whole is 8 + 16 = 24.
  EXPECT_EQ(offsetof(VARIANT, record.pRecInfo), 16u);
  EXPECT_EQ(sizeof(GUID), 16u);
  EXPECT_EQ(sizeof(DISPPARAMS), 24u);
  // IID_IDispatch {00020400-0000-0000-C000-000000000046} in memory order.
  const uint8_t expect[16] = {0x00, 0x04, 0x02, 0x00, 0, 0, 0, 0,
                              0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  // The first three GUID fields are little-endian, so 0x00020400 is stored as 00 04 02 00; the
  // last eight bytes keep their written order.
  EXPECT_EQ(0, std::memcmp(&IID_IDispatch, expect, 16));
  EXPECT_TRUE(IID_IUnknown == IID_IUnknown);
  EXPECT_FALSE(IID_IUnknown == IID_IDispatch);
  EXPECT_EQ(E_INVALIDARG, static_cast<HRESULT>(0x80070057));
  EXPECT_EQ(DISP_E_UNKNOWNNAME, static_cast<HRESULT>(0x80020006));
}

TEST(Bstr, LengthPrefixAndTerminator) {
  BSTR s = SysAllocString(u"héllo");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 5u);
  EXPECT_EQ(SysStringByteLen(s), 10u);
  uint32_t prefix;
  // The byte count lies in the four bytes before the pointer and leaves out the terminator: 5
  // characters of 2 bytes give 10.
  std::memcpy(&prefix, reinterpret_cast<uint8_t*>(s) - 4, 4);
  EXPECT_EQ(prefix, 10u);
  EXPECT_EQ(s[5], 0);
  SysFreeString(s);
  // The length comes from the argument, so the zero in the middle counts as a character; a search
  // for the terminator would stop at 1.
  BSTR embedded = SysAllocStringLen(u"a\0b", 3);
  EXPECT_EQ(SysStringLen(embedded), 3u);
  SysFreeString(embedded);
  // A null BSTR counts as an empty string: its length is 0 and freeing it does nothing.
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  SysFreeString(nullptr);
}

// Counts references to check that copies and clears balance.
struct Counted : IDispatch {
  int refs = 1;
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Nothing is deleted at zero, because the tests keep these objects on the stack.
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
};

TEST(Variant, CopyAndClearBalanceReferences) {
  Counted obj;
  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  a.vt = VT_DISPATCH;
  a.pdispVal = &obj;
  // This is the reference that a owns. The count goes 1, 2 here, 3 after the copy, and back to 1
  // after both clears.
  obj.AddRef();
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_EQ(obj.refs, 3);
  VariantClear(&a);
  VariantClear(&b);
  EXPECT_EQ(obj.refs, 1);
  // Strings are duplicated; VT_PTR is copied raw.
  a.vt = VT_BSTR;
  a.bstrVal = SysAllocString(u"text");
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  // Two separate buffers are needed, since each VARIANT frees its own string when cleared.
  EXPECT_NE(a.bstrVal, b.bstrVal);
  EXPECT_EQ(std::u16string(b.bstrVal), u"text");
  VariantClear(&a);
  VariantClear(&b);
  int raw = 5;
  a.vt = VT_PTR;
  a.byref = &raw;
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_EQ(b.byref, &raw);
}

TEST(Variant, ChangeType) {
  // The result is compared only in rows that expect S_OK. 4000000000 is above the signed 32-bit
  // limit of 2147483647, and -1 has no unsigned form, so both overflow.
  struct Case {
    VARTYPE from;
    int64_t value;
    VARTYPE to;
    HRESULT expect;
    int64_t result;
  } cases[] = {
      {VT_I2, -5, VT_I4, S_OK, -5},
      {VT_UI4, 4000000000LL, VT_I4, DISP_E_OVERFLOW, 0},
      {VT_I8, 1234, VT_I4, S_OK, 1234},
      {VT_I4, -1, VT_UI4, DISP_E_OVERFLOW, 0},
      {VT_BOOL, -1, VT_I4, S_OK, -1},
      {VT_EMPTY, 0, VT_I4, S_OK, 0},
      {VT_I4, 7, VT_I8, S_OK, 7},
  };
  for (const Case& c : cases) {
    VARIANT v, out;
    VariantInit(&v);
    VariantInit(&out);
    v.vt = c.from;
    v.llVal = c.value;
    if (c.from == VT_BOOL) v.boolVal = static_cast<VARIANT_BOOL>(c.value);
    if (c.from == VT_I2) v.iVal = static_cast<int16_t>(c.value);
    EXPECT_EQ(VariantChangeType(&out, &v, 0, c.to), c.expect) << c.from << "->" << c.to;
    if (c.expect == S_OK) {
      EXPECT_EQ(out.vt, c.to);
      EXPECT_EQ(c.to == VT_I8 ? out.llVal : out.lVal, c.result);
    }
  }
  VARIANT s, out;
  VariantInit(&s);
  VariantInit(&out);
  s.vt = VT_BSTR;
  s.bstrVal = SysAllocString(u"42");
  ASSERT_EQ(VariantChangeType(&out, &s, 0, VT_I4), S_OK);
  EXPECT_EQ(out.lVal, 42);
  // The first string has to be freed before the pointer is overwritten below, or it would leak.
  VariantClear(&s);
  s.vt = VT_BSTR;
  s.bstrVal = SysAllocString(u"4x");
  // The whole string has to be a number; a leading digit is not enough.
  EXPECT_EQ(VariantChangeType(&out, &s, 0, VT_I4), DISP_E_TYPEMISMATCH);
  VariantClear(&s);
  // To VT_DISPATCH through QueryInterface; a number is not an object.
  Counted obj;
  VARIANT u;
  VariantInit(&u);
  u.vt = VT_UNKNOWN;
  u.punkVal = &obj;
  obj.AddRef();
  // Source and destination are the same VARIANT, so the conversion must drop the old reference as
  // well as take the new one. Otherwise the count would not be back at 1 after the clear.
  ASSERT_EQ(VariantChangeType(&u, &u, 0, VT_DISPATCH), S_OK);
  EXPECT_EQ(u.vt, VT_DISPATCH);
  VariantClear(&u);
  EXPECT_EQ(obj.refs, 1);
  VARIANT n;
  VariantInit(&n);
  n.vt = VT_I4;
  EXPECT_EQ(VariantChangeType(&out, &n, 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
}

}  // namespace
}  // namespace nwk
