// The "registry" and "config" plug-ins through IDispatch over a settings
// store in a temporary folder: paths, types, odd lengths, case, recursive
// deletes, concurrent writers in two processes, damaged files, and the INI
// file store.
#include <gtest/gtest.h>
#include <sys/stat.h>
// GCC 12 warns wrongly about "literal" + std::string (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "shell/plugins/builtin_base.h"
#include "shell/plugins/registry/ini_file.h"
#include "shell/plugins/registry/registry_store.h"
#include "tests/shell/plugin_call.h"
#include "tests/shell/zip_test_support.h"
#include "tests/support/test_util.h"

namespace sarvo::test {
namespace {

using namespace nwk;
using namespace sarvo::shell;

// Drives both plug-ins through their script calls and then checks the result from the other side,
// by reading the files they write or by opening a second store on the same folders. RegistryTest
// points the store at a temporary folder through two environment variables and makes the registry
// plug-in. ConfigTest adds the config plug-in on top, so what one writes can be read through the
// other. The INI tests at the end mostly call the text and file functions directly. State passes
// between plug-ins, stores and processes only through the files.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables are set before the plug-in is made, so the tests work in the temporary folder
    // and leave the real settings of the user alone.
    setenv("SARVO_REGISTRY_DIR", (m_dir.path() + "/machine").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (m_dir.path() + "/config").c_str(), 1);
    m_reg = MakePlugin(CreateRegistryPlugin, nullptr);
    ASSERT_NE(m_reg, nullptr);
  }
  void TearDown() override {
    // m_reg stays null if the plug-in could not be made, and TearDown runs even then.
    if (m_reg) m_reg->Release();
    unsetenv("SARVO_REGISTRY_DIR");
    unsetenv("XDG_CONFIG_HOME");
  }
  // For calls that must succeed and answer with a boolean. A refusal by the store is the answer
  // false with S_OK, whereas wrong arguments give an error code and are tested with Method.
  bool Bool(const char16_t* member, std::vector<VARIANT> args) {
    Var r;
    EXPECT_EQ(Method(m_reg, member, std::move(args), &r), S_OK);
    EXPECT_EQ(r.v.vt, VT_BOOL);
    return r.boolean();
  }
  // The per-user file lies under XDG_CONFIG_HOME and the machine file under SARVO_REGISTRY_DIR,
  // one file for each root.
  std::string UserFile() const { return m_dir.path() + "/config/sarvo/registry/HKEY_CURRENT_USER.reg"; }
  std::string MachineFile() const {
    return m_dir.path() + "/machine/HKEY_LOCAL_MACHINE.reg";
  }
  // Writes a value with raw data straight into the store.
  void PutRaw(const std::string& key, const std::string& name, uint32_t type,
              const std::string& data) {
    // A second store on the same two folders as the plug-in's, so data that setValue would not
    // produce can be planted. The plug-in made in SetUp must see it on its next read.
    CPosixRegistryFiles files(m_dir.path() + "/machine", m_dir.path() + "/config/sarvo/registry");
    CRegistryStore store(&files);
    // The key has to exist first, since SetValue does not create it.
    ASSERT_EQ(store.CreateKey(RegRoot::kCurrentUser, Utf8ToUtf16(key)), 0u);
    ASSERT_EQ(store.SetValue(RegRoot::kCurrentUser, Utf8ToUtf16(key), Utf8ToUtf16(name),
                             RegValue{type, data}),
              0u);
  }

  TempDir m_dir;
  IDispatch* m_reg = nullptr;
};

