// The long-term-credential exchange with a real TURN server on loopback: an Allocate without
// credentials is answered 401 with REALM and NONCE, the signed retry is accepted and its
// signed success response validates.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "lib/foundation/vxrBase_Helpers.h"
#include "lib/p2p/vxrP2P_STUN_Classes.h"
#include "tests/support/CoturnServer.h"

namespace ferrowire {
namespace {

using testing::CoturnServer;

// A UDP socket on loopback talking to one server port.
class UdpClient {
 public:
  // Binds to port 0 on loopback so the system picks a free port, and reads that port back into
  // LocalPort. It then connects to the server port, so send and recv need no address and datagrams
  // from other sources are not received.
  explicit UdpClient(uint16_t serverPort) : Fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
  {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(Fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    getsockname(Fd_, reinterpret_cast<sockaddr*>(&a), &size);
    // LocalPort is what the server should report in XOR-MAPPED-ADDRESS, since the client and the
    // server share the loopback address.
    LocalPort = ntohs(a.sin_port);
    a.sin_port = htons(serverPort);
    connect(Fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UdpClient() { close(Fd_); }

  // Sends the request and returns the first datagram that answers its transaction (empty after
  // a generous wait; a lost datagram is sent again).
  TvxrBytes Exchange(const TvxrBytes& request)
  {
    // There are up to five sends, and each waits in 2000 ms polls, so an unanswered request gives
    // up after about ten seconds of silence.
    for (int attempt = 0; attempt < 5; ++attempt) {
      send(Fd_, request.data(), request.size(), 0);
      pollfd p{Fd_, POLLIN, 0};
      // Keeps reading while datagrams keep arriving and skips those that do not match. It sends
      // again only once the socket stays quiet for a whole poll.
      while (poll(&p, 1, 2000) > 0) {
        TvxrBytes buffer(65536);
        const ssize_t n = recv(Fd_, buffer.data(), buffer.size(), 0);
        if (n < 0) break;
        buffer.resize(static_cast<size_t>(n));
        // Bytes 8 to 19 of a STUN header are the transaction ID. A datagram shorter than the
        // 20-byte header, or one carrying another ID, is dropped, so a late answer to an earlier
        // exchange is not taken for this one.
        if (n >= 20 && std::equal(request.begin() + 8, request.begin() + 20, buffer.begin() + 8)) {
          return buffer;
        }
      }
    }
    return {};
  }

  uint16_t LocalPort = 0;

 private:
  int Fd_;
};

// Builds a request with the magic cookie and a new transaction ID. The fingerprint state asks
// Write to append a FINGERPRINT, and the server's responses are later expected to carry one too.
std::unique_ptr<TvxrSTUN_Message> NewRequest(TvxrStunMessageMethod method)
{
  auto m = std::make_unique<TvxrSTUN_Message>();
  m->Header.MagicCookie = STUNMagicCookie;
  m->Header.MessageType_Class = stmcRequest;
  m->Header.MessageType_Method = method;
  NewTransactionId("", m->Header.TransactionId);
  m->MessageType = stmtClientRequest;
  m->Fingerprint = stfsFingerprintValid;
  return m;
}

void SetCredentials(TvxrSTUN_Message& m, const std::string& password, const std::string& realm,
                    const std::string& nonce)
{
  // With long-term credentials, Write signs with a key made from the username, realm and password,
  // and sends the realm and nonce from the server's challenge.
  m.Credentials = stauLongTermCredential;
  m.Username = CoturnServer::Username;
  m.Password = password;
  m.Realm = realm;
  m.Nonce = nonce;
}

// Reads a response, validating a MESSAGE-INTEGRITY with the key the request was signed with.
std::unique_ptr<TvxrSTUN_Message> ReadResponse(const TvxrBytes& bytes, const TvxrBytes& key)
{
  auto m = std::make_unique<TvxrSTUN_Message>();
  // The key is captured by value, so the lambda stays valid after ReadResponse returns. An empty
  // key is passed where no integrity is expected.
  m->OnRequestMessageIntegrityKey = [key](void*, const std::string&, TvxrBytes& k) { k = key; };
  m->Read(bytes);
  return m;
}

class StunCoturnTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    std::string error;
    ASSERT_TRUE(Turn.Start(&error)) << error;
  }

  CoturnServer Turn;
};

TEST_F(StunCoturnTest, LongTermCredentialExchange)
{
  UdpClient client(Turn.Port());

  // 1. Allocate without credentials: 401 with REALM and NONCE
  auto first = NewRequest(stmmAllocate);
  first->Attributes.Add<TvxrSTUN_Attribute_REQUESTED_TRANSPORT>();
  // The first request is unsigned, so the server must challenge it rather than allocate.
  const TvxrBytes challengeBytes = client.Exchange(first->Write());
  ASSERT_FALSE(challengeBytes.empty()) << Turn.Log();
  auto challenge = ReadResponse(challengeBytes, {});
  EXPECT_EQ(challenge->Header.MessageType_Class, stmcResponseError);
  EXPECT_EQ(challenge->Header.MessageType_Method, stmmAllocate);
  EXPECT_EQ(challenge->Fingerprint, stfsFingerprintValid);
  const auto* error =
      challenge->Attributes.GetAttribute<TvxrSTUN_Attribute_ERROR_CODE>(stmaError_Code);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->Code, 401);
  const auto* realm = challenge->Attributes.GetAttribute<TvxrSTUN_Attribute_REALM>(stmaRealm);
  const auto* nonce = challenge->Attributes.GetAttribute<TvxrSTUN_Attribute_NONCE>(stmaNonce);
  ASSERT_NE(realm, nullptr);
  ASSERT_NE(nonce, nullptr);
  EXPECT_EQ(realm->Realm, CoturnServer::Realm);
  EXPECT_FALSE(nonce->Nonce.empty());

