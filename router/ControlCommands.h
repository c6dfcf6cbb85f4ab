// The core's control commands on identity "1", without a socket: the words
// in, the answer's frames and what the router must do out.
//   "PING" -> delimiter, "PONG", and the latest status report when one
//             exists; the PING time-out starts again.
//   "STOP" -> delimiter, "OK"; the router shuts down once it is sent.
//   any other word -> the delimiter alone.
#ifndef ROUTER_CONTROL_COMMANDS_H
#define ROUTER_CONTROL_COMMANDS_H

#include <string>
#include <vector>

struct ControlAnswer {
  std::vector<std::string> frames;  // after the identity frame
  bool ping = false;                // the time of the last PING is now
  bool stop = false;                // shut down after sending
};

// `report`: the serialised latest status report, or null while there is
// none.
ControlAnswer answerControl(const std::string& command, const std::string* report);

#endif
