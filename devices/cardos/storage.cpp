// Reading, atomically replacing, changing in place and locking the card image file.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "cardos.h"
#include "image.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace cardos {
namespace {

// The lock file: byte 0 is locked for each command, byte 1 shared by the open cards, byte 2 by
// the reader session that holds the card, byte 3 by the one session waiting next (the
// turnstile); the last session's identifier is kept from offset 16.
constexpr long kCommandByte = 0;
constexpr long kOpenByte = 1;
constexpr long kSessionByte = 2;
constexpr long kTurnstileByte = 3;
constexpr long kSessionOffset = 16;

std::atomic<WriteStepHook> g_write_step_hook{nullptr};

constexpr const char* kInUse = "the card image is in use by another program";

long LockByte(ImageLock::Mode mode) {
  switch (mode) {
    case ImageLock::Mode::kCommand:
      return kCommandByte;
    case ImageLock::Mode::kSession:
      return kSessionByte;
    case ImageLock::Mode::kOpen:
    case ImageLock::Mode::kReplace:
      break;
  }
  return kOpenByte;
}

// Image paths are UTF-8 text.
std::filesystem::path FsPath(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

#ifndef _WIN32

// One byte of the lock file records that the directory was scanned for the randomly named
// temporary images of earlier versions.
constexpr long kSweptOffset = 8;
constexpr std::uint8_t kSwept = 'S';

#ifdef F_OFD_SETLK
constexpr int kSetLock = F_OFD_SETLK;
constexpr int kSetLockWait = F_OFD_SETLKW;
#else
// Without open file description locks the record locks are the process's: two Cards of one
// process do not exclude each other there.
constexpr int kSetLock = F_SETLK;
constexpr int kSetLockWait = F_SETLKW;
#endif

// Locks (or unlocks) one byte of the lock file open as fd, retrying when a signal interrupts.
int SetByteLock(int fd, long byte, short type, int cmd) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(fd, cmd, &range);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

std::string ErrnoText(int e) {
  return std::error_code(e, std::generic_category()).message();
}

// The temporary image: ".NAME.tmp". Earlier versions named theirs ".NAME." and six random
// letters or digits, as mkstemp makes them; those are still removed, once per image.
constexpr const char* kTempName = ".tmp";
constexpr std::size_t kTempSuffix = 6;

std::string TemporaryOf(const std::string& image_name) {
  return "." + image_name + kTempName;
}

// Removes the temporary image of image_name in the directory open as dfd, when it is a regular
// file (no scan: it has one name).
void RemoveTemporaryIn(int dfd, const std::string& image_name) {
  const std::string tmp = TemporaryOf(image_name);
  struct stat st {};
  if (::fstatat(dfd, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    ::unlinkat(dfd, tmp.c_str(), 0);
  }
}

bool TemporaryName(std::string_view entry, std::string_view image_name) {
  if (entry.size() != 1 + image_name.size() + 1 + kTempSuffix || entry[0] != '.' ||
      entry.substr(1, image_name.size()) != image_name || entry[1 + image_name.size()] != '.') {
    return false;
  }
  for (const char c : entry.substr(entry.size() - kTempSuffix)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

// Removes the temporary images of image_name in the directory open as dfd (regular files
// only). Read with a directory stream on a duplicate of dfd, so a write that looks for them
// first opens its directory once.
void RemoveStaleIn(int dfd, const std::string& image_name) {
  NoteWriteStep(WriteStep::kStaleScan);
  const int scan = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
  if (scan < 0) return;
  DIR* d = ::fdopendir(scan);
  if (d == nullptr) {
    ::close(scan);
    return;
  }
  while (const struct dirent* e = ::readdir(d)) {
    struct stat st {};
    if (TemporaryName(e->d_name, image_name) &&
        ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(dfd, e->d_name, 0);
    }
  }
  ::closedir(d);
}

// Closes a file descriptor when it goes.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// False, with "what: the errno's text" in *error.
bool Fail(std::string* error, const char* what, int e) {
  if (error != nullptr) *error = std::string(what) + ": " + ErrnoText(e);
  return false;
}

// Writes all of bytes at offset; 0, or the errno of the write that failed.
int WriteAllAt(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.valid = true;
  return id;
}

// Session locks belong to the open lock file, which a forked child shares: a child that kept
// its copy would keep the card held after the parent let go. The child closes its copies at
// once; the parent's locks stay as they are, and the child's objects forget theirs.
struct SessionFiles {
  std::mutex mutex;
  std::vector<int> fds;     // every session lock file open in this process (held or waited for)
  std::uint64_t forks = 0;  // children this process image descends through
};

SessionFiles& Sessions() {
  static SessionFiles* const files = [] {
    auto* f = new SessionFiles;  // never destroyed: a waiting thread may outlive exit handlers
    ::pthread_atfork([] { Sessions().mutex.lock(); }, [] { Sessions().mutex.unlock(); },
                     [] {
                       SessionFiles& child = Sessions();
                       for (const int fd : child.fds) ::close(fd);
                       child.fds.clear();
                       ++child.forks;
                       child.mutex.unlock();
                     });
    return f;
  }();
  return *files;
}

// The children this process image descends through so far.
std::uint64_t ForkCount() {
  SessionFiles& s = Sessions();
  const std::lock_guard<std::mutex> g(s.mutex);
  return s.forks;
}

// Registers a session lock file; the fork count to remember with it.
std::uint64_t AddSessionFile(int fd) {
  SessionFiles& s = Sessions();
  const std::lock_guard<std::mutex> g(s.mutex);
  s.fds.push_back(fd);
  return s.forks;
}

// Closes a session lock file unless a fork since it was opened closed it already.
void CloseSessionFile(int fd, std::uint64_t forks) {
  SessionFiles& s = Sessions();
  const std::lock_guard<std::mutex> g(s.mutex);
  if (forks != s.forks) return;
  std::erase(s.fds, fd);
  ::close(fd);
}

#else

std::wstring Wide(const std::string& path) {
  return FsPath(path).wstring();
}

std::string LastErrorText() {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category()).message();
}

#endif

}  // namespace

void SetWriteStepHook(WriteStepHook hook) {
  g_write_step_hook.store(hook);
}

void NoteWriteStep(WriteStep step) {
  if (const WriteStepHook hook = g_write_step_hook.load()) hook(step);
}

int PathExists(const std::string& path, std::string* error) {
  std::error_code ec;
  const auto st = std::filesystem::status(FsPath(path), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    if (error != nullptr) *error = ec.message();
    return -1;
  }
  return std::filesystem::exists(st) ? 1 : 0;
}

std::string ResolveImagePath(const std::string& path, std::string* error) {
  namespace fs = std::filesystem;
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return std::string();
  };
  if (path.empty()) return fail("no card image path");
  fs::path p = FsPath(path);
  // Follow the links by hand rather than canonicalising the whole path, so a link to an
  // image not created yet leads to where the image is to be created.
  constexpr int kMaxLinks = 40;
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
    if (!fs::is_symlink(st)) break;
    if (hops == kMaxLinks) return fail("too many levels of symbolic links");
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return fail("cannot follow the symbolic link: " + ec.message());
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return fail("the card image path names no file");
  std::error_code ec;
  const fs::path dir = fs::canonical(p.has_parent_path() ? p.parent_path() : fs::path("."), ec);
  if (ec) return fail("the card image's directory: " + ec.message());
  const std::u8string text = (dir / name).u8string();
  return {text.begin(), text.end()};
}

void RemoveStaleTemporaries(const std::string& image_path) {
  namespace fs = std::filesystem;
  const fs::path target = FsPath(image_path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
#ifdef _WIN32
  std::error_code ec;
  fs::path tmp = target;
  tmp += ".tmp";
  if (fs::is_regular_file(fs::symlink_status(tmp, ec))) fs::remove(tmp, ec);
#else
  const std::string name = target.filename().string();
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  RemoveTemporaryIn(dfd, name);
  RemoveStaleIn(dfd, name);
  ::close(dfd);
#endif
}

void RemoveStaleTemporary(const std::string& image_path, const ImageLock& lock) {
#ifdef _WIN32
  (void)lock;
  RemoveStaleTemporaries(image_path);
#else
  if (!lock.OldTemporariesSwept()) {
    RemoveStaleTemporaries(image_path);
    lock.MarkOldTemporariesSwept();
    return;
  }
  const std::filesystem::path target = FsPath(image_path);
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  const std::filesystem::path tmp = dir / TemporaryOf(target.filename().string());
  struct stat st {};
  if (::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(tmp.c_str());
#endif
}

FileIdentity IdentifyFile(const std::string& path) {
  FileIdentity id;
#ifdef _WIN32
  std::error_code ec;
  const auto p = FsPath(path);
  const auto size = std::filesystem::file_size(p, ec);
  if (ec) return id;
  const auto mtime = std::filesystem::last_write_time(p, ec);
  if (ec) return id;
  id.size = size;
  id.mtimeNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  id.valid = true;
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) id = IdentityOf(st);
#endif
  return id;
}

bool LoadImageFile(const std::string& path, CardState* out, std::string* error,
                   std::uint16_t* version, Bytes* raw, FileIdentity* identity) {
  Bytes image;
  if (!ReadImageFile(path, &image, identity, error)) return false;
  if (!ParseImage(image, out, error, version)) return false;
  if (raw != nullptr) *raw = std::move(image);
  return true;
}

#ifndef _WIN32

bool ReadImageFile(const std::string& path, Bytes* out, FileIdentity* identity, std::string* error,
                   KeptImageFile* kept) {
  // A card's file is opened once for its reads and its changes in place. One it cannot open
  // for writing is read all the same (its changes then fail as they would without it); one
  // that is not there is not looked for twice.
  int fd = -1;
  bool writable = false;
  if (kept != nullptr) {
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    writable = fd >= 0;
  }
  if (fd < 0 && (kept == nullptr || errno != ENOENT)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    if (error != nullptr) *error = "cannot open the card image: " + ErrnoText(errno);
    return false;
  }
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error != nullptr) *error = "the card image is not a regular file";
    return false;
  }
  // Read into a buffer of the size fstat reports, growing it should the file be longer: the
  // image is read whole, in as few calls as it takes. The buffer has room beyond the file for a
  // try-counter area written later, so a card that keeps these bytes as its image does not
  // move them when it records a try. A read that returns less than it asked for, with at least
  // the bytes fstat reported, has met the end of the regular file: no second read to see it.
  constexpr std::size_t kAreaRoom = 512;
  const auto reported = static_cast<std::size_t>(st.st_size);
  Bytes image(reported + kAreaRoom);
  std::size_t done = 0;
  for (;;) {
    if (done == image.size()) image.resize(image.size() * 2);
    const std::size_t asked = image.size() - done;
    const ssize_t n = ::read(fd, image.data() + done, asked);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error != nullptr) *error = "cannot read the card image: " + ErrnoText(errno);
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < asked && done >= reported) break;
  }
  image.resize(done);
  if (identity != nullptr) *identity = IdentityOf(st);
  *out = std::move(image);
  if (writable) {
    kept->Close();
    kept->handle_ = fd;
    kept->device_ = static_cast<std::uint64_t>(st.st_dev);
    kept->inode_ = static_cast<std::uint64_t>(st.st_ino);
    closer.fd = -1;
  }
  return true;
}

