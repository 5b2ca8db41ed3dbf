/*
 * Copies raw meta records into a System V shared-memory ring and announces each one by moving the
 * header's tail. Settings come first through Configure, then Connect attaches the segment and
 * resets the header, and only then can Write store a record. Connect, write and Close take mu_, so
 * they do not overlap on one object. The header is only written here, never read back: positions
 * come from the private tail_, slot_ and size_.
 */
#include "controller/outputs/sharemem/sharemem.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>

#include "controller/logger/logger.hpp"
#include "controller/outputs/little_endian.hpp"
#include "utils/format.hpp"
#include "utils/sys_error.hpp"

namespace torvane::outputs::sharemem {

using util::Errorf;

namespace {

constexpr int64_t kDefaultSlotSize = 20971520;

enum HeaderWord { kHead = 0, kTail = 1, kSize = 2 };

// atomic_ref needs 8-byte alignment, which holds because shmat returns a page-aligned address. The
// atomic store keeps a reader from seeing half a word.
void Publish(uint8_t* segment, HeaderWord word, uint64_t value, std::memory_order order) {
  std::atomic_ref<uint64_t>(reinterpret_cast<uint64_t*>(segment)[word]).store(value, order);
}

// Local time as "2006-01-02 15:04:05.000".
std::string Stamp(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so times before 1970 need one second less: -1500 ms becomes
  // second -2 with ".500".
  const std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm lt{};
  ::localtime_r(&secs, &lt);
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
  return std::string(buf, n) + util::Sprintf(".%03d", ((ms % 1000) + 1000) % 1000);
}

}  // namespace

ShareMem::~ShareMem() {
  if (shm_) ::shmdt(shm_);
}

// Members and header change only after every check has passed, so a failed Connect leaves an
// earlier attachment in use.
quor::Err ShareMem::Connect() {
  std::lock_guard lock(mu_);
  // Without a data area the step from slot to slot has no modulus.
  if (MemorySize < 1) return Errorf("[sharemem] memory_size must be at least 1, got %d", MemorySize);
  // Keeps the sum with the header size below from overflowing.
  if (MemorySize > std::numeric_limits<int64_t>::max() - int64_t(kHeaderBytes)) {
    return Errorf("[sharemem] memory_size %d is too large", MemorySize);
  }
  // Keys are 32 bits; a larger number would silently name another segment.
  if (ShareKey < std::numeric_limits<int32_t>::min() || ShareKey > std::numeric_limits<uint32_t>::max()) {
    return Errorf("[sharemem] share_key %d does not fit in 32 bits", ShareKey);
  }
  const size_t want = static_cast<size_t>(MemorySize) + kHeaderBytes;
  // Going through uint32_t lets -1 and 4294967295 name the same key. The mode counts only when the
  // segment is created; an existing one smaller than want makes shmget fail.
  const int id = ::shmget(static_cast<key_t>(static_cast<uint32_t>(ShareKey)), want, IPC_CREAT | 0600);
  if (id < 0) return Errorf("shmget failed: %v", util::ErrnoText(errno));
  void* addr = ::shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) return Errorf("shmat failed: %v", util::ErrnoText(errno));
  shmid_ds ds{};
  size_t got = 0;
  // If the query fails, got stays 0 and the segment is refused as too small. An existing segment
  // may be larger than want, and its real length is what later bounds the writes.
  if (::shmctl(id, IPC_STAT, &ds) == 0) got = ds.shm_segsz;
  if (got < want) {
    if (::shmdt(addr) != 0) {
      return Errorf("attached shared memory too small and detach failed: %v", util::ErrnoText(errno));
    }
    return Errorf("attached shared memory too small: got %d, want %d", got, want);
  }
  if (shm_) ::shmdt(shm_);  // a second Connect attaches again
  shm_ = static_cast<uint8_t*>(addr);
  shm_len_ = got;
  if (SlotSize < 1) SlotSize = kDefaultSlotSize;
  slot_ = static_cast<uint64_t>(SlotSize);
  size_ = static_cast<uint64_t>(MemorySize);
  tail_ = 0;
  Publish(shm_, kHead, 0, std::memory_order_relaxed);
  Publish(shm_, kSize, size_, std::memory_order_relaxed);
  // Stored last with release order, so a reader whose acquire load picks up this store also sees
  // the head and size set above.
  Publish(shm_, kTail, 0, std::memory_order_release);
  logger::Debugf("[SHMDBG] Connect: ShareKey=%d MemorySize=%d SlotSize=%d shmid=%d ms=%d attachLen=%d p.size=%d",
                 ShareKey, MemorySize, SlotSize, id, want, got, size_);
  return nullptr;
}

