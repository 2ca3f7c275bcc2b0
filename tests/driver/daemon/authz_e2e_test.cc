// Who may do what, end to end: the real daemon with a test group, real
// accounts (an owner and another member of the group, an outsider), an
// emulated stick and images, and a polkit stand-in (python3-dbusmock's
// polkitd template) on a private system bus. One table of callers and
// commands, run with polkit allowing the administrator's actions, with it
// refusing them, and with no polkit at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/utf.h"
#include "driver/base/byte_order.h"
#include "driver/control/control_client.h"
#include "driver/format/crypt_header.h"
#include "driver/platform/loop_device.h"
#include "plugin/disk/disk_manager.h"
#include "plugin/driver_client.h"
#include "plugin/error_info.h"
// temp_user.h first: daemon_fixture.h declares a function test::RunAs that
// hides the struct of the same name from bounded_run.h.
#include "tests/support/bounded_run.h"
#include "tests/support/temp_user.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/test_util.h"

namespace sarvo {
namespace {

// Whom a request is sent as (uid, gid and groups of an account).
using Account = struct test::RunAs;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kStickSize = 48 * kMiB;
const uint8_t kKey[16] = {7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2};
// The partitions of the stick: P1 and P2 made at the start, P3 added and
// deleted by the table.
constexpr uint64_t kP1 = 1 * kMiB, kP2 = 10 * kMiB, kP3 = 20 * kMiB, kPartSize = 8 * kMiB;
// A plain partition of the stick, mapped by the plain-volume rows.
constexpr uint64_t kPlain = 30 * kMiB;
// An answer that is a refusal before anything runs (the completion).
constexpr NtStatus kRefused = 0xFFFFFFFF;

enum class Polkit { kAllowsAdmin, kRefusesAdmin, kAbsent };

// Whom a request is sent as; root when who is null.
struct Caller {
  const char* name;
  const Account* who;
};

// Field 22 of /proc/PID/stat: when the process started.
uint64_t StartTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(text.substr(paren + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return std::strtoull(field.c_str(), nullptr, 10);
}

// The process that sent a request: its pid and start time.
struct Sender {
  pid_t pid = 0;
  uint64_t start_time = 0;
};

// How a request names its image file: by path only, or (as the plug-in
// and sarvoctl do) also by the file itself, opened by the sender with its
// own rights (made new for kCreate) and passed along when it could be.
enum class ImageFile { kByPath, kOpen, kCreate };

// Opens the image at path as the plug-in does: a new file, else the regular
// file the name itself is, for reading and writing; -1 when it cannot.
int OpenAsPlugIn(const std::string& path, ImageFile how) {
  if (how == ImageFile::kByPath || path.empty()) return -1;
  if (how == ImageFile::kCreate) {
    return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  return open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
}

// Sends one request as another user from a child process and returns its
// reply. The child ends within a minute whatever the daemon does.
ControlReply CallAs(const Account* who, const std::string& socket, uint32_t code,
                    const std::vector<uint8_t>& record, uint32_t cap = 64 * 1024,
                    Sender* sender = nullptr, ImageFile image = ImageFile::kByPath,
                    const std::string& image_path = "") {
  ControlReply reply;
  if (who == nullptr) {
    CControlClient c;
    const int fd = OpenAsPlugIn(image_path, image);
    if (c.Connect(socket) != STATUS_SUCCESS ||
        c.Call(code, record, cap, &reply, fd) != STATUS_SUCCESS) {
      reply.completion = 0xDEAD0001;
    }
    if (fd >= 0) close(fd);
    return reply;
  }
  int out[2], go[2];
  if (pipe(out) != 0) return {0xDEAD0002, {}};
  if (pipe(go) != 0) return {0xDEAD0002, {}};
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    close(go[1]);
    alarm(60);
    // Sends once the parent has seen it alive.
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(4);
    if (setgroups(who->groups.size(), who->groups.data()) != 0 || setgid(who->gid) != 0 ||
        setuid(who->uid) != 0) {
      _exit(2);
    }
    CControlClient c;
    ControlReply r;
    const int fd = OpenAsPlugIn(image_path, image);
    if (c.Connect(socket) != STATUS_SUCCESS) {
      r.completion = 0xDEAD0003;
    } else if (c.Call(code, record, cap, &r, fd) != STATUS_SUCCESS) {
      r.completion = 0xDEAD0004;
    }
    uint8_t head[8];
    StoreLE32(head, r.completion);
    StoreLE32(head + 4, static_cast<uint32_t>(r.data.size()));
    if (write(out[1], head, 8) != 8) _exit(3);
    if (!r.data.empty() && write(out[1], r.data.data(), r.data.size()) < 0) _exit(3);
    _exit(0);
  }
  close(out[1]);
  close(go[0]);
  if (sender != nullptr) *sender = {pid, StartTimeOf(pid)};
  if (write(go[1], "g", 1) != 1) ADD_FAILURE() << "the child is gone";
  close(go[1]);
  std::vector<uint8_t> bytes;
  uint8_t buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof(buf))) > 0) bytes.insert(bytes.end(), buf, buf + n);
  close(out[0]);
  waitpid(pid, nullptr, 0);
  if (bytes.size() < 8) return {0xDEAD0005, {}};
  reply.completion = LoadLE32(bytes.data());
  reply.data.assign(bytes.begin() + 8, bytes.end());
  return reply;
}

