// Hands any datagram to the TURN client's reading as if it came from its server: ChannelData
// framing, indications and responses of every method to a pending request of that method (the
// first input byte picks the method and whether the sender is the allocation's server).
// Nothing is sent: the client's writes go nowhere.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib/p2p/vxrP2P.h"

namespace ferrowire {
namespace {

class QuietClient : public TvxrTURNClient {
 public:
  QuietClient()
  {
    SetNotifyEvents(neNoSync);
    TvxrUDPRetransmission_Options noResends;
    SetRetransmissionOptions(noResends);
    TURNOptions.AutoRefresh.Enabled = false;
    TURNOptions.Authentication.Credentials = stauLongTermCredential;
    TURNOptions.Authentication.Username = "fuzz";
    TURNOptions.Authentication.Password = "fuzz-password";
    OnSTUNException = [](TvxrSTUNClient_Base*, const Exception&) {};
    OnSTUNResponseError = [](TvxrSTUNClient_Base*, TvxrSocketConnection*, TvxrSTUN_Message*,
                             TvxrSTUN_ResponseError*) {};
    OnTURNChannelData = [](TvxrTURNClient_Base*, TvxrSocketConnection*, TvxrTURNChannelData*) {};
    OnTURNDataIndication = [](TvxrTURNClient_Base*, TvxrSocketConnection*, TvxrSTUN_Message*,
                              TvxrTURN_ResponseDataIndication*) {};
    Server = std::make_shared<TvxrUDPSocket>();
    Server->SetIP("127.0.0.1");
    Server->SetPort(3478);
  }
  ~QuietClient() override { StopThreads(); }

  void Feed(const TBytes& bytes, bool fromServer)
  {
    GetAllocation()->Change([](TvxrTURNAllocationInfo& info) {
      info.PeerIP = "127.0.0.1";
      info.PeerPort = 3478;
    });
    try {
      DoReadBytes(fromServer ? Server.get() : Stranger(), bytes);
    } catch (const Exception&) {
    }
  }

  std::shared_ptr<TvxrUDPSocket> Server;

 protected:
  void DoWriteBytes(const TBytes&) override {}
  void DoWriteBytesTo(const std::string&, uint16_t, const TBytes&) override {}

 private:
  TvxrUDPSocket* Stranger()
  {
    static const std::shared_ptr<TvxrUDPSocket> stranger = [] {
      auto s = std::make_shared<TvxrUDPSocket>();
      s->SetIP("127.0.0.2");
      s->SetPort(3478);
      return s;
    }();
    return stranger.get();
  }
};

const TvxrStunMessageMethod kMethods[] = {stmmBinding,          stmmAllocate,    stmmRefresh,
                                          stmmCreatePermission, stmmChannelBind, stmmSend};

}  // namespace
}  // namespace ferrowire

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace ferrowire;
  static QuietClient* client = new QuietClient();  // lives for the whole run
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const TBytes bytes(data + 1, data + size);
  if (bytes.size() >= STUNHeaderSize) {
    // A pending request of the chosen method for whatever transaction the input answers.
    auto pending = std::make_shared<TvxrSTUNRequestItem>();
    for (size_t i = 8; i < STUNHeaderSize && bytes[i] != 0; ++i) {
      pending->ID += static_cast<char>(bytes[i]);
    }
    pending->Method = kMethods[selector % std::size(kMethods)];
    pending->Parameters.Add("127.0.0.1");
    pending->Parameters.Add("5000");
    pending->Parameters.Add("16384");
    pending->Attributes = [] { return TvxrSTUN_Attributes(); };
    client->GetPendingRequests().AddItem(pending);
  }
  client->Feed(bytes, (selector & 0x80) == 0);
  client->GetPendingRequests().Clear();
  return 0;
}
