// GUIDs, BSTRs and VARIANTs of the nwk ABI.
#include "nwk/com.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace nwk {

// Implements the value types that cross the nwk ABI: interface ids, length-prefixed strings and
// tagged VARIANTs. A string's byte length sits just before its first character, so allocating,
// measuring and freeing must go through the Sys functions here. A VARIANT holding a string or an
// object owns it, and VariantClear gives it up. VariantCopy and VariantChangeType build the new
// value first and clear the destination last, so a failed call leaves the destination as it was.
const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatchEx = {0xA6EF9860, 0xC720, 0x11D0,
                             {0x93, 0x37, 0x00, 0xA0, 0xC9, 0x0D, 0xCA, 0xA9}};

bool IsEqualGUID(REFIID a, REFIID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Gives nullptr when len is too large or memory runs out. A len of 3 takes 4 + 6 + 2 = 12 bytes
// with 6 stored in the prefix.
BSTR SysAllocStringLen(const OLECHAR* s, UINT len) {
  // Keeps the byte length and the whole block size within 32 bits: the largest len, 2147483644,
  // needs 4294967294 bytes.
  if (len > (UINT32_MAX - 6) / 2) return nullptr;
  // 4-byte byte length, the characters, a NUL.
  auto* block = static_cast<uint8_t*>(std::malloc(4 + static_cast<size_t>(len) * 2 + 2));
  if (block == nullptr) return nullptr;
  const uint32_t bytes = len * 2;
  std::memcpy(block, &bytes, 4);
  // Callers get the address after the prefix, so plain free() on it would be wrong; SysFreeString
  // steps back 4 bytes first.
  auto* str = reinterpret_cast<OLECHAR*>(block + 4);
  // Without a source the caller gets len zeroed characters to fill in.
  if (s != nullptr) {
    std::memcpy(str, s, bytes);
  } else {
    std::memset(str, 0, bytes);
  }
  str[len] = 0;
  return str;
}

// Measures up to the first NUL, so text with embedded NULs needs SysAllocStringLen.
BSTR SysAllocString(const OLECHAR* s) {
  if (s == nullptr) return nullptr;
  UINT n = 0;
  while (s[n] != 0) ++n;
  return SysAllocStringLen(s, n);
}

void SysFreeString(BSTR s) {
  if (s != nullptr) std::free(reinterpret_cast<uint8_t*>(s) - 4);
}

// Reads the stored length instead of scanning, so embedded NULs count. A null string and an empty
// one both give 0.
UINT SysStringByteLen(BSTR s) {
  if (s == nullptr) return 0;
  uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<uint8_t*>(s) - 4, 4);
  return bytes;
}

UINT SysStringLen(BSTR s) { return SysStringByteLen(s) / 2; }

// Releases nothing: meant for fresh storage, since a string or object already held would leak.
void VariantInit(VARIANT* v) {
  std::memset(v, 0, sizeof(*v));
  v->vt = VT_EMPTY;
}

// Ends as VT_EMPTY, so clearing the same VARIANT twice releases its content once.
HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_INVALIDARG;
  switch (v->vt) {
    case VT_BSTR:
      SysFreeString(v->bstrVal);
      break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      if (v->punkVal != nullptr) v->punkVal->Release();
      break;
    default:
      break;
  }
  VariantInit(v);
  return S_OK;
}

// Strings are duplicated and objects gain a reference; other types are copied bit for bit.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  if (dest == src) return S_OK;
  VARIANT tmp = *src;
  if (src->vt == VT_BSTR && src->bstrVal != nullptr) {
    tmp.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
    if (tmp.bstrVal == nullptr) return E_OUTOFMEMORY;
  } else if ((src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN) && src->punkVal != nullptr) {
    // Taken before dest is cleared, because dest may hold the last reference to this same object.
    src->punkVal->AddRef();
  }
  VariantClear(dest);
  *dest = tmp;
  return S_OK;
}