// A private system bus with the polkit stand-in on it.
class PolkitStandIn {
 public:
  // Empty when it is up; else why not.
  std::string Start(const std::string& dir) {
    m_log = dir + "/polkit.log";
    const std::string config = dir + "/bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:dir=" + dir +
               "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow user=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    if (pipe(out) != 0) return "pipe";
    m_bus = fork();
    if (m_bus == 0) {
      dup2(out[1], 1);
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 2);  // its complaints about limits it may not raise
      execl("/usr/bin/dbus-daemon", "dbus-daemon", ("--config-file=" + config).c_str(),
            "--nofork", "--print-address=1", nullptr);
      _exit(127);
    }
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') m_address += c;
    close(out[0]);
    if (m_address.empty()) return "dbus-daemon did not start";
    m_mock = fork();
    if (m_mock == 0) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--system", "--template", "polkitd",
            "-l", m_log.c_str(), nullptr);
      _exit(127);
    }
    m_conn = g_dbus_connection_new_for_address_sync(
        m_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (m_conn == nullptr) return "no connection to the private bus";
    for (int i = 0; i < 300; ++i) {
      GVariant* r = g_dbus_connection_call_sync(
          m_conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "NameHasOwner", g_variant_new("(s)", "org.freedesktop.PolicyKit1"),
          G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      gboolean has = FALSE;
      if (r != nullptr) {
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
      }
      if (has) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "the polkit stand-in did not start";
  }
  bool Mock(const char* method, GVariant* args) {
    GVariant* r = g_dbus_connection_call_sync(
        m_conn, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
        "org.freedesktop.DBus.Mock", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    if (r != nullptr) g_variant_unref(r);
    return r != nullptr;
  }
  bool SetAllowed(const std::vector<const char*>& actions) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const char* a : actions) g_variant_builder_add(&b, "s", a);
    return Mock("SetAllowed", g_variant_new("(as)", &b));
  }
  const std::string& address() const { return m_address; }
  // The questions it was asked, one line each.
  std::string Log() const {
    std::ifstream in(m_log);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  ~PolkitStandIn() {
    if (m_conn != nullptr) g_object_unref(m_conn);
    for (pid_t pid : {m_mock, m_bus}) {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
  }

 private:
  pid_t m_bus = -1, m_mock = -1;
  std::string m_address, m_log;
  GDBusConnection* m_conn = nullptr;
};

class AuthzE2eTest : public ::testing::Test {
 protected:
  // extra: more of the daemon's options.
  void Start(Polkit polkit, const std::vector<std::string>& extra = {}) {
    if (geteuid() != 0 || !LoopDevicesAvailable() || access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs root, /dev/fuse and /dev/loop-control";
    }
    std::string why;
    m_group = test::TempGroup::Make("szg", &why);
    if (!m_group) GTEST_SKIP() << why;
    m_owner = test::TempUser::Make("szo", {m_group->name()}, &why);
    if (m_owner) m_member = test::TempUser::Make("szm", {m_group->name()}, &why);
    if (m_member) m_outsider = test::TempUser::Make("szx", {}, &why);
    if (!m_outsider) GTEST_SKIP() << why;
    // Without polkit the daemon must not find the machine's own one: the
    // fixture gives it a bus address where nothing listens.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (polkit != Polkit::kAbsent) {
      if (access("/usr/bin/dbus-daemon", X_OK) != 0 ||
          system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0) {
        GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
      }
      m_polkit = std::make_unique<PolkitStandIn>();
      why = m_polkit->Start(m_dir.path());
      ASSERT_TRUE(why.empty()) << why;
      // An active session's defaults: reading and one's own mounts; the
      // administrator's actions as the case says.
      std::vector<const char*> allowed = {"org.sarvo.sarvod.read", "org.sarvo.sarvod.mount"};
      if (polkit == Polkit::kAllowsAdmin) {
        allowed.push_back("org.sarvo.sarvod.layout");
        allowed.push_back("org.sarvo.sarvod.other-users");
        allowed.push_back("org.sarvo.sarvod.global");  // never asked: root's alone
      }
      ASSERT_TRUE(m_polkit->SetAllowed(allowed));
      setenv("DBUS_SYSTEM_BUS_ADDRESS", m_polkit->address().c_str(), 1);
    }
    std::vector<std::string> options{"--group", m_group->name(), "--polkit-wait", "3"};
    options.insert(options.end(), extra.begin(), extra.end());
    m_daemon = std::make_unique<test::DaemonProcess>(SARVOD_PATH, options);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_TRUE(m_daemon->started());
    chmod(m_daemon->dir().c_str(), 0755);
    // The socket's mode already keeps outsiders away; opened up, the
    // daemon's own checks are what is tested.
    chmod(m_daemon->socket_path().c_str(), 0666);
    chmod(m_dir.path().c_str(), 0711);     // each user reaches its own folder
    // A folder of each user's, for its images and trace file.
    for (const test::TempUser* u : {m_owner.get(), m_member.get(), m_outsider.get()}) {
      const std::string home = Home(u);
      ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
      ASSERT_EQ(chown(home.c_str(), u->uid(), u->gid()), 0);
    }
    // The stick: converted, two encrypted partitions.
    m_image = m_daemon->dir() + "/stick.img";
    int fd = open(m_image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kStickSize), 0);
    close(fd);
    ASSERT_EQ(AttachLoopDevice(m_image, {}, &m_loop), STATUS_SUCCESS);
    ASSERT_TRUE(m_daemon->RegisterStick(m_loop, m_image));
    ASSERT_EQ(Root(kCodeInitDisk, Disk()).result(), STATUS_SUCCESS);
    for (uint64_t start : {kP1, kP2}) ASSERT_EQ(Root(kCodeAddPartition, Add(start)).result(), 0u);
    ASSERT_EQ(Root(kCodeAddPartition, Disk().U32(670, 0).U64(674, kPlain).U64(682, kPartSize))
                  .result(),
              0u);
  }
  void TearDown() override {
    if (m_daemon) m_daemon->Stop();
    if (!m_loop.empty()) DetachLoopDevice(m_loop);
    if (m_daemon) test::CleanUpUnder(m_daemon->dir());
    m_daemon.reset();
    m_polkit.reset();
  }

  std::string Home(const test::TempUser* u) const { return m_dir.path() + "/" + u->name(); }
  std::string ImageOf(const test::TempUser* u) const { return Home(u) + "/img.svf"; }
  const test::TempUser* UserOf(const Caller& c) const {
    for (const test::TempUser* u : {m_owner.get(), m_member.get(), m_outsider.get()}) {
      if (&u->who() == c.who) return u;
    }
    return nullptr;
  }

  CRecordBuilder Disk() const {
    CRecordBuilder b;
    b.Target(m_loop);
    return b;
  }
  CRecordBuilder Add(uint64_t start) const {
    return Disk().U32(670, 1).U64(674, start).U64(682, kPartSize).Name(690, u"V").Key(758, 762,
                                                                                      kKey, 16);
  }
  CRecordBuilder Mount(uint64_t start, char16_t letter) const {
    return Disk().U64(670, start).U16(678, letter).Key(680, 688, kKey, 16);
  }
  CRecordBuilder Unmount(uint64_t start) const { return Disk().U64(602, start); }
  CRecordBuilder MapPlain(char16_t letter) const {
    return Disk().U64(kRecPlainStart, kPlain).U64(kRecPlainSize, kPartSize).U16(kRecPlainLetter,
                                                                               letter);
  }
  static CRecordBuilder Letter(char16_t letter, uint32_t flags = 0) {
    CRecordBuilder b;
    b.U16(kRecVolumeLetter, letter).U32(kRecUnmapFlags, flags);
    return b;
  }
  static CRecordBuilder Image(const std::string& path) {
    CRecordBuilder b;
    b.Target(path).DiskKey(kKey, 16);
    return b;
  }
  ControlReply As(const Account* who, uint32_t code, const CRecordBuilder& rec) {
    return CallAs(who, m_daemon->socket_path(), code, rec.bytes());
  }
  ControlReply Root(uint32_t code, const CRecordBuilder& rec) { return As(nullptr, code, rec); }
  // As the plug-in sends an image command: with the file at path, when the
  // sender can open it (create: make it), else by path alone.
  ControlReply AsPlugIn(const Account* who, uint32_t code, const CRecordBuilder& rec,
                        const std::string& path, bool create = false) {
    return CallAs(who, m_daemon->socket_path(), code, rec.bytes(), 64 * 1024, nullptr,
                  create ? ImageFile::kCreate : ImageFile::kOpen, path);
  }
  // The answer as the table writes it: kRefused, or the command's result.
  static NtStatus Outcome(const ControlReply& r) {
    if (r.completion == STATUS_ACCESS_DENIED) return kRefused;
    return r.completion == STATUS_SUCCESS ? r.result() : r.completion;
  }
  // Unmounts and removes whatever the table left mounted.
  void RootCleanUp() {
    for (uint64_t start : {kP1, kP2}) Root(kCodeUnmountPartition, Unmount(start));
    Root(kCodeUnmapPlainVolume, Letter(u'Q', kUnmapForce));
    for (const test::TempUser* u : {m_owner.get(), m_member.get(), m_outsider.get()}) {
      Root(kCodeRemoveSvf, Image(ImageOf(u)).U32(602, 1));
    }
    Root(kCodeRemoveSvf, Image(m_dir.path() + "/root.svf").U32(602, 1));
    Root(kCodeRemoveSvf, Image(SharedImage()).U32(602, 1));
  }
  // An image of the owner's that everybody may open.
  std::string SharedImage() const { return m_dir.path() + "/shared.svf"; }
  // Makes the user's own image (as root, then given to the user).
  void GiveImage(const test::TempUser* u) {
    const std::string path = ImageOf(u);
    unlink(path.c_str());
    ASSERT_EQ(Root(kCodeCreateSVF, Image(path).U64(670, 4 * kMiB)).result(), STATUS_SUCCESS);
    ASSERT_EQ(chown(path.c_str(), u->uid(), u->gid()), 0);
  }
  // The paths GetAllSvfInfos shows the caller; empty on refusal.
  std::vector<std::string> ListedImages(const Account* who) {
    ControlReply r = As(who, kCodeGetAllSvfInfos, CRecordBuilder());
    std::vector<std::string> paths;
    if (r.completion != STATUS_SUCCESS || r.result() != STATUS_SUCCESS) return paths;
    for (size_t at = 4; at + kSvfInfoEntrySize <= r.data.size(); at += kSvfInfoEntrySize) {
      std::string path;
      for (size_t k = 0; k < kSvfInfoPathUnits; ++k) {
        const uint16_t unit = LoadLE16(r.data.data() + at + 2 * k);
        if (unit == 0) break;
        path.push_back(static_cast<char>(unit));
      }
      paths.push_back(path);
    }
    return paths;
  }

  void RunTable(Polkit polkit);

  test::TempDir m_dir;
  std::unique_ptr<test::TempGroup> m_group;
  std::unique_ptr<test::TempUser> m_owner, m_member, m_outsider;
  std::unique_ptr<PolkitStandIn> m_polkit;
  std::unique_ptr<test::DaemonProcess> m_daemon;
  std::string m_image, m_loop;
};

