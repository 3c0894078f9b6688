#pragma once
// The component root of the run-time layer: a name, an owner-independent state and the two-step
// destruction that every component follows.

#include <atomic>
#include <string>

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

 protected:
  // Runs once the stored settings are applied.
  virtual void Loaded() {}

 private:
  std::atomic<bool> Designing_{false};
  std::atomic<bool> Destroying_{false};
  std::atomic<bool> Loading_{false};
};

}  // namespace ferrowire::rtl
