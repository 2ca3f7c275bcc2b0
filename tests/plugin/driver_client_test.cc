// The plug-in's command records, captured at the socket byte for byte, and
// its reply handling and status mapping.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "common/utf.h"
#include "driver/base/byte_order.h"
#include "driver/crypto/md5.h"
#include "plugin/driver_client.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

using nwk::E_FAIL;
using nwk::E_INVALIDARG;
using nwk::HRESULT;
using nwk::S_OK;

// A control socket that records each request and answers with a reply the
// test chose (completion status, then data bytes).
class FakeDaemon {
 public:
  struct Request {
    uint32_t code, capacity;
    std::vector<uint8_t> record;
  };
  // Listening starts before the thread does, so a client can connect as soon as the constructor
  // returns. EXPECT is used because a failed ASSERT returns a value from the function, which a
  // constructor does not allow.
  FakeDaemon() {
    m_path = m_dir.path() + "/control";
    m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, m_path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(m_listen, 4), 0);
    m_thread = std::thread([this] { Serve(); });
  }
  // The shutdown wakes an accept that is still waiting. A thread already in recv leaves only when
  // the client's end closes, so the client has to be gone first; in the fixture m_client is
  // declared after m_daemon and is destroyed before it.
  ~FakeDaemon() {
    shutdown(m_listen, SHUT_RDWR);
    close(m_listen);
    m_thread.join();
  }
  const std::string& path() const { return m_path; }
  // Sets the completion status and the data of all later replies until the next change. It has no
  // effect while a responder is set.
  void Answer(NtStatus completion, std::vector<uint8_t> data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_completion = completion;
    m_data = std::move(data);
  }
  // Two statuses travel in a reply. This sends completion 0, for a request that was carried
  // through, and puts the command's own result in the first four data bytes, with extra after it.
  void AnswerResult(NtStatus result, std::vector<uint8_t> extra = {}) {
    std::vector<uint8_t> d(4);
    StoreLE32(d.data(), result);
    d.insert(d.end(), extra.begin(), extra.end());
    Answer(0, d);
  }
  // Replies made from each request (the data after the completion status);
  // replaces Answer's fixed reply.
  void Respond(std::function<std::vector<uint8_t>(const Request&)> responder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responder = std::move(responder);
  }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
  }
  // At least one request must have arrived, as back() on an empty vector is undefined.
  Request last() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.back();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
  }

 private:
  // Loops because recv may deliver less than asked. A closed connection counts as failure even
  // halfway through, so no partial record is stored.
  static bool ReadAll(int fd, void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n) {
      ssize_t k = recv(fd, b, n, 0);
      if (k <= 0) return false;
      b += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  // Serves a single connection, one request at a time, until the client closes it or a send fails.
  // A client that connected a second time would get no answer. The head holds three little-endian
  // words: code at 0, record length at 4, reply capacity at 8.
  void Serve() {
    int fd = accept(m_listen, nullptr, nullptr);
    if (fd < 0) return;
    for (;;) {
      uint8_t head[12];
      if (!ReadAll(fd, head, 12)) break;
      Request r{LoadLE32(head), LoadLE32(head + 8), std::vector<uint8_t>(LoadLE32(head + 4))};
      if (!ReadAll(fd, r.record.data(), r.record.size())) break;
      // Header and data in one send, built under the lock the test's
      // Answer takes.
      std::vector<uint8_t> out(8);
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stored before the reply is sent, so once a client call has its reply, last() and count()
        // already include the request.
        m_requests.push_back(r);
        // The responder runs with the lock held; calling requests(), last() or Answer() from
        // inside it would deadlock.
        const std::vector<uint8_t> data = m_responder ? m_responder(r) : m_data;
        StoreLE32(out.data(), m_responder ? 0 : m_completion);
        StoreLE32(out.data() + 4, static_cast<uint32_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
      }
      if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
        break;
      }
    }
    close(fd);
  }

  test::TempDir m_dir;
  std::string m_path;
  int m_listen = -1;
  std::thread m_thread;
  std::mutex m_mutex;
  NtStatus m_completion = 0;
  // Four zero bytes are result 0, so commands succeed before a test sets an answer.
  std::vector<uint8_t> m_data = {0, 0, 0, 0};
  std::function<std::vector<uint8_t>(const Request&)> m_responder;
  std::vector<Request> m_requests;
};