// Expected answers per caller: root, owner, member, outsider.
struct Expect {
  NtStatus root, owner, member, outsider;
};

void AuthzE2eTest::RunTable(Polkit polkit) {
  const Caller callers[] = {{"root", nullptr},
                            {"owner", &m_owner->who()},
                            {"member", &m_member->who()},
                            {"outsider", &m_outsider->who()}};
  const bool admin = polkit == Polkit::kAllowsAdmin;
  const NtStatus kS = STATUS_SUCCESS, kR = kRefused;
  // Administrator's actions: root always, members only when polkit says so.
  const Expect admin_only{kS, admin ? kS : kR, admin ? kS : kR, kR};
  const NtStatus busy = STATUS_DEVICE_BUSY;
  const Expect admin_busy{busy, admin ? busy : kR, admin ? busy : kR, kR};
  const Expect members{kS, kS, kS, kR};
  // Another user's image file is closed to the others (their folders are
  // 0700): the command is admitted, and the file's rights refuse it.
  const Expect others_file{kS, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED, kR};

  // The user whose volume a caller touches in the "another's" rows: the
  // member's for the owner, the owner's for everyone else.
  auto other_of = [&](const Caller& c) {
    return c.who == &m_owner->who() ? m_member.get() : m_owner.get();
  };
  auto self_of = [&](const Caller& c) { return UserOf(c); };

  struct Row {
    const char* what;
    Expect expect;
    std::function<void(const Caller&)> setup;  // as root or as the volume's owner
    std::function<ControlReply(const Caller&)> run;
  };
  const Row rows[] = {
      {"list the disk's partitions", members, nullptr,
       [&](const Caller& c) { return As(c.who, kCodeGetAllPartInfos, Disk()); }},
      {"list mounted partitions", members, nullptr,
       [&](const Caller& c) { return As(c.who, kCodeQueryMountedPart, Disk()); }},
      {"mount a partition", members, nullptr,
       [&](const Caller& c) { return As(c.who, kCodeMountPartition, Mount(kP2, u'M')); }},
      {"unmount one's own partition", members,
       [&](const Caller& c) { As(c.who, kCodeMountPartition, Mount(kP2, u'M')); },
       [&](const Caller& c) { return As(c.who, kCodeUnmountPartition, Unmount(kP2)); }},
      {"unmount another's partition", {kS, admin ? kS : kR, admin ? kS : kR, kR},
       [&](const Caller& c) {
         ASSERT_EQ(As(&other_of(c)->who(), kCodeMountPartition, Mount(kP1, u'N')).result(), kS);
       },
       [&](const Caller& c) { return As(c.who, kCodeUnmountPartition, Unmount(kP1)); }},
      // Layout changes: root holds P1 mounted, so an admitted conversion or
      // header restore stops at the disk's own rule (busy), changing nothing.
      {"convert the disk", admin_busy,
       [&](const Caller&) { Root(kCodeMountPartition, Mount(kP1, u'R')); },
       [&](const Caller& c) { return As(c.who, kCodeInitDisk, Disk()); }},
      {"restore the saved MBR", admin_busy,
       [&](const Caller&) { Root(kCodeMountPartition, Mount(kP1, u'R')); },
       [&](const Caller& c) { return As(c.who, kCodeRestoreMbr, Disk()); }},
      {"restore a header version", admin_busy,
       [&](const Caller&) { Root(kCodeMountPartition, Mount(kP1, u'R')); },
       [&](const Caller& c) { return As(c.who, kCodeRestoreHeaderVersion, Disk().U64(670, 1)); }},
      {"add a partition", admin_only,
       [&](const Caller&) { Root(kCodeDeletePartition, Disk().U32(670, 1).U64(674, kP3)); },
       [&](const Caller& c) { return As(c.who, kCodeAddPartition, Add(kP3)); }},
      {"delete a partition", admin_only,
       [&](const Caller&) { Root(kCodeAddPartition, Add(kP3)); },
       [&](const Caller& c) {
         return As(c.who, kCodeDeletePartition, Disk().U32(670, 1).U64(674, kP3));
       }},
      // Plain partitions: one's own like one's own mounts, another's as
      // another's mounts; formatting is the administrator's.
      {"map a plain partition", members, nullptr,
       [&](const Caller& c) { return As(c.who, kCodeMapPlainVolume, MapPlain(u'Q')); }},
      {"unmap one's own plain volume", members,
       [&](const Caller& c) { As(c.who, kCodeMapPlainVolume, MapPlain(u'Q')); },
       [&](const Caller& c) { return As(c.who, kCodeUnmapPlainVolume, Letter(u'Q')); }},
      {"unmap another's plain volume", {kS, admin ? kS : kR, admin ? kS : kR, kR},
       [&](const Caller& c) {
         ASSERT_EQ(As(&other_of(c)->who(), kCodeMapPlainVolume, MapPlain(u'Q')).result(), kS);
       },
       [&](const Caller& c) { return As(c.who, kCodeUnmapPlainVolume, Letter(u'Q')); }},
      {"format a plain volume", admin_only,
       [&](const Caller& c) {
         // One's own (root maps the outsider's: it maps nothing).
         const test::TempUser* u = UserOf(c);
         const Account* who = u == nullptr || u == m_outsider.get() ? nullptr : &u->who();
         ASSERT_EQ(As(who, kCodeMapPlainVolume, MapPlain(u'Q')).result(), kS);
       },
       [&](const Caller& c) {
         CRecordBuilder rec = Letter(u'Q');
         rec.Bytes(kRecFormatType, reinterpret_cast<const uint8_t*>("ext4"), 4);
         return As(c.who, kCodeFormatVolume, rec);
       }},
      {"create one's own image", members,
       [&](const Caller& c) {
         if (self_of(c) != nullptr) unlink(ImageOf(self_of(c)).c_str());
       },
       [&](const Caller& c) {
         const std::string path = self_of(c) ? ImageOf(self_of(c)) : m_dir.path() + "/root.svf";
         return AsPlugIn(c.who, kCodeCreateSVF, Image(path).U64(670, 4 * kMiB), path, true);
       }},
      {"create an image in another's folder", others_file, nullptr,
       [&](const Caller& c) {
         const std::string path = Home(other_of(c)) + "/x.svf";
         return AsPlugIn(c.who, kCodeCreateSVF, Image(path).U64(670, 4 * kMiB), path, true);
       }},
      {"mount one's own image", members,
       [&](const Caller& c) {
         if (self_of(c) != nullptr) GiveImage(self_of(c));
       },
       [&](const Caller& c) {
         const std::string path = self_of(c) ? ImageOf(self_of(c)) : m_dir.path() + "/root.svf";
         return AsPlugIn(c.who, kCodeMountSVF, Image(path).U16(670, u'I'), path);
       }},
      {"mount another's image", others_file,
       [&](const Caller& c) { GiveImage(other_of(c)); },
       [&](const Caller& c) {
         return AsPlugIn(c.who, kCodeMountSVF, Image(ImageOf(other_of(c))).U16(670, u'J'),
                         ImageOf(other_of(c)));
       }},
      {"remove one's own image", members,
       [&](const Caller& c) {
         if (self_of(c) == nullptr) {
           Root(kCodeMountSVF, Image(m_dir.path() + "/root.svf").U16(670, u'I'));
           return;
         }
         GiveImage(self_of(c));
         AsPlugIn(c.who, kCodeMountSVF, Image(ImageOf(self_of(c))).U16(670, u'I'),
                  ImageOf(self_of(c)));
       },
       [&](const Caller& c) {
         const std::string path = self_of(c) ? ImageOf(self_of(c)) : m_dir.path() + "/root.svf";
         return AsPlugIn(c.who, kCodeRemoveSvf, Image(path), path);
       }},
      {"remove another's image", {kS, admin ? kS : kR, admin ? kS : kR, kR},
       [&](const Caller& c) {
         GiveImage(other_of(c));
         ASSERT_EQ(AsPlugIn(&other_of(c)->who(), kCodeMountSVF,
                            Image(ImageOf(other_of(c))).U16(670, u'K'), ImageOf(other_of(c)))
                       .result(),
                   kS);
       },
       [&](const Caller& c) {
         return AsPlugIn(c.who, kCodeRemoveSvf, Image(ImageOf(other_of(c))), ImageOf(other_of(c)));
       }},
      {"set the trace file", {kS, kR, kR, kR}, nullptr,
       [&](const Caller& c) {
         const std::string path =
             (self_of(c) ? Home(self_of(c)) : m_dir.path()) + "/trace.log";
         return As(c.who, kCodeSetTrace, CRecordBuilder().Target(path).U32(602, 0x1010));
       }},
  };
  for (const Row& row : rows) {
    for (const Caller& c : callers) {
      if (row.setup) row.setup(c);
      const NtStatus got = Outcome(row.run(c));
      const NtStatus want = c.who == nullptr              ? row.expect.root
                            : c.who == &m_owner->who()    ? row.expect.owner
                            : c.who == &m_member->who()   ? row.expect.member
                                                          : row.expect.outsider;
      EXPECT_EQ(got, want) << row.what << " as " << c.name << std::hex << ": got 0x" << got
                           << ", want 0x" << want;
      RootCleanUp();
    }
  }
  // The trace goes back to nothing.
  Root(kCodeSetTrace, CRecordBuilder());

  // Listings: each user sees its own mounted image only; root sees all.
  GiveImage(m_owner.get());
  GiveImage(m_member.get());
  ASSERT_EQ(AsPlugIn(&m_owner->who(), kCodeMountSVF, Image(ImageOf(m_owner.get())).U16(670, u'O'),
                     ImageOf(m_owner.get()))
                .result(),
            STATUS_SUCCESS);
  ASSERT_EQ(AsPlugIn(&m_member->who(), kCodeMountSVF,
                     Image(ImageOf(m_member.get())).U16(670, u'P'), ImageOf(m_member.get()))
                .result(),
            STATUS_SUCCESS);
  EXPECT_EQ(ListedImages(nullptr).size(), 2u);
  EXPECT_EQ(ListedImages(&m_owner->who()), std::vector<std::string>{ImageOf(m_owner.get())});
  EXPECT_EQ(ListedImages(&m_member->who()), std::vector<std::string>{ImageOf(m_member.get())});
  EXPECT_TRUE(ListedImages(&m_outsider->who()).empty());
  RootCleanUp();
  // Asked by path, another's mounted image is not shown either, even where
  // its file is open to all.
  ASSERT_EQ(Root(kCodeCreateSVF, Image(SharedImage()).U64(670, 4 * kMiB)).result(), kS);
  ASSERT_EQ(chown(SharedImage().c_str(), m_owner->uid(), m_owner->gid()), 0);
  ASSERT_EQ(chmod(SharedImage().c_str(), 0666), 0);
  ASSERT_EQ(Outcome(AsPlugIn(&m_member->who(), kCodeQuerySVFInfo, Image(SharedImage()),
                             SharedImage())),
            kS)
      << "readable while nobody has it mounted";
  ASSERT_EQ(AsPlugIn(&m_owner->who(), kCodeMountSVF, Image(SharedImage()).U16(670, u'S'),
                     SharedImage())
                .result(),
            kS);
  EXPECT_EQ(Outcome(AsPlugIn(&m_member->who(), kCodeQuerySVFInfo, Image(SharedImage()),
                             SharedImage())),
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(Outcome(AsPlugIn(&m_owner->who(), kCodeQuerySVFInfo, Image(SharedImage()),
                             SharedImage())),
            kS);
  EXPECT_EQ(Outcome(Root(kCodeQuerySVFInfo, Image(SharedImage()))), kS);
  RootCleanUp();
}

TEST_F(AuthzE2eTest, PolkitAllowingTheAdministratorsActions) {
  Start(Polkit::kAllowsAdmin);
  if (IsSkipped() || HasFatalFailure()) return;
  RunTable(Polkit::kAllowsAdmin);
  // The question names the sending process by pid, start time and uid,
  // for the action of the command, allowing a password dialog.
  Sender sender;
  ASSERT_EQ(Outcome(CallAs(&m_member->who(), m_daemon->socket_path(), kCodeCheckInitDisk,
                           Disk().bytes(), 4096, &sender)),
            STATUS_SUCCESS);
  ASSERT_NE(sender.start_time, 0u);
  const std::string subject =
      "dbus.Struct((dbus.String('unix-process'), dbus.Dictionary({dbus.String('pid'): "
      "dbus.UInt32(" + std::to_string(sender.pid) + ", variant_level=1), "
      "dbus.String('start-time'): dbus.UInt64(" + std::to_string(sender.start_time) +
      ", variant_level=1), dbus.String('uid'): dbus.Int32(" +
      std::to_string(m_member->uid()) + ", variant_level=1)}";
  const std::string log = m_polkit->Log();
  const size_t at = log.find(subject);
  ASSERT_NE(at, std::string::npos) << subject << "\nnot in\n" << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find(" \"org.sarvo.sarvod.layout\" {} 1 \"sarvod-"), std::string::npos) << line;
  // A polkit that never answers: the request is refused once the wait is
  // over, and the daemon goes on serving.
  ASSERT_TRUE(m_polkit->Mock("SimulateHang", g_variant_new("(b)", TRUE)));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Outcome(As(&m_member->who(), kCodeGetAllPartInfos, Disk())), kRefused);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(50))
      << "bounded by the daemon's wait, not the client's";
  EXPECT_EQ(Outcome(Root(kCodeGetAllPartInfos, Disk())), STATUS_SUCCESS);
}

