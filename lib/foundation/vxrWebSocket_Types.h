#pragma once
// The enumerations shared by the options, components and connections.

namespace ferrowire {

// How a component's events reach the application: on the raising thread, queued to the main
// thread, or synchronised with the main thread.
enum TwsNotifyEvent { neNoSync, neAsynchronous, neSynchronous };

}  // namespace ferrowire
