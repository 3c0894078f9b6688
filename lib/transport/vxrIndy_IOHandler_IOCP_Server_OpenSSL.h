#pragma once
// The TLS listener's handler on the completion-port engine: each accepted connection gets a
// TvxrIndy_IOHandler_IOCP_OpenSSL whose session shares the TLS server handler's context and
// events, all on one engine (made once, on first use).

#include <memory>

#include "lib/transport/vxrIdSSLOpenSSL.h"
#include "lib/transport/vxrIndy_IOHandler_IOCP_OpenSSL.h"
#include "lib/transport/vxrIndy_IOHandler_IOCP_Server.h"

namespace ferrowire {

class TvxrIdServerIOHandlerIOCPOpenSSL : public TvxrIdServerIOHandlerIOCP {
 public:
  // aSSLHandler holds the context (built before the first connection), options and events.
  explicit TvxrIdServerIOHandlerIOCPOpenSSL(
      std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> aSSLHandler);

  // A TLS handler in pass-through mode; raises when the TLS context is not built.
  std::shared_ptr<net::IOHandler> Accept(std::unique_ptr<net::Socket> aSocket,
                                         const std::shared_ptr<net::Yarn>& aYarn) override;
  const std::shared_ptr<TIdServerIOHandlerSSLOpenSSL>& SSLHandler() const { return SSLHandler_; }

 protected:
  std::shared_ptr<TvxrIndy_IOCP_Engine> NewEngine() const override;

 private:
  const std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> SSLHandler_;
};

}  // namespace ferrowire