TEST_F(AuthzE2eTest, PolkitRefusingTheAdministratorsActions) {
  Start(Polkit::kRefusesAdmin);
  if (IsSkipped() || HasFatalFailure()) return;
  RunTable(Polkit::kRefusesAdmin);
  // Nothing at all allowed: a member may not even list.
  ASSERT_TRUE(m_polkit->SetAllowed({}));
  EXPECT_EQ(Outcome(As(&m_member->who(), kCodeGetAllPartInfos, Disk())), kRefused);
  EXPECT_EQ(Outcome(As(&m_member->who(), kCodeNoop, CRecordBuilder())), kRefused);
}

TEST_F(AuthzE2eTest, NoPolkitOnTheBus) {
  Start(Polkit::kAbsent);
  if (IsSkipped() || HasFatalFailure()) return;
  RunTable(Polkit::kAbsent);
}

// A stop takes a member's plain volume away with the rest: its letter and the
// loop device the daemon put over the range are gone once the daemon ended.
TEST_F(AuthzE2eTest, AStopUnmapsPlainVolumes) {
  Start(Polkit::kAbsent);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(As(&m_member->who(), kCodeMapPlainVolume, MapPlain(u'Q')).result(), STATUS_SUCCESS);
  const std::string link = m_daemon->state_dir() + "/letters/Q";
  char target[256] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0);
  const std::string device = target;
  ASSERT_EQ(device.rfind("/dev/loop", 0), 0u) << device;
  const std::string backing =
      "/sys/block/" + device.substr(5) + "/loop/backing_file";
  ASSERT_EQ(access(backing.c_str(), F_OK), 0) << "mapped over a loop device";
  EXPECT_EQ(m_daemon->Stop(), 0);
  struct stat st {};
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "its letter is gone";
  EXPECT_NE(access(backing.c_str(), F_OK), 0) << device << " is still attached";
}

