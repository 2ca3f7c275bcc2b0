// The "stream" plug-in through IDispatch as a page uses it, and its
// NWK::IStream side: integers, strings, fill, resize, copies, and the
// bounds that keep position + count from overflowing.
#include <gtest/gtest.h>
#include <locale.h>
#include <malloc.h>

#include <cmath>
#include <cstring>
#include <string>

#include "shell/plugins/stream_plugin.h"
#include "tests/shell/service_test_support.h"

namespace sarvo::test {
namespace {

using namespace nwk;
using shell::CreateStreamPlugin;
using shell::kMaxStreamSize;

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_s = MakePlugin(CreateStreamPlugin, nullptr);
    ASSERT_NE(m_s, nullptr);
  }
  void TearDown() override {
    if (m_s) m_s->Release();
  }
  IStream* Native() {
    IStream* st = nullptr;
    m_s->QueryInterface(IID_IStream, reinterpret_cast<void**>(&st));
    st->Release();  // the fixture keeps the object alive
    return st;
  }
  HRESULT Call(const char16_t* name, std::vector<VARIANT> args, Value* out = nullptr) {
    Value scratch;
    return CallMember(m_s, name, std::move(args), out ? &out->v : &scratch.v);
  }
  double Seek(double offset, int origin) {
    Value v;
    EXPECT_EQ(Call(u"seek", {R8(offset), I4(origin)}, &v), S_OK);
    return v.vt() == VT_R8 ? v.v.dblVal : -1;
  }
  uint64_t Size() {
    Value v;
    EXPECT_EQ(Call(u"getSize", {}, &v), S_OK);
    EXPECT_EQ(v.vt(), VT_UI8);
    return v.v.ullVal;
  }
  uint64_t Position() { return static_cast<uint64_t>(Seek(0, 1)); }
  std::string Bytes() {
    IStream* st = Native();
    return std::string(static_cast<const char*>(st->Data()), st->Size());
  }

  IDispatch* m_s = nullptr;
};

