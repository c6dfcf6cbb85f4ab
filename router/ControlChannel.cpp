/*
 * Serves the control identity on the core socket. handle pops the delimiter and command frames,
 * lets answerControl pick the reply, records the PING time, and sends the reply as identity "1".
 * It then tells ControlConnections which descriptor spoke. noteDisconnect passes ended-connection
 * events to ControlConnections, which shuts down displaced connections.
 */
#include "ControlChannel.h"

#include <spdlog/spdlog.h>

#include <optional>

#include "ControlCommands.h"
#include "Frames.h"
#include "RouterSockets.h"

bool ControlChannel::handle(zsock_t* coreSocket, ZmsgPtr message, Clock::time_point received,
                            int sourceFd, const std::string* report) {
  // The delimiter and the command frame must both be present.
  if (zmsg_size(message.get()) < 2) {
    logger_.warn("Drop control message without a command frame");
    return false;
  }
  // The delimiter frame comes first, so it must be popped before the command.
  ZframePtr delimiter = popFrame(message.get());  // discarded without inspection
  ZframePtr commandFrame = popFrame(message.get());
  const std::string command = frameText(commandFrame.get());

  const ControlAnswer outcome = answerControl(command, report);
  if (outcome.ping) lastPing_ = received;
  if (outcome.stop) logger_.info("Shutting down server by command...");
  ZmsgPtr answer(zmsg_new());
  for (const std::string& frame : outcome.frames) {
    zmsg_addmem(answer.get(), frame.data(), frame.size());
  }
  // A failed send is only logged; the return value still follows the command, so a STOP shuts the
  // router down even then.
  if (!sendTo("1", std::move(answer), coreSocket)) {
    logger_.warn("Can not answer control command {0}", printable(command));
  }
  // After the answer: the peer that asked holds the identity now.
  if (connections_.heardOn(sourceFd)) {
    logger_.warn("Control identity 1 moved to another connection; the one it left is unheard "
                 "until that one ends");
  }
  return outcome.stop;
}

void ControlChannel::noteDisconnect(zsock_t* watch) {
  ZmsgPtr event(zmsg_recv(watch));
  if (!event) return;
  // The event's value is the descriptor of the connection that ended.
  const std::optional<MonitorEvent> parsed = parseMonitorEvent(event.get());
  if (!parsed) return;
  // ended returns how many displaced connections it shut down; zero means nothing needs reporting.
  if (connections_.ended(static_cast<int>(parsed->value)) > 0) {
    logger_.warn("Control connection ended; ending the one it had taken the control identity "
                 "from, so that its peer reconnects");
  }
}
