// A first-come-first-served counting semaphore whose permits are move-only values that may be
// released on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "platform/runtime/waiter.h"

namespace velkoro::platform {

class Semaphore;

// The failure of acquiring from a closed semaphore; kept as the source of the engine errors
// that report it.
class SemaphoreClosed final : public ErrorSource {
 public:
  std::string text() const override { return "semaphore closed"; }
};

// Why a non-waiting acquire failed.
enum class TryAcquireError : std::uint8_t {
  Closed,     // the semaphore has been closed
  NoPermits,  // no permit is free (or earlier waiters are queued for the free ones)
};

// One permit of a semaphore. Move-only; gives the permit back when destroyed or released, on
// whatever thread that happens. Keeps the semaphore alive.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
      release();
      semaphore_ = std::move(other.semaphore_);
    }
    return *this;
  }
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  // Gives the permit back now; a released or empty permit does nothing.
  void release() noexcept;
  bool held() const noexcept { return semaphore_ != nullptr; }

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<Semaphore> semaphore) noexcept
      : semaphore_(std::move(semaphore)) {}
  std::shared_ptr<Semaphore> semaphore_;
};

// Shared by reference count (create()). Waiters are served strictly in arrival order: a freed
// permit goes to the longest waiting acquirer before it becomes free for anyone else.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  class Acquire;

  // The largest number of permits a semaphore may hold.
  static constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

  // A semaphore with `permits` free permits (at most kMaxPermits; more is an internal fault).
  static std::shared_ptr<Semaphore> create(std::uint64_t permits);

  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes one permit without waiting.
  std::expected<SemaphorePermit, TryAcquireError> try_acquire();

  // The awaited acquire of one permit: a step to race (or block_on). It queues on its first
  // examination; abandoning it before it was handed a permit leaves the semaphore as it was.
  Acquire acquire();

  // Closes the semaphore: queued and later acquires fail with SemaphoreClosed. Permits already
  // held stay valid and still come back.
  void close() noexcept;
  bool is_closed() const noexcept;

  // The number of free permits (not held, not handed to a waiter).
  std::uint64_t available_permits() const noexcept;

 private:
  friend class SemaphorePermit;

  enum class NodeState : std::uint8_t { Idle, Queued, Granted, Closed, Done };
  struct Node {
    Node* prev = nullptr;
    Node* next = nullptr;
    Waiter* waiter = nullptr;
    NodeState state = NodeState::Idle;
  };

  explicit Semaphore(std::uint64_t permits) : permits_(permits) {}
  void release_one() noexcept;
  void unlink(Node& node) noexcept;

  mutable std::mutex mutex_;
  std::uint64_t permits_;
  bool closed_ = false;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

// The awaited acquire (see Semaphore::acquire). Not movable: the semaphore's queue links to it.
class Semaphore::Acquire {
 public:
  using Output = std::expected<SemaphorePermit, SemaphoreClosed>;

  Acquire(const Acquire&) = delete;
  Acquire& operator=(const Acquire&) = delete;
  ~Acquire();

  std::optional<Output> poll(Waiter& waiter);
  void unwatch() noexcept;

 private:
  friend class Semaphore;
  explicit Acquire(std::shared_ptr<Semaphore> semaphore) noexcept : semaphore_(std::move(semaphore)) {}
  std::shared_ptr<Semaphore> semaphore_;
  Node node_;
  // Owner-side knowledge: the node may sit in the queue (or hold an untaken grant). Lets the
  // common path, served at once, finish without touching the lock again.
  bool enqueued_ = false;
};

inline Semaphore::Acquire Semaphore::acquire() { return Acquire(shared_from_this()); }

}  // namespace velkoro::platform
