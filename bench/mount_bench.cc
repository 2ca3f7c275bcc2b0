// Encrypted volume against a plain loop device, side by side in one run:
// fio sequential 1 MiB write/read and random 4 KiB write/read on ext4 over
// (a) a partition mounted by sarvod (FUSE file, loop device, XTS) and
// (b) a plain loop device over the same kind of backing file.
//
// usage (root, /dev/fuse, loop devices, fio, mkfs.ext4):
//   mount_bench SARVOD [WORKDIR] [SIZE_MIB]
// Prints MB/s and IOPS for both and the ratios (encrypted / plain).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/base/byte_order.h"
#include "driver/control/control_client.h"
#include "driver/platform/loop_device.h"
#include "driver/platform/run_program.h"

namespace {

using namespace sarvo;

std::string Capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    close(fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

// The first number after key in fio's JSON for the given direction.
double JsonNumber(const std::string& json, const std::string& section, const std::string& key) {
  size_t s = json.find("\"" + section + "\" : {");
  if (s == std::string::npos) return 0;
  size_t k = json.find("\"" + key + "\"", s);
  if (k == std::string::npos) return 0;
  size_t colon = json.find(':', k);
  return std::strtod(json.c_str() + colon + 1, nullptr);
}

struct Workload {
  const char* label;
  const char* rw;
  const char* bs;
  const char* section;  // fio's JSON section
  const char* key;      // bandwidth or IOPS
  double scale;         // to MB/s or IOPS
  const char* unit;
};

const Workload kWorkloads[] = {
    {"seq write 1 MiB", "write", "1M", "write", "bw_bytes", 1e-6, "MB/s"},
    {"seq read 1 MiB", "read", "1M", "read", "bw_bytes", 1e-6, "MB/s"},
    {"rand write 4 KiB", "randwrite", "4k", "write", "iops", 1, "IOPS"},
    {"rand read 4 KiB", "randread", "4k", "read", "iops", 1, "IOPS"},
};
constexpr int kRounds = 3;

// One timed fio run (after a second of warm-up) over a file that was laid
// out before, so that no run pays for allocating the backing file.
double RunOne(const std::string& dir, int size_mib, const Workload& w) {
  std::vector<std::string> argv = {"fio", "--name=bench", "--directory=" + dir,
                                   "--size=" + std::to_string(size_mib) + "M",
                                   std::string("--bs=") + w.bs, std::string("--rw=") + w.rw,
                                   "--direct=1", "--ioengine=libaio", "--iodepth=16",
                                   "--time_based", "--runtime=5", "--ramp_time=1",
                                   "--output-format=json", "--group_reporting",
                                   "--verify_state_save=0"};
  return JsonNumber(Capture(argv), w.section, w.key) * w.scale;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool MakeImage(const std::string& path, uint64_t bytes) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mount_bench SARVOD [WORKDIR] [SIZE_MIB]\n");
    return 2;
  }
  const std::string sarvod = argv[1];
  std::string work = argc > 2 ? argv[2] : "";
  const int size_mib = argc > 3 ? std::atoi(argv[3]) : 256;
  if (work.empty()) {
    char tmpl[] = "/tmp/sarvo-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    work = tmpl;
  }
  const uint64_t disk_bytes = static_cast<uint64_t>(size_mib + 128) << 20;
  const std::string stick = work + "/stick.img", plain = work + "/plain.img";
  const std::string plain_mnt = work + "/plain-mnt";
  const std::string socket_path = work + "/control", state = work + "/state",
                    drives = work + "/drives";
  if (!MakeImage(stick, disk_bytes) || !MakeImage(plain, disk_bytes)) return 1;
  mkdir(plain_mnt.c_str(), 0755);

  // Plain: ext4 on a loop device (direct I/O) over the backing file.
  std::string plain_loop;
  LoopAttachOptions direct;
  direct.direct_io = true;
  if (AttachLoopDevice(plain, direct, &plain_loop) != STATUS_SUCCESS) return 1;
  RunProgram({"mkfs.ext4", "-q", "-F", plain_loop});
  if (mount(plain_loop.c_str(), plain_mnt.c_str(), "ext4", 0, nullptr) != 0) return 1;

  // Encrypted: the same, through sarvod.
  std::string stick_loop;
  if (AttachLoopDevice(stick, direct, &stick_loop) != STATUS_SUCCESS) return 1;
  // Registered as an emulated stick, as the plug-in plugs one in.
  const std::string emulated = work + "/emulated";
  mkdir(emulated.c_str(), 0755);
  if (symlink(stick.c_str(), (emulated + stick_loop.substr(stick_loop.rfind('/'))).c_str()) != 0) {
    return 1;
  }
  pid_t daemon = fork();
  if (daemon == 0) {
    execl(sarvod.c_str(), sarvod.c_str(), "--foreground", "--control", socket_path.c_str(),
          "--state-dir", state.c_str(), "--drives-root", drives.c_str(), "--emulated-dir",
          emulated.c_str(), nullptr);
    _exit(127);
  }
  CControlClient client;
  for (int i = 0; i < 200 && client.Connect(socket_path) != STATUS_SUCCESS; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const uint8_t key[16] = {1, 2, 3, 4};
  auto call = [&](uint32_t code, const CRecordBuilder& r) {
    ControlReply reply;
    client.Call(code, r.bytes(), 4096, &reply);
    return reply.result();
  };
  CRecordBuilder init;
  init.Target(stick_loop);
  CRecordBuilder add;
  add.Target(stick_loop).U32(670, 1).U64(674, 1 << 20)
      .U64(682, static_cast<uint64_t>(size_mib + 64) << 20).Name(690, u"Bench")
      .Key(758, 762, key, 16);
  CRecordBuilder mnt;
  mnt.Target(stick_loop).U64(670, 1 << 20).U16(678, u'B').Key(680, 688, key, 16);
  if (call(kCodeInitDisk, init) != 0 || call(kCodeAddPartition, add) != 0 ||
      call(kCodeMountPartition, mnt) != 0) {
    std::fprintf(stderr, "mount_bench: could not mount the encrypted partition\n");
    kill(daemon, SIGTERM);
    return 1;
  }
  const std::string letter = state + "/letters/B", drive = drives + "/B";
  RunProgram({"mkfs.ext4", "-q", "-F", letter});
  if (mount(letter.c_str(), drive.c_str(), "ext4", 0, nullptr) != 0) return 1;

  // Lay the test file out on both (one full sequential write each).
  for (const std::string& dir : {plain_mnt, drive}) {
    Capture({"fio", "--name=bench", "--directory=" + dir,
             "--size=" + std::to_string(size_mib) + "M", "--bs=1M", "--rw=write",
             "--direct=1", "--ioengine=libaio", "--iodepth=16", "--output-format=json",
             "--verify_state_save=0"});
  }
  // Plain and encrypted take turns, kRounds times each; medians compared.
  std::printf("%-22s %12s %12s %8s   (median of %d alternating runs)\n", "fio (ext4, direct)",
              "plain loop", "encrypted", "ratio", kRounds);
  for (const Workload& w : kWorkloads) {
    std::vector<double> plain_runs, encrypted_runs;
    for (int round = 0; round < kRounds; ++round) {
      plain_runs.push_back(RunOne(plain_mnt, size_mib, w));
      encrypted_runs.push_back(RunOne(drive, size_mib, w));
    }
    const double p = Median(plain_runs), e = Median(encrypted_runs);
    std::printf("%-22s %9.0f %-4s %7.0f %-4s %6.2f\n", w.label, p, w.unit, e, w.unit,
                p > 0 ? e / p : 0.0);
    std::fflush(stdout);
  }

  umount2(drive.c_str(), 0);
  CRecordBuilder unmount;
  unmount.Target(stick_loop).U64(602, 1 << 20);
  call(kCodeUnmountPartition, unmount);
  client.Close();
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  umount2(plain_mnt.c_str(), 0);
  DetachLoopDevice(plain_loop);
  DetachLoopDevice(stick_loop);
  RunProgram({"rm", "-rf", work});
  return 0;
}