// A member holds at most --volumes-per-user volumes at once, partitions and
// plain volumes together; the next is refused with a status of its own, which
// the plug-in shows as such. Others, and root, are not held back by it.
TEST_F(AuthzE2eTest, AMemberHoldsOnlyItsShareOfVolumes) {
  Start(Polkit::kAbsent, {"--volumes-per-user", "1"});
  if (IsSkipped() || HasFatalFailure()) return;
  const Account* member = &m_member->who();
  ASSERT_EQ(As(member, kCodeMountPartition, Mount(kP1, u'M')).result(), STATUS_SUCCESS);
  ControlReply r = As(member, kCodeMountPartition, Mount(kP2, u'N'));
  ASSERT_EQ(r.completion, STATUS_SUCCESS);
  EXPECT_EQ(r.result(), STATUS_QUOTA_EXCEEDED);
  EXPECT_EQ(MapDriverStatus(r.result()), kErrorVolumeQuota);
  EXPECT_EQ(GetErrorInfo(static_cast<uint32_t>(kErrorVolumeQuota), false).find(u"Abnormal"),
            std::u16string::npos);
  EXPECT_EQ(As(member, kCodeMapPlainVolume, MapPlain(u'Q')).result(), STATUS_QUOTA_EXCEEDED);
  GiveImage(m_member.get());
  EXPECT_EQ(AsPlugIn(member, kCodeMountSVF, Image(ImageOf(m_member.get())).U16(670, u'I'),
                     ImageOf(m_member.get()))
                .result(),
            STATUS_QUOTA_EXCEEDED);
  EXPECT_TRUE(ListedImages(nullptr).empty());
  EXPECT_EQ(Root(kCodeQueryMountedPart, Disk()).data.size(), 4u + kMountedPartEntrySize)
      << "the refused partition is not mounted";
  // Root is not held back, nor is another member.
  ASSERT_EQ(Root(kCodeMountPartition, Mount(kP2, u'N')).result(), STATUS_SUCCESS);
  ASSERT_EQ(Root(kCodeMapPlainVolume, MapPlain(u'Q')).result(), STATUS_SUCCESS);
  ASSERT_EQ(Root(kCodeUnmountPartition, Unmount(kP2)).result(), STATUS_SUCCESS);
  ASSERT_EQ(Root(kCodeUnmapPlainVolume, Letter(u'Q')).result(), STATUS_SUCCESS);
  ASSERT_EQ(As(&m_owner->who(), kCodeMountPartition, Mount(kP2, u'N')).result(), STATUS_SUCCESS);
  // A volume given back frees its place; an image counts as one.
  ASSERT_EQ(As(member, kCodeUnmountPartition, Unmount(kP1)).result(), STATUS_SUCCESS);
  ASSERT_EQ(AsPlugIn(member, kCodeMountSVF, Image(ImageOf(m_member.get())).U16(670, u'I'),
                     ImageOf(m_member.get()))
                .result(),
            STATUS_SUCCESS);
  EXPECT_EQ(As(member, kCodeMapPlainVolume, MapPlain(u'Q')).result(), STATUS_QUOTA_EXCEEDED);
  ASSERT_EQ(AsPlugIn(member, kCodeRemoveSvf, Image(ImageOf(m_member.get())),
                     ImageOf(m_member.get()))
                .result(),
            STATUS_SUCCESS);
  EXPECT_EQ(As(member, kCodeMapPlainVolume, MapPlain(u'Q')).result(), STATUS_SUCCESS);
  EXPECT_EQ(As(member, kCodeMountPartition, Mount(kP1, u'M')).result(), STATUS_QUOTA_EXCEEDED);
  RootCleanUp();
}

