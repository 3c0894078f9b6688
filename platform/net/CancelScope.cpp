/*
 * Keeps a scope's actions in a State shared by the scope, by each Registration and by a thread's
 * Current_ while an Enter lives, so a registration stays valid after its scope is gone. Register
 * and RegisterCurrent both go through Add, which numbers each action and stores it in a map under
 * the state's lock. Cancel runs the map under that same lock, and Release removes one entry under
 * it, which is how ending a registration waits out a running Cancel. Enter swaps Current_ and
 * restores the previous value when it ends, so scopes nest per thread.
 */
#include "platform/net/CancelScope.h"

#include <map>
#include <mutex>
#include <utility>

namespace ferrowire::net {

struct CancelScope::State {
  std::mutex Lock;
  bool Cancelled = false;                             // under Lock
  // Ids start at 1 and only grow, so the map is ordered by registration and Cancel runs actions in
  // that order.
  uint64_t LastId = 0;                                // under Lock
  std::map<uint64_t, std::function<void()>> Actions;  // under Lock
};

thread_local std::shared_ptr<CancelScope::State> CancelScope::Current_;

CancelScope::CancelScope() : State_(std::make_shared<State>()) {}

CancelScope::~CancelScope() = default;

void CancelScope::Cancel()
{
  std::lock_guard lock(State_->Lock);
  // The actions registered later run as they come.
  if (std::exchange(State_->Cancelled, true)) return;
  for (auto& [id, action] : State_->Actions) {
    try {
      action();
    } catch (...) {
      // A connection that cannot be closed is closed already.
    }
  }
}

CancelScope::Registration CancelScope::Register(std::function<void()> action)
{
  return Add(State_, std::move(action));
}

CancelScope::Registration CancelScope::RegisterCurrent(std::function<void()> action)
{
  std::shared_ptr<State> state = Current_;
  if (!state) return {};
  return Add(std::move(state), std::move(action));
}

CancelScope::Registration CancelScope::Add(std::shared_ptr<State> state,
                                           std::function<void()> action)
{
  std::lock_guard lock(state->Lock);
  if (state->Cancelled) {
    try {
      action();
    } catch (...) {
    }
  }
  const uint64_t id = ++state->LastId;
  state->Actions.emplace(id, std::move(action));
  return Registration(std::move(state), id);
}

// ---- Registration

CancelScope::Registration::Registration(Registration&& other) noexcept
    : State_(std::move(other.State_)), Id_(std::exchange(other.Id_, 0))
{}

CancelScope::Registration& CancelScope::Registration::operator=(Registration&& other) noexcept
{
  if (this != &other) {
    Release();
    State_ = std::move(other.State_);
    Id_ = std::exchange(other.Id_, 0);
  }
  return *this;
}

CancelScope::Registration::~Registration()
{
  Release();
}

void CancelScope::Registration::Release()
{
  if (!State_) return;
  std::function<void()> action;
  {
    std::lock_guard lock(State_->Lock);
    const auto it = State_->Actions.find(Id_);
    if (it != State_->Actions.end()) {
      action = std::move(it->second);
      State_->Actions.erase(it);
    }
  }
  State_.reset();
}

// ---- Enter

CancelScope::Enter::Enter(CancelScope& scope) : Previous_(std::exchange(Current_, scope.State_)) {}

CancelScope::Enter::~Enter()
{
  Current_ = std::move(Previous_);
}

}  // namespace ferrowire::net
