#pragma once

namespace velmora::testing {

// The server side of a connection the service accepted, by the connection's two ports; -1 when
// no such connection was accepted. Only the handler of that connection may use the answer: its
// socket stays open while the handler runs, so the descriptor cannot be reused under it.
int accepted_socket(int local_port, int remote_port);

}  // namespace velmora::testing
