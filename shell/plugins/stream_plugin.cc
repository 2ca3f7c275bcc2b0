// The "stream" plug-in: buffer growth, little-endian integers, strings in
// three encodings ("ansi" through iconv in the locale's code set), fill,
// resize and copy, and the NWK::IStream operations on the same buffer.
#include "shell/plugins/stream_plugin.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/utf.h"
#include "shell/plugins/service_common.h"

namespace sarvo::shell {

using namespace nwk;

namespace {

// The ids tie kMembers to CStreamPlugin::Call, which switches on them. A new member needs an id
// here, a row in the table and a case in Call; without the case, Call answers E_NOTIMPL.
enum : DISPID {
  kCopyTo = -10000,
  kSeek = -9999,
  kSetSize = -9998,
  kGetSize = -9997,
  kReadUInt8 = -9996,
  kWriteUInt8 = -9995,
  kReadUInt16 = -9994,
  kWriteUInt16 = -9993,
  kReadUInt32 = -9992,
  kWriteUInt32 = -9991,
  kReadUInt64 = -9990,
  kWriteUInt64 = -9989,
  kReadString = -9988,
  kWriteString = -9987,
  kFill = -9986,
  kBegin = -9985,
  kCurrent = -9984,
  kEnd = -9983,
};

// The constructor hands this table and its length to CBuiltinPlugin. The three kGet rows are
// constants, and Call answers them without touching the buffer.
const MemberEntry kMembers[] = {
    {kCopyTo, u"copyTo", MemberKind::kMethod},
    {kSeek, u"seek", MemberKind::kMethod},
    {kSetSize, u"setSize", MemberKind::kMethod},
    {kGetSize, u"getSize", MemberKind::kMethod},
    {kReadUInt8, u"readUInt8", MemberKind::kMethod},
    {kWriteUInt8, u"writeUInt8", MemberKind::kMethod},
    {kReadUInt16, u"readUInt16", MemberKind::kMethod},
    {kWriteUInt16, u"writeUInt16", MemberKind::kMethod},
    {kReadUInt32, u"readUInt32", MemberKind::kMethod},
    {kWriteUInt32, u"writeUInt32", MemberKind::kMethod},
    {kReadUInt64, u"readUInt64", MemberKind::kMethod},
    {kWriteUInt64, u"writeUInt64", MemberKind::kMethod},
    {kReadString, u"readString", MemberKind::kMethod},
    {kWriteString, u"writeString", MemberKind::kMethod},
    {kFill, u"fill", MemberKind::kMethod},
    {kBegin, u"BEGIN", MemberKind::kGet},
    {kCurrent, u"CURRENT", MemberKind::kGet},
    {kEnd, u"END", MemberKind::kGet},
};

constexpr uint64_t kMiB = 1u << 20;

enum class Encoding { kUtf8, kUnicode, kAnsi, kUnknown };

// Letters are folded by ASCII rules only, so the match does not depend on the locale. "UTF8" and
// "Ansi" match, while "utf-8" does not, and one unit above 0x7F ends the search at once.
// ReadString and WriteString turn kUnknown into E_INVALIDARG before they touch the buffer.
Encoding EncodingOf(const std::u16string& name) {
  std::string lower;
  for (char16_t c : name) {
    if (c > 0x7F) return Encoding::kUnknown;
    lower += static_cast<char>(c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c);
  }
  if (lower == "utf8") return Encoding::kUtf8;
  if (lower == "unicode") return Encoding::kUnicode;
  if (lower == "ansi") return Encoding::kAnsi;
  return Encoding::kUnknown;
}

// The locale's code set ("ANSI code page"), e.g. UTF-8 or ISO-8859-1.
std::string AnsiCodeSet() {
  // The answer follows the process's current locale, so the same text can give other bytes after a
  // locale change. The fallback name is that of plain ASCII.
  const char* set = nl_langinfo(CODESET);
  return set != nullptr && *set != 0 ? set : "ANSI_X3.4-1968";
}

// UTF-16 text to the locale's code set; a character the code set cannot
// hold becomes '?', as the system's default character.
std::string ToAnsi(const std::u16string& text) {
  std::string out;
  iconv_t cd = iconv_open(AnsiCodeSet().c_str(), "UTF-16LE");
  // Without a converter, only ASCII gets through. Each UTF-16 unit is judged alone here, so a
  // surrogate pair becomes two '?', where the loop below gives one.
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
  }
  // iconv wants a non-const input pointer, hence the copy. The units are passed as raw memory
  // under the name UTF-16LE, which holds on a little-endian host.
  std::string in(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  char* src = in.data();
  size_t src_left = in.size();
  char buf[256];
  while (src_left > 0) {
    char* dst = buf;
    size_t dst_left = sizeof(buf);
    // iconv moves src and dst forward and lowers both counts even when it stops on an error. What
    // it converted up to that point is therefore appended before the result is looked at.
    const size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buf, sizeof(buf) - dst_left);
    if (r != static_cast<size_t>(-1)) continue;
    // E2BIG only means that buf is full. The next round starts with an empty buf and carries on
    // where src stands.
    if (errno == E2BIG) continue;
    // One unconvertible or malformed unit: '?' and skip it (a surrogate
    // pair as a whole).
    out += '?';
    // A unit is two bytes, a surrogate pair four. For U+1F600 (D83D DE00) in ISO-8859-1 the first
    // unit is 0xD83D, so skip becomes 4 and the pair leaves a single '?'.
    size_t skip = 2;
    if (src_left >= 4) {
      const uint16_t unit = static_cast<uint8_t>(src[0]) | (static_cast<uint8_t>(src[1]) << 8);
      if (unit >= 0xD800 && unit < 0xDC00) skip = 4;
    }
    // src_left is unsigned, so skipping more than is left would wrap it and the loop would run
    // past the input.
    skip = std::min(skip, src_left);
    src += skip;
    src_left -= skip;
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  iconv_close(cd);
  return out;
}

// The reverse of ToAnsi, with U+FFFD in place of '?'. The length alone bounds the input, so NUL
// bytes inside it do not end the text.
std::u16string FromAnsi(const uint8_t* data, size_t size) {
  std::u16string out;
  iconv_t cd = iconv_open("UTF-16LE", AnsiCodeSet().c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    for (size_t i = 0; i < size; ++i) out += data[i] < 0x80 ? char16_t(data[i]) : u'\uFFFD';
    return out;
  }
  std::string in(reinterpret_cast<const char*>(data), size);
  char* src = in.data();
  size_t src_left = in.size();
  char buf[512];
  // Puts the units together from byte pairs, low byte first, whatever the host's byte order: 41 00
  // gives 0x0041. The converter writes whole units, so halving the byte count loses nothing.
  auto flush = [&](char* end) {
    const size_t n = static_cast<size_t>(end - buf) / 2;
    for (size_t i = 0; i < n; ++i) {
      out += static_cast<char16_t>(static_cast<uint8_t>(buf[2 * i]) |
                                   (static_cast<uint8_t>(buf[2 * i + 1]) << 8));
    }
  };
  while (src_left > 0) {
    char* dst = buf;
    size_t dst_left = sizeof(buf);
    const size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    flush(dst);
    // On success src_left is 0 and the loop ends; after E2BIG it goes on with an emptied buf.
    // Other errors fall through to the replacement below.
    if (r != static_cast<size_t>(-1) || errno == E2BIG) continue;
    out += u'\uFFFD';  // a byte the code set does not define
    // Skipping a single byte lets the converter pick up again at the next valid character. A
    // sequence cut off at the end comes here too: in UTF-8 a final E2 82 gives two U+FFFD, one for
    // each byte.
    ++src;
    --src_left;
  }
  iconv_close(cd);
  return out;
}

// On failure out is left as it was, so a caller's default survives. The temporary needs no
// clearing, because a VT_I4 owns nothing.
bool ToI4(const VARIANT& v, int32_t* out) {
  VARIANT t;
  VariantInit(&t);
  if (FAILED(VariantChangeType(&t, &v, 0, VT_I4))) return false;
  *out = t.lVal;
  return true;
}

// A 64-bit offset or size given by script: integers and whole doubles;
// negative values stay negative (seek backwards).
bool ToI64(const VARIANT& v, int64_t* out) {
  VARIANT t;
  VariantInit(&t);
  if (SUCCEEDED(VariantChangeType(&t, &v, 0, VT_I8))) {
    *out = t.llVal;
    return true;
  }
  // Tried only when the signed conversion failed. The value is compared with the stream bound
  // while still unsigned, before the cast to a signed type.
  if (SUCCEEDED(VariantChangeType(&t, &v, 0, VT_UI8)) && t.ullVal <= kMaxStreamSize) {
    *out = static_cast<int64_t>(t.ullVal);
    return true;
  }
  return false;
}

// Sets the union member that belongs to vt and cuts value to its width. Types other than the three
// small ones are stored as 64 bits, so the callers pass only VT_UI1, VT_UI2, VT_UI4 or VT_UI8.
VARIANT UInt(VARTYPE vt, uint64_t value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  switch (vt) {
    case VT_UI1: v.bVal = static_cast<uint8_t>(value); break;
    case VT_UI2: v.uiVal = static_cast<uint16_t>(value); break;
    case VT_UI4: v.ulVal = static_cast<uint32_t>(value); break;
    default: v.ullVal = value; break;
  }
  return v;
}

// The answer of the read methods when there is nothing to read; script can tell it from a number 0
// or an empty string.
VARIANT Null() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_NULL;
  return v;
}

}  // namespace

