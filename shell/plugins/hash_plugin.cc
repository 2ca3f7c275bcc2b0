// The "hash" plug-in: MD4, MD5 and SHA-1 hash objects over the UTF-8 form of
// script text, with upper-case hexadecimal digests. The algorithms are
// nettle's.
#include <nettle/md4.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>

#include <cstring>
#include <string>

#include "common/utf.h"
#include "nwk/trace_logger.h"
#include "shell/core/shell_app.h"
#include "shell/plugins/builtin_base.h"
#include "shell/plugins/table_dispatch.h"

namespace sarvo::shell {

using namespace nwk;

namespace {

// Offers script three factory methods, each returning a new hash object that is fed with text and
// then asked for its digest. CHashPlugin picks the algorithm and creates a CHash, which takes text
// through Invoke and passes the bytes to its CDigest. CDigest holds the nettle state of the chosen
// algorithm and turns the final bytes into hexadecimal. The first finish call closes the hash for
// good: its text is kept in m_hex, and data added afterwards is ignored.
constexpr DISPID kSha1 = -6999;
constexpr DISPID kMd4 = -6998;
constexpr DISPID kMd5 = -6997;
const MemberEntry kPluginMembers[] = {
    {kSha1, u"sha1", MemberKind::kMethod},
    {kMd4, u"md4", MemberKind::kMethod},
    {kMd5, u"md5", MemberKind::kMethod},
};

// These ids repeat values from the plug-in's table without a clash, because each object looks
// names up in its own table.
constexpr DISPID kAddData = -6999;
constexpr DISPID kFinish = -6998;
const MemberEntry kHashMembers[] = {
    {kAddData, u"addData", MemberKind::kMethod},
    {kFinish, u"finish", MemberKind::kMethod},
};

enum class Algorithm { kMd4, kMd5, kSha1 };

// One running digest of one of the three algorithms.
class CDigest {
 public:
  // m_algorithm decides which union member is in use. It is fixed here, and each later switch must
  // select the same member.
  explicit CDigest(Algorithm algorithm) : m_algorithm(algorithm) {
    switch (m_algorithm) {
      case Algorithm::kMd4: md4_init(&m_md4); break;
      case Algorithm::kMd5: md5_init(&m_md5); break;
      case Algorithm::kSha1: sha1_init(&m_sha1); break;
    }
  }
  ~CDigest() {
    // Hashed text may be a password: no trace of it stays behind.
    volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(this);
    // The volatile pointer forces the compiler to keep these stores, which it could otherwise drop
    // as writes to an object about to vanish.
    for (size_t i = 0; i < sizeof(*this); ++i) p[i] = 0;
  }
  void Update(const unsigned char* data, size_t size) {
    switch (m_algorithm) {
      case Algorithm::kMd4: md4_update(&m_md4, size, data); break;
      case Algorithm::kMd5: md5_update(&m_md5, size, data); break;
      case Algorithm::kSha1: sha1_update(&m_sha1, size, data); break;
    }
  }
  // nettle's digest calls also reset the context, so a second call would give the digest of empty
  // input. CHash therefore calls this once and stores the text.
  std::string Finish() {
    // SHA-1 has the longest digest of the three, 20 bytes against 16, so one buffer fits them all.
    unsigned char digest[SHA1_DIGEST_SIZE];
    size_t size = 0;
    switch (m_algorithm) {
      case Algorithm::kMd4: size = MD4_DIGEST_SIZE; md4_digest(&m_md4, size, digest); break;
      case Algorithm::kMd5: size = MD5_DIGEST_SIZE; md5_digest(&m_md5, size, digest); break;
      case Algorithm::kSha1: size = SHA1_DIGEST_SIZE; sha1_digest(&m_sha1, size, digest); break;
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (size_t i = 0; i < size; ++i) {
      // The high half of the byte comes first: 0x3F gives 3 and then 15, written as "3F".
      hex += kHex[digest[i] >> 4];
      hex += kHex[digest[i] & 15];
    }
    return hex;
  }

 private:
  Algorithm m_algorithm;
  union {
    md4_ctx m_md4;
    md5_ctx m_md5;
    sha1_ctx m_sha1;
  };
};

// A hash object: addData(text) feeds the text's UTF-8 bytes up to its
// first NUL; finish() fixes the digest and returns it, the same text on
// every later call.
class CHash final : public CTableDispatch {
 public:
  explicit CHash(Algorithm algorithm)
      : CTableDispatch(kHashMembers, 2, "CHash::GetIDsOfNames"), m_digest(algorithm) {}

  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO*, UINT*) override {
    const CArgs args(params);
    if (id == kAddData) {
      // A wrong argument count is passed over without an error, and the result stays untouched.
      if (args.count() != 1) return S_OK;
      if (args[0].vt != VT_BSTR) return E_FAIL;
      // Once finished, new text is dropped without an error, and the call still returns the
      // object.
      if (!m_finished) {
        const BSTR text = args[0].bstrVal;
        std::string bytes =
            sarvo::Utf16ToUtf8(std::u16string(text ? text : u"", SysStringLen(text)));
        // Text of "ab", a NUL and "cd" is hashed as the two bytes of "ab". The NUL itself is not
        // hashed.
        const size_t nul = bytes.find('\0');
        if (nul != std::string::npos) bytes.resize(nul);
        m_digest.Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        std::memset(bytes.data(), 0, bytes.size());
      }
      if (result != nullptr) {
        VariantClear(result);
        // The result carries its own reference to this object, which is what lets script chain
        // addData(...).finish().
        AddRef();
        *result = MakeDispatchVariant(this);
      }
      return S_OK;
    }
    if (id == kFinish) {
      // Without a place for the text the digest is not closed, so more data can still be added.
      if (result == nullptr) return E_FAIL;
      if (!m_finished) {
        m_hex = m_digest.Finish();
        m_finished = true;
      }
      VariantClear(result);
      *result = MakeBstrVariant(std::u16string(m_hex.begin(), m_hex.end()));
      return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  ~CHash() override = default;
  CDigest m_digest;
  bool m_finished = false;
  std::string m_hex;
};

class CHashPlugin final : public CBuiltinPlugin {
 public:
  CHashPlugin() : CBuiltinPlugin(kPluginMembers, 3) {}

 protected:
  // Arguments and call flags are not examined.
  bool checks_flags() const override { return true; }
  HRESULT Call(DISPID id, WORD, const CArgs&, VARIANT* result) override {
    // Checked before the object is created, since without a result nothing would own it.
    if (result == nullptr) return E_NOTIMPL;
    const Algorithm algorithm =
        id == kSha1 ? Algorithm::kSha1 : id == kMd4 ? Algorithm::kMd4 : Algorithm::kMd5;
    // The new object's first reference goes straight into the result, so no AddRef is needed here,
    // unlike in addData.
    VariantClear(result);
    *result = MakeDispatchVariant(new CHash(algorithm));
    return S_OK;
  }

 private:
  ~CHashPlugin() override = default;
};

}  // namespace

HRESULT CreateHashPlugin(REFIID riid, void** object) {
  return CreateBuiltin<CHashPlugin>(riid, object);
}

}  // namespace sarvo::shell
