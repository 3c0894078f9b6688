#include "platform/rtl/Component.h"

#include <algorithm>
#include <utility>

#include "platform/rtl/MainThread.h"

namespace ferrowire::rtl {

Component::~Component() { MarkDestroying(); }

void Component::EndLoad()
{
  Loading_ = false;
  Loaded();
}

void Component::MarkDestroying()
{
  Destroying_ = true;
  MainThread::Purge(this);
  std::vector<Component*> links;
  {
    std::lock_guard lock(LinksLock_);
    links.swap(Links_);
  }
  for (Component* other : links) {
    {
      std::lock_guard lock(other->LinksLock_);
      std::erase(other->Links_, this);
    }
    other->ComponentGoing(this);
  }
}

void Component::LinkGoing(Component* other)
{
  if (other == nullptr || other == this) return;
  for (auto [a, b] : {std::pair{this, other}, std::pair{other, this}}) {
    std::lock_guard lock(a->LinksLock_);
    if (std::find(a->Links_.begin(), a->Links_.end(), b) == a->Links_.end()) a->Links_.push_back(b);
  }
}

void Component::UnlinkGoing(Component* other)
{
  if (other == nullptr || other == this) return;
  for (auto [a, b] : {std::pair{this, other}, std::pair{other, this}}) {
    std::lock_guard lock(a->LinksLock_);
    std::erase(a->Links_, b);
  }
}

}  // namespace ferrowire::rtl