namespace {

// The common integer step of VariantChangeType. False means that the value has no int64_t form;
// *out is then not set.
bool ToInt64(const VARIANT& v, int64_t* out) {
  switch (v.vt) {
    case VT_EMPTY: *out = 0; return true;
    case VT_I2: *out = v.iVal; return true;
    case VT_UI1: *out = v.bVal; return true;
    case VT_UI2: *out = v.uiVal; return true;
    case VT_UI8:
      if (v.ullVal > static_cast<uint64_t>(INT64_MAX)) return false;
      *out = static_cast<int64_t>(v.ullVal);
      return true;
    case VT_I4:
    case VT_INT: *out = v.lVal; return true;
    case VT_UI4:
    case VT_UINT: *out = v.ulVal; return true;
    case VT_I8: *out = v.llVal; return true;
    case VT_BOOL: *out = v.boolVal ? -1 : 0; return true;
    case VT_R8:
      // The bound is 2^63, which a double holds exactly but int64_t cannot, so it is excluded
      // above while -2^63 is allowed. Halves then round away from zero: 2.5 gives 3 and -2.5 gives
      // -3.
      if (!std::isfinite(v.dblVal) || v.dblVal >= 9.2233720368547758e18 ||
          v.dblVal < -9.2233720368547758e18) {
        return false;
      }
      *out = static_cast<int64_t>(std::llround(v.dblVal));
      return true;
    case VT_BSTR: {
      if (v.bstrVal == nullptr) return false;
      std::string s;
      for (UINT i = 0; i < SysStringLen(v.bstrVal); ++i) {
        if (v.bstrVal[i] > 0x7F) return false;
        s += static_cast<char>(v.bstrVal[i]);
      }
      char* end = nullptr;
      // strtoll reports overflow only through errno and does not reset it, so an old error would
      // otherwise reject a good number. The whole text must be used: "12" passes, "12a" and "1.5"
      // do not.
      errno = 0;
      long long n = std::strtoll(s.c_str(), &end, 10);
      if (s.empty() || *end != '\0' || errno != 0) return false;
      *out = n;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// dest and src may be the same VARIANT, as the result is complete before dest is cleared. The
// flags argument is ignored.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, WORD, VARTYPE vt) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  VARIANT out;
  VariantInit(&out);
  if (src->vt == vt) return VariantCopy(dest, src);
  int64_t n = 0;
  switch (vt) {
    case VT_I4:
    case VT_INT:
      if (!ToInt64(*src, &n)) return DISP_E_TYPEMISMATCH;
      // Checked after rounding: 2147483647.4 fits, while 2147483647.5 becomes 2147483648 and
      // overflows.
      if (n < INT32_MIN || n > INT32_MAX) return DISP_E_OVERFLOW;
      out.vt = vt;
      out.lVal = static_cast<int32_t>(n);
      break;
    case VT_UI4:
    case VT_UINT:
      if (!ToInt64(*src, &n)) return DISP_E_TYPEMISMATCH;
      if (n < 0 || n > UINT32_MAX) return DISP_E_OVERFLOW;
      out.vt = vt;
      out.ulVal = static_cast<uint32_t>(n);
      break;
    case VT_I8:
      if (!ToInt64(*src, &n)) return DISP_E_TYPEMISMATCH;
      out.vt = VT_I8;
      out.llVal = n;
      break;
    case VT_UI8:
      // Doubles from 2^63 up to 2^64 fit the target but not ToInt64, hence a path of their own.
      if (src->vt == VT_R8) {
        // Rounded like the other integer conversions; must lie in [0, 2^64).
        if (!std::isfinite(src->dblVal)) return DISP_E_TYPEMISMATCH;
        const double r = std::round(src->dblVal);
        if (r < 0 || r >= 18446744073709551616.0) return DISP_E_OVERFLOW;
        out.vt = VT_UI8;
        out.ullVal = static_cast<uint64_t>(r);
        break;
      }
      if (!ToInt64(*src, &n)) return DISP_E_TYPEMISMATCH;
      if (n < 0) return DISP_E_OVERFLOW;
      out.vt = VT_UI8;
      out.ullVal = static_cast<uint64_t>(n);
      break;
    case VT_R8:
      if (src->vt == VT_UI8) {
        out.vt = VT_R8;
        out.dblVal = static_cast<double>(src->ullVal);
      } else if (src->vt == VT_R8) {
        out = *src;
      } else {
        if (!ToInt64(*src, &n)) return DISP_E_TYPEMISMATCH;
        out.vt = VT_R8;
        out.dblVal = static_cast<double>(n);
      }
      break;
    case VT_BOOL:
      // ToInt64 may fail for a double without harm, since the answer then comes from dblVal
      // itself: 0.4 is true although it rounds to 0.
      if (!ToInt64(*src, &n) && !(src->vt == VT_R8)) return DISP_E_TYPEMISMATCH;
      out.vt = VT_BOOL;
      out.boolVal = (src->vt == VT_R8 ? src->dblVal != 0 : n != 0) ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case VT_BSTR: {
      std::string text;
      if (src->vt == VT_BOOL) {
        text = src->boolVal ? "True" : "False";
      } else if (src->vt == VT_R8) {
        char buf[64];
        // Fifteen significant digits hide binary noise: 0.1 prints as "0.1" and 2.0 as "2".
        std::snprintf(buf, sizeof(buf), "%.15g", src->dblVal);
        text = buf;
      } else if (ToInt64(*src, &n)) {
        text = std::to_string(n);
      } else {
        return DISP_E_TYPEMISMATCH;
      }
      std::u16string wide(text.begin(), text.end());
      out.vt = VT_BSTR;
      out.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
      if (out.bstrVal == nullptr) return E_OUTOFMEMORY;
      break;
    }
    case VT_DISPATCH: {
      if ((src->vt != VT_UNKNOWN && src->vt != VT_DISPATCH) || src->punkVal == nullptr) {
        return DISP_E_TYPEMISMATCH;
      }
      void* p = nullptr;
      // The reference that QueryInterface returns passes to out and so to dest; no further AddRef
      // is needed.
      if (FAILED(src->punkVal->QueryInterface(IID_IDispatch, &p)) || p == nullptr) {
        return DISP_E_TYPEMISMATCH;
      }
      out.vt = VT_DISPATCH;
      out.pdispVal = static_cast<IDispatch*>(p);
      break;
    }
    case VT_UNKNOWN:
      if ((src->vt != VT_DISPATCH) || src->punkVal == nullptr) return DISP_E_TYPEMISMATCH;
      src->punkVal->AddRef();
      out.vt = VT_UNKNOWN;
      out.punkVal = src->punkVal;
      break;
    default:
      return DISP_E_TYPEMISMATCH;
  }
  VariantClear(dest);
  *dest = out;
  return S_OK;
}

VARIANT MakeI4Variant(int32_t value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

VARIANT MakeR8Variant(double value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = value;
  return v;
}

VARIANT MakeBoolVariant(bool value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

// When the allocation fails the result is still VT_BSTR, with a null string.
VARIANT MakeBstrVariant(const std::u16string& text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return v;
}

// Adds no reference: clearing the VARIANT releases the one the caller passed in.
VARIANT MakeDispatchVariant(IDispatch* object) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = object;
  return v;
}

}  // namespace nwk
