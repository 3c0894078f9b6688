// The published WebSocket server component and its stored settings.

#include "lib/endpoints/vxrWebSocket.h"

#include "platform/rtl/Persistence.h"

namespace ferrowire {

// Describes TvxrWebSocketServer to the stored-layout loader. Each entry pairs a stored name either
// with a member of S or with a lambda that returns a reference to the place the value goes. Dotted
// names follow the nesting of the component's option objects, so "Options.WriteTimeOut" lands in
// s.Options.WriteTimeOut. Nothing reaches the loader until Register ends the chain.
void RegisterWebSocketServerClass()
{
  using S = TvxrWebSocketServer;
  using rtl::LoadContext;
  using rtl::StoredValue;
  // One table of names and values is shared by the three QueueOptions.*.Level entries, so the
  // text, binary and ping queues accept the same four stored names. Each std::pair deduces to a
  // const char* name and the enumerator's type.
  const auto queueLevels = {std::pair{"qmNone", qmNone}, std::pair{"qmLevel0", qmLevel0},
                            std::pair{"qmLevel1", qmLevel1}, std::pair{"qmLevel2", qmLevel2}};
  // c gathers the entries of the chain below under the class name that a stored layout uses to ask
  // for this component.
  rtl::ComponentClass<S> c("TvxrWebSocketServer");
  // Each call returns the builder, so the whole description is one expression. The lambdas declare
  // auto& as their return type so that the loader's write reaches the component's own nested
  // field. A plain auto would return a copy, and the stored value would be lost with it.
  // GetSpecifications, GetHeartBeat, GetLogFile and GetExtensions are used where the nested object
  // is reached only through them.
  c.Field("Active", &S::SetActive)
      .Field("Port", &S::SetPort)
      .Field("MaxConnections", &S::SetMaxConnections)
      .Field("SSL", &S::SetSSL)
      .Field("ThreadPool", &S::SetThreadPool)
      .Field("UseNagle", &S::UseNagle)
      .Enum("NotifyEvents", &S::SetNotifyEvents,
            {{"neNoSync", neNoSync},
             {"neAsynchronous", neAsynchronous},
             {"neSynchronous", neSynchronous}})
      // Options
      .Property("Options.ReadTimeOut",
                [](S& s, const StoredValue& v, LoadContext&) {
                  // Unlike its neighbours, ReadTimeOut goes through the Options setter rather than
                  // a field reference. AsInteger is given the bounds 0 and INT32_MAX, so the value
                  // handed to the int32_t cast is within the type's range.
                  s.Options.SetReadTimeOut(static_cast<int32_t>(v.AsInteger(0, INT32_MAX)));
                })
      .Field(
          "Options.WriteTimeOut", [](S & s) -> auto& { return s.Options.WriteTimeOut; })
      .Field(
          "Options.MaxWriteQueueSize", [](S & s) -> auto& { return s.Options.MaxWriteQueueSize; })
      .Field(
          "Options.HandshakeTimeOut", [](S & s) -> auto& { return s.Options.HandshakeTimeOut; })
      .Field(
          "Options.MessageTimeOut", [](S & s) -> auto& { return s.Options.MessageTimeOut; })
      .Field(
          "Options.MaxMessageSize", [](S & s) -> auto& { return s.Options.MaxMessageSize; })
      .Field(
          "Options.MaxBufferedInput", [](S & s) -> auto& { return s.Options.MaxBufferedInput; })
      .Field(
          "Options.MaxQueuedOutput", [](S & s) -> auto& { return s.Options.MaxQueuedOutput; })
      .Field(
          "Options.JavascriptFiles", [](S & s) -> auto& { return s.Options.JavascriptFiles; })
      .Field(
          "Options.HTMLFiles", [](S & s) -> auto& { return s.Options.HTMLFiles; })
      .Field(
          "Options.CleanDisconnect", [](S & s) -> auto& { return s.Options.CleanDisconnect; })
      .Field(
          "Options.RaiseDisconnectExceptions",
          [](S & s) -> auto& { return s.Options.RaiseDisconnectExceptions; })
      .Field(
          "Options.ValidateUTF8", [](S & s) -> auto& { return s.Options.ValidateUTF8; })
      .Enum("Options.FragmentedMessages",
            [](S & s) -> auto& { return s.Options.FragmentedMessages; },
            {{"frgOnlyBuffer", frgOnlyBuffer},
             {"frgOnlyFragmented", frgOnlyFragmented},
             {"frgAll", frgAll}})
      // Specifications
      .Field(
          "Specifications.RFC6455", [](S & s) -> auto& { return s.GetSpecifications().RFC6455; })
      .Field(
          "Specifications.RFC8441", [](S & s) -> auto& { return s.GetSpecifications().RFC8441; })
      .Field(
          "Specifications.Drafts.Hixie76",
          [](S & s) -> auto& { return s.GetSpecifications().Drafts.Hixie76; })
      // Authentication
      .Field(
          "Authentication.Enabled", [](S & s) -> auto& { return s.Authentication.Enabled; })
      .Field(
          "Authentication.AllowNonAuth",
          [](S & s) -> auto& { return s.Authentication.AllowNonAuth; })
      .Field(
          "Authentication.AuthUsers", [](S & s) -> auto& { return s.Authentication.AuthUsers; })
      .Field(
          "Authentication.URL.Enabled", [](S & s) -> auto& { return s.Authentication.URL.Enabled; })
      .Field(
          "Authentication.Session.Enabled",
          [](S & s) -> auto& { return s.Authentication.Session.Enabled; })
      .Field(
          "Authentication.Basic.Enabled",
          [](S & s) -> auto& { return s.Authentication.Basic.Enabled; })
      // Heart-beat and watchdog
      .Field(
          "HeartBeat.Enabled", [](S & s) -> auto& { return s.GetHeartBeat().Enabled; })
      .Field(
          "HeartBeat.Interval", [](S & s) -> auto& { return s.GetHeartBeat().Interval; })
      .Field(
          "HeartBeat.Timeout", [](S & s) -> auto& { return s.GetHeartBeat().Timeout; })
      .Field(
          "WatchDog.Enabled", [](S & s) -> auto& { return s.WatchDog.Enabled; })
      .Field(
          "WatchDog.Interval", [](S & s) -> auto& { return s.WatchDog.Interval; })
      .Field(
          "WatchDog.Attempts", [](S & s) -> auto& { return s.WatchDog.Attempts; })
      .Field(
          "WatchDog.Monitor.Enabled", [](S & s) -> auto& { return s.WatchDog.Monitor.Enabled; })
      .Field(
          "WatchDog.Monitor.Timeout", [](S & s) -> auto& { return s.WatchDog.Monitor.Timeout; })
      // Threads, fall-backs, queues, security
      .Field(
          "ThreadPoolOptions.PoolSize", [](S & s) -> auto& { return s.ThreadPoolOptions.PoolSize; })
      .Field(
          "ThreadPoolOptions.MaxThreads",
          [](S & s) -> auto& { return s.ThreadPoolOptions.MaxThreads; })
      .Field(
          "FallBack.Flash.Enabled", [](S & s) -> auto& { return s.FallBack.Flash.Enabled; })
      .Field(
          "FallBack.Flash.Domain", [](S & s) -> auto& { return s.FallBack.Flash.Domain; })
      .Field(
          "FallBack.Flash.Ports", [](S & s) -> auto& { return s.FallBack.Flash.Ports; })
      .Field(
          "FallBack.ServerSentEvents.Enabled",
          [](S & s) -> auto& { return s.FallBack.ServerSentEvents.Enabled; })
      .Field(
          "FallBack.ServerSentEvents.Retry",
          [](S & s) -> auto& { return s.FallBack.ServerSentEvents.Retry; })
      .Enum(
          "QueueOptions.Text.Level", [](S & s) -> auto& { return s.QueueOptions.Text.Level; },
          queueLevels)
      .Enum(
          "QueueOptions.Binary.Level", [](S & s) -> auto& { return s.QueueOptions.Binary.Level; },
          queueLevels)
      .Enum(
          "QueueOptions.Ping.Level", [](S & s) -> auto& { return s.QueueOptions.Ping.Level; },
          queueLevels)
      .Field(
          "SecurityOptions.OriginsAllowed",
          [](S & s) -> auto& { return s.SecurityOptions.OriginsAllowed; })
      // Logging, throttling, engines
      .Field(
          "LogFile.Enabled", [](S & s) -> auto& { return s.GetLogFile().Enabled; })
      .Field(
          "LogFile.FileName", [](S & s) -> auto& { return s.GetLogFile().FileName; })
      .Property("Throttle.Enabled",
                [](S& s, const StoredValue& v, LoadContext&) {
                  // The throttle is reached only as a whole, through GetThrottle and SetThrottle.
                  // Each throttle property therefore copies it, changes one member and sets the
                  // copy back. This keeps the member set by the other property: if Enabled = true
                  // is loaded first, the later BitsPerSec entry starts its copy from a throttle
                  // whose Enabled is already true.
                  TvxrWSThrottle throttle;
                  // Assign brings every current setting into the local throttle. A
                  // default-constructed throttle on its own would reset the members that this
                  // entry does not set.
                  throttle.Assign(s.GetThrottle());
                  throttle.Enabled = v.AsBoolean();
                  // Only this call changes the component; the local copy is dropped when the
                  // lambda returns.
                  s.SetThrottle(throttle);
                })
      .Property("Throttle.BitsPerSec",
                [](S& s, const StoredValue& v, LoadContext&) {
                  TvxrWSThrottle throttle;
                  throttle.Assign(s.GetThrottle());
                  // The same bounds as ReadTimeOut apply before narrowing to int32_t; a stored
                  // 1000000, for example, passes through unchanged.
                  throttle.BitsPerSec = static_cast<int32_t>(v.AsInteger(0, INT32_MAX));
                  s.SetThrottle(throttle);
                })
      .Enum("IOHandlerOptions.IOHandlerType",
            [](S & s) -> auto& { return s.IOHandlerOptions.IOHandlerType; },
            {{"iohDefault", iohDefault}, {"iohIOCP", iohIOCP}})
      .Field(
          "HTTP2Options.Enabled", [](S & s) -> auto& { return s.HTTP2Options.Enabled; })
      .Field(
          "LoadBalancer.Enabled", [](S & s) -> auto& { return s.LoadBalancer.Enabled; })
      .Field(
          "Extensions.PerMessage_Deflate.Enabled",
          [](S & s) -> auto& { return s.GetExtensions().PerMessage_Deflate().Enabled; })
      .Field(
          "Extensions.DeflateFrame.Enabled",
          [](S & s) -> auto& { return s.GetExtensions().DeflateFrame().Enabled; })
      // Events
      .Field("OnStartup", &S::OnStartup)
      .Field("OnShutdown", &S::OnShutdown)
      .Field("OnTCPConnect", &S::OnTCPConnect)
      .Field("OnConnect", &S::OnConnect)
      .Field("OnMessage", &S::OnMessage)
      .Field("OnBinary", &S::OnBinary)
      .Field("OnFragmented", &S::OnFragmented)
      .Field("OnDisconnect", &S::OnDisconnect)
      .Field("OnError", &S::OnError)
      .Field("OnHandshake", &S::OnHandshake)
      .Field("OnException", &S::OnException)
      .Field("OnUnknownProtocol", &S::OnUnknownProtocol)
      .Field("OnBeforeHeartBeat", &S::OnBeforeHeartBeat)
      .Field("OnAuthentication", &S::OnAuthentication)
      .Field("OnUnknownAuthentication", &S::OnUnknownAuthentication)
      .Register();
}

}  // namespace ferrowire
