/*
 * Keeps each Notify's registrations as an intrusive doubly linked list of Watch nodes headed by
 * head_ and guarded by the notify's mutex_. arm pushes a node at the head, disarm unlinks it in
 * constant time, and notify_waiters signals every node without unlinking it.
 */
#include "platform/runtime/notify.h"

namespace velkoro::platform {

Notify::~Notify() {
  // Watches outliving their notify would be a misuse; detach them so they do not dangle.
  std::lock_guard<std::mutex> lock(mutex_);
  for (Watch* w = head_; w != nullptr;) {
    Watch* next = w->next_;
    w->notify_ = nullptr;
    w->prev_ = w->next_ = nullptr;
    w = next;
  }
  head_ = nullptr;
}

void Notify::notify_waiters() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Watch* w = head_; w != nullptr; w = w->next_) w->waiter_->signal();
}

void Notify::Watch::arm(Notify& notify, Waiter& waiter) noexcept {
  // The same notify and waiter means the node is already linked, and relinking it would add a
  // second node.
  if (notify_ == &notify && waiter_ == &waiter) return;
  // disarm takes and drops the old notify's lock before this one is taken, so no two list locks
  // are ever held together.
  disarm();
  std::lock_guard<std::mutex> lock(notify.mutex_);
  notify_ = &notify;
  waiter_ = &waiter;
  prev_ = nullptr;
  next_ = notify.head_;
  if (next_ != nullptr) next_->prev_ = this;
  notify.head_ = this;
}

void Notify::Watch::disarm() noexcept {
  Notify* notify = notify_;
  if (notify == nullptr) return;
  std::lock_guard<std::mutex> lock(notify->mutex_);
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    notify->head_ = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  notify_ = nullptr;
  waiter_ = nullptr;
}

}  // namespace velkoro::platform
