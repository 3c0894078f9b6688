#pragma once
// The component root of the run-time layer: a name, an owner-independent state and the two-step
// destruction that every component follows.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace ferrowire::rtl {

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

  // Going-away links between two components that refer to each other without owning each
  // other: once linked, each is told (ComponentGoing) when the other one's destruction begins,
  // that is at its first MarkDestroying, and the link is dropped. Linking twice is harmless;
  // Unlink drops the link from both sides. Link, unlink and destroy linked components on one
  // thread (the main thread of a program).
  void LinkGoing(Component* other);
  void UnlinkGoing(Component* other);

 protected:
  // Runs once the stored settings are applied.
  virtual void Loaded() {}
  // A linked component has begun its destruction; it is still whole while this runs.
  virtual void ComponentGoing(Component* /*other*/) {}

 private:
  std::atomic<bool> Designing_{false};
  std::atomic<bool> Destroying_{false};
  std::atomic<bool> Loading_{false};
  std::mutex LinksLock_;
  std::vector<Component*> Links_;  // under LinksLock_
};

}  // namespace ferrowire::rtl
