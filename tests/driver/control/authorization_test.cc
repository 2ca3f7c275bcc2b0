// Who may run which command: the class of every control code, the rules
// around an authority (root, the global class, no authority), the group
// rules used without polkit, and the control device refusing before a
// command runs, all with an authority in memory.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "driver/base/byte_order.h"
#include "driver/control/authorization.h"
#include "driver/control/control_client.h"
#include "driver/control/device_control.h"
#include "driver/daemon/client_identity.h"
#include "tests/support/memory_disk.h"

namespace sarvo {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// Answers from a table and remembers every question.
class CFakeAuthority final : public IAuthority {
 public:
  // Records the question before answering, so the tests can tell a refusal by the authority from
  // one made without asking it. Actions missing from the table get fallback, which denies unless a
  // test changes it.
  AuthDecision Check(const RequestCaller& caller, AuthAction action) override {
    asked.push_back({caller.uid, action});
    auto it = answers.find(action);
    return it == answers.end() ? fallback : it->second;
  }
  std::map<AuthAction, AuthDecision> answers;
  AuthDecision fallback = AuthDecision::kDenied;
  std::vector<std::pair<uint32_t, AuthAction>> asked;
};

// Every command of the protocol and the class it belongs to.
const std::pair<uint32_t, AuthAction> kExpectedClasses[] = {
    {kCodeGetAllPartInfos, AuthAction::kRead},
    {kCodeQueryMountedPart, AuthAction::kRead},
    {kCodeQuerySVFInfo, AuthAction::kRead},
    {kCodeGetAllSvfInfos, AuthAction::kRead},
    {kCodeNoop, AuthAction::kRead},
    {kCodeQueryCanUnload, AuthAction::kRead},
    {kCodeListHeaderVersions, AuthAction::kRead},
    {kCodeGetPartKdfInfos, AuthAction::kRead},
    {kCodeMountPartition, AuthAction::kMount},
    {kCodeUnmountPartition, AuthAction::kMount},
    {kCodeCreateSVF, AuthAction::kMount},
    {kCodeMountSVF, AuthAction::kMount},
    {kCodeChangeSVFPass, AuthAction::kMount},
    {kCodeRemoveSvf, AuthAction::kMount},
    {kCodeAddPartition, AuthAction::kLayout},
    {kCodeDeletePartition, AuthAction::kLayout},
    {kCodeModifyPartPass, AuthAction::kLayout},
    {kCodeModifyDiskPass, AuthAction::kLayout},
    {kCodeModifyVolumeName, AuthAction::kLayout},
    {kCodeInitDisk, AuthAction::kLayout},
    {kCodeCheckInitDisk, AuthAction::kLayout},
    {kCodeRestoreDisk, AuthAction::kLayout},
    {kCodeRestoreHeaderVersion, AuthAction::kLayout},
    {kCodeGetHeaderImage, AuthAction::kLayout},
    {kCodePutHeaderImage, AuthAction::kLayout},
    {kCodeSetTrace, AuthAction::kGlobal},
    {kCodeQueryVolumeBusy, AuthAction::kRead},
    {kCodeReadPartitionTable, AuthAction::kRead},
    {kCodeQueryVolumeLabel, AuthAction::kRead},
    {kCodeMapPlainVolume, AuthAction::kMount},
    {kCodeUnmapPlainVolume, AuthAction::kMount},
    {kCodeCheckVolume, AuthAction::kMount},
    {kCodeRereadPartitions, AuthAction::kMount},
    {kCodeEjectDisk, AuthAction::kMount},
    {kCodeCompactSVF, AuthAction::kMount},
    {kCodeQuerySvfSpace, AuthAction::kRead},
    {kCodeRestoreMbr, AuthAction::kLayout},
    {kCodeFormatVolume, AuthAction::kLayout},
};

// Callers differ in uid, gid and groups; pid and start time are the same fixed values for all of
// them. The default gid 100 is not the group that the group test grants rights to.
RequestCaller User(uint32_t uid, uint32_t gid = 100, std::vector<uint32_t> groups = {}) {
  RequestCaller c;
  c.pid = 4242;
  c.uid = uid;
  c.gid = gid;
  c.groups = std::move(groups);
  c.start_time = 777;
  return c;
}

// Works in both directions: listed codes must map to their class, and codes outside the list must
// map to none, so a command added without an entry in this table fails here if its function number
// lies in the range tried.
TEST(AuthorizationTable, EveryCommandHasItsClassAndNothingElseHasOne) {
  for (const auto& [code, expected] : kExpectedClasses) {
    AuthAction action;
    ASSERT_TRUE(ActionOfCode(code, &action)) << std::hex << code;
    EXPECT_EQ(action, expected) << std::hex << code;
  }
  // Every other function number, and codes of other devices or methods.
  std::vector<uint32_t> others = {0, 0x12345678u, 0xFFFFFFFFu, kCodeNoop & ~3u,
                                  kCodeNoop ^ 0x10000u};
  // Tries the 272 function numbers from 0x7F0 to 0x8FF, a margin on both sides of 0x800. Codes
  // that are in the table are passed over below, which also covers a changed code above that
  // happens to equal a listed one.
  for (uint32_t function = 0x7F0; function < 0x900; ++function) others.push_back(ControlCode(function));
  for (uint32_t code : others) {
    bool known = false;
    for (const auto& entry : kExpectedClasses) known |= entry.first == code;
    if (known) continue;
    AuthAction action;
    EXPECT_FALSE(ActionOfCode(code, &action)) << std::hex << code;
  }
  // One polkit action per class, each of our own name; the global class
  // is never asked for.
  for (const AuthActionInfo& info : kAuthActions) {
    // Compares addresses, not contents: the lookup must return this very entry, so two entries for
    // one action would fail.
    EXPECT_EQ(&ActionInfo(info.action), &info);
    EXPECT_EQ(std::string(info.polkit_id).rfind("org.sarvo.sarvod.", 0), 0u);
  }
  EXPECT_FALSE(ActionInfo(AuthAction::kGlobal).ask_polkit);
}

// The authority starts out allowing everything, so each denial here must come from Authorize
// itself, and the empty list of questions proves that root and the daemon's own requests (a null
// caller) do not reach it.
TEST(AuthorizationRules, RootAlwaysGlobalNeverTheAuthorityOtherwise) {
  CFakeAuthority fake;
  fake.fallback = AuthDecision::kAllowed;
  const RequestCaller root = User(0, 0);
  const RequestCaller user = User(1000);
  for (const AuthActionInfo& info : kAuthActions) {
    // Root, and requests made inside the daemon, without asking.
    EXPECT_EQ(Authorize(&fake, &root, info.action), AuthDecision::kAllowed);
    EXPECT_EQ(Authorize(&fake, nullptr, info.action), AuthDecision::kAllowed);
    EXPECT_EQ(Authorize(nullptr, &root, info.action), AuthDecision::kAllowed);
    // Without an authority nobody else.
    EXPECT_EQ(Authorize(nullptr, &user, info.action), AuthDecision::kDenied);
  }
  EXPECT_TRUE(fake.asked.empty());
  // The global class is root's even when the authority would allow it.
  EXPECT_EQ(Authorize(&fake, &user, AuthAction::kGlobal), AuthDecision::kDenied);
  EXPECT_TRUE(fake.asked.empty());
  // Everything else is the authority's answer, whatever it is.
  for (AuthDecision d : {AuthDecision::kAllowed, AuthDecision::kDenied,
                         AuthDecision::kChallengeFailed, AuthDecision::kNoAnswer}) {
    // The answer is passed through unchanged, not reduced to yes or no, so a failed password
    // dialog stays distinct from a plain refusal.
    fake.answers[AuthAction::kLayout] = d;
    EXPECT_EQ(Authorize(&fake, &user, AuthAction::kLayout), d);
  }
  // One question per decision in the loop: the answers are not remembered between calls.
  ASSERT_EQ(fake.asked.size(), 4u);
  EXPECT_EQ(fake.asked[0].first, 1000u);
}

// Membership counts through the primary gid or the supplementary list. The outsider's 556 lies
// right beside 555, so the match must be exact. Layout, other-users and global stay closed to
// members as well.
TEST(AuthorizationRules, WithoutPolkitGroupMembersListAndMountOnly) {
  const long kGroup = 555;
  CGroupAuthority group(kGroup);
  struct Case {
    const char* who;
    RequestCaller caller;
    bool member;
  } cases[] = {
      {"primary group", User(1000, 555), true},
      {"supplementary group", User(1001, 100, {20, 555}), true},
      {"outsider", User(1002, 100, {20, 556}), false},
  };
  for (const Case& c : cases) {
    for (const AuthActionInfo& info : kAuthActions) {
      const bool expected = c.member && (info.action == AuthAction::kRead ||
                                         info.action == AuthAction::kMount);
      EXPECT_EQ(group.Check(c.caller, info.action) == AuthDecision::kAllowed, expected)
          << c.who << " " << info.polkit_id;
    }
  }
  // A daemon without a group: nobody.
  CGroupAuthority none(-1);
  // The caller has group 0 both ways, so a missing group must not be mistaken for group 0.
  EXPECT_EQ(none.Check(User(1000, 0, {0}), AuthAction::kRead), AuthDecision::kDenied);
}

// The installed polkit actions are the table's, with the defaults README
// gives: a class missing from the file would be refused by polkit to all.
TEST(AuthorizationTable, ThePolicyFileHoldsEveryClassPolkitIsAskedFor) {
  std::ifstream in(std::string(SARVO_TEST_DATA_DIR) + "/../../packaging/org.sarvo.sarvod.policy");
  ASSERT_TRUE(in.good());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Defaults {
    AuthAction action;
    const char *any, *inactive, *active;
  } expected[] = {
      {AuthAction::kRead, "no", "no", "yes"},
      {AuthAction::kMount, "no", "no", "yes"},
      {AuthAction::kLayout, "auth_admin", "auth_admin", "auth_admin_keep"},
      {AuthAction::kOtherUsers, "auth_admin", "auth_admin", "auth_admin"},
  };
  size_t actions = 0;
  // Counting the opening tags catches an additional action in the file, which the search by id
  // below would not notice.
  for (size_t at = text.find("<action id="); at != std::string::npos;
       at = text.find("<action id=", at + 1)) {
    ++actions;
  }
  EXPECT_EQ(actions, std::size(expected)) << "no action of another name";
  for (const Defaults& d : expected) {
    const std::string id = ActionInfo(d.action).polkit_id;
    // The search includes the closing quote and bracket, so an id that is only the beginning of a
    // longer one does not match.
    const size_t begin = text.find("<action id=\"" + id + "\">");
    ASSERT_NE(begin, std::string::npos) << id;
    // Cut at the end of this action; otherwise a value missing here could be found in the action
    // that follows it.
    const std::string block = text.substr(begin, text.find("</action>", begin) - begin);
    EXPECT_NE(block.find("<allow_any>" + std::string(d.any) + "</allow_any>"), std::string::npos)
        << id;
    EXPECT_NE(block.find("<allow_inactive>" + std::string(d.inactive) + "</allow_inactive>"),
              std::string::npos)
        << id;
    EXPECT_NE(block.find("<allow_active>" + std::string(d.active) + "</allow_active>"),
              std::string::npos)
        << id;
    EXPECT_NE(block.find("<description>"), std::string::npos) << id;
    EXPECT_NE(block.find("<message>"), std::string::npos) << id;
  }
  EXPECT_EQ(text.find(ActionInfo(AuthAction::kGlobal).polkit_id), std::string::npos)
      << "root's alone: polkit can not grant it";
}

// Sends requests through the device's dispatch, as a caller would, with the disk, the file system
// and the authority in memory. m_control is declared last and so destroyed first, while the
// objects it was given pointers or references to as members still exist.
class AuthorizedControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_disk = m_resolver.AddDisk("/dev/sdz", 64 * kMiB, 42);
    m_control = std::make_unique<CDeviceControl>(m_resolver, m_resolver, nullptr);
    ASSERT_EQ(m_control->CreateDevice("\\Device\\Sarvo", kDeviceKindControl), STATUS_SUCCESS);
    m_control->SetAuthority(&m_fake);
  }
  // completion is the status of the request itself, where a refusal shows; result is the status a
  // command writes at the start of its reply, which has a meaning only if the command ran.
  struct Reply {
    NtStatus completion;
    size_t count;
    NtStatus result;
  };
  Reply Run(uint32_t code, const CRecordBuilder& rec, const RequestCaller* caller) {
    // Filled with 0xEE, so that a result of 0xEEEEEEEE proves that no reply was written.
    std::vector<uint8_t> out(4096, 0xEE);
    DeviceRequest req;
    req.major = kIrpMjDeviceControl;
    req.control_code = code;
    req.input = rec.bytes().data();
    req.input_length = rec.bytes().size();
    req.output = out.data();
    req.output_length = out.size();
    req.file_system = &m_fs;
    req.caller = caller;
    CDeviceBase::DispatchRequest(m_control->device(), req);
    return {req.status, req.information, LoadLE32(out.data())};
  }
  CRecordBuilder Disk() {
    CRecordBuilder b;
    b.Target("/dev/sdz");
    return b;
  }

  test::CMemoryDiskResolver m_resolver;
  std::shared_ptr<MemoryFileData> m_disk;
  CMemoryFileSystem m_fs;
  CFakeAuthority m_fake;
  std::unique_ptr<CDeviceControl> m_control;
};

