// A relay with signalhub's semantics on Boost.Beast, a reference of bench/signalhub_relay.sh:
// every text a client sends goes to every other client that has joined (a client joins once
// its upgrade is done); texts on "/caller" and "/callee" are kept (each backlog within 10000
// texts and 64 MiB, as signalhub keeps them), and a client joining on one of those paths first
// gets the other path's backlog, oldest first, while its own path's backlog is dropped. Each
// connection has an outbound queue of whole messages, written one after the other by the
// connection itself; a relayed text only enters the queue, and a client whose queue would pass
// 16 MiB is dropped. Messages are bounded to 1 MiB. Binary messages are not relayed.
//
// The connections run on one io_context, each on a strand of its own, with THREADS threads
// (0: one per core).
//
//   bench_beast_relay PORT [THREADS]
//     prints "LISTENING" once it accepts connections, runs until killed.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr size_t kMaxMessage = 1024 * 1024;
constexpr size_t kMaxQueued = 16 * 1024 * 1024;
constexpr size_t kMaxBacklogTexts = 10000;
constexpr size_t kMaxBacklogBytes = 64 * 1024 * 1024;

using Text = std::shared_ptr<const std::string>;
class Session;

struct Backlog {
  std::vector<Text> Texts;
  size_t Bytes = 0;
  void Clear()
  {
    Texts.clear();
    Bytes = 0;
  }
};

// The joined clients and the two backlogs, shared by every thread.
class Hub {
 public:
  // A client joins: its path's backlog is dropped and the other path's is handed out first.
  void Join(const std::shared_ptr<Session>& session, const std::string& path);
  void Leave(Session* session);
  // Relays text to every joined client but the sender, and keeps it on the sender's path.
  void Relay(Session* sender, const std::string& path, Text text);

 private:
  Backlog* BacklogOf(const std::string& path)
  {
    return path == "/caller" ? &Caller_ : path == "/callee" ? &Callee_ : nullptr;
  }

  std::mutex Mutex_;
  std::unordered_map<Session*, std::weak_ptr<Session>> Joined_;
  Backlog Caller_;
  Backlog Callee_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Hub& hub) : Ws_(std::move(socket)), Hub_(hub) {}
  ~Session() { Hub_.Leave(this); }

  void Start()
  {
    http::async_read(Ws_.next_layer(), Buffer_, Request_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->Upgrade();
                     });
  }

  // Queues a text; called from any thread.
  void Send(Text text)
  {
    asio::post(Ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->Enqueue(std::move(text));
    });
  }

  // Queues a text; on the session's strand.
  void Enqueue(Text text)
  {
    if (Closed_) return;
    if (Queued_ + text->size() > kMaxQueued) {
      Drop();
      return;
    }
    Queued_ += text->size();
    Queue_.push_back(std::move(text));
    if (Queue_.size() == 1) WriteFront();
  }

 private:
  void Upgrade()
  {
    Path_ = std::string(Request_.target());
    if (!websocket::is_upgrade(Request_)) return;
    Ws_.read_message_max(kMaxMessage);
    Ws_.auto_fragment(false);
    Ws_.text(true);
    Ws_.async_accept(Request_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->Buffer_.consume(self->Buffer_.size());
      self->Hub_.Join(self, self->Path_);
      self->Read();
    });
  }

  void Read()
  {
    Ws_.async_read(Buffer_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec)
  {
    if (ec) {
      Closed_ = true;
      Hub_.Leave(this);
      return;
    }
    if (Ws_.got_text()) {
      Hub_.Relay(this, Path_,
                 std::make_shared<const std::string>(beast::buffers_to_string(Buffer_.data())));
    }
    Buffer_.consume(Buffer_.size());
    Read();
  }

  void WriteFront()
  {
    Ws_.async_write(
        asio::buffer(*Queue_.front()),
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWrite(ec); });
  }

  void OnWrite(beast::error_code ec)
  {
    if (ec) {
      Drop();
      return;
    }
    Queued_ -= Queue_.front()->size();
    Queue_.pop_front();
    if (!Queue_.empty()) WriteFront();
  }

  void Drop()
  {
    Closed_ = true;
    Queue_.clear();
    Queued_ = 0;
    Hub_.Leave(this);
    beast::error_code ignored;
    Ws_.next_layer().close(ignored);
  }

  websocket::stream<tcp::socket> Ws_;
  Hub& Hub_;
  beast::flat_buffer Buffer_;
  http::request<http::string_body> Request_;
  std::string Path_;
  std::deque<Text> Queue_;
  size_t Queued_ = 0;
  bool Closed_ = false;
};

void Hub::Join(const std::shared_ptr<Session>& session, const std::string& path)
{
  std::vector<Text> replay;
  {
    std::lock_guard lock(Mutex_);
    if (Backlog* own = BacklogOf(path)) {
      own->Clear();
      replay = (own == &Caller_ ? Callee_ : Caller_).Texts;
    }
    Joined_.emplace(session.get(), session);
  }
  // On the session's strand: what is relayed from now on is posted to it, so it comes after.
  for (Text& text : replay) session->Enqueue(std::move(text));
}

void Hub::Leave(Session* session)
{
  std::lock_guard lock(Mutex_);
  Joined_.erase(session);
}

void Hub::Relay(Session* sender, const std::string& path, Text text)
{
  thread_local std::vector<std::shared_ptr<Session>> targets;
  {
    std::lock_guard lock(Mutex_);
    if (Backlog* own = BacklogOf(path)) {
      if (own->Texts.size() < kMaxBacklogTexts && own->Bytes + text->size() <= kMaxBacklogBytes) {
        own->Texts.push_back(text);
        own->Bytes += text->size();
      }
    }
    targets.clear();
    for (const auto& [raw, weak] : Joined_) {
      if (raw == sender) continue;
      if (auto session = weak.lock()) targets.push_back(std::move(session));
    }
  }
  for (const auto& session : targets) session->Send(text);
  targets.clear();
}

class Listener {
 public:
  Listener(asio::io_context& ioc, uint16_t port, Hub& hub) : Ioc_(ioc), Acceptor_(ioc), Hub_(hub)
  {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    Acceptor_.open(endpoint.protocol());
    Acceptor_.set_option(asio::socket_base::reuse_address(true));
    Acceptor_.bind(endpoint);
    Acceptor_.listen(asio::socket_base::max_listen_connections);
  }

  void Accept()
  {
    Acceptor_.async_accept(asio::make_strand(Ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true));
        std::make_shared<Session>(std::move(s), Hub_)->Start();
      }
      Accept();
    });
  }

 private:
  asio::io_context& Ioc_;
  tcp::acceptor Acceptor_;
  Hub& Hub_;
};

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());

  asio::io_context ioc(static_cast<int>(threads));
  Hub hub;
  Listener listener(ioc, port, hub);
  listener.Accept();
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) { ioc.stop(); });
  std::printf("LISTENING\n");
  std::fflush(stdout);

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (std::thread& t : pool) t.join();
  return 0;
}