// One growable buffer with two faces: script calls arrive through Call, native callers use
// IStream, and both share m_size and m_position. Writers call Grow first, then store the bytes,
// then call Advance. The position may lie past the size, after a seek or a shrink; reads then find
// nothing, and a write fills the gap with zeros.
class CStreamPlugin final : public CBuiltinPlugin, public IStream {
 public:
  CStreamPlugin() : CBuiltinPlugin(kMembers, sizeof(kMembers) / sizeof(kMembers[0])) {}

  // IUnknown and IDispatch of both bases lead to the same object.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // The cast picks the IStream part of the object, whose address can differ from that of the
    // CBuiltinPlugin part. Both parts share one reference count.
    if (riid == IID_IStream) {
      *object = static_cast<IStream*>(this);
      CBuiltinPlugin::AddRef();
      return S_OK;
    }
    return CBuiltinPlugin::QueryInterface(riid, object);
  }
  // Both bases declare these COM methods, so each is overridden once and sent to CBuiltinPlugin. A
  // call through either interface thus reaches the same count and the same dispatch code.
  ULONG AddRef() override { return CBuiltinPlugin::AddRef(); }
  ULONG Release() override { return CBuiltinPlugin::Release(); }
  HRESULT GetTypeInfoCount(UINT* count) override {
    return CBuiltinPlugin::GetTypeInfoCount(count);
  }
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override {
    return CBuiltinPlugin::GetTypeInfo(index, lcid, info);
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                        DISPID* ids) override {
    return CBuiltinPlugin::GetIDsOfNames(riid, names, count, lcid, ids);
  }
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* excep, UINT* arg_err) override {
    return CBuiltinPlugin::Invoke(id, riid, lcid, flags, params, result, excep, arg_err);
  }

  // NWK::IStream
  HRESULT Read(void* buffer, uint32_t count, uint32_t* read) override {
    if (read) *read = 0;
    // Reading at or past the end is a success with zero bytes. The test also keeps the unsigned
    // subtraction below from wrapping.
    if (count == 0 || m_position >= m_size) return S_OK;
    if (buffer == nullptr) return E_INVALIDARG;
    const uint64_t n = std::min<uint64_t>(count, m_size - m_position);
    memcpy(buffer, m_data + m_position, n);
    m_position += n;
    if (read) *read = static_cast<uint32_t>(n);
    return S_OK;
  }

  HRESULT Write(const void* data, uint32_t count, uint32_t* written) override {
    if (written) *written = 0;
    if (count == 0) return S_OK;
    if (data == nullptr) return E_INVALIDARG;
    // When this fails, size, position and contents are unchanged. data must not point into this
    // stream's own buffer, because growing frees the old block before the copy below.
    HRESULT hr = Grow(m_position, count);
    if (FAILED(hr)) return hr;
    memcpy(m_data + m_position, data, count);
    Advance(count);
    if (written) *written = count;
    return S_OK;
  }

  // Moves the position only: it may go past m_size, and nothing is allocated until a write. A
  // refused move leaves the position where it was.
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) override {
    uint64_t base = 0;
    switch (origin) {
      case 0: base = 0; break;
      case 1: base = m_position; break;
      case 2: base = m_size; break;
      default: return E_INVALIDARG;
    }
    // Positions stay within [0, kMaxStreamSize]: base is within it, so the
    // sum cannot wrap.
    if (offset < 0 ? static_cast<uint64_t>(-(offset + 1)) + 1 > base
                   : static_cast<uint64_t>(offset) > kMaxStreamSize - base) {
      return E_INVALIDARG;
    }
    // The distance is formed as -(offset + 1) + 1 because negating the smallest int64_t directly
    // would overflow. From base 10 an offset of -3 gives 2 + 1 = 3, so the position becomes 7.
    m_position = offset < 0 ? base - (static_cast<uint64_t>(-(offset + 1)) + 1)
                            : base + static_cast<uint64_t>(offset);
    if (position) *position = m_position;
    return S_OK;
  }

  // Copies from the current position, at most to the end, so a huge count means "all the rest".
  // The target writes at its own position.
  HRESULT CopyTo(IStream* target, uint64_t count, uint64_t* written) override {
    if (written) *written = 0;
    if (target == nullptr) return E_INVALIDARG;
    const uint64_t left = m_position < m_size ? m_size - m_position : 0;
    uint64_t n = std::min(count, left);
    if (n == 0) return S_OK;
    const uint64_t start = m_position;
    // Writing into this stream itself may move or reallocate the buffer
    // being read: such a copy goes through a separate buffer.
    IUnknown* mine = nullptr;
    IUnknown* theirs = nullptr;
    CBuiltinPlugin::QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&mine));
    // COM identity: an object answers the same IUnknown pointer through each of its interfaces,
    // while its IStream pointers need not compare equal. The references serve only this comparison
    // and are dropped right after it.
    target->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&theirs));
    const bool self = mine != nullptr && mine == theirs;
    if (mine) mine->Release();
    if (theirs) theirs->Release();
    std::vector<uint8_t> copy;
    if (self) {
      try {
        copy.assign(m_data + start, m_data + start + n);
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
    }
    uint64_t done = 0;
    HRESULT hr = S_OK;
    // Write takes a 32-bit count, so large copies go in pieces of at most 1 GiB. A piece that is
    // not fully taken ends the loop, so a target that accepts nothing cannot keep it spinning.
    while (done < n) {
      const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(n - done, 1u << 30));
      const uint8_t* from = self ? copy.data() + done : m_data + start + done;
      uint32_t wrote = 0;
      hr = target->Write(from, chunk, &wrote);
      if (FAILED(hr)) break;
      done += wrote;
      if (wrote < chunk) break;
    }
    if (self) m_position = start;  // the source's position does not move
    if (written) *written = done;
    // Once some bytes have gone over, a later failure is not reported as an error; the caller sees
    // it as written being less than asked.
    return done > 0 ? S_OK : hr;
  }

  // Neither lowers the capacity nor moves the position, which may end up past the new size.
  HRESULT SetSize(uint64_t size) override {
    if (size > kMaxStreamSize) return E_OUTOFMEMORY;
    if (size > m_size) {
      HRESULT hr = Reserve(size);
      if (FAILED(hr)) return hr;
    } else if (size < m_size) {
      // Bytes beyond m_size must stay zero. Without this, growing again or writing past the end
      // would bring the old contents back.
      memset(m_data + size, 0, m_size - size);
    }
    m_size = size;
    return S_OK;
  }

  uint64_t Size() override { return m_size; }
  // The buffer remains the stream's own. The pointer is null before the first allocation and goes
  // stale whenever Reserve has to grow.
  void* Data() override { return m_data; }

 protected:
  HRESULT Call(DISPID id, WORD, const CArgs& args, VARIANT* result) override;

 private:
  // Being private, it keeps outside code from deleting a stream that others still hold; the object
  // goes when its references do.
  ~CStreamPlugin() override { free(m_data); }

  // Capacity for required bytes (growth step: max(1 MiB, a tenth of the
  // capacity rounded up to whole MiB)). E_OUTOFMEMORY past the bound or when
  // memory runs out.
  HRESULT Reserve(uint64_t required) {
    if (required > kMaxStreamSize) return E_OUTOFMEMORY;
    if (required <= m_capacity) return S_OK;
    // From an empty buffer a request for 1 byte gives tenth 0, step 1 MiB and capacity 1 MiB. With
    // a capacity of 25 MiB, one byte more gives a tenth of 2.5 MiB, rounded up to a step of 3 MiB,
    // and a capacity of 27 MiB, the next multiple of 3.
    const uint64_t tenth = (m_capacity / 10 + kMiB - 1) / kMiB * kMiB;
    const uint64_t step = std::max(kMiB, tenth);
    const uint64_t capacity = (required + step - 1) / step * step;
    // calloc keeps the rule that bytes past m_size are zero, so only m_size bytes need copying.
    // The old block is freed only after the new one exists, so running out of memory loses
    // nothing.
    auto* block = static_cast<uint8_t*>(calloc(1, capacity));
    if (block == nullptr) return E_OUTOFMEMORY;
    if (m_size > 0) memcpy(block, m_data, m_size);
    free(m_data);
    m_data = block;
    m_capacity = capacity;
    return S_OK;
  }
  // Room for count bytes at offset, with the overflow check.
  HRESULT Grow(uint64_t offset, uint64_t count) {
    // The order matters: the first test keeps the subtraction from wrapping, and the two together
    // keep the sum in Reserve's call within the bound.
    if (offset > kMaxStreamSize || count > kMaxStreamSize - offset) return E_OUTOFMEMORY;
    return Reserve(offset + count);
  }
  // Call it only after Grow has succeeded for the same count. Overwriting inside the data keeps
  // the size: at size 10, 4 bytes from position 2 leave it at 10, while 4 bytes from position 8
  // make it 12.
  void Advance(uint64_t count) {
    m_position += count;
    m_size = std::max(m_size, m_position);
  }
  // Bytes readable from the position; 0, not a wrapped huge number, when the position lies past
  // the end.
  uint64_t Left() const { return m_position < m_size ? m_size - m_position : 0; }

  HRESULT ReadUInt(int width, VARTYPE vt, VARIANT* result);
  HRESULT WriteUInt(int width, uint64_t value, VARIANT* result);
  HRESULT ReadString(const CArgs& args, VARIANT* result);
  HRESULT WriteString(const CArgs& args, VARIANT* result);
  HRESULT Fill(const CArgs& args, VARIANT* result);
  HRESULT ScriptCopyTo(const CArgs& args, VARIANT* result);

  uint8_t* m_data = nullptr;
  uint64_t m_capacity = 0;
  // Never more than m_capacity. The bytes between the two are kept zero by the methods here.
  uint64_t m_size = 0;
  // Never more than kMaxStreamSize, but it can be more than m_size.
  uint64_t m_position = 0;
};

