// Encrypted volumes against plain loop devices, side by side in one run, as
// a new user would measure them: fio with direct I/O and libaio
//   raw   on the block device of a mounted encrypted partition (its file
//         system not mounted) against a plain loop device over a file of the
//         same size in the same folder;
//   ext4  the same two devices with ext4 mounted on both;
//   svf   on the block device of a mounted SVF image against a plain loop
//         device over a file of the same size.
// For raw and ext4 every loop device, the emulated stick's own included,
// uses direct I/O: a real stick has no host page cache under it. An image
// is a file in the host's file system, read and written through its page
// cache: its cached pages are dropped before every run, and it is measured
// against the plain loop device with direct I/O and against one through
// the page cache (losetup's default for a file; its pages dropped too). Each case runs ROUNDS times,
// the sides taking turns (the order turns too); medians are compared. For
// the encrypted side the daemon's CPU time per GiB moved and its context
// switches per request come from /proc. Then the time from a mount command
// to a mounted file system and from an unmount command to a free letter,
// for a partition and for an image (medians of ROUNDS).
//
// With --only ceiling (not in the default set): the design's ceiling. The
// same fio rows on the plain loop device, on two pass-through FUSE disks set
// up as the daemon sets up a partition (a stick with a direct-I/O loop
// device, a FUSE file over it, a direct-I/O loop device over that; the
// fuse_ceiling server only reads and writes the stick: no queue, no cipher)
// -- one on /dev/fuse, one over io_uring -- and on the daemon's partition.
// Each is written and read back once with fio's verify before any timing.
//
// With --before OLD_SARVOD a second daemon (an earlier build) runs beside
// SARVOD, each with its own stick and image, and takes its turns in the
// same rounds: every table then shows both against the same plain loop
// device, measured under the same conditions.
//
// With --uring yes a further daemon (SARVOD again) serves its disk files
// over io_uring: the fuse module's switch is turned on from its start to
// the end (each disk's connection takes io_uring at its own mount), and set
// back then; the other daemons start with the switch as it was, and keep
// the way they chose at their start.
//
// usage (root, /dev/fuse, loop devices, fio, mkfs.ext4):
//   mount_bench SARVOD [--before OLD_SARVOD] [--uring yes] [--dir DIR] [--size MIB]
//               [--rounds N] [--runtime S] [--only raw,ext4,svf,mount,ceiling]
//               [--workload END-OF-LABEL] [--ceiling-threads N]
//               [--ceiling-extra "FUSE_CEILING OPTIONS"]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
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