bool WriteImageFile(const std::string& path, std::span<const std::uint8_t> image,
                    std::string* error, FileIdentity* identity) {
  const std::filesystem::path target = FsPath(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = target.filename().string();
  auto fail = [&](const char* what, int e) { return Fail(error, what, e); };
  // The directory is opened once: for the temporary file, the rename and the flush that makes
  // the rename durable.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail("cannot create a temporary card image", errno);
  const FdCloser dir_closer{dfd};
  // The temporary has one name, which the writer holding the image's lock owns: one that is
  // there was left by a writer that was killed, and is removed (it never became the image).
  const std::string tmp = TemporaryOf(name);
  constexpr int kCreate = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dfd, tmp.c_str(), kCreate, S_IRUSR | S_IWUSR);
  if (fd < 0 && errno == EEXIST) {
    RemoveTemporaryIn(dfd, name);
    fd = ::openat(dfd, tmp.c_str(), kCreate, S_IRUSR | S_IWUSR);
  }
  if (fd < 0) return fail("cannot create a temporary card image", errno);
  ::fchmod(fd, S_IRUSR | S_IWUSR);
  if (const int e = WriteAllAt(fd, image, 0); e != 0) {
    ::close(fd);
    ::unlinkat(dfd, tmp.c_str(), 0);
    return fail("cannot write the card image", e);
  }
  struct stat st {};
  if (::fsync(fd) != 0 || ::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlinkat(dfd, tmp.c_str(), 0);
    return fail("cannot flush the card image", e);
  }
  // The file keeps its device, inode, size and modification time through the rename.
  if (identity != nullptr) *identity = IdentityOf(st);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlinkat(dfd, tmp.c_str(), 0);
    return fail("cannot write the card image", e);
  }
  NoteWriteStep(WriteStep::kTemporaryWritten);
  if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(dfd, tmp.c_str(), 0);
    return fail("cannot replace the card image", e);
  }
  NoteWriteStep(WriteStep::kImageReplaced);
  // The rename is durable only once the directory entry is on disk.
  if (::fsync(dfd) != 0) return fail("cannot flush the card image's directory", errno);
  return true;
}

