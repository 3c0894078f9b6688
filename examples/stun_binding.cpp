// A STUN Binding request: asks a STUN server (a TURN server answers it too) from which address
// and port it sees this program, its server-reflexive address.
//
//   stun_binding HOST [PORT]     PORT: 3478 when not given
//
// It prints the mapped address, or the error or the lack of an answer, and exits with 0 or 1.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "lib/p2p/vxrP2P.h"  // TvxrTURNClient, which is the library's STUN client too

using namespace ferrowire;

int main(int argc, char** argv)
{
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: stun_binding HOST [PORT]\n");
    return 2;
  }
  std::mutex mutex;
  std::condition_variable answered;
  std::string result;  // under mutex: empty until the request has its outcome

  TvxrTURNClient client;  // its UDP socket and read thread start here
  // neNoSync: the events run on the client's read thread (and the retransmission timer's),
  // which hand the outcome to this thread.
  client.SetNotifyEvents(neNoSync);
  client.SetHost(argv[1]);
  client.SetPort(argc == 3 ? std::atoi(argv[2]) : 3478);
  // UDP may lose the request: sent again after 500, 1000 and 2000 ms, then given up.
  TvxrUDPRetransmission_Options retransmission;
  retransmission.Enabled = true;
  retransmission.MaxRetries = 3;
  retransmission.RTO = 500;
  client.SetRetransmissionOptions(retransmission);

  const auto finish = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    if (result.empty()) result = text;
    answered.notify_all();
  };
  client.OnSTUNResponseSuccess = [&](TvxrSTUNClient_Base*, TvxrSocketConnection*, TvxrSTUN_Message*,
                                     TvxrSTUN_ResponseBinding* binding) {
    finish("mapped address " + binding->RemoteIP + ":" + std::to_string(binding->RemotePort));
  };
  client.OnSTUNResponseError = [&](TvxrSTUNClient_Base*, TvxrSocketConnection*, TvxrSTUN_Message*,
                                   TvxrSTUN_ResponseError* error) {
    finish("error " + std::to_string(error->Code) + " " + error->Reason);
  };
  client.OnRetransmissionTimeout = [&](void*, const TBytes&, const std::string&, uint16_t) {
    finish("no answer from " + client.GetHost() + ":" + std::to_string(client.GetPort()));
  };
  client.OnSTUNException = [&](TvxrSTUNClient_Base*, const Exception& e) { finish(e.Message); };

  client.SendRequest();
  std::unique_lock lock(mutex);
  if (!answered.wait_for(lock, std::chrono::seconds(10), [&] { return !result.empty(); })) {
    result = "no answer within 10 s";
  }
  const bool mapped = result.rfind("mapped address ", 0) == 0;
  std::fprintf(mapped ? stdout : stderr, "stun_binding: %s\n", result.c_str());
  return mapped ? 0 : 1;
}
