/*
 * Builds TLS connections on the completion-port engine from a TLS server handler that is given at
 * construction. Each accepted connection is set up as the accepting side, with that handler's
 * context and events, and is returned in pass-through mode. The session starts only when
 * SetPassThrough(false) is called on it.
 */
#include "lib/transport/vxrIndy_IOHandler_IOCP_Server_OpenSSL.h"

#include "platform/rtl/Exceptions.h"

namespace ferrowire {

TvxrIdServerIOHandlerIOCPOpenSSL::TvxrIdServerIOHandlerIOCPOpenSSL(
    std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> aSSLHandler)
    : SSLHandler_(std::move(aSSLHandler))
{
  // Rejected here so that Accept can use SSLHandler_ without checking it.
  if (!SSLHandler_) throw Exception("Assertion failure");
}

std::shared_ptr<TvxrIndy_IOCP_Engine> TvxrIdServerIOHandlerIOCPOpenSSL::NewEngine() const
{
  return std::make_shared<TvxrIndy_IOCP_Engine_OpenSSL>();
}

std::shared_ptr<net::IOHandler> TvxrIdServerIOHandlerIOCPOpenSSL::Accept(
    std::unique_ptr<net::Socket> aSocket, const std::shared_ptr<net::Yarn>& aYarn)
{
  auto yarn = std::dynamic_pointer_cast<TIdYarnOfIOCP>(aYarn);
  if (!aSocket || !yarn) throw Exception("Assertion failure");
  // The context is read again on each accept, so a context built after construction is still
  // picked up.
  std::shared_ptr<TIdSSLContext> context = SSLHandler_->SharedSSLContext();
  if (!context) throw EIdOpenSSLError(IdSSLOpenSSLTexts::AssertionFailure);
  auto handler =
      std::make_shared<TvxrIndy_IOHandler_IOCP_OpenSSL>(std::move(aSocket), yarn, IOCPEngine());
  // When the context's mode is neither server nor client, this flag makes SetPassThrough(false)
  // accept rather than connect.
  handler->SetIsPeer(true);
  handler->SetSSLContext(std::move(context));
  // The connection answers OpenSSL's callbacks with the server handler's events, so that it
  // never reaches back into a server handler that may go first.
  handler->OnStatusInfo = SSLHandler_->OnStatusInfo;
  handler->OnStatusInfoEx = SSLHandler_->OnStatusInfoEx;
  handler->OnGetPassword = SSLHandler_->OnGetPassword;
  handler->OnGetPasswordEx = SSLHandler_->OnGetPasswordEx;
  handler->OnVerifyPeer = SSLHandler_->OnVerifyPeer;
  handler->OnALPNSelect = SSLHandler_->OnALPNSelect;
  return handler;
}

}  // namespace ferrowire