void KeptImageFile::Close() noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

bool PatchImageFile(const std::string& path, const FileIdentity& expected, KeptImageFile* kept,
                    std::uint64_t offset, std::span<const std::uint8_t> bytes, std::uint64_t size,
                    bool flush, std::string* error, FileIdentity* identity) {
  auto fail = [&](const char* what, int e) { return Fail(error, what, e); };
  struct stat st {};
  if (kept->handle_ < 0 || !expected.valid || kept->device_ != expected.device ||
      kept->inode_ != expected.inode) {
    kept->Close();
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail("cannot open the card image", errno);
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      return fail("cannot write the card image", e);
    }
    // Only the file last seen there is changed: another one that took the path since is read
    // first, at the next command.
    if (!S_ISREG(st.st_mode) || !expected.valid ||
        static_cast<std::uint64_t>(st.st_dev) != expected.device ||
        static_cast<std::uint64_t>(st.st_ino) != expected.inode) {
      ::close(fd);
      return fail("cannot write the card image", EINVAL);
    }
    kept->handle_ = fd;
    kept->device_ = expected.device;
    kept->inode_ = expected.inode;
  }
  const int fd = static_cast<int>(kept->handle_);
  if (const int e = WriteAllAt(fd, bytes, offset); e != 0) {
    return fail("cannot write the card image", e);
  }
  if (expected.size > size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    return fail("cannot write the card image", errno);
  }
  NoteWriteStep(WriteStep::kCountersWritten);
  if (flush) {
    if (::fdatasync(fd) != 0) return fail("cannot flush the card image", errno);
    NoteWriteStep(WriteStep::kCountersFlushed);
  }
  if (::fstat(fd, &st) != 0) return fail("cannot write the card image", errno);
  if (identity != nullptr) *identity = IdentityOf(st);
  return true;
}