#include "bench/ceiling_disk.h"
#include "driver/control/control_client.h"
#include "driver/platform/device_usage.h"
#include "driver/platform/loop_device.h"
#include "driver/platform/mount_point.h"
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
  std::string sarvod, before, dir;
  bool uring = false;  // a daemon over io_uring beside the others
  int size_mib = 384;
  int rounds = 3;
  int runtime = 5;
  std::string only = "raw,ext4,svf,mount";
  std::string workload;  // only the workloads whose label ends with this
  int ceiling_threads = 16;   // the classic ceiling server's receivers
  std::string ceiling_extra;  // further fuse_ceiling options, for both
  bool Wants(const char* what) const {
    return ("," + only + ",").find(std::string(",") + what + ",") != std::string::npos;
  }
  bool WantsWorkload(const std::string& label) const {
    return label.size() >= workload.size() &&
           label.compare(label.size() - workload.size(), workload.size(), workload) == 0;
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

// Puts what is cached of a file on the disk and drops it from the host's
// page cache, so the next run starts cold.
void DropCache(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

constexpr uint64_t kMiB = 1 << 20;
const uint8_t kKey[16] = {1, 2, 3, 4};

// One daemon under test with its own folders, stick and image.
struct Daemon {
  std::string name;  // column title
  std::string binary, dir;
  pid_t pid = -1;
  std::string stick, stick_loop;
  std::string socket_path, state, drives;
  bool ok = false;  // its partition is mounted and usable

  std::string Letter(char c) const { return state + "/letters/" + c; }
  std::string Drive(char c) const { return LetterMountPoint(drives, c, {}); }
  std::string Image() const { return dir + "/bench.svf"; }

  // One command on a connection of its own, as the plug-in and sarvoctl
  // send them: the daemon drops a connection that stays idle for its
  // client time-out, so one kept through a table would be gone.
  NtStatus Call(uint32_t code, const CRecordBuilder& r) const {
    CControlClient client;
    if (client.Connect(socket_path) != STATUS_SUCCESS) {
      std::fprintf(stderr, "mount_bench: %s: no daemon at %s\n", name.c_str(),
                   socket_path.c_str());
      return STATUS_UNSUCCESSFUL;
    }
    ControlReply reply;
    if (client.Call(code, r.bytes(), 4096, &reply) != STATUS_SUCCESS) {
      std::fprintf(stderr, "mount_bench: %s: the connection failed\n", name.c_str());
      return STATUS_UNSUCCESSFUL;
    }
    return reply.result();
  }
  CRecordBuilder Disk() const {
    CRecordBuilder r;
    r.Target(stick_loop);
    return r;
  }
  NtStatus Mount() const {
    return Call(kCodeMountPartition, Disk().U64(670, kMiB).U16(678, u'B').Key(680, 688, kKey, 16));
  }
  NtStatus Unmount() const { return Call(kCodeUnmountPartition, Disk().U64(602, kMiB)); }
  CRecordBuilder ImageRecord() const {
    CRecordBuilder r;
    r.Target(Image());
    return r;
  }
  NtStatus MountImage() const {
    return Call(kCodeMountSVF, ImageRecord().DiskKey(kKey, 16).U16(670, u'K'));
  }
  NtStatus RemoveImage() const { return Call(kCodeRemoveSvf, ImageRecord()); }
};

void ShowTrace(const Daemon& d) {
  if (getenv("SARVO_BENCH_TRACE") != nullptr) RunProgram({"tail", "-20", d.dir + "/trace.log"});
}

// An unmount refused while the device is in use: the refusal and what the
// bench sees using it are shown, and it is tried again for a while.
NtStatus UnmountRetrying(const Daemon& d, const std::function<NtStatus()>& unmount,
                         const std::string& device) {
  NtStatus status = unmount();
  for (int i = 0; i < 50 && status != STATUS_SUCCESS; ++i) {
    std::fprintf(stderr, "mount_bench: %s: unmount refused (%08X), in use: %s\n",
                 d.name.c_str(), status, QueryDeviceUse(device).Describe().c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = unmount();
  }
  return status;
}

bool StartDaemon(Daemon* d, uint64_t disk_bytes, uint64_t volume) {
  mkdir(d->dir.c_str(), 0755);
  d->stick = d->dir + "/stick.img";
  d->socket_path = d->dir + "/control";
  d->state = d->dir + "/state";
  d->drives = d->dir + "/drives";
  if (!MakeImage(d->stick, disk_bytes)) return false;
  LoopAttachOptions direct;
  direct.direct_io = true;
  if (AttachLoopDevice(d->stick, direct, &d->stick_loop) != STATUS_SUCCESS) {
    std::fprintf(stderr, "mount_bench: no loop device\n");
    return false;
  }
  // Registered as an emulated stick, as the plug-in plugs one in.
  const std::string emulated = d->dir + "/emulated";
  mkdir(emulated.c_str(), 0755);
  if (symlink(d->stick.c_str(),
              (emulated + d->stick_loop.substr(d->stick_loop.rfind('/'))).c_str()) != 0) {
    return false;
  }
  d->pid = fork();
  if (d->pid == 0) {
    execl(d->binary.c_str(), d->binary.c_str(), "--foreground", "--control",
          d->socket_path.c_str(), "--state-dir", d->state.c_str(), "--drives-root",
          d->drives.c_str(), "--emulated-dir", emulated.c_str(), nullptr);
    _exit(127);
  }
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    CControlClient probe;
    up = probe.Connect(d->socket_path) == STATUS_SUCCESS;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) return false;
  if (getenv("SARVO_BENCH_TRACE") != nullptr) {
    // The daemon's trace (errors and progress), for a failing run.
    CRecordBuilder trace;
    trace.Target(d->dir + "/trace.log").U32(602, 0x3011);
    d->Call(kCodeSetTrace, trace);
  }
  CRecordBuilder add = d->Disk();
  add.U32(670, 1).U64(674, kMiB).U64(682, volume).Name(690, u"Bench").Key(758, 762, kKey, 16);
  const NtStatus init = d->Call(kCodeInitDisk, d->Disk());
  const NtStatus added = init == 0 ? d->Call(kCodeAddPartition, add) : init;
  const NtStatus mounted = added == 0 ? d->Mount() : added;
  if (mounted != 0) {
    std::fprintf(stderr, "mount_bench: %s: could not mount the encrypted partition (%08X)\n",
                 d->name.c_str(), mounted);
    ShowTrace(*d);
    return false;
  }
  return true;
}

void StopDaemon(Daemon* d) {
  if (d->pid > 0) {
    kill(d->pid, SIGTERM);
    waitpid(d->pid, nullptr, 0);
  }
  if (!d->stick_loop.empty()) DetachLoopDevice(d->stick_loop);
}

std::string Unit(double v, const char* unit) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.0f %s", v, unit);
  return text;
}

// Prints one table: the plain loop device and each daemon's volume take
// turns, rounds times each, the order shifting by one every round.
void Table(const Settings& s, const char* title, const std::string& plain,
           const std::vector<Daemon*>& daemons, const std::vector<std::string>& targets,
           bool folder, int size_mib, const std::function<void()>& before_run = nullptr) {
  const size_t n = daemons.size();
  std::printf("\n%-22s", title);
  for (const Daemon* d : daemons) std::printf(" %12s", d->name.c_str());
  std::printf(" %12s", "plain loop");
  // One daemon: ratio, CPU s/GiB, ctxsw/IO; several: one column of each per daemon.
  const bool one = n == 1;
  for (const Daemon* d : daemons) {
    std::printf(" %9s", one ? "ratio" : (d->name.substr(0, 6) + "/pl").c_str());
  }
  for (const Daemon* d : daemons) {
    std::printf(" %10s", one ? "CPU s/GiB" : ("CPU " + d->name.substr(0, 6)).c_str());
  }
  for (const Daemon* d : daemons) {
    std::printf(" %10s", one ? "ctxsw/IO" : ("csw " + d->name.substr(0, 6)).c_str());
  }
  std::printf("\n");
  for (const Workload& w : kWorkloads) {
    if (!s.WantsWorkload(w.label)) continue;
    std::vector<double> p;
    std::vector<std::vector<double>> e(n), cpu(n), sw(n);
    for (int round = 0; round < s.rounds; ++round) {
      for (size_t k = 0; k <= n; ++k) {
        const size_t side = (k + static_cast<size_t>(round)) % (n + 1);
        if (before_run) before_run();
        if (side == n) {
          p.push_back(RunOne(s, plain, folder, size_mib, w, 0).value);
          continue;
        }
        const RunResult r = RunOne(s, targets[side], folder, size_mib, w, daemons[side]->pid);
        e[side].push_back(r.value);
        cpu[side].push_back(r.cpu_per_gib);
        sw[side].push_back(r.switches_per_io);
      }
    }
    const double pm = Median(p);
    std::printf("%-22s", w.label);
    for (size_t i = 0; i < n; ++i) std::printf(" %12s", Unit(Median(e[i]), w.unit).c_str());
    std::printf(" %12s", Unit(pm, w.unit).c_str());
    for (size_t i = 0; i < n; ++i) std::printf(" %9.2f", pm > 0 ? Median(e[i]) / pm : 0.0);
    for (size_t i = 0; i < n; ++i) std::printf(" %10.2f", Median(cpu[i]));
    for (size_t i = 0; i < n; ++i) std::printf(" %10.1f", Median(sw[i]));
    std::printf("\n");
    std::fflush(stdout);
  }
}

void PrintLoad(const char* when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) {
    std::printf("[load average %s: %.2f %.2f %.2f]\n", when, load[0], load[1], load[2]);
    std::fflush(stdout);
  }
}

