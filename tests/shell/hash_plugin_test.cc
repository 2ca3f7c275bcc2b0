// The "hash" plug-in through IDispatch: the published vectors, UTF-8 input,
// the NUL rule, chaining and the fixed digest after finish.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "shell/plugins/builtin_base.h"
#include "tests/shell/plugin_call.h"
#include "tests/support/test_util.h"

namespace sarvo::test {
namespace {

using namespace nwk;
using shell::CreateHashPlugin;

// Each test makes the plug-in, asks it for a hash object by algorithm name, feeds that object text
// with addData and compares what finish returns with upper-case hex. NewHash and Finish wrap the
// two ends of that path, and the expected values come from a data file read by LoadDigests or from
// OpenSSL through OpenSslHex. The tests release by hand both the plug-in and the hash objects they
// get. The last test covers calls after finish, wrong arguments and calls without a result slot.
struct Digest {
  std::string algorithm, hex, text;
};

// Splits a line at its first two spaces only, so the text may itself contain spaces.
std::vector<Digest> LoadDigests() {
  std::ifstream in(DataPath("hash_digests.txt"));
  std::vector<Digest> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t a = line.find(' ');
    // Without a second space b is npos. The length b - a - 1 is then huge, substr stops at the end
    // of the line, and the text stays empty.
    const size_t b = line.find(' ', a + 1);
    Digest d{line.substr(0, a), line.substr(a + 1, b - a - 1),
             b == std::string::npos ? "" : line.substr(b + 1)};
    // Long inputs are written as a count and a character: "@1000*a" has its star at 5, so
    // substr(1, 4) gives 1000 and the text becomes 1000 times "a". A lone "@" stays ordinary text.
    if (d.text.size() > 1 && d.text[0] == '@') {
      const size_t star = d.text.find('*');
      d.text = std::string(std::stoul(d.text.substr(1, star - 1)), d.text[star + 1]);
    }
    out.push_back(d);
  }
  return out;
}

// The result variant drops its reference on return, so one more is taken here for the caller to
// release.
IDispatch* NewHash(IDispatch* plugin, const std::string& algorithm) {
  Var h;
  EXPECT_EQ(Method(plugin, Utf8ToUtf16(algorithm).c_str(), {}, &h), S_OK);
  EXPECT_EQ(h.v.vt, VT_DISPATCH);
  IDispatch* d = h.v.pdispVal;
  d->AddRef();
  return d;
}

std::string Finish(IDispatch* hash) {
  Var r;
  EXPECT_EQ(Method(hash, u"finish", {}, &r), S_OK);
  return r.str();
}

TEST(HashPlugin, PublishedVectors) {
  IDispatch* plugin = MakePlugin(CreateHashPlugin, nullptr);
  ASSERT_NE(plugin, nullptr);
  const auto digests = LoadDigests();
  // A missing or cut data file would otherwise let the loop pass with little or nothing checked.
  ASSERT_GE(digests.size(), 18u);
  for (const auto& d : digests) {
    SCOPED_TRACE(d.algorithm + " " + d.text.substr(0, 40));
    IDispatch* hash = NewHash(plugin, d.algorithm);
    // For an empty text addData is not called at all, so finish is also checked on an object that
    // got no data.
    if (!d.text.empty()) {
      Var chained;
      ASSERT_EQ(Method(hash, u"addData", {S(d.text)}, &chained), S_OK);
      ASSERT_EQ(chained.v.vt, VT_DISPATCH);
      EXPECT_EQ(chained.v.pdispVal, hash);  // addData returns the object itself
    }
    EXPECT_EQ(Finish(hash), d.hex);
    hash->Release();
  }
  plugin->Release();
}

// Writes the high half of each byte first in upper case, as the plug-in does: 0xD4 becomes "D4".
std::string OpenSslHex(const EVP_MD* md, const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

TEST(HashPlugin, TextIsHashedAsUtf8UpToItsFirstNul) {
  IDispatch* plugin = MakePlugin(CreateHashPlugin, nullptr);
  // The literal is split before "e" because a hex escape takes in every hex digit that follows it.
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91";
  struct Case {
    const char* algorithm;
    const EVP_MD* md;
  } cases[] = {{"md5", EVP_md5()}, {"sha1", EVP_sha1()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    IDispatch* hash = NewHash(plugin, c.algorithm);
    Var ignored;
    ASSERT_EQ(Method(hash, u"addData", {S(text)}, &ignored), S_OK);
    EXPECT_EQ(Finish(hash), OpenSslHex(c.md, text));
    hash->Release();

    // Two calls hash the concatenation; a NUL ends what a call adds.
    hash = NewHash(plugin, c.algorithm);
    // The NUL is appended as a character, since a u16string built from a plain literal would end
    // at it.
    std::u16string with_nul = u"abc";
    with_nul += u'\0';
    with_nul += u"ignored";
    ASSERT_EQ(Method(hash, u"addData", {S("xy")}, nullptr), S_OK);
    ASSERT_EQ(Method(hash, u"addData", {MakeBstrVariant(with_nul)}, nullptr), S_OK);
    EXPECT_EQ(Finish(hash), OpenSslHex(c.md, "xyabc"));
    hash->Release();
  }
  plugin->Release();
}

TEST(HashPlugin, FinishFixesTheDigestAndArgumentRules) {
  IDispatch* plugin = MakePlugin(CreateHashPlugin, nullptr);
  IDispatch* hash = NewHash(plugin, "md5");
  // The bridge learns from the object that its members are methods.
  void* kinds = nullptr;
  ASSERT_EQ(hash->QueryInterface(IID_IMemberKinds, &kinds), S_OK);
  MemberKind kind = MemberKind::kGet;
  EXPECT_EQ(static_cast<IMemberKinds*>(kinds)->GetMemberKind(-6999, &kind), S_OK);
  EXPECT_EQ(kind, MemberKind::kMethod);
  static_cast<IMemberKinds*>(kinds)->Release();
  EXPECT_EQ(Method(hash, u"addData", {I4(5)}, nullptr), E_FAIL);           // not a string
  EXPECT_EQ(Method(hash, u"addData", {S("a"), S("b")}, nullptr), S_OK);   // ignored
  EXPECT_EQ(Method(hash, u"finish", {}, nullptr), E_FAIL);                // no result slot
  // This is the MD5 of empty input, so neither the rejected number nor the call with two strings
  // added anything.
  EXPECT_EQ(Finish(hash), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(Method(hash, u"addData", {S("abc")}, nullptr), S_OK);
  EXPECT_EQ(Finish(hash), "D41D8CD98F00B204E9800998ECF8427E");
  hash->Release();

  EXPECT_EQ(Method(plugin, u"md4", {}, nullptr), E_NOTIMPL);  // no result slot
  Var r;
  EXPECT_EQ(CallMember(plugin, u"sha1", DISPATCH_PROPERTYGET, {S("x")}, &r), S_OK);
  EXPECT_EQ(r.v.vt, VT_DISPATCH);  // flags and arguments are not examined
  LPOLESTR names[1] = {const_cast<LPOLESTR>(u"SHA1")};
  DISPID id;
  // Algorithm names are case-sensitive: "sha1" was found above, "SHA1" is unknown.
  EXPECT_EQ(plugin->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
  plugin->Release();
}

}  // namespace
}  // namespace sarvo::test
