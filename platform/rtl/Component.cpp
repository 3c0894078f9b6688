#include "platform/rtl/Component.h"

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
}

}  // namespace ferrowire::rtl
