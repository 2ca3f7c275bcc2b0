// Encrypted volumes against plain loop devices, side by side in one run, as
// a new user would measure them: fio with direct I/O and libaio
//   raw   on the block device of a mounted encrypted partition (its file
//         system not mounted) against a plain loop device over a file of the
//         same size in the same folder;
//   ext4  the same two devices with ext4 mounted on both;
//   svf   on the block device of a mounted SVF image against a plain loop
//         device over a file of the same size.
// Every loop device, the emulated stick's own included, uses direct I/O: a
// real stick has no host page cache under it. Each case runs ROUNDS times,
// plain and encrypted taking turns; medians are compared. For the encrypted
// side the daemon's CPU time per GiB moved and its context switches per
// request come from /proc. Then the time from a mount command to a mounted
// file system and from an unmount command to a free letter, for a partition
// and for an image (medians of ROUNDS).
//
// usage (root, /dev/fuse, loop devices, fio, mkfs.ext4):
//   mount_bench SARVOD [--dir DIR] [--size MIB] [--rounds N] [--runtime S]
//               [--only raw,ext4,svf,mount]
#include <dirent.h>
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
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/control/control_client.h"
#include "driver/platform/loop_device.h"
#include "driver/platform/run_program.h"
#include "driver/platform/volume_probe.h"

namespace {

using namespace sarvo;
using Clock = std::chrono::steady_clock;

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

// The first number after key in the given section of fio's JSON.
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
  int iodepth;
  const char* section;  // fio's JSON section
  const char* key;      // bandwidth or IOPS
  double scale;         // to MiB/s or IOPS
  const char* unit;
};

const Workload kWorkloads[] = {
    {"seq write 1 MiB qd16", "write", "1M", 16, "write", "bw_bytes", 1.0 / (1 << 20), "MiB/s"},
    {"seq read 1 MiB qd16", "read", "1M", 16, "read", "bw_bytes", 1.0 / (1 << 20), "MiB/s"},
    {"rand write 4 KiB qd16", "randwrite", "4k", 16, "write", "iops", 1, "IOPS"},
    {"rand read 4 KiB qd16", "randread", "4k", 16, "read", "iops", 1, "IOPS"},
    {"rand read 4 KiB qd1", "randread", "4k", 1, "read", "iops", 1, "IOPS"},
};

struct Settings {
  std::string sarvod, dir;
  int size_mib = 384;
  int rounds = 3;
  int runtime = 5;
  std::string only = "raw,ext4,svf,mount";
  bool Wants(const char* what) const {
    return ("," + only + ",").find(std::string(",") + what + ",") != std::string::npos;
  }
};

// CPU time (user + system, all threads, living or gone) and context
// switches (threads still living) of a process.
struct ProcessUse {
  double cpu_seconds = 0;
  uint64_t switches = 0;
};

ProcessUse ReadUse(pid_t pid) {
  ProcessUse use;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close_paren = line.rfind(')');
  if (close_paren != std::string::npos) {
    std::istringstream fields(line.substr(close_paren + 2));
    std::string f;
    std::vector<std::string> v;
    while (fields >> f) v.push_back(f);
    // Fields 14 and 15 (utime, stime) are 11 and 12 after the state.
    if (v.size() > 12) {
      use.cpu_seconds = (std::strtod(v[11].c_str(), nullptr) + std::strtod(v[12].c_str(), nullptr)) /
                        static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(tasks.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream status(tasks + "/" + e->d_name + "/status");
      while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
          use.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
      }
    }
    closedir(d);
  }
  return use;
}

struct RunResult {
  double value = 0;         // MiB/s or IOPS
  double cpu_per_gib = 0;   // daemon CPU seconds per GiB moved
  double switches_per_io = 0;
};