// The record names a disk that exists, so a command that ran in spite of the refusal could open or
// change it, which the checks after the loop would show.
TEST_F(AuthorizedControlTest, EveryCommandAsksForItsClassAndRunsNothingWhenRefused) {
  const RequestCaller user = User(1000);
  for (const auto& [code, expected] : kExpectedClasses) {
    m_fake.asked.clear();
    CRecordBuilder rec = Disk();
    rec.U64(670, kMiB).U64(674, kMiB).U64(682, 8 * kMiB);
    const Reply r = Run(code, rec, &user);
    EXPECT_EQ(r.completion, STATUS_ACCESS_DENIED) << std::hex << code;
    EXPECT_EQ(r.count, 0u) << "no reply bytes";
    EXPECT_EQ(r.result, 0xEEEEEEEEu);
    if (expected == AuthAction::kGlobal) {
      EXPECT_TRUE(m_fake.asked.empty()) << "the trace is never put to the authority";
    } else {
      // One question, for the command's own class: with that refused, the other-users class is not
      // asked for.
      ASSERT_EQ(m_fake.asked.size(), 1u) << std::hex << code;
      EXPECT_EQ(m_fake.asked[0].second, expected) << std::hex << code;
      EXPECT_EQ(m_fake.asked[0].first, 1000u);
    }
  }
  // Compares the whole 64 MiB once after all commands, as a single stray write would be enough to
  // fail.
  EXPECT_EQ(m_disk->bytes, std::vector<uint8_t>(64 * kMiB, 0)) << "nothing was written";
  EXPECT_TRUE(m_control->attachment().FilteredDisks().empty()) << "no disk was even opened";
}

