// The retransmission engine of the UDP module.

#include <algorithm>
#include <vector>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/p2p/vxrUDP_Classes.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/MainThread.h"

namespace ferrowire {

// Copies Enabled, MaxRetries and RTO only when the source is another retransmission options
// object; any other source goes to the base Assign.
void TvxrUDPRetransmission_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrUDPRetransmission_Options*>(&source)) {
    Enabled = s->Enabled;
    MaxRetries = s->MaxRetries;
    RTO = s->RTO;
    return;
  }
  rtl::Persistent::Assign(source);
}

TvxrUDPRetransmissions::TvxrUDPRetransmissions(TvxrClock clock) : Clock_(std::move(clock))
{
  // With no clock given, every time below is read from the monotonic millisecond clock.
  if (!Clock_) Clock_ = [] { return static_cast<int64_t>(rtl::MonotonicMs()); };
}

TvxrUDPRetransmissions::~TvxrUDPRetransmissions()
{
  // The timer is taken out under TimerLock_ and freed outside it, so waiting for it does not hold
  // the lock that GetEnabled and SetEnabled take.
  std::unique_ptr<TvxrTimer> timer;
  {
    std::lock_guard lock(TimerLock_);
    timer = std::move(Timer_);
  }
  FreeTimerAndWait(timer);
  Queue_.Clear();
}

void TvxrUDPRetransmissions::AddItem(std::shared_ptr<TvxrUDPRetransmissionItem> aItem)
{
  if (!aItem) return;
  rtl::LockGuard lock(Queue_.Lock);
  // Each item starts from the engine's current RTO, whatever it held before; with RTO 200 at clock
  // 1000, NextRetry is 1200.
  aItem->RTO = RTO.load();
  aItem->NextRetry = Clock_() + aItem->RTO;
  Queue_.AddItem(std::move(aItem));
}

bool TvxrUDPRetransmissions::DeleteItem(const std::string& aID)
{
  return Queue_.DeleteItem(aID);
}

bool TvxrUDPRetransmissions::GetEnabled() const
{
  std::lock_guard lock(TimerLock_);
  return Timer_ && Timer_->GetEnabled();
}

void TvxrUDPRetransmissions::SetEnabled(bool value)
{
  std::lock_guard lock(TimerLock_);
  if (!Timer_) {
    // Disabling before any timer exists makes none; the timer is created on the first enable and
    // afterwards only toggled.
    if (!value) return;
    Timer_ = std::make_unique<TvxrTimer>();
    Timer_->DebugName = "Retransmissions";
    Timer_->Interval = 10;
    Timer_->NotifyEvents = neNoSync;
    // Any std::exception from a pass is rethrown as Exception, so the timer hands it to
    // DoTimerException.
    Timer_->OnTimer = [this](TvxrTimer*) {
      try {
        DoTimer();
      } catch (const Exception&) {
        throw;
      } catch (const std::exception& e) {
        throw Exception(e.what());
      }
    };
    Timer_->OnException = [this](TvxrTimer*, const Exception& e) { DoTimerException(e); };
  }
  Timer_->SetEnabled(value);
}

void TvxrUDPRetransmissions::DoTimer()
{
  rtl::LockGuard lock(Queue_.Lock);
  // A handler may remove items (its own included): walk a copy and skip what has gone.
  const std::vector<std::shared_ptr<TvxrUDPRetransmissionItem>> items = Queue_.List;
  // Items are walked from the end of the list to its front.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const std::shared_ptr<TvxrUDPRetransmissionItem>& item = *it;
    auto& list = Queue_.List;
    if (std::find(list.begin(), list.end(), item) == list.end()) continue;
    const int64_t now = Clock_();
    if (item->NextRetry > now) continue;
    ++item->Retries;
    item->RTO *= 2;
    item->NextRetry = now + item->RTO;
    // Example with MaxRetries 3 and RTO 200: the first due pass gives Retries 1 and RTO 400 and
    // calls OnRetry, the second gives Retries 2 and RTO 800 and calls OnRetry, the third gives
    // Retries 3 and times out. MaxRetries 1 or less times out on the first due pass.
    if (item->Retries >= item->MaxRetries) {
      const auto held = item;  // the handler gets the item's data even if it is removed meanwhile
      list.erase(std::find(list.begin(), list.end(), item));
      if (OnTimeout) OnTimeout(this, held->Bytes, held->IPAddress, held->Port);
    } else {
      if (OnRetry) OnRetry(this, item->Bytes, item->IPAddress, item->Port);
    }
  }
}

void TvxrUDPRetransmissions::DoTimerException(const Exception& E)
{
  if (OnException) OnException(this, E);
}

}  // namespace ferrowire
