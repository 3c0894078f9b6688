#pragma once
// Helpers of the socket-layer tests: connected loopback pairs, waiting for a condition, counting
// threads, work run on a thread of its own, a peer that stalls whoever waits for its answer, and
// outside programs started and stopped by a test.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/Socket.h"
#include "platform/net/SocketIOHandler.h"

extern char** environ;

namespace ferrowire::net::testing {

// Polls cond every 2 ms until it holds or timeoutMs passed; returns cond().
inline bool WaitUntil(const std::function<bool()>& cond, int timeoutMs = 10000)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A listening socket on the loopback address of a family, port chosen by the system.
inline std::unique_ptr<Socket> Listen(IPVersion version = IPVersion::IPv4, int backlog = 16)
{
  auto listener = std::make_unique<Socket>(version);
  listener->Bind(SocketAddress::Loopback(version, 0));
  listener->Listen(backlog);
  return listener;
}

// Two I/O handlers joined by a loopback TCP connection: Client connected, Server accepted.
struct HandlerPair {
  std::shared_ptr<SocketIOHandler> Client;
  std::shared_ptr<SocketIOHandler> Server;
};

inline HandlerPair MakePair(IPVersion version = IPVersion::IPv4)
{
  auto listener = Listen(version);
  auto client = std::make_unique<Socket>(version);
  client->Connect(listener->LocalAddress(), 5000);
  auto accepted = listener->Accept(5000);
  if (!accepted) throw std::runtime_error("no connection accepted");
  return {std::make_shared<SocketIOHandler>(std::move(client)),
          std::make_shared<SocketIOHandler>(std::move(accepted))};
}

// Number of threads of this process.
inline int ThreadCount()
{
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

// Number of threads of this process once a thread joined a moment ago has left the list (the
// system may list it for a short while after its join returned): two counts in a row agree.
inline int SettledThreadCount()
{
  int count = ThreadCount();
  for (int i = 0; i < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int again = ThreadCount();
    if (again == count) break;
    count = again;
  }
  return count;
}

// Work run on a thread of its own, for a test of what ends a wait: the test does what should
// end the work, then EndsWithin waits for it, bounded only as a safety net. When the bound runs
// out, release (what ends the work anyway, such as closing its peer) is called, so that the
// thread can be joined; the destructor joins it.
class Background {
 public:
  explicit Background(std::function<void()> work)
      : Ended_(Done_.get_future()), Thread_([this, work = std::move(work)] {
          work();
          Done_.set_value();
        })
  {}
  ~Background() { Thread_.join(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool EndsWithin(int boundMs, const std::function<void()>& release)
  {
    if (Ended_.wait_for(std::chrono::milliseconds(boundMs)) == std::future_status::ready) {
      return true;
    }
    release();
    Ended_.wait();
    return false;
  }

 private:
  std::promise<void> Done_;
  std::future<void> Ended_;
  std::thread Thread_;
};

// A peer on 127.0.0.1 that stalls whoever waits for its answer: it accepts every connection,
// sends Greeting, then nothing more (Trickle 0) or the byte Trickle every few milliseconds,
// never reading. Accepted() counts the connections taken; Close (or the destructor) ends them.
class StallingPeer {
 public:
  explicit StallingPeer(std::string greeting = {}, char trickle = 0)
      : Greeting_(std::move(greeting)), Trickle_(trickle), Listener_(Listen())
  {
    Thread_ = std::thread([this] { Run(); });
  }
  ~StallingPeer() { Close(); }
  StallingPeer(const StallingPeer&) = delete;
  StallingPeer& operator=(const StallingPeer&) = delete;

  uint16_t Port() const { return Listener_->LocalAddress().Port(); }
  int Accepted() const { return Accepted_.load(); }
  // Closes the listener and every connection; the peers see the end of the stream.
  void Close()
  {
    Closing_ = true;
    Listener_->Close();
    if (Thread_.joinable()) Thread_.join();
  }

 private:
  void Run()
  {
    std::vector<std::unique_ptr<Socket>> peers;
    while (!Closing_) {
      if (auto peer = Listener_->Accept(Trickle_ != 0 ? 10 : 50)) {
        try {
          if (!Greeting_.empty()) {
            peer->Send(reinterpret_cast<const uint8_t*>(Greeting_.data()), Greeting_.size());
          }
        } catch (const std::exception&) {
        }
        peers.push_back(std::move(peer));
        ++Accepted_;
      }
      if (Trickle_ == 0) continue;
      const auto byte = static_cast<uint8_t>(Trickle_);
      for (auto& peer : peers) {
        try {
          peer->SendNow(&byte, 1);
        } catch (const std::exception&) {
        }
      }
    }
    for (auto& peer : peers) peer->Close();
  }

  const std::string Greeting_;
  const char Trickle_;
  std::unique_ptr<Socket> Listener_;
  std::atomic<bool> Closing_{false};
  std::atomic<int> Accepted_{0};
  std::thread Thread_;
};

// A port on 127.0.0.1 that was free a moment ago (for programs that need a port in their
// configuration).
inline uint16_t FreePort()
{
  // Drawn below the system's ephemeral ports: a port the system handed out and took back could
  // be handed to another test's outgoing connection before its user binds it.
  int ephemeral = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeral;
  thread_local std::minstd_rand random{std::random_device{}()};
  if (ephemeral > 11000) {
    std::uniform_int_distribution<int> pick(10000, ephemeral - 1);
    for (int attempt = 0; attempt < 64; ++attempt) {
      const auto port = static_cast<uint16_t>(pick(random));
      try {
        Socket probe(IPVersion::IPv4);
        probe.Bind(SocketAddress::Loopback(IPVersion::IPv4, port));
        return port;
      } catch (const std::exception&) {
        // Taken: another draw.
      }
    }
  }
  Socket probe(IPVersion::IPv4);
  probe.Bind(SocketAddress::Loopback(IPVersion::IPv4, 0));
  return probe.LocalAddress().Port();
}

// True once something accepts connections on 127.0.0.1:port.
inline bool WaitListening(uint16_t port, int timeoutMs = 10000)
{
  return WaitUntil(
      [port] {
        try {
          Socket s(IPVersion::IPv4);
          s.Connect(SocketAddress::Loopback(IPVersion::IPv4, port), 1000);
          return true;
        } catch (const std::exception&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return false;
        }
      },
      timeoutMs);
}

// A temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder()
  {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ferrowire-net-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    Path_ = pattern;
  }
  ~TempFolder()
  {
    std::error_code ignored;
    std::filesystem::remove_all(Path_, ignored);
  }
  const std::filesystem::path& Path() const { return Path_; }
  std::string Write(const std::string& name, const std::string& content) const
  {
    const auto file = Path_ / name;
    std::ofstream(file) << content;
    return file.string();
  }

 private:
  std::filesystem::path Path_;
};

// An outside program run for a test in a process group of its own, its output going to a file.
// When the object goes, the whole group is stopped (SIGTERM, then SIGKILL) and reaped; this
// process becomes a subreaper so that children a program leaves behind are reaped too.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& outputFile)
  {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&Pid_, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~ChildProcess()
  {
    if (Pid_ <= 0) return;
    kill(-Pid_, SIGTERM);
    for (int i = 0; i < 250; ++i) {
      while (waitpid(-Pid_, nullptr, WNOHANG) > 0) {
      }
      if (errno == ECHILD && waitpid(-Pid_, nullptr, WNOHANG) < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-Pid_, SIGKILL);
    while (waitpid(-Pid_, nullptr, 0) > 0) {
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

 private:
  pid_t Pid_ = -1;
};

// The regular files below a folder, relative to it and sorted; a file that goes while the walk
// runs is left out.
inline std::vector<std::string> FilesIn(const std::filesystem::path& folder)
{
  std::vector<std::string> files;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code kind;
    if (it->is_regular_file(kind)) files.push_back(it->path().lexically_relative(folder).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

inline std::string ReadFile(const std::string& path)
{
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A real proxy started for one test on a free loopback port, listening on 127.0.0.1 only:
// tinyproxy (HTTP CONNECT with Basic credentials) or dante (SOCKS 4 and 5, no authentication).
// Port() answers once it accepts connections; Log() holds its output.
class LoopbackProxy {
 public:
  static bool TinyproxyInstalled() { return std::filesystem::exists("/usr/bin/tinyproxy"); }
  static bool DanteInstalled() { return std::filesystem::exists("/usr/sbin/danted"); }

  static std::unique_ptr<LoopbackProxy> Tinyproxy(const std::string& user,
                                                  const std::string& password)
  {
    auto proxy = std::unique_ptr<LoopbackProxy>(new LoopbackProxy("tinyproxy"));
    const std::string config = proxy->Folder_.Write(
        "tinyproxy.conf", "Port " + std::to_string(proxy->Port_) +
                              "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                              "LogLevel Info\nBasicAuth " +
                              user + " " + password + "\n");
    proxy->Start({"/usr/bin/tinyproxy", "-d", "-c", config});
    return proxy;
  }
  static std::unique_ptr<LoopbackProxy> Dante()
  {
    auto proxy = std::unique_ptr<LoopbackProxy>(new LoopbackProxy("danted"));
    const std::string config = proxy->Folder_.Write(
        "danted.conf",
        "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(proxy->Port_) +
            "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
            "user.privileged: root\nuser.unprivileged: nobody\n"
            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
            "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 protocol: tcp }\n");
    proxy->Start(
        {"/usr/sbin/danted", "-f", config, "-p", (proxy->Folder_.Path() / "danted.pid").string()});
    return proxy;
  }

  // 0 when the proxy did not come up.
  uint16_t Port() const { return Listening_ ? Port_ : 0; }
  std::string Log() const { return ReadFile(LogPath_); }

 private:
  explicit LoopbackProxy(const std::string& name)
      : Port_(FreePort()), LogPath_((Folder_.Path() / (name + ".log")).string())
  {}
  void Start(const std::vector<std::string>& argv)
  {
    Process_ = std::make_unique<ChildProcess>(argv, LogPath_);
    Listening_ = WaitListening(Port_);
  }

  TempFolder Folder_;
  uint16_t Port_;
  std::string LogPath_;
  std::unique_ptr<ChildProcess> Process_;
  bool Listening_ = false;
};

}  // namespace ferrowire::net::testing