// A wrong number of arguments is E_NOTIMPL, a wrong type or range mostly E_INVALIDARG. A write or
// resize that finds no room is no error to script: the call succeeds and its result says false or
// 0.
HRESULT CStreamPlugin::Call(DISPID id, WORD, const CArgs& args, VARIANT* result) {
  switch (id) {
    // The values 0, 1 and 2 are the origins that Seek understands, so the two switches must agree.
    case kBegin:
    case kCurrent:
    case kEnd:
      if (args.count() != 0) return E_NOTIMPL;
      if (result == nullptr) return E_INVALIDARG;
      *result = MakeI4Variant(id == kBegin ? 0 : id == kCurrent ? 1 : 2);
      return S_OK;
    case kCopyTo:
      return ScriptCopyTo(args, result);
    case kSeek: {
      if (args.count() != 2) return E_NOTIMPL;
      // The origin must already be a 32-bit integer; unlike the offset, it is not converted. A
      // negative one becomes a huge unsigned number and is turned down by Seek.
      if (args[1].vt != VT_I4) return E_INVALIDARG;
      int64_t offset = 0;
      if (!ToI64(args[0], &offset)) return E_INVALIDARG;
      uint64_t position = 0;
      HRESULT hr = Seek(offset, static_cast<uint32_t>(args[1].lVal), &position);
      if (FAILED(hr)) return hr;
      if (result) *result = MakeR8Variant(static_cast<double>(position));
      return S_OK;
    }
    case kSetSize: {
      if (args.count() != 1) return E_NOTIMPL;
      int64_t size = 0;
      if (!ToI64(args[0], &size)) return E_INVALIDARG;
      // The sign is tested before the cast, which would otherwise turn -1 into an enormous size. A
      // negative size answers false, as does one that cannot be stored.
      const bool ok = size >= 0 && SUCCEEDED(SetSize(static_cast<uint64_t>(size)));
      if (result) *result = MakeBoolVariant(ok);
      return S_OK;
    }
    case kGetSize:
      if (args.count() != 0) return E_NOTIMPL;
      if (result == nullptr) return E_INVALIDARG;
      *result = UInt(VT_UI8, m_size);
      return S_OK;
    case kReadUInt8:
      return args.count() != 0 ? E_NOTIMPL : ReadUInt(1, VT_UI1, result);
    case kReadUInt16:
      return args.count() != 0 ? E_NOTIMPL : ReadUInt(2, VT_UI2, result);
    case kReadUInt32:
      return args.count() != 0 ? E_NOTIMPL : ReadUInt(4, VT_UI4, result);
    // The value goes back as a double, so large ones can lose their low bits: 2^53 + 1 is read as
    // 2^53.
    case kReadUInt64:
      return args.count() != 0 ? E_NOTIMPL : ReadUInt(8, VT_R8, result);
    case kWriteUInt8:
    case kWriteUInt16:
    case kWriteUInt32: {
      if (args.count() != 1) return E_NOTIMPL;
      int32_t value = 0;
      if (!ToI4(args[0], &value)) return E_INVALIDARG;
      const int width = id == kWriteUInt8 ? 1 : id == kWriteUInt16 ? 2 : 4;
      // WriteUInt keeps only the low bytes, so the value is not range checked: 300 (0x12C) written
      // as one byte stores 0x2C, and -1 stores FF in each byte.
      return WriteUInt(width, static_cast<uint32_t>(value), result);
    }
    case kWriteUInt64: {
      if (args.count() != 1) return E_NOTIMPL;
      VARIANT d;
      VariantInit(&d);
      if (FAILED(VariantChangeType(&d, &args[0], 0, VT_R8))) return E_INVALIDARG;
      // Only a number that an unsigned 64-bit integer holds is written; a
      // negative, NaN or too large value writes nothing and answers false.
      const double value = d.dblVal;
      // The limit is 2^64, the first double that no longer fits, hence >= rather than >. Casting a
      // value outside the range would be undefined behaviour. A fraction is dropped: 2.9 is
      // written as 2.
      if (!std::isfinite(value) || value < 0 || value >= 18446744073709551616.0) {
        if (result) *result = MakeBoolVariant(false);
        return S_OK;
      }
      return WriteUInt(8, static_cast<uint64_t>(value), result);
    }
    case kReadString:
      return ReadString(args, result);
    case kWriteString:
      return WriteString(args, result);
    case kFill:
      return Fill(args, result);
    default:
      return E_NOTIMPL;
  }
}

