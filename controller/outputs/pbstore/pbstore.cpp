#include "controller/outputs/pbstore/pbstore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "controller/logger/logger.hpp"
#include "utils/duration_text.hpp"
#include "utils/format.hpp"
#include "utils/sys_error.hpp"
#include "utils/thread_name.hpp"

namespace torvane::outputs::pbstore {

using util::Errorf;

namespace {

constexpr int64_t kDefaultInterval = 60;
constexpr int64_t kDefaultQueueLen = 10000;
// The timer's step is capped (at ten years) so that a huge interval cannot
// overflow the clock and make the task flush without pause.
constexpr int64_t kMaxTimerSeconds = 10 * 365 * 24 * 3600;

// Creates `path` and its missing parents with `mode`; the error names the
// element that could not be made, as "mkdir <path>: <reason>".
quor::Err MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return Errorf("mkdir %s: %s", path, util::ErrnoText(ENOTDIR));
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int e = errno;
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return Errorf("mkdir %s: %s", path, util::ErrnoText(e));
  }
  return nullptr;
}

std::string LocalTime(const char* format, std::time_t t) {
  std::tm lt{};
  ::localtime_r(&t, &lt);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &lt));
}

std::string Join(std::string base, const std::string& element) {
  if (element.empty()) return base;
  if (base.empty() || base.back() != '/') base += '/';
  return base + element;
}

}  // namespace

// What the write task shares with the store; the task holds it too, so it
// never reads a store that is gone.
struct PBStore::Shared {
  std::string dir;
  std::chrono::seconds interval;
  size_t capacity;
  size_t wake_at;  // rows in the queue at which a writer wakes the task
  std::shared_ptr<std::atomic<uint64_t>> file_n;

  std::mutex mu;
  std::condition_variable wake;
  std::deque<PktRecord> queue;  // at most `capacity` rows the task has not taken
  bool done = false;

  void WriteLoop();
  void Flush(std::deque<PktRecord> batch);
};

void PBStore::Shared::WriteLoop() {
  util::NameThisThread("tv-pbstore");
  using Clock = std::chrono::steady_clock;
  std::deque<PktRecord> batch;  // a deque: growing it never moves the rows
  auto tick = Clock::now() + interval;
  for (;;) {
    std::deque<PktRecord> taken;
    bool stop;
    {
      std::unique_lock lock(mu);
      wake.wait_until(lock, tick, [&] { return done || queue.size() >= wake_at; });
      taken.swap(queue);  // writers wait for this swap only, never for a copy
      stop = done;
    }
    if (batch.empty()) {
      batch.swap(taken);
    } else {
      for (auto& row : taken) batch.push_back(std::move(row));
    }
    if (stop) {
      Flush(std::move(batch));
      return;
    }
    const auto now = Clock::now();
    if (now >= tick) {
      Flush(std::exchange(batch, {}));
      // As with a ticker: of the ticks missed while flushing, one follows at
      // once and the others are dropped.
      while (tick <= now) tick += interval;
    }
  }
}

void PBStore::Shared::Flush(std::deque<PktRecord> batch) {
  if (batch.empty()) return;
  const auto start = std::chrono::steady_clock::now();
  std::map<std::string, std::vector<PktRecord>> by_device;
  for (auto& row : batch) {
    auto& rows = by_device[row.Device];
    rows.push_back(std::move(row));
  }
  for (const auto& [device, rows] : by_device) {
    auto written = WriteParquet(dir, device, rows, *file_n);
    if (!written) logger::Errorf("[pbstore] write parquet for %s failed: %v", device, written.error());
  }
  logger::Infof("[pbstore] flushed %d records in %v", batch.size(),
                util::FormatDuration(std::chrono::steady_clock::now() - start));
}

PBStore::PBStore() : file_n_(std::make_shared<std::atomic<uint64_t>>(0)) {}

PBStore::~PBStore() {
  std::shared_ptr<Shared> shared;
  std::thread task;
  {
    std::lock_guard lock(mu_);
    shared = shared_;
    task = std::move(task_);
  }
  if (!task.joinable()) return;
  {
    std::lock_guard lock(shared->mu);
    shared->done = true;
  }
  shared->wake.notify_all();
  task.join();
}

uint64_t PBStore::FilesWritten() const { return file_n_->load(); }