// One timed fio run (after a second of warm-up) on a block device
// (target starting with /dev or a letter link) or in a folder.
RunResult RunOne(const Settings& s, const std::string& target, bool folder, int size_mib,
                 const Workload& w, pid_t daemon) {
  std::vector<std::string> argv = {"fio", "--name=bench",
                                   "--size=" + std::to_string(size_mib) + "M",
                                   std::string("--bs=") + w.bs, std::string("--rw=") + w.rw,
                                   "--direct=1", "--ioengine=libaio",
                                   "--iodepth=" + std::to_string(w.iodepth), "--time_based",
                                   "--runtime=" + std::to_string(s.runtime), "--ramp_time=1",
                                   "--output-format=json", "--group_reporting",
                                   "--verify_state_save=0", "--randrepeat=0"};
  argv.push_back(folder ? "--directory=" + target : "--filename=" + target);
  const ProcessUse before = daemon > 0 ? ReadUse(daemon) : ProcessUse{};
  const std::string json = Capture(argv);
  const ProcessUse after = daemon > 0 ? ReadUse(daemon) : ProcessUse{};
  RunResult r;
  r.value = JsonNumber(json, w.section, w.key) * w.scale;
  if (daemon > 0) {
    // Bytes and requests of the whole run, warm-up included (the CPU
    // figures cover it too).
    const double bytes = JsonNumber(json, "read", "io_bytes") + JsonNumber(json, "write", "io_bytes");
    const double ios = JsonNumber(json, "read", "total_ios") + JsonNumber(json, "write", "total_ios");
    // fio's io_bytes leaves the ramp out: scale by the run's share.
    const double share = static_cast<double>(s.runtime + 1) / s.runtime;
    if (bytes > 0) {
      r.cpu_per_gib = (after.cpu_seconds - before.cpu_seconds) / (bytes * share / (1 << 30));
    }
    if (ios > 0 && after.switches >= before.switches) {
      r.switches_per_io = static_cast<double>(after.switches - before.switches) / (ios * share);
    }
  }
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool MakeImage(const std::string& path, uint64_t bytes) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  close(fd);
  return ok;
}

// Writes the whole device or folder file once, so that no timed run reads
// holes or pays for allocating its backing file.
void LayOut(const std::string& target, bool folder, int size_mib) {
  Capture({"fio", "--name=bench", folder ? "--directory=" + target : "--filename=" + target,
           "--size=" + std::to_string(size_mib) + "M", "--bs=1M", "--rw=write", "--direct=1",
           "--ioengine=libaio", "--iodepth=16", "--output-format=json",
           "--verify_state_save=0"});
}

