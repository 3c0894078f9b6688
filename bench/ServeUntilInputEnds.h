#pragma once
// The end of every benchmark server's main: activate, print "READY <port>" (the first listening
// binding's port) for the driving script, serve until standard input ends, then stop.

#include <iostream>
#include <string>

namespace ferrowire::bench {

template <class Server>
void ServeUntilInputEnds(Server& server)
{
  server.SetActive(true);
  std::cout << "READY " << server.GetTCPServer().ListeningBindings().at(0).Port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.SetActive(false);
}

}  // namespace ferrowire::bench
