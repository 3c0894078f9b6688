// A small REST service with JSON and the static files of a folder, over HTTPS, speaking
// HTTP/1.1 and HTTP/2 (by ALPN "h2") on one port.
//
//   rest_server FOLDER PORT CERT KEY     CERT: the PEM certificate (chain), KEY: its key
//
//   GET  /api/notes         {"notes":[{"id":1,"text":"..."},...]}
//   GET  /api/notes/ID      {"id":ID,"text":"..."}, or 404 {"error":"..."}
//   POST /api/notes         body {"text":"..."}: 201 with the new note; 400 when the body is
//                           not such an object
//   GET  /anything/else     the file FOLDER/anything/else (404 when there is none)
//
// PORT 0 lets the system choose. The program prints the port it listens on and runs until
// SIGINT (Ctrl-C) or SIGTERM; then it stops the server, which closes every connection (HTTP/2
// ones with a GOAWAY) before the program ends.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/endpoints/vxrWebSocket_Server.h"  // TvxrWSHTTPServer
#include "lib/foundation/vxrJSON.h"             // TvxrJSON

using namespace ferrowire;

namespace {

// The notes, shared by the connections' threads.
class Notes {
 public:
  int Add(const std::string& text)
  {
    std::lock_guard lock(Mutex_);
    Notes_[++Last_] = text;
    return Last_;
  }
  bool Find(int id, std::string& text)
  {
    std::lock_guard lock(Mutex_);
    const auto it = Notes_.find(id);
    if (it == Notes_.end()) return false;
    text = it->second;
    return true;
  }
  std::map<int, std::string> All()
  {
    std::lock_guard lock(Mutex_);
    return Notes_;
  }

 private:
  std::mutex Mutex_;
  std::map<int, std::string> Notes_;
  int Last_ = 0;
};

// One note as JSON: AddPair escapes the text, so a note can never turn into structure.
std::string NoteJSON(int id, const std::string& text)
{
  TvxrJSON note;
  note.AddPair("id", id);
  note.AddPair("text", text);
  return note.GetText();
}

void Answer(net::HttpResponse& response, int status, const std::string& json)
{
  response.ResponseNo = status;
  response.ContentType = "application/json";
  response.ContentText = json;
}

void AnswerError(net::HttpResponse& response, int status, const std::string& why)
{
  TvxrJSON error;
  error.AddPair("error", why);
  Answer(response, status, error.GetText());
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 5) {
    std::fprintf(stderr, "usage: rest_server FOLDER PORT CERT KEY\n");
    return 2;
  }
  // The server's threads inherit this: the two signals wait for sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Notes notes;
  TvxrWSHTTPServer server;
  server.SetNotifyEvents(neNoSync);  // events on the connections' threads: no main-thread loop
  server.SetDocumentRoot(argv[1]);   // files first; what no file answers goes to the handlers
  server.HTTP2Options.Enabled = true;
  server.SSLOptions.CertFile = argv[3];
  server.SSLOptions.KeyFile = argv[4];
  server.SetSSL(true);

  // GET (and HEAD and POST) requests that no file answered, over HTTP/1.1 and HTTP/2 alike, on
  // the connection's thread.
  server.OnCommandGet = [&](net::TcpServerContext*, net::HttpRequest& request,
                            net::HttpResponse& response) {
    const std::string& path = request.Document;
    if (path == "/api/notes" && request.Command == "POST") {
      // The body read strictly: a peer's JSON means the same here as anywhere else.
      const TBytes body = request.PostStream ? request.PostStream->ReadAllBytes() : TBytes();
      TvxrJSON json;
      json.SetStrict(true);
      const auto text = json.Read(std::string(body.begin(), body.end())) && !json.GetIsArray()
                            ? json.GetNode("text")
                            : nullptr;
      if (!text || text->GetJSONType() != vxrJSONString) {
        AnswerError(response, 400, "the body must be an object with a string \"text\"");
        return;
      }
      const std::string note = text->GetString();
      const int id = notes.Add(note);
      Answer(response, 201, NoteJSON(id, note));
      return;
    }
    if (path == "/api/notes") {
      TvxrJSON list;
      const auto array = list.AddArray("notes", "")->GetJSONObject();
      for (const auto& [id, note] : notes.All()) array->AddJSON("", NoteJSON(id, note));
      Answer(response, 200, list.GetText());
      return;
    }
    if (path.rfind("/api/notes/", 0) == 0) {
      const int id = std::atoi(path.c_str() + 11);
      std::string note;
      if (id > 0 && notes.Find(id, note)) {
        Answer(response, 200, NoteJSON(id, note));
      } else {
        AnswerError(response, 404, "no note " + path.substr(11));
      }
      return;
    }
    response.ResponseNo = 404;  // neither a file nor an API path
  };
  server.OnException = [](TvxrWSConnection*, const Exception& e) {
    std::fprintf(stderr, "rest_server: %s\n", e.Message.c_str());
  };
  try {
    server.SetPort(std::atoi(argv[2]));  // one outside 0 to 65535 is refused
    server.SetActive(true);
  } catch (const Exception& e) {
    std::fprintf(stderr, "rest_server: cannot listen on port %s: %s\n", argv[2], e.Message.c_str());
    return 1;
  }
  std::printf("rest_server: serving %s and /api/notes on port %u (https, h2 and http/1.1)\n",
              argv[1], server.GetTCPServer().ListeningBindings().at(0).Port);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  server.SetActive(false);  // every connection closed, every thread joined
  std::printf("rest_server: stopped\n");
  return 0;
}