// The daemon opens no image path for a user other than root: a member's
// image command without the file itself is refused and changes nothing;
// with it (as the plug-in always sends it) each works. Root still names
// images by path.
TEST_F(AuthzE2eTest, AMembersImagesGoByTheFileItPasses) {
  Start(Polkit::kAbsent);
  if (IsSkipped() || HasFatalFailure()) return;
  const Account* member = &m_member->who();
  const std::string image = ImageOf(m_member.get());
  ControlReply r = As(member, kCodeCreateSVF, Image(image).U64(670, 4 * kMiB));
  EXPECT_EQ(Outcome(r), STATUS_ACCESS_DENIED);
  EXPECT_NE(access(image.c_str(), F_OK), 0) << "no file was made";
  GiveImage(m_member.get());
  const struct {
    const char* what;
    uint32_t code;
    CRecordBuilder record;
  } by_path[] = {
      {"mount", kCodeMountSVF, Image(image).U16(670, u'I')},
      {"password change", kCodeChangeSVFPass, Image(image).Key(670, 674, kKey, 16)},
      {"compaction", kCodeCompactSVF, Image(image)},
  };
  for (const auto& c : by_path) {
    EXPECT_EQ(Outcome(As(member, c.code, c.record)), STATUS_ACCESS_DENIED) << c.what;
  }
  EXPECT_TRUE(ListedImages(nullptr).empty()) << "nothing was mounted";
  // The plug-in, as the member: every image command passes the file.
  struct Job {
    std::string socket, image;
  } job{m_daemon->socket_path(), image};
  auto run = [](void* arg) -> int {
    const Job& j = *static_cast<Job*>(arg);
    alarm(60);
    const std::u16string path = Utf8ToUtf16(j.image);
    CDriverClient client(j.socket);
    if (client.Open() != nwk::S_OK) return 10;
    uint8_t other[16];
    for (int i = 0; i < 16; ++i) other[i] = static_cast<uint8_t>(kKey[i] ^ 0x55);
    if (client.ChangeSVFPass(path, kKey, other) != nwk::S_OK) return 11;
    if (client.MountSVF(path, other, u'I', false) != nwk::S_OK) return 12;
    uint64_t size = 0;
    if (client.QuerySVFInfo(path, other, &size) != nwk::S_OK || size == 0) return 13;
    if (client.RemoveSvf(path, false) != nwk::S_OK) return 14;
    const std::u16string made = path.substr(0, path.rfind(u'/')) + u"/new.svf";
    if (client.CreateSVF(made, kKey, 4 * kMiB) != nwk::S_OK) return 15;
    return 0;
  };
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(member->groups.size(), member->groups.data()) != 0 ||
        setgid(member->gid) != 0 || setuid(member->uid) != 0) {
      _exit(2);
    }
    _exit(run(&job));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0)
      << "the step that failed (10 + its number)";
  EXPECT_TRUE(ListedImages(nullptr).empty()) << "the plug-in's image was removed";
  // Root by path, as older tools send it.
  const std::string root_image = m_dir.path() + "/root.svf";
  ASSERT_EQ(Root(kCodeCreateSVF, Image(root_image).U64(670, 4 * kMiB)).result(), STATUS_SUCCESS);
  EXPECT_EQ(Root(kCodeMountSVF, Image(root_image).U16(670, u'R')).result(), STATUS_SUCCESS);
  EXPECT_EQ(Root(kCodeRemoveSvf, Image(root_image)).result(), STATUS_SUCCESS);
}