// Builds an 826-byte record with 3 in its first two bytes and the name as UTF-16LE from byte 2.
// The rest stays zero, so a byte the client writes where the test expects none shows up as a
// difference.
std::vector<uint8_t> Expected(const std::u16string& name) {
  std::vector<uint8_t> r(826, 0);
  StoreLE16(r.data(), 3);
  for (size_t i = 0; i < name.size(); ++i) StoreLE16(r.data() + 2 + 2 * i, name[i]);
  return r;
}

// Each test gets its own daemon and an opened client with /dev/sdb as its target, plus the keys
// derived from a password and from the empty one.
class DriverClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m_client.Open(), S_OK);
    ASSERT_EQ(m_client.SetTarget(u"/dev/sdb", nullptr, 0), S_OK);
    DerivePasswordKey(u"secret", m_key);
    DerivePasswordKey(u"", m_empty_key);
  }
  FakeDaemon m_daemon;
  CDriverClient m_client{m_daemon.path()};
  uint8_t m_key[16];
  uint8_t m_empty_key[16];
};

// Each case sends one command and lists only the fields it should set; the comparison covers the
// code, the reply capacity and the whole record. Partition commands start from the record that
// names /dev/sdb, while those for an image file or the trace replace it with a record naming their
// own path.
TEST_F(DriverClientTest, RecordsByteForByte) {
  // A header image goes after the record.
  std::vector<uint8_t> image = test::PseudoRandomBytes(32768, 5);
  struct Case {
    const char* what;
    std::function<HRESULT()> send;
    uint32_t code, capacity;
    std::function<void(std::vector<uint8_t>&)> fill;  // expected fields
  } cases[] = {
      {"InitDisk", [&] { return m_client.InitDisk(); }, kCodeInitDisk, 4, [](auto&) {}},
      {"MountPartition", [&] { return m_client.MountPartition(1 << 20, u'F', true, m_key); },
       kCodeMountPartition, 4,
       [&](auto& r) {
         // Fields follow each other without padding: the 8-byte start at 670 is followed by the
         // letter at 678, the key length at 680, the flag at 684 and the key at 688.
         StoreLE64(r.data() + 670, 1 << 20);
         StoreLE16(r.data() + 678, u'F');
         StoreLE32(r.data() + 680, 16);
         StoreLE32(r.data() + 684, 1);
         std::memcpy(r.data() + 688, m_key, 16);
       }},
      {"UnmountPartition", [&] { return m_client.UnmountPartition(0x123456789ULL); },
       kCodeUnmountPartition, 4, [](auto& r) { StoreLE64(r.data() + 602, 0x123456789ULL); }},
      {"AddPartition", [&] { return m_client.AddPartition(true, 1 << 20, 8 << 20, m_empty_key); },
       kCodeAddPartition, 4,
       [&](auto& r) {
         // The flag comes first here, which moves the start to 674 and the size to 682. Bytes 690
         // to 757 must stay zero, and the key's length and bytes follow from 758.
         StoreLE32(r.data() + 670, 1);
         StoreLE64(r.data() + 674, 1 << 20);
         StoreLE64(r.data() + 682, 8 << 20);
         StoreLE32(r.data() + 758, 16);
         std::memcpy(r.data() + 762, m_empty_key, 16);
       }},
      {"DeletePartition", [&] { return m_client.DeletePartition(false, 2 << 20); },
       kCodeDeletePartition, 4,
       [](auto& r) { StoreLE64(r.data() + 674, 2 << 20); }},
      {"ModifyPartPass", [&] { return m_client.ModifyPartPass(4096, m_key, m_empty_key); },
       kCodeModifyPartPass, 4,
       [&](auto& r) {
         // Each key takes a 4-byte length and a field of 64 bytes, so the second length sits at
         // 682 + 64 = 746 even though the first key fills only 16.
         StoreLE64(r.data() + 670, 4096);
         StoreLE32(r.data() + 678, 16);
         std::memcpy(r.data() + 682, m_key, 16);
         StoreLE32(r.data() + 746, 16);
         std::memcpy(r.data() + 750, m_empty_key, 16);
       }},
      {"ModifyVolumeName", [&] { return m_client.ModifyVolumeName(4096, u"Vol"); },
       kCodeModifyVolumeName, 4,
       [](auto& r) {
         StoreLE64(r.data() + 670, 4096);
         StoreLE16(r.data() + 678, u'V');
         StoreLE16(r.data() + 680, u'o');
         StoreLE16(r.data() + 682, u'l');
       }},
      {"RestoreDisk", [&] { return m_client.RestoreDisk(true, false); }, kCodeRestoreDisk, 4,
       [](auto& r) { StoreLE32(r.data() + 670, 1); }},
      {"CreateSVF", [&] { return m_client.CreateSVF(u"/img/a.svf", m_key, 1 << 20); },
       kCodeCreateSVF, 4,
       [&](auto& r) {
         // The path takes the place of the device name. The key field from 606 is 64 bytes wide,
         // which puts the size at 670.
         r = Expected(u"/img/a.svf");
         StoreLE32(r.data() + 602, 16);
         std::memcpy(r.data() + 606, m_key, 16);
         StoreLE64(r.data() + 670, 1 << 20);
       }},
      {"MountSVF", [&] { return m_client.MountSVF(u"/img/a.svf", m_key, u'K', false); },
       kCodeMountSVF, 4,
       [&](auto& r) {
         r = Expected(u"/img/a.svf");
         StoreLE32(r.data() + 602, 16);
         std::memcpy(r.data() + 606, m_key, 16);
         StoreLE16(r.data() + 670, u'K');
       }},
      {"ChangeSVFPass", [&] { return m_client.ChangeSVFPass(u"/i.svf", m_key, m_empty_key); },
       kCodeChangeSVFPass, 4,
       [&](auto& r) {
         r = Expected(u"/i.svf");
         StoreLE32(r.data() + 602, 16);
         std::memcpy(r.data() + 606, m_key, 16);
         StoreLE32(r.data() + 670, 16);
         std::memcpy(r.data() + 674, m_empty_key, 16);
       }},
      {"RemoveSvf", [&] { return m_client.RemoveSvf(u"/i.svf", true); }, kCodeRemoveSvf, 4,
       [](auto& r) {
         r = Expected(u"/i.svf");
         StoreLE32(r.data() + 602, 1);
       }},
      {"SetTrace", [&] { return m_client.SetTrace(u"/tmp/SarvoDriverTrace.log", 0x30FF); },
       kCodeSetTrace, 4,
       [](auto& r) {
         r = Expected(u"/tmp/SarvoDriverTrace.log");
         StoreLE32(r.data() + 602, 0x30FF);
       }},
      {"SetTrace off", [&] { return m_client.SetTrace(u"", 0); }, kCodeSetTrace, 4,
       [](auto& r) { r = Expected(u""); }},
      {"RestoreHeaderVersion",
       [&] { return m_client.RestoreHeaderVersion(0x1122334455ULL, nullptr, false, nullptr); },
       kCodeRestoreHeaderVersion, 4 + 100 * 4 * 36,
       [](auto& r) { StoreLE64(r.data() + 670, 0x1122334455ULL); }},
      {"RestoreHeaderVersion with a password, confirmed",
       [&] { return m_client.RestoreHeaderVersion(7, m_key, true, nullptr); },
       kCodeRestoreHeaderVersion, 4 + 100 * 4 * 36,
       [&](auto& r) {
         // The first argument is at 670, the key's length and bytes from 678, and the confirmation
         // at 746. The case before this one sends no key and no confirmation, so those fields stay
         // zero. The reply capacity of 4 + 100 * 4 * 36 = 14404 is the result word and room for
         // 400 entries of 36 bytes.
         StoreLE64(r.data() + 670, 7);
         StoreLE32(r.data() + 678, 16);
         std::memcpy(r.data() + 682, m_key, 16);
         StoreLE32(r.data() + 746, 1);
       }},
      {"PutHeaderImage", [&] { return m_client.PutHeaderImage(image, m_key, false, nullptr); },
       kCodePutHeaderImage, 4 + 100 * 4 * 36,
       [&](auto& r) {
         StoreLE32(r.data() + 678, 16);
         std::memcpy(r.data() + 682, m_key, 16);
         // The image follows the fixed record, giving 826 + 32768 = 33594 bytes, and no field in
         // the record states its length.
         r.insert(r.end(), image.begin(), image.end());
       }},
  };
  for (const Case& c : cases) {
    m_daemon.AnswerResult(0);
    ASSERT_EQ(c.send(), S_OK) << c.what;
    auto expect = Expected(u"/dev/sdb");
    c.fill(expect);
    const auto got = m_daemon.last();
    EXPECT_EQ(got.code, c.code) << c.what;
    EXPECT_EQ(got.capacity, c.capacity) << c.what;
    EXPECT_EQ(test::ToHex(got.record), test::ToHex(expect)) << c.what;
  }
}