TEST_F(AuthorizedControlTest, AllowedCommandsRunAndUnknownOnesAreRefusedToUsers) {
  const RequestCaller user = User(1000);
  // Allowed to change the layout: the conversion runs.
  m_fake.answers[AuthAction::kLayout] = AuthDecision::kAllowed;
  Reply r = Run(kCodeInitDisk, Disk(), &user);
  EXPECT_EQ(r.completion, STATUS_SUCCESS);
  EXPECT_EQ(r.result, STATUS_SUCCESS);
  // 0x55 is the first byte of the boot signature at offset 510, so the command really wrote to the
  // disk and did not just report success.
  EXPECT_EQ(m_disk->bytes[510], 0x55);
  // A password dialog that failed or did not answer refuses as a no does.
  for (AuthDecision d : {AuthDecision::kChallengeFailed, AuthDecision::kNoAnswer}) {
    m_fake.answers[AuthAction::kLayout] = d;
    EXPECT_EQ(Run(kCodeRestoreDisk, Disk(), &user).completion, STATUS_ACCESS_DENIED);
  }
  // An unknown code: refused to a user even when the authority allows all,
  // unknown to root as before.
  m_fake.fallback = AuthDecision::kAllowed;
  m_fake.asked.clear();
  // A function number with no command behind it. The user gets a plain refusal and so does not
  // learn that the code is unknown; root gets the answer that tells them.
  const uint32_t unknown = ControlCode(0x80C);
  EXPECT_EQ(Run(unknown, Disk(), &user).completion, STATUS_ACCESS_DENIED);
  EXPECT_TRUE(m_fake.asked.empty());
  const RequestCaller root = User(0, 0);
  EXPECT_EQ(Run(unknown, Disk(), &root).completion, STATUS_INVALID_DEVICE_REQUEST);
  // Root is never put to the authority.
  m_fake.fallback = AuthDecision::kDenied;
  m_fake.answers.clear();
  // Runs on the disk converted above. The authority now denies everything, so the success shows
  // that root's request went past it.
  EXPECT_EQ(Run(kCodeRestoreDisk, Disk().U32(670, 1), &root).result, STATUS_SUCCESS);
  EXPECT_TRUE(m_fake.asked.empty());
  // Nor is the trace, which stays root's even when the authority says yes.
  m_fake.fallback = AuthDecision::kAllowed;
  CRecordBuilder trace;
  trace.Target("/tmp/t.log").U32(602, 0x1010);
  EXPECT_EQ(Run(kCodeSetTrace, trace, &user).completion, STATUS_ACCESS_DENIED);
  // The refusal has to come before the command opens its trace file, since merely creating the
  // file would be an effect.
  EXPECT_FALSE(m_fs.Exists("/tmp/t.log"));
}

