#include "platform/rtl/Component.h"

#include <algorithm>
#include <mutex>

#include "platform/rtl/MainThread.h"

namespace ferrowire::rtl {

namespace {

std::recursive_mutex& NotifyLock()
{
  static std::recursive_mutex lock;
  return lock;
}

void Unlink(std::vector<Component*>& list, Component* item)
{
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

Component::~Component()
{
  MarkDestroying();
  std::lock_guard lock(NotifyLock());
  std::vector<Component*> others;
  others.swap(FreeNotifies_);
  for (Component* other : others) Unlink(other->FreeNotifies_, this);
  for (Component* other : others) {
    try {
      other->Notification(this, ComponentOperation::Remove);
    } catch (...) {
    }
  }
}

void Component::FreeNotification(Component* other)
{
  if (other == nullptr || other == this) return;
  std::lock_guard lock(NotifyLock());
  if (std::find(FreeNotifies_.begin(), FreeNotifies_.end(), other) == FreeNotifies_.end()) {
    FreeNotifies_.push_back(other);
  }
  if (std::find(other->FreeNotifies_.begin(), other->FreeNotifies_.end(), this) ==
      other->FreeNotifies_.end()) {
    other->FreeNotifies_.push_back(this);
  }
}

void Component::RemoveFreeNotification(Component* other)
{
  if (other == nullptr) return;
  std::lock_guard lock(NotifyLock());
  Unlink(FreeNotifies_, other);
  Unlink(other->FreeNotifies_, this);
}

void Component::EndLoad()
{
  Loading_ = false;
  Loaded();
}

void Component::MarkDestroying()
{
  const bool first = !Destroying_.exchange(true);
  MainThread::Purge(this);
  if (!first) return;
  std::lock_guard lock(NotifyLock());
  const std::vector<Component*> others = FreeNotifies_;
  for (Component* other : others) {
    try {
      other->Notification(this, ComponentOperation::Destroying);
    } catch (...) {
    }
  }
}

}  // namespace ferrowire::rtl
