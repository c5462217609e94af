#include "util/mapped.h"

#include <array>
#include <csignal>
#include <cstdint>
#include <mutex>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarmesh::io {
namespace {

// The live mappings, as the SIGBUS handler reads them: it may run at any time,
// so it sees only lock-free atomics.
struct Slot {
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::size_t> length{0};
  std::atomic<bool> lost{false};
};
std::array<Slot, 4> slots;
std::mutex slots_mutex;                       // taken to claim or free a slot, never by the handler
std::atomic<std::uintptr_t> page_size{4096};  // read by the handler, set before it is installed

// A file that shrinks under a mapping makes the vanished pages raise SIGBUS.
// For our mappings the page is replaced by a zero page and the loss noted, so
// the reader carries on to a clean error; any other SIGBUS is fatal as ever.
void on_bus_error(int, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Slot& slot : slots) {
    const std::uintptr_t start = slot.start.load();
    if (start == 0 || address < start || address - start >= slot.length.load()) continue;
    const std::uintptr_t page = page_size.load();
    void* const at = static_cast<char*>(info->si_addr) - (address & (page - 1));
    if (::mmap(at, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      slot.lost.store(true);
      return;
    }
    break;
  }
  // Not ours (or not repairable): the default action ends the process when the
  // access repeats.
  struct sigaction fatal {};
  fatal.sa_handler = SIG_DFL;
  ::sigaction(SIGBUS, &fatal, nullptr);
}

bool install_handler() {
  static const bool installed = [] {
    page_size.store(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)));
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  return installed;
}

}  // namespace

std::shared_ptr<MappedFile> MappedFile::Map(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  // Files of a pseudo file system report no size (or a wrong one); reading them
  // the ordinary way gets their real content.
  if (offset < 0 || status.st_size <= offset) return nullptr;
  const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
  const off_t aligned = offset & ~(page - 1);
  const auto length = static_cast<std::size_t>(status.st_size - aligned);
  if (!install_handler()) return nullptr;

  std::lock_guard<std::mutex> lock(slots_mutex);
  int slot = 0;
  while (slot < static_cast<int>(slots.size()) && slots[slot].start.load() != 0) ++slot;
  if (slot == static_cast<int>(slots.size())) return nullptr;
  void* start = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, aligned);
  if (start == MAP_FAILED) return nullptr;
  // Read front to back: worth reading ahead further than usual.
  (void)::madvise(start, length, MADV_SEQUENTIAL);
  slots[slot].lost.store(false);
  slots[slot].length.store(length);
  slots[slot].start.store(reinterpret_cast<std::uintptr_t>(start));
  return std::shared_ptr<MappedFile>(
      new MappedFile(static_cast<char*>(start), length, static_cast<std::size_t>(offset - aligned), slot));
}

MappedFile::~MappedFile() {
  std::lock_guard<std::mutex> lock(slots_mutex);
  slots[slot_].start.store(0);
  ::munmap(start_, length_);
}

void MappedFile::Release() const {
  (void)::madvise(start_, length_, MADV_DONTNEED);
}

bool MappedFile::lost_bytes() const {
  return slots[slot_].lost.load();
}

}  // namespace tarmesh::io