// The ceiling disks alive, stopped by a signal that ends the bench too.
std::vector<CCeilingDisk*> g_ceiling;
std::vector<std::string> g_ceiling_loops;  // detached in this order

void StopCeilingAndExit(int sig) {
  for (CCeilingDisk* d : g_ceiling) d->Stop();
  for (const std::string& loop : g_ceiling_loops) DetachLoopDevice(loop);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Writes and reads back the device once with fio's verify; false (and
// says so) when what was read differs or fio fails.
bool Verify(const std::string& what, const std::string& device) {
  const int status = RunProgram({"fio", "--name=verify", "--filename=" + device, "--size=64M",
                                 "--rw=randwrite", "--bsrange=4k-1m", "--direct=1",
                                 "--ioengine=libaio", "--iodepth=16", "--verify=crc32c",
                                 "--do_verify=1", "--verify_fatal=1", "--randrepeat=0",
                                 "--verify_state_save=0"});
  if (status != 0) {
    std::fprintf(stderr, "mount_bench: VERIFY FAILED on %s (%s): fio exited %d\n", what.c_str(),
                 device.c_str(), status);
  }
  return status == 0;
}

std::string NextToSelf(const std::string& name) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return name;
  self[n] = 0;
  std::string path = self;
  return path.substr(0, path.rfind('/') + 1) + name;
}

