#pragma once
// The enumerations shared by the options, components and connections.

#include "platform/rtl/Exceptions.h"

namespace ferrowire {

// The error of the WebSocket layer: handshake, framing and protocol faults of a connection.
FERROWIRE_EXCEPTION_CLASS(TvxrWSException, Exception);

// How a component's events reach the application: on the raising thread, queued to the main
// thread, or synchronised with the main thread.
enum TwsNotifyEvent { neNoSync, neAsynchronous, neSynchronous };

}  // namespace ferrowire