std::unique_ptr<ImageLock> ImageLock::Acquire(const std::string& image_path, Mode mode, bool wait,
                                              std::string* error) {
  const std::string lock_path = image_path + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    if (error != nullptr)
      *error = "cannot open the lock file " + lock_path + ": " + ErrnoText(errno);
    return nullptr;
  }
  const bool session = mode == Mode::kSession;
  const std::uint64_t forks = session ? AddSessionFile(fd) : 0;
  // Open file description locks belong to the open file, not the process, so two Cards in one
  // process exclude each other as well as two processes do.
  const auto lock_byte = [fd](long byte, short type, int cmd) {
    return SetByteLock(fd, byte, type, cmd);
  };
  const int cmd = wait ? kSetLockWait : kSetLock;
  int rc = 0;
  if (session) {
    // Sessions queue through the turnstile: the one holding it is the next to get the card,
    // and gives the turnstile up only once it has the card. The kernel hands a freed lock to
    // whoever asks first, so without it a program opening session after session could take
    // the card again before a waiting one woke up, for as long as it kept going.
    rc = lock_byte(kTurnstileByte, F_WRLCK, cmd);
    if (rc == 0) {
      rc = lock_byte(kSessionByte, F_WRLCK, cmd);
      const int e = errno;
      lock_byte(kTurnstileByte, F_UNLCK, kSetLock);
      errno = e;
    }
  } else {
    rc = lock_byte(LockByte(mode), mode == Mode::kOpen ? F_RDLCK : F_WRLCK, cmd);
  }
  if (rc != 0) {
    const int e = errno;
    if (session) {
      CloseSessionFile(fd, forks);
    } else {
      ::close(fd);
    }
    if (error != nullptr) {
      *error = e == EAGAIN || e == EACCES ? kInUse : "cannot lock the card image: " + ErrnoText(e);
    }
    return nullptr;
  }
  std::unique_ptr<ImageLock> lock(new ImageLock());
  lock->handle_ = fd;
  lock->path_ = lock_path;
  lock->session_ = session;
  lock->forks_ = forks;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    lock->device_ = static_cast<std::uint64_t>(st.st_dev);
    lock->inode_ = static_cast<std::uint64_t>(st.st_ino);
  }
  return lock;
}