quor::Err PBStore::Connect() {
  std::unique_lock lock(mu_);
  if (Interval < 1) Interval = kDefaultInterval;
  if (QueueLen < 1) QueueLen = kDefaultQueueLen;
  if (Dir.empty()) return quor::MakeError("[pbstore] dir is required");
  if (auto err = MkdirAll(Dir, 0755)) return Errorf("[pbstore] mkdir %s failed: %v", Dir, err);
  if (!shared_) {
    shared_ = std::make_shared<Shared>();
    shared_->dir = Dir;
    shared_->interval = std::chrono::seconds(std::min(Interval, kMaxTimerSeconds));
    shared_->capacity = static_cast<size_t>(QueueLen);
    // The task takes the rows in bulk: at each tick, at Close, and when the
    // queue is half full, long before it would drop one. Waking it for every
    // row would cost a system call per Write.
    shared_->wake_at = std::max<size_t>(1, shared_->capacity / 2);
    shared_->file_n = file_n_;
    task_ = std::thread([shared = shared_] { shared->WriteLoop(); });
  }
  const std::string dir = Dir;
  const int64_t interval = Interval, queue_len = QueueLen;
  lock.unlock();
  logger::Infof("[pbstore] connected, dir=%s interval=%ds queue_len=%d", dir, interval, queue_len);
  return nullptr;
}

quor::Err PBStore::Write(const RealtimeModel& model) {
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard lock(mu_);
    shared = shared_;
  }
  if (!shared) return nullptr;
  const auto* metric = dynamic_cast<const Metric*>(model.Model_.get());
  if (!metric) return nullptr;
  auto field = metric->Fields.find("meta");
  if (field == metric->Fields.end()) return nullptr;
  const auto* meta = std::get_if<Bytes>(&field->second);
  if (!meta) return nullptr;
  auto row = parseMeta(*meta);
  if (!row) return nullptr;
  // A page holds at most kMaxValueBytes; one such row would fail its device's
  // whole file, so it is dropped alone.
  if (row->Payload.size() > parquet::kMaxValueBytes - 4) {
    logger::Warnf("[pbstore] payload of %d bytes too large, drop one record (%s/%s)", row->Payload.size(), row->Device,
                  row->Interface);
    return nullptr;
  }

  bool wake = false;
  {
    std::lock_guard lock(shared->mu);
    if (shared->done) return nullptr;
    if (shared->queue.size() < shared->capacity) {
      shared->queue.push_back(std::move(*row));
      row.reset();
      wake = shared->queue.size() == shared->wake_at;
    }
  }
  if (wake) shared->wake.notify_one();
  if (row) logger::Warnf("[pbstore] queue full, drop one record (%s/%s)", row->Device, row->Interface);
  return nullptr;
}

quor::Err PBStore::Close() {
  std::unique_lock lock(mu_);
  if (!shared_) {
    lock.unlock();
    logger::Infof("[pbstore] close called without connect, skip");
    return nullptr;
  }
  if (closed_) return nullptr;
  closed_ = true;
  {
    std::lock_guard queue_lock(shared_->mu);
    shared_->done = true;
  }
  shared_->wake.notify_all();
  std::thread task = std::move(task_);
  lock.unlock();
  if (task.joinable()) task.join();
  logger::Infof("[pbstore] closed");
  return nullptr;
}

quor::Result<std::string> PBStore::WriteParquet(const std::string& dir, const std::string& device,
                                                std::span<const PktRecord> rows, std::atomic<uint64_t>& file_n) {
  // The device names a folder under dir, so it must be one path element.
  if (device == "." || device == ".." || device.find('/') != std::string::npos ||
      device.find('\0') != std::string::npos) {
    return Errorf("device name %q is not a single path element", device);
  }
  const std::time_t now = std::time(nullptr);
  const std::string folder = Join(Join(dir, device), LocalTime("%Y%m%d", now));
  if (auto err = MkdirAll(folder, 0755)) return err;
  const uint64_t n = file_n.fetch_add(1) + 1;
  const std::string path = Join(folder, util::Sprintf("part-%s-%d.parquet", LocalTime("%Y%m%d-%H%M%S", now), n));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Errorf("open %s: %s", path, util::ErrnoText(errno));
  if (auto err = WritePktFile(fd, rows)) {
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  }
  if (::close(fd) != 0) return Errorf("close %s: %s", path, util::ErrnoText(errno));
  return path;
}

quor::Err PBStore::Configure(const SettingsSection& s) {
  auto dir = s.Text("dir");
  if (!dir) return dir.error();
  if (*dir) Dir = **dir;
  auto interval = s.Int("interval");
  if (!interval) return interval.error();
  if (*interval) Interval = **interval;
  auto queue = s.Int("queue_len");
  if (!queue) return queue.error();
  if (*queue) QueueLen = **queue;
  return nullptr;
}

}  // namespace torvane::outputs::pbstore
