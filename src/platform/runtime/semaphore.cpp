/*
 * Implements the first-come-first-served semaphore behind one mutex: a count of free permits and
 * an intrusive doubly linked queue of the `Node`s embedded in pending `Acquire`s. `release_one`
 * hands a returned permit straight to the queue head, marking it Granted, and adds to the free
 * count only when nobody waits. `close` marks every queued node Closed. Each `Acquire::poll` moves
 * its node from Idle to Queued, then Granted or Closed, then Done. `~Acquire` unlinks a node still
 * queued and passes on a grant nobody took.
 */
#include "platform/runtime/semaphore.h"

#include "platform/runtime/fault.h"

namespace velkoro::platform {

std::shared_ptr<Semaphore> Semaphore::create(std::uint64_t permits) {
  if (permits > kMaxPermits) internal_fault("a semaphore cannot hold more than 2^61 - 1 permits");
  return std::shared_ptr<Semaphore>(new Semaphore(permits));
}

std::expected<SemaphorePermit, TryAcquireError> Semaphore::try_acquire() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return std::unexpected(TryAcquireError::Closed);
    // Free permits exist only while nobody is queued: release hands them to waiters first.
    if (permits_ == 0) return std::unexpected(TryAcquireError::NoPermits);
    --permits_;
  }
  // The permit is built after the lock is dropped: a permit destroyed while `mutex_` is held would
  // deadlock in `release_one`.
  return SemaphorePermit(shared_from_this());
}

void Semaphore::close() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  // Each node is marked Closed before its waiter is signalled, so the owner's next poll reports
  // the failure.
  while (head_ != nullptr) {
    Node* node = head_;
    unlink(*node);
    node->state = NodeState::Closed;
    if (node->waiter != nullptr) node->waiter->signal();
  }
}

bool Semaphore::is_closed() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

std::uint64_t Semaphore::available_permits() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return permits_;
}

void Semaphore::release_one() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // A permit for a waiter bypasses `permits_`: with 0 free and one queued, a release leaves
  // `available_permits()` at 0 and the waiter's next poll gets the permit.
  if (head_ != nullptr) {
    Node* node = head_;
    unlink(*node);
    node->state = NodeState::Granted;
    if (node->waiter != nullptr) node->waiter->signal();
    return;
  }
  ++permits_;
}

// A null `prev` means the node is the head and a null `next` means it is the tail; both links are
// cleared.
void Semaphore::unlink(Node& node) noexcept {
  if (node.prev != nullptr) {
    node.prev->next = node.next;
  } else {
    head_ = node.next;
  }
  if (node.next != nullptr) {
    node.next->prev = node.prev;
  } else {
    tail_ = node.prev;
  }
  node.prev = node.next = nullptr;
}

void SemaphorePermit::release() noexcept {
  if (semaphore_ == nullptr) return;
  // Moving the pointer out first makes a second release see null and return.
  std::shared_ptr<Semaphore> semaphore = std::move(semaphore_);
  semaphore->release_one();
}

std::optional<Semaphore::Acquire::Output> Semaphore::Acquire::poll(Waiter& waiter) {
  Semaphore& sem = *semaphore_;
  std::unique_lock<std::mutex> lock(sem.mutex_);
  switch (node_.state) {
    case NodeState::Idle:
      if (sem.closed_) {
        node_.state = NodeState::Done;
        return Output(std::unexpect);
      }
      if (sem.permits_ > 0) {
        --sem.permits_;
        node_.state = NodeState::Done;
        lock.unlock();
        return Output(SemaphorePermit(semaphore_));
      }
      // Appending at the tail keeps arrival order; `enqueued_` tells the destructor to clean up.
      node_.state = NodeState::Queued;
      node_.waiter = &waiter;
      enqueued_ = true;
      node_.prev = sem.tail_;
      node_.next = nullptr;
      if (sem.tail_ != nullptr) {
        sem.tail_->next = &node_;
      } else {
        sem.head_ = &node_;
      }
      sem.tail_ = &node_;
      return std::nullopt;
    case NodeState::Queued:
      // A later poll may pass a different `Waiter`; only the pointer changes.
      node_.waiter = &waiter;
      return std::nullopt;
    case NodeState::Granted:
      node_.state = NodeState::Done;
      node_.waiter = nullptr;
      enqueued_ = false;
      lock.unlock();
      return Output(SemaphorePermit(semaphore_));
    case NodeState::Closed:
      node_.state = NodeState::Done;
      node_.waiter = nullptr;
      enqueued_ = false;
      return Output(std::unexpect);
    case NodeState::Done:
      break;
  }
  internal_fault("a semaphore acquire was examined after it completed");
}

void Semaphore::Acquire::unwatch() noexcept {
  if (!enqueued_) return;
  std::lock_guard<std::mutex> lock(semaphore_->mutex_);
  // The node stays queued and can still be granted; only signalling stops.
  node_.waiter = nullptr;
}

Semaphore::Acquire::~Acquire() {
  if (!enqueued_) return;
  bool give_back = false;
  {
    std::lock_guard<std::mutex> lock(semaphore_->mutex_);
    if (node_.state == NodeState::Queued) {
      semaphore_->unlink(node_);
    } else if (node_.state == NodeState::Granted) {
      give_back = true;  // handed a permit nobody took: pass it on
    }
    node_.state = NodeState::Done;
  }
  // This runs outside the lock because `release_one` takes `mutex_` itself.
  if (give_back) semaphore_->release_one();
}

}  // namespace velkoro::platform