TEST_F(StreamTest, MemberTableAndArgumentRules) {
  Value v;
  EXPECT_EQ(CallMember(m_s, u"nope", {}, &v.v), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(CallMember(m_s, u"getsize", {}, &v.v), DISP_E_UNKNOWNNAME);  // case-sensitive
  // Methods need the method flag; constants are property gets only.
  EXPECT_EQ(CallMember(m_s, u"getSize", {}, &v.v, DISPATCH_PROPERTYGET), E_NOTIMPL);
  EXPECT_EQ(CallMember(m_s, u"BEGIN", {}, &v.v, DISPATCH_METHOD), E_NOTIMPL);
  for (auto [name, value] : {std::pair{u"BEGIN", 0}, {u"CURRENT", 1}, {u"END", 2}}) {
    Value c;
    ASSERT_EQ(GetMember(m_s, name, &c.v), S_OK);
    EXPECT_EQ(c.vt(), VT_I4);
    EXPECT_EQ(c.v.lVal, value);
  }
  // Counts and types.
  EXPECT_EQ(Call(u"writeUInt8", {}), E_NOTIMPL);
  EXPECT_EQ(Call(u"writeUInt8", {I4(1), I4(2)}), E_NOTIMPL);
  EXPECT_EQ(Call(u"writeUInt8", {S("x")}), E_INVALIDARG);
  EXPECT_EQ(Call(u"seek", {I4(0), R8(0)}), E_INVALIDARG);  // origin must be VT_I4
  EXPECT_EQ(Call(u"seek", {I4(0), I4(3)}), E_INVALIDARG);
  EXPECT_EQ(Call(u"writeString", {I4(1)}), E_INVALIDARG);
  EXPECT_EQ(Call(u"writeString", {S("a"), S("latin9")}), E_INVALIDARG);
  EXPECT_EQ(Call(u"fill", {I4(256)}), E_INVALIDARG);
  EXPECT_EQ(Call(u"fill", {I4(1), I4(0)}), E_INVALIDARG);
  EXPECT_EQ(Call(u"copyTo", {I4(1)}), E_INVALIDARG);
  IDispatch* options = MakeOptions({});
  EXPECT_EQ(Call(u"copyTo", {D(options)}), E_NOINTERFACE);
  options->Release();
  // Reads need a result slot.
  EXPECT_EQ(CallMember(m_s, u"readUInt8", {}, nullptr), E_INVALIDARG);
  // New per access, no core needed.
  IPlugin* a = nullptr;
  IPlugin* b = nullptr;
  ASSERT_EQ(CreateStreamPlugin(IID_IPlugin, reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_EQ(CreateStreamPlugin(IID_IPlugin, reinterpret_cast<void**>(&b)), S_OK);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->Initialize(nullptr, nullptr), E_NOTIMPL);
  a->Release();
  b->Release();
}

TEST_F(StreamTest, IntegersAreLittleEndianAndShortReadsGiveNull) {
  Value r;
  ASSERT_EQ(Call(u"writeUInt16", {I4(258)}, &r), S_OK);
  EXPECT_TRUE(r.IsTrue());
  EXPECT_EQ(Seek(0, 0), 0);
  Value a, b;
  Call(u"readUInt8", {}, &a);
  Call(u"readUInt8", {}, &b);
  EXPECT_EQ(a.vt(), VT_UI1);
  EXPECT_EQ(a.v.bVal, 2);
  EXPECT_EQ(b.v.bVal, 1);

  Call(u"writeUInt32", {I4(-1)});  // low 32 bits
  Call(u"writeUInt8", {I4(0x1FF)});  // low 8 bits
  EXPECT_EQ(Bytes(), std::string("\x02\x01\xFF\xFF\xFF\xFF\xFF", 7));
  EXPECT_EQ(Seek(4, 0), 4);
  Value short_read;
  Call(u"readUInt32", {}, &short_read);  // 3 bytes left
  EXPECT_EQ(short_read.vt(), VT_NULL);
  EXPECT_EQ(Position(), 4u);
  Value u16;
  Call(u"readUInt16", {}, &u16);
  EXPECT_EQ(u16.vt(), VT_UI2);
  EXPECT_EQ(u16.v.uiVal, 0xFFFF);

  // 64-bit values travel as doubles.
  Call(u"setSize", {I4(0)});
  Seek(0, 0);
  Call(u"writeUInt64", {R8(4294967296.0)}, &r);
  EXPECT_TRUE(r.IsTrue());
  Seek(0, 0);
  Value u64;
  Call(u"readUInt64", {}, &u64);
  EXPECT_EQ(u64.vt(), VT_R8);
  EXPECT_EQ(u64.v.dblVal, 4294967296.0);
  EXPECT_EQ(Size(), 8u);
}

TEST_F(StreamTest, WriteUInt64TakesOnlyValuesAnUnsigned64BitIntegerHolds) {
  struct Case {
    double value;
    bool written;
  } cases[] = {
      {-1.0, false}, {-0.5e300, false}, {18446744073709551616.0, false}, {1e300, false},
      {NAN, false},  {INFINITY, false}, {0.0, true}, {9007199254740992.0, true},
      {18446744073709549568.0, true},  // the largest double below 2^64
  };
  for (const Case& c : cases) {
    Call(u"setSize", {I4(0)});
    Seek(0, 0);
    Value r;
    ASSERT_EQ(Call(u"writeUInt64", {R8(c.value)}, &r), S_OK) << c.value;
    EXPECT_EQ(r.IsTrue(), c.written) << c.value;
    EXPECT_EQ(Size(), c.written ? 8u : 0u) << c.value;
    if (c.written) {
      uint64_t stored = 0;
      memcpy(&stored, Native()->Data(), 8);
      EXPECT_EQ(stored, static_cast<uint64_t>(c.value));
    }
  }
}

TEST_F(StreamTest, StringsInThreeEncodings) {
  Value n;
  Call(u"writeString", {S("abc")}, &n);
  EXPECT_EQ(n.vt(), VT_UI4);
  EXPECT_EQ(n.v.ulVal, 3u);
  Call(u"writeString", {S("abc"), S("UNICODE")}, &n);
  EXPECT_EQ(n.v.ulVal, 8u);
  Call(u"writeString", {S("abc"), S("ansi")}, &n);
  EXPECT_EQ(n.v.ulVal, 4u);
  EXPECT_EQ(Bytes(), std::string("abca\0b\0c\0\0\0abc\0", 15));
  Call(u"writeString", {S("")}, &n);
  EXPECT_EQ(n.vt(), VT_I4);  // nothing written: the 32-bit integer 0
  EXPECT_EQ(n.v.lVal, 0);

  // unicode: read back up to, not over, the terminator.
  EXPECT_EQ(Seek(3, 0), 3);
  Value t;
  Call(u"readString", {S("unicode"), I4(8)}, &t);
  EXPECT_EQ(t.Text(), u"abc");
  EXPECT_EQ(Position(), 9u);
  // A count cut to what is left; trailing NULs dropped and left unread.
  Seek(11, 0);
  Call(u"readString", {S("utf8"), I4(100)}, &t);
  EXPECT_EQ(t.Utf8(), "abc");
  EXPECT_EQ(Position(), 14u);
  Value none;
  Seek(0, 2);
  Call(u"readString", {}, &none);
  EXPECT_EQ(none.vt(), VT_NULL);
  Seek(0, 0);
  Call(u"readString", {S("utf8"), I4(0)}, &none);
  EXPECT_EQ(none.vt(), VT_NULL);
  Call(u"readString", {S("utf8"), I4(2)}, &t);
  EXPECT_EQ(t.Utf8(), "ab");
  // An odd unicode byte count is rounded up to whole code units.
  Call(u"setSize", {I4(0)});
  Seek(0, 0);
  Call(u"writeString", {S("xy"), S("unicode")});
  Seek(0, 0);
  Call(u"readString", {S("unicode"), I4(3)}, &t);
  EXPECT_EQ(t.Text(), u"xy");
}

TEST_F(StreamTest, AnsiFollowsTheLocaleCodeSet) {
  locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
  ASSERT_NE(c_locale, nullptr);
  locale_t old = uselocale(c_locale);
  Value n;
  Call(u"writeString", {S("\xC3\xA9x"), S("ansi")}, &n);  // é has no ASCII form
  EXPECT_EQ(n.v.ulVal, 3u);
  EXPECT_EQ(Bytes(), std::string("?x\0", 3));
  if (utf8 != nullptr) {
    uselocale(utf8);
    Call(u"setSize", {I4(0)});
    Seek(0, 0);
    Call(u"writeString", {S("\xC3\xA9x"), S("ansi")}, &n);
    EXPECT_EQ(n.v.ulVal, 4u);
    EXPECT_EQ(Bytes(), std::string("\xC3\xA9x\0", 4));
    Seek(0, 0);
    Value t;
    Call(u"readString", {S("ansi")}, &t);
    EXPECT_EQ(t.Utf8(), "\xC3\xA9x");
  }
  uselocale(old);
  freelocale(c_locale);
  if (utf8) freelocale(utf8);
}

TEST_F(StreamTest, FillResizeAndGrowth) {
  Value n;
  Call(u"fill", {I4(0xFF)}, &n);
  EXPECT_EQ(n.vt(), VT_I4);
  EXPECT_EQ(n.v.lVal, 0);  // nothing after the position
  Value ok;
  Call(u"setSize", {I4(16)}, &ok);
  EXPECT_TRUE(ok.IsTrue());
  EXPECT_EQ(Position(), 0u);
  Call(u"fill", {I4(0xFF)}, &n);
  EXPECT_EQ(n.v.lVal, 16);
  Seek(4, 0);
  Call(u"fill", {I4(7), I4(100)}, &n);  // never past the end
  EXPECT_EQ(n.v.lVal, 12);
  EXPECT_EQ(Size(), 16u);

  Call(u"setSize", {I4(10)});
  Call(u"setSize", {I4(2)});
  Call(u"setSize", {I4(10)});
  EXPECT_EQ(Bytes(), std::string("\xFF\xFF\0\0\0\0\0\0\0\0", 10));

  // Writing past the end leaves a zero gap; one byte into an empty stream
  // takes 1 MiB of capacity.
  IDispatch* fresh = MakePlugin(CreateStreamPlugin, nullptr);
  IStream* st = nullptr;
  fresh->QueryInterface(IID_IStream, reinterpret_cast<void**>(&st));
  uint32_t wrote = 0;
  ASSERT_EQ(st->Write("x", 1, &wrote), S_OK);
  EXPECT_GE(malloc_usable_size(st->Data()), 1u << 20);
  EXPECT_LT(malloc_usable_size(st->Data()), 2u << 20);
  uint64_t pos = 0;
  st->Seek(5, 0, &pos);
  st->Write("y", 1, &wrote);
  EXPECT_EQ(std::string(static_cast<char*>(st->Data()), st->Size()),
            std::string("x\0\0\0\0y", 6));
  st->Release();
  fresh->Release();
}

TEST_F(StreamTest, PositionsAndSizesAreBounded) {
  Call(u"writeString", {S("keep")});
  IStream* st = Native();
  uint64_t pos = 0;
  // Seeks outside [0, limit] fail and leave the position.
  EXPECT_EQ(st->Seek(-1, 0, &pos), E_INVALIDARG);
  EXPECT_EQ(st->Seek(INT64_MAX, 0, &pos), E_INVALIDARG);
  EXPECT_EQ(st->Seek(-5, 2, &pos), E_INVALIDARG);
  EXPECT_EQ(st->Seek(static_cast<int64_t>(kMaxStreamSize), 1, &pos), E_INVALIDARG);
  EXPECT_EQ(Position(), 4u);
  EXPECT_EQ(Call(u"seek", {R8(1e19), I4(0)}), E_INVALIDARG);
  EXPECT_EQ(Call(u"seek", {R8(-5), I4(0)}), E_INVALIDARG);
  EXPECT_EQ(Seek(-1, 2), 3);  // backwards from the end
  EXPECT_EQ(Seek(-3, 1), 0);
  // At the limit nothing more fits: every write answers false and the data
  // stays as it was.
  ASSERT_EQ(st->Seek(static_cast<int64_t>(kMaxStreamSize) - 2, 0, &pos), S_OK);
  Value r;
  Call(u"writeUInt32", {I4(1)}, &r);
  EXPECT_TRUE(r.IsFalse());
  Call(u"writeUInt64", {R8(1)}, &r);
  EXPECT_TRUE(r.IsFalse());
  Call(u"writeString", {S("abc")}, &r);
  EXPECT_EQ(r.vt(), VT_I4);
  EXPECT_EQ(r.v.lVal, 0);
  uint32_t wrote = 7;
  EXPECT_EQ(st->Write("abcd", 4, &wrote), E_OUTOFMEMORY);
  EXPECT_EQ(wrote, 0u);
  Call(u"fill", {I4(1)}, &r);  // nothing after the position
  EXPECT_EQ(r.v.lVal, 0);
  Call(u"setSize", {R8(1e12)}, &r);
  EXPECT_TRUE(r.IsFalse());
  EXPECT_EQ(st->SetSize(~0ull), E_OUTOFMEMORY);
  EXPECT_EQ(Size(), 4u);
  EXPECT_EQ(Bytes(), "keep");
  // Reads past the end give null or nothing.
  Value none;
  Call(u"readUInt8", {}, &none);
  EXPECT_EQ(none.vt(), VT_NULL);
  char buf[4];
  uint32_t got = 9;
  EXPECT_EQ(st->Read(buf, 4, &got), S_OK);
  EXPECT_EQ(got, 0u);
  Seek(0, 0);
  EXPECT_EQ(st->Read(nullptr, 4, &got), E_INVALIDARG);
  EXPECT_EQ(st->Read(nullptr, 0, &got), S_OK);
}

TEST_F(StreamTest, CopyToAnotherStreamAndIntoItself) {
  IDispatch* other = MakePlugin(CreateStreamPlugin, nullptr);
  Call(u"writeString", {S("0123456789")});
  Seek(4, 0);
  Value n;
  ASSERT_EQ(Call(u"copyTo", {D(other), I4(3)}, &n), S_OK);
  EXPECT_EQ(n.vt(), VT_UI4);
  EXPECT_EQ(n.v.ulVal, 3u);
  EXPECT_EQ(Position(), 4u);  // this stream's position stays
  ASSERT_EQ(Call(u"copyTo", {D(other)}, &n), S_OK);  // the rest
  EXPECT_EQ(n.v.ulVal, 6u);
  IStream* os = nullptr;
  other->QueryInterface(IID_IStream, reinterpret_cast<void**>(&os));
  EXPECT_EQ(std::string(static_cast<char*>(os->Data()), os->Size()), "456456789");
  os->Release();
  other->Release();
  Seek(20, 0);  // past the end: nothing to copy
  Call(u"copyTo", {D(m_s)}, &n);
  EXPECT_EQ(n.v.ulVal, 0u);

  // Into itself, over several MiB: the bytes read are never the ones being
  // written (a separate buffer), the contents and the position stay.
  std::string big(3u << 20, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  IStream* st = Native();
  st->SetSize(0);
  uint64_t pos = 0;
  st->Seek(0, 0, &pos);
  uint32_t wrote = 0;
  ASSERT_EQ(st->Write(big.data(), static_cast<uint32_t>(big.size()), &wrote), S_OK);
  Seek(1 << 20, 0);
  ASSERT_EQ(Call(u"copyTo", {D(m_s)}, &n), S_OK);
  EXPECT_EQ(n.v.ulVal, 2u << 20);
  EXPECT_EQ(Position(), 1u << 20);
  EXPECT_EQ(Bytes() == big, true);
  uint64_t copied = 0;
  EXPECT_EQ(st->CopyTo(st, 1000, &copied), S_OK);
  EXPECT_EQ(copied, 1000u);
  EXPECT_EQ(Bytes() == big, true);
}

}  // namespace
}  // namespace sarvo::test