  // 2. a retry signed with the wrong password is refused
  auto wrong = NewRequest(stmmAllocate);
  wrong->Attributes.Add<TvxrSTUN_Attribute_REQUESTED_TRANSPORT>();
  // The realm and nonce are the same as in the good retry, so only the password differs and the
  // 401 can only come from the integrity check.
  SetCredentials(*wrong, "plovers", realm->Realm, nonce->Nonce);
  auto refused = ReadResponse(client.Exchange(wrong->Write()), {});
  EXPECT_EQ(refused->Header.MessageType_Class, stmcResponseError);
  const auto* refusal =
      refused->Attributes.GetAttribute<TvxrSTUN_Attribute_ERROR_CODE>(stmaError_Code);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->Code, 401);

  // 3. the signed retry is accepted
  auto signed_ = NewRequest(stmmAllocate);
  signed_->Attributes.Add<TvxrSTUN_Attribute_REQUESTED_TRANSPORT>();
  SetCredentials(*signed_, CoturnServer::Password, realm->Realm, nonce->Nonce);
  const TvxrBytes request = signed_->Write();
  // No MESSAGE-INTEGRITY is added by hand. It exists only after Write, which puts it there with
  // the key it signed with. That key is then used to check the server's signed responses.
  const TvxrBytes key =
      signed_->Attributes
          .GetAttribute<TvxrSTUN_Attribute_MESSAGE_INTEGRITY>(stmaMesssage_Integrity)
          ->Key;
  const TvxrBytes successBytes = client.Exchange(request);
  ASSERT_FALSE(successBytes.empty()) << Turn.Log();
  auto success = ReadResponse(successBytes, key);
  ASSERT_EQ(success->Header.MessageType_Class, stmcResponseSuccess) << Turn.Log();
  EXPECT_EQ(success->MessageIntegrity, stisMessageIntegrityValid);
  EXPECT_EQ(success->Fingerprint, stfsFingerprintValid);
  // Reading the same bytes with a different key must fail. This shows that the valid result above
  // comes from the key and not from skipping the check.
  EXPECT_EQ(ReadResponse(successBytes, BytesOf("not the key"))->MessageIntegrity,
            stisMessageIntegrityInvalid);

  const auto* relayed = success->Attributes.GetAttribute(stmaXOR_Relayed_Address);
  ASSERT_NE(relayed, nullptr);
  EXPECT_EQ(relayed->Address, "127.0.0.1");
  // The relayed port is expected to fall within 49200 to 49300.
  EXPECT_GE(relayed->Port, 49200);
  EXPECT_LE(relayed->Port, 49300);
  const auto* mapped = success->Attributes.GetAttribute(stmaXOR_Mapped_Address);
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(mapped->Address, "127.0.0.1");
  EXPECT_EQ(mapped->Port, client.LocalPort);
  const auto* lifetime =
      success->Attributes.GetAttribute<TvxrSTUN_Attribute_LIFETIME>(stmaLifetime);
  ASSERT_NE(lifetime, nullptr);
  EXPECT_GT(lifetime->Lifetime, 0u);

  // 4. a signed Refresh with lifetime 0 gives the allocation back
  auto release = NewRequest(stmmRefresh);
  release->Attributes.Add<TvxrSTUN_Attribute_LIFETIME>()->Lifetime = 0;
  SetCredentials(*release, CoturnServer::Password, realm->Realm, nonce->Nonce);
  // The Refresh is signed with the same username, realm and password, so its response verifies
  // with the key taken from the Allocate.
  auto released = ReadResponse(client.Exchange(release->Write()), key);
  EXPECT_EQ(released->Header.MessageType_Class, stmcResponseSuccess) << Turn.Log();
  EXPECT_EQ(released->MessageIntegrity, stisMessageIntegrityValid);
}

TEST_F(StunCoturnTest, BindingGivesOurAddress)
{
  UdpClient client(Turn.Port());
  // A Binding carries no credentials and is answered without a challenge.
  auto request = NewRequest(stmmBinding);
  request->Attributes.Add<TvxrSTUN_Attribute_SOFTWARE>()->Software = "Ferrowire 2022.6.0";
  auto response = ReadResponse(client.Exchange(request->Write()), {});
  EXPECT_EQ(response->Header.MessageType_Class, stmcResponseSuccess);
  EXPECT_EQ(response->Fingerprint, stfsFingerprintValid);
  const auto* mapped = response->Attributes.GetAttribute(stmaXOR_Mapped_Address);
  ASSERT_NE(mapped, nullptr);
  // Family 1 is IPv4 in STUN address attributes.
  EXPECT_EQ(mapped->Family, 1);
  EXPECT_EQ(mapped->Address, "127.0.0.1");
  EXPECT_EQ(mapped->Port, client.LocalPort);
}

}  // namespace
}  // namespace ferrowire