std::unique_ptr<ImageLock> ImageLock::AcquireOpenOn(const ImageLock& session) {
  if (!session.session_ || session.handle_ < 0) return nullptr;
  std::unique_ptr<ImageLock> lock(new ImageLock());
  lock->path_ = session.path_;
  lock->device_ = session.device_;
  lock->inode_ = session.inode_;
  lock->forks_ = session.forks_;
  // A fork since the session took its file closed it in this process.
  if (ForkCount() != session.forks_) return nullptr;
  bool free = false;
  if (!session.lent_.compare_exchange_strong(free, true)) return nullptr;
  if (SetByteLock(static_cast<int>(session.handle_), kOpenByte, F_RDLCK, kSetLockWait) != 0) {
    session.lent_.store(false);
    return nullptr;
  }
  lock->handle_ = session.handle_;
  lock->lender_ = &session;
  return lock;
}

ImageLock::~ImageLock() {
  if (handle_ < 0) return;
  if (lender_ != nullptr) {
    // The session's file stays open for the session: the open lock is given back by hand,
    // unless a fork since closed the file in this process (it may be another file's number).
    if (ForkCount() == forks_) {
      SetByteLock(static_cast<int>(handle_), kOpenByte, F_UNLCK, kSetLock);
    }
    lender_->lent_.store(false);
    return;
  }
  // Closing releases the lock.
  if (session_) {
    CloseSessionFile(static_cast<int>(handle_), forks_);
  } else {
    ::close(static_cast<int>(handle_));
  }
}

namespace {
int SetCommandLock(std::intptr_t handle, short type, int cmd) {
  return SetByteLock(static_cast<int>(handle), kCommandByte, type, cmd);
}
}  // namespace

bool ImageLock::AcquireCommand() const {
  // A session's file lent to this lock is closed in a child forked since.
  if (lender_ != nullptr && ForkCount() != forks_) return false;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != device_ ||
      static_cast<std::uint64_t>(st.st_ino) != inode_) {
    return false;
  }
  return SetCommandLock(handle_, F_WRLCK, kSetLockWait) == 0;
}

void ImageLock::ReleaseCommand() const {
  SetCommandLock(handle_, F_UNLCK, kSetLock);
}

bool ImageLock::ReadLastSession(SessionId* id) const {
  id->fill(0);
  ssize_t n;
  do {
    n = ::pread(static_cast<int>(handle_), id->data(), id->size(), kSessionOffset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  if (static_cast<std::size_t>(n) != id->size()) id->fill(0);  // none recorded yet
  return true;
}

bool ImageLock::WriteLastSession(const SessionId& id) const {
  ssize_t n;
  do {
    n = ::pwrite(static_cast<int>(handle_), id.data(), id.size(), kSessionOffset);
  } while (n < 0 && errno == EINTR);
  return n >= 0 && static_cast<std::size_t>(n) == id.size();
}

bool ImageLock::OldTemporariesSwept() const {
  std::uint8_t b = 0;
  ssize_t n;
  do {
    n = ::pread(static_cast<int>(handle_), &b, 1, kSweptOffset);
  } while (n < 0 && errno == EINTR);
  return n == 1 && b == kSwept;
}

void ImageLock::MarkOldTemporariesSwept() const {
  ssize_t n;
  do {
    n = ::pwrite(static_cast<int>(handle_), &kSwept, 1, kSweptOffset);
  } while (n < 0 && errno == EINTR);
}

#else  // _WIN32

bool ReadImageFile(const std::string& path, Bytes* out, FileIdentity* identity, std::string* error,
                   KeptImageFile*) {
  if (identity != nullptr) *identity = IdentifyFile(path);
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (error != nullptr) *error = "cannot open the card image: " + LastErrorText();
    return false;
  }
  Bytes image;
  std::uint8_t buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      Wipe(buf, sizeof buf);
      CloseHandle(h);
      if (error != nullptr) *error = "cannot read the card image: " + LastErrorText();
      return false;
    }
    if (n == 0) break;
    image.insert(image.end(), buf, buf + n);
  }
  Wipe(buf, sizeof buf);
  CloseHandle(h);
  *out = std::move(image);
  return true;
}

