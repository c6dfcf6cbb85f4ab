/*
 * Builds the reply frames: each answer starts with an empty delimiter frame, and the exact command
 * word decides what follows.
 */
#include "ControlCommands.h"

ControlAnswer answerControl(const std::string& command, const std::string* report) {
  ControlAnswer answer;
  answer.frames.emplace_back();  // the delimiter
  if (command == "PING") {
    answer.frames.emplace_back("PONG");
    if (report != nullptr) answer.frames.push_back(*report);
    answer.ping = true;
  } else if (command == "STOP") {
    answer.frames.emplace_back("OK");
    answer.stop = true;
  }
  return answer;
}