// Ownership is set by the uid that maps the volume. Another uid needs the class of the command and
// then the other-users class; the owner needs the first alone.
TEST_F(AuthorizedControlTest, PlainVolumesBelongToWhoMappedThem) {
  test::CMemoryVolumeHost host;
  // Replaces the fixture's object with one that has a volume host, which the mapping needs; the
  // new object needs its own device and authority.
  m_control = std::make_unique<CDeviceControl>(m_resolver, m_resolver, &host);
  ASSERT_EQ(m_control->CreateDevice("\\Device\\Sarvo", kDeviceKindControl), STATUS_SUCCESS);
  m_control->SetAuthority(&m_fake);
  // A plain partition at 1 MiB.
  m_disk->bytes[446 + 4] = 0x83;
  // The first entry of the partition table, at offset 446: type at +4, first sector at +8, sector
  // count at +12. Sector 2048 times 512 is 1 MiB, and 8 MiB / 512 is 16384 sectors, which match
  // the start and length given to the map command below.
  StoreLE32(m_disk->bytes.data() + 446 + 8, 2048);
  StoreLE32(m_disk->bytes.data() + 446 + 12, 8 * kMiB / 512);
  m_disk->bytes[510] = 0x55;
  m_disk->bytes[511] = 0xAA;
  const RequestCaller owner = User(1000), other = User(1001);
  m_fake.answers[AuthAction::kRead] = AuthDecision::kAllowed;
  m_fake.answers[AuthAction::kMount] = AuthDecision::kAllowed;
  ASSERT_EQ(Run(kCodeMapPlainVolume, Disk().U64(670, kMiB).U64(678, 8 * kMiB).U16(686, u'P'),
                &owner)
                .result,
            STATUS_SUCCESS);
  CRecordBuilder letter;
  letter.U16(670, u'P');
  // Another user's: unmapping and checking it need the other-users class.
  for (uint32_t code : {kCodeUnmapPlainVolume, kCodeCheckVolume}) {
    m_fake.asked.clear();
    // The mount class is allowed, so the refusal comes from the second question, for which the
    // table holds no answer and the fallback denies.
    EXPECT_EQ(Run(code, letter, &other).completion, STATUS_ACCESS_DENIED) << std::hex << code;
    ASSERT_EQ(m_fake.asked.size(), 2u);
    EXPECT_EQ(m_fake.asked[1].second, AuthAction::kOtherUsers);
  }
  // Formatting it: the administrator's, and the other-users class too.
  CRecordBuilder format;
  // The file system name goes in as its 4 characters, without a terminating zero.
  format.U16(670, u'P').Bytes(672, reinterpret_cast<const uint8_t*>("ext4"), 4);
  m_fake.answers[AuthAction::kLayout] = AuthDecision::kAllowed;
  m_fake.asked.clear();
  // The layout class has just been allowed, so only the other-users class stands in the way.
  EXPECT_EQ(Run(kCodeFormatVolume, format, &other).completion, STATUS_ACCESS_DENIED);
  ASSERT_EQ(m_fake.asked.size(), 2u);
  EXPECT_EQ(m_fake.asked[0].second, AuthAction::kLayout);
  EXPECT_EQ(m_fake.asked[1].second, AuthAction::kOtherUsers);
  m_fake.asked.clear();
  EXPECT_EQ(Run(kCodeFormatVolume, format, &owner).result, STATUS_SUCCESS);
  ASSERT_EQ(m_fake.asked.size(), 1u) << "the owner's own: one question";
  EXPECT_EQ(m_fake.asked[0].second, AuthAction::kLayout);
  // Allowed for others, the other user may; the owner may anyway.
  m_fake.answers[AuthAction::kOtherUsers] = AuthDecision::kAllowed;
  EXPECT_EQ(Run(kCodeCheckVolume, letter, &other).result, STATUS_SUCCESS);
  // Taken away again, so that the unmap below succeeds for the owner without that class.
  m_fake.answers.erase(AuthAction::kOtherUsers);
  EXPECT_EQ(Run(kCodeUnmapPlainVolume, letter, &owner).result, STATUS_SUCCESS);
  const std::vector<std::string> calls = host.calls();
  // 1 MiB is 1048576 and 8 MiB is 8388608. The uid is passed on, so that the host can mount the
  // volume for that user.
  EXPECT_EQ(calls.front(), "map P /dev/sdz 1048576 8388608 uid 1000") << "mounted for its owner";
  EXPECT_EQ(calls.back(), "unmap P");
}