// On the first try the client asks for a fixed room: 4 bytes of result plus the entries. That is
// 100 entries of 10 bytes for mounted partitions (1004) and 4200 bytes for images, where 7 entries
// of 530 fit.
TEST_F(DriverClientTest, ListingsAndTheirCapacities) {
  std::vector<uint8_t> entries(2 * 10);
  StoreLE64(entries.data(), 1 << 20);
  StoreLE16(entries.data() + 8, u'F');
  StoreLE64(entries.data() + 10, 9 << 20);
  StoreLE16(entries.data() + 18, u'G');
  m_daemon.AnswerResult(0, entries);
  std::vector<MountedPartEntry> parts;
  ASSERT_EQ(m_client.QueryMountedPart(&parts), S_OK);
  EXPECT_EQ(m_daemon.last().capacity, 1004u);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].start, 9u << 20);
  EXPECT_EQ(parts[1].letter, u'G');

  m_daemon.AnswerResult(0, {});
  std::vector<uint8_t> infos;
  ASSERT_EQ(m_client.GetAllPartInfos(&infos), S_OK);
  EXPECT_EQ(m_daemon.last().capacity, 8404u);

  // An image entry is 530 bytes: 260 UTF-16 units of path, the letter at 520 and the size at 522.
  // The path ends at the first zero unit, so the two units written give /x.
  std::vector<uint8_t> svf(530, 0);
  StoreLE16(svf.data(), u'/');
  StoreLE16(svf.data() + 2, u'x');
  StoreLE16(svf.data() + 520, u'K');
  StoreLE64(svf.data() + 522, 1 << 20);
  m_daemon.AnswerResult(0, svf);
  std::vector<SvfInfoEntry> images;
  ASSERT_EQ(m_client.GetAllSvfInfos(&images), S_OK);
  EXPECT_EQ(m_daemon.last().capacity, 4204u);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].path, u"/x");
  EXPECT_EQ(images[0].letter, u'K');
  EXPECT_EQ(images[0].size, 1u << 20);

  std::vector<uint8_t> size(8);
  StoreLE64(size.data(), 3 << 20);
  m_daemon.AnswerResult(0, size);
  uint64_t bytes = 0;
  ASSERT_EQ(m_client.QuerySVFInfo(u"/x", m_key, &bytes), S_OK);
  EXPECT_EQ(m_daemon.last().capacity, 12u);
  EXPECT_EQ(bytes, 3u << 20);

  // Header versions: room for the current one and 16 earlier ones of 100
  // partitions each; the image: exactly 32 KiB or E_FAIL.
  m_daemon.AnswerResult(0, {1, 2, 3});
  std::vector<uint8_t> versions;
  ASSERT_EQ(m_client.ListHeaderVersions(nullptr, &versions), S_OK);
  EXPECT_EQ(m_daemon.last().capacity, 4u + 17 * (28 + 100 * 84));
  EXPECT_EQ(versions, (std::vector<uint8_t>{1, 2, 3}));
  m_daemon.AnswerResult(0, std::vector<uint8_t>(32768, 7));
  std::vector<uint8_t> image;
  ASSERT_EQ(m_client.GetHeaderImage(&image), S_OK);
  EXPECT_EQ(m_daemon.last().capacity, 4u + 32768);
  EXPECT_EQ(m_daemon.last().code, kCodeGetHeaderImage);
  EXPECT_EQ(image, std::vector<uint8_t>(32768, 7));
  // The daemon reports success, but 100 bytes are not a whole image, so the reply's length
  // decides.
  m_daemon.AnswerResult(0, std::vector<uint8_t>(100, 7));
  EXPECT_EQ(m_client.GetHeaderImage(&image), E_FAIL);
  EXPECT_EQ(m_client.PutHeaderImage(std::vector<uint8_t>(100), nullptr, false, nullptr),
            E_INVALIDARG);
  // A refused restore names its overlaps.
  std::vector<uint8_t> overlap(36, 9);
  // The failed call still fills overlaps from the bytes behind the result word, so a caller can
  // show what is in the way.
  m_daemon.AnswerResult(STATUS_CRYPT_LAYOUT_CONFLICT, overlap);
  std::vector<uint8_t> overlaps;
  EXPECT_EQ(m_client.RestoreHeaderVersion(3, nullptr, false, &overlaps),
            nwk::MakeHresult(STATUS_CRYPT_LAYOUT_CONFLICT));
  EXPECT_EQ(overlaps, overlap);
}