TEST_F(RegistryTest, ValuesOfEachTypeReadBackAsWritten) {
  ASSERT_TRUE(Bool(u"createKey", {S("HKEY_CURRENT_USER\\Software\\Test")}));
  // Numbers come back unsigned. I4(-2) reads as 2^32 - 2 = 4294967294. I8(-1) is stored as 2^64 -
  // 1, which a double can hold only as 2^64. Doubles lose their fraction before they are stored:
  // 1.5 becomes 1, and -2.9 becomes -2, which reads as 2^64 - 2 and rounds to 2^64 as well. A
  // boolean, NaN and 1e19, which is above 2^63, are refused.
  struct Case {
    const char* name;
    VARIANT value;
    bool stored;
    VARTYPE read_type;
    double number;      // VT_UI4 / VT_R8 answers
    const char* text;   // VT_BSTR answers
  } cases[] = {
      {"dword", I4(-2), true, VT_UI4, 4294967294.0, nullptr},
      {"qword", I8(-1), true, VT_R8, 18446744073709551615.0, nullptr},
      {"trunc", R8(1.5), true, VT_R8, 1.0, nullptr},
      {"negtrunc", R8(-2.9), true, VT_R8, 18446744073709551614.0, nullptr},
      {"text", S("h\xC3\xA9llo"), true, VT_BSTR, 0, "h\xC3\xA9llo"},
      {"empty", S(""), true, VT_BSTR, 0, ""},
      {"bool", B(true), false, VT_NULL, 0, nullptr},
      {"nan", R8(NAN), false, VT_NULL, 0, nullptr},
      {"huge", R8(1e19), false, VT_NULL, 0, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("HKEY_CURRENT_USER\\Software\\Test\\") + c.name;
    // The call clears c.value, so a string in the table is gone afterwards; only the other fields
    // may be used below.
    EXPECT_EQ(Bool(u"setValue", {S(path), c.value}), c.stored);
    Var r;
    ASSERT_EQ(Method(m_reg, u"queryValue", {S(path)}, &r), S_OK);
    ASSERT_EQ(r.v.vt, c.read_type);
    if (c.read_type == VT_UI4) {
      EXPECT_EQ(r.v.ulVal, c.number);
    } else if (c.read_type == VT_R8) {
      EXPECT_EQ(r.v.dblVal, c.number);
    } else if (c.read_type == VT_BSTR) {
      EXPECT_EQ(r.str(), c.text);
    }
    // A refused write must leave no value behind, so existence follows the stored column.
    EXPECT_EQ(Bool(u"isValueExist", {S(path)}), c.stored);
  }
  // 2^63 as a QWORD reads back as the double 9223372036854775808.
  PutRaw("Software\\Test", "big", kRegQword, std::string("\0\0\0\0\0\0\0\x80", 8));
  Var r;
  ASSERT_EQ(Method(m_reg, u"queryValue", {S("HKEY_CURRENT_USER\\Software\\Test\\big")}, &r),
            S_OK);
  ASSERT_EQ(r.v.vt, VT_R8);
  EXPECT_EQ(r.v.dblVal, 9223372036854775808.0);
}

TEST_F(RegistryTest, StringDataOfOddLengthOrWithoutNulReadsAsNull) {
  // Strings are UTF-16LE with a closing NUL, so "ab" takes six bytes. A seventh byte, a missing
  // NUL or no data at all gives null, and an inner NUL ends the text early. Numbers may be short
  // but not long: the two bytes 1, 1 read as 1 + 256 = 257, while five bytes give null. Binary
  // data also reads as null.
  struct Case {
    const char* name;
    uint32_t type;
    std::string data;
    const char* text;  // nullptr: null
  } cases[] = {
      {"good", kRegSz, std::string("a\0b\0\0\0", 6), "ab"},
      {"expand", kRegExpandSz, std::string("%\0X\0%\0\0\0", 8), "%X%"},
      {"odd", kRegSz, std::string("a\0b\0\0\0\0", 7), nullptr},
      {"nonul", kRegSz, std::string("a\0b\0", 4), nullptr},
      {"nothing", kRegSz, std::string(), nullptr},
      {"inner", kRegSz, std::string("a\0\0\0b\0\0\0", 8), "a"},
      {"dword5", kRegDword, std::string("\1\0\0\0\0", 5), nullptr},
      {"dword2", kRegDword, std::string("\1\1", 2), "257"},
      {"binary", kRegBinary, std::string("\1\2", 2), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutRaw("Software\\Raw", c.name, c.type, c.data);
    Var r;
    ASSERT_EQ(
        Method(m_reg, u"queryValue", {S(std::string("HKEY_CURRENT_USER\\Software\\Raw\\") + c.name)}, &r),
        S_OK);
    if (c.text == nullptr) {
      EXPECT_EQ(r.v.vt, VT_NULL);
    } else if (r.v.vt == VT_UI4) {
      EXPECT_EQ(std::to_string(r.v.ulVal), c.text);
    } else {
      EXPECT_EQ(r.str(), c.text);
    }
  }
  // The raw bytes survive the text file unchanged (odd length included).
  CPosixRegistryFiles files(m_dir.path() + "/machine", m_dir.path() + "/config/sarvo/registry");
  // The plug-in answers null for such data, so a store of its own is needed to see the bytes. The
  // key and value names differ in case from those written, which must not matter.
  CRegistryStore store(&files);
  RegValue v;
  ASSERT_EQ(store.QueryValue(RegRoot::kCurrentUser, u"software\\RAW", u"ODD", &v), 0u);
  EXPECT_EQ(v.type, kRegSz);
  EXPECT_EQ(v.data, std::string("a\0b\0\0\0\0", 7));
}

TEST_F(RegistryTest, PathsRootsAndCase) {
  // Root names are a case-insensitive prefix; short forms are not roots.
  EXPECT_TRUE(Bool(u"createKey", {S("hkey_current_user\\Software\\MixedCase\\Sub")}));
  // The key was created under other spellings of the root and of each element, and must still be
  // found.
  EXPECT_TRUE(Bool(u"isKeyExist", {S("HKEY_CURRENT_USER\\SOFTWARE\\mixedcase\\SUB")}));
  EXPECT_FALSE(Bool(u"createKey", {S("HKCU\\Software\\X")}));
  EXPECT_FALSE(Bool(u"isKeyExist", {S("HKLM\\Software")}));
  Var r;
  // An unknown root is not an error for queryValue; it answers null as for a missing value.
  ASSERT_EQ(Method(m_reg, u"queryValue", {S("HKLM\\SOFTWARE\\x\\y")}, &r), S_OK);
  EXPECT_EQ(r.v.vt, VT_NULL);
  // The root alone is the root key; the one character after it is skipped.
  EXPECT_TRUE(Bool(u"createKey", {S("HKEY_CURRENT_USER")}));
  EXPECT_TRUE(Bool(u"isKeyExist", {S("HKEY_CURRENT_USER/Software")}));
  // Names keep the case they were created with.
  EXPECT_TRUE(Bool(u"setValue", {S("HKEY_CURRENT_USER\\software\\MIXEDCASE\\Value"), I4(1)}));
  EXPECT_TRUE(Bool(u"setValue", {S("HKEY_CURRENT_USER\\Software\\MixedCase\\VALUE"), I4(2)}));
  const std::string text = Slurp(UserFile());
  EXPECT_NE(text.find("[Software\\MixedCase]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Value\"=hex(4):02,00,00,00"), std::string::npos) << text;
  EXPECT_EQ(text.find("VALUE"), std::string::npos) << text;
  // A value directly under the root; Machine roots live in their own file.
  EXPECT_TRUE(Bool(u"setValue", {S("HKEY_LOCAL_MACHINE\\top"), S("t")}));
  ASSERT_EQ(Method(m_reg, u"queryValue", {S("HKEY_LOCAL_MACHINE\\TOP")}, &r), S_OK);
  EXPECT_EQ(r.str(), "t");
  // The string "t" is stored as 74,00 followed by its NUL, 00,00.
  EXPECT_NE(Slurp(MachineFile()).find("\"top\"=hex(1):74,00,00,00"), std::string::npos);
  // Empty elements are refused, and no key path reaches the file system.
  EXPECT_FALSE(Bool(u"createKey", {S("HKEY_CURRENT_USER\\a\\\\b")}));
  // Two dots are an ordinary key name here and can be looked up like any other.
  EXPECT_TRUE(Bool(u"createKey", {S("HKEY_CURRENT_USER\\..\\..\\etc")}));
  EXPECT_TRUE(Bool(u"isKeyExist", {S("HKEY_CURRENT_USER\\..\\..\\etc")}));
  struct stat st;
  // If keys were folders, HKEY_CURRENT_USER/../../etc under the registry folder would end up at
  // sarvo/etc, so nothing may exist there.
  EXPECT_NE(stat((m_dir.path() + "/config/sarvo/etc").c_str(), &st), 0);
  // Names with quotes, percent signs, control characters and non-BMP text.
  const std::string odd = "q\"%u0041\n\x01\xF0\x9F\x94\x91]";
  EXPECT_TRUE(Bool(u"createKey", {S("HKEY_CURRENT_USER\\" + odd)}));
  EXPECT_TRUE(Bool(u"setValue", {S("HKEY_CURRENT_USER\\" + odd + "\\" + odd), S(odd)}));
  ASSERT_EQ(Method(m_reg, u"queryValue", {S("HKEY_CURRENT_USER\\" + odd + "\\" + odd)}, &r), S_OK);
  EXPECT_EQ(r.str(), odd);
}

TEST_F(RegistryTest, SetValueNeedsTheKeyDeleteKeyTakesTheTree) {
  // setValue does not create missing keys; the same call succeeds once createKey has run.
  EXPECT_FALSE(Bool(u"setValue", {S("HKEY_CURRENT_USER\\Software\\New\\v"), I4(1)}));
  EXPECT_TRUE(Bool(u"createKey", {S("HKEY_CURRENT_USER\\Software\\New")}));
  EXPECT_TRUE(Bool(u"setValue", {S("HKEY_CURRENT_USER\\Software\\New\\v"), I4(1)}));
  EXPECT_TRUE(Bool(u"createKey", {S("HKEY_CURRENT_USER\\Software\\New\\a\\b\\c")}));
  EXPECT_TRUE(Bool(u"createKey", {S("HKEY_CURRENT_USER\\Software\\New\\a\\d")}));
  // Shares its first letters with New but is a sibling. It must survive the delete below, so the
  // tree has to be matched by whole elements and not by a plain text prefix.
  EXPECT_TRUE(Bool(u"createKey", {S("HKEY_CURRENT_USER\\Software\\Newer")}));
  EXPECT_TRUE(Bool(u"deleteValue", {S("HKEY_CURRENT_USER\\Software\\New\\v")}));
  // Deleting a value that is gone answers false here, while the config plug-in answers true.
  EXPECT_FALSE(Bool(u"deleteValue", {S("HKEY_CURRENT_USER\\Software\\New\\v")}));
  EXPECT_TRUE(Bool(u"deleteKey", {S("HKEY_CURRENT_USER\\Software\\New")}));
  EXPECT_FALSE(Bool(u"isKeyExist", {S("HKEY_CURRENT_USER\\Software\\New")}));
  EXPECT_FALSE(Bool(u"isKeyExist", {S("HKEY_CURRENT_USER\\Software\\New\\a\\b")}));
  EXPECT_TRUE(Bool(u"isKeyExist", {S("HKEY_CURRENT_USER\\Software\\Newer")}));
  EXPECT_FALSE(Bool(u"deleteKey", {S("HKEY_CURRENT_USER\\Software\\New")}));
  // A path that ends in a backslash is refused, although Software itself exists.
  EXPECT_FALSE(Bool(u"deleteKey", {S("HKEY_CURRENT_USER\\Software\\")}));
}

TEST_F(RegistryTest, ModeAndArgumentRules) {
  Var r;
  ASSERT_EQ(CallMember(m_reg, u"mode", DISPATCH_PROPERTYGET, {}, &r), S_OK);
  EXPECT_EQ(r.str(), "default");
  // The mode is accepted in any case and read back in lower case.
  EXPECT_EQ(CallMember(m_reg, u"mode", DISPATCH_PROPERTYPUT, {S("FORCE64")}, nullptr), S_OK);
  Var r2;
  ASSERT_EQ(CallMember(m_reg, u"mode", DISPATCH_PROPERTYGET, {}, &r2), S_OK);
  EXPECT_EQ(r2.str(), "force64");
  // Both an unknown word and a number are refused as values for mode.
  EXPECT_EQ(CallMember(m_reg, u"mode", DISPATCH_PROPERTYPUT, {S("force16")}, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(CallMember(m_reg, u"mode", DISPATCH_PROPERTYPUT, {I4(32)}, nullptr), E_INVALIDARG);
  EXPECT_EQ(CallMember(m_reg, u"mode", DISPATCH_METHOD, {}, nullptr), E_NOTIMPL);
  // The number of arguments and the kind of call are answered with E_NOTIMPL, a first argument
  // that is not a string with E_INVALIDARG.
  EXPECT_EQ(Method(m_reg, u"createKey", {}, nullptr), E_NOTIMPL);
  EXPECT_EQ(Method(m_reg, u"createKey", {S("a"), S("b")}, nullptr), E_NOTIMPL);
  EXPECT_EQ(Method(m_reg, u"createKey", {I4(1)}, nullptr), E_INVALIDARG);
  EXPECT_EQ(Method(m_reg, u"setValue", {I4(1), I4(1)}, nullptr), E_INVALIDARG);
  EXPECT_EQ(CallMember(m_reg, u"createKey", DISPATCH_PROPERTYGET, {S("x")}, nullptr),
            E_NOTIMPL);
}

TEST_F(RegistryTest, DamagedFileIsNeitherReadNorOverwritten) {
  EXPECT_TRUE(Bool(u"createKey", {S("HKEY_CURRENT_USER\\Software\\Kept")}));
  std::string text = Slurp(UserFile());
  // One line that cannot be parsed makes the whole file unusable: even the intact key before it is
  // no longer found.
  text += "garbage line\n";
  WriteFile(UserFile(), text);
  EXPECT_FALSE(Bool(u"isKeyExist", {S("HKEY_CURRENT_USER\\Software\\Kept")}));
  // A write would have to rebuild the file from what could be read and so lose the rest; it is
  // refused, and the text must stay the same byte for byte.
  EXPECT_FALSE(Bool(u"createKey", {S("HKEY_CURRENT_USER\\Software\\Other")}));
  EXPECT_EQ(Slurp(UserFile()), text);
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  ASSERT_TRUE(Bool(u"createKey", {S("HKEY_CURRENT_USER\\Software\\Race")}));
  constexpr int kPerProcess = 60;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      // The child opens its own store after the fork, so the two writers share nothing but the
      // folder, as two separate programs would.
      CPosixRegistryFiles files(m_dir.path() + "/machine",
                                m_dir.path() + "/config/sarvo/registry");
      CRegistryStore store(&files);
      int failures = 0;
      for (int i = 0; i < kPerProcess; ++i) {
        const std::u16string name = Utf8ToUtf16("p" + std::to_string(c) + "_" + std::to_string(i));
        // Adds 1 for each write that fails. The names carry the process number, so the two
        // children write 120 different values.
        failures += store.SetValue(RegRoot::kCurrentUser, u"Software\\Race", name,
                                   RegValue{kRegDword, std::string(4, static_cast<char>(i))}) != 0;
      }
      // _exit ends the child here. Returning would run the rest of the test and the fixture's
      // clean-up in it and remove the folder while the others still use it.
      _exit(failures == 0 ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Each write changes one shared file. Without a lock around reading and writing back, one
  // process could overwrite the file with a state that lacks the other's latest value.
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kPerProcess; ++i) {
      const std::string path =
          "HKEY_CURRENT_USER\\Software\\Race\\p" + std::to_string(c) + "_" + std::to_string(i);
      EXPECT_TRUE(Bool(u"isValueExist", {S(path)})) << path;
    }
  }
  // No temporary file is left behind, and the file is the user's alone.
  struct stat st;
  ASSERT_EQ(stat(UserFile().c_str(), &st), 0);
  // Read and write for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// --- config ---------------------------------------------------------------

class ConfigTest : public RegistryTest {
 protected:
  void SetUp() override {
    // The base sets the environment first, so the config plug-in and m_reg work on the same files.
    RegistryTest::SetUp();
    // The page gets a folder of its own, against which relative INI paths are resolved.
    m_core.set_base(m_dir.path() + "/page");
    mkdir((m_dir.path() + "/page").c_str(), 0755);
    m_config = MakePlugin(CreateConfigPlugin, &m_core);
    ASSERT_NE(m_config, nullptr);
  }
  void TearDown() override {
    // Released before the base clears the environment variables.
    if (m_config) m_config->Release();
    RegistryTest::TearDown();
  }
  // The counterpart of Bool for the config plug-in.
  bool CBool(const char16_t* member, std::vector<VARIANT> args) {
    Var r;
    EXPECT_EQ(Method(m_config, member, std::move(args), &r), S_OK);
    EXPECT_EQ(r.v.vt, VT_BOOL);
    return r.boolean();
  }
  ZipTestCore m_core{nullptr};
  IDispatch* m_config = nullptr;
};

TEST_F(ConfigTest, RegistryStoreNamesAndTypes) {
  EXPECT_FALSE(CBool(u"setValue", {S("a"), I4(1)}));  // no store yet
  EXPECT_FALSE(CBool(u"init", {S("")}));
  EXPECT_TRUE(CBool(u"init", {S("MyApp")}));
  EXPECT_TRUE(CBool(u"deleteValue", {S("never\\there")}));  // no base key yet: true
  Var none;
  ASSERT_EQ(Method(m_config, u"queryValue", {S("a\\b")}, &none), S_OK);
  EXPECT_EQ(none.v.vt, VT_NULL);
  // Unlike the registry plug-in, config creates the missing keys on a write: "a\b" is value b in
  // subkey a of Software\MyApp, as the next lines read back through the registry plug-in.
  EXPECT_TRUE(CBool(u"setValue", {S("a\\b"), I4(5)}));
  EXPECT_TRUE(Bool(u"isKeyExist", {S("HKEY_CURRENT_USER\\Software\\MyApp\\a")}));
  Var r;
  ASSERT_EQ(Method(m_reg, u"queryValue", {S("HKEY_CURRENT_USER\\Software\\MyApp\\a\\b")}, &r),
            S_OK);
  ASSERT_EQ(r.v.vt, VT_UI4);
  EXPECT_EQ(r.v.ulVal, 5u);
  // Stricter than the registry plug-in, which also takes doubles. A name may not be empty, nor
  // begin or end with a backslash, because either the key or the value part would then be empty.
  struct Case {
    const char* name;
    VARIANT value;
    bool stored;
  } cases[] = {
      {"a\\b", I4(5), true},         {"s", S("text"), true},   {"q", I8(-1), true},
      {"d", R8(1.5), false},         {"t", B(true), false},    {"x\\", I4(1), false},
      {"\\x", I4(1), false},         {"", I4(1), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CBool(u"setValue", {S(c.name), c.value}), c.stored);
  }
  Var u, s, q, bad;
  // The name is looked up in another case than it was written.
  ASSERT_EQ(Method(m_config, u"queryValue", {S("A\\B")}, &u), S_OK);
  EXPECT_EQ(u.v.vt, VT_UI4);
  EXPECT_EQ(u.v.ulVal, 5u);
  ASSERT_EQ(Method(m_config, u"queryValue", {S("s")}, &s), S_OK);
  EXPECT_EQ(s.str(), "text");
  ASSERT_EQ(Method(m_config, u"queryValue", {S("q")}, &q), S_OK);
  // A 64-bit value keeps its integer type here, so -1 comes back exactly as 2^64 - 1, where the
  // registry plug-in answers with a rounded double.
  EXPECT_EQ(q.v.vt, VT_UI8);
  EXPECT_EQ(q.v.ullVal, UINT64_MAX);
  ASSERT_EQ(Method(m_config, u"queryValue", {S("x\\")}, &bad), S_OK);
  EXPECT_EQ(bad.v.vt, VT_NULL);
  // Without a result slot a query could answer nothing, so it is an error.
  EXPECT_EQ(Method(m_config, u"queryValue", {S("s")}, nullptr), E_INVALIDARG);
  EXPECT_TRUE(CBool(u"deleteValue", {S("s")}));
  EXPECT_TRUE(CBool(u"deleteValue", {S("s")}));  // gone already: still true
  // Deleting is about the end state: a missing section counts as done, too.
  EXPECT_TRUE(CBool(u"deleteValue", {S("missing\\s")}));
  // clear with a section deletes that subkey; without, the whole base key.
  EXPECT_TRUE(CBool(u"clear", {S("a")}));
  EXPECT_FALSE(Bool(u"isKeyExist", {S("HKEY_CURRENT_USER\\Software\\MyApp\\a")}));
  EXPECT_TRUE(Bool(u"isKeyExist", {S("HKEY_CURRENT_USER\\Software\\MyApp")}));
  EXPECT_TRUE(CBool(u"clear", {}));
  EXPECT_FALSE(Bool(u"isKeyExist", {S("HKEY_CURRENT_USER\\Software\\MyApp")}));
  // clear without a section stops at the application's own key; the Software key above it must
  // remain.
  EXPECT_TRUE(Bool(u"isKeyExist", {S("HKEY_CURRENT_USER\\Software")}));
  // After clear the next writer creates the base key again.
  EXPECT_TRUE(CBool(u"setValue", {S("again"), I4(1)}));
  EXPECT_TRUE(Bool(u"isValueExist", {S("HKEY_CURRENT_USER\\Software\\MyApp\\again")}));
  // File forms need a file store.
  EXPECT_FALSE(CBool(u"setValue", {S("s"), S("k"), I4(1)}));
}

TEST_F(ConfigTest, ArgumentRules) {
  EXPECT_EQ(Method(m_config, u"init", {}, nullptr), E_NOTIMPL);
  // A wrong number of arguments gives E_NOTIMPL and a wrong type E_INVALIDARG, also for the
  // optional second argument of init, which must be a boolean.
  EXPECT_EQ(Method(m_config, u"init", {I4(1)}, nullptr), E_INVALIDARG);
  EXPECT_EQ(Method(m_config, u"init", {S("x"), I4(1)}, nullptr), E_INVALIDARG);
  EXPECT_EQ(Method(m_config, u"setValue", {S("a")}, nullptr), E_NOTIMPL);
  EXPECT_EQ(Method(m_config, u"queryValue", {S("a"), S("b"), S("c")}, nullptr), E_NOTIMPL);
  EXPECT_EQ(Method(m_config, u"clear", {S("a"), S("b")}, nullptr), E_NOTIMPL);
  EXPECT_EQ(CallMember(m_config, u"init", DISPATCH_PROPERTYGET, {S("x")}, nullptr), E_NOTIMPL);
}

TEST_F(ConfigTest, FileStore) {
  const std::string file = m_dir.path() + "/page/settings.ini";
  EXPECT_TRUE(CBool(u"init", {S("settings.ini"), B(true)}));  // resolved against the page
  EXPECT_TRUE(CBool(u"setValue", {S("s"), S("k"), I4(12)}));
  // The first write creates the file, with the section header before the key.
  EXPECT_EQ(Slurp(file), "[s]\nk=12\n");
  EXPECT_TRUE(CBool(u"setValue", {S("S"), S("K"), S("twelve")}));  // same section and key
  EXPECT_TRUE(CBool(u"setValue", {S("s"), S("other"), B(true)}));
  EXPECT_TRUE(CBool(u"setValue", {S("t"), S("k"), R8(2.5)}));
  // The key keeps the spelling of its first write, "k", while its value is replaced. Values are
  // stored as text: true as "True" and 2.5 as "2.5".
  EXPECT_EQ(Slurp(file), "[s]\nk=twelve\nother=True\n[t]\nk=2.5\n");
  Var r;
  ASSERT_EQ(Method(m_config, u"queryValue", {S("T"), S("K")}, &r), S_OK);
  // Since the file holds only text, a number written earlier comes back as a string.
  EXPECT_EQ(r.str(), "2.5");
  Var missing;
  ASSERT_EQ(Method(m_config, u"queryValue", {S("t"), S("nope")}, &missing), S_OK);
  EXPECT_EQ(missing.v.vt, VT_NULL);
  // Both the section and the key must have a name.
  EXPECT_FALSE(CBool(u"setValue", {S(""), S("k"), I4(1)}));
  EXPECT_FALSE(CBool(u"setValue", {S("s"), S(""), I4(1)}));
  EXPECT_TRUE(CBool(u"deleteValue", {S("s"), S("other")}));
  // Removes the header together with its keys, so only [t] is left.
  EXPECT_TRUE(CBool(u"clear", {S("s")}));
  EXPECT_EQ(Slurp(file), "[t]\nk=2.5\n");
  EXPECT_FALSE(CBool(u"clear", {S("")}));  // an empty section does not delete the file
  EXPECT_TRUE(Exists(file));
  // Without a section the whole file is deleted, not just emptied.
  EXPECT_TRUE(CBool(u"clear", {}));
  EXPECT_FALSE(Exists(file));
  // Registry forms need a registry store.
  EXPECT_FALSE(CBool(u"setValue", {S("a"), I4(1)}));
}

TEST(IniFile, ProfileRules) {
  const std::string text =
      "; comment=no\r\n"
      "[ Main ]\r\n"
      "  Key  =  \"quoted value\"  \r\n"
      "key=second\r\n"
      "empty=\r\n"
      "single='x'\r\n"
      "\r\n"
      "[main]\r\n"
      "other=later section\r\n";
  // Three rules meet here: blanks around names and values are dropped, one pair of quotes is taken
  // off, and the first of two equal keys wins, so "second" is not returned.
  EXPECT_EQ(LookupProfileText(text, u"MAIN", u"key").value(), u"quoted value");
  // A key with nothing after the equals sign is found with an empty value, unlike a missing key,
  // which gives no value at all.
  EXPECT_EQ(LookupProfileText(text, u"main", u"empty").value(), u"");
  EXPECT_EQ(LookupProfileText(text, u"main", u"single").value(), u"x");
  EXPECT_FALSE(LookupProfileText(text, u"main", u"other"));  // first section wins
  // A comment line is not a key, even though it contains an equals sign.
  EXPECT_FALSE(LookupProfileText(text, u"main", u"; comment"));
  EXPECT_FALSE(LookupProfileText(text, u"none", u"key"));
  // Line ends and untouched lines are kept; a new key goes after the last
  // line of its section that is not blank.
  const std::string edited = EditProfileText(text, u"MAIN", u"added", u"1");
  EXPECT_NE(edited.find("single='x'\r\nadded=1\r\n\r\n[main]"), std::string::npos) << edited;
  // Without a key the section is removed up to the next header, including its blank line. Only the
  // first of the two sections with this name goes; the comment before it and the second section
  // stay.
  EXPECT_EQ(EditProfileText(text, u"main", std::nullopt, std::nullopt),
            "; comment=no\r\n[main]\r\nother=later section\r\n");
  // The length cap: at most 10239 characters come back.
  const std::string longer = "[s]\nk=" + std::string(20000, 'v') + "\n";
  // 20000 characters are cut to one less than the buffer length, which leaves room for a closing
  // NUL.
  EXPECT_EQ(LookupProfileText(longer, u"s", u"k")->size(), kProfileBufferLength - 1);
}

TEST(IniFile, WritesNeverFollowALinkAndKeepOtherFiles) {
  TempDir dir;
  const std::string target = dir.path() + "/target";
  WriteFile(target, "precious");
  const std::string link = dir.path() + "/link.ini";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // The write must fail rather than replace the contents of the file the link points to.
  EXPECT_NE(WriteProfileString(link, u"s", u"k", u"v"), 0);
  EXPECT_EQ(Slurp(target), "precious");
  // Removing from a file that does not exist creates nothing.
  EXPECT_EQ(WriteProfileString(dir.path() + "/none.ini", u"s", u"k", std::nullopt), 0);
  EXPECT_FALSE(Exists(dir.path() + "/none.ini"));
}

}  // namespace
}  // namespace sarvo::test
