// Reading, atomically replacing and locking the card image file.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "image.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace cardos {
namespace {

// Image paths are UTF-8 text.
std::filesystem::path FsPath(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

#ifndef _WIN32

std::string ErrnoText(int e) {
  return std::error_code(e, std::generic_category()).message();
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

int PathExists(const std::string& path, std::string* error) {
  std::error_code ec;
  const auto st = std::filesystem::status(FsPath(path), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    if (error != nullptr) *error = ec.message();
    return -1;
  }
  return std::filesystem::exists(st) ? 1 : 0;
}

#ifndef _WIN32

bool LoadImageFile(const std::string& path, CardState* out, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = "cannot open the card image: " + ErrnoText(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (error != nullptr) *error = "the card image is not a regular file";
    return false;
  }
  Bytes image;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      Wipe(buf, sizeof buf);
      ::close(fd);
      if (error != nullptr) *error = "cannot read the card image: " + ErrnoText(e);
      return false;
    }
    if (n == 0) break;
    image.insert(image.end(), buf, buf + n);
  }
  Wipe(buf, sizeof buf);
  ::close(fd);
  return ParseImage(image, out, error);
}

bool WriteImageFile(const std::string& path, std::span<const std::uint8_t> image,
                    std::string* error) {
  const std::filesystem::path target = FsPath(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  auto fail = [&](const char* what, int e) {
    if (error != nullptr) *error = std::string(what) + ": " + ErrnoText(e);
    return false;
  };
  if (fd < 0) return fail("cannot create a temporary card image", errno);
  ::fchmod(fd, S_IRUSR | S_IWUSR);
  std::size_t done = 0;
  while (done < image.size()) {
    const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return fail("cannot write the card image", e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail("cannot flush the card image", e);
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmpl.c_str());
    return fail("cannot write the card image", e);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmpl.c_str());
    return fail("cannot replace the card image", e);
  }
  // The rename is durable only once the directory entry is on disk.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail("cannot flush the card image's directory", errno);
  const int rc = ::fsync(dfd);
  const int e = errno;
  ::close(dfd);
  if (rc != 0) return fail("cannot flush the card image's directory", e);
  return true;
}

std::unique_ptr<ImageLock> ImageLock::Acquire(const std::string& image_path, bool wait,
                                              std::string* error) {
  const std::string lock_path = image_path + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    if (error != nullptr)
      *error = "cannot open the lock file " + lock_path + ": " + ErrnoText(errno);
    return nullptr;
  }
  // flock locks belong to the open file description, so two Cards in one process exclude
  // each other as well as two processes do.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    if (error != nullptr) {
      *error = e == EWOULDBLOCK ? "the card image is in use by another program"
                                : "cannot lock the card image: " + ErrnoText(e);
    }
    return nullptr;
  }
  std::unique_ptr<ImageLock> lock(new ImageLock());
  lock->handle_ = fd;
  return lock;
}

ImageLock::~ImageLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing releases the lock
}

#else  // _WIN32

bool LoadImageFile(const std::string& path, CardState* out, std::string* error) {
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
  return ParseImage(image, out, error);
}

bool WriteImageFile(const std::string& path, std::span<const std::uint8_t> image,
                    std::string* error) {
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
  return true;
}

std::unique_ptr<ImageLock> ImageLock::Acquire(const std::string& image_path, bool wait,
                                              std::string* error) {
  HANDLE h = CreateFileW(Wide(image_path + ".lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (error != nullptr) *error = "cannot open the lock file: " + LastErrorText();
    return nullptr;
  }
  OVERLAPPED ov{};
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (!LockFileEx(h, flags, 0, 1, 0, &ov)) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    if (error != nullptr) {
      *error = e == ERROR_LOCK_VIOLATION ? "the card image is in use by another program"
                                         : "cannot lock the card image";
    }
    return nullptr;
  }
  std::unique_ptr<ImageLock> lock(new ImageLock());
  lock->handle_ = reinterpret_cast<std::intptr_t>(h);
  return lock;
}

ImageLock::~ImageLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

#endif

}  // namespace cardos
