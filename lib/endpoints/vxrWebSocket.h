#pragma once
// The published WebSocket server component: the plain-TCP WebSocket server as programs place it
// in their windows' stored layouts.

#include "lib/endpoints/vxrWebSocket_Server.h"

namespace ferrowire {

// Everything it has is TvxrWSServer's; the version is GetVersion() ("2022.6.0").
class TvxrWebSocketServer : public TvxrWSServer {
 public:
  ~TvxrWebSocketServer() override { DoDestroy(); }
};

// Makes TvxrWebSocketServer creatable from a stored layout, with these stored settings:
//   Active, Port, MaxConnections, SSL, ThreadPool, NotifyEvents (neNoSync, neAsynchronous,
//   neSynchronous), UseNagle;
//   Options.ReadTimeOut, .WriteTimeOut, .JavascriptFiles, .HTMLFiles, .CleanDisconnect,
//     .RaiseDisconnectExceptions, .ValidateUTF8, .FragmentedMessages;
//   Specifications.RFC6455, .RFC8441, .Drafts.Hixie76;
//   Authentication.Enabled, .AllowNonAuth, .AuthUsers, .URL.Enabled, .Session.Enabled,
//     .Basic.Enabled;
//   HeartBeat.Enabled, .Interval, .Timeout; WatchDog.Enabled, .Interval, .Attempts,
//     .Monitor.Enabled, .Monitor.Timeout;
//   ThreadPoolOptions.PoolSize, .MaxThreads; FallBack.Flash.Enabled, .Domain, .Ports,
//     FallBack.ServerSentEvents.Enabled, .Retry; QueueOptions.Text/Binary/Ping.Level (qmNone,
//     qmLevel0, qmLevel1, qmLevel2); SecurityOptions.OriginsAllowed; LogFile.Enabled, .FileName;
//   Throttle.Enabled, .BitsPerSec; IOHandlerOptions.IOHandlerType (iohDefault, iohIOCP);
//   HTTP2Options.Enabled; LoadBalancer.Enabled; Extensions.PerMessage_Deflate.Enabled,
//   Extensions.DeflateFrame.Enabled;
//   the events OnStartup, OnShutdown, OnTCPConnect, OnConnect, OnMessage, OnBinary,
//   OnFragmented, OnDisconnect, OnError, OnHandshake, OnException, OnUnknownProtocol,
//   OnBeforeHeartBeat, OnAuthentication, OnUnknownAuthentication.
// Registering again replaces the description.
void RegisterWebSocketServerClass();

}  // namespace ferrowire