bool WriteImageFile(const std::string& path, std::span<const std::uint8_t> image,
                    std::string* error, FileIdentity* identity) {
  const std::wstring target = Wide(path);
  const std::wstring tmp = target + L".tmp";
  auto fail = [&](const char* what) {
    if (error != nullptr) *error = std::string(what) + ": " + LastErrorText();
    DeleteFileW(tmp.c_str());
    return false;
  };
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("cannot create a temporary card image");
  DWORD n = 0;
  const bool ok = WriteFile(h, image.data(), static_cast<DWORD>(image.size()), &n, nullptr) &&
                  n == image.size() && FlushFileBuffers(h);
  CloseHandle(h);
  if (!ok) return fail("cannot write the card image");
  if (!MoveFileExW(tmp.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail("cannot replace the card image");
  }
  if (identity != nullptr) *identity = IdentifyFile(path);
  return true;
}

void KeptImageFile::Close() noexcept {
  handle_ = -1;
  device_ = inode_ = 0;
}

bool PatchImageFile(const std::string&, const FileIdentity&, KeptImageFile*, std::uint64_t,
                    std::span<const std::uint8_t>, std::uint64_t, bool, std::string* error,
                    FileIdentity*) {
  if (error != nullptr) *error = "the card image is only ever replaced whole here";
  return false;
}

std::unique_ptr<ImageLock> ImageLock::Acquire(const std::string& image_path, Mode mode, bool wait,
                                              std::string* error) {
  HANDLE h = CreateFileW(Wide(image_path + ".lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (error != nullptr) *error = "cannot open the lock file: " + LastErrorText();
    return nullptr;
  }
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(LockByte(mode));
  const DWORD flags =
      (mode == Mode::kOpen ? 0 : LOCKFILE_EXCLUSIVE_LOCK) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (!LockFileEx(h, flags, 0, 1, 0, &ov)) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    if (error != nullptr) {
      *error = e == ERROR_LOCK_VIOLATION ? kInUse : "cannot lock the card image";
    }
    return nullptr;
  }
  std::unique_ptr<ImageLock> lock(new ImageLock());
  lock->handle_ = reinterpret_cast<std::intptr_t>(h);
  return lock;
}

// Every card has a lock file of its own here.
std::unique_ptr<ImageLock> ImageLock::AcquireOpenOn(const ImageLock&) {
  return nullptr;
}

ImageLock::~ImageLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool ImageLock::AcquireCommand() const {
  OVERLAPPED ov{};
  ov.Offset = kCommandByte;
  return LockFileEx(reinterpret_cast<HANDLE>(handle_), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov) != 0;
}

void ImageLock::ReleaseCommand() const {
  OVERLAPPED ov{};
  ov.Offset = kCommandByte;
  UnlockFileEx(reinterpret_cast<HANDLE>(handle_), 0, 1, 0, &ov);
}

bool ImageLock::ReadLastSession(SessionId* id) const {
  id->fill(0);
  OVERLAPPED ov{};
  ov.Offset = kSessionOffset;
  DWORD n = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), id->data(), static_cast<DWORD>(id->size()), &n,
                &ov)) {
    return GetLastError() == ERROR_HANDLE_EOF;
  }
  if (n != id->size()) id->fill(0);
  return true;
}

bool ImageLock::WriteLastSession(const SessionId& id) const {
  OVERLAPPED ov{};
  ov.Offset = kSessionOffset;
  DWORD n = 0;
  return WriteFile(reinterpret_cast<HANDLE>(handle_), id.data(), static_cast<DWORD>(id.size()), &n,
                   &ov) &&
         n == id.size();
}

// Windows versions always named the temporary image NAME.tmp: nothing to look for.
bool ImageLock::OldTemporariesSwept() const {
  return true;
}

void ImageLock::MarkOldTemporariesSwept() const {}

#endif