// A member may mount its own image under any path text, a victim's among
// them. Named by that path, an image is the caller's own first; root, for
// whom two users' images match alike, is refused rather than given one.
TEST_F(AuthzE2eTest, AnImageMountedUnderAnothersPathIsNotTakenForIt) {
  Start(Polkit::kAbsent);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string victim = ImageOf(m_owner.get());
  GiveImage(m_owner.get());
  GiveImage(m_member.get());
  ASSERT_EQ(AsPlugIn(&m_owner->who(), kCodeMountSVF, Image(victim).U16(670, u'V'), victim)
                .result(),
            STATUS_SUCCESS);
  // The member's own file, with the victim's path written in the record.
  ASSERT_EQ(AsPlugIn(&m_member->who(), kCodeMountSVF, Image(victim).U16(670, u'W'),
                     ImageOf(m_member.get()))
                .result(),
            STATUS_SUCCESS);
  ASSERT_EQ(ListedImages(nullptr), (std::vector<std::string>{victim, victim}));
  // Root by path alone, once the path names no file (moved away): which one
  // is not known, so neither. (While it names the victim's file, that file
  // is the one.)
  ASSERT_EQ(rename(victim.c_str(), (victim + ".moved").c_str()), 0);
  EXPECT_EQ(Root(kCodeRemoveSvf, Image(victim)).result(), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(ListedImages(nullptr).size(), 2u);
  EXPECT_EQ(MapDriverStatus(STATUS_OBJECT_NAME_COLLISION), nwk::E_FAIL)
      << "told apart only where an image is removed";
  // The member by that path: its own image, not the victim's.
  EXPECT_EQ(As(&m_member->who(), kCodeRemoveSvf, Image(victim)).result(), STATUS_SUCCESS);
  EXPECT_EQ(ListedImages(&m_owner->who()), std::vector<std::string>{victim});
  EXPECT_TRUE(ListedImages(&m_member->who()).empty());
  // Now one image goes by it: root's path names it.
  EXPECT_EQ(Root(kCodeRemoveSvf, Image(victim)).result(), STATUS_SUCCESS);
  EXPECT_TRUE(ListedImages(nullptr).empty());
  RootCleanUp();
}

// sarvoctl run by a member on another user's mounted partition: the
// daemon's refusal reads as a refusal, never as a partition in use.
TEST_F(AuthzE2eTest, SarvoctlSaysARefusalIsARefusal) {
  Start(Polkit::kAbsent);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(As(&m_owner->who(), kCodeMountPartition, Mount(kP1, u'E')).result(), STATUS_SUCCESS);
  const std::vector<std::string> env = {
      "SARVO_CONTROL=" + m_daemon->socket_path(), "SARVO_STATE_DIR=" + m_daemon->state_dir(),
      "SARVO_DRIVES_ROOT=" + m_daemon->drives_root(),
      "SARVO_EMULATED_DIR=" + m_daemon->emulated_dir(),
      "SARVO_DRIVER_DIR=" + m_daemon->dir() + "/lib", "LANG=C"};
  const std::string stick = m_loop.substr(m_loop.rfind('/') + 1);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"unmount", stick + ":1"}, std::vector<std::string>{"eject", stick}}) {
    test::BoundedResult r = test::RunBoundedAs(m_member->who(), SARVOCTL_PATH, args, env, "",
                                               std::chrono::minutes(1));
    EXPECT_EQ(r.rc, 1) << args[0] << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("access denied"), std::string::npos) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("0x80070005"), std::string::npos) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err.find("occupied"), std::string::npos) << args[0] << ": " << r.err;
  }
  ControlReply mounted = Root(kCodeQueryMountedPart, Disk());
  EXPECT_EQ(mounted.data.size(), 4 + kMountedPartEntrySize) << "the owner's partition stays";
  RootCleanUp();
}

// What a member of the group could do to others before each request was
// authorized, checked by its effect: nothing of it happens.
TEST_F(AuthzE2eTest, AGroupMembersAttacksOnOthersFail) {
  Start(Polkit::kAbsent);
  if (IsSkipped() || HasFatalFailure()) return;
  const Account* member = &m_member->who();
  // The owner's partition and image are mounted.
  ASSERT_EQ(As(&m_owner->who(), kCodeMountPartition, Mount(kP1, u'E')).result(), STATUS_SUCCESS);
  GiveImage(m_owner.get());
  ASSERT_EQ(AsPlugIn(&m_owner->who(), kCodeMountSVF, Image(ImageOf(m_owner.get())).U16(670, u'F'),
                     ImageOf(m_owner.get()))
                .result(),
            STATUS_SUCCESS);
  // Unmounting the owner's partition.
  As(member, kCodeUnmountPartition, Unmount(kP1));
  ControlReply mounted = Root(kCodeQueryMountedPart, Disk());
  ASSERT_EQ(mounted.result(), STATUS_SUCCESS);
  EXPECT_EQ(mounted.data.size(), 4 + kMountedPartEntrySize) << "the owner's partition stays";
  if (mounted.data.size() == 4 + kMountedPartEntrySize) {
    EXPECT_EQ(LoadLE64(mounted.data.data() + 4), kP1);
  }
  // Listing the owner's image paths.
  EXPECT_TRUE(ListedImages(member).empty());
  // Removing the owner's mounted image.
  As(member, kCodeRemoveSvf, Image(ImageOf(m_owner.get())).U32(602, 1));
  EXPECT_EQ(ListedImages(nullptr), std::vector<std::string>{ImageOf(m_owner.get())});
  // Setting the daemon's trace file (in the member's own folder).
  const std::string trace = Home(m_member.get()) + "/trace.log";
  As(member, kCodeSetTrace, CRecordBuilder().Target(trace).U32(602, 0xFFFF));
  EXPECT_NE(access(trace.c_str(), F_OK), 0) << "no trace file was opened";
  // Converting the disk, and putting a header image of the member's over
  // the owner's, once nothing is mounted.
  RootCleanUp();
  std::vector<uint8_t> header(kCryptHeaderSize, 0);
  {
    int fd = open(m_image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, header.data(), header.size(), kStickSize - 2 * kMiB),
              static_cast<ssize_t>(header.size()));
    close(fd);
  }
  As(member, kCodeInitDisk, Disk());
  CRecordBuilder put = Disk().U32(746, 1);
  std::vector<uint8_t> with_image = put.bytes();
  with_image.insert(with_image.end(), kCryptHeaderSize, 0x5A);
  CallAs(member, m_daemon->socket_path(), kCodePutHeaderImage, with_image);
  ControlReply parts = Root(kCodeGetAllPartInfos, Disk());
  EXPECT_EQ(parts.result(), STATUS_SUCCESS);
  EXPECT_EQ(parts.data.size(), 4 + 2 * kPartBaseInfoEntrySize) << "both partitions are there";
  std::vector<uint8_t> after(kCryptHeaderSize, 0);
  int fd = open(m_image.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pread(fd, after.data(), after.size(), kStickSize - 2 * kMiB),
            static_cast<ssize_t>(after.size()));
  close(fd);
  EXPECT_EQ(after, header) << "the header is untouched";
}

