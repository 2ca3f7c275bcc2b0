// The ZIP plug-in driven through IDispatch as a page drives it: options
// objects, callbacks called back on the test thread (the UI thread here),
// archives built with libzip in the test.
#include "shell/plugins/zip/zip_plugin.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>

#include "common/utf.h"
#include "driver/platform/run_program.h"
#include "nwk/plugin_manage.h"
#include "nwk/script_object.h"
#include "shell/plugins/zip/archive_locator.h"
#include "tests/shell/zip_test_support.h"
#include "tests/support/test_util.h"

namespace sarvo::test {
namespace {

using namespace nwk;
using sarvo::shell::CreateZipPlugin;
using Enc = ZipEntrySpec::Encoding;

// What a job reports when its target exists and overWrite is not set: a file of an entry for
// unzip, the archive itself for zip.
constexpr HRESULT kExists = HresultFromErrno(EEXIST);

// The result owns its string. Put and Call clear the values they are given; anyone else has to
// call VariantClear.
VARIANT Str(const std::string& s) { return MakeBstrVariant(Utf8ToUtf16(s)); }

// Takes over value and clears it once the object has it, so a temporary such as Str(path) can be
// passed straight in. An interface pointer that the caller wants to keep needs a reference of its
// own first, which Ref adds.
void Put(CObject* object, const char16_t* name, VARIANT value) {
  object->Put(name, value);
  VariantClear(&value);
}

// Reads the length stored with the BSTR, so an embedded NUL would not cut the text. Any other
// type, or a null string, gives a marker that makes the comparison fail with a readable message.
std::u16string Text(const VARIANT& v) {
  return v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal))
                                      : u"<not a string>";
}

// Both flags stay false when the call itself fails or no final callback arrives in time. error is
// filled from the fail callback alone, so S_OK in it does not by itself mean success.
struct JobEnd {
  bool succeeded = false;
  bool failed = false;
  HRESULT error = S_OK;
};

// Runs jobs the way a page would. NewOptions makes an object holding the two recorders, Call
// starts the job through IDispatch, the worker queues its callbacks on m_ui, and Run pumps that
// queue on the test thread until one recorder has been called. Reference counts are part of the
// check: a recorder is back at 1 when neither the options nor the job holds it.
class ZipPluginTest : public ::testing::Test {
 protected:
  // The temporary folder stands for the page's folder, against which relative paths are resolved.
  // m_dest is only named here and not created, so that tests can see whether a job makes it and
  // removes it again; m_outside exists from the start as a target for links.
  ZipPluginTest() : m_core(&m_ui) {
    m_core.set_base(m_tmp.path());
    m_dest = m_tmp.path() + "/dest";
    m_outside = m_tmp.path() + "/outside";
    mkdir(m_outside.c_str(), 0700);
  }
  ~ZipPluginTest() override {
    // The dispatcher is shut down before the count is read, because a job that has not ended may
    // still hold the core.
    m_ui.Shutdown();
    EXPECT_EQ(m_core.refs(), 0u) << "the plug-in kept the core";
  }

  // A plug-in as the window's manager makes one: created, then initialised.
  IDispatch* NewPlugin() {
    IPlugin* plugin = nullptr;
    EXPECT_EQ(CreateZipPlugin(IID_IPlugin, reinterpret_cast<void**>(&plugin)), S_OK);
    plugin->Initialize(&m_core, nullptr);
    IDispatch* dispatch = nullptr;
    plugin->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    // The IDispatch reference keeps the object alive from here on; the caller has to release it.
    plugin->Release();
    return dispatch;
  }

  HRESULT Call(IDispatch* plugin, const char16_t* member, std::vector<VARIANT> args) {
    LPOLESTR name = const_cast<LPOLESTR>(member);
    DISPID id = 0;
    HRESULT hr = plugin->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    // DISPPARAMS holds the arguments last first, so (options, 1) is passed as {1, options}. The
    // reversed vector holds plain copies of the same VARIANTs, which is why only args is cleared
    // below: clearing both would release everything twice.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    VARIANT result;
    VariantInit(&result);
    hr = plugin->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                        nullptr, nullptr);
    VariantClear(&result);
    for (auto& v : args) VariantClear(&v);
    return hr;
  }

  // Options with the success and fail recorders set.
  CObject* NewOptions() {
    CObject* options = CObject::New();
    // The recorders belong to the fixture, so each is given an extra reference that the options
    // object can hold and later drop.
    Put(options, u"success", MakeDispatchVariant(Ref(&m_success)));
    Put(options, u"fail", MakeDispatchVariant(Ref(&m_fail)));
    return options;
  }
  // Adds the reference that a VARIANT made from d gives back when it is cleared. Without it that
  // clear would take away the owner's own reference.
  static IDispatch* Ref(IDispatch* d) {
    d->AddRef();
    return d;
  }

  // Starts member with options, pumps the UI thread until the job has
  // called back and released what it held, and reports how it ended.
  JobEnd Run(const char16_t* member, CObject* options, IDispatch* plugin = nullptr) {
    // The recorders collect calls over the whole test, and a test may run several jobs, so the
    // result is judged by the growth of the counts and not by their values.
    const size_t successes = m_success.count();
    const size_t failures = m_fail.count();
    const size_t before = successes + failures;
    IDispatch* p = plugin ? plugin : NewPlugin();
    // The reference to options goes into the argument and is cleared by Call, so callers must not
    // use options after Run.
    const HRESULT hr = Call(p, member, {MakeDispatchVariant(options)});
    if (plugin == nullptr) p->Release();  // the job keeps what it needs
    EXPECT_EQ(hr, S_OK);
    JobEnd end;
    // A call that failed has started no job, and waiting for its callback would use up the whole
    // minute.
    if (FAILED(hr)) return end;
    // One deadline covers both loops below, so a hanging job costs a minute at most and then shows
    // up as failed expectations.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (m_success.count() + m_fail.count() == before &&
           std::chrono::steady_clock::now() < deadline) {
      // Callbacks are run from inside Pump, on this thread. Blocking here instead would leave the
      // worker waiting for an answer that nobody gives.
      m_ui.Pump(50);
    }
    // The job releases the callbacks on this thread after the last call.
    while ((m_success.refs() > 1 || m_fail.refs() > 1) &&
           std::chrono::steady_clock::now() < deadline) {
      m_ui.Pump(50);
    }
    EXPECT_EQ(m_success.count() + m_fail.count(), before + 1) << "exactly one final callback";
    EXPECT_EQ(m_success.refs(), 1u);
    EXPECT_EQ(m_fail.refs(), 1u);
    EXPECT_TRUE(m_success.AllOnThread(std::this_thread::get_id()));
    EXPECT_TRUE(m_fail.AllOnThread(std::this_thread::get_id()));
    if (m_success.count() > successes) {
      end.succeeded = true;
    } else if (m_fail.count() > failures) {
      end.failed = true;
      EXPECT_EQ(m_fail.ArgCount(m_fail.count() - 1), 2u);
      // The error code is the second argument of the latest fail call. Earlier calls in the same
      // test are skipped by counting from the end.
      VARIANT error = m_fail.Arg(m_fail.count() - 1, 1);
      EXPECT_EQ(error.vt, VT_I4);
      end.error = error.lVal;
    }
    return end;
  }

  JobEnd UnzipFile(const std::string& src, int index = 0, bool overwrite = false,
                   IDispatch* progress = nullptr, const std::string& dest = "") {
    CObject* options = NewOptions();
    Put(options, u"src", Str(src));
    // An empty dest stands for m_dest. overWrite and progress are set only when asked for, so the
    // other tests also cover the plug-in without these options.
    Put(options, u"dest", Str(dest.empty() ? m_dest : dest));
    Put(options, u"index", MakeI4Variant(index));
    if (overwrite) Put(options, u"overWrite", MakeBoolVariant(true));
    if (progress) Put(options, u"progress", MakeDispatchVariant(Ref(progress)));
    return Run(u"unzip", options);
  }

  std::string WriteArchive(const std::string& name, const std::string& bytes) {
    const std::string path = m_tmp.path() + "/" + name;
    WriteFile(path, bytes);
    return path;
  }

  TempDir m_tmp;
  CQueueUiDispatcher m_ui;
  // Has to stay after m_ui: the constructor passes it the dispatcher's address, and members are
  // destroyed in reverse order, so the dispatcher outlives the core.
  ZipTestCore m_core;
  CallbackRecorder m_success;
  CallbackRecorder m_fail;
  std::string m_dest;
  std::string m_outside;
};

