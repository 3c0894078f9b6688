/*
 * Describes the three component classes to the registry, one builder chain per class, so that a
 * window layout can set their published settings by dotted name. Each Field entry reaches its
 * target through a setter, a data member or a lambda that returns a reference to a nested member.
 * Each Enum entry also takes a list that pairs stored names with values. The RetransmissionOptions
 * entries use Property instead: they get the stored value itself and change the options through a
 * get–modify–set helper. RegisterComponentClasses runs the three Register... functions once per
 * process, in a fixed order.
 */
#include "apps/peerdial/PeerdialComponents.h"

#include <mutex>

#include "lib/endpoints/vxrWebSocket_Client.h"
#include "lib/p2p/vxrP2P.h"
#include "platform/rtl/Persistence.h"

namespace ferrowire::peerdial {
namespace {

using rtl::ComponentClass;
using rtl::LoadContext;
using rtl::StoredValue;

// A list of pairs, each a stored text name and its enumerator; the Enum entries take one to map a
// layout's name to a value.
template <class E>
using Names = std::initializer_list<std::pair<const char*, E>>;

// These lists are namespace-scope objects, so the arrays behind them live for the whole program.
// The TURN and WebSocket clients both use NotifyEventNames, and the two authentication settings
// share CredentialNames.
const Names<TwsNotifyEvent> NotifyEventNames = {
    {"neNoSync", neNoSync}, {"neAsynchronous", neAsynchronous}, {"neSynchronous", neSynchronous}};
const Names<TwsIPVersion> IPVersionNames = {{"ipV4", ipV4}, {"ipV6", ipV6}};
const Names<TvxrStunCredentials> CredentialNames = {
    {"stauNone", stauNone},
    {"stauShortTermCredential", stauShortTermCredential},
    {"stauLongTermCredential", stauLongTermCredential}};

// The agent's settings and its event members. TURNClient goes through SetTURNClient rather than a
// member, and the three ICEOptions paths are reached through reference-returning lambdas.
void RegisterICEClient()
{
  ComponentClass<TvxrICEClient>("TvxrICEClient")
      .Field("TURNClient", &TvxrICEClient::SetTURNClient)
      .Field(
          "ICEOptions.CheckList.MaxCandidatePairs",
          [](TvxrICEClient & c) -> auto& { return c.ICEOptions.CheckList.MaxCandidatePairs; })
      .Field(
          "ICEOptions.GatherCandidates.STUN",
          [](TvxrICEClient & c) -> auto& { return c.ICEOptions.GatherCandidates.STUN; })
      .Field(
          "ICEOptions.GatherCandidates.TURN",
          [](TvxrICEClient & c) -> auto& { return c.ICEOptions.GatherCandidates.TURN; })
      .Field("OnICECandidate", &TvxrICEClient::OnICECandidate)
      .Field("OnICECandidateError", &TvxrICEClient::OnICECandidateError)
      .Field("OnICECandidatePairNominated", &TvxrICEClient::OnICECandidatePairNominated)
      .Field("OnICECandidatePairFailed", &TvxrICEClient::OnICECandidatePairFailed)
      .Field("OnICEReceiveBindingRequest", &TvxrICEClient::OnICEReceiveBindingRequest)
      .Field("OnICEException", &TvxrICEClient::OnICEException)
      .Register();
}

// Changes one retransmission setting: the client copies the set into its UDP transport.
template <class V>
void Retransmission(TvxrTURNClient& c, V TvxrUDPRetransmission_Options::*field, V value)
{
  // The options are copied out whole, one member is changed, and the set is given back. The
  // members not being changed therefore keep the values already loaded, whatever order Enabled,
  // MaxRetries and RTO arrive in.
  TvxrUDPRetransmission_Options options;
  options.Assign(c.GetRetransmissionOptions());
  options.*field = value;
  c.SetRetransmissionOptions(options);
}

// Host, Port and the enumerated settings go through the client's setters. The STUN, TURN and
// LogFile options are reached as members through reference-returning lambdas.
void RegisterTURNClient()
{
  ComponentClass<TvxrTURNClient>("TvxrTURNClient")
      .Field("Host", &TvxrTURNClient::SetHost)
      .Field("Port", &TvxrTURNClient::SetPort)
      .Enum("IPVersion", &TvxrTURNClient::SetIPVersion, IPVersionNames)
      .Enum("Transport", &TvxrTURNClient::SetTransport,
            {{"stunUDP", stunUDP}, {"stunTCP", stunTCP}})
      .Enum("NotifyEvents", &TvxrTURNClient::SetNotifyEvents, NotifyEventNames)
      .Property("RetransmissionOptions.Enabled",
                [](TvxrTURNClient& c, const StoredValue& v, LoadContext&) {
                  // Each retransmission setting is a Property, so it gets the raw stored value and
                  // can change the options only through the copy made in Retransmission.
                  Retransmission(c, &TvxrUDPRetransmission_Options::Enabled, v.AsBoolean());
                })
      .Property("RetransmissionOptions.MaxRetries",
                [](TvxrTURNClient& c, const StoredValue& v, LoadContext&) {
                  // 0 and 1000 are the bounds given to AsInteger for the retry count. Both fit in
                  // int32_t, the type the options member is cast to.
                  Retransmission(c, &TvxrUDPRetransmission_Options::MaxRetries,
                                 static_cast<int32_t>(v.AsInteger(0, 1000)));
                })
      .Property("RetransmissionOptions.RTO",
                [](TvxrTURNClient& c, const StoredValue& v, LoadContext&) {
                  // 1 and 600000 are the bounds given to AsInteger here. The lower bound of 1
                  // rules out a zero RTO.
                  Retransmission(c, &TvxrUDPRetransmission_Options::RTO,
                                 static_cast<int32_t>(v.AsInteger(1, 600000)));
                })
      .Field(
          "STUNOptions.Fingerprint",
          [](TvxrTURNClient & c) -> auto& { return c.STUNOptions.Fingerprint; })
      .Field(
          "STUNOptions.Software",
          [](TvxrTURNClient & c) -> auto& { return c.STUNOptions.Software; })
      .Enum(
          "STUNOptions.Authentication.Credentials",
          [](TvxrTURNClient & c) -> auto& { return c.STUNOptions.Authentication.Credentials; },
          CredentialNames)
      .Field(
          "STUNOptions.Authentication.Username",
          [](TvxrTURNClient & c) -> auto& { return c.STUNOptions.Authentication.Username; })
      .Field(
          "STUNOptions.Authentication.Password",
          [](TvxrTURNClient & c) -> auto& { return c.STUNOptions.Authentication.Password; })
      .Field(
          "TURNOptions.Fingerprint",
          [](TvxrTURNClient & c) -> auto& { return c.TURNOptions.Fingerprint; })
      .Field(
          "TURNOptions.Software",
          [](TvxrTURNClient & c) -> auto& { return c.TURNOptions.Software; })
      .Enum(
          "TURNOptions.Authentication.Credentials",
          [](TvxrTURNClient & c) -> auto& { return c.TURNOptions.Authentication.Credentials; },
          CredentialNames)
      .Field(
          "TURNOptions.Authentication.Username",
          [](TvxrTURNClient & c) -> auto& { return c.TURNOptions.Authentication.Username; })
      .Field(
          "TURNOptions.Authentication.Password",
          [](TvxrTURNClient & c) -> auto& { return c.TURNOptions.Authentication.Password; })
      .Field(
          "TURNOptions.Allocation.Lifetime",
          [](TvxrTURNClient & c) -> auto& { return c.TURNOptions.Allocation.Lifetime; })
      .Field(
          "TURNOptions.AutoRefresh.Enabled",
          [](TvxrTURNClient & c) -> auto& { return c.TURNOptions.AutoRefresh.Enabled; })
      .Field(
          "TURNOptions.AutoRefresh.Allocations.Enabled",
          [](TvxrTURNClient & c) -> auto& { return c.TURNOptions.AutoRefresh.Allocations.Enabled; })
      .Field(
          "TURNOptions.AutoRefresh.Permissions.Enabled",
          [](TvxrTURNClient & c) -> auto& { return c.TURNOptions.AutoRefresh.Permissions.Enabled; })
      .Field(
          "TURNOptions.AutoRefresh.Channels.Enabled",
          [](TvxrTURNClient & c) -> auto& { return c.TURNOptions.AutoRefresh.Channels.Enabled; })
      .Field(
          "LogFile.Enabled", [](TvxrTURNClient & c) -> auto& { return c.LogFile.Enabled; })
      .Field(
          "LogFile.FileName", [](TvxrTURNClient & c) -> auto& { return c.LogFile.FileName; })
      .Register();
}

// Host and Port are plain data members, the same ones the window assigns before connecting.
// Specifications, HeartBeat and LogFile are reached through the client's getters, which return a
// reference. Options.Parameters is stored as text and handed to SetParameters, the same call the
// window makes to choose the role's path.
void RegisterWebSocketClient()
{
  // The FragmentedMessages, TLSOptions.IOHandler and TLSOptions.Version name lists are written
  // inline, because each is used by this class only.
  ComponentClass<TvxrWebSocketClient>("TvxrWebSocketClient")
      .Field("Host", &TvxrWebSocketClient::Host)
      .Field("Port", &TvxrWebSocketClient::Port)
      .Enum("NotifyEvents", &TvxrWebSocketClient::SetNotifyEvents, NotifyEventNames)
      .Field(
          "Specifications.RFC6455",
          [](TvxrWebSocketClient & c) -> auto& { return c.GetSpecifications().RFC6455; })
      .Field(
          "Specifications.Drafts.Hixie76",
          [](TvxrWebSocketClient & c) -> auto& { return c.GetSpecifications().Drafts.Hixie76; })
      .Property("Options.Parameters", [](TvxrWebSocketClient& c, const StoredValue& v,
                                         LoadContext&) { c.Options.SetParameters(v.AsString()); })
      .Field(
          "Options.CleanDisconnect",
          [](TvxrWebSocketClient & c) -> auto& { return c.Options.CleanDisconnect; })
      .Enum("Options.FragmentedMessages",
            [](TvxrWebSocketClient & c) -> auto& { return c.Options.FragmentedMessages; },
            {{"frgOnlyBuffer", frgOnlyBuffer},
             {"frgOnlyFragmented", frgOnlyFragmented},
             {"frgAll", frgAll}})
      .Field(
          "Options.RaiseDisconnectExceptions",
          [](TvxrWebSocketClient & c) -> auto& { return c.Options.RaiseDisconnectExceptions; })
      .Field(
          "Options.ValidateUTF8",
          [](TvxrWebSocketClient & c) -> auto& { return c.Options.ValidateUTF8; })
      .Field("TLS", &TvxrWebSocketClient::TLS)
      .Enum("TLSOptions.IOHandler",
            [](TvxrWebSocketClient & c) -> auto& { return c.TLSOptions.IOHandler; },
            {{"iohOpenSSL", iohOpenSSL}, {"iohSChannel", iohSChannel}})
      .Enum("TLSOptions.Version",
            [](TvxrWebSocketClient & c) -> auto& { return c.TLSOptions.Version; },
            {{"tlsUndefined", tlsUndefined},
             {"tls1_0", tls1_0},
             {"tls1_1", tls1_1},
             {"tls1_2", tls1_2},
             {"tls1_3", tls1_3}})
      .Field(
          "TLSOptions.VerifyCertificate",
          [](TvxrWebSocketClient & c) -> auto& { return c.TLSOptions.VerifyCertificate; })
      .Field("ConnectTimeout", &TvxrWebSocketClient::ConnectTimeout)
      .Field("ReadTimeout", &TvxrWebSocketClient::ReadTimeout)
      .Field("WriteTimeout", &TvxrWebSocketClient::WriteTimeout)
      .Field(
          "HeartBeat.Enabled",
          [](TvxrWebSocketClient & c) -> auto& { return c.GetHeartBeat().Enabled; })
      .Field(
          "HeartBeat.Interval",
          [](TvxrWebSocketClient & c) -> auto& { return c.GetHeartBeat().Interval; })
      .Field(
          "HeartBeat.Timeout",
          [](TvxrWebSocketClient & c) -> auto& { return c.GetHeartBeat().Timeout; })
      .Field(
          "WatchDog.Enabled", [](TvxrWebSocketClient & c) -> auto& { return c.WatchDog.Enabled; })
      .Field(
          "WatchDog.Interval", [](TvxrWebSocketClient & c) -> auto& { return c.WatchDog.Interval; })
      .Field(
          "WatchDog.Attempts", [](TvxrWebSocketClient & c) -> auto& { return c.WatchDog.Attempts; })
      .Field(
          "Authentication.Enabled",
          [](TvxrWebSocketClient & c) -> auto& { return c.Authentication.Enabled; })
      .Field(
          "Proxy.Enabled", [](TvxrWebSocketClient & c) -> auto& { return c.Proxy.Enabled; })
      .Field(
          "LoadBalancer.Enabled",
          [](TvxrWebSocketClient & c) -> auto& { return c.LoadBalancer.Enabled; })
      .Field(
          "LogFile.Enabled",
          [](TvxrWebSocketClient & c) -> auto& { return c.GetLogFile().Enabled; })
      .Field("OnConnect", &TvxrWebSocketClient::OnConnect)
      .Field("OnMessage", &TvxrWebSocketClient::OnMessage)
      .Register();
}

}  // namespace

// Each TFRMpeerdial construction calls this. The registry must be filled before the window's
// layout is loaded.
void RegisterComponentClasses()
{
  static std::once_flag once;
  // call_once runs the lambda for the first call only. Any later or concurrent call waits for that
  // first run to finish and then returns without registering anything again.
  std::call_once(once, [] {
    RegisterICEClient();
    RegisterTURNClient();
    RegisterWebSocketClient();
  });
}

}  // namespace ferrowire::peerdial