// The plain loop device, the pass-through FUSE disks (classic and over
// io_uring) and each daemon's partition, in one table. False when a disk
// did not verify.
bool CeilingTable(const Settings& s, const std::string& work, uint64_t bytes,
                  const std::string& plain, const std::vector<Daemon*>& daemons) {
  CeilingOptions options;
  options.threads = s.ceiling_threads;
  std::istringstream extra(s.ceiling_extra);
  for (std::string word; extra >> word;) options.extra.push_back(word);
  const std::string server = NextToSelf("fuse_ceiling");
  CCeilingDisk classic, uring;
  g_ceiling = {&classic, &uring};
  signal(SIGINT, StopCeilingAndExit);
  signal(SIGTERM, StopCeilingAndExit);
  std::vector<Daemon> fuse(3);
  std::vector<Daemon*> sides;
  std::vector<std::string> targets;
  // The emulated stick's own layer with no FUSE: a direct-I/O loop device
  // over a stick's direct-I/O loop device.
  const std::string stack_stick = work + "/ceiling-stack.img";
  std::string stack_lower, stack_upper;
  LoopAttachOptions direct;
  direct.direct_io = true;
  if (MakeImage(stack_stick, bytes) &&
      AttachLoopDevice(stack_stick, direct, &stack_lower) == STATUS_SUCCESS &&
      AttachLoopDevice(stack_lower, direct, &stack_upper) == STATUS_SUCCESS) {
    g_ceiling_loops = {stack_upper, stack_lower};
    fuse[2].name = "loop2";
    fuse[2].pid = 0;
    sides.push_back(&fuse[2]);
    targets.push_back(stack_upper);
  } else {
    std::printf("loop-over-loop column skipped: no loop device\n");
  }
  options.mode = "classic";
  if (classic.Start(server, work + "/ceiling-classic", bytes, options)) {
    fuse[0].name = "fuse";
    fuse[0].pid = classic.pid();
    sides.push_back(&fuse[0]);
    targets.push_back(classic.device());
  } else {
    std::printf("classic FUSE column skipped: %s\n", classic.error().c_str());
  }
  options.mode = "uring";
  if (uring.Start(server, work + "/ceiling-uring", bytes, options)) {
    fuse[1].name = "uring";
    fuse[1].pid = uring.pid();
    sides.push_back(&fuse[1]);
    targets.push_back(uring.device());
  } else {
    std::printf("io_uring column skipped: %s\n", uring.error().c_str());
  }
  for (Daemon* d : daemons) {
    sides.push_back(d);
    targets.push_back(d->Letter('B'));
  }
  bool ok = Verify("the plain loop device", plain);
  for (size_t i = 0; i < sides.size(); ++i) ok = Verify(sides[i]->name, targets[i]) && ok;
  if (ok) {
    std::printf("\nloop2: a loop device over a stick's loop device (no FUSE); "
                "fuse: pass-through FUSE + loop, %d threads on /dev/fuse clones; uring: the same "
                "over io_uring (a ring per CPU, transfers on the ring)%s%s; the others as above\n",
                s.ceiling_threads, s.ceiling_extra.empty() ? "" : "; server options: ",
                s.ceiling_extra.c_str());
    for (const std::string& t : targets) LayOut(t, false, s.size_mib);
    LayOut(plain, false, s.size_mib);
    Table(s, "ceiling: raw device", plain, sides, targets, false, s.size_mib);
    PrintLoad("after the table");
  }
  classic.Stop();
  uring.Stop();
  g_ceiling.clear();
  if (!stack_upper.empty()) DetachLoopDevice(stack_upper);
  if (!stack_lower.empty()) DetachLoopDevice(stack_lower);
  g_ceiling_loops.clear();
  unlink(stack_stick.c_str());
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: mount_bench SARVOD [--before OLD_SARVOD] [--uring yes] [--dir DIR] [--size MIB] "
                 "[--rounds N] [--runtime S] [--only raw,ext4,svf,mount,ceiling] "
                 "[--workload END-OF-LABEL] [--ceiling-threads N] "
                 "[--ceiling-extra \"FUSE_CEILING OPTIONS\"]\n");
    return 2;
  }
  Settings s;
  s.sarvod = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--dir") s.dir = value;
    else if (opt == "--before") s.before = value;
    else if (opt == "--uring") s.uring = value == "yes";
    else if (opt == "--size") s.size_mib = std::atoi(value.c_str());
    else if (opt == "--rounds") s.rounds = std::max(1, std::atoi(value.c_str()));
    else if (opt == "--runtime") s.runtime = std::max(1, std::atoi(value.c_str()));
    else if (opt == "--only") s.only = value;
    else if (opt == "--workload") s.workload = value;
    else if (opt == "--ceiling-threads") s.ceiling_threads = std::max(1, std::atoi(value.c_str()));
    else if (opt == "--ceiling-extra") s.ceiling_extra = value;
    else {
      std::fprintf(stderr, "mount_bench: unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  std::string work;
  {
    std::string tmpl = (s.dir.empty() ? std::string("/tmp") : s.dir) + "/sarvo-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    work = tmpl;
  }
  const uint64_t volume = static_cast<uint64_t>(s.size_mib) * kMiB;
  // Each stick: 1 MiB before the partition, the header area (the last
  // 2 MiB) and some slack after it.
  const uint64_t disk_bytes = volume + 8 * kMiB;
  const std::string plain = work + "/plain.img", plain_mnt = work + "/plain-mnt";
  if (!MakeImage(plain, volume)) return 1;
  mkdir(plain_mnt.c_str(), 0755);
  LoopAttachOptions direct;
  direct.direct_io = true;
  std::string plain_loop;
  if (AttachLoopDevice(plain, direct, &plain_loop) != STATUS_SUCCESS) {
    std::fprintf(stderr, "mount_bench: no loop device\n");
    return 1;
  }

  Daemon after, before;
  after.name = s.before.empty() ? "encrypted" : "after";
  after.binary = s.sarvod;
  after.dir = work + "/after";
  before.name = "before";
  before.binary = s.before;
  before.dir = work + "/before";
  Daemon ring;
  ring.name = "io_uring";
  ring.binary = s.sarvod;
  ring.dir = work + "/io_uring";
  std::vector<Daemon*> daemons = {&after};
  if (!s.before.empty()) daemons.push_back(&before);
  int failed = 0;
  for (Daemon* d : daemons) {
    d->ok = StartDaemon(d, disk_bytes, volume);
    if (!d->ok) failed = 1;
  }
  CUringSwitch uring;  // on until the end, for the disks mounted later
  if (s.uring) {
    const std::string why = uring.TurnOn();
    if (!why.empty()) {
      std::fprintf(stderr, "mount_bench: no daemon over io_uring: %s\n", why.c_str());
      failed = 1;
    } else {
      daemons.push_back(&ring);
      ring.ok = StartDaemon(&ring, disk_bytes, volume);
      if (!ring.ok) failed = 1;
    }
  }
  auto letters = [&](char c) {
    std::vector<std::string> t;
    for (const Daemon* d : daemons) t.push_back(d->Letter(c));
    return t;
  };
  auto drives = [&](char c) {
    std::vector<std::string> t;
    for (const Daemon* d : daemons) t.push_back(d->Drive(c));
    return t;
  };

  utsname host {};
  uname(&host);
  std::printf("fio, %d MiB, direct I/O, libaio; medians of %d alternated runs of %d s; %s %s;\n"
              "CPU: the daemon's seconds per GiB moved; csw: its context switches per request\n",
              s.size_mib, s.rounds, s.runtime, host.sysname, host.release);
  for (const Daemon* d : daemons) std::printf("%s: %s\n", d->name.c_str(), d->binary.c_str());
  PrintLoad("at the start");

  if (!failed && s.Wants("raw")) {
    for (const std::string& t : letters('B')) LayOut(t, false, s.size_mib);
    LayOut(plain_loop, false, s.size_mib);
    Table(s, "raw block device", plain_loop, daemons, letters('B'), false, s.size_mib);
    PrintLoad("after the table");
  }
  if (!failed && s.Wants("ceiling") &&
      !CeilingTable(s, work, volume, plain_loop, daemons)) {
    failed = 1;
  }
  if (!failed && (s.Wants("ext4") || s.Wants("mount"))) {
    // ext4 on both; the encrypted one mounted by the daemon at its letter.
    const char* kMkfs[] = {"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"};
    for (const Daemon* d : daemons) {
      RunProgram({kMkfs[0], kMkfs[1], kMkfs[2], kMkfs[3], kMkfs[4], d->Letter('B')});
      const NtStatus down = UnmountRetrying(*d, [d] { return d->Unmount(); }, d->Letter('B'));
      const NtStatus up = down == 0 ? d->Mount() : down;
      if (up != 0 || !IsMountPoint(d->Drive('B'))) {
        std::fprintf(stderr, "mount_bench: %s: could not mount ext4 (%08X %08X)\n",
                     d->name.c_str(), down, up);
        ShowTrace(*d);
        failed = 1;
      }
    }
    RunProgram({kMkfs[0], kMkfs[1], kMkfs[2], kMkfs[3], kMkfs[4], plain_loop});
    if (mount(plain_loop.c_str(), plain_mnt.c_str(), "ext4", 0, nullptr) != 0) failed = 1;
  }
  const int fs_mib = s.size_mib * 3 / 4;
  if (!failed && s.Wants("ext4")) {
    for (const std::string& t : drives('B')) LayOut(t, true, fs_mib);
    LayOut(plain_mnt, true, fs_mib);
    Table(s, "ext4 (file in folder)", plain_mnt, daemons, drives('B'), true, fs_mib);
    PrintLoad("after the table");
  }
  struct Latency {
    std::string what;
    double up, down;
  };
  std::vector<Latency> latencies;
  if (!failed && s.Wants("mount")) {
    std::vector<std::vector<double>> up(daemons.size()), down(daemons.size());
    for (int round = 0; round < std::max(s.rounds, 5); ++round) {
      for (size_t i = 0; i < daemons.size(); ++i) {
        const Daemon& d = *daemons[i];
        Clock::time_point t0 = Clock::now();
        if (d.Unmount() != 0) continue;
        WaitFor([&] { return !Exists(d.Letter('B')); });
        down[i].push_back(Ms(Clock::now() - t0));
        t0 = Clock::now();
        if (d.Mount() != 0) continue;
        WaitFor([&] { return IsMountPoint(d.Drive('B')); });
        up[i].push_back(Ms(Clock::now() - t0));
      }
    }
    for (size_t i = 0; i < daemons.size(); ++i) {
      latencies.push_back({"partition, " + daemons[i]->name, Median(up[i]), Median(down[i])});
    }
  }
  for (const Daemon* d : daemons) {
    if (!d->ok) continue;
    const NtStatus down = UnmountRetrying(*d, [d] { return d->Unmount(); }, d->Letter('B'));
    if (down != 0) {
      std::fprintf(stderr, "mount_bench: %s: the partition stays mounted (%08X)\n",
                   d->name.c_str(), down);
      ShowTrace(*d);
    }
  }
  umount2(plain_mnt.c_str(), 0);

  if (!failed && (s.Wants("svf") || s.Wants("mount"))) {
    for (const Daemon* d : daemons) {
      CRecordBuilder create = d->ImageRecord();
      create.DiskKey(kKey, 16).U64(670, volume);
      const NtStatus created = d->Call(kCodeCreateSVF, create);
      const NtStatus mounted = created == 0 ? d->MountImage() : created;
      if (created != 0 || mounted != 0) {
        std::fprintf(stderr, "mount_bench: %s: could not mount the image (%08X %08X)\n",
                     d->name.c_str(), created, mounted);
        ShowTrace(*d);
        failed = 1;
      }
    }
  }
  if (!failed && s.Wants("svf")) {
    // The daemon reads and writes image files through the host's page
    // cache (direct I/O measured slower while an image serves one request
    // at a time). The image files' cached pages are dropped before every
    // run, and the image is measured against both plain loop devices: the
    // one with direct I/O (the disk) and what losetup makes of a file, one
    // through the page cache (whose file's pages are dropped too).
    const std::string cached = work + "/plain-cached.img";
    std::string cached_loop;
    if (!MakeImage(cached, volume) ||
        AttachLoopDevice(cached, LoopAttachOptions{}, &cached_loop) != STATUS_SUCCESS) {
      std::fprintf(stderr, "mount_bench: no loop device\n");
      failed = 1;
    } else {
      for (const std::string& t : letters('K')) LayOut(t, false, s.size_mib);
      LayOut(plain_loop, false, s.size_mib);
      LayOut(cached_loop, false, s.size_mib);
      auto cold = [&] {
        DropCache(cached);
        for (const Daemon* d : daemons) DropCache(d->Image());
      };
      Table(s, "SVF image, raw device", plain_loop, daemons, letters('K'), false, s.size_mib,
            cold);
      std::printf("(plain loop with direct I/O; the image files' cached pages dropped before "
                  "each run)\n");
      PrintLoad("after the table");
      Table(s, "SVF image, raw device", cached_loop, daemons, letters('K'), false, s.size_mib,
            cold);
      std::printf("(plain loop through the page cache, as losetup makes one; every file's "
                  "cached pages dropped before each run)\n");
      PrintLoad("after the table");
      DetachLoopDevice(cached_loop);
    }
  }
  if (!failed && s.Wants("mount")) {
    for (const Daemon* d : daemons) RunProgram({"mkfs.ext4", "-q", "-F", d->Letter('K')});
    std::vector<std::vector<double>> up(daemons.size()), down(daemons.size());
    for (int round = 0; round < std::max(s.rounds, 5); ++round) {
      for (size_t i = 0; i < daemons.size(); ++i) {
        const Daemon& d = *daemons[i];
        Clock::time_point t0 = Clock::now();
        if (UnmountRetrying(d, [&d] { return d.RemoveImage(); }, d.Letter('K')) != 0) continue;
        WaitFor([&] { return !Exists(d.Letter('K')); });
        down[i].push_back(Ms(Clock::now() - t0));
        t0 = Clock::now();
        if (d.MountImage() != 0) continue;
        WaitFor([&] { return IsMountPoint(d.Drive('K')); });
        up[i].push_back(Ms(Clock::now() - t0));
      }
    }
    for (size_t i = 0; i < daemons.size(); ++i) {
      latencies.push_back({"SVF image, " + daemons[i]->name, Median(up[i]), Median(down[i])});
    }
  }
  if (!failed && (s.Wants("svf") || s.Wants("mount"))) {
    for (const Daemon* d : daemons) {
      const NtStatus down = UnmountRetrying(*d, [d] { return d->RemoveImage(); }, d->Letter('K'));
      if (down != 0) {
        std::fprintf(stderr, "mount_bench: %s: the image stays mounted (%08X)\n",
                     d->name.c_str(), down);
        ShowTrace(*d);
      }
    }
  }
  if (!latencies.empty()) {
    std::printf("\n%-26s %18s %18s\n", "mount latency (ext4)", "mount -> mounted",
                "unmount -> free");
    for (const Latency& l : latencies) {
      std::printf("%-26s %15.1f ms %15.1f ms\n", l.what.c_str(), l.up, l.down);
    }
    PrintLoad("at the end");
  }

  for (Daemon* d : daemons) StopDaemon(d);
  DetachLoopDevice(plain_loop);
  RunProgram({"rm", "-rf", work});
  return failed;
}