quor::Err ShareMem::Write(const RealtimeModel& model) {
  logger::Debugf("Ready to write");
  const auto* metric = dynamic_cast<const Metric*>(model.Model_.get());
  // The cast also gives null for a model that holds no pointer, so both cases end in this error.
  if (!metric) return quor::MakeError("[sharemem] convert models failed");
  return write(*metric);
}

quor::Err ShareMem::write(const Metric& metric) {
  std::lock_guard lock(mu_);
  auto field = metric.Fields.find("meta");
  // A metric with no "meta" bytes is not an error, and this is decided before the connection
  // check, so it succeeds even when unconnected.
  if (field == metric.Fields.end()) return nullptr;
  const auto* record = std::get_if<Bytes>(&field->second);
  if (!record) return nullptr;
  if (!shm_) return quor::MakeError("[sharemem] not connected");

  const auto start = std::chrono::system_clock::now();
  logger::Infof("Write start: %v ready to copy bytes", Stamp(start));
  const uint64_t offset = kHeaderBytes + tail_;
  const size_t len = record->size();
  // Compares with the space left, so no sum can overflow. With 124 bytes attached and tail_ at 60,
  // offset is 84 and 40 bytes fit, while 41 are refused before anything changes. The limit is the
  // segment, not the slot: a longer record runs on into the next slots.
  if (offset > shm_len_ || len > shm_len_ - offset) {
    return Errorf("[sharemem] payload exceeds shared memory slot: offset=%d payload=%d size=%d", offset, len,
                  shm_len_);
  }
  if (len > 0) std::memcpy(shm_ + offset, record->data(), len);

  if (len >= 2) {
    const size_t n = LoadU16LE(record->data());
    // 18 is the 2 length bytes plus two 8-byte doubles, the last bytes read below. The decoding
    // serves the log alone; a shorter record has already been stored.
    if (len >= n + 18) {
      const std::string_view mark(reinterpret_cast<const char*>(record->data() + 2), n);
      logger::Infof(" >>>>>>>>>>>> sharemem data: first 2 byte: %d, mark: %s", n, mark);
      logger::Infof(" >>>>>>>>>>> sharemem data: bps: %.2f ,pps: %.2f", LoadF64LE(record->data() + n + 2),
                    LoadF64LE(record->data() + n + 10));
    }
  }
  logger::Infof("[SHMDBG] write: p.size=%d SlotSize=%d tail=%d shmDataLen=%d headerSz=%d bytsLen=%d", size_, slot_,
                tail_, shm_len_, kHeaderBytes, len);
  // The wrap does not go back to 0: with 100 bytes and slots of 40, the starts run 0, 40, 80, 20,
  // 60, 0. An empty record moves the tail as well.
  tail_ = (tail_ + slot_) % size_;
  Publish(shm_, kTail, tail_, std::memory_order_release);

  const auto end = std::chrono::system_clock::now();
  logger::Infof("Write end: %v", Stamp(end));
  logger::Infof("[CTRTIMELINE] shmwrite bytes=%d heldMs=%d", len,
                std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
  return nullptr;
}

quor::Err ShareMem::Close() {
  std::lock_guard lock(mu_);
  if (!shm_) return quor::MakeError(util::ErrnoText(EINVAL));
  // A failed detach keeps shm_, so Close can be called again.
  if (::shmdt(shm_) != 0) return quor::MakeError(util::ErrnoText(errno));
  shm_ = nullptr;
  shm_len_ = 0;
  return nullptr;
}

quor::Err ShareMem::Configure(const SettingsSection& s) {
  for (auto [key, field] : {std::pair{"share_key", &ShareKey}, std::pair{"memory_size", &MemorySize},
                            std::pair{"slot_size", &SlotSize}}) {
    auto v = s.Int(key);
    if (!v) return v.error();
    // An empty inner value leaves the field as it was. Ranges are checked in Connect, and new
    // values take effect there.
    if (*v) *field = **v;
  }
  return nullptr;
}

}  // namespace torvane::outputs::sharemem