HRESULT CStreamPlugin::ReadUInt(int width, VARTYPE vt, VARIANT* result) {
  if (result == nullptr) return E_INVALIDARG;
  // All or nothing: with 3 bytes left, a 4-byte read answers null and leaves the position alone,
  // so a narrower read can still follow.
  if (Left() < static_cast<uint64_t>(width)) {
    *result = Null();
    return S_OK;
  }
  uint64_t value = 0;
  // The lowest byte comes first: 34 12 gives 0x34 | 0x12 << 8 = 0x1234. The widening cast is
  // needed because the shift reaches 56 bits for the eighth byte.
  for (int i = 0; i < width; ++i) value |= static_cast<uint64_t>(m_data[m_position + i]) << (8 * i);
  m_position += width;
  if (vt == VT_R8) {
    *result = MakeR8Variant(static_cast<double>(value));
  } else {
    *result = UInt(vt, value);
  }
  return S_OK;
}

// The mirror of ReadUInt: 0x1234 in two bytes is stored as 34 12. Room for the whole width is made
// first, so a failure leaves no partial number behind.
HRESULT CStreamPlugin::WriteUInt(int width, uint64_t value, VARIANT* result) {
  const bool ok = SUCCEEDED(Grow(m_position, width));
  if (ok) {
    for (int i = 0; i < width; ++i) m_data[m_position + i] = static_cast<uint8_t>(value >> (8 * i));
    Advance(width);
  }
  if (result) *result = MakeBoolVariant(ok);
  return S_OK;
}