// Prints one table: plain and encrypted take turns, rounds times each.
void Table(const Settings& s, const char* title, const std::string& plain,
           const std::string& encrypted, bool folder, int size_mib, pid_t daemon) {
  std::printf("\n%-24s %14s %14s %6s %10s %9s\n", title, "encrypted", "plain loop", "ratio",
              "CPU s/GiB", "ctxsw/IO");
  for (const Workload& w : kWorkloads) {
    std::vector<double> p, e, cpu, sw;
    for (int round = 0; round < s.rounds; ++round) {
      p.push_back(RunOne(s, plain, folder, size_mib, w, 0).value);
      const RunResult r = RunOne(s, encrypted, folder, size_mib, w, daemon);
      e.push_back(r.value);
      cpu.push_back(r.cpu_per_gib);
      sw.push_back(r.switches_per_io);
    }
    const double pm = Median(p), em = Median(e);
    std::printf("%-24s %8.0f %-5s %8.0f %-5s %6.2f %10.2f %9.1f\n", w.label, em, w.unit, pm,
                w.unit, pm > 0 ? em / pm : 0.0, Median(cpu), Median(sw));
    std::fflush(stdout);
  }
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  for (int i = 0; i < ms; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: mount_bench SARVOD [--dir DIR] [--size MIB] [--rounds N] "
                 "[--runtime S] [--only raw,ext4,svf,mount]\n");
    return 2;
  }
  Settings s;
  s.sarvod = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--dir") s.dir = value;
    else if (opt == "--size") s.size_mib = std::atoi(value.c_str());
    else if (opt == "--rounds") s.rounds = std::max(1, std::atoi(value.c_str()));
    else if (opt == "--runtime") s.runtime = std::max(1, std::atoi(value.c_str()));
    else if (opt == "--only") s.only = value;
  }
  std::string work;
  {
    std::string tmpl = (s.dir.empty() ? std::string("/tmp") : s.dir) + "/sarvo-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    work = tmpl;
  }
  const uint64_t kMiB = 1 << 20;
  const uint64_t volume = static_cast<uint64_t>(s.size_mib) * kMiB;
  // The stick: 1 MiB before the partition, the header area (the last
  // 2 MiB) and some slack after it.
  const uint64_t disk_bytes = volume + 8 * kMiB;
  const std::string stick = work + "/stick.img", plain = work + "/plain.img";
  const std::string plain_mnt = work + "/plain-mnt";
  const std::string socket_path = work + "/control", state = work + "/state",
                    drives = work + "/drives";
  if (!MakeImage(stick, disk_bytes) || !MakeImage(plain, volume)) return 1;
  mkdir(plain_mnt.c_str(), 0755);

  LoopAttachOptions direct;
  direct.direct_io = true;
  std::string plain_loop, stick_loop;
  if (AttachLoopDevice(plain, direct, &plain_loop) != STATUS_SUCCESS ||
      AttachLoopDevice(stick, direct, &stick_loop) != STATUS_SUCCESS) {
    std::fprintf(stderr, "mount_bench: no loop device\n");
    return 1;
  }
  // Registered as an emulated stick, as the plug-in plugs one in.
  const std::string emulated = work + "/emulated";
  mkdir(emulated.c_str(), 0755);
  if (symlink(stick.c_str(), (emulated + stick_loop.substr(stick_loop.rfind('/'))).c_str()) != 0) {
    return 1;
  }
  pid_t daemon = fork();
  if (daemon == 0) {
    execl(s.sarvod.c_str(), s.sarvod.c_str(), "--foreground", "--control", socket_path.c_str(),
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
  add.Target(stick_loop).U32(670, 1).U64(674, kMiB).U64(682, volume).Name(690, u"Bench")
      .Key(758, 762, key, 16);
  CRecordBuilder mnt;
  mnt.Target(stick_loop).U64(670, kMiB).U16(678, u'B').Key(680, 688, key, 16);
  CRecordBuilder unmount;
  unmount.Target(stick_loop).U64(602, kMiB);
  int failed = 0;
  if (call(kCodeInitDisk, init) != 0 || call(kCodeAddPartition, add) != 0 ||
      call(kCodeMountPartition, mnt) != 0) {
    std::fprintf(stderr, "mount_bench: could not mount the encrypted partition\n");
    failed = 1;
  }
  const std::string letter = state + "/letters/B", drive = drives + "/B";
  std::printf("fio, %d MiB, direct I/O, libaio; medians of %d alternated runs of %d s;\n"
              "CPU and context switches: the daemon's, per GiB and per request\n",
              s.size_mib, s.rounds, s.runtime);

  if (!failed && s.Wants("raw")) {
    LayOut(letter, false, s.size_mib);
    LayOut(plain_loop, false, s.size_mib);
    Table(s, "raw block device", plain_loop, letter, false, s.size_mib, daemon);
  }
  if (!failed && (s.Wants("ext4") || s.Wants("mount"))) {
    // ext4 on both; the encrypted one mounted by the daemon at its letter.
    RunProgram({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", letter});
    RunProgram({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", plain_loop});
    // udev probes the device after mkfs closes it: the unmount waits for it.
    NtStatus down = STATUS_UNSUCCESSFUL;
    for (int i = 0; i < 50 && down != STATUS_SUCCESS; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      down = call(kCodeUnmountPartition, unmount);
    }
    const NtStatus up = call(kCodeMountPartition, mnt);
    if (up != 0 || !IsMountPoint(drive) ||
        mount(plain_loop.c_str(), plain_mnt.c_str(), "ext4", 0, nullptr) != 0) {
      std::fprintf(stderr, "mount_bench: could not mount ext4 (%08X %08X)\n", down, up);
      failed = 1;
    }
  }
  const int fs_mib = s.size_mib * 3 / 4;
  if (!failed && s.Wants("ext4")) {
    LayOut(drive, true, fs_mib);
    LayOut(plain_mnt, true, fs_mib);
    Table(s, "ext4 (file in folder)", plain_mnt, drive, true, fs_mib, daemon);
  }
  std::vector<std::pair<std::string, std::pair<double, double>>> latencies;
  if (!failed && s.Wants("mount")) {
    std::vector<double> up, down;
    for (int round = 0; round < std::max(s.rounds, 5); ++round) {
      Clock::time_point t0 = Clock::now();
      if (call(kCodeUnmountPartition, unmount) != 0) break;
      WaitFor([&] { return !Exists(letter); });
      down.push_back(Ms(Clock::now() - t0));
      t0 = Clock::now();
      if (call(kCodeMountPartition, mnt) != 0) break;
      WaitFor([&] { return IsMountPoint(drive); });
      up.push_back(Ms(Clock::now() - t0));
    }
    latencies.push_back({"partition (ext4)", {Median(up), Median(down)}});
  }
  if (IsMountPoint(drive)) umount2(drive.c_str(), 0);
  call(kCodeUnmountPartition, unmount);
  umount2(plain_mnt.c_str(), 0);

  if (!failed && (s.Wants("svf") || s.Wants("mount"))) {
    const std::string image = work + "/bench.svf";
    CRecordBuilder create;
    create.Target(image).DiskKey(key, 16).U64(670, volume);
    CRecordBuilder mount_svf;
    mount_svf.Target(image).DiskKey(key, 16).U16(670, u'K');
    CRecordBuilder remove;
    remove.Target(image);
    const std::string k_letter = state + "/letters/K", k_drive = drives + "/K";
    if (call(kCodeCreateSVF, create) != 0 || call(kCodeMountSVF, mount_svf) != 0) {
      std::fprintf(stderr, "mount_bench: could not mount the image\n");
      failed = 1;
    } else {
      if (s.Wants("svf")) {
        LayOut(k_letter, false, s.size_mib);
        LayOut(plain_loop, false, s.size_mib);
        Table(s, "SVF image, raw device", plain_loop, k_letter, false, s.size_mib, daemon);
      }
      if (s.Wants("mount")) {
        RunProgram({"mkfs.ext4", "-q", "-F", k_letter});
        RunProgram({"udevadm", "settle"});
        std::vector<double> up, down;
        for (int round = 0; round < std::max(s.rounds, 5); ++round) {
          Clock::time_point t0 = Clock::now();
          if (call(kCodeRemoveSvf, remove) != 0) break;
          WaitFor([&] { return !Exists(k_letter); });
          down.push_back(Ms(Clock::now() - t0));
          t0 = Clock::now();
          if (call(kCodeMountSVF, mount_svf) != 0) break;
          WaitFor([&] { return IsMountPoint(k_drive); });
          up.push_back(Ms(Clock::now() - t0));
        }
        latencies.push_back({"SVF image (ext4)", {Median(up), Median(down)}});
      }
      if (IsMountPoint(k_drive)) umount2(k_drive.c_str(), 0);
      call(kCodeRemoveSvf, remove);
    }
  }
  if (!latencies.empty()) {
    std::printf("\n%-24s %18s %18s\n", "mount latency (median)", "mount -> mounted",
                "unmount -> free");
    for (const auto& [what, t] : latencies) {
      std::printf("%-24s %15.1f ms %15.1f ms\n", what.c_str(), t.first, t.second);
    }
  }

  client.Close();
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  DetachLoopDevice(plain_loop);
  DetachLoopDevice(stick_loop);
  RunProgram({"rm", "-rf", work});
  return failed;
}
