/*
 * Runs a UDP server. Start opens one socket for each entry of Bindings and launches a receive
 * thread for each socket. Each thread passes datagrams to OnRead and errors to OnException until
 * its socket closes. Open_ and Active_ live under Lock_, while ChangeLock_ makes Start, Stop,
 * AddBinding and RemoveBinding run one at a time. Bindings keeps the configured list across Stop
 * and Start. A receive thread holds a shared pointer to its binding, so a binding dropped from
 * Open_ lives until its thread ends.
 */
#include "platform/net/UdpServer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <utility>

#include "platform/net/NetErrors.h"
#include "platform/rtl/Exceptions.h"

namespace ferrowire::net {

namespace {

IPVersion VersionOf(const SocketBinding& binding)
{
  // An IP literal's family wins over Version; only an empty or non-literal IP falls back to it.
  if (IsIPv6Literal(binding.IP)) return IPVersion::IPv6;
  if (IsIPv4Literal(binding.IP)) return IPVersion::IPv4;
  return binding.Version;
}

bool SameBinding(const UdpServerBinding& b, const std::string& ip, uint16_t port)
{
  // Also matches the port the socket was actually given, so a binding opened with port 0 can be
  // found by its assigned port.
  return b.IP == ip && (b.Port == port || b.LocalAddress().Port() == port);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// UdpServerBinding

UdpServerBinding::UdpServerBinding(std::string ip, uint16_t port, IPVersion version,
                                   std::string name)
    : IP(std::move(ip)), Port(port), Version(version), Name(std::move(name)), Socket_(version)
{
  Socket_.SetBinding(IP, Port);
}

UdpServerBinding::~UdpServerBinding()
{
  Socket_.Close();
  if (Thread_.joinable()) {
    // The last reference can be dropped by the receive thread's own self.reset(), and a thread
    // cannot join itself.
    if (Thread_.get_id() == std::this_thread::get_id()) {
      Thread_.detach();  // the thread's last step: nothing of this object is used after it
    } else {
      Thread_.join();
    }
  }
}

void UdpServerBinding::SendTo(const SocketAddress& to, const uint8_t* data, size_t size)
{
  Socket_.SendTo(to, data, size);
}

bool UdpServerBinding::IsReceiveThread() const
{
  return ThreadId_ == std::this_thread::get_id();
}

// ---------------------------------------------------------------------------------------------
// UdpServer

UdpServer::UdpServer() = default;

UdpServer::~UdpServer()
{
  Stop();
}

bool UdpServer::Active() const
{
  std::lock_guard lock(Lock_);
  return Active_;
}

UdpServerBindingPtr UdpServer::Open(const SocketBinding& aBinding)
{
  auto binding =
      std::make_shared<UdpServerBinding>(aBinding.IP, aBinding.Port, VersionOf(aBinding),
                                         Name + " Listener #" + std::to_string(aBinding.Port));
  binding->Socket_.Open();
  return binding;
}

void UdpServer::Launch(const UdpServerBindingPtr& aBinding)
{
  // The thread keeps its binding alive while it runs, and starts receiving only once its id
  // is known, so IsReceiveThread answers from the first datagram on.
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  aBinding->Thread_ = std::thread([this, self = aBinding, ready]() mutable {
    ready.wait();
    Receive(*self);
    // Releases the binding before the thread returns; when this was the last reference, the
    // destructor runs here and takes its detach path.
    self.reset();
  });
  aBinding->ThreadId_ = aBinding->Thread_.get_id();
  go.set_value();
}

void UdpServer::Receive(UdpServerBinding& aBinding)
{
  // At least one byte, so a BufferSize of 0 still gives a usable buffer.
  TBytes buffer(std::max<size_t>(BufferSize, 1));
  while (!aBinding.Socket_.IsClosed()) {
    try {
      SocketAddress from;
      const size_t n = aBinding.Socket_.ReceiveFrom(buffer.data(), buffer.size(), -1, from);
      // OnRead never gets an empty datagram.
      if (n == 0) continue;
      if (OnRead)
        OnRead(aBinding, TBytes(buffer.begin(), buffer.begin() + static_cast<long>(n)), from);
    } catch (const Exception& e) {
      // An error caused by Close or the destructor ends the loop without being reported.
      if (aBinding.Socket_.IsClosed()) break;
      if (OnException) OnException(aBinding, e.Message, e.ClassName());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a failing socket: no spin
    } catch (const std::exception& e) {
      if (aBinding.Socket_.IsClosed()) break;
      if (OnException) OnException(aBinding, e.what(), "std::exception");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void UdpServer::Close(UdpServerBinding& aBinding)
{
  aBinding.Socket_.Close();
  // On the receive thread itself (OnRead calling Stop, say), only the socket is closed; the loop
  // then ends at its next check.
  if (aBinding.Thread_.joinable() && aBinding.Thread_.get_id() != std::this_thread::get_id()) {
    aBinding.Thread_.join();
  }
}

void UdpServer::Start()
{
  std::lock_guard change(ChangeLock_);
  if (Active()) return;
  // The default binding goes into Bindings itself, so it stays listed after Stop.
  if (Bindings.empty()) Bindings.push_back(SocketBinding{{}, DefaultPort, DefaultVersion});
  std::vector<UdpServerBindingPtr> opened;
  try {
    for (const SocketBinding& binding : Bindings) opened.push_back(Open(binding));
  } catch (...) {
    // One failing Open closes the sockets opened before it; the server stays inactive.
    for (const UdpServerBindingPtr& binding : opened) Close(*binding);
    throw;
  }
  {
    std::lock_guard lock(Lock_);
    Open_ = opened;
    Active_ = true;
  }
  // Threads start only once Open_ holds their bindings, so CurrentBinding finds them from the
  // first datagram.
  for (const UdpServerBindingPtr& binding : opened) Launch(binding);
}

void UdpServer::Stop()
{
  std::lock_guard change(ChangeLock_);
  std::vector<UdpServerBindingPtr> open;
  {
    std::lock_guard lock(Lock_);
    // Taking the list under Lock_ and closing outside it keeps Lock_ free while the threads are
    // joined.
    open.swap(Open_);
    Active_ = false;
  }
  for (const UdpServerBindingPtr& binding : open) Close(*binding);
}

UdpServerBindingPtr UdpServer::AddBinding(const std::string& aIP, uint16_t aPort)
{
  std::lock_guard change(ChangeLock_);
  const bool listed = std::any_of(Bindings.begin(), Bindings.end(), [&](const SocketBinding& b) {
    return b.IP == aIP && b.Port == aPort;
  });
  // While inactive only the list changes and the result is null; the socket opens at the next
  // Start.
  if (!Active()) {
    if (!listed) Bindings.push_back(SocketBinding{aIP, aPort, DefaultVersion});
    return nullptr;
  }
  // An already open binding is returned as is, without touching Bindings.
  if (UdpServerBindingPtr found = GetBinding(aIP, aPort)) return found;
  const SocketBinding wanted{aIP, aPort, DefaultVersion};
  UdpServerBindingPtr binding = Open(wanted);
  {
    std::lock_guard lock(Lock_);
    Open_.push_back(binding);
  }
  if (!listed) Bindings.push_back(wanted);
  Launch(binding);
  return binding;
}

bool UdpServer::RemoveBinding(const std::string& aIP, uint16_t aPort)
{
  std::lock_guard change(ChangeLock_);
  std::vector<UdpServerBindingPtr> removed;
  {
    std::lock_guard lock(Lock_);
    for (auto it = Open_.begin(); it != Open_.end();) {
      if (SameBinding(**it, aIP, aPort)) {
        removed.push_back(*it);
        it = Open_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Bindings entries match only on exact IP and port, while open bindings also match their
  // assigned port; true when either matched.
  const size_t before = Bindings.size();
  Bindings.erase(
      std::remove_if(Bindings.begin(), Bindings.end(),
                     [&](const SocketBinding& b) { return b.IP == aIP && b.Port == aPort; }),
      Bindings.end());
  for (const UdpServerBindingPtr& binding : removed) Close(*binding);
  return !removed.empty() || Bindings.size() != before;
}

UdpServerBindingPtr UdpServer::GetBinding(const std::string& aIP, uint16_t aPort) const
{
  std::lock_guard lock(Lock_);
  // Searched from the newest, so among duplicates the one added last is returned.
  for (size_t i = Open_.size(); i-- > 0;) {
    if (SameBinding(*Open_[i], aIP, aPort)) return Open_[i];
  }
  return nullptr;
}

UdpServerBindingPtr UdpServer::CurrentBinding() const
{
  std::lock_guard lock(Lock_);
  for (const UdpServerBindingPtr& binding : Open_) {
    if (binding->IsReceiveThread()) return binding;
  }
  // Off a receive thread: the first open binding, or null when stopped.
  return Open_.empty() ? nullptr : Open_.front();
}

std::vector<UdpServerBindingPtr> UdpServer::OpenBindings() const
{
  std::lock_guard lock(Lock_);
  return Open_;
}

}  // namespace ferrowire::net