TEST_F(ZipPluginTest, MembersAndArguments) {
  IDispatch* plugin = NewPlugin();
  struct Row {
    // Member names are matched with their case, so "Unzip" is unknown although "unzip" is not. The
    // id is compared only for names that are found.
    const char16_t* name;
    HRESULT hr;
    DISPID id;
  } rows[] = {{u"unzip", S_OK, -6999},
              {u"zip", S_OK, -6998},
              {u"Unzip", DISP_E_UNKNOWNNAME, 0},
              {u"", DISP_E_UNKNOWNNAME, 0}};
  for (const auto& row : rows) {
    LPOLESTR name = const_cast<LPOLESTR>(row.name);
    DISPID id = 0;
    EXPECT_EQ(plugin->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), row.hr);
    if (row.hr == S_OK) {
      EXPECT_EQ(id, row.id);
    }
  }
  // Not exactly one object: E_INVALIDARG at once, no callback.
  EXPECT_EQ(Call(plugin, u"unzip", {}), E_INVALIDARG);
  // A lone string and an object followed by a second argument are refused just like an empty list.
  EXPECT_EQ(Call(plugin, u"unzip", {Str("x.zip")}), E_INVALIDARG);
  EXPECT_EQ(Call(plugin, u"zip", {MakeDispatchVariant(NewOptions()), MakeI4Variant(1)}),
            E_INVALIDARG);
  // Gives a callback queued by mistake the chance to run; without pumping, the zero count below
  // would prove nothing.
  m_ui.Pump(10);
  EXPECT_EQ(m_success.count() + m_fail.count(), 0u);
  // A fresh object on every access: the registration says so.
  IVersion* version = nullptr;
  // The same factory hands out the IVersion description, without a plug-in being initialised
  // first.
  ASSERT_EQ(CreateZipPlugin(IID_IVersion, reinterpret_cast<void**>(&version)), S_OK);
  BSTR name = nullptr;
  uint32_t flags = 0;
  int32_t major = 0, minor = 0;
  EXPECT_EQ(version->GetName(&name), S_OK);
  EXPECT_EQ(std::u16string(name), u"minizip");
  EXPECT_EQ(version->GetFlags(&flags), S_OK);
  EXPECT_EQ(flags, kPluginFlagNewPerAccess);
  EXPECT_EQ(version->GetVersion(&major, &minor), S_OK);
  EXPECT_EQ(major, 3);
  SysFreeString(name);
  version->Release();
  plugin->Release();
}

// Which archive of a file index picks: the last one first.
TEST_F(ZipPluginTest, ArchivesInAFile) {
  const std::string first = BuildZip({{"one.txt", "first archive"}, {"a/", "", Enc::kUtf8, true}});
  const std::string second = BuildZip({{"two.txt", "second archive"}});
  const std::string program(70000, '\x7f');  // more than one search span of image
  // index counts archives back from the end of the file. With program + first + second, 0 is
  // second, 1 is first and 2 finds nothing, which is E_FAIL. In the row without a program the
  // earlier archive starts at offset 0, so there is nothing in front of it to search. present is
  // null for the rows that must fail.
  struct Row {
    const char* what;
    std::string bytes;
    int index;
    HRESULT error;  // S_OK: success
    const char* present;
    const char* absent;
  } rows[] = {
      {"plain archive", first, 0, S_OK, "one.txt", "two.txt"},
      {"program + 2 archives, last", program + first + second, 0, S_OK, "two.txt", "one.txt"},
      {"program + 2 archives, the one before", program + first + second, 1, S_OK, "one.txt",
       "two.txt"},
      {"program + 2 archives, none before that", program + first + second, 2, E_FAIL, nullptr,
       "two.txt"},
      {"2 archives, the first at 0", first + second, 1, S_OK, "one.txt", "two.txt"},
      {"negative index", first, -1, E_INVALIDARG, nullptr, "one.txt"},
      {"no archive", program, 0, E_FAIL, nullptr, nullptr},
      {"empty file", "", 0, E_FAIL, nullptr, nullptr},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new folder name for each row, not created here, so that finding it after a failed job
    // means the job left it behind.
    const std::string dest = m_tmp.path() + "/d" + std::to_string(n++);
    JobEnd end = UnzipFile(WriteArchive("a.bin", row.bytes), row.index, false, nullptr, dest);
    if (row.error == S_OK) {
      EXPECT_TRUE(end.succeeded) << std::hex << end.error;
      EXPECT_EQ(ReadFileOr(dest + "/" + row.present),
                std::string(row.present) == "one.txt" ? "first archive" : "second archive");
    } else {
      EXPECT_TRUE(end.failed);
      EXPECT_EQ(end.error, row.error);
      EXPECT_FALSE(Exists(dest)) << "the folder this job created is removed";
    }
    if (row.absent) {
      EXPECT_FALSE(Exists(dest + "/" + row.absent));
    }
  }
}