// Field 22 of /proc/PID/stat, read the plain way, as an oracle.
uint64_t StartTimeOracle(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the process name in parentheses and may itself contain spaces and
  // parentheses, so counting starts after the last one. Adding 2 skips it and the space, which
  // leads to field 3.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  // Reads the 20 fields from 3 to 22 over each other, which leaves the last one in field.
  for (int i = 3; i <= 22; ++i) rest >> field;
  return std::stoull(field);
}

TEST(ProcessStartTime, ReadPastANameWithSpacesAndParentheses) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    // The stat line then holds "(a) 1 2 (b)". A reader that stopped at the first closing
    // parenthesis would take "1" for field 3 and end up at the wrong field.
    prctl(PR_SET_NAME, "a) 1 2 (b", 0, 0, 0);
    char c = 1;
    // The two pipes keep the steps in order: the byte on ready says that the name is set, and the
    // read on done keeps the child alive until the parent has compared the times. The child also
    // holds its own copy of done[1], so its read ends with the written byte, not with the parent
    // closing its end.
    if (write(ready[1], &c, 1) != 1) _exit(1);
    if (read(done[0], &c, 1) < 0) _exit(1);
    // _exit leaves without running the test program's exit handlers or flushing the copies of its
    // output buffers.
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  const uint64_t seen = ReadProcessStartTime(child);
  EXPECT_NE(seen, 0u);
  EXPECT_EQ(seen, StartTimeOracle(child));
  // Not strictly greater: the time is counted in clock ticks, and both processes may have started
  // within the same one.
  EXPECT_GE(seen, ReadProcessStartTime(getpid())) << "the child started after this process";
  ASSERT_EQ(write(done[1], &c, 1), 1);
  // Reaps the child before the next check, because an ended process keeps its entry in /proc until
  // it is waited for.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(ReadProcessStartTime(child), 0u) << "gone";
  EXPECT_EQ(ReadProcessStartTime(0), 0u);
  EXPECT_EQ(ReadProcessStartTime(-1), 0u);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// The peer's start time is read only for a process that still runs, with