// Both arguments are optional: the encoding, UTF-8 by default, and a count in bytes, not
// characters. They are checked before the result or the position changes.
HRESULT CStreamPlugin::ReadString(const CArgs& args, VARIANT* result) {
  if (args.count() > 2) return E_NOTIMPL;
  if (result == nullptr) return E_INVALIDARG;
  Encoding encoding = Encoding::kUtf8;
  if (args.count() >= 1) {
    if (args[0].vt != VT_BSTR) return E_INVALIDARG;
    encoding = EncodingOf(TextOf(args[0]));
    if (encoding == Encoding::kUnknown) return E_INVALIDARG;
  }
  int64_t count = -1;
  if (args.count() == 2) {
    int32_t c = 0;
    if (!ToI4(args[1], &c)) return E_INVALIDARG;
    // A negative count, like a missing one, means everything up to the end.
    count = c;
  }
  *result = Null();
  const uint64_t left = Left();
  // The result stays null here, and the position does not move.
  if (left == 0 || count == 0) return S_OK;
  uint64_t n = count < 0 ? left : std::min<uint64_t>(static_cast<uint64_t>(count), left);
  const uint8_t* p = m_data + m_position;
  while (n > 0 && p[n - 1] == 0) --n;
  if (encoding == Encoding::kUnicode && (n & 1)) ++n;  // within the bytes taken: a NUL
  std::u16string text;
  switch (encoding) {
    case Encoding::kUtf8:
      text = sarvo::Utf8ToUtf16(std::string(reinterpret_cast<const char*>(p), n));
      break;
    case Encoding::kUnicode:
      text.resize(n / 2);
      for (uint64_t i = 0; i < n / 2; ++i) text[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
      break;
    default:
      text = FromAnsi(p, n);
      break;
  }
  m_position += n;
  *result = MakeBstrVariant(text);
  return S_OK;
}

// Answers the number of bytes stored, terminator included. "ab" gives 2 in utf8, which gets no
// terminator, 6 in unicode and 3 in ansi with a single-byte code set.
HRESULT CStreamPlugin::WriteString(const CArgs& args, VARIANT* result) {
  if (args.count() < 1 || args.count() > 2) return E_NOTIMPL;
  if (args[0].vt != VT_BSTR) return E_INVALIDARG;
  Encoding encoding = Encoding::kUtf8;
  if (args.count() == 2) {
    if (args[1].vt != VT_BSTR) return E_INVALIDARG;
    encoding = EncodingOf(TextOf(args[1]));
    if (encoding == Encoding::kUnknown) return E_INVALIDARG;
  }
  const std::u16string text = TextOf(args[0]);
  std::string bytes;
  switch (encoding) {
    case Encoding::kUtf8:
      bytes = sarvo::Utf16ToUtf8(text);
      break;
    case Encoding::kUnicode:
      bytes.assign(reinterpret_cast<const char*>(text.data()), text.size() * 2);
      bytes.append(2, '\0');
      break;
    default:
      bytes = ToAnsi(text);
      bytes += '\0';
      break;
  }
  // Empty text in utf8 has no bytes and answers 0, just as a lack of room does. In the other
  // encodings the terminator is still written, so empty text answers at least 1.
  if (bytes.empty() || FAILED(Grow(m_position, bytes.size()))) {
    if (result) *result = MakeI4Variant(0);
    return S_OK;
  }
  memcpy(m_data + m_position, bytes.data(), bytes.size());
  Advance(bytes.size());
  if (result) *result = UInt(VT_UI4, bytes.size());
  return S_OK;
}

// Overwrites existing bytes from the position and moves past them; it never makes the stream
// longer.
HRESULT CStreamPlugin::Fill(const CArgs& args, VARIANT* result) {
  if (args.count() < 1 || args.count() > 2) return E_NOTIMPL;
  int32_t value = 0;
  if (!ToI4(args[0], &value) || value < 0 || value > 255) return E_INVALIDARG;
  int32_t count = -1;
  if (args.count() == 2 && !ToI4(args[1], &count)) return E_INVALIDARG;
  // Zero is refused, while a negative or missing count fills up to the end.
  if (count == 0) return E_INVALIDARG;
  // Never past the end: the count is cut to what lies after the position
  // (no position + count is formed, so nothing can overflow).
  const uint64_t left = Left();
  // At size 10 and position 6, a count of 100 is cut to the 4 bytes left. The negative case is
  // settled first, so the cast to unsigned sees only positive counts.
  const uint64_t n = count < 0 ? left : std::min<uint64_t>(static_cast<uint32_t>(count), left);
  // On a stream that never held data m_data is null, which memset must not be given even for zero
  // bytes.
  if (n > 0) memset(m_data + m_position, value, n);
  m_position += n;
  // The answer is a 32-bit integer; a longer fill is reported as INT32_MAX, though all n bytes
  // were set.
  if (result) *result = MakeI4Variant(static_cast<int32_t>(std::min<uint64_t>(n, INT32_MAX)));
  return S_OK;
}

HRESULT CStreamPlugin::ScriptCopyTo(const CArgs& args, VARIANT* result) {
  if (args.count() < 1 || args.count() > 2) return E_NOTIMPL;
  if (args[0].vt != VT_DISPATCH && args[0].vt != VT_UNKNOWN) return E_INVALIDARG;
  // A missing or negative count stays at the largest value, which CopyTo cuts to what is left. An
  // explicit 0 is refused below.
  uint64_t count = ~0ull;
  if (args.count() == 2) {
    int32_t c = 0;
    if (!ToI4(args[1], &c)) return E_INVALIDARG;
    if (c == 0) return E_INVALIDARG;
    if (c > 0) count = static_cast<uint64_t>(c);
  }
  // The reference obtained here keeps the target alive during the copy and is released after it.
  IStream* target = StreamOf(args[0]);
  if (target == nullptr) return E_NOINTERFACE;
  uint64_t written = 0;
  // Script learns of a failed or short copy from the byte count alone.
  CopyTo(target, count, &written);
  target->Release();
  if (result) *result = UInt(VT_UI4, std::min<uint64_t>(written, UINT32_MAX));
  return S_OK;
}

// Release gives up the creator's own reference, leaving the caller with the one from
// QueryInterface. If the interface was refused, the same Release destroys the object, so there is
// no separate cleanup path.
HRESULT CreateStreamObject(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  auto* stream = new (std::nothrow) CStreamPlugin();
  if (stream == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = stream->QueryInterface(riid, object);
  stream->Release();
  return hr;
}

HRESULT CreateStreamPlugin(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // The plug-in entry hands out IID_IPlugin only; a caller that wants IID_IStream directly goes
  // through CreateStreamObject. The output pointer is cleared before this test, so a refusal still
  // leaves it null.
  if (!(riid == IID_IPlugin)) return E_NOINTERFACE;
  return CreateStreamObject(riid, object);
}

}  // namespace sarvo::shell
