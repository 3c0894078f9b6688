#pragma once
// The component root of the run-time layer: a name, an owner-independent state and the two-step
// destruction that every component follows.

#include <atomic>
#include <string>
#include <vector>

namespace ferrowire::rtl {

// What a free notification reports. Destroying: the other component has begun its destruction
// (its first MarkDestroying; it is still whole), before its own levels stop their threads and
// free their members; Remove follows from its destructor.
enum class ComponentOperation { Insert, Remove, Destroying };

class Component {
 public:
  Component() = default;
  virtual ~Component();
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  std::string Name;

  bool Designing() const { return Designing_.load(); }
  bool Destroying() const { return Destroying_.load(); }
  bool Loading() const { return Loading_.load(); }
  void SetDesigning(bool value) { Designing_ = value; }

  // The stored settings are being applied (BeginLoad), then the loaded step runs (EndLoad).
  void BeginLoad() { Loading_ = true; }
  void EndLoad();

  // First step of destruction: marks the component destroying and drops its waiting
  // main-thread work. Every destructor of a component class calls it first, then stops what
  // its own level started (timers, threads); the object is deleted afterwards.
  void MarkDestroying();

  // Free notification: from now on each of the two components learns of the other's
  // destruction through Notification (other, ComponentOperation::Remove), called from the
  // dying component's destructor. RemoveFreeNotification ends it for both. Links are kept once.
  // Meant for the main thread; the bookkeeping takes a process-wide lock, held while the
  // notifications of a destruction run.
  void FreeNotification(Component* other);
  void RemoveFreeNotification(Component* other);

 protected:
  // Runs once the stored settings are applied.
  virtual void Loaded() {}
  // A component linked by FreeNotification is being destroyed: Destroying while it is still
  // whole, then Remove (its own destructor's body has run; only its identity may be used).
  virtual void Notification(Component* component, ComponentOperation operation)
  {
    (void)component;
    (void)operation;
  }

 private:
  std::atomic<bool> Designing_{false};
  std::atomic<bool> Destroying_{false};
  std::atomic<bool> Loading_{false};
  std::vector<Component*> FreeNotifies_;  // under the process-wide notification lock
};

}  // namespace ferrowire::rtl
