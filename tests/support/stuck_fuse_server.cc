// A stand-in for a foreign FUSE file system that stops answering (a network
// file system whose server went away, a hung sshfs): it serves one file,
// /disk.img, whose bytes are those of a plain file, and answers every
// request normally until the flag file appears; from then on every request
// it reads is left without an answer for ever (the kernel has sent it, so
// the caller waits in the kernel, not even SIGKILL ends that wait, until
// the connection is aborted or this server dies). Attributes and names are
// never cached by the kernel (timeouts 0), so every stat reaches the server.
//
// usage: stuck_fuse_server MOUNTPOINT BACKING_FILE FLAG_FILE
// Runs in the foreground, single-threaded. When it first leaves a request
// unanswered it creates FLAG_FILE.hit, so a test can tell that something
// touched the stuck file system.
#define FUSE_USE_VERSION 34

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr fuse_ino_t kFileIno = 2;
constexpr char kFileName[] = "disk.img";

int g_backing = -1;
std::string g_flag;

// Never returns once the flag file is there: the request stays unanswered.
void MaybeHang() {
  struct stat st {};
  if (stat(g_flag.c_str(), &st) != 0) return;
  const std::string hit = g_flag + ".hit";
  int fd = open(hit.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  for (;;) pause();
}

bool Attributes(fuse_ino_t ino, struct stat* st) {
  std::memset(st, 0, sizeof(*st));
  st->st_ino = ino;
  st->st_uid = getuid();
  st->st_gid = getgid();
  if (ino == FUSE_ROOT_ID) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return true;
  }
  if (ino == kFileIno) {
    struct stat backing {};
    if (fstat(g_backing, &backing) != 0) return false;
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = backing.st_size;
    st->st_blocks = backing.st_blocks;
    st->st_blksize = 4096;
    return true;
  }
  return false;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  MaybeHang();
  fuse_entry_param entry {};
  if (parent != FUSE_ROOT_ID || std::strcmp(name, kFileName) != 0 ||
      !Attributes(kFileIno, &entry.attr)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  entry.ino = kFileIno;
  entry.attr_timeout = 0;
  entry.entry_timeout = 0;
  fuse_reply_entry(req, &entry);
}

void Getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  MaybeHang();
  struct stat st {};
  if (!Attributes(ino, &st)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_reply_attr(req, &st, 0);
}

void Setattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info* fi) {
  Getattr(req, ino, fi);  // nothing changes; the answer is the file as it is
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  MaybeHang();
  if (ino != kFileIno) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  fi->direct_io = 0;
  fi->keep_cache = 0;
  fuse_reply_open(req, fi);
}

void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
  MaybeHang();
  std::vector<char> buffer(size);
  ssize_t n = pread(g_backing, buffer.data(), size, offset);
  if (n < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_buf(req, buffer.data(), static_cast<size_t>(n));
}

void Write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t offset,
           fuse_file_info*) {
  MaybeHang();
  ssize_t n = pwrite(g_backing, data, size, offset);
  if (n < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_write(req, static_cast<size_t>(n));
}

void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  MaybeHang();
  fuse_reply_err(req, 0);
}

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  MaybeHang();
  fuse_reply_err(req, 0);
}

void Fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
  MaybeHang();
  fuse_reply_err(req, fdatasync(g_backing) == 0 ? 0 : errno);
}

void Readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  MaybeHang();
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  std::vector<char> buffer(size);
  size_t used = 0;
  const char* names[] = {".", "..", kFileName};
  const fuse_ino_t inos[] = {FUSE_ROOT_ID, FUSE_ROOT_ID, kFileIno};
  for (off_t i = offset; i < 3; ++i) {
    struct stat st {};
    st.st_ino = inos[i];
    st.st_mode = i == 2 ? S_IFREG : S_IFDIR;
    size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, names[i], &st, i + 1);
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void Statfs(fuse_req_t req, fuse_ino_t) {
  MaybeHang();
  struct statvfs st {};
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MOUNTPOINT BACKING_FILE FLAG_FILE\n", argv[0]);
    return 2;
  }
  g_backing = open(argv[2], O_RDWR | O_CLOEXEC);
  if (g_backing < 0) {
    std::perror(argv[2]);
    return 1;
  }
  g_flag = argv[3];
  fuse_lowlevel_ops ops {};
  ops.lookup = Lookup;
  ops.getattr = Getattr;
  ops.setattr = Setattr;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.readdir = Readdir;
  ops.statfs = Statfs;
  char arg0[] = "stuck_fuse_server";
  char arg1[] = "-o";
  char arg2[] = "fsname=sarvo-stuck,subtype=stuck";
  char* fuse_argv[] = {arg0, arg1, arg2, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  fuse_session* session = fuse_session_new(&args, &ops, sizeof(ops), nullptr);
  if (session == nullptr) return 1;
  if (fuse_session_mount(session, argv[1]) != 0) {
    fuse_session_destroy(session);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int rc = fuse_session_loop(session);
  fuse_session_unmount(session);
  fuse_session_destroy(session);
  close(g_backing);
  return rc == 0 ? 0 : 1;
}
