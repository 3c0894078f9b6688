#pragma once
// WebSocket-level option classes: traffic log, throttle, proxy, heart-beat, watchdogs (client,
// server and the server's monitor) and the client and server TLS settings.

#include <cstdint>

#include "lib/foundation/vxrSocket_Classes.h"
#include "lib/foundation/vxrTCP_Classes.h"

namespace ferrowire {

// UnMaskFrames: log WebSocket messages decoded rather than as the bytes on the wire.
class TvxrWSLogFile : public TvxrTCPLogFile {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool UnMaskFrames = true;
};

class TvxrWSThrottle : public TvxrTCPThrottle {};
class TvxrWSProxy_Options : public TvxrTCPProxy_Options {};

// Periodic pings (Interval, seconds) and the time-out for their pongs (Timeout, seconds; 0: none).
class TvxrWSHeartBeat_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = false;
  int32_t Interval = 300;
  int32_t Timeout = 0;
};

class TvxrWSWatchDog_Options : public TvxrTCPWatchDog_Options {};
class TvxrWSWatchDogClient_Options : public TvxrWSWatchDog_Options {};

// The server watchdog's monitor connection: Timeout in seconds.
class TvxrWSWatchDogMonitorServer_Options : public rtl::Persistent {
 public:
  void Assign(const rtl::Persistent& source) override;

  bool Enabled = false;
  int32_t Timeout = 10;
};

class TvxrWSWatchDogServer_Options : public TvxrWSWatchDog_Options {
 public:
  void Assign(const rtl::Persistent& source) override;

  void SetMonitor(const TvxrWSWatchDogMonitorServer_Options& value) { Monitor.Assign(value); }

  TvxrWSWatchDogMonitorServer_Options Monitor;
};

// The client side's TLS settings.
class TvxrWSTLS_Options : public TvxrTCPTLS_Options {};

// The server side's TLS settings. Port: the listening port served with TLS when the server
// listens on several ports (0: every port).
class TvxrWSSSL_Options : public TvxrTCPTLS_Options_Base {
 public:
  void Assign(const rtl::Persistent& source) override;

  void SetOpenSSL_Options(const TvxrOpenSSLServer_Options& value) { OpenSSL_Options.Assign(value); }

  TvxrOpenSSLServer_Options OpenSSL_Options;
  int32_t Port = 0;
};

}  // namespace ferrowire
