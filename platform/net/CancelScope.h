#pragma once
// Ending outgoing requests from another thread. A CancelScope stands for a piece of work that
// someone may have to stop while its thread waits on the network (a server's connection, a
// component's timer or helper thread); the requests made for it register an action that ends
// them (closes their connection). Cancel runs every action registered now, and at once every one
// registered later: whoever stops the work cancels its scope first, so that the thread it then
// joins is not left waiting on a peer.
//
// A thread that runs the work enters the scope (Enter): requests that know nothing of the work
// (an HTTP client's) register with the scope of their thread (RegisterCurrent). Scopes nest; the
// innermost one counts.
//
// Threads. Cancel and Register may be called from any thread. An action runs on the cancelling
// thread (or, when the scope was cancelled already, on the registering one) while the scope's
// lock is held, and a registration ends only once no Cancel runs its action: what the action
// touches may be freed as soon as the registration is gone. An action must not register or
// cancel on the same scope.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace ferrowire::net {

class CancelScope {
 public:
  class Registration;
  class Enter;

  CancelScope();
  // Cancels nothing: the work is over, or its owner cancels first.
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  // Runs every registered action, and from now on every action registered later.
  void Cancel();
  // Registers action until the registration goes; runs it at once when cancelled already.
  [[nodiscard]] Registration Register(std::function<void()> action);
  // Registers with the scope of the calling thread's work (nothing when there is none).
  [[nodiscard]] static Registration RegisterCurrent(std::function<void()> action);

 private:
  struct State;
  static Registration Add(std::shared_ptr<State> state, std::function<void()> action);

  // The scope of the work the calling thread runs.
  static thread_local std::shared_ptr<State> Current_;

  std::shared_ptr<State> State_;
};

class CancelScope::Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  // Ends the registration (waits while a Cancel runs its action).
  ~Registration();

 private:
  friend class CancelScope;
  Registration(std::shared_ptr<State> state, uint64_t id) : State_(std::move(state)), Id_(id) {}
  void Release();

  std::shared_ptr<State> State_;
  uint64_t Id_ = 0;
};

// Makes a scope the calling thread's while it lives.
class CancelScope::Enter {
 public:
  explicit Enter(CancelScope& scope);
  ~Enter();
  Enter(const Enter&) = delete;
  Enter& operator=(const Enter&) = delete;

 private:
  std::shared_ptr<State> Previous_;
};

}  // namespace ferrowire::net
