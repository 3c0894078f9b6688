#pragma once
// The enumerations shared by the options, components and connections.

#include "platform/rtl/Exceptions.h"

namespace ferrowire {

// The error of the WebSocket layer: handshake, framing and protocol faults of a connection.
FERROWIRE_EXCEPTION_CLASS(TvxrWSException, Exception);

// How a component's events reach the application: on the raising thread, queued to the main
// thread, or synchronised with the main thread.
enum TwsNotifyEvent { neNoSync, neAsynchronous, neSynchronous };

// What a connection turned out to be.
enum TwsTransport {
  trpUndefined,
  trpRFC6455,
  trpHixie76,
  trpFlash,
  trpSSE,
  trpTCP,
  trpHTTP,
  trpRFC8441,
  trpHTTP2,
  trpUDP,
  trpQUIC
};

// Address family of a connection.
enum TwsIPVersion { ipV4, ipV6 };

// Kind of proxy a client connects through.
enum TwsProxy { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };

// TLS protocol version asked for; tlsUndefined leaves the choice to the TLS engine.
enum TwsTLSVersions { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };

// The TLS engine of a client connection.
enum TwsTLSIOHandler { iohOpenSSL, iohSChannel };

// Generation of the OpenSSL API to load, where to look for its library files, and how the
// versioned file names are tried on Unix.
enum TwsOpenSSLAPI { oslAPI_1_0, oslAPI_1_1, oslAPI_3_0 };
enum TwsOpenSSLLibPath { oslpNone, oslpDefaultFolder, oslpCustomPath };
enum TwsOpenSSLSymLinks {
  oslsSymLinksDefault,
  oslsSymLinksLoadFirst,
  oslsSymLinksLoad,
  oslsSymLinksDontLoad
};

// Certificate store of the system TLS provider: which store and whose.
enum TvxrSChannelCertStoreName { scsnMY, scsnRoot, scsnTrust, scsnCA };
enum TvxrSChannelCertStorePath { scspStoreCurrentUser, scspStoreLocalMachine };

// How a raw TCP transport looks for the end of a message.
enum TtcpEOFScanBuffer { eofScanNone, eofScanLatestBytes, eofScanAllBytes };

// WebSocket frame kinds, in this order (the wire codes 0, 1, 2, 8, 9, 10 are the codec's).
enum TOpcode { opContinuation, opText, opBinary, opClose, opPing, opPong, opNone };

// The WebSocket protocol version a connection speaks.
enum TwsProtocolVersion { spRFC6455, spHixie76, spRFC8441 };

// How an outgoing message is framed by the application: a whole message (stmNone), or the
// first, a middle or the last frame of a message it writes in parts; stmContinueAndLast is the
// rest of a message, split by size when it does not fit one frame.
enum TwsStreaming { stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast };

// Queueing level of outgoing text, binary and ping messages (qmNone: written at once).
enum TwsQueueMsgLevels { qmNone, qmLevel0, qmLevel1, qmLevel2 };

// How fragmented messages reach the application: only whole (frgOnlyBuffer), only frame by
// frame (frgOnlyFragmented), or both (frgAll).
enum TwsFragmentedMessages { frgOnlyBuffer, frgOnlyFragmented, frgAll };

// Which messages a subprotocol object takes: text, binary, or both.
enum TwsProtocolMessage { msgText, msgBinary, msgTextBinary };

// How HTTP/2 DATA reaches the application: only whole, only frame by frame, or both.
enum Th2FragmentedData { h2fdOnlyBuffer, h2fdOnlyFragmented, h2fdAll };

// Which length form a frame header used.
enum TPayload { pa7bits, pa16bits, pa64bits };

}  // namespace ferrowire
