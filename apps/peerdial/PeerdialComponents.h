#pragma once
// The stored classes of the components peerdial's window holds: the ICE agent, the TURN client
// and the WebSocket client, with the published settings a window layout may give them.

namespace ferrowire::peerdial {

// Adds TvxrICEClient, TvxrTURNClient and TvxrWebSocketClient to the component-class registry
// (once; later calls do nothing).
void RegisterComponentClasses();

}  // namespace ferrowire::peerdial