// real and effective uid both, as the uid it connected with.
TEST(ProcessStartTime, APeersOnlyWhileItRunsAsItsUid) {
  const uint64_t mine = ReadProcessStartTime(getpid());
  ASSERT_NE(mine, 0u);
  // Run with differing real and effective uids, the test process itself fails the rule, and 0 is
  // then the right answer.
  EXPECT_EQ(ReadPeerStartTime(getpid(), getuid()), getuid() == geteuid() ? mine : 0u);
  EXPECT_EQ(ReadPeerStartTime(getpid(), getuid() + 1), 0u) << "another uid";
  EXPECT_EQ(ReadPeerStartTime(0, getuid()), 0u);
  // The cases below switch a child to other uids, which an ordinary user may not do.
  if (geteuid() != 0) {
    std::printf("skipped the cases of changed uids: they need root\n");
    return;
  }
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    uid_t real, effective;  // the child's, after it changed them
    uid_t asked;
    bool read;
  };
  // The last two cases separate the two halves of the rule. With real 65534 and effective 0, a
  // check of the real uid alone would accept the process; with real 0 and effective 65534, a check
  // of the effective uid alone would.
  const Case cases[] = {
      {"runs as the uid", kNobody, kNobody, kNobody, true},
      {"pid now of another user", kNobody, kNobody, 0, false},
      {"set-user-ID to root since", kNobody, 0, kNobody, false},
      {"real uid changed", 0, kNobody, kNobody, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    if (child == 0) {
      // Changes the ids before the byte on ready, so the parent looks only at the final state. If
      // it fails, the child exits and the parent's read gets no byte.
      if (setresuid(c.real, c.effective, 0) != 0) _exit(1);
      char b = 1;
      if (write(ready[1], &b, 1) != 1) _exit(1);
      if (read(done[0], &b, 1) < 0) _exit(1);
      _exit(0);
    }
    char b;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    const uint64_t seen = ReadPeerStartTime(child, c.asked);
    if (c.read) {
      // Compared with the reader that does not look at uids, so the uid check must leave the value
      // itself unchanged.
      EXPECT_EQ(seen, ReadProcessStartTime(child));
      EXPECT_NE(seen, 0u);
    } else {
      EXPECT_EQ(seen, 0u);
    }
    ASSERT_EQ(write(done[1], &b, 1), 1);
    waitpid(child, nullptr, 0);
    // Checked after the child has been reaped, and in the first case with the uid that was
    // accepted a moment before.
    EXPECT_EQ(ReadPeerStartTime(child, c.asked), 0u) << "gone";
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  }
}

}  // namespace
}  // namespace sarvo