// The disk plug-in run as a member of the group, not root: every write it
// asks for happens in the daemon (converting and restore-mbr opened the
// stick read-write in the plug-in before, and failed with EACCES).
TEST_F(AuthzE2eTest, ThePlugInAsAMemberConvertsMapsAndRestoresThroughTheDaemon) {
  Start(Polkit::kAllowsAdmin);
  if (IsSkipped() || HasFatalFailure()) return;
  // The stick back to a plain disk: one plain partition, its table saved
  // nowhere yet.
  ASSERT_EQ(Root(kCodeRestoreDisk, Disk()).result(), STATUS_SUCCESS);
  {
    uint8_t mbr[512] = {};
    mbr[446 + 4] = 0x83;
    StoreLE32(mbr + 446 + 8, kMiB / 512);
    StoreLE32(mbr + 446 + 12, 16 * kMiB / 512);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    const int fd = open(m_loop.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, mbr, 512, 0), 512);
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
  }
  auto sector0 = [&] {
    std::vector<uint8_t> bytes(512);
    const int fd = open(m_loop.c_str(), O_RDONLY);
    if (fd < 0 || pread(fd, bytes.data(), 512, 0) != 512) bytes.clear();
    if (fd >= 0) close(fd);
    return bytes;
  };
  const std::vector<uint8_t> table = sector0();
  ASSERT_EQ(table[510], 0x55);
  struct Job {
    PluginSettings settings;
    std::string disk;
  } job;
  job.settings.control_socket = m_daemon->socket_path();
  job.settings.state_dir = m_daemon->state_dir();
  job.settings.drives_root = m_daemon->drives_root();
  job.settings.emulated_dir = m_daemon->emulated_dir();
  job.settings.fs_type = "ext4";
  job.disk = m_loop.substr(m_loop.rfind('/') + 1);
  // Exit status: 0, or the step that failed (10 + its number).
  auto run = [](void* arg) -> int {
    Job& j = *static_cast<Job*>(arg);
    alarm(120);
    CDiskManager disks(j.settings);
    if (disks.Init(false) != nwk::S_OK) return 10;
    CDiskInfoEx* stick = nullptr;
    for (const auto& d : disks.disks()) {
      if (!d->record.isSvf && Utf16ToUtf8(d->record.diskName) == j.disk) stick = d.get();
    }
    if (stick == nullptr) return 11;
    // Listing gave the plain partition a letter, mapped by the daemon.
    if (stick->parts.volumes.empty() || stick->parts.volumes[0].letter == 0) return 12;
    // Formatted by the daemon for the member: its label is read through
    // the daemon too, and the new file system's root is the member's.
    const char16_t letter = stick->parts.volumes[0].letter;
    if (disks.space().FormatVolume(letter, "ext4", "MEMBER") != nwk::S_OK) return 16;
    std::u16string label;
    if (!disks.space().QueryVolumeLabel(letter, 260, &label) || label != u"MEMBER") return 17;
    struct stat root {};
    if (stat(disks.space().MountPoint(letter).c_str(), &root) != 0 || root.st_uid != getuid()) {
      return 18;
    }
    if (disks.InitCryptDisk(stick) != nwk::S_OK) return 13;
    if (disks.AddPartiton(stick, 20 * kMiB, true, 8 * kMiB, u"pw", false) != nwk::S_OK) return 14;
    if (disks.RestoreMbr(stick) != nwk::S_OK) return 15;
    return 0;
  };
  // As the member, with its groups (the daemon's among them).
  const Account& who = m_member->who();
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(who.groups.size(), who.groups.data()) != 0 || setgid(who.gid) != 0 ||
        setuid(who.uid) != 0) {
      _exit(2);
    }
    _exit(run(&job));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  EXPECT_EQ(rc, 0) << "the step that failed (10 + its number)";
  EXPECT_EQ(sector0(), table) << "the saved table is back";
  EXPECT_EQ(Root(kCodeGetAllPartInfos, Disk()).result(), STATUS_CRYPT_NO_HEADER);
  // The member's plain volume is its own: another member may not take it.
  Root(kCodeUnmapPlainVolume, Letter(u'Z', kUnmapForce));
  ASSERT_EQ(As(&m_member->who(), kCodeMapPlainVolume,
               Disk().U64(kRecPlainStart, kMiB).U64(kRecPlainSize, 16 * kMiB).U16(kRecPlainLetter, u'Y'))
                .result(),
            STATUS_SUCCESS);
  ASSERT_TRUE(m_polkit->SetAllowed({"org.sarvo.sarvod.read", "org.sarvo.sarvod.mount"}));
  EXPECT_EQ(Outcome(As(&m_owner->who(), kCodeUnmapPlainVolume, Letter(u'Y'))), kRefused);
  EXPECT_EQ(Outcome(As(&m_outsider->who(), kCodeUnmapPlainVolume, Letter(u'Y'))), kRefused);
  EXPECT_EQ(Outcome(As(&m_member->who(), kCodeUnmapPlainVolume, Letter(u'Y'))), STATUS_SUCCESS);
}

}  // namespace
}  // namespace sarvo