TEST_F(ZipPluginTest, ContentsFoldersAndTimes) {
  std::string big;
  // 7919 % 26 is 15, so the text runs a, p, e, t and so on and repeats after 26 letters. The
  // largest product, 199999 * 7919, is about 1.58 billion and still fits an int.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
  // After name, data and encoding come the folder flag, the link flag and the modification time.
  // The last file has no entries for deep/ and deep/er/, so the job has to create these folders
  // itself.
  const std::string archive = BuildZip({
      {"top/", "", Enc::kUtf8, true, false, 1500000000},
      {"top/big.txt", big, Enc::kUtf8, false, false, 1500000100},
      {"top/empty.txt", "", Enc::kUtf8, false, false, 1500000200},
      {"deep/er/file.txt", "no folder entries", Enc::kUtf8, false, false, 1500000300},
  });
  ASSERT_TRUE(UnzipFile(WriteArchive("c.zip", archive)).succeeded);
  EXPECT_EQ(ReadFileOr(m_dest + "/top/big.txt"), big);
  EXPECT_EQ(ReadFileOr(m_dest + "/top/empty.txt"), "");
  EXPECT_EQ(ReadFileOr(m_dest + "/deep/er/file.txt"), "no folder entries");
  struct stat st;
  ASSERT_EQ(stat((m_dest + "/top/big.txt").c_str(), &st), 0);
  // The time can be compared exactly because the values are even: the DOS times of a ZIP file
  // count in steps of two seconds.
  EXPECT_EQ(st.st_mtime, 1500000100);
  ASSERT_EQ(stat((m_dest + "/top/empty.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1500000200);
  // No temporary file is left next to what was written.
  size_t files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(m_dest)) {
    // Adds 1 for a regular file and 0 for a folder, which gives 3 for big.txt, empty.txt and
    // file.txt. A leftover temporary file would raise the sum even if its name did not begin with
    // ".sarvo".
    files += e.is_regular_file();
    EXPECT_EQ(e.path().filename().string().rfind(".sarvo", 0), std::string::npos);
  }
  EXPECT_EQ(files, 3u);
}

// An archive from another writer: python3's zipfile streaming to a
// non-seekable output (sizes in data descriptors after the data, bit 3).
TEST_F(ZipPluginTest, ArchiveFromAStreamingWriter) {
  if (FindProgram("python3").empty()) GTEST_SKIP() << "needs python3";
  const std::string script = m_tmp.path() + "/make.py";
  const std::string archive = m_tmp.path() + "/streamed.zip";
  // Out offers write but no seeking, so zipfile cannot go back to fill in the sizes and puts them
  // after the data. Byte 6 of the local header is the low byte of the flags and 8 is its bit 3. If
  // Python did not set it, the assert ends the script with an error and the RunProgram check
  // fails, instead of the test passing on an ordinary archive.
  WriteFile(script,
            "import io, sys, zipfile\n"
            "class Out(io.RawIOBase):\n"
            "    def __init__(self): self.data = bytearray()\n"
            "    def writable(self): return True\n"
            "    def write(self, b): self.data += b; return len(b)\n"
            "out = Out()\n"
            "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    z.writestr(zipfile.ZipInfo('py/streamed.txt', (2020, 1, 2, 3, 4, 6)),\n"
            "               b'streamed ' * 5000)\n"
            "    z.writestr(zipfile.ZipInfo('py/\\u00e9.txt', (2020, 1, 2, 3, 4, 6)), b'e')\n"
            "assert out.data[6] & 8, 'no data descriptor'\n"
            "open(sys.argv[1], 'wb').write(out.data)\n");
  ASSERT_EQ(RunProgram({"python3", script, archive}), 0);
  ASSERT_TRUE(UnzipFile(archive).succeeded);
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += "streamed ";
  EXPECT_EQ(ReadFileOr(m_dest + "/py/streamed.txt"), expected);
  EXPECT_EQ(ReadFileOr(m_dest + "/py/\xC3\xA9.txt"), "e");
  // DOS times carry no zone: the local time of the writer.
  tm when{};
  // tm counts years from 1900 and months from 0, so 120 and 0 mean January 2020.
  when.tm_year = 120;
  when.tm_mon = 0;
  when.tm_mday = 2;
  when.tm_hour = 3;
  when.tm_min = 4;
  when.tm_sec = 6;
  // Lets mktime work out whether summer time applied on that date in the zone the test runs in.
  when.tm_isdst = -1;
  struct stat st;
  ASSERT_EQ(stat((m_dest + "/py/streamed.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, mktime(&when));
}

// Names flagged UTF-8 are UTF-8; the others are in the code page setting.
TEST_F(ZipPluginTest, EntryNameEncodings) {
  // stored holds the raw name bytes in the archive, expected the UTF-8 name on disk. The byte FC
  // shows the setting at work: it is u-umlaut in CP1252 but a superscript n in CP437. Some
  // literals are split because a hex escape takes in every hex digit that follows: "\x81" "ber"
  // written in one piece would read on into the b and the e.
  struct Row {
    const char* what;
    const char* code_page;  // SARVO_ZIP_CODEPAGE, null for the default
    std::string stored;
    Enc encoding;
    std::string expected;
  } rows[] = {
      {"UTF-8 flag", nullptr, "Gr\xC3\xBC\xC3\x9F" "e/\xE3\x83\x95.txt", Enc::kUtf8,
       "Gr\xC3\xBC\xC3\x9F" "e/\xE3\x83\x95.txt"},
      {"CP437 default", nullptr, "\x81" "ber.txt", Enc::kCp437, "\xC3\xBC" "ber.txt"},
      {"UTF-8 bytes without the flag are CP437", nullptr, "\xC3\xBC.txt", Enc::kCp437,
       "\xE2\x94\x9C\xE2\x95\x9D.txt"},
      {"code page setting", "CP1252", "\xFC.txt", Enc::kCp437, "\xC3\xBC.txt"},
      {"unknown code page falls back to CP437", "NO-SUCH-PAGE", "\xFC.txt", Enc::kCp437,
       "\xE2\x81\xBF.txt"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The variable belongs to the process and outlasts a row, so rows that want the default have
    // to remove it.
    if (row.code_page) {
      setenv("SARVO_ZIP_CODEPAGE", row.code_page, 1);
    } else {
      unsetenv("SARVO_ZIP_CODEPAGE");
    }
    CallbackRecorder progress;
    const std::string dest = m_tmp.path() + "/n" + std::to_string(n++);
    std::string archive;
    if (row.encoding == Enc::kUtf8) {
      archive = BuildZip({{row.stored, "x", row.encoding}});
    } else {
      // libzip refuses to store bytes that are valid UTF-8 as a CP437 name:
      // store an ASCII name of the same length (no UTF-8 flag) and put the
      // bytes in its place.
      const std::string placeholder(row.stored.size(), 'Q');
      archive = BuildZip({{placeholder, "x", row.encoding}});
      // The name stands in the local header and again in the central directory, so the loop
      // replaces until none is left. For the byte FC with ".txt" the placeholder is QQQQQ, five
      // bytes for five, which keeps all lengths and offsets right. The checksum covers the data
      // and not the name, so it stays valid as well.
      for (size_t at; (at = archive.find(placeholder)) != std::string::npos;) {
        archive.replace(at, placeholder.size(), row.stored);
      }
    }
    EXPECT_TRUE(UnzipFile(WriteArchive("names.zip", archive), 0, false, &progress, dest)
                    .succeeded);
    EXPECT_EQ(ReadFileOr(dest + "/" + row.expected), "x");
    // Script sees the same name.
    VARIANT name = progress.Arg(0, 0);
    EXPECT_EQ(Text(name), Utf8ToUtf16(row.expected));
    VariantClear(&name);
  }
  // Later tests in this process expect the default code page.
  unsetenv("SARVO_ZIP_CODEPAGE");
}

// The entries are handled in archive order: a.txt is written, then the job meets the existing
// b.txt and stops there.
TEST_F(ZipPluginTest, ExistingFilesKeptUnlessOverWrite) {
  const std::string archive = BuildZip({{"a.txt", "new a"}, {"b.txt", "new b"}});
  const std::string path = WriteArchive("e.zip", archive);
  mkdir(m_dest.c_str(), 0700);
  WriteFile(m_dest + "/b.txt", "old b");

  JobEnd end = UnzipFile(path);
  EXPECT_TRUE(end.failed);
  EXPECT_EQ(end.error, kExists);
  EXPECT_EQ(ReadFileOr(m_dest + "/a.txt"), "new a") << "written before the failure: kept";
  EXPECT_EQ(ReadFileOr(m_dest + "/b.txt"), "old b");
  EXPECT_TRUE(Exists(m_dest)) << "a folder that existed is not deleted";

  // A hard link to the existing file is replaced, not written through.
  ASSERT_EQ(link((m_dest + "/b.txt").c_str(), (m_outside + "/b-link").c_str()), 0);
  // With overWrite the new file takes over the name b.txt and the old data is left alone. The
  // second link still leads to the old data, so "old b" there shows that the file was not opened
  // and rewritten in place.
  end = UnzipFile(path, 0, true);
  EXPECT_TRUE(end.succeeded);
  EXPECT_EQ(ReadFileOr(m_dest + "/b.txt"), "new b");
  EXPECT_EQ(ReadFileOr(m_outside + "/b-link"), "old b");
}

// Entries that would write outside the destination are refused; nothing
// is written outside.
TEST_F(ZipPluginTest, EscapingEntriesRefused) {
  const std::string victim = m_outside + "/victim.txt";
  // prepare plants a link in the destination before the job starts, null plants nothing. The
  // planted file link is tried with and without overWrite: permission to replace files does not
  // extend to links, and without it the answer is still E_FAIL, not the error for an existing
  // file.
  struct Row {
    const char* what;
    std::vector<ZipEntrySpec> entries;
    std::function<void(const std::string& dest)> prepare;
    bool overwrite;
  } rows[] = {
      {"parent component", {{"../escaped.txt", "x"}}, nullptr, false},
      {"parent deeper", {{"a/../../escaped.txt", "x"}}, nullptr, false},
      {"backslash parent", {{"..\\escaped.txt", "x"}}, nullptr, false},
      {"absolute", {{m_outside + "/escaped.txt", "x"}}, nullptr, false},
      {"link entry", {{"escaped.txt", m_outside + "/victim.txt", Enc::kUtf8, false, true}},
       nullptr, false},
      {"link entry then a file through it",
       {{"d", m_outside, Enc::kUtf8, false, true}, {"d/escaped.txt", "x"}}, nullptr, false},
      {"existing link as the file",
       {{"f.txt", "x"}},
       [&](const std::string& dest) { symlink(victim.c_str(), (dest + "/f.txt").c_str()); },
       true},
      {"existing link as the file, no overWrite",
       {{"f.txt", "x"}},
       [&](const std::string& dest) { symlink(victim.c_str(), (dest + "/f.txt").c_str()); },
       false},
      {"existing link as a parent folder",
       {{"d/escaped.txt", "x"}},
       [&](const std::string& dest) { symlink(m_outside.c_str(), (dest + "/d").c_str()); },
       true},
      {"existing link as a folder entry",
       {{"d/", "", Enc::kUtf8, true}},
       [&](const std::string& dest) { symlink(m_outside.c_str(), (dest + "/d").c_str()); },
       false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Written again for each row, so that damage done in one row cannot show up in the next.
    WriteFile(victim, "victim");
    const std::string dest = m_tmp.path() + "/s" + std::to_string(n++);
    mkdir(dest.c_str(), 0700);
    if (row.prepare) row.prepare(dest);
    JobEnd end = UnzipFile(WriteArchive("slip.zip", BuildZip(row.entries)), 0, row.overwrite,
                           nullptr, dest);
    EXPECT_TRUE(end.failed);
    EXPECT_EQ(end.error, E_FAIL);
    EXPECT_EQ(ReadFileOr(victim), "victim");
    // The places where an entry could have landed: the outside folder for the absolute name and
    // the folder links, the parent of dest for the ".." names, and dest itself for the link entry.
    EXPECT_FALSE(Exists(m_outside + "/escaped.txt"));
    EXPECT_FALSE(Exists(m_tmp.path() + "/escaped.txt"));
    EXPECT_FALSE(Exists(dest + "/escaped.txt"));
  }
}

// Damaged archives fail cleanly (and under the sanitizers, without reading
// outside the file).
TEST_F(ZipPluginTest, DamagedArchives) {
  // Noise hardly compresses, so the archive stays long enough for the cut from 40 to 400 and the
  // patch more than 500 bytes in.
  const std::vector<uint8_t> noise = PseudoRandomBytes(100000, 7);
  const std::string data(noise.begin(), noise.end());
  const std::string good = BuildZip({{"file.bin", data}});
  // Without a comment the end record is the last 22 bytes of the file. The assertion makes sure of
  // it, since the patches below count from this place.
  const size_t end_record = good.size() - 22;
  ASSERT_EQ(good.compare(end_record, 4, "PK\x05\x06"), 0);
  // Replaces bytes one for one, so the length and everything that is not patched stay as in the
  // good archive.
  auto patched = [&](size_t at, const std::string& bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // In the end record the directory size is at 12 and its offset at 16, low byte first: F0 FF FF
  // FF is 0xFFFFFFF0, and 00 00 01 00 is 65536. 30 + 8 + 500 passes the fixed local header and the
  // name "file.bin" and lands in the data. The cut drops 360 bytes, so the recorded directory
  // offset is 360 too high.
  struct Row {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"end record cut short", good.substr(0, good.size() - 10)},
      {"archive cut in its data", good.substr(0, 40) + good.substr(400)},
      {"directory offset before the file", patched(end_record + 16, "\xF0\xFF\xFF\xFF")},
      {"directory size past its end record",
       patched(end_record + 12, std::string("\x00\x00\x01\x00", 4))},
      {"damaged compressed data", patched(30 + 8 + 500, std::string(64, '\x55'))},
      {"not an archive", std::string(1000, 'P')},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string dest = m_tmp.path() + "/x" + std::to_string(n++);
    JobEnd end = UnzipFile(WriteArchive("bad.zip", row.bytes), 0, false, nullptr, dest);
    EXPECT_TRUE(end.failed);
    EXPECT_EQ(end.error, E_FAIL);
    EXPECT_FALSE(Exists(dest)) << "created by the job, removed with what it held";
  }
}

TEST_F(ZipPluginTest, ArchiveSearchIsBounded) {
  // End records whose fields point outside what was read: no archive.
  auto locate = [](const std::string& bytes, int64_t index, shell::ArchiveSpan* span) {
    shell::ArchiveReader read = [&bytes](uint64_t offset, void* out, size_t count) {
      // Comparing count with what is left after offset avoids the sum offset + count, which could
      // wrap around for a huge offset taken from a bad record. Any request beyond the bytes fails
      // the test, even if the search would go on to return the right answer.
      if (offset > bytes.size() || count > bytes.size() - offset) {
        ADD_FAILURE() << "read past the end";
        return false;
      }
      memcpy(out, bytes.data() + offset, count);
      return true;
    };
    return shell::LocateArchive(read, bytes.size(), index, span);
  };
  std::string record("PK\x05\x06", 4);
  // 4 signature bytes and 18 zeros make the smallest archive of 22 bytes: no entries, and a
  // directory of size 0 at offset 0.
  record += std::string(18, '\0');
  shell::ArchiveSpan span;
  EXPECT_EQ(locate(record, 0, &span), S_OK) << "an empty archive";
  EXPECT_EQ(span.start, 0u);
  EXPECT_EQ(span.length, 22u);
  // One byte short of a whole record.
  EXPECT_EQ(locate(record.substr(0, 21), 0, &span), E_FAIL);
  EXPECT_EQ(locate(std::string("PK\x05\x06", 4), 0, &span), E_FAIL) << "signature only";
  std::string underflow = std::string(10, 'x') + record;
  // The archive would begin at 10 - 0 - 11 = -1, in front of the file. In unsigned arithmetic this
  // would wrap to a huge start, so it has to be refused before subtracting.
  underflow[10 + 16] = 11;  // directory offset 11 > 10 bytes before the record
  EXPECT_EQ(locate(underflow, 0, &span), E_FAIL);
  EXPECT_EQ(locate(record, -1, &span), E_INVALIDARG);
  // The one record starts at 0, so no bytes are left in which an earlier archive could end.
  EXPECT_EQ(locate(record, 1, &span), E_FAIL);
  // A comment is part of the archive; the record is found before it.
  std::string commented = record;
  // Byte 20 is the low byte of the comment length. The span then covers 22 + 5 = 27 bytes.
  commented[20] = 5;
  commented += "hello";
  ASSERT_EQ(locate(commented, 0, &span), S_OK);
  EXPECT_EQ(span.length, 27u);
}

TEST_F(ZipPluginTest, ProgressReportsAndSkips) {
  const std::string archive = BuildZip({{"keep.txt", "kept"}, {"skip.txt", "skipped"},
                                        {"also.txt", "also kept"}});
  CallbackRecorder progress([](const std::vector<VARIANT>& args) {
    VARIANT answer;
    VariantInit(&answer);
    // The call with one argument asks whether to take the entry. The number 0 skips it and goes
    // on, while an empty answer accepts it; the boolean false means something else and stops the
    // job, as ProgressStops shows.
    if (args.size() == 1 && Text(args[0]) == u"skip.txt") answer = MakeI4Variant(0);
    return answer;
  });
  CObject* options = NewOptions();
  Put(options, u"src", Str(WriteArchive("p.zip", archive)));
  Put(options, u"dest", Str(m_dest));
  Put(options, u"progress", MakeDispatchVariant(Ref(&progress)));
  Put(options, u"context", Str("ctx"));
  ASSERT_TRUE(Run(u"unzip", options).succeeded);
  EXPECT_EQ(ReadFileOr(m_dest + "/keep.txt"), "kept");
  EXPECT_FALSE(Exists(m_dest + "/skip.txt"));
  EXPECT_EQ(ReadFileOr(m_dest + "/also.txt"), "also kept");
  EXPECT_TRUE(progress.AllOnThread(std::this_thread::get_id())) << "callbacks on the UI thread";
  // Calls: name; name, total, written, context; ... The total counts every
  // file, skipped ones too; written only what was written.
  std::vector<std::u16string> names;
  uint32_t last_written = 0;
  for (size_t i = 0; i < progress.count(); ++i) {
    VARIANT name = progress.Arg(i, 0);
    if (progress.ArgCount(i) == 1) {
      names.push_back(Text(name));
    } else {
      ASSERT_EQ(progress.ArgCount(i), 4u);
      VARIANT total = progress.Arg(i, 1);
      VARIANT written = progress.Arg(i, 2);
      VARIANT context = progress.Arg(i, 3);
      EXPECT_EQ(total.vt, VT_UI4);
      // "kept", "skipped" and "also kept" make 4 + 7 + 9 = 20. The written count ends at 13,
      // because the 7 bytes of the skipped file are not added.
      EXPECT_EQ(total.ulVal, 4u + 7u + 9u);
      EXPECT_EQ(written.vt, VT_UI4);
      // Overwritten at each block report, so after the loop it holds the final figure.
      last_written = written.ulVal;
      EXPECT_EQ(Text(context), u"ctx");
      VariantClear(&context);
    }
    VariantClear(&name);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"keep.txt", u"skip.txt", u"also.txt"}));
  EXPECT_EQ(last_written, 4u + 9u);
  VARIANT context = m_success.Arg(0, 0);
  EXPECT_EQ(Text(context), u"ctx") << "success(context)";
  VariantClear(&context);
}

TEST_F(ZipPluginTest, ProgressStops) {
  const std::string archive = BuildZip({{"a.txt", "aaa"}, {"b.txt", "bbb"}, {"c.txt", "ccc"}});
  const std::string path = WriteArchive("stop.zip", archive);
  // The same answer, false, gives different errors depending on the call: E_ABORT when it refuses
  // the entry in advance, E_FAIL when it breaks off after data has been written.
  struct Row {
    const char* what;
    bool per_entry;  // false from the call before an entry, else after a block
    HRESULT error;
  } rows[] = {{"before an entry", true, E_ABORT}, {"after a block", false, E_FAIL}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CallbackRecorder progress([&row](const std::vector<VARIANT>& args) {
      VARIANT answer;
      VariantInit(&answer);
      const bool entry_call = args.size() == 1;
      // Both kinds of call pass the name first, so the number of arguments tells them apart. a.txt
      // goes through untouched, and the job has one finished file by the time it stops.
      if (Text(args[0]) == u"b.txt" && entry_call == row.per_entry) {
        answer = MakeBoolVariant(false);
      }
      return answer;
    });
    const std::string existing = m_tmp.path() + "/keep" + std::to_string(n);
    const std::string created = m_tmp.path() + "/new" + std::to_string(n++);
    mkdir(existing.c_str(), 0700);
    JobEnd end = UnzipFile(path, 0, false, &progress, existing);
    EXPECT_TRUE(end.failed);
    EXPECT_EQ(end.error, row.error);
    EXPECT_EQ(ReadFileOr(existing + "/a.txt"), "aaa");
    EXPECT_FALSE(Exists(existing + "/b.txt")) << "a stopped file is not left half-written";
    EXPECT_FALSE(Exists(existing + "/c.txt"));
    // Counts the entries of the folder: a.txt and nothing else, so no temporary file of the
    // stopped entry is left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(existing),
                            std::filesystem::directory_iterator()),
              1);
    // The callback keeps no state between calls, so the same recorder stops the second job at the
    // same place.
    end = UnzipFile(path, 0, false, &progress, created);
    EXPECT_EQ(end.error, row.error);
    EXPECT_FALSE(Exists(created)) << "the folder the job made goes again";
  }
}

// "buffer"/"length": the bytes are copied during the call, so the caller
// may reuse its memory at once.
TEST_F(ZipPluginTest, UnzipFromMemory) {
  std::string archive = BuildZip({{"mem.txt", "from memory"}});
  const std::string expected = archive;
  CObject* options = NewOptions();
  VARIANT buffer;
  VariantInit(&buffer);
  // A bare pointer with no length of its own, which is why "length" goes along with it.
  buffer.vt = VT_PTR;
  buffer.byref = archive.data();
  // Set directly and not through the helper, since this value owns nothing that would have to be
  // cleared.
  options->Put(u"buffer", buffer);
  Put(options, u"length", MakeI4Variant(static_cast<int32_t>(archive.size())));
  Put(options, u"dest", Str("relative-dest"));  // resolved against the page
  IDispatch* plugin = NewPlugin();
  const size_t before = m_success.count();
  // Run is no use here: it would pump until the job ends, and the buffer has to be wiped between
  // the call and the first callback.
  ASSERT_EQ(Call(plugin, u"unzip", {MakeDispatchVariant(options)}), S_OK);
  memset(archive.data(), 0, archive.size());  // before the worker could read it
  archive.clear();
  archive.shrink_to_fit();
  while (m_success.count() + m_fail.count() == before) m_ui.Pump(50);
  while (m_success.refs() > 1 || m_fail.refs() > 1) m_ui.Pump(50);
  plugin->Release();
  EXPECT_EQ(m_success.count(), before + 1);
  EXPECT_EQ(ReadFileOr(m_tmp.path() + "/relative-dest/mem.txt"), "from memory");

  // Missing pieces fail through the callback.
  options = NewOptions();
  Put(options, u"dest", Str(m_dest));
  // A length without a buffer, and no src either. The argument itself is a proper object, so the
  // call returns S_OK and E_INVALIDARG arrives through fail, unlike a wrong argument list.
  Put(options, u"length", MakeI4Variant(10));
  JobEnd end = Run(u"unzip", options);
  EXPECT_TRUE(end.failed);
  EXPECT_EQ(end.error, E_INVALIDARG);
}

TEST_F(ZipPluginTest, ZipAndUnzipRoundTrip) {
  const std::string tree = m_tmp.path() + "/tree";
  std::filesystem::create_directories(tree + "/sub/deeper");
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 23);
  WriteFile(tree + "/big.txt", big);
  WriteFile(tree + "/sub/deeper/x.txt", "x");
  WriteFile(tree + "/sub/\xC3\xA9t\xC3\xA9.txt", "summer");
  const std::string single = m_tmp.path() + "/single.txt";
  WriteFile(single, "alone");
  symlink("/etc/hostname", (tree + "/link").c_str());  // left out, not followed
  timespec times[2] = {{1400000000, 0}, {1400000000, 0}};
  // Gives big.txt a known time that cannot be mistaken for the time of the test run. It is even,
  // so it survives the two-second steps of the archive.
  utimensat(AT_FDCWD, (tree + "/big.txt").c_str(), times, 0);

  CallbackRecorder progress;
  CObject* options = NewOptions();
  IDispatch* list = nullptr;
  ASSERT_EQ(nwk::CreateObject(u"array", &list), S_OK);
  VARIANT item = Str(tree);
  // The array keeps its own copy of the item, so the local one is cleared after each push.
  static_cast<CArray*>(list)->Push(item);
  VariantClear(&item);
  item = Str("single.txt");  // relative to the page
  static_cast<CArray*>(list)->Push(item);
  VariantClear(&item);
  // Hands over the only reference to the list, so there is no Ref here and no release later.
  Put(options, u"src", MakeDispatchVariant(list));
  const std::string archive = m_tmp.path() + "/out.zip";
  Put(options, u"dest", Str(archive));
  Put(options, u"progress", MakeDispatchVariant(Ref(&progress)));
  ASSERT_TRUE(Run(u"zip", options).succeeded);

  // Progress: (file, total, processed, context) as 64-bit numbers.
  ASSERT_GT(progress.count(), 0u);
  VARIANT total = progress.Arg(progress.count() - 1, 1);
  VARIANT done = progress.Arg(progress.count() - 1, 2);
  EXPECT_EQ(total.vt, VT_I8);
  // 300000 for big.txt, 1 for "x", 6 for "summer" and 5 for "alone", together 300012. The link
  // adds nothing. The last report has to reach this total exactly.
  EXPECT_EQ(total.llVal, static_cast<int64_t>(big.size() + 1 + 6 + 5));
  EXPECT_EQ(done.vt, VT_I8);
  EXPECT_EQ(done.llVal, total.llVal);

  // Entries start with the folder's name; files are deflated.
  int error = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(za, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    names.push_back(zip_get_name(za, i, 0));
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    if (names.back() == "tree/big.txt") {
      EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    }
  }
  // Closes the archive without writing anything back.
  zip_discard(za);
  // The order is part of the check: a folder comes before its contents, names within a folder are
  // in byte order, and the sources keep the order of the list. The order in which the file system
  // lists a folder must not show through.
  EXPECT_EQ(names, (std::vector<std::string>{"tree/", "tree/big.txt", "tree/sub/",
                                             "tree/sub/deeper/", "tree/sub/deeper/x.txt",
                                             "tree/sub/\xC3\xA9t\xC3\xA9.txt", "single.txt"}));

  ASSERT_TRUE(UnzipFile(archive).succeeded);
  EXPECT_EQ(ReadFileOr(m_dest + "/tree/big.txt"), big);
  EXPECT_EQ(ReadFileOr(m_dest + "/tree/sub/\xC3\xA9t\xC3\xA9.txt"), "summer");
  EXPECT_EQ(ReadFileOr(m_dest + "/single.txt"), "alone");
  EXPECT_FALSE(Exists(m_dest + "/tree/link"));
  struct stat st;
  ASSERT_EQ(stat((m_dest + "/tree/big.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1400000000);
}

TEST_F(ZipPluginTest, ZipFailures) {
  const std::string file = m_tmp.path() + "/in.txt";
  WriteFile(file, std::string(200000, 'z'));
  const std::string existing = m_tmp.path() + "/existing.zip";
  WriteFile(existing, "old archive");
  const std::string fresh = m_tmp.path() + "/fresh.zip";

  // Each call builds new options, because Run uses up the object it is given.
  auto zip = [&](const std::string& src, const std::string& dest, bool overwrite,
                 IDispatch* progress) {
    CObject* options = NewOptions();
    Put(options, u"src", Str(src));
    Put(options, u"dest", Str(dest));
    if (overwrite) Put(options, u"overWrite", MakeBoolVariant(true));
    if (progress) Put(options, u"progress", MakeDispatchVariant(Ref(progress)));
    return Run(u"zip", options);
  };
  // Without overWrite the existing archive is refused and keeps its contents.
  JobEnd end = zip(file, existing, false, nullptr);
  EXPECT_EQ(end.error, kExists);
  EXPECT_EQ(ReadFileOr(existing), "old archive");

  end = zip(m_tmp.path() + "/no-such-file", fresh, false, nullptr);
  EXPECT_EQ(end.error, E_FAIL);
  EXPECT_FALSE(Exists(fresh));

  // Answers false to every call, so the job should end at its first report.
  CallbackRecorder stop([](const std::vector<VARIANT>&) { return MakeBoolVariant(false); });
  end = zip(file, existing, true, &stop);
  EXPECT_EQ(end.error, E_FAIL);
  EXPECT_EQ(stop.count(), 1u) << "nothing more after the stop";
  EXPECT_EQ(ReadFileOr(existing), "old archive") << "replaced only when complete";
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(m_tmp.path())) {
    // The dot at the end matters: it leaves out existing.zip itself and counts just names that
    // continue after it, as a temporary file beside the target would.
    entries += e.path().filename().string().find("existing.zip.") == 0;
  }
  EXPECT_EQ(entries, 0u) << "no temporary file left";

  // The same job without the stop, which shows that the old archive survived because of the stop
  // and not because overWrite had no effect.
  end = zip(file, existing, true, nullptr);
  EXPECT_TRUE(end.succeeded);
  EXPECT_NE(ReadFileOr(existing), "old archive");

  CObject* options = NewOptions();
  Put(options, u"src", Str(file));
  Put(options, u"dest", MakeI4Variant(3));
  end = Run(u"zip", options);
  EXPECT_EQ(end.error, E_FAIL) << "dest neither a path nor a stream";
}

TEST_F(ZipPluginTest, ZipIntoStream) {
  const std::string file = m_tmp.path() + "/s.txt";
  WriteFile(file, "to a stream");
  // Lives on the stack, so the job has to drop its reference before the test returns; the loop
  // further down waits for that.
  MemoryStream stream;
  CObject* options = NewOptions();
  Put(options, u"src", Str(file));
  // An object in dest in place of a string makes the job write to a stream.
  Put(options, u"dest", MakeDispatchVariant(Ref(&stream)));
  ASSERT_TRUE(Run(u"zip", options).succeeded);
  EXPECT_FALSE(stream.written_off_ui) << "the stream is written on the UI thread";
  while (stream.refs() > 1) m_ui.Pump(50);
  EXPECT_EQ(stream.refs(), 1u);
  // Unpacking the collected bytes proves that the stream received a whole archive, in the right
  // order.
  ASSERT_TRUE(UnzipFile(WriteArchive("from-stream.zip", stream.data())).succeeded);
  EXPECT_EQ(ReadFileOr(m_dest + "/s.txt"), "to a stream");
}

// At quit the UI thread stops serving calls: a worker waiting on a callback
// gets an error, ends, and is joined; nothing hangs.
TEST_F(ZipPluginTest, QuitWhileAJobWaits) {
  const std::string path = WriteArchive("q.zip", BuildZip({{"a.txt", "a"}, {"b.txt", "b"}}));
  CallbackRecorder progress;
  CObject* options = NewOptions();
  Put(options, u"src", Str(path));
  Put(options, u"dest", Str(m_dest));
  Put(options, u"progress", MakeDispatchVariant(Ref(&progress)));
  IDispatch* plugin = NewPlugin();
  // Returns as soon as the job is started; the work goes on in the worker, which soon needs an
  // answer from this thread.
  ASSERT_EQ(Call(plugin, u"unzip", {MakeDispatchVariant(options)}), S_OK);
  plugin->Release();
  m_ui.Shutdown();  // without pumping: the first progress call is pending
  EXPECT_EQ(progress.count(), 0u);
  EXPECT_EQ(m_success.count() + m_fail.count(), 0u);
  EXPECT_EQ(progress.refs(), 1u) << "released by the worker once the UI thread was gone";
  EXPECT_EQ(m_fail.refs(), 1u);
  // The question about a.txt was not answered, so the entry must not have been written.
  EXPECT_FALSE(Exists(m_dest + "/a.txt"));
}

// Start-up's way: no core, native callbacks that are called directly from
// the worker and signal an event the main thread waits on.
TEST_F(ZipPluginTest, StartUpExtractionWithoutDispatcher) {
  // A real program image (this test's own) with the bundle appended.
  const std::string program = m_tmp.path() + "/program";
  // A real executable puts the archive search in front of arbitrary bytes, in which pieces of ZIP
  // signatures may well occur, unlike the uniform filler used above.
  WriteFile(program, ReadFileOr("/proc/self/exe") + BuildZip({{"resource/index.html", "<p>"}}));
  std::mutex mutex;
  std::condition_variable signalled;
  bool done = false;
  bool success = false;
  // Makes one recorder for each outcome, both reporting into the same variables. They run on the
  // worker, so success and done are set under the mutex, with success first: whoever sees done
  // also sees the right result.
  auto make = [&](bool is_success) {
    return new CallbackRecorder([&, is_success](const std::vector<VARIANT>&) {
      std::lock_guard<std::mutex> lock(mutex);
      success = is_success;
      done = true;
      signalled.notify_all();
      VARIANT v;
      VariantInit(&v);
      return v;
    });
  };
  std::unique_ptr<CallbackRecorder> ok(make(true)), failed(make(false));
  IPlugin* plugin = nullptr;
  ASSERT_EQ(CreateZipPlugin(IID_IPlugin, reinterpret_cast<void**>(&plugin)), S_OK);
  IDispatch* dispatch = nullptr;
  plugin->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  // Initialize is left out on purpose, so the plug-in has no core and no UI thread to send
  // callbacks to. Run would not do here either, as it waits by pumping m_ui.
  plugin->Release();
  CObject* options = CObject::New();
  Put(options, u"src", Str(program));
  Put(options, u"dest", Str(m_dest));
  Put(options, u"success", MakeDispatchVariant(Ref(ok.get())));
  Put(options, u"fail", MakeDispatchVariant(Ref(failed.get())));
  ASSERT_EQ(Call(dispatch, u"unzip", {MakeDispatchVariant(options)}), S_OK);
  dispatch->Release();
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a callback that comes before the wait begins, which would otherwise be
    // missed, and it ignores spurious wake-ups.
    ASSERT_TRUE(signalled.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
  }
  EXPECT_TRUE(success);
  EXPECT_FALSE(ok->AllOnThread(std::this_thread::get_id())) << "called from the worker";
  EXPECT_EQ(ReadFileOr(m_dest + "/resource/index.html"), "<p>");
  // The recorders are deleted at the end of the test whatever their count. The worker may still
  // hold them just after the last callback, so the test waits until it has let go.
  while (ok->refs() > 1 || failed->refs() > 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The module build registers "minizip" through the plug-in loader.
TEST(ZipModuleTest, LoadsAsAPluginModule) {
  ASSERT_EQ(LoadPluginFile(SARVO_ZIP_MODULE), S_OK);
  // Loading the file registers its plug-in in the process-wide registry, where it is found by
  // name. The factory stored there is called with the same arguments as CreateZipPlugin in the
  // tests above.
  const PluginRegistration* reg = CPluginRegistry::Instance().Find(u"minizip");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->flags, kPluginFlagNewPerAccess);
  IPlugin* plugin = nullptr;
  ASSERT_EQ(reg->factory(IID_IPlugin, reinterpret_cast<void**>(&plugin)), S_OK);
  IDispatch* dispatch = nullptr;
  EXPECT_EQ(plugin->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  dispatch->Release();
  plugin->Release();
}

}  // namespace
}  // namespace sarvo::test