// The daemon refuses a listing that does not fit (no partial list): the
// client asks again with more room until every entry is there.
TEST_F(DriverClientTest, ListingsGrowUntilEveryEntryFits) {
  struct Case {
    const char* what;
    uint32_t entry_size, first_capacity;
    NtStatus too_small;
    size_t entries;
  } cases[] = {
      {"8 images (7 fit at first)", 530, 4200, STATUS_BUFFER_TOO_SMALL, 8},
      {"40 images", 530, 4200, STATUS_BUFFER_TOO_SMALL, 40},
      {"7 images", 530, 4200, STATUS_BUFFER_TOO_SMALL, 7},
      {"250 mounted partitions", 10, 1000, STATUS_BUFFER_OVERFLOW, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = m_daemon.requests().size();
    m_daemon.Respond([&c](const FakeDaemon::Request& r) {
      std::vector<uint8_t> reply(4);
      // The room is the capacity without the 4-byte result. At 4204 that is 4200 / 530 = 7 images,
      // so 8 are refused and the client has to ask again, while 7 pass at once.
      if ((r.capacity - 4) / c.entry_size < c.entries) {
        StoreLE32(reply.data(), c.too_small);
        return reply;
      }
      for (size_t i = 0; i < c.entries; ++i) {
        std::vector<uint8_t> entry(c.entry_size, 0);
        if (c.entry_size == 530) {
          StoreLE16(entry.data(), u'/');
          StoreLE16(entry.data() + 2, static_cast<uint16_t>(u'a' + i % 26));
          StoreLE16(entry.data() + 520, u'K');
          // Sizes rise by 1 MiB per entry, so the last one equals the entry count times 1 MiB and
          // shows that the tail of the list arrived.
          StoreLE64(entry.data() + 522, (i + 1) << 20);
        } else {
          StoreLE64(entry.data(), (i + 1) << 20);
          StoreLE16(entry.data() + 8, u'F');
        }
        reply.insert(reply.end(), entry.begin(), entry.end());
      }
      return reply;
    });
    size_t got = 0;
    uint64_t last_size = 0;
    if (c.entry_size == 530) {
      std::vector<SvfInfoEntry> images;
      ASSERT_EQ(m_client.GetAllSvfInfos(&images), S_OK);
      got = images.size();
      last_size = images.back().size;
    } else {
      std::vector<MountedPartEntry> parts;
      ASSERT_EQ(m_client.QueryMountedPart(&parts), S_OK);
      got = parts.size();
      last_size = parts.back().start;
    }
    EXPECT_EQ(got, c.entries);
    EXPECT_EQ(last_size, c.entries << 20);
    const auto requests = m_daemon.requests();
    EXPECT_EQ(requests[before].capacity, c.first_capacity + 4);
    // Each retry must ask for more than the one before; when the first request was enough, the
    // loop has nothing to do.
    for (size_t i = before + 1; i < requests.size(); ++i) {
      EXPECT_GT(requests[i].capacity, requests[i - 1].capacity);
    }
  }
  // A daemon that never finds the room enough: the client gives up at the
  // largest reply instead of asking for ever, and reports the failure.
  m_daemon.Respond([](const FakeDaemon::Request&) {
    std::vector<uint8_t> reply(4);
    StoreLE32(reply.data(), STATUS_BUFFER_TOO_SMALL);
    return reply;
  });
  std::vector<SvfInfoEntry> images;
  EXPECT_EQ(m_client.GetAllSvfInfos(&images), E_FAIL);
  EXPECT_LE(m_daemon.last().capacity, 1u << 20);
  // Another failure is not retried.
  const size_t before = m_daemon.requests().size();
  m_daemon.Respond([](const FakeDaemon::Request&) {
    std::vector<uint8_t> reply(4);
    StoreLE32(reply.data(), 0xC0000001);
    return reply;
  });
  EXPECT_EQ(m_client.GetAllSvfInfos(&images), E_FAIL);
  // Exactly one more request: this result, unlike the too-small ones, leads to no second try.
  EXPECT_EQ(m_daemon.requests().size(), before + 1);
}

TEST_F(DriverClientTest, RepliesAndStatusMapping) {
  // status is the command's result word and expect is what the caller gets. E00500FE is passed
  // through while E00500FF becomes E_FAIL, and 40050001 is mapped to a success code while its
  // neighbour 40050002 fails, so the table pins both borders.
  struct Case {
    NtStatus status;
    HRESULT expect;
  } cases[] = {
      {0, S_OK},
      {0xE0050005, nwk::MakeHresult(0xE0050005)},
      {0xE00500FE, nwk::MakeHresult(0xE00500FE)},
      {0xE00500FF, E_FAIL},
      {0xC000000D, E_INVALIDARG},
      {0xC0000017, nwk::E_OUTOFMEMORY},
      {0xC0000225, E_FAIL},
      {0xC0000001, E_FAIL},
      // Mounted after an unclean removal: a success of its own.
      {0x40050001, nwk::MakeHresult(0x00030100)},
      {0x40050002, E_FAIL},
  };
  for (const Case& c : cases) {
    m_daemon.AnswerResult(c.status);
    EXPECT_EQ(m_client.InitDisk(), c.expect) << std::hex << c.status;
  }
  // Five bytes to a fixed-size command: E_FAIL even with status 0.
  m_daemon.Answer(0, {0, 0, 0, 0, 0});
  EXPECT_EQ(m_client.InitDisk(), E_FAIL);
  // A refused request (no reply bytes): the Win32 error as an HRESULT.
  m_daemon.Answer(STATUS_INVALID_DEVICE_REQUEST, {});
  EXPECT_EQ(m_client.InitDisk(), nwk::MakeHresult(0x80070001));
  // A connection refused for its user's count: a text of its own.
  m_daemon.Answer(STATUS_TOO_MANY_SESSIONS, {});
  EXPECT_EQ(m_client.InitDisk(), nwk::MakeHresult(0x80070045));
  // The fake serves one connection only, so success here shows that the client kept it through the
  // failures above.
  m_daemon.AnswerResult(0);
  EXPECT_EQ(m_client.InitDisk(), S_OK);
  m_daemon.AnswerResult(0);
  EXPECT_TRUE(m_client.QueryCanUnload());
  EXPECT_EQ(test::ToHex(m_daemon.last().record), test::ToHex(Expected(u"")));
  m_daemon.AnswerResult(0xC0000001);
  EXPECT_FALSE(m_client.QueryCanUnload());
}

TEST(DriverClient, TargetLimitsAndMissingDaemon) {
  CDriverClient client("/nonexistent/socket");
  EXPECT_EQ(client.Open(), kErrorDriverNotReady);
  // The name field has 260 units and the last is kept for the zero, so 259 is the longest name
  // taken. The key field takes 64 bytes, so 65 are refused below.
  EXPECT_EQ(client.SetTarget(std::u16string(260, u'a'), nullptr, 0), E_FAIL);
  EXPECT_EQ(client.SetTarget(std::u16string(259, u'a'), nullptr, 0), S_OK);
  uint8_t key[65] = {};
  EXPECT_EQ(client.SetTarget(u"/dev/sdb", key, 65), E_FAIL);
  EXPECT_EQ(client.InitDisk(), kErrorDriverNotReady) << "nothing sent without the daemon";
}

// A name that does not fit its field is never cut to one that does (it
// would name another file): the command is not sent at all.
TEST_F(DriverClientTest, EveryPathFieldRefusesNamesThatDoNotFit) {
  const std::vector<std::pair<const char*, std::function<HRESULT(const std::u16string&)>>>
      commands = {
          {"CreateSVF", [&](const std::u16string& p) { return m_client.CreateSVF(p, m_key, 1 << 24); }},
          {"MountSVF", [&](const std::u16string& p) { return m_client.MountSVF(p, m_key, u'K', false); }},
          {"ChangeSVFPass",
           [&](const std::u16string& p) { return m_client.ChangeSVFPass(p, m_key, m_empty_key); }},
          {"RemoveSvf", [&](const std::u16string& p) { return m_client.RemoveSvf(p, false); }},
          {"QuerySVFInfo",
           [&](const std::u16string& p) {
             uint64_t size = 0;
             return m_client.QuerySVFInfo(p, m_key, &size);
           }},
          {"SetTrace", [&](const std::u16string& p) { return m_client.SetTrace(p, 0x30FF); }},
          {"SetTarget", [&](const std::u16string& p) { return m_client.SetTarget(p, nullptr, 0); }},
      };
  const std::u16string fits = u"/" + std::u16string(258, u'n');  // 259 units
  for (const auto& [name, send] : commands) {
    SCOPED_TRACE(name);
    // The third name has a zero unit inside; the explicit length 13 keeps it and the text after it
    // in the string. Read up to its zero, the field would name /tmp/a instead.
    for (const std::u16string& bad :
         {fits + u"x", fits + u"-important-notes.svf", std::u16string(u"/tmp/a\0/b.svf", 13)}) {
      const size_t before = m_daemon.count();
      EXPECT_EQ(send(bad), E_FAIL);
      EXPECT_EQ(m_daemon.count(), before) << "nothing is sent";
    }
    // SetTarget sends nothing itself, so there is no record to look at.
    if (std::string(name) == "SetTarget") continue;
    // Eight bytes follow the result because QuerySVFInfo expects a size. Other commands here
    // expect none, so the return value of send is not looked at; only the record matters.
    m_daemon.AnswerResult(0, std::vector<uint8_t>(8, 0));
    const size_t before = m_daemon.count();
    send(fits);
    ASSERT_EQ(m_daemon.count(), before + 1);
    const auto record = m_daemon.last().record;
    // Index 258 is the last of the 259 units, and index 259 is the zero that ends the field.
    EXPECT_EQ(LoadLE16(record.data() + 2 + 2 * 258), u'n') << "all 259 units sent";
    EXPECT_EQ(LoadLE16(record.data() + 2 + 2 * 259), 0u);
  }
}

// An empty password still yields a 16-byte key, unlike a null key pointer, which
// RestoreHeaderVersion sends as length 0.
TEST_F(DriverClientTest, EmptyPasswordSendsItsSixteenByteKey) {
  // Five rounds over the salt alone (value from tests/data/password_key.txt).
  EXPECT_EQ(test::ToHex(m_empty_key, 16), "925eb01b87232a87442f0022f6ad7431");
  m_daemon.AnswerResult(0);
  ASSERT_EQ(m_client.MountPartition(1 << 20, u'G', false, m_empty_key), S_OK);
  const auto r = m_daemon.last().record;
  EXPECT_EQ(LoadLE32(r.data() + 680), 16u) << "length 16, not 0";
  EXPECT_EQ(test::ToHex(r.data() + 688, 16), "925eb01b87232a87442f0022f6ad7431");
}

// CreateSVF makes a new image file here (O_EXCL, never through a link) and
// passes it; when the daemon fails, the file made here goes again.
TEST_F(DriverClientTest, ANewImageIsMadeHereAndGoesAgainWhenTheDaemonFails) {
  test::TempDir dir;
  const std::string path = dir.path() + "/new.svf";
  m_daemon.AnswerResult(0xC0000001);
  EXPECT_EQ(m_client.CreateSVF(Utf8ToUtf16(path), m_key, 1 << 24), E_FAIL);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the file made for a failed create is removed";
  m_daemon.AnswerResult(0);
  EXPECT_EQ(m_client.CreateSVF(Utf8ToUtf16(path), m_key, 1 << 24), S_OK);
  struct stat st {};
  // Uses lstat and not stat, so a link at this path would fail the regular-file check instead of
  // being followed.
  ASSERT_EQ(lstat(path.c_str(), &st), 0) << "made here";
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link there is not followed: nothing is made where it points.
  const std::string target = dir.path() + "/target.svf";
  const std::string link = dir.path() + "/link.svf";
  // The link dangles: its target does not exist, so creating through it would bring target.svf
  // into being, which the last check looks for. The call's own result is left unchecked.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  m_daemon.AnswerResult(0);
  m_client.CreateSVF(Utf8ToUtf16(link), m_key, 1 << 24);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace sarvo