namespace {

// A wait for a lock that outlives the call that started it: one per lock file and process.
struct PendingLock {
  std::condition_variable done_cv;
  bool done = false;
  int waiters = 0;                  // calls waiting for it now
  std::unique_ptr<ImageLock> lock;  // the lock got, for the first waiter to take
  std::string error;                // why it could not be got
};

struct PendingLocks {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PendingLock>> by_file;
};

PendingLocks& Pending() {
  // Never destroyed, as its threads may outlive exit handlers.
  static PendingLocks* const pending = [] {
    auto* p = new PendingLocks;
#ifndef _WIN32
    // A forked child has none of the threads behind these waits: it starts without them. They
    // are left undestroyed (a condition variable the parent's threads wait on is not destroyed
    // in the child), and their lock files were closed in the child already (SessionFiles).
    ::pthread_atfork([] { Pending().mutex.lock(); }, [] { Pending().mutex.unlock(); },
                     [] {
                       PendingLocks& child = Pending();
                       for (auto& entry : child.by_file) {
                         new std::shared_ptr<PendingLock>(std::move(entry.second));
                       }
                       child.by_file.clear();
                       child.mutex.unlock();
                     });
#endif
    return p;
  }();
  return *pending;
}

std::string WaitedText(std::chrono::milliseconds wait) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  return " (waited " + std::to_string(seconds) + " s)";
}

}  // namespace

std::unique_ptr<ImageLock> ImageLock::AcquireWithin(const std::string& image_path, Mode mode,
                                                    std::chrono::milliseconds wait,
                                                    std::string* error) {
  std::string why;
  if (auto lock = Acquire(image_path, mode, false, &why)) return lock;
  if (why != kInUse || wait <= std::chrono::milliseconds(0)) {
    if (error != nullptr) *error = why;
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const std::string key = image_path + ".lock#" + std::to_string(LockByte(mode));
  PendingLocks& all = Pending();
  std::unique_lock<std::mutex> g(all.mutex);
  for (;;) {
    std::shared_ptr<PendingLock>& slot = all.by_file[key];
    if (slot == nullptr) {
      auto fresh = std::make_shared<PendingLock>();
      try {
        std::thread([image_path, mode, key, fresh] {
          std::string failure;
          std::unique_ptr<ImageLock> got;
          try {
            got = Acquire(image_path, mode, true, &failure);
          } catch (const std::exception&) {
            failure = "cannot lock the card image";
          }
          PendingLocks& shared = Pending();
          const std::lock_guard<std::mutex> held(shared.mutex);
          if (auto it = shared.by_file.find(key);
              it != shared.by_file.end() && it->second == fresh) {
            shared.by_file.erase(it);
          }
          fresh->done = true;
          if (fresh->waiters > 0) {  // otherwise nobody wants it any more: released here
            fresh->lock = std::move(got);
            fresh->error = std::move(failure);
          }
          fresh->done_cv.notify_all();
        }).detach();
      } catch (const std::exception&) {
        all.by_file.erase(key);
        if (error != nullptr) *error = "cannot wait for the card image's lock";
        return nullptr;
      }
      slot = fresh;
    }
    const std::shared_ptr<PendingLock> pending = slot;
    ++pending->waiters;
    const bool finished = pending->done_cv.wait_until(g, deadline, [&] { return pending->done; });
    --pending->waiters;
    if (!finished) {
      if (error != nullptr) *error = kInUse + WaitedText(wait);
      return nullptr;
    }
    if (pending->lock != nullptr) return std::move(pending->lock);
    if (!pending->error.empty()) {
      if (error != nullptr) *error = pending->error;
      return nullptr;
    }
    // Another waiter of this process took it: wait again, for what time is left.
  }
}

namespace {

class ImageSessionLock final : public SessionLock {
 public:
  ImageSessionLock(std::string path, std::unique_ptr<ImageLock> lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}
  [[nodiscard]] const std::string& ImagePath() const override { return path_; }
  [[nodiscard]] const ImageLock& Lock() const { return *lock_; }

 private:
  std::string path_;
  std::unique_ptr<ImageLock> lock_;
};

}  // namespace

const ImageLock* SessionImageLock(const SessionLock& session) {
  const auto* held = dynamic_cast<const ImageSessionLock*>(&session);
  return held != nullptr ? &held->Lock() : nullptr;
}

std::unique_ptr<SessionLock> SessionLock::Acquire(const std::string& path,
                                                  std::chrono::milliseconds wait,
                                                  std::string* error) {
  try {
    std::string why;
    const std::string real = ResolveImagePath(path, &why);
    if (real.empty()) {
      if (error != nullptr) *error = why;
      return nullptr;
    }
    auto lock = ImageLock::AcquireWithin(real, ImageLock::Mode::kSession, wait, error);
    if (lock == nullptr) return nullptr;
    return std::make_unique<ImageSessionLock>(real, std::move(lock));
  } catch (const std::exception& e) {
    if (error != nullptr) *error = std::string("cannot lock the card image: ") + e.what();
    return nullptr;
  }
}

}  // namespace cardos
